/*
 * Keeps addon files in step with the signed addons manifest around a game install. Each of the two
 * operations fetches the manifest itself and, when that fails or brings none, returns without
 * touching anything. Neither reports an error to its caller, so an addon problem is logged and
 * does not stop the install.
 */
#include "commands/addons/addon_sync.hpp"

#include "commands/addons/addon_commands.hpp"
#include "core/log.hpp"
#include "services/addons/cleanup.hpp"
#include "services/addons/file_sync.hpp"
#include "services/addons/ownership.hpp"

namespace cvx::commands {

namespace {
constexpr const char* kTarget = "app_lib::commands::download";
}

void post_install_addon_sync(const services::addons::ServiceSettings& settings,
                             const std::filesystem::path& install_dir) {
    auto manifest = services::addons::fetch_addons_manifest(settings);
    if (!manifest) {
        log::warn(kTarget, "Addons manifest signature verification failed: {}", manifest.error());
        return;
    }
    if (!*manifest) return;

    auto synced = services::addons::sync_addon_files(install_dir, **manifest, settings);
    // A run that finds everything up to date logs nothing.
    if (synced.downloaded != 0 || synced.failed != 0)
        log::info(kTarget, "Addon sync: {} downloaded, {} up-to-date, {} failed", synced.downloaded,
                  synced.up_to_date, synced.failed);

    // The cleanup follows the sync even when some files failed, and works from the same fetched
    // manifest.
    auto removed = services::addons::enforce_addons_manifest(install_dir, **manifest);
    if (!removed.removed_addons.empty() || !removed.removed_plugins.empty())
        log::info(kTarget, "Addon cleanup: removed {} addons, {} plugins", removed.removed_addons.size(),
                  removed.removed_plugins.size());
}

void leave_addon_files_to_addon_sync(const app::BuildSettings& settings, services::install::Manifest& game) {
    auto addons = services::addons::fetch_addons_manifest(addons_service_settings(settings));
    if (!addons) {
        log::warn(kTarget, "Addons manifest signature verification failed: {}", addons.error());
        return;
    }
    if (!*addons) return;
    // `game` is the caller's own manifest, passed by reference; the returned list serves only for
    // the count in the log.
    auto left = services::addons::leave_addon_files(game, **addons);
    if (!left.empty()) log::info(kTarget, "{} game files are left to the addon sync", left.size());
}

void start_background_addon_sync(app::CommandContext& ctx, const std::filesystem::path& install_dir) {
    // The task may run after the caller has returned, so it holds its own copies of the settings
    // and the folder and keeps no reference to `ctx`.
    ctx.runtime.spawn([settings = addons_service_settings(ctx.settings), install_dir] {
        post_install_addon_sync(settings, install_dir);
    });
}

}  // namespace cvx::commands

/*
 * Answers where the game is installed and how much room a new install needs, from the platform's
 * known folders, its disk-space facility and the signed manifest. A remembered path wins over
 * detection, and a detected one is saved for later calls. Either facility may be null, which reads
 * as not installed or as an error.
 */
#include "commands/download/install_status.hpp"

#include "commands/download/install_commands.hpp"
#include "core/text.hpp"
#include "services/install_dir.hpp"
#include "services/install/manifest.hpp"

namespace cvx::commands {

json::Json to_json(const InstallStatus& status) {
    json::Json j = json::Json::object();
    j["installed"] = status.installed;
    j["install_path"] = status.install_path ? json::Json(*status.install_path) : json::Json(nullptr);
    j["files_verified"] = status.files_verified;
    return j;
}

json::Json to_json(const DiskSpaceInfo& info) {
    json::Json j = json::Json::object();
    j["available_bytes"] = info.available_bytes;
    j["required_bytes"] = info.required_bytes;
    return j;
}

InstallStatus get_install_status(app::CommandContext& ctx) {
    const auto& folders = ctx.platform.known_folders;
    if (!folders) return {};
    if (auto remembered = services::load_install_path(*folders))
        return {true, text::path_text(*remembered), true};
    // The save's result is dropped on purpose: a failed save leaves this answer as it is, and a
    // later call can detect the folder again.
    if (auto found = services::detect_install_path(*folders)) {
        (void)services::save_install_path(*folders, *found);
        return {true, text::path_text(*found), true};
    }
    return {};
}

Result<std::uint64_t> query_free_disk_space(app::CommandContext& ctx, const std::string& path) {
    if (!ctx.platform.disk_space) return err("Failed to get disk space");
    auto bytes = ctx.platform.disk_space->available_bytes(path);
    if (!bytes) return err("Failed to get disk space");
    return *bytes;
}

// Free space is asked first, so a failing disk query returns before the manifest is fetched. The
// required size comes from the manifest alone; files already on disk do not lower it.
Result<DiskSpaceInfo> get_disk_space(app::CommandContext& ctx, const std::string& path) {
    auto available = query_free_disk_space(ctx, path);
    if (!available) return err(available.error());
    auto manifest = fetch_game_manifest(ctx);
    if (!manifest) return err(manifest.error());
    return DiskSpaceInfo{*available, services::install::manifest_total_size(*manifest)};
}

Result<std::filesystem::path> require_install_dir(app::CommandContext& ctx) {
    if (!ctx.platform.known_folders) return err(kNoInstallation);
    auto found = services::detect_install_path(*ctx.platform.known_folders);
    if (!found) return err(kNoInstallation);
    return *found;
}

}  // namespace cvx::commands

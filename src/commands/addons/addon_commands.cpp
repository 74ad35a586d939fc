/*
 * Carries out the extensions page's commands on top of the addon services. The curated list is
 * fetched from the service and cached in the install's ".launcher" folder, where the launcher
 * config with the on/off states is also kept. Refreshing fills that cache; scanning and toggling
 * read it back and combine it with the states and the extensions found in the install. Toggling
 * also carries the new states into the startup script. The registration at the end ties each
 * operation to its command name and turns its outcome into JSON.
 */
#include "commands/addons/addon_commands.hpp"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "app/registry.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/os_error.hpp"
#include "services/addons/curated_addons.hpp"
#include "services/addons/extension_name.hpp"
#include "services/launcher_config.hpp"
#include "services/settings/startup_script.hpp"

namespace cvx::commands {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "app_lib::commands::addons";

fs::path launcher_folder(const std::string& install_path) { return fs::path(install_path) / ".launcher"; }

// For commands that have no value to give: success becomes JSON null, and a failure keeps its text
// unchanged.
Result<json::Json> null_or(const Status& status) {
    if (!status) return err(status.error());
    return json::Json(nullptr);
}

constexpr const char* kNoFileManager = "no file manager is available";

// Creates the folder when it cannot be queried, then shows it.
Status open_dir(platform::FileManager* file_manager, const fs::path& dir, const std::string& shown,
                const std::string& create_format, const std::string& open_format, bool open_names_path) {
    std::error_code ec;
    (void)fs::status(dir, ec);
    // The error code decides, not the kind of entry found: a plain file at this path gives no
    // error, so nothing is created and the path goes to the file manager as it is.
    if (ec) {
        if (std::error_code made = files::create_folders(dir))
            return err(fmt::format(fmt::runtime(create_format), text::path_text(dir), platform::os_error_text(made)));
    }
    // A missing file manager is turned into an ordinary failed status, so it takes the same way
    // out as a failed open, for example "Failed to open addons directory in Explorer: no file
    // manager is available".
    Status opened = file_manager ? file_manager->open(shown) : Status(err(kNoFileManager));
    if (!opened) {
        // The flag has to match the format text: true supplies two values, the path and then the
        // error, while false supplies the error alone. A runtime format is checked only when it is
        // used, and fmt throws if it has more placeholders than values.
        if (open_names_path) return err(fmt::format(fmt::runtime(open_format), shown, opened.error()));
        return err(fmt::format(fmt::runtime(open_format), opened.error()));
    }
    return {};
}

}  // namespace

services::addons::ServiceSettings addons_service_settings(const app::BuildSettings& settings) {
    services::addons::ServiceSettings s;
    s.api_base = settings.api_base;
    s.download_base = settings.download_base;
    s.launcher_key = settings.launcher_key;
    s.public_key = settings.manifest_public_key;
    // These settings express "no CA file" as an empty string, not as an empty optional.
    s.ca_file = settings.ca_file ? settings.ca_file->string() : std::string();
    return s;
}

// Nothing is written until the reply has arrived, has a good status and has been parsed, so a
// failure up to that point leaves the earlier cache as it was.
Status refresh_curated_addons(const app::BuildSettings& settings, const std::string& install_path) {
    const fs::path launcher = launcher_folder(install_path);
    http::Options options;
    options.timeout = std::chrono::seconds(10);
    if (settings.ca_file) options.ca_file = settings.ca_file->string();
    auto client = http::Client::create(options);
    if (!client) return err(fmt::format("HTTP client error: {}", client.error()));

    http::Request request;
    request.url = fmt::format("{}/extensions/curated", settings.api_base);
    auto reply = (*client)->send(request);
    if (!reply) return err(fmt::format("Failed to fetch curated addons: {}", reply.error()));
    // Only 200 to 299 pass: a 404 or a 304 ends here with its status text, while a 204 goes on and
    // its body must still satisfy the parser.
    if (reply->status < 200 || reply->status > 299)
        return err(fmt::format("API returned {}", http::status_text(reply->status)));

    auto list = services::addons::parse_curated_reply(reply->body);
    if (!list) return err(fmt::format("Failed to parse curated response: {}", list.error()));
    auto cached = services::addons::to_cached_addon_entries(*list);

    log::info(kTarget, "Refreshed curated addons cache: {} entries", cached.size());
    // The cache is saved before the defaults are applied, so a failed save returns without
    // applying defaults from a list that was not stored.
    if (auto saved = services::addons::save_curated_cache(launcher, cached); !saved) return saved;
    services::addons::apply_default_addons(launcher, cached);
    return {};
}

// The errors returned here come from the manifest step. Files that fail to sync are counted inside
// the result, so a successful return can still report failures.
Result<services::addons::AddonSyncResult> sync_addons(const app::BuildSettings& settings,
                                                      const std::string& install_path) {
    const auto service = addons_service_settings(settings);
    auto manifest = services::addons::fetch_addons_manifest(service);
    if (!manifest) return err(manifest.error());
    // The fetch can succeed and yet bring no manifest. A sync that was asked for reports that as
    // an error, whereas the sync after an install passes over it silently.
    if (!*manifest) return err("Addons manifest not available");
    return services::addons::sync_addon_files(fs::path(install_path), **manifest, service);
}

services::addons::ExtensionList scan_extensions(const std::string& install_path, const std::string& loader) {
    services::addons::ExtensionList list;
    list.loader = loader;
    const fs::path launcher = launcher_folder(install_path);
    auto curated = services::addons::load_curated_cache(launcher);
    // Without a curated cache the answer holds just the loader name and two empty lists; the
    // install folder is not searched.
    if (!curated) return list;
    // This comes before the config is loaded, so that any default state it stores in the launcher
    // folder is part of what the next line reads.
    services::addons::apply_default_addons(launcher, *curated);
    auto config = services::load_launcher_config(launcher);
    for (auto& e :
         services::addons::collect_installed_extensions(fs::path(install_path), config.addon_states, *curated)) {
        // The type must be exactly "plugin" to count as one; an entry with any other type, an
        // empty one included, is listed with the addons.
        if (e.addon_type == "plugin") list.plugins.push_back(std::move(e));
        else list.addons.push_back(std::move(e));
    }
    return list;
}

Status toggle_addon(const std::string& install_path, const std::string& addon_name, bool enabled) {
    // The name is stored and may reach the startup script: refuse one that
    // could start a second command or name a path outside its folder.
    if (auto checked = services::addons::check_extension_name(addon_name); !checked) return checked;
    const fs::path install(install_path);
    const fs::path launcher = launcher_folder(install_path);
    auto config = services::load_launcher_config(launcher);
    config.addon_states[addon_name] = enabled;
    // The choice is stored before the startup script is touched: if the save fails the script
    // stays as it was, and if the script update fails the new state remains saved.
    if (auto saved = services::save_launcher_config(launcher, config); !saved) return saved;

    // Here a missing cache counts as an empty list, so a toggle still goes through where a scan
    // would stop early.
    auto curated =
        services::addons::load_curated_cache(launcher).value_or(std::vector<services::addons::CachedAddonEntry>{});
    // The states come from a fresh collection that uses the config just changed, and they cover
    // the extensions collected, not only the one toggled.
    auto states = services::addons::to_addon_states(
        services::addons::collect_installed_extensions(install, config.addon_states, curated));
    return services::settings::update_startup_script(services::settings::startup_script_path(install), states);
}

Status open_folder(platform::FileManager* file_manager, const std::string& path) {
    // The caller's own string goes to the file manager unchanged; the two functions below derive
    // their folder from the install path and pass its text form.
    return open_dir(file_manager, fs::path(path), path, "Failed to create directory {}: {}",
                    "Failed to open Explorer for {}: {}", true);
}

Status open_addons_dir(platform::FileManager* file_manager, const std::string& install_path) {
    const fs::path dir = services::addons::addons_dir(fs::path(install_path));
    return open_dir(file_manager, dir, text::path_text(dir), "Failed to create addons directory {}: {}",
                    "Failed to open addons directory in Explorer: {}", false);
}

Status open_plugins_dir(platform::FileManager* file_manager, const std::string& install_path) {
    const fs::path dir = services::addons::plugins_dir(fs::path(install_path));
    return open_dir(file_manager, dir, text::path_text(dir), "Failed to create plugins directory {}: {}",
                    "Failed to open plugins directory in Explorer: {}", false);
}

// Each body reads its arguments by the names the page sends, such as "installPath", so renaming
// one here breaks its caller.
void register_addons_commands(app::BodyTable& table) {
    table.set("refresh_curated_addons", [](app::CommandContext& ctx, const app::Args& args) -> Result<json::Json> {
        return null_or(refresh_curated_addons(ctx.settings, args.string("installPath")));
    });
    // The return type is spelled out because the error branch and the JSON branch return different
    // types, from which a lambda could not deduce one.
    table.set("sync_addons", [](app::CommandContext& ctx, const app::Args& args) -> Result<json::Json> {
        auto result = sync_addons(ctx.settings, args.string("installPath"));
        if (!result) return err(result.error());
        return services::addons::to_json(*result);
    });
    // A scan has no failure to pass on: missing curated data shows up as empty lists.
    table.set("scan_extensions", [](app::CommandContext&, const app::Args& args) -> Result<json::Json> {
        return services::addons::to_json(scan_extensions(args.string("installPath"), args.string("loader")));
    });
    table.set("toggle_addon", [](app::CommandContext&, const app::Args& args) -> Result<json::Json> {
        return null_or(toggle_addon(args.string("installPath"), args.string("addonName"), args.boolean("enabled")));
    });
    table.set("open_folder", [](app::CommandContext& ctx, const app::Args& args) -> Result<json::Json> {
        return null_or(open_folder(ctx.platform.file_manager.get(), args.string("path")));
    });
    table.set("open_addons_dir", [](app::CommandContext& ctx, const app::Args& args) -> Result<json::Json> {
        return null_or(open_addons_dir(ctx.platform.file_manager.get(), args.string("installPath")));
    });
    table.set("open_plugins_dir", [](app::CommandContext& ctx, const app::Args& args) -> Result<json::Json> {
        return null_or(open_plugins_dir(ctx.platform.file_manager.get(), args.string("installPath")));
    });
}

}  // namespace cvx::commands

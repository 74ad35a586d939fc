/*
 * Backs the settings page and the tool runner with functions that take plain values and platform
 * pointers; the command bodies at the end fetch these from the context and the arguments. Reading
 * falls back step by step to default settings, while saving refuses a folder that is not an
 * installation. The gamepad sync edits the boot ini's text in memory and writes it back once.
 * Functions that return a Status share one helper that turns success into JSON null.
 */
#include "commands/settings/settings_commands.hpp"

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "app/registry.hpp"
#include "commands/game/server_status.hpp"
#include "commands/icons/icon_commands.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "platform/page_path.hpp"
#include "platform/os_error.hpp"
#include "services/settings/ashita_config.hpp"
#include "services/install_dir.hpp"

namespace cvx::commands {

namespace fs = std::filesystem;

// Tries the given path, then a detected installation, then the defaults. An empty path counts as
// none given, so a page that knows no folder yet still gets a full record.
services::settings::GameSettings get_settings(const std::optional<std::string>& install_path,
                                              const platform::KnownFolders* known_folders) {
    if (install_path && !install_path->empty()) return services::settings::load_game_settings(fs::path(*install_path));
    if (known_folders)
        if (auto found = services::detect_install_path(*known_folders))
            return services::settings::load_game_settings(*found);
    return services::settings::default_game_settings();
}

// Both checks come before the write, and the record itself names the folder it is saved to.
Status save_settings(const services::settings::GameSettings& settings) {
    if (settings.installPath.empty()) return err("No install path configured. Run the setup wizard first.");
    const fs::path folder(settings.installPath);
    if (!services::is_install_dir(folder)) return err("Not a valid Corvantis installation directory.");
    return services::settings::save_game_settings(folder, settings);
}

// The layout comes first because the settings are saved into that folder; if it fails, its error
// is returned and no settings are written. Settings already in the folder are not read first: what
// is saved is the default record.
Status init_installation(const std::string& install_path) {
    const fs::path folder(install_path);
    if (auto laid_out = services::ensure_game_layout(folder); !laid_out) return laid_out;
    services::settings::GameSettings defaults = services::settings::default_game_settings();
    // The defaults are given the path so that the saved record names its own folder.
    defaults.installPath = install_path;
    return services::settings::save_game_settings(folder, defaults);
}

std::optional<std::string> detect_installation(const platform::KnownFolders* known_folders) {
    if (!known_folders) return std::nullopt;
    auto found = services::detect_install_path(*known_folders);
    if (!found) return std::nullopt;
    return text::path_text(*found);
}

// Copies up to four gamepad values from the registry into the ini's [ffxi.registry] section. Each
// error return before the final write leaves the file on disk as it was.
Status sync_gamepad_from_registry(const std::string& install_path, const platform::Registry* registry) {
    const fs::path ini = services::settings::boot_ini_path(fs::path(install_path));
    // The error_code form keeps a file system error from throwing; a status that cannot be read is
    // answered like a missing file.
    std::error_code ec;
    auto status = fs::status(ini, ec);
    if (ec || !fs::exists(status)) return err("INI file not found");
    auto raw = files::read_all(ini);
    if (!raw) return err(fmt::format("Failed to read INI: {}", raw.error()));
    if (!text::is_valid_utf8(*raw)) return err("Failed to read INI: stream did not contain valid UTF-8");
    std::string text = std::move(raw).value();

    // Without a registry the error has the same form as for a key that does not exist, using the
    // system's text for ENOENT.
    if (!registry) return err(fmt::format("Registry key not found: {}", platform::os_error_text(ENOENT)));
    auto key = registry->open_local_machine(kGameRegistryKey);
    if (!key) return err(fmt::format("Registry key not found: {}", key.error()));

    bool any_read = false;
    // A value that is absent or unusable is skipped without ending the loop. If two values are
    // plain text, one is missing and one holds a line break, two are set and the sync succeeds.
    for (const char* name : {"padmode000", "padsin000", "padguid000", "padpov000"}) {
        auto value = (*key)->value(name);
        if (!value) continue;
        auto value_text = platform::registry_value_text(*value);
        // A multi-string of several strings (or any text with a line break)
        // would become several ini lines; it is skipped like a value of a
        // type that is not text.
        if (!value_text || value_text->find_first_of("\r\n") != std::string::npos) continue;
        // Counts what was read, not what changed: one usable value is enough for the file to be
        // rewritten, even with equal contents.
        any_read = true;
        if (auto set = services::settings::ini_set_existing(text, "ffxi.registry", name, *value_text); !set) return set;
    }
    // A key with no usable value is a success and leaves the ini alone.
    if (!any_read) return {};
    if (auto written = files::write_all(ini, text); !written)
        return err(fmt::format("Failed to write INI: {}", written.error()));
    return {};
}

Status run_executable(platform::Processes& processes, const std::string& path) {
    const platform::ProcessCommand command{platform::path_from_page(path), {}, std::nullopt};
    auto ran = processes.run_and_wait(command);
    if (ran) return {};  // the exit code is the tool's business
    // This one failure leads to a second try; any other goes straight to the error at the end.
    // Success on this path means the program was started, not that it has finished.
    if (ran.failure().elevation_required) {
        auto elevated = processes.start_elevated(command);
        if (!elevated)
            return err(fmt::format("Failed to launch {} elevated (ShellExecute returned {})", path,
                                   elevated.failure().code));
        return {};
    }
    return err(fmt::format("Failed to launch {}: {}", path, ran.error()));
}

namespace {

Result<json::Json> null_or(const Status& status) {
    if (!status) return err(status.error());
    return json::Json(nullptr);
}

}  // namespace

void register_settings_commands(app::BodyTable& table) {
    table.set("get_settings", [](app::CommandContext& ctx, const app::Args& args) -> Result<json::Json> {
        // get_settings has no error to pass on, so its record is converted directly.
        return services::settings::to_json(
            get_settings(args.optional_string("installPath"), ctx.platform.known_folders.get()));
    });
    table.set("save_settings", [](app::CommandContext&, const app::Args& args) -> Result<json::Json> {
        // `loader` is required by the interface's contract but not used here.
        return null_or(save_settings(args.game_settings("settings")));
    });
    table.set("init_installation", [](app::CommandContext&, const app::Args& args) -> Result<json::Json> {
        return null_or(init_installation(args.string("installPath")));
    });
    table.set("detect_installation", [](app::CommandContext& ctx, const app::Args&) -> Result<json::Json> {
        auto found = detect_installation(ctx.platform.known_folders.get());
        // Finding no installation is answered with null, not with an error.
        if (!found) return json::Json(nullptr);
        return json::Json(*found);
    });
    table.set("sync_gamepad_from_registry", [](app::CommandContext& ctx, const app::Args& args) -> Result<json::Json> {
        return null_or(sync_gamepad_from_registry(args.string("installPath"), ctx.platform.registry.get()));
    });
    table.set("run_executable", [](app::CommandContext& ctx, const app::Args& args) -> Result<json::Json> {
        // Held in a local and captured by value together with the path, so the job does not depend
        // on this body's variables.
        auto processes = ctx.platform.processes;
        std::string path = args.string("path");
        if (!processes) return err(fmt::format("Failed to launch {}: {}", path, "starting programs is not available"));
        // The wait may last as long as the tool runs; the runtime's pools grow
        // meanwhile, so the other commands do not wait with it.
        auto done = ctx.runtime.run_blocking("Tool runner job", [processes, path] {
            return run_executable(*processes, path);
        });
        // Two layers of outcome: `done` tells whether the job itself ran, and the Status inside it
        // is what run_executable returned.
        if (!done) return err(done.error());
        return null_or(*done);
    });
    register_icon_commands(table);
    register_server_status_commands(table);
}

}  // namespace cvx::commands

/*
 * Turns a launch request into a running game: the startup script is written, then Ashita's loader
 * is started elevated. launch_game reports a failure inside its LaunchResult, while
 * launch_and_exit turns the same failure into an error Status and ends the application only as its
 * last step. The process facility may be null, so both registered commands check it before they
 * dereference it.
 */
#include "commands/game/launch_commands.hpp"

#include <system_error>

#include <fmt/format.h>

#include "app/registry.hpp"
#include "core/text.hpp"
#include "services/addons/extension_name.hpp"
#include "services/addons/extensions.hpp"
#include "services/settings/startup_script.hpp"

namespace cvx::commands {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBootIniName = "corvantis.ini";

LaunchResult failed(std::string error) { return LaunchResult{false, std::nullopt, std::move(error)}; }

}  // namespace

json::Json to_json(const LaunchResult& r) {
    json::Json out = json::Json::object();
    out["success"] = r.success;
    out["pid"] = r.pid ? json::Json(*r.pid) : json::Json(nullptr);
    out["error"] = r.error ? json::Json(*r.error) : json::Json(nullptr);
    return out;
}

// Each value is its own element of the vector, so a password such as "a b" is not split or quoted
// here.
std::vector<std::string> loader_arguments(const std::string& username, const std::string& password) {
    return {kBootIniName, "--user", username, "--pass", password};
}

// Windows gives only the shell's number; where the platform also knows what
// the player can do about it (install a compatibility layer), that follows.
std::string start_error_text(const platform::StartError& e) {
    // Code 5 without a hint gives "5"; with the hint "install X" it gives "5: install X".
    if (e.hint.empty()) return std::to_string(e.code);
    return fmt::format("{}: {}", e.code, e.hint);
}

fs::path watcher_path(const fs::path& launcher_executable) {
    // += appends without a separator, where /= would start a new path component: "launcher.exe"
    // gives "cvx-watcher.exe", and a launcher without an extension gives plain "cvx-watcher".
    fs::path name = "cvx-watcher";
    name += launcher_executable.extension();
    return launcher_executable.parent_path() / name;
}

LaunchResult launch_game(platform::Processes& processes, const LaunchRequest& request) {
    const fs::path install(request.install_path);
    const fs::path game = install / "Game";

    std::vector<services::addons::AddonState> states;
    // An empty list counts as none sent, and the states are then read from the installation
    // itself.
    if (!request.addon_states.empty()) {
        // Names from the page: each reaches the startup script as a command.
        states = request.addon_states;
        services::addons::skip_invalid_names(states, "addonStates");
    } else {
        states = services::addons::installation_addon_states(install);
    }
    // Written before the loader is looked for or started: a failed write ends the launch, so the
    // game does not start with a script that misses the chosen addons. The script stays rewritten
    // even if a later step fails.
    if (auto written =
            services::settings::update_startup_script(services::settings::startup_script_path(install), states);
        !written)
        return failed(written.error());

    std::optional<fs::path> loader;
    // On a case-sensitive file system the two spellings are different files; the first that exists
    // is taken. The error_code overload keeps exists() from throwing, so a path that cannot be
    // examined counts as missing.
    for (const char* candidate : {"ashita-cli.exe", "Ashita-cli.exe"}) {
        std::error_code ec;
        if (fs::exists(game / candidate, ec)) {
            loader = game / candidate;
            break;
        }
    }
    if (!loader)
        return failed(fmt::format("ashita-cli.exe not found in {}. The installation may be incomplete — try updating.",
                                  text::path_text(game)));

    platform::ProcessCommand command{*loader, loader_arguments(request.username, request.password), game};
    auto started = processes.start_elevated(command);
    if (!started)
        return failed(fmt::format("Failed to launch Ashita with elevation (ShellExecute error {})",
                                  start_error_text(started.failure())));
    return LaunchResult{true, *started, std::nullopt};
}

Status launch_and_exit(platform::Processes& processes, app::AppHandle& app, const LaunchRequest& request,
                       bool update_pending) {
    LaunchResult launched = launch_game(processes, request);
    if (!launched.success) return err(launched.error.value_or("Launch failed"));

    // Without a process id the watcher would have no game to wait for, so it is skipped and the
    // launcher still exits. From here on the game has been started: an error returned below keeps
    // the launcher open but does not stop the game.
    if (update_pending && launched.pid) {
        auto exe = processes.current_executable();
        if (!exe) return err(fmt::format("Failed to get current exe path: {}", exe.error()));
        if (!exe->has_parent_path() || exe->parent_path().empty()) return err("Failed to get exe parent directory");
        const fs::path watcher = watcher_path(*exe);
        std::error_code ec;
        if (!fs::exists(watcher, ec))
            return err(fmt::format("Watcher binary not found at: {}", text::path_text(watcher)));
        // The process id comes first and the launcher's path second; the watcher gets them by
        // position.
        platform::ProcessCommand command{watcher, {std::to_string(*launched.pid), text::path_text(*exe)},
                                         std::nullopt};
        if (auto spawned = processes.spawn_detached(command); !spawned)
            return err(fmt::format("Failed to spawn watcher: {}", spawned.error()));
    }
    app.exit(0);
    return {};
}

namespace {

// The values fill LaunchRequest by position, so their order must follow the struct's fields: three
// of them are strings, and a swap would still compile.
LaunchRequest request_of(const app::Args& args) {
    return LaunchRequest{args.string("installPath"), args.string("username"), args.string("password"),
                         args.addon_states("addonStates")};
}

}  // namespace

void register_game_commands(app::BodyTable& table) {
    // A missing process facility is answered here as a normal reply with success false, whereas
    // launch_and_exit below answers it with a command error.
    table.set("launch_game", [](app::CommandContext& ctx, const app::Args& args) -> Result<json::Json> {
        // `loader` is part of the interface's call and chooses nothing yet.
        if (!ctx.platform.processes)
            return to_json(LaunchResult{false, std::nullopt, "Failed to launch Ashita with elevation (ShellExecute error 0)"});
        return to_json(launch_game(*ctx.platform.processes, request_of(args)));
    });
    table.set("launch_and_exit", [](app::CommandContext& ctx, const app::Args& args) -> Result<json::Json> {
        if (!ctx.platform.processes) return err("Failed to launch Ashita with elevation (ShellExecute error 0)");
        auto done = launch_and_exit(*ctx.platform.processes, ctx.app, request_of(args), args.boolean("updatePending"));
        if (!done) return err(done.error());
        return json::Json(nullptr);
    });
}

}  // namespace cvx::commands

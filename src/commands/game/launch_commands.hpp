#pragma once
// Starting the game: the startup script's blocks are rewritten from the
// enabled addons and plugins, then Ashita's loader is started in the Game
// folder with the player's game credentials. launch_and_exit can leave the
// watcher behind to run the launcher's silent update once the game has ended.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/processes.hpp"
#include "services/addons/addon_state.hpp"

namespace cvx::app {
class BodyTable;
}

namespace cvx::commands {

struct LaunchResult {
    bool success = false;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> error;
};

json::Json to_json(const LaunchResult& result);

struct LaunchRequest {
    std::string install_path;
    std::string username;
    // Handed to the loader as one argument of its own and never written to
    // the log or into any message.
    std::string password;
    std::vector<services::addons::AddonState> addon_states;
};

// The loader's arguments: the boot ini's name, then --user and --pass, each
// value one argument exactly as given.
std::vector<std::string> loader_arguments(const std::string& username, const std::string& password);

// The watcher's file: "cvx-watcher" with the extension of the launcher's own
// executable, in the launcher's folder.
std::filesystem::path watcher_path(const std::filesystem::path& launcher_executable);

LaunchResult launch_game(platform::Processes& processes, const LaunchRequest& request);

// Launches, then (update pending and a process id known) starts the watcher
// with the game's process id and the launcher's path, then ends the
// application with exit code 0. Any failure leaves the launcher open.
Status launch_and_exit(platform::Processes& processes, app::AppHandle& app, const LaunchRequest& request,
                       bool update_pending);

// launch_game and launch_and_exit.
void register_game_commands(app::BodyTable& table);

}  // namespace cvx::commands

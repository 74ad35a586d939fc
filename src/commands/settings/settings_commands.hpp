#pragma once
// The settings page's commands: the whole GameSettings record read from and
// written to the boot ini and pivot.ini, the layout of a new installation,
// installation detection, the gamepad values the game's own gamepad tool
// keeps in the registry, and the tool runner. register_settings_commands also
// installs the item icon and server status commands.
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/known_folders.hpp"
#include "platform/processes.hpp"
#include "platform/registry.hpp"
#include "services/settings/game_settings.hpp"

namespace cvx::app {
class BodyTable;
}

namespace cvx::commands {

// The registry key the game's gamepad tool writes, under HKEY_LOCAL_MACHINE.
inline constexpr const char* kGameRegistryKey = "SOFTWARE\\WOW6432Node\\PlayOnlineUS\\SquareEnix\\FinalFantasyXI";

// `known_folders` may be null: detection then finds nothing remembered.
services::settings::GameSettings get_settings(const std::optional<std::string>& install_path,
                                              const platform::KnownFolders* known_folders);
Status save_settings(const services::settings::GameSettings& settings);
Status init_installation(const std::string& install_path);
std::optional<std::string> detect_installation(const platform::KnownFolders* known_folders);
// `registry` may be null: the key is then missing.
Status sync_gamepad_from_registry(const std::string& install_path, const platform::Registry* registry);

// Runs the program and waits for it; when the system says it needs elevation,
// starts it elevated and does not wait.
Status run_executable(platform::Processes& processes, const std::string& path);

void register_settings_commands(app::BodyTable& table);

}  // namespace cvx::commands

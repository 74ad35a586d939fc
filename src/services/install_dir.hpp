#pragma once
// The installation folder: when a folder counts as one, where the chosen
// folder is remembered (install-path.txt), how one is found when none was
// remembered, and the folder tree of a new installation.
#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "platform/known_folders.hpp"

namespace cvx::services {

inline constexpr const char* kInstallPathFile = "install-path.txt";

// The folders of an installation, in the order they are created, relative to
// the installation folder, with "/" between components.
inline constexpr std::array<std::string_view, 8> kGameLayout = {
    ".launcher",
    "Game/SquareEnix/FINAL FANTASY XI",
    "Game/SquareEnix/PlayOnlineViewer",
    "Game/addons",
    "Game/plugins",
    "Game/polplugins",
    "Game/config/boot",
    "Game/scripts",
};

// Whether an entry named .launcher (folder or file) exists in `folder`;
// whatever cannot be queried counts as absent.
bool is_install_dir(const std::filesystem::path& folder);

// <local data>/Corvantis/.launcher/install-path.txt (./Corvantis/... when the
// local data folder cannot be found).
std::filesystem::path install_path_file(const platform::KnownFolders& folders);

// The remembered folder, when the file reads as UTF-8 and the folder (the
// file's text, less one line end at its end) still counts as an
// installation.
std::optional<std::filesystem::path> load_install_path(const platform::KnownFolders& folders);

Status save_install_path(const platform::KnownFolders& folders, const std::filesystem::path& install_dir);

// The remembered folder, else the first candidate that is an installation.
// Saves nothing.
std::optional<std::filesystem::path> detect_install_path(const platform::KnownFolders& folders);

// Creates the eight folders of kGameLayout in order; stops at the first
// failure, keeping the folders made before it.
Status ensure_game_layout(const std::filesystem::path& install_dir);

// The path of one folder of kGameLayout under `install_dir`.
std::filesystem::path layout_path(const std::filesystem::path& install_dir, std::string_view relative);

}  // namespace cvx::services

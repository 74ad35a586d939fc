#pragma once
// The launcher's configuration record and its file, config.json. One copy
// lives in the launcher data folder (the account side), one in every
// installation's .launcher folder; when the installation is the launcher data
// folder's parent they are the same file, so every writer loads the whole
// record, changes its own fields and saves the whole record.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/known_folders.hpp"

namespace cvx::services {

inline constexpr const char* kLauncherConfigFile = "config.json";

std::string default_selected_loader();

struct LauncherConfig {
    std::optional<std::string> last_email;
    bool remember_me = true;
    std::uint8_t download_concurrency = 4;
    bool minimize_to_tray = false;
    std::string selected_loader = default_selected_loader();
    std::map<std::string, bool> addon_states;
    bool av_notice_dismissed = false;

    bool operator==(const LauncherConfig&) const = default;
};

LauncherConfig default_launcher_config();

// <local data>/Corvantis/.launcher, or ./Corvantis/.launcher when the local
// data folder cannot be found. Creates nothing.
std::filesystem::path launcher_dir(const platform::KnownFolders& folders);

// Never fails: a missing, unreadable or invalid file gives the defaults, all
// of them, even when only one field is bad.
LauncherConfig load_launcher_config(const std::filesystem::path& folder);

// Creates the folder with its parents and replaces config.json atomically, so
// a failed or interrupted save leaves the old file whole. The folder (mode
// 0700) and the file (0600) are private to the player, also when they were
// not before.
Status save_launcher_config(const std::filesystem::path& folder, const LauncherConfig& config);

json::Json to_json(const LauncherConfig& config);
// The file's text: two-space indent, no line end after the closing brace.
std::string launcher_config_text(const LauncherConfig& config);

}  // namespace cvx::services

namespace cvx::json {

template <>
struct Reader<services::LauncherConfig> {
    static services::LauncherConfig read(const Json& v);
};

}  // namespace cvx::json

#pragma once
// The application configuration the launcher carries inside the program: its
// one window, the update feed, the package information and the default
// window icon. Built once at start on the context thread and only read
// afterwards; nothing of it is read from a file at run time.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/build_settings.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/semver.hpp"

namespace cvx::app {

using SemanticVersion = semver::Version;

struct WindowConfig {
    std::string label;
    bool create = true;
    std::string url;  // page of the embedded assets
    std::string title;
    double width = 0;
    double height = 0;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    std::optional<double> x;
    std::optional<double> y;
    bool center = false;
    bool decorations = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    bool shadow = true;
    bool drag_drop_enabled = true;
    std::optional<std::string> theme;  // none: follows the system
    bool incognito = false;
    bool zoom_hotkeys_enabled = false;
    bool browser_extensions_enabled = false;
    bool use_https_scheme = false;
    std::optional<bool> devtools;
    bool javascript_disabled = false;
    bool allow_link_preview = true;
    std::optional<std::string> user_agent;
};

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string program_name;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    bool tray_icon = false;
    bool global_script_interface = false;
    std::optional<std::string> content_security_policy;
    std::string dev_url;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    // Plug-in entries by name; "updater" holds `endpoints`, `pubkey` and
    // `windows` → `installMode`, in this order.
    json::Json plugins;

    const WindowConfig* window(std::string_view label) const;
};

struct WindowIcon {
    std::uint32_t width = 32;
    std::uint32_t height = 32;
    // Red, green, blue, alpha; rows from top to bottom.
    std::array<std::uint8_t, 32 * 32 * 4> rgba{};
};

// The embedded interface files, prepared before the context thread starts
// and handed to it. Filled by the window shell.
struct AssetSet {};

struct AppContext {
    AppConfig config;
    PackageInfo package;
    WindowIcon default_window_icon;
    AssetSet assets;
};

inline constexpr std::string_view kProductName = "Corvantis";
inline constexpr std::string_view kVersion = "1.0.45";
inline constexpr std::string_view kIdentifier = "net.corvantis.launcher";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kUpdatePath = "/launcher/update/{{target}}/{{arch}}/{{current_version}}";

// The plug-in entry "updater": the feed on the build's API host and the
// build's update key, in the order `endpoints`, `pubkey`, `windows`.
json::Json updater_entry(const BuildSettings& build);

// The built-in version, parsed. Throws when it does not parse.
SemanticVersion package_version();

// The window icon drawn for the launcher: a gold "C" on a dark rounded tile.
WindowIcon default_window_icon();

// Builds the record. The update feed lies on the build's API host and the
// update key is the build's, so both come from `build`. Throws when a
// built-in value does not parse (a programming error of the build).
AppContext create_generated_context(AssetSet assets, const BuildSettings& build);

}  // namespace cvx::app

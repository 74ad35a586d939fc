/*
 * Builds the launcher's configuration record from compiled-in constants and two build settings,
 * the API base and the update key. create_generated_context fills a fresh AppContext, taking parts
 * from main_window, updater_entry and package_version, and moves the assets in last. The icon is
 * computed at compile time, so callers at run time receive copies of a constant.
 */
#include "app/app_config.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace cvx::app {

namespace {

constexpr WindowIcon draw_window_icon() {
    WindowIcon icon{};
    // Coordinates are doubled so that pixel centres fall on integers.
    auto abs = [](int v) { return v < 0 ? -v : v; };
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const int cx = 2 * x + 1 - 32;
            const int cy = 2 * y + 1 - 32;
            // Only the part of a pixel's offset beyond the straight edge counts, measured against
            // the corner radius. With half 32 and radius 12, an edge pixel at (31, 1) gives 121 <=
            // 144 and is inside; the corner at (31, 31) gives 242 and stays transparent.
            auto inside_rounded = [&](int half, int radius) {
                const int qx = std::max(0, abs(cx) - (half - radius));
                const int qy = std::max(0, abs(cy) - (half - radius));
                return qx * qx + qy * qy <= radius * radius;
            };
            std::uint8_t r = 0, g = 0, b = 0, a = 0;
            if (inside_rounded(32, 12)) {
                r = 0xC9, g = 0xA7, b = 0x4A, a = 0xFF;  // gold rim
                // At (31, 1) this smaller tile gives 121 > 100, so the outermost pixel keeps the
                // rim colour.
                if (inside_rounded(30, 10)) r = 0x14, g = 0x1A, b = 0x2A;  // dark face
                const int d = cx * cx + cy * cy;
                const bool ring = d >= 13 * 13 && d <= 20 * 20;
                // Cuts a wedge out of the ring's right side: (15, 1) gives 5 < 60 and stays dark,
                // while (11, 11) gives 55 against 44 and is drawn.
                const bool opening = cx > 0 && abs(cy) * 5 < cx * 4;
                if (ring && !opening) r = 0xE0, g = 0xBE, b = 0x5C;
            }
            const int i = (y * 32 + x) * 4;
            icon.rgba[i] = r;
            icon.rgba[i + 1] = g;
            icon.rgba[i + 2] = b;
            icon.rgba[i + 3] = a;
        }
    }
    return icon;
}

constexpr WindowIcon kWindowIcon = draw_window_icon();

WindowConfig main_window() {
    WindowConfig w;
    w.label = std::string(kMainWindow);
    w.create = true;
    w.url = "index.html";
    w.title = "Corvantis Launcher";
    w.width = 960;
    w.height = 680;
    w.min_width = 800;
    w.min_height = 600;
    w.decorations = false;
    return w;
}

}  // namespace

// The first match wins. The pointer refers into `windows`, so adding or removing windows can
// invalidate it.
const WindowConfig* AppConfig::window(std::string_view label) const {
    auto it = std::find_if(windows.begin(), windows.end(), [&](const WindowConfig& w) { return w.label == label; });
    return it == windows.end() ? nullptr : &*it;
}

WindowIcon default_window_icon() { return kWindowIcon; }

json::Json updater_entry(const BuildSettings& build) {
    json::Json updater = json::Json::object();
    // Plain concatenation keeps the path's doubled braces, which a format call would collapse.
    updater["endpoints"] = json::Json::array({build.api_base + std::string(kUpdatePath)});
    updater["pubkey"] = build.update_public_key;
    updater["windows"] = json::Json::object({{"installMode", "passive"}});
    return updater;
}

SemanticVersion package_version() {
    auto version = SemanticVersion::parse(kVersion);
    if (!version) throw std::runtime_error(version.error());
    return *version;
}

AppContext create_generated_context(AssetSet assets, const BuildSettings& build) {
    AppContext ctx;
    AppConfig& c = ctx.config;
    c.product_name = std::string(kProductName);
    c.version = std::string(kVersion);
    c.identifier = std::string(kIdentifier);
    c.windows.push_back(main_window());
    c.tray_icon = false;
    c.global_script_interface = false;
    c.content_security_policy = std::nullopt;
    c.dev_url = "http://localhost:1420";
    c.frontend_dist = "../build";
    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};

    c.plugins = json::Json::object();
    c.plugins["updater"] = updater_entry(build);

    // Parsed from the same constant as the config's version text, so the two agree.
    ctx.package = PackageInfo{std::string(kProductName), package_version(), "Corvantis", "Corvantis FFXI Launcher",
                              "corvantis-launcher"};
    ctx.default_window_icon = kWindowIcon;
    ctx.assets = std::move(assets);
    return ctx;
}

}  // namespace cvx::app

#include "app/app_config.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include <fmt/format.h>

namespace cvx::app {

namespace {

bool parse_number(std::string_view part, std::uint64_t& out) {
    if (part.empty() || (part.size() > 1 && part.front() == '0')) return false;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
    return ec == std::errc{} && ptr == part.data() + part.size();
}

bool valid_identifiers(std::string_view text) {
    if (text.empty()) return false;
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty()) return false;
        for (char c : part)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
                return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

constexpr WindowIcon draw_window_icon() {
    WindowIcon icon{};
    // Coordinates are doubled so that pixel centres fall on integers.
    auto abs = [](int v) { return v < 0 ? -v : v; };
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const int cx = 2 * x + 1 - 32;
            const int cy = 2 * y + 1 - 32;
            auto inside_rounded = [&](int half, int radius) {
                const int qx = std::max(0, abs(cx) - (half - radius));
                const int qy = std::max(0, abs(cy) - (half - radius));
                return qx * qx + qy * qy <= radius * radius;
            };
            std::uint8_t r = 0, g = 0, b = 0, a = 0;
            if (inside_rounded(32, 12)) {
                r = 0xC9, g = 0xA7, b = 0x4A, a = 0xFF;  // gold rim
                if (inside_rounded(30, 10)) r = 0x14, g = 0x1A, b = 0x2A;  // dark face
                const int d = cx * cx + cy * cy;
                const bool ring = d >= 13 * 13 && d <= 20 * 20;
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

Result<SemanticVersion> SemanticVersion::parse(std::string_view text) {
    SemanticVersion v;
    std::string_view core = text;
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        if (!valid_identifiers(v.build)) return err(fmt::format("invalid build metadata in version `{}`", text));
        core = core.substr(0, plus);
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(core.substr(dash + 1));
        if (!valid_identifiers(v.pre)) return err(fmt::format("invalid pre-release in version `{}`", text));
        core = core.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        auto dot = core.find('.', start);
        if ((i < 2) == (dot == std::string_view::npos))
            return err(fmt::format("version `{}` is not major.minor.patch", text));
        auto part = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!parse_number(part, *parts[i])) return err(fmt::format("invalid number in version `{}`", text));
        start = dot + 1;
    }
    return v;
}

std::string SemanticVersion::to_string() const {
    std::string s = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre.empty()) s += "-" + pre;
    if (!build.empty()) s += "+" + build;
    return s;
}

const WindowConfig* AppConfig::window(std::string_view label) const {
    auto it = std::find_if(windows.begin(), windows.end(), [&](const WindowConfig& w) { return w.label == label; });
    return it == windows.end() ? nullptr : &*it;
}

WindowIcon default_window_icon() { return kWindowIcon; }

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

    json::Json updater = json::Json::object();
    updater["endpoints"] = json::Json::array({build.api_base + std::string(kUpdatePath)});
    updater["pubkey"] = build.update_public_key;
    updater["windows"] = json::Json::object({{"installMode", "passive"}});
    c.plugins = json::Json::object();
    c.plugins["updater"] = std::move(updater);

    auto version = SemanticVersion::parse(kVersion);
    if (!version) throw std::runtime_error(version.error());
    ctx.package = PackageInfo{std::string(kProductName), *version, "Corvantis", "Corvantis FFXI Launcher",
                              "corvantis-launcher"};
    ctx.default_window_icon = kWindowIcon;
    ctx.assets = std::move(assets);
    return ctx;
}

}  // namespace cvx::app

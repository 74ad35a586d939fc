// corvantis-launcher: the composition root. The build's hosts and keys are
// compiled in here and handed down; nothing below reads them from globals.
#include <array>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/start.hpp"
#include "shell/gtk/window_app.hpp"
#include "shell/linux_platform.hpp"

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 64 hex digits; an empty value (a build without a key) is all zero, which
// verifies no signature.
std::array<std::uint8_t, 32> manifest_key(std::string_view hex) {
    std::array<std::uint8_t, 32> key{};
    if (hex.size() != 64) return key;
    for (std::size_t i = 0; i < 32; ++i) {
        int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::array<std::uint8_t, 32>{};
        key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return key;
}

cvx::app::BuildSettings build_settings() {
    cvx::app::BuildSettings s;
    s.api_base = CVX_API_BASE;
    s.download_base = CVX_DOWNLOAD_BASE;
    s.relay_base = CVX_RELAY_BASE;
    s.api_key = CVX_API_KEY;
    s.launcher_key = CVX_LAUNCHER_KEY;
    s.manifest_public_key = manifest_key(CVX_MANIFEST_PUBKEY);
    s.update_public_key = CVX_UPDATE_PUBKEY;
    if (std::string_view(CVX_CA_FILE).size() > 0) s.ca_file = CVX_CA_FILE;
    return s;
}

int launcher_main(int argc, char** argv) {
    cvx::app::StartOptions options;
    options.args.assign(argv, argv + argc);
    options.settings = build_settings();
    options.platform = cvx::shell::linux_platform();
    // The normal mode runs the window; the silent update mode creates none, so
    // it runs without a display.
    return cvx::app::run(std::move(options), std::cerr, [](cvx::app::StartOptions normal, std::ostream& out) -> int {
        cvx::shell::gtk::run_window_app(std::move(normal), out);
    });
}

}  // namespace

int main(int argc, char** argv) { return launcher_main(argc, argv); }

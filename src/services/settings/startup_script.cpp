/*
 * Brings the launcher's two blocks in the startup script in line with the addon entries.
 * update_startup_script reads the whole file, replaces the plugin block and then the addon block
 * in memory, and writes the result back once. Without both markers of a pair, that block is
 * skipped and the update still succeeds.
 */
#include "services/settings/startup_script.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/text.hpp"

namespace cvx::services::settings {

namespace fs = std::filesystem;

namespace {

bool one_line(const std::string& name) { return name.find_first_of("\r\n") == std::string::npos; }

std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace

fs::path startup_script_path(const fs::path& install_dir) { return install_dir / "Game" / "scripts" / "default.txt"; }

std::string plugin_block(const std::vector<addons::AddonState>& entries) {
    // This line stands in the block whatever the entries say, so the loop skips a plugin named
    // "addons" to avoid loading it twice.
    std::vector<std::string> lines{"/load addons"};
    for (const auto& e : entries)
        if (e.enabled && e.addon_type == "plugin" && e.name != "addons" && one_line(e.name))
            lines.push_back("/load " + e.name);
    return join(lines);
}

std::string addon_block(const std::vector<addons::AddonState>& entries) {
    std::vector<std::string> lines;
    for (const auto& e : entries)
        if (e.enabled && e.addon_type == "addon" && one_line(e.name)) lines.push_back("/addon load " + e.name);
    return join(lines);
}

std::string replace_between_markers(std::string_view text, std::string_view start, std::string_view stop,
                                    std::string_view block) {
    const auto begin = text.find(start);
    const auto end = text.find(stop);
    if (begin == std::string_view::npos || end == std::string_view::npos) return std::string(text);
    const auto after_start = begin + start.size();
    // Guards the copy below, which needs the stop marker to begin at or after the end of the start
    // marker. With markers "A" and "B" and block "x", "A old B" becomes "A\nx\nB", and a second
    // run gives the same text. An empty block gives "A\nB".
    if (end < after_start) return std::string(text);
    std::string out;
    out.reserve(text.size() + block.size() + 2);
    out.append(text.substr(0, after_start));
    out += '\n';
    if (!block.empty()) {
        out.append(block);
        out += '\n';
    }
    out.append(text.substr(end));
    return out;
}

Status update_startup_script(const fs::path& script, const std::vector<addons::AddonState>& entries) {
    std::error_code ec;
    // A path that cannot be examined also counts as missing here, since the error code is not
    // looked at.
    if (!fs::exists(script, ec)) return {};
    auto raw = files::read_all(script);
    if (!raw) return err(fmt::format("Failed to read startup script: {}", raw.error()));
    // Checked before anything is written, so a script in another encoding keeps its bytes.
    if (!text::is_valid_utf8(*raw)) return err("Failed to read startup script: stream did not contain valid UTF-8");

    std::string text = replace_between_markers(*raw, kPluginsStart, kPluginsStop, plugin_block(entries));
    text = replace_between_markers(text, kAddonsStart, kAddonsStop, addon_block(entries));

    if (auto written = files::write_all(script, text); !written)
        return err(fmt::format("Failed to write startup script: {}", written.error()));
    return {};
}

}  // namespace cvx::services::settings

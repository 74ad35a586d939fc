// The text files the launcher reads or edits in place but does not own: the
// boot ini and pivot.ini (reader and line editors), the compatibility
// prefix's registry hive and the startup script's launcher blocks. The first
// byte picks the format; the parts after it are cut at NUL bytes, the file's
// text last.
#include <cstdint>
#include <map>
#include <string>

#include "core/text.hpp"
#include "fuzz_input.hpp"
#include "platform/linux/wine_registry.hpp"
#include "services/settings/ashita_config.hpp"
#include "services/settings/ini_reader.hpp"
#include "services/settings/startup_script.hpp"

namespace {

using cvx::fuzz::check;
using cvx::fuzz::split;
namespace services = cvx::services;
namespace text = cvx::text;

// Parts: section, key, file.
void ini_read(std::string_view rest) {
    auto [section, key, file] = split<3>(rest);
    (void)services::settings::IniDocument::parse(file).get(section, key);
    (void)services::settings::parse_ini_u32(key);
}

// A key the editor writes can be read back by the reader: the boot ini is
// edited by one and loaded by the other.
bool readable_entry(std::string_view file, std::string_view section, std::string_view key, std::string_view value) {
    if (!text::is_valid_utf8(file) || !text::is_valid_utf8(section) || !text::is_valid_utf8(key) ||
        !text::is_valid_utf8(value))
        return false;
    if (text::trim_unicode_whitespace(key) != key || text::trim_unicode_whitespace(section) != section) return false;
    return key.empty() || (key.front() != ';' && key.front() != '#');
}

// Parts: section, key, value, file. The selector's low bit picks
// ini_set_existing over ini_set.
void ini_edit(std::string_view rest, bool existing_only) {
    auto [section, key, value, file] = split<4>(rest);
    std::string edited(file);
    auto status = existing_only ? services::settings::ini_set_existing(edited, section, key, value)
                                : services::settings::ini_set(edited, section, key, value);
    if (!status) {
        check(edited == file, "a refused entry leaves the text as it was");
        return;
    }
    if (edited == file || !readable_entry(file, section, key, value)) return;
    auto read = services::settings::IniDocument::parse(edited).get(section, key);
    check(read.has_value() && *read == text::trim_unicode_whitespace(value), "an edited key reads back");
}

// Parts: key, value, file.
void pivot_edit(std::string_view rest) {
    auto [key, value, file] = split<3>(rest);
    std::string edited(file);
    if (!services::settings::pivot_ini_set(edited, key, value))
        check(edited == file, "a refused entry leaves the text as it was");
}

// Parts: root path, overlay names ("\n" between them, "!" before a disabled
// one), old pivot.ini. Also the gamepad line of the same text.
void pivot_rebuild(std::string_view rest, std::uint8_t flags) {
    auto [root, names, old] = split<3>(rest);
    std::map<std::string, bool> overlays;
    for (std::size_t pos = 0; pos <= names.size();) {
        std::size_t end = names.find('\n', pos);
        if (end == std::string_view::npos) end = names.size();
        std::string_view name = names.substr(pos, end - pos);
        bool on = !name.starts_with('!');
        if (!on) name.remove_prefix(1);
        overlays[std::string(name)] = on;
        pos = end + 1;
    }
    (void)services::settings::pivot_overlay_order(old, overlays);
    (void)services::settings::rebuild_pivot_ini(old, overlays, root);

    services::settings::GameSettings settings = services::settings::default_game_settings();
    settings.gamepadEnabled = flags & 1;
    settings.forceFeedback = flags & 2;
    settings.xinput = flags & 4;
    std::string text(old);
    (void)services::settings::apply_gamepad_rule(text, settings);
}

// Parts: subkey, value name, hive text.
void hive(std::string_view rest) {
    auto [subkey, name, file] = split<3>(rest);
    auto key = cvx::platform::find_hive_key(file, subkey);
    if (!key) return;
    if (auto value = (*key)->value(name)) (void)cvx::platform::registry_value_text(*value);
}

// Parts: block, script. Rewriting the block twice gives what rewriting it
// once gave, so a script does not grow by a copy at every launch.
void script_blocks(std::string_view rest) {
    auto [block, script] = split<2>(rest);
    auto once = services::settings::replace_between_markers(script, services::settings::kPluginsStart,
                                                            services::settings::kPluginsStop, block);
    if (block.find(services::settings::kPluginsStart) != std::string_view::npos ||
        block.find(services::settings::kPluginsStop) != std::string_view::npos)
        return;
    auto twice = services::settings::replace_between_markers(once, services::settings::kPluginsStart,
                                                             services::settings::kPluginsStop, block);
    check(twice == once, "rewriting a block is idempotent");
}

// Parts: start marker, stop marker, block, script.
void script_any_markers(std::string_view rest) {
    auto [start, stop, block, script] = split<4>(rest);
    (void)services::settings::replace_between_markers(script, start, stop, block);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto in = cvx::fuzz::take_selector(data, size);
    switch (in.selector % 8) {
        case 0: ini_read(in.rest); break;
        case 1: ini_edit(in.rest, false); break;
        case 2: ini_edit(in.rest, true); break;
        case 3: pivot_edit(in.rest); break;
        case 4: pivot_rebuild(in.rest, static_cast<std::uint8_t>(in.selector >> 3)); break;
        case 5: hive(in.rest); break;
        case 6: script_blocks(in.rest); break;
        case 7: script_any_markers(in.rest); break;
    }
    return 0;
}

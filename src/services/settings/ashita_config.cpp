#include "services/settings/ashita_config.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/os_error.hpp"
#include "services/settings/ini_reader.hpp"

namespace cvx::services::settings {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "app_lib::services::settings";
constexpr std::string_view kRegistrySection = "ffxi.registry";
constexpr std::string_view kGamepadKey = "padmode000";

std::string trim(std::string_view s) { return text::trim_unicode_whitespace(s); }

struct Dialect {
    bool hash_comments = true;  // "#" begins a comment as ";" does
    bool spaced = true;         // "key = value" rather than "key=value"
    bool append_section = true;
};

constexpr Dialect kBootIni{true, true, true};
constexpr Dialect kBootIniNoAppend{true, true, false};
constexpr Dialect kPivotIni{false, false, false};

struct SectionSpan {
    std::size_t body_begin;  // just after the header text
    std::size_t body_end;    // the "\n" before the next header, or the text's end
};

// The end of the line that starts at `pos` (its "\n", or the text's end).
std::size_t line_end(std::string_view text, std::size_t pos) {
    std::size_t end = text.find('\n', pos);
    return end == std::string_view::npos ? text.size() : end;
}

// A header counts only when it is the whole line (white space aside), so a
// comment or a value that mentions "[section]" is never taken for it.
std::optional<SectionSpan> find_section(std::string_view text, std::string_view name) {
    const std::string header = fmt::format("[{}]", name);
    // A byte order mark, as some Windows editors write, belongs to no line.
    for (std::size_t pos = text.starts_with(kUtf8Bom) ? kUtf8Bom.size() : 0;;) {
        std::size_t end = line_end(text, pos);
        std::string_view line = text.substr(pos, end - pos);
        if (trim(line) == header) {
            SectionSpan span{pos + line.find(header) + header.size(), text.size()};
            for (std::size_t nl = end; nl < text.size();) {
                std::size_t next_end = line_end(text, nl + 1);
                std::string next = trim(text.substr(nl + 1, next_end - nl - 1));
                if (!next.empty() && next.front() == '[') {
                    span.body_end = nl;
                    break;
                }
                nl = next_end;
            }
            return span;
        }
        if (end >= text.size()) return std::nullopt;
        pos = end + 1;
    }
}

struct KeyLine {
    std::size_t begin;
    std::size_t end;  // before the "\n"; a "\r" belongs to the line
    std::string after_equals;
};

std::optional<KeyLine> find_key_line(std::string_view text, const SectionSpan& span, std::string_view key,
                                     const Dialect& dialect) {
    for (std::size_t pos = span.body_begin;;) {
        std::size_t end = std::min(line_end(text, pos), span.body_end);
        std::string line = trim(text.substr(pos, end - pos));
        bool comment = !line.empty() && (line.front() == ';' || (dialect.hash_comments && line.front() == '#'));
        if (!line.empty() && !comment) {
            std::size_t eq = line.find('=');
            if (eq != std::string::npos && trim(std::string_view(line).substr(0, eq)) == key)
                return KeyLine{pos, end, line.substr(eq + 1)};
        }
        if (end >= span.body_end) return std::nullopt;
        pos = end + 1;
    }
}

std::string escape_for_message(std::string_view s) { return fmt::format("{:?}", s); }

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

Status check_entry(std::string_view section, std::string_view key, std::string_view value, const Dialect& dialect);

Status set_entry(std::string& text, std::string_view section, std::string_view key, std::string_view value,
                 const Dialect& dialect) {
    if (auto ok = check_entry(section, key, value, dialect); !ok) return ok;
    const std::string line = dialect.spaced ? fmt::format("{} = {}", key, value) : fmt::format("{}={}", key, value);
    auto span = find_section(text, section);
    if (!span) {
        if (dialect.append_section) text += fmt::format("\n\n[{}]\n{} = {}\n", section, key, value);
        return {};
    }
    if (auto found = find_key_line(text, *span, key, dialect))
        text.replace(found->begin, found->end - found->begin, line);
    else
        text.insert(span->body_end, "\n" + line);
    return {};
}

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    for (std::size_t pos = 0;;) {
        std::size_t at = s.find(sep, pos);
        if (at == std::string_view::npos) {
            out.emplace_back(s.substr(pos));
            return out;
        }
        out.emplace_back(s.substr(pos, at - pos));
        pos = at + 1;
    }
}

const char* flag(bool b) { return b ? "1" : "0"; }

// Every text that save_game_settings will put into either file besides the
// overlays, checked before anything is written so that a refused entry
// leaves both untouched.
Status check_settings_entries(const fs::path& install_dir, const GameSettings& s) {
    if (auto ok = check_ini_entry("corvantis", "language", s.language); !ok) return ok;
    if (auto ok = check_ini_entry("corvantis", "console_key", s.consoleKey); !ok) return ok;
    return check_ini_entry("settings", "root_path", text::path_text(overlay_data_dir(install_dir)));
}

// The overlays that can be saved. An overlay folder's name is the player's
// (or a pack's) choice; one the game's ini reader cannot read back as a key
// is left out with a warning, and everything else is saved as usual.
std::map<std::string, bool> storable_overlays(const std::map<std::string, bool>& overlays) {
    std::map<std::string, bool> out;
    for (const auto& [name, enabled] : overlays) {
        if (is_storable_ini_key(name)) {
            out.emplace(name, enabled);
            continue;
        }
        log::warn(kTarget, "Leaving out the overlay {}: its name cannot be a key of the boot ini (a line break, "
                           "\"=\", a leading \"[\", \";\" or \"#\", or blanks around it)",
                  escape_for_message(name));
    }
    return out;
}

void read_u32(const IniDocument& ini, std::string_view section, std::string_view key, std::uint32_t& field) {
    if (auto v = ini.get(section, key))
        if (auto n = parse_ini_u32(*v)) field = *n;
}

void read_numeric_bool(const IniDocument& ini, std::string_view key, bool& field) {
    if (auto v = ini.get(kRegistrySection, key))
        if (auto n = parse_ini_u32(*v)) field = *n != 0;
}

void read_word_bool(const IniDocument& ini, std::string_view key, bool& field) {
    if (auto v = ini.get("corvantis", key)) field = *v == "1" || *v == "true";
}

template <class E, class F>
void read_enum(const IniDocument& ini, std::string_view key, E& field, F&& from_number) {
    if (auto v = ini.get(kRegistrySection, key))
        if (auto n = parse_ini_u32(*v)) field = from_number(*n);
}

}  // namespace

fs::path boot_ini_path(const fs::path& install_dir) {
    return install_dir / "Game" / "config" / "boot" / "corvantis.ini";
}

fs::path pivot_ini_path(const fs::path& install_dir) {
    return install_dir / "Game" / "config" / "pivot" / "pivot.ini";
}

fs::path overlay_data_dir(const fs::path& install_dir) { return install_dir / "Game" / "polplugins" / "DATs"; }

namespace {

bool storable_key(std::string_view key, const Dialect& dialect) {
    if (has_line_break(key) || key.find('=') != std::string_view::npos) return false;
    if (!key.empty() && (key.front() == '[' || key.front() == ';' || (dialect.hash_comments && key.front() == '#')))
        return false;
    return trim(key) == key;
}

Status check_entry(std::string_view section, std::string_view key, std::string_view value, const Dialect& dialect) {
    if (!storable_key(key, dialect))
        return err(fmt::format("Cannot store the key {} in section [{}]: a key may not hold a line break or \"=\", "
                               "begin with \"[\", \";\" or \"#\", or have blanks around it",
                               escape_for_message(key), section));
    if (has_line_break(value))
        return err(fmt::format("Cannot store the value {} of key {} in section [{}]: a value may not hold a line break",
                               escape_for_message(value), escape_for_message(key), section));
    if (has_line_break(section) || section.find_first_of("[]") != std::string_view::npos)
        return err(fmt::format("Cannot store a section named {}", escape_for_message(section)));
    return {};
}

}  // namespace

bool is_storable_ini_key(std::string_view key) { return storable_key(key, kBootIni); }

Status check_ini_entry(std::string_view section, std::string_view key, std::string_view value) {
    return check_entry(section, key, value, kBootIni);
}

Status ini_set(std::string& text, std::string_view section, std::string_view key, std::string_view value) {
    return set_entry(text, section, key, value, kBootIni);
}

Status ini_set_existing(std::string& text, std::string_view section, std::string_view key, std::string_view value) {
    return set_entry(text, section, key, value, kBootIniNoAppend);
}

Status pivot_ini_set(std::string& text, std::string_view key, std::string_view value) {
    return set_entry(text, "settings", key, value, kPivotIni);
}

std::optional<std::uint32_t> parse_ini_u32(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        if (n > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

Status apply_gamepad_rule(std::string& text, const GameSettings& s) {
    // Only the key itself in its own section counts: a "padmode000" that
    // opens a comment or another key's name elsewhere is not the gamepad line.
    std::optional<KeyLine> line;
    if (auto span = find_section(text, kRegistrySection)) line = find_key_line(text, *span, kGamepadKey, kBootIni);
    if (!line) {
        if (!s.gamepadEnabled) return {};
        return ini_set(text, kRegistrySection, kGamepadKey,
                       fmt::format("1,{},1,1,1,{}", flag(s.forceFeedback), flag(s.xinput)));
    }
    std::string_view value = line->after_equals;
    value = value.substr(0, value.find('='));
    std::vector<std::string> fields = split(trim(value), ',');
    for (auto& f : fields) f = trim(f);
    const bool enabled = fields[0] == "1";
    const bool force_feedback = fields.size() >= 2 && fields[1] == "1";
    const bool xinput = fields.size() >= 6 && fields[5] == "1";
    if (enabled == s.gamepadEnabled && force_feedback == s.forceFeedback && xinput == s.xinput) return {};
    while (fields.size() < 6) fields.emplace_back("0");
    fields[0] = flag(s.gamepadEnabled);
    fields[1] = flag(s.forceFeedback);
    fields[5] = flag(s.xinput);
    return ini_set(text, kRegistrySection, kGamepadKey, fmt::format("{}", fmt::join(fields, ",")));
}

std::vector<std::string> pivot_overlay_order(std::string_view old_pivot, const std::map<std::string, bool>& overlays) {
    std::vector<std::string> order;
    auto enabled = [&](const std::string& name) {
        auto it = overlays.find(name);
        return it != overlays.end() && it->second;
    };
    auto listed = [&](const std::string& name) { return std::find(order.begin(), order.end(), name) != order.end(); };
    if (auto span = find_section(old_pivot, "overlays")) {
        std::string_view body = old_pivot.substr(span->body_begin, span->body_end - span->body_begin);
        for (const auto& raw : split(body, '\n')) {
            std::string line = trim(raw);
            if (line.empty() || line.front() == ';') continue;
            std::size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string name = trim(std::string_view(line).substr(eq + 1));
            if (enabled(name) && !listed(name)) order.push_back(std::move(name));
        }
    }
    for (const auto& [name, on] : overlays)  // the map keeps names in byte order
        if (on && !listed(name)) order.push_back(name);
    return order;
}

Result<std::string> rebuild_pivot_ini(std::string_view old_pivot, const std::map<std::string, bool>& overlays,
                                      std::string_view root_path) {
    std::string lines;
    std::size_t i = 0;
    for (const auto& name : pivot_overlay_order(old_pivot, overlays)) {
        if (has_line_break(name))
            return err(fmt::format("Cannot store the overlay name {}: a name may not hold a line break",
                                   escape_for_message(name)));
        lines += fmt::format("{}={}\n", i++, name);
    }
    if (old_pivot.empty()) {
        if (has_line_break(root_path))
            return err(fmt::format("Cannot store the value {} of key \"root_path\" in section [settings]: a value may "
                                   "not hold a line break",
                                   escape_for_message(root_path)));
        return fmt::format(
            "[settings]\nroot_path={}\ndebug_log=false\nredirect_fopens=true\n\n[overlays]\n{}\n[cache]\n"
            "enabled=false\nmax_age=600\nsize=128\n",
            root_path, lines);
    }
    std::string text(old_pivot);
    if (auto ok = pivot_ini_set(text, "root_path", root_path); !ok) return err(ok.error());
    if (auto ok = pivot_ini_set(text, "redirect_fopens", "true"); !ok) return err(ok.error());
    if (auto span = find_section(text, "overlays"))
        text.replace(span->body_begin, span->body_end - span->body_begin, "\n" + lines);
    else
        text += "\n[overlays]\n" + lines;
    return text;
}

GameSettings load_game_settings(const fs::path& install_dir) {
    GameSettings s = default_game_settings();
    s.installPath = text::path_text(install_dir);
    auto raw = files::read_all(boot_ini_path(install_dir));
    if (!raw || !text::is_valid_utf8(*raw)) return s;
    const IniDocument ini = IniDocument::parse(*raw);

    read_enum(ini, "0000", s.mipMapping,
              [](std::uint32_t n) { return mip_mapping_from_number(n).value_or(MipMapping::Default); });
    read_u32(ini, kRegistrySection, "0001", s.windowWidth);
    read_u32(ini, kRegistrySection, "0002", s.windowHeight);
    read_u32(ini, kRegistrySection, "0003", s.bgResW);
    read_u32(ini, kRegistrySection, "0004", s.bgResH);
    read_numeric_bool(ini, "0007", s.sound);
    read_u32(ini, kRegistrySection, "0011", s.envAnimation);
    read_u32(ini, kRegistrySection, "0015", s.gamma);
    read_numeric_bool(ini, "0017", s.bumpMapping);
    read_enum(ini, "0018", s.textures,
              [](std::uint32_t n) { return texture_quality_from_number(n).value_or(TextureQuality::High); });
    read_numeric_bool(ini, "0019", s.mapCompression);
    read_numeric_bool(ini, "0021", s.hardwareMouse);
    read_u32(ini, kRegistrySection, "0029", s.maxSounds);
    read_enum(ini, "0034", s.windowMode, [](std::uint32_t n) {
        return n == 0 ? WindowMode::Fullscreen : n == 2 ? WindowMode::Borderless : WindowMode::Windowed;
    });
    read_enum(ini, "0036", s.fonts, [](std::uint32_t n) {
        return n == 0 ? FontQuality::Compressed : n == 2 ? FontQuality::HighQuality : FontQuality::Uncompressed;
    });
    read_u32(ini, kRegistrySection, "0037", s.menuResW);
    read_u32(ini, kRegistrySection, "0038", s.menuResH);
    read_numeric_bool(ini, "0040", s.graphicsStabilization);
    read_numeric_bool(ini, "0044", s.maintainAspectRatio);

    if (auto pad = ini.get(kRegistrySection, kGamepadKey)) {
        std::vector<std::string> fields = split(*pad, ',');
        for (auto& f : fields) f = trim(f);
        s.gamepadEnabled = fields[0] == "1";
        if (fields.size() >= 2) s.forceFeedback = fields[1] == "1";
        if (fields.size() >= 6) s.xinput = fields[5] == "1";
    }

    read_word_bool(ini, "p2p_enabled", s.p2pEnabled);
    read_u32(ini, "corvantis", "upload_limit", s.uploadLimit);
    if (auto v = ini.get("corvantis", "language")) s.language = *v;
    read_word_bool(ini, "opening_movie", s.openingMovie);
    if (auto v = ini.get("corvantis", "console_key")) s.consoleKey = *v;
    read_word_bool(ini, "screenshot_to_screen_res", s.screenshotToScreenRes);

    std::error_code ec;
    fs::directory_iterator it(overlay_data_dir(install_dir), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_directory(type_ec) || type_ec) continue;
        std::string name = text::lossy_utf8(it->path().filename().native());
        auto v = ini.get("corvantis.pivot", name);
        s.pivotOverlays[name] = !v || *v == "1" || *v == "true";
    }
    return s;
}

Status save_game_settings(const fs::path& install_dir, const GameSettings& s) {
    if (auto ok = check_settings_entries(install_dir, s); !ok) return ok;
    const std::map<std::string, bool> overlays = storable_overlays(s.pivotOverlays);

    const fs::path ini_path = boot_ini_path(install_dir);
    std::error_code ec;
    fs::create_directories(ini_path.parent_path(), ec);
    if (ec) return err(fmt::format("Failed to create config directory: {}", platform::os_error_text(ec)));
    if (!fs::exists(ini_path, ec) && !ec) return {};

    auto raw = files::read_all(ini_path);
    if (!raw) return err(fmt::format("Failed to read ini: {}", raw.error()));
    if (!text::is_valid_utf8(*raw)) return err("Failed to read ini: stream did not contain valid UTF-8");
    std::string text = std::move(raw).value();

    struct Entry {
        std::string_view section;
        std::string_view key;
        std::string value;
    };
    auto num = [](std::uint32_t n) { return std::to_string(n); };
    const std::vector<Entry> registry = {
        {"sandbox.paths", "common", "C:\\Program Files (x86)\\Common Files"},
        {"sandbox.paths", "pol", "..\\SquareEnix\\PlayOnlineViewer"},
        {"sandbox.paths", "ffxi", "..\\SquareEnix\\FINAL FANTASY XI"},
        {kRegistrySection, "0000", num(to_number(s.mipMapping))},
        {kRegistrySection, "0001", num(s.windowWidth)},
        {kRegistrySection, "0002", num(s.windowHeight)},
        {kRegistrySection, "0003", num(s.bgResW)},
        {kRegistrySection, "0004", num(s.bgResH)},
        {kRegistrySection, "0007", flag(s.sound)},
        {kRegistrySection, "0011", num(s.envAnimation)},
        {kRegistrySection, "0015", num(s.gamma)},
        {kRegistrySection, "0017", flag(s.bumpMapping)},
        {kRegistrySection, "0018", num(to_number(s.textures))},
        {kRegistrySection, "0019", flag(s.mapCompression)},
        {kRegistrySection, "0021", flag(s.hardwareMouse)},
        {kRegistrySection, "0029", num(s.maxSounds)},
        {kRegistrySection, "0034", num(to_number(s.windowMode))},
        {kRegistrySection, "0036", num(to_number(s.fonts))},
        {kRegistrySection, "0037", num(s.menuResW)},
        {kRegistrySection, "0038", num(s.menuResH)},
        {kRegistrySection, "0040", flag(s.graphicsStabilization)},
        {kRegistrySection, "0044", flag(s.maintainAspectRatio)},
    };
    for (const auto& e : registry)
        if (auto ok = ini_set(text, e.section, e.key, e.value); !ok) return ok;
    if (auto ok = apply_gamepad_rule(text, s); !ok) return ok;
    const std::vector<Entry> corvantis = {
        {"corvantis", "p2p_enabled", flag(s.p2pEnabled)},
        {"corvantis", "upload_limit", num(s.uploadLimit)},
        {"corvantis", "language", s.language},
        {"corvantis", "opening_movie", flag(s.openingMovie)},
        {"corvantis", "console_key", s.consoleKey},
        {"corvantis", "screenshot_to_screen_res", flag(s.screenshotToScreenRes)},
    };
    for (const auto& e : corvantis)
        if (auto ok = ini_set(text, e.section, e.key, e.value); !ok) return ok;
    for (const auto& [name, enabled] : overlays)
        if (auto ok = ini_set(text, "corvantis.pivot", name, flag(enabled)); !ok) return ok;

    if (auto ok = files::write_all(ini_path, text); !ok)
        return err(fmt::format("Failed to write settings: {}", ok.error()));

    const fs::path pivot_path = pivot_ini_path(install_dir);
    fs::create_directories(pivot_path.parent_path(), ec);
    if (ec) return err(fmt::format("Failed to create pivot config dir: {}", platform::os_error_text(ec)));
    std::string old_pivot;
    if (auto old = files::read_all(pivot_path); old && text::is_valid_utf8(*old)) old_pivot = std::move(old).value();
    auto pivot = rebuild_pivot_ini(old_pivot, overlays, text::path_text(overlay_data_dir(install_dir)));
    if (!pivot) return err(pivot.error());
    if (auto ok = files::write_all(pivot_path, *pivot); !ok)
        return err(fmt::format("Failed to write pivot.ini: {}", ok.error()));
    return {};
}

}  // namespace cvx::services::settings

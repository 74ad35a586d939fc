/*
 * Edits two ini files, the boot ini and pivot.ini, and turns the boot ini into GameSettings and
 * back. The editing works on the whole text in one string: find_section and find_key_line give
 * offsets into it, and set_entry changes a single line and leaves the rest as it stands. A Dialect
 * tells the two files apart. The table kBootKeys drives both directions, value_text on saving and
 * read_value on loading. Saving checks the free texts first, then writes the boot ini, then
 * pivot.ini with the overlays.
 */
#include "services/settings/ashita_config.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>
#include <type_traits>
#include <variant>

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

// How one of the files is read and written. Lookup and writing must use the same dialect, or a
// line written by one call is not found by the next and gets added twice.
struct Dialect {
    bool hash_comments = true;  // "#" begins a comment as ";" does
    bool spaced = true;         // "key = value" rather than "key=value"
    // When false, setting a key in a section that does not exist changes nothing and still
    // succeeds.
    bool append_section = true;
};

constexpr Dialect kBootIni{true, true, true};
constexpr Dialect kBootIniNoAppend{true, true, false};
// In pivot.ini a line that begins with "#" is an ordinary line, and entries are written without
// blanks around "=".
constexpr Dialect kPivotIni{false, false, false};

// Offsets into the text that was searched. They go stale with the next edit of that text, so the
// section is looked up again after each change. In "[a]\nk = 1\n[b]" the section "a" has
// body_begin 3 and body_end 9.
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
        // The comparison is exact, so "[A]" or "[ a ]" is not the section "a". Of two sections
        // with the same name the first one is used.
        if (trim(line) == header) {
            SectionSpan span{pos + line.find(header) + header.size(), text.size()};
            // `nl` stands on a "\n" at each turn, first the one that ends the header line. The
            // next line to begin with "[" closes the section, whether or not it has a closing
            // bracket.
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

// The line of one key, as offsets into the searched text. `after_equals` is a copy and stays valid
// when the text is edited; the blanks after "=" are still in it.
struct KeyLine {
    std::size_t begin;
    std::size_t end;  // before the "\n"; a "\r" belongs to the line
    std::string after_equals;
};

std::optional<KeyLine> find_key_line(std::string_view text, const SectionSpan& span, std::string_view key,
                                     const Dialect& dialect) {
    // The first piece looked at is the rest of the header line, normally blank. The search stops
    // at body_end, so the same key in a later section is not found; of duplicate keys the first
    // wins.
    for (std::size_t pos = span.body_begin;;) {
        std::size_t end = std::min(line_end(text, pos), span.body_end);
        std::string line = trim(text.substr(pos, end - pos));
        bool comment = !line.empty() && (line.front() == ';' || (dialect.hash_comments && line.front() == '#'));
        if (!line.empty() && !comment) {
            // The first "=" divides key and value, so a value may hold further ones: "a = b=c" is
            // the key "a" with the text " b=c" after it.
            std::size_t eq = line.find('=');
            if (eq != std::string::npos && trim(std::string_view(line).substr(0, eq)) == key)
                return KeyLine{pos, end, line.substr(eq + 1)};
        }
        if (end >= span.body_end) return std::nullopt;
        pos = end + 1;
    }
}

// The debug format puts the text in quotes and escapes line breaks, so a refused name still gives
// a message of one line.
std::string escape_for_message(std::string_view s) { return fmt::format("{:?}", s); }

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

Status check_entry(std::string_view section, std::string_view key, std::string_view value, const Dialect& dialect);

// Replaces the key's line, or adds one at the end of its section, or adds the section with the
// key. The entry is checked first, so a refused one leaves `text` unchanged.
Status set_entry(std::string& text, std::string_view section, std::string_view key, std::string_view value,
                 const Dialect& dialect) {
    if (auto ok = check_entry(section, key, value, dialect); !ok) return ok;
    const std::string line = dialect.spaced ? fmt::format("{} = {}", key, value) : fmt::format("{}={}", key, value);
    auto span = find_section(text, section);
    if (!span) {
        // The spaced form can stand here as a fixed format because the one dialect without spaces
        // does not append sections.
        if (dialect.append_section) text += fmt::format("\n\n[{}]\n{} = {}\n", section, key, value);
        return {};
    }
    // A new line goes in before the "\n" that precedes the next header, and so brings its own "\n"
    // in front: "[a]\nk = 1\n[b]" becomes "[a]\nk = 1\nx = 2\n[b]".
    if (auto found = find_key_line(text, *span, key, dialect))
        text.replace(found->begin, found->end - found->begin, line);
    else
        text.insert(span->body_end, "\n" + line);
    return {};
}

// Gives one part more than there are separators, empty ones included: "1,,0" gives three parts and
// an empty text gives one empty part. Callers rely on that when they read the first part without
// checking the size.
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

// How a field is written into the boot ini and read back from it.
enum class Kind {
    Number,       // decimal; a value that is no unsigned 32-bit number is ignored
    NumericFlag,  // "1" or "0"; read back as a number, any but 0 meaning on
    WordFlag,     // "1" or "0"; read back "1" and "true" as on, anything else as off
    Text,         // as it stands
    Choice,       // the variant's number; an unknown number reads as the default
    Gamepad,      // padmode000: gamepadEnabled, forceFeedback and xinput (apply_gamepad_rule)
};

// The field a key holds; none for the gamepad line, which holds three.
using Field = std::variant<std::monostate, std::uint32_t GameSettings::*, bool GameSettings::*,
                           std::string GameSettings::*, MipMapping GameSettings::*, TextureQuality GameSettings::*,
                           WindowMode GameSettings::*, FontQuality GameSettings::*>;

// One row of the table of saved fields. `kind` has to suit the member in `field`; the small
// functions below pair them. For a bool the type does not settle how it is read, so only `kind`
// tells NumericFlag from WordFlag.
struct BootKey {
    std::string_view section;
    std::string_view key;
    Kind kind;
    Field field;
};

constexpr BootKey number(std::string_view section, std::string_view key, std::uint32_t GameSettings::*field) {
    return {section, key, Kind::Number, field};
}
constexpr BootKey numeric_flag(std::string_view section, std::string_view key, bool GameSettings::*field) {
    return {section, key, Kind::NumericFlag, field};
}
constexpr BootKey word_flag(std::string_view section, std::string_view key, bool GameSettings::*field) {
    return {section, key, Kind::WordFlag, field};
}
constexpr BootKey text_value(std::string_view section, std::string_view key, std::string GameSettings::*field) {
    return {section, key, Kind::Text, field};
}
// The enum type is deduced from the member. A further enum needs an alternative in Field, a
// to_number and a from_number overload before it can be used here.
template <class E>
constexpr BootKey choice(std::string_view section, std::string_view key, E GameSettings::*field) {
    return {section, key, Kind::Choice, field};
}

constexpr std::string_view kCorvantisSection = "corvantis";

// The fields the boot ini holds, in the order they are written; the overlays
// ("corvantis.pivot") follow.
constexpr std::array kBootKeys = {
    choice(kRegistrySection, "0000", &GameSettings::mipMapping),
    number(kRegistrySection, "0001", &GameSettings::windowWidth),
    number(kRegistrySection, "0002", &GameSettings::windowHeight),
    number(kRegistrySection, "0003", &GameSettings::bgResW),
    number(kRegistrySection, "0004", &GameSettings::bgResH),
    numeric_flag(kRegistrySection, "0007", &GameSettings::sound),
    number(kRegistrySection, "0011", &GameSettings::envAnimation),
    number(kRegistrySection, "0015", &GameSettings::gamma),
    numeric_flag(kRegistrySection, "0017", &GameSettings::bumpMapping),
    choice(kRegistrySection, "0018", &GameSettings::textures),
    numeric_flag(kRegistrySection, "0019", &GameSettings::mapCompression),
    numeric_flag(kRegistrySection, "0021", &GameSettings::hardwareMouse),
    number(kRegistrySection, "0029", &GameSettings::maxSounds),
    choice(kRegistrySection, "0034", &GameSettings::windowMode),
    choice(kRegistrySection, "0036", &GameSettings::fonts),
    number(kRegistrySection, "0037", &GameSettings::menuResW),
    number(kRegistrySection, "0038", &GameSettings::menuResH),
    numeric_flag(kRegistrySection, "0040", &GameSettings::graphicsStabilization),
    numeric_flag(kRegistrySection, "0044", &GameSettings::maintainAspectRatio),
    BootKey{kRegistrySection, kGamepadKey, Kind::Gamepad, {}},
    word_flag(kCorvantisSection, "p2p_enabled", &GameSettings::p2pEnabled),
    number(kCorvantisSection, "upload_limit", &GameSettings::uploadLimit),
    text_value(kCorvantisSection, "language", &GameSettings::language),
    word_flag(kCorvantisSection, "opening_movie", &GameSettings::openingMovie),
    text_value(kCorvantisSection, "console_key", &GameSettings::consoleKey),
    word_flag(kCorvantisSection, "screenshot_to_screen_res", &GameSettings::screenshotToScreenRes),
};

// The pointer is not used as a value: its type picks the overload, and read_value passes a null T*
// to get the conversion for the field's enum.
std::optional<MipMapping> from_number(std::uint32_t n, MipMapping*) { return mip_mapping_from_number(n); }
std::optional<TextureQuality> from_number(std::uint32_t n, TextureQuality*) { return texture_quality_from_number(n); }
std::optional<WindowMode> from_number(std::uint32_t n, WindowMode*) { return window_mode_from_number(n); }
std::optional<FontQuality> from_number(std::uint32_t n, FontQuality*) { return font_quality_from_number(n); }

// The text a field is written as; none for the gamepad line, which
// apply_gamepad_rule writes.
std::string value_text(const BootKey& k, const GameSettings& s) {
    // The member pointer held by the row decides the text: flags become "1" or "0", strings go out
    // unchanged, numbers in decimal, and the enums as the number to_number gives.
    return std::visit(
        [&](auto member) -> std::string {
            if constexpr (std::is_same_v<decltype(member), std::monostate>) {
                return {};
            } else {
                const auto& v = s.*member;
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, bool>)
                    return flag(v);
                else if constexpr (std::is_same_v<T, std::string>)
                    return v;
                else if constexpr (std::is_same_v<T, std::uint32_t>)
                    return std::to_string(v);
                else
                    return std::to_string(to_number(v));
            }
        },
        k.field);
}

// Reads the first, second and sixth of the comma-separated fields. A field missing from a short
// line leaves its setting alone: "1,1" turns the gamepad and force feedback on and keeps `xinput`
// as it was.
void read_gamepad(std::string_view value, GameSettings& s) {
    std::vector<std::string> fields = split(value, ',');
    for (auto& f : fields) f = trim(f);
    s.gamepadEnabled = fields[0] == "1";
    if (fields.size() >= 2) s.forceFeedback = fields[1] == "1";
    if (fields.size() >= 6) s.xinput = fields[5] == "1";
}

// Takes a value the boot ini holds into its field, as the field's kind reads it.
void read_value(const BootKey& k, std::string_view value, GameSettings& s) {
    std::visit(
        [&](auto member) {
            if constexpr (std::is_same_v<decltype(member), std::monostate>) {
                read_gamepad(value, s);
            } else {
                auto& field = s.*member;
                using T = std::decay_t<decltype(field)>;
                // Empty when the value is no unsigned 32-bit number. Numbers, numeric flags and
                // choices then keep what the field already holds, which on loading is the default.
                const std::optional<std::uint32_t> n = parse_ini_u32(value);
                if constexpr (std::is_same_v<T, std::string>) {
                    field = std::string(value);
                } else if constexpr (std::is_same_v<T, bool>) {
                    // The two kinds of flag part here: "2" is on for a NumericFlag and off for a
                    // WordFlag, and "true" is on for a WordFlag but ignored by a NumericFlag.
                    if (k.kind == Kind::WordFlag)
                        field = value == "1" || value == "true";
                    else if (n)
                        field = *n != 0;
                } else if constexpr (std::is_same_v<T, std::uint32_t>) {
                    if (n) field = *n;
                } else if (n) {
                    // A number that names no variant sets the default again, rather than keeping
                    // whatever was in `s`.
                    field = from_number(*n, static_cast<T*>(nullptr)).value_or(default_game_settings().*member);
                }
            }
        },
        k.field);
}

// Every text that save_game_settings will put into either file besides the
// overlays, checked before anything is written so that a refused entry
// leaves both untouched.
Status check_settings_entries(const fs::path& install_dir, const GameSettings& s) {
    // Only the Text fields can hold a line break; the other values are made from numbers and
    // flags.
    for (const auto& k : kBootKeys)
        if (k.kind == Kind::Text)
            if (auto ok = check_ini_entry(k.section, k.key, value_text(k, s)); !ok) return ok;
    // This entry goes into pivot.ini, which is written last. Checking it here keeps a bad
    // installation path from being noticed only after the boot ini was saved.
    return check_ini_entry("settings", "root_path", text::path_text(overlay_data_dir(install_dir)));
}

}  // namespace

fs::path boot_ini_path(const fs::path& install_dir) {
    return install_dir / "Game" / "config" / "boot" / "corvantis.ini";
}

fs::path pivot_ini_path(const fs::path& install_dir) {
    return install_dir / "Game" / "config" / "pivot" / "pivot.ini";
}

// Each folder in here counts as one overlay when the settings are loaded, and the same path is
// written to pivot.ini as its root_path.
fs::path overlay_data_dir(const fs::path& install_dir) { return install_dir / "Game" / "polplugins" / "DATs"; }

namespace {

// Accepts a key only if find_key_line would find it again. "a=b" would be read back as the key
// "a", a leading "[" would look like a header, a comment sign would hide the line, and outer
// blanks are trimmed before the comparison. Such a key would be added anew at every save.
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
    // The part after a line break would become a line of its own and could pass for another key or
    // a section header.
    if (has_line_break(value))
        return err(fmt::format("Cannot store the value {} of key {} in section [{}]: a value may not hold a line break",
                               escape_for_message(value), escape_for_message(key), section));
    // A bracket or a line break in the name would garble the header line that find_section
    // compares as a whole.
    if (has_line_break(section) || section.find_first_of("[]") != std::string_view::npos)
        return err(fmt::format("Cannot store a section named {}", escape_for_message(section)));
    return {};
}

}  // namespace

// Judged by the boot ini's rules, which also refuse a leading "#" that pivot.ini would accept.
bool is_storable_ini_key(std::string_view key) { return storable_key(key, kBootIni); }

Status check_ini_entry(std::string_view section, std::string_view key, std::string_view value) {
    return check_entry(section, key, value, kBootIni);
}

// Sets one entry of the boot ini's text in memory, adding the section at the end when it is
// missing. Nothing is written to disk.
Status ini_set(std::string& text, std::string_view section, std::string_view key, std::string_view value) {
    return set_entry(text, section, key, value, kBootIni);
}

// As ini_set, but a missing section leaves the text unchanged. The result is a success in that
// case too, so it does not tell whether the entry was stored.
Status ini_set_existing(std::string& text, std::string_view section, std::string_view key, std::string_view value) {
    return set_entry(text, section, key, value, kBootIniNoAppend);
}

Status pivot_ini_set(std::string& text, std::string_view key, std::string_view value) {
    return set_entry(text, "settings", key, value, kPivotIni);
}

// Takes decimal digits with at most one leading "+": "+5" is 5. An empty text, a lone "+", "-1", "
// 5" and "4294967296" all give none.
std::optional<std::uint32_t> parse_ini_u32(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after every digit, so `n` is at most UINT32_MAX before the next multiplication
        // and the 64-bit sum cannot overflow, however long the text is.
        if (n > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

// Brings the three gamepad settings into their shared line. The other fields of an existing line
// are kept: with force feedback switched on, "1,0,1,0,1,0" becomes "1,1,1,0,1,0".
Status apply_gamepad_rule(std::string& text, const GameSettings& s) {
    // Only the key itself in its own section counts: a "padmode000" that
    // opens a comment or another key's name elsewhere is not the gamepad line.
    std::optional<KeyLine> line;
    if (auto span = find_section(text, kRegistrySection)) line = find_key_line(text, *span, kGamepadKey, kBootIni);
    if (!line) {
        // Without a line the gamepad already reads as off on the game settings' side of this rule,
        // so none is added just to store force feedback or `xinput`.
        if (!s.gamepadEnabled) return {};
        return ini_set(text, kRegistrySection, kGamepadKey,
                       fmt::format("1,{},1,1,1,{}", flag(s.forceFeedback), flag(s.xinput)));
    }
    std::string_view value = line->after_equals;
    // Anything from a second "=" on is dropped: "1,0=x" is read as "1,0". Without one, find gives
    // npos and the whole value stays.
    value = value.substr(0, value.find('='));
    std::vector<std::string> fields = split(trim(value), ',');
    for (auto& f : fields) f = trim(f);
    const bool enabled = fields[0] == "1";
    const bool force_feedback = fields.size() >= 2 && fields[1] == "1";
    const bool xinput = fields.size() >= 6 && fields[5] == "1";
    // When nothing differs the line is left exactly as it was, with its own spacing and number of
    // fields. Otherwise a short line is filled up with "0" so that the sixth field exists.
    if (enabled == s.gamepadEnabled && force_feedback == s.forceFeedback && xinput == s.xinput) return {};
    while (fields.size() < 6) fields.emplace_back("0");
    fields[0] = flag(s.gamepadEnabled);
    fields[1] = flag(s.forceFeedback);
    fields[5] = flag(s.xinput);
    return ini_set(text, kRegistrySection, kGamepadKey, fmt::format("{}", fmt::join(fields, ",")));
}

// Keeps the order the player's pivot.ini already has and puts newly enabled overlays after it.
// With "0=b" and "1=a" in the file and a, b and c enabled, the order is b, a, c; with b disabled
// it is a, c.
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
            // Only ";" marks a comment here, in line with the pivot dialect, so a line beginning
            // with "#" is read like the others.
            if (line.empty() || line.front() == ';') continue;
            std::size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            // The name stands to the right of "=". The number on the left is ignored: the order of
            // the lines counts, and the numbers are given out afresh on writing.
            std::string name = trim(std::string_view(line).substr(eq + 1));
            // Drops overlays that are disabled or unknown, and a name that the old file lists
            // twice.
            if (enabled(name) && !listed(name)) order.push_back(std::move(name));
        }
    }
    for (const auto& [name, on] : overlays)  // the map keeps names in byte order
        if (on && !listed(name)) order.push_back(name);
    return order;
}

// Gives the new text of pivot.ini. An empty old text yields a complete default file; otherwise
// root_path and redirect_fopens are set, the body of [overlays] is replaced, and the other
// sections stay as they were.
Result<std::string> rebuild_pivot_ini(std::string_view old_pivot, const std::map<std::string, bool>& overlays,
                                      std::string_view root_path) {
    std::string lines;
    std::size_t i = 0;
    for (const auto& name : pivot_overlay_order(old_pivot, overlays)) {
        if (has_line_break(name))
            return err(fmt::format("Cannot store the overlay name {}: a name may not hold a line break",
                                   escape_for_message(name)));
        // Numbers run from 0 without gaps, whatever numbers the old file used.
        lines += fmt::format("{}={}\n", i++, name);
    }
    if (old_pivot.empty()) {
        // The template below is filled in without set_entry and its checks, so the line break has
        // to be refused here.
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
    // Looked up only after both settings were changed, since those edits shift the offsets. The
    // whole body goes, comments included, because old entries left behind would clash with the new
    // numbering.
    if (auto span = find_section(text, "overlays"))
        text.replace(span->body_begin, span->body_end - span->body_begin, "\n" + lines);
    else
        text += "\n[overlays]\n" + lines;
    return text;
}

// Starts from the defaults and lays over them what the boot ini holds. It reports no error: with a
// file that cannot be read or is not UTF-8, the defaults come back with the installation path set
// and no overlay folders looked up.
GameSettings load_game_settings(const fs::path& install_dir) {
    GameSettings s = default_game_settings();
    s.installPath = text::path_text(install_dir);
    auto raw = files::read_all(boot_ini_path(install_dir));
    if (!raw || !text::is_valid_utf8(*raw)) return s;
    const IniDocument ini = IniDocument::parse(*raw);

    for (const auto& k : kBootKeys)
        if (auto v = ini.get(k.section, k.key)) read_value(k, *v, s);

    std::error_code ec;
    // The forms with an error code do not throw; a missing overlay folder simply yields no
    // overlays. The folders on disk decide which overlays are listed, so an ini entry without its
    // folder is not taken over.
    fs::directory_iterator it(overlay_data_dir(install_dir), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        // An error code of its own, so that an entry whose type cannot be read is skipped without
        // ending the loop over the others.
        std::error_code type_ec;
        if (!it->is_directory(type_ec) || type_ec) continue;
        std::string name = text::lossy_utf8(it->path().filename().native());
        auto v = ini.get("corvantis.pivot", name);
        // An overlay the ini does not mention, such as a folder just added, counts as enabled.
        s.pivotOverlays[name] = !v || *v == "1" || *v == "true";
    }
    return s;
}

// Reads the boot ini, changes it in memory and writes it back in one go, then does the same for
// pivot.ini. A failure while editing leaves both files alone; one after the first write leaves the
// boot ini already saved.
Status save_game_settings(const fs::path& install_dir, const GameSettings& s) {
    if (auto ok = check_settings_entries(install_dir, s); !ok) return ok;
    const std::map<std::string, bool> overlays = storable_overlays(s.pivotOverlays);

    const fs::path ini_path = boot_ini_path(install_dir);
    std::error_code ec = files::create_folders(ini_path.parent_path());
    if (ec) return err(fmt::format("Failed to create config directory: {}", platform::os_error_text(ec)));
    // Without a boot ini there is nothing to update: the save succeeds and writes neither file. If
    // the existence check itself fails, the code goes on, and the read below reports the error.
    if (!fs::exists(ini_path, ec) && !ec) return {};

    auto raw = files::read_all(ini_path);
    if (!raw) return err(fmt::format("Failed to read ini: {}", raw.error()));
    if (!text::is_valid_utf8(*raw)) return err("Failed to read ini: stream did not contain valid UTF-8");
    std::string text = std::move(raw).value();

    // The game's own paths, for its sandbox; the same for every player.
    static constexpr std::array<std::array<std::string_view, 3>, 3> kSandboxPaths = {{
        {"sandbox.paths", "common", "C:\\Program Files (x86)\\Common Files"},
        {"sandbox.paths", "pol", "..\\SquareEnix\\PlayOnlineViewer"},
        {"sandbox.paths", "ffxi", "..\\SquareEnix\\FINAL FANTASY XI"},
    }};
    // Set again at each save, so a changed or deleted entry returns to these values.
    for (const auto& [section, key, value] : kSandboxPaths)
        if (auto ok = ini_set(text, section, key, value); !ok) return ok;
    for (const auto& k : kBootKeys) {
        // The gamepad row has no text of its own, and writing value_text's empty result would wipe
        // the line, so it takes the other route.
        auto ok = k.kind == Kind::Gamepad ? apply_gamepad_rule(text, s) : ini_set(text, k.section, k.key, value_text(k, s));
        if (!ok) return ok;
    }
    for (const auto& [name, enabled] : overlays)
        if (auto ok = ini_set(text, "corvantis.pivot", name, flag(enabled)); !ok) return ok;

    if (auto ok = files::write_all(ini_path, text); !ok)
        return err(fmt::format("Failed to write settings: {}", ok.error()));

    const fs::path pivot_path = pivot_ini_path(install_dir);
    if ((ec = files::create_folders(pivot_path.parent_path())))
        return err(fmt::format("Failed to create pivot config dir: {}", platform::os_error_text(ec)));
    std::string old_pivot;
    // A pivot.ini that is missing, unreadable or not UTF-8 is treated as empty, and
    // rebuild_pivot_ini then makes the default file. Only the old order of the overlays and any
    // other entries are lost.
    if (auto old = files::read_all(pivot_path); old && text::is_valid_utf8(*old)) old_pivot = std::move(old).value();
    // Gets the same filtered overlays as the boot ini, so both files agree on which ones are
    // stored.
    auto pivot = rebuild_pivot_ini(old_pivot, overlays, text::path_text(overlay_data_dir(install_dir)));
    if (!pivot) return err(pivot.error());
    if (auto ok = files::write_all(pivot_path, *pivot); !ok)
        return err(fmt::format("Failed to write pivot.ini: {}", ok.error()));
    return {};
}

}  // namespace cvx::services::settings

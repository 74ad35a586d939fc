/*
 * Reads registry keys from the text of a hive file, system.reg in a wine prefix. Opening a key
 * loads the whole file, joins its continued lines and scans them for the first header that matches
 * the subkey; the values below that header are decoded into a map the returned key owns. A key
 * already open therefore does not see later changes to the file, while the next open does. Names
 * match without regard to the case of ASCII letters.
 */
#include "platform/linux/wine_registry.hpp"

#include <cerrno>
#include <map>
#include <vector>

#include "core/files.hpp"
#include "platform/linux/windows_layer.hpp"
#include "platform/os_error.hpp"

namespace cvx::platform {

namespace {

// Changes A to Z only and does not depend on the locale. Bytes of multi-byte UTF-8 characters are
// 0x80 or above, so they pass through untouched.
std::string fold(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Marks a character that is no hex digit; 0 cannot, being a digit's value.
    return -1;
}

// The hive writes value types and dwords as bare hex numbers of up to 8 digits.
std::optional<std::uint32_t> parse_hex_u32(std::string_view digits) {
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    std::uint32_t n = 0;
    for (char c : digits) {
        int h = hex_digit(c);
        if (h < 0) return std::nullopt;
        // Eight digits fill 32 bits exactly, so the length test above rules out overflow. "1f"
        // gives 1 * 16 + 15 = 31.
        n = n * 16 + static_cast<std::uint32_t>(h);
    }
    return n;
}

// Appends one UTF-16 unit, or a surrogate pair from 0x10000 up: 0x1F600 less 0x10000 is 0xF600,
// whose upper bits 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
void push_code_point(std::u16string& out, std::uint32_t cp) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 | (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

// Decodes the hive's escaped text from s[pos] up to the unescaped `end`
// character; pos is left just after it. None when the text ends first.
// Escapes: \a \b \e \f \n \r \t \v, \x with up to four hex digits (one UTF-16
// unit), up to three octal digits, and a backslash before any other
// character stands for that character. Other bytes are UTF-8.
std::optional<std::u16string> unescape(std::string_view s, std::size_t& pos, char end) {
    std::u16string out;
    while (pos < s.size()) {
        char c = s[pos];
        if (c == end) {
            ++pos;
            return out;
        }
        if (c == '\\' && pos + 1 < s.size()) {
            char e = s[pos + 1];
            // Both characters are consumed before the switch, so an escaped end character never
            // reaches the end test: \" inside a quoted string adds a quote and reading goes on.
            pos += 2;
            switch (e) {
                case 'a': out.push_back(7); break;
                case 'b': out.push_back(8); break;
                case 'e': out.push_back(27); break;
                case 'f': out.push_back(12); break;
                case 'n': out.push_back(10); break;
                case 'r': out.push_back(13); break;
                case 't': out.push_back(9); break;
                case 'v': out.push_back(11); break;
                case 'x': {
                    std::uint32_t v = 0;
                    int n = 0;
                    while (n < 4 && pos < s.size() && hex_digit(s[pos]) >= 0) v = v * 16 + hex_digit(s[pos++]), ++n;
                    // With no hex digit after it, \x stands for the letter x. Reading stops at
                    // four digits, so \x00412 gives the unit 0x0041 followed by a plain 2.
                    out.push_back(static_cast<char16_t>(n ? v : 'x'));
                    break;
                }
                default:
                    if (e >= '0' && e <= '7') {
                        std::uint32_t v = static_cast<std::uint32_t>(e - '0');
                        // The first digit is already in v, so at most two more are taken: \101
                        // gives 1 * 64 + 0 * 8 + 1 = 65.
                        for (int n = 1; n < 3 && pos < s.size() && s[pos] >= '0' && s[pos] <= '7'; ++n)
                            v = v * 8 + static_cast<std::uint32_t>(s[pos++] - '0');
                        out.push_back(static_cast<char16_t>(v));
                    } else {
                        out.push_back(static_cast<unsigned char>(e));
                    }
            }
            continue;
        }
        auto b = static_cast<unsigned char>(c);
        // The lead byte tells the length of the sequence. For C3 A9 that is two: 0x03 shifted left
        // by six, with 0x29 added, makes 0xE9.
        std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        // A stray continuation byte, or a lead byte whose sequence would run past the text,
        // becomes U+FFFD. Moving on by a single byte keeps the loop going without reading beyond
        // the end.
        if (n == 1 || pos + n > s.size()) {
            push_code_point(out, b < 0x80 ? b : 0xFFFD);
            ++pos;
            continue;
        }
        std::uint32_t cp = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
        push_code_point(out, cp);
        pos += n;
    }
    return std::nullopt;
}

std::string to_utf8_for_match(const std::u16string& units) {
    // Names are compared by their ASCII letters folded; other units keep their
    // value, written as UTF-8 (surrogate halves each on their own: both sides
    // go through the same path, so equal names stay equal).
    std::string out;
    for (char16_t u : units) {
        std::uint32_t cp = u;
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            // A unit has 16 bits, so three bytes, carrying 4, 6 and 6 of them, are the longest
            // form needed.
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return fold(out);
}

// Writes the low byte first whatever the machine's own byte order: 0x0041 becomes 41 00.
std::string utf16le_bytes(const std::u16string& units) {
    std::string out;
    for (char16_t u : units) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

RegistryValueType type_of(unsigned n) {
    switch (n) {
        case 1: return RegistryValueType::String;
        case 2: return RegistryValueType::ExpandString;
        case 3: return RegistryValueType::Binary;
        case 4: return RegistryValueType::Dword;
        case 7: return RegistryValueType::MultiString;
        case 11: return RegistryValueType::Qword;
        // A type without a name here still keeps its bytes; the value is not dropped.
        default: return RegistryValueType::Other;
    }
}

std::optional<std::string> parse_hex_bytes(std::string_view s) {
    std::string out;
    // Holds the first digit of a pair until the second arrives, and -1 between pairs. "0a,ff"
    // gives the bytes 0A and FF; separators may stand between pairs but not inside one, and empty
    // input gives an empty result, not a failure.
    int hi = -1;
    for (char c : s) {
        if (c == ',' || c == ' ' || c == '\t' || c == '\\' || c == '\r' || c == '\n') {
            if (hi >= 0) return std::nullopt;  // one digit alone
            continue;
        }
        int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        if (hi < 0) {
            hi = d;
        } else {
            out.push_back(static_cast<char>(hi * 16 + d));
            hi = -1;
        }
    }
    if (hi >= 0) return std::nullopt;
    return out;
}

// The data after "=": "text", str(N):"text", dword:hhhhhhhh, hex:.., hex(N):..
std::optional<RegistryValue> parse_data(std::string_view d) {
    RegistryValue v;
    // `start` is the position just after the opening quote. Text behind the closing quote is
    // ignored, and a missing closing quote makes the data unreadable.
    auto quoted_string = [&](std::size_t start, RegistryValueType type) -> std::optional<RegistryValue> {
        std::size_t pos = start;
        auto units = unescape(d, pos, '"');
        if (!units) return std::nullopt;
        // The stored bytes include a terminating zero unit, so "A" becomes 41 00 00 00.
        units->push_back(0);
        return RegistryValue{type, utf16le_bytes(*units)};
    };
    if (d.starts_with("\"")) return quoted_string(1, RegistryValueType::String);
    if (d.starts_with("str(")) {
        std::size_t close = d.find("):\"");
        if (close == std::string_view::npos) return std::nullopt;
        // The type number sits between the parentheses. In str(2):"x" the closing one is at index
        // 5, so one digit is read from index 4, and the text begins at index 8, three further on.
        auto n = parse_hex_u32(d.substr(4, close - 4));
        if (!n) return std::nullopt;
        return quoted_string(close + 3, type_of(*n));
    }
    if (d.starts_with("dword:")) {
        std::string_view digits = d.substr(6);
        while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\r')) digits.remove_suffix(1);
        auto n = parse_hex_u32(digits);
        if (!n) return std::nullopt;
        return RegistryValue::from_dword(*n);
    }
    if (d.starts_with("hex:")) {
        auto bytes = parse_hex_bytes(d.substr(4));
        if (!bytes) return std::nullopt;
        return RegistryValue{RegistryValueType::Binary, std::move(*bytes)};
    }
    if (d.starts_with("hex(")) {
        std::size_t close = d.find("):");
        if (close == std::string_view::npos) return std::nullopt;
        // The type number is hexadecimal, so hex(b) is type 11, a Qword. Unlike quoted text, these
        // bytes are kept as written, with no zero added.
        auto n = parse_hex_u32(d.substr(4, close - 4));
        if (!n) return std::nullopt;
        auto bytes = parse_hex_bytes(d.substr(close + 2));
        if (!bytes) return std::nullopt;
        return RegistryValue{type_of(*n), std::move(*bytes)};
    }
    return std::nullopt;
}

class HiveKey : public RegistryKey {
public:
    explicit HiveKey(std::map<std::string, RegistryValue> values) : values_(std::move(values)) {}
    std::optional<RegistryValue> value(std::string_view name) const override {
        // The map's names were folded when it was built, so the name asked for must be folded too.
        // An empty name finds the value written as @.
        auto it = values_.find(fold(name));
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }

private:
    std::map<std::string, RegistryValue> values_;  // by folded name
};

// The hive's lines, with continued lines (a trailing backslash) joined.
std::vector<std::string> logical_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::string current;
    bool continuing = false;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        // The carriage return has to go first, or it would hide a backslash at the end of the line
        // and the continuation would be missed.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (continuing) {
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            current.append(line);
        } else {
            current.assign(line);
        }
        // Only data lines continue; a string value never ends in a backslash.
        continuing = !current.empty() && current.back() == '\\' && (current.front() == '"' || current.front() == '@');
        if (continuing) {
            current.pop_back();
            continue;
        }
        lines.push_back(std::move(current));
        current.clear();
    }
    // Text that ends in the middle of a continued value still yields what was gathered so far.
    if (continuing) lines.push_back(std::move(current));
    return lines;
}

}  // namespace

std::optional<std::unique_ptr<RegistryKey>> find_hive_key(std::string_view hive_text, std::string_view subkey) {
    std::u16string wanted_units;
    for (char c : subkey) wanted_units.push_back(static_cast<unsigned char>(c));
    std::size_t wpos = 0;
    std::string subkey_escaped;
    for (char c : subkey) {
        // The decoder takes a backslash as the start of an escape, so the subkey's separators are
        // doubled first: A\B becomes A\\B and decodes to A\B again. The subkey thus takes the same
        // path as the headers it is compared with.
        if (c == '\\') subkey_escaped += "\\\\";
        else subkey_escaped.push_back(c);
    }
    subkey_escaped.push_back(']');
    auto wanted = unescape(subkey_escaped, wpos, ']');
    const std::string wanted_name = to_utf8_for_match(wanted.value_or(std::u16string{}));

    bool in_key = false;
    bool found = false;
    std::map<std::string, RegistryValue> values;
    for (const std::string& line : logical_lines(hive_text)) {
        if (line.empty()) continue;
        if (line.front() == '[') {
            if (found) break;  // the key's values end at the next key
            std::size_t pos = 1;
            auto name = unescape(line, pos, ']');
            // A header without its closing bracket matches nothing, and the lines below it are
            // skipped. Anything behind the bracket is not looked at.
            in_key = name && to_utf8_for_match(*name) == wanted_name;
            found = in_key;
            continue;
        }
        if (!in_key) continue;
        std::string value_name;
        std::size_t pos;
        // The key's unnamed value; value_name stays empty for it.
        if (line.front() == '@') {
            pos = 1;
        } else if (line.front() == '"') {
            pos = 1;
            auto name = unescape(line, pos, '"');
            if (!name) continue;
            value_name = to_utf8_for_match(*name);
        } else {
            continue;  // "#time=..." and other metadata
        }
        // In both branches pos now stands just past the name, where the equals sign must follow
        // directly.
        if (pos >= line.size() || line[pos] != '=') continue;
        // Data that cannot be decoded leaves out this one value and the rest of the key stays
        // readable. When a name occurs twice, the later readable value wins.
        if (auto data = parse_data(std::string_view(line).substr(pos + 1)))
            values.insert_or_assign(std::move(value_name), std::move(*data));
    }
    // A key that exists without values is not missing: it gives a HiveKey with an empty map.
    if (!found) return std::nullopt;
    return std::unique_ptr<RegistryKey>(std::make_unique<HiveKey>(std::move(values)));
}

WineRegistry::WineRegistry(std::optional<std::filesystem::path> hive) : hive_(std::move(hive)) {}

std::optional<std::filesystem::path> WineRegistry::hive_in(const std::optional<std::filesystem::path>& prefix) {
    if (!prefix) return std::nullopt;
    // Only builds the path; whether the file exists shows when a key is opened.
    return *prefix / "system.reg";
}

std::optional<std::filesystem::path> WineRegistry::default_hive(const std::optional<std::string>& wineprefix,
                                                                const std::optional<std::string>& home) {
    return hive_in(wine_prefix(wineprefix, home));
}

Result<std::unique_ptr<RegistryKey>> WineRegistry::open_local_machine(std::string_view subkey) const {
    // Having no hive reads the same to the caller as a missing key, whereas a hive that cannot be
    // read passes on the read's own error text.
    if (!hive_) return err(os_error_text(ENOENT));
    auto text = files::read_all(*hive_);
    if (!text) return err(text.error());
    auto key = find_hive_key(*text, subkey);
    if (!key) return err(os_error_text(ENOENT));
    // The optional holds a unique_ptr, which cannot be copied, so ownership is moved out to the
    // caller.
    return std::move(*key);
}

}  // namespace cvx::platform

/*
 * Converts between UTF-8 text or integers and the raw bytes a registry value carries. One
 * direction encodes text as UTF-16LE code units and closes it with NULs, or lays an integer out as
 * four bytes; the other turns the three string types back into UTF-8. Both sides share the
 * MultiString convention, where a line feed in the text stands for a NUL between strings, so a
 * change to one needs the matching change to the other.
 */
#include "platform/registry.hpp"

#include <cstdint>

#include "core/text.hpp"

namespace cvx::platform {

namespace {

// Low byte first whatever the byte order of the machine, because the result is a byte string in
// the registry's layout.
void append_unit(std::string& out, std::uint16_t unit) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
}

// UTF-8 to UTF-16LE; the input is our own text, so invalid bytes are taken as
// Latin-1 rather than refused.
std::string to_utf16le(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::uint32_t cp = c;
        std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (n > 1 && i + n <= s.size()) {
            cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
            for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        } else {
            // A sequence cut off by the end of the text falls back to its lead byte alone, so the
            // loop never reads past the end.
            n = 1;
        }
        i += n;
        if (cp >= 0x10000) {
            // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600, which splits into
            // 0xD83D and 0xDE00.
            cp -= 0x10000;
            append_unit(out, static_cast<std::uint16_t>(0xD800 | (cp >> 10)));
            append_unit(out, static_cast<std::uint16_t>(0xDC00 | (cp & 0x3FF)));
        } else {
            append_unit(out, static_cast<std::uint16_t>(cp));
        }
    }
    return out;
}

}  // namespace

RegistryValue RegistryValue::from_text(RegistryValueType type, std::string_view utf8) {
    RegistryValue v;
    v.type = type;
    if (type == RegistryValueType::MultiString) {
        std::string units = to_utf16le(utf8);
        // "\n" separates the strings: each becomes a NUL code unit.
        for (std::size_t i = 0; i + 1 < units.size(); i += 2)
            if (units[i] == '\n' && units[i + 1] == 0) units[i] = 0;
        v.data = units;
        append_unit(v.data, 0);
        append_unit(v.data, 0);
    } else {
        v.data = to_utf16le(utf8);
        append_unit(v.data, 0);
    }
    return v;
}

RegistryValue RegistryValue::from_dword(std::uint32_t value) {
    RegistryValue v;
    v.type = RegistryValueType::Dword;
    // Least significant byte first: 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i) v.data.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return v;
}

std::optional<std::string> registry_value_text(const RegistryValue& value) {
    if (value.type != RegistryValueType::String && value.type != RegistryValueType::ExpandString &&
        value.type != RegistryValueType::MultiString)
        return std::nullopt;
    std::u16string units;
    // An odd last byte is not a whole code unit and is left out.
    for (std::size_t i = 0; i + 1 < value.data.size(); i += 2)
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(value.data[i]) |
                                              (static_cast<unsigned char>(value.data[i + 1]) << 8)));
    while (!units.empty() && units.back() == 0) units.pop_back();

    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::uint32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            // The low surrogate was used up with the high one.
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            text::append_utf8(out, 0xFFFD);
        } else if (u == 0 && value.type == RegistryValueType::MultiString) {
            out.push_back('\n');
        } else {
            text::append_utf8(out, u);
        }
    }
    return out;
}

}  // namespace cvx::platform

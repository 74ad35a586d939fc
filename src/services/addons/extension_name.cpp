/*
 * Holds the one test that decides which names may become a path component, and words the refusal
 * as an error or as a log record. Both texts show the name through quoted_name, so a refused line
 * break cannot split the message.
 */
#include "services/addons/extension_name.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace cvx::services::addons {

namespace {

constexpr const char* kTarget = "app_lib::services::addons";
constexpr const char* kRule =
    "a name may not be empty, \".\" or \"..\", or contain a path separator, a line break or a NUL character";

}  // namespace

bool is_valid_extension_name(std::string_view name) {
    // Names that are no folder of their own: the addons folder itself or its parent.
    if (name.empty() || name == "." || name == "..") return false;
    // The explicit length 5 keeps the trailing NUL in the search set; a view built from the bare
    // literal would end before it and let a name with a NUL through.
    return name.find_first_of(std::string_view("/\\\r\n\0", 5)) == std::string_view::npos;
}

std::string quoted_name(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the control
        // character test below; the cast keeps it as text.
        auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (u < 0x20 || u == 0x7f) out += fmt::format("\\x{:02x}", u);
                else out += c;
        }
    }
    out += '"';
    return out;
}

Status check_extension_name(std::string_view name) {
    if (is_valid_extension_name(name)) return {};
    return err(fmt::format("Invalid addon name {}: {}", quoted_name(name), kRule));
}

void warn_skipped_name(std::string_view name, std::string_view source) {
    log::warn(kTarget, "Skipping the {} entry {}: {}", source, quoted_name(name), kRule);
}

}  // namespace cvx::services::addons

#include "services/addons/extension_name.hpp"

#include <fmt/format.h>

namespace cvx::services::addons {

bool is_valid_extension_name(std::string_view name) {
    if (name.find_first_of(std::string_view("/\\\r\n\0", 5)) != std::string_view::npos) return false;
    return name.find("..") == std::string_view::npos;
}

std::string quoted_name(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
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
    return err(fmt::format(
        "Invalid addon name {}: a name may not contain a path separator, \"..\", a line break or a NUL character",
        quoted_name(name)));
}

}  // namespace cvx::services::addons

/*
 * Rebuilds a path component by component with "/" between them; the strict check and path_under
 * both rest on that one result.
 */
#include "services/relative_path.hpp"

#include <string>

namespace cvx::services {

std::optional<std::string> normalize_relative_path(std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
    if (path.front() == '/' || path.front() == '\\') return std::nullopt;
    std::string out;
    out.reserve(path.size());
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        auto part = path.substr(start, end - start);
        // Stepping past the separator ends the loop: for "a/b", `start` goes 0, 2, 4, and 4
        // exceeds the size 3.
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        // Tested on the first component kept, so "./C:/x" is refused as "C:/x" is.
        if (out.empty() && part.size() >= 2 && part[1] == ':') return std::nullopt;  // a drive
        if (!out.empty()) out += '/';
        out += part;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

bool is_safe_relative_path(std::string_view path) {
    // Safe exactly when normalising has nothing to change.
    auto normal = normalize_relative_path(path);
    // "a//b" normalises to "a/b", which differs, so it is refused.
    return normal && *normal == path;
}

std::optional<std::filesystem::path> path_under(const std::filesystem::path& install_dir, std::string_view path) {
    if (!is_safe_relative_path(path)) return std::nullopt;
    return install_dir / std::filesystem::path(std::string(path));
}

}  // namespace cvx::services

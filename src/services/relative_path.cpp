#include "services/relative_path.hpp"

#include <string>

namespace cvx::services {

bool is_safe_relative_path(std::string_view path) {
    if (path.empty()) return false;
    if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
    if (path.front() == '/') return false;
    if (path.size() >= 2 && path[1] == ':') return false;  // a drive
    std::size_t start = 0;
    while (true) {
        auto slash = path.find('/', start);
        auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

std::optional<std::filesystem::path> path_under(const std::filesystem::path& install_dir, std::string_view path) {
    if (!is_safe_relative_path(path)) return std::nullopt;
    return install_dir / std::filesystem::path(std::string(path));
}

}  // namespace cvx::services

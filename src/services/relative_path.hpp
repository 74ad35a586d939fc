#pragma once
// Paths that come from a signed manifest (game files, addon files) and are
// joined to the installation folder. The manifest is trusted, but a path that
// would land outside the installation is refused all the same.
#include <filesystem>
#include <optional>
#include <string_view>

namespace cvx::services {

// Relative, "/"-separated, no empty, "." or ".." component, no backslash, no
// NUL, no drive ("C:").
bool is_safe_relative_path(std::string_view path);

// The path under `install_dir`, or none for a path that is not safe.
std::optional<std::filesystem::path> path_under(const std::filesystem::path& install_dir, std::string_view path);

}  // namespace cvx::services

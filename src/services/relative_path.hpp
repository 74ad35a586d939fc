#pragma once
// Paths that come from a signed manifest (game files, addon files) and are
// joined to the installation folder. The manifest is trusted, but a path that
// would land outside the installation is refused all the same.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cvx::services {

// Relative, "/"-separated, no empty, "." or ".." component, no backslash, no
// NUL, no drive ("C:").
bool is_safe_relative_path(std::string_view path);

// A game manifest's path as it names a file of the installation: "\\" read as
// "/", empty and "." components dropped. None when it still would leave the
// installation: absolute, a drive, a ".." component, a NUL, or nothing left.
std::optional<std::string> normalize_relative_path(std::string_view path);

// The path under `install_dir`, or none for a path that is not safe.
std::optional<std::filesystem::path> path_under(const std::filesystem::path& install_dir, std::string_view path);

}  // namespace cvx::services

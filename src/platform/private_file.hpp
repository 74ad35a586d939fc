#pragma once
// Files that hold secrets: readable and writable by their owner alone.
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace cvx::platform {

// Writes the whole file in place (create or truncate) so that only the
// current user can read it, also when the file existed before with a wider
// mode. The error text is the operating system's.
Status write_private_file(const std::filesystem::path& file, std::string_view content);

}  // namespace cvx::platform

#pragma once
// A path as the pages build it: they join the installation folder and a
// game file's place with Windows' separator ("\Game\...\FFXiPadConfig.exe"),
// as the game's own paths are written.
#include <filesystem>
#include <string_view>

namespace cvx::platform {

// The file such a path names here. On Linux "\" is read as a separator, as
// "/" is; on Windows the path is used as it is.
std::filesystem::path path_from_page(std::string_view path);

}  // namespace cvx::platform

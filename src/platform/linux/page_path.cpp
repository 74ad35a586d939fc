#include "platform/page_path.hpp"

#include <algorithm>
#include <string>

namespace cvx::platform {

std::filesystem::path path_from_page(std::string_view path) {
    // A backslash could be part of a Linux file name, but no file the pages
    // name has one: theirs are the game's Windows paths.
    std::string native(path);
    std::replace(native.begin(), native.end(), '\\', '/');
    return native;
}

}  // namespace cvx::platform

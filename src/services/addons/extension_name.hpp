#pragma once
// Addon and plugin names come from the page and from the service's catalogue
// and end up as folder and file names under Game and as commands in the
// startup script. A name that could leave its folder or start a second
// command is refused before it gets that far.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace cvx::services::addons {

// Refuses a name holding "/" or "\", "..", CR, LF or NUL:
// "Invalid addon name \"{}\": a name may not contain a path separator, \"..\",
// a line break or a NUL character", the name shown with those characters
// escaped.
Status check_extension_name(std::string_view name);

bool is_valid_extension_name(std::string_view name);

// The name in double quotes, with CR, LF, NUL and other control characters
// written as escapes, for messages that must stay on one line.
std::string quoted_name(std::string_view name);

}  // namespace cvx::services::addons

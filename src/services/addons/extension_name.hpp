#pragma once
// Addon and plugin names come from the page and from the service's catalogue
// and end up as folder and file names under Game and as commands in the
// startup script. A name that could leave its folder or start a second
// command is refused before it gets that far; one such name in a list is
// skipped, and the rest of the list goes on.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace cvx::services::addons {

// Refuses a name that is ".." or holds "/", "\", CR, LF or NUL:
// "Invalid addon name \"{}\": a name may not be \"..\" or contain a path
// separator, a line break or a NUL character", the name shown with those
// characters escaped. Two dots inside a name ("xi..tools") are ordinary.
Status check_extension_name(std::string_view name);

bool is_valid_extension_name(std::string_view name);

// The name in double quotes, with CR, LF, NUL and other control characters
// written as escapes, for messages that must stay on one line.
std::string quoted_name(std::string_view name);

// The warning record for an entry of `source` left out for its name.
void warn_skipped_name(std::string_view name, std::string_view source);

// Removes, each with a warning record, the entries whose name
// is_valid_extension_name refuses; the others keep their order.
template <class Entry>
void skip_invalid_names(std::vector<Entry>& entries, std::string_view source) {
    std::erase_if(entries, [&](const Entry& e) {
        if (is_valid_extension_name(e.name)) return false;
        warn_skipped_name(e.name, source);
        return true;
    });
}

}  // namespace cvx::services::addons

#pragma once
// Handing an address to the system's default handler. Only addresses of the
// forms the page legitimately opens (mail, telephone, web) are passed on, and
// always as one argument of an argument vector.
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/processes.hpp"

namespace cvx::shell {

// "^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+"
bool shell_open_allowed(std::string_view address);

// "Not allowed to open {}: ..."
std::string shell_open_refused_text(std::string_view address);

// Starts xdg-open with the address, without waiting for it.
Status open_with_system(platform::Processes& processes, const std::string& address);

}  // namespace cvx::shell

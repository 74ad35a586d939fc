/*
 * Tests an address against one fixed pattern and hands it to xdg-open if it matches; a refused
 * address and a failed start both come back as an error text.
 */
#include "shell/shell_open.hpp"

#include <regex>

#include <fmt/format.h>

namespace cvx::shell {

bool shell_open_allowed(std::string_view address) {
    // At least two characters must follow the scheme, the first a word character: tel:12 matches,
    // tel:1 does not. Being static, the pattern is compiled once.
    static const std::regex kPattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)", std::regex::ECMAScript);
    return std::regex_search(address.begin(), address.end(), kPattern);
}

std::string shell_open_refused_text(std::string_view address) {
    return fmt::format("Not allowed to open {}: only mailto:, tel:, http:// and https:// addresses are opened",
                       address);
}

Status open_with_system(platform::Processes& processes, const std::string& address) {
    if (!shell_open_allowed(address)) return err(shell_open_refused_text(address));
    platform::ProcessCommand command;
    command.program = "xdg-open";
    command.args = {address};
    auto started = processes.spawn_detached(command);
    if (!started) return err(fmt::format("Failed to open {}: {}", address, started.error()));
    return {};
}

}  // namespace cvx::shell

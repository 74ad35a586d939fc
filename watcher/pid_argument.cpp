/*
 * Builds the number digit by digit in 64 bits, so a result too big for 32 is refused, not
 * truncated.
 */
#include "watcher/pid_argument.hpp"

namespace cvx::watcher {

std::optional<std::uint32_t> parse_pid(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Also catches a lone "+", emptied by the line above.
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked at each digit, since a long enough input would wrap even 64 bits.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace cvx::watcher

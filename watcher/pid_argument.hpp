#pragma once
// The watcher's first argument: an unsigned 32-bit decimal number, digits
// only after an optional "+", no sign "-", no overflow.
#include <cstdint>
#include <optional>
#include <string_view>

namespace cvx::watcher {

std::optional<std::uint32_t> parse_pid(std::string_view text);

}  // namespace cvx::watcher

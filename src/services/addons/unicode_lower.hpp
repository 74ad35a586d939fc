#pragma once
#include <string>
#include <string_view>

namespace cvx::services::addons {

// Lower case of every character of a UTF-8 text by the Unicode case tables
// (one character to one character); invalid bytes become U+FFFD first.
std::string unicode_lower(std::string_view text);

}  // namespace cvx::services::addons

#pragma once
// Standard base64 (alphabet A-Z a-z 0-9 + /, "=" padding). The decoder is
// strict: padding must be present and canonical, the unused low bits of the
// last symbol must be zero, and nothing outside the alphabet is skipped, so
// one byte string has exactly one accepted text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace cvx::base64 {

std::string encode(std::string_view bytes);
std::string encode(const std::vector<std::uint8_t>& bytes);

// On failure the error is one of "Invalid symbol {byte}, offset {i}.",
// "Invalid input length: {n}", "Invalid last symbol {byte}, offset {i}.",
// "Invalid padding" (bytes in decimal, offsets from 0).
Result<std::string> decode(std::string_view text);

}  // namespace cvx::base64

#pragma once
// Small text helpers of the stand-in.
#include <cstdint>
#include <string>
#include <string_view>

namespace cvx::devserver {

bool iequals(std::string_view a, std::string_view b);
std::string to_lower(std::string_view text);
std::string to_hex(std::string_view bytes);
// Standard base64 with "=" padding and no line breaks.
std::string base64_encode(std::string_view bytes);
// The reverse; throws std::runtime_error for text that is not base64.
std::string base64_decode(std::string_view text);
// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace cvx::devserver

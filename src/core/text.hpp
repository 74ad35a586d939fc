#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace cvx::text {

bool is_valid_utf8(std::string_view bytes);
// The length of the well-formed UTF-8 sequence at `at` (no overlong form, no
// surrogate, nothing beyond U+10FFFF), or 0 when there is none there.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at);
// Appends the code point's UTF-8 form.
void append_utf8(std::string& out, char32_t code);
// Each invalid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// A path as text for messages, files and JSON: lossy UTF-8 of its native bytes.
std::string path_text(const std::filesystem::path& path);
// Trims Unicode white space (not only ASCII) at both ends.
std::string trim_unicode_whitespace(std::string_view text);
// A value to place inside an address (a query value, a path segment): every
// byte except letters, digits and "-._~" becomes "%" and two upper-case hex
// digits, so nothing in it can read as the address's own "/", "?", "&", "=",
// "+" (a space in a query), "," or "%".
std::string percent_encode(std::string_view value);

}  // namespace cvx::text

#include <gtest/gtest.h>

#include <filesystem>

#include "core/text.hpp"

namespace {

namespace text = cvx::text;

const std::string kFffd = "\xEF\xBF\xBD";

TEST(LossyUtf8, EachInvalidSequenceBecomesOneReplacement) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain ascii", "plain ascii"},
        {"", ""},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + kFffd + "b"},
        {"a\xE2\x82", "a" + kFffd},                          // truncated at the end: one
        {"\xE2\x82" "b", kFffd + "b"},                       // truncated before a letter: one
        {"\xF0\x9F\x98", kFffd},                             // truncated four-byte form
        {"\xC0\x80", kFffd + kFffd},                         // overlong: each byte
        {"\xED\xA0\x80", kFffd + kFffd + kFffd},             // surrogate: each byte
        {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd}, // beyond U+10FFFF
        {"\x80\x80", kFffd + kFffd},                         // lone continuation bytes
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(text::lossy_utf8(in), out) << in;
        EXPECT_EQ(text::is_valid_utf8(in), in == out) << in;
    }
}

TEST(LossyUtf8, PathText) {
    std::filesystem::path p(std::string("/games/Corvantis\xFF/Game"));
    EXPECT_EQ(text::path_text(p), "/games/Corvantis" + kFffd + "/Game");
    EXPECT_EQ(text::path_text("/plain/path"), "/plain/path");
}

TEST(TrimUnicode, BothEndsOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"  abc  ", "abc"},
        {"\t\r\n abc\n", "abc"},
        {"\xE3\x80\x80" "abc\xC2\xA0", "abc"},          // ideographic space, no-break space
        {"\xE2\x80\x83" "a b\xE2\x80\xA8", "a b"},      // em space, line separator; inner space kept
        {"   ", ""},
        {"", ""},
        {"\xE2\x80\x8B" "abc", "\xE2\x80\x8B" "abc"},   // zero-width space is not white space
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(text::trim_unicode_whitespace(in), out) << in;
}

TEST(PercentEncode, KeepsOnlyTheUnreservedBytes) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        // What would read as the address's own structure.
        {"a b+c", "a%20b%2Bc"},
        {":/?#[]@", "%3A%2F%3F%23%5B%5D%40"},
        {"!$&'()*,;=", "%21%24%26%27%28%29%2A%2C%3B%3D"},
        {"100%", "100%25"},
        {"%2F", "%252F"},
        {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
        // Control bytes, NUL included, and every byte above ASCII, whatever
        // the locale calls a letter.
        {std::string("a\0b", 3), "a%00b"},
        {"\t\r\n\x7F", "%09%0D%0A%7F"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {"\xE9\xFF\x80", "%E9%FF%80"},
        {"ws://127.0.0.1:41234/ipc?token=ab", "ws%3A%2F%2F127.0.0.1%3A41234%2Fipc%3Ftoken%3Dab"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(text::percent_encode(in), out) << in;
}

}  // namespace

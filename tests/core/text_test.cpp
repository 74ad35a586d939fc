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

}  // namespace

/*
 * Pins down a strict Base64 codec with the standard alphabet: padding is required, white space is
 * refused, and each byte sequence has just one accepted text. A table drives decode through both
 * good and bad input, then encode is checked alone and in a round trip. Error texts are compared
 * in full; they give the offending symbol as a decimal character code and its offset from zero.
 */
#include <gtest/gtest.h>

#include "core/base64.hpp"

namespace {

// name becomes part of the test's name, so it must be unique in the table and hold only letters,
// digits and underscores.
struct DecodeCase {
    const char* name;
    std::string input;
    bool ok;
    std::string expected;  // the bytes, or the error text
};

class Base64Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Decode, GivesBytesOrTheDecoderText) {
    const auto& c = GetParam();
    auto r = cvx::base64::decode(c.input);
    // Must stop the test on a mismatch, because the lines below read the value or the error
    // according to c.ok.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "decoded" : r.error());
    if (c.ok)
        EXPECT_EQ(*r, c.expected);
    else
        EXPECT_EQ(r.error(), c.expected);
}

// The leftover-bits rows have the right length and padding but unused bits that are not zero. In
// "Zh==", h stands for 33, binary 100001: its top two bits finish the byte and the other four must
// be 0, as they are in g (32). So h, code 104, is refused at offset 1.
INSTANTIATE_TEST_SUITE_P(
    Table, Base64Decode,
    testing::Values(
        DecodeCase{"empty", "", true, ""},
        DecodeCase{"one_byte", "Zg==", true, "f"},
        DecodeCase{"two_bytes", "Zm8=", true, "fo"},
        DecodeCase{"three_bytes", "Zm9v", true, "foo"},
        DecodeCase{"four_bytes", "Zm9vYg==", true, "foob"},
        DecodeCase{"five_bytes", "Zm9vYmE=", true, "fooba"},
        DecodeCase{"six_bytes", "Zm9vYmFy", true, "foobar"},
        DecodeCase{"plus_and_slash", "+/+/", true, "\xfb\xff\xbf"},
        DecodeCase{"trailing_line_feed", "Zm9v\n", false, "Invalid symbol 10, offset 4."},
        DecodeCase{"trailing_line_feed_after_padding", "Zm9vYg==\n", false, "Invalid symbol 10, offset 8."},
        DecodeCase{"trailing_crlf", "Zm9v\r\n", false, "Invalid symbol 13, offset 4."},
        DecodeCase{"leading_space", " Zg==", false, "Invalid symbol 32, offset 0."},
        DecodeCase{"inner_space", "Zm 9v", false, "Invalid symbol 32, offset 2."},
        DecodeCase{"space_between_quads", "Zm9v Zm9v", false, "Invalid symbol 32, offset 4."},
        DecodeCase{"url_safe_minus", "Zm9-", false, "Invalid symbol 45, offset 3."},
        DecodeCase{"url_safe_underscore", "Zm9vYm_y", false, "Invalid symbol 95, offset 6."},
        DecodeCase{"one_padding_missing", "Zm9vYg=", false, "Invalid padding"},
        DecodeCase{"both_padding_missing", "Zm9vYg", false, "Invalid padding"},
        DecodeCase{"padding_missing_two_bytes", "Zm8", false, "Invalid padding"},
        DecodeCase{"too_much_padding_for_two_bytes", "Zm8==", false, "Invalid symbol 61, offset 3."},
        DecodeCase{"single_symbol", "Z", false, "Invalid input length: 1"},
        DecodeCase{"single_symbol_after_quad", "Zm9vY", false, "Invalid input length: 5"},
        DecodeCase{"padding_in_second_place", "Z===", false, "Invalid symbol 61, offset 1."},
        DecodeCase{"only_padding", "====", false, "Invalid symbol 61, offset 0."},
        DecodeCase{"padding_then_more_quads", "Zg==Zg==", false, "Invalid symbol 61, offset 2."},
        DecodeCase{"three_padding", "Zg===", false, "Invalid symbol 61, offset 2."},
        DecodeCase{"symbol_after_padding", "Zm=v", false, "Invalid symbol 61, offset 2."},
        DecodeCase{"leftover_bits_one_byte", "Zh==", false, "Invalid last symbol 104, offset 1."},
        DecodeCase{"leftover_bits_two_bytes", "Zm9=", false, "Invalid last symbol 57, offset 2."},
        DecodeCase{"leftover_bits_after_quads", "Zm9vYh==", false, "Invalid last symbol 104, offset 5."}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(Base64, EncodeGivesCanonicalPaddedText) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"}};
    for (const auto& [bytes, text] : cases) EXPECT_EQ(cvx::base64::encode(bytes), text) << text;
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::string all;
    for (int len = 0; len < 300; ++len) {
        // The text grows by one byte per pass, so lengths 1 to 300 meet each padding form. The
        // step 7 is odd, so the first 256 bytes added (3, 10, 17 and so on, modulo 256) are all
        // different and cover each value.
        all.push_back(static_cast<char>((len * 7 + 3) & 0xFF));
        auto back = cvx::base64::decode(cvx::base64::encode(all));
        ASSERT_TRUE(back.ok()) << back.error();
        ASSERT_EQ(*back, all);
    }
}

}  // namespace

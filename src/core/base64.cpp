#include "core/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace cvx::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr unsigned char kPad = '=';

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    return t;
}
constexpr auto kTable = make_table();

Error invalid_symbol(std::size_t offset, unsigned char byte) {
    return err(fmt::format("Invalid symbol {}, offset {}.", byte, offset));
}

}  // namespace

std::string encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += kAlphabet[n >> 6 & 63];
        out += kAlphabet[n & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t n = at(i) << 16;
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t n = at(i) << 16 | at(i + 1) << 8;
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += kAlphabet[n >> 6 & 63];
        out += '=';
    }
    return out;
}

std::string encode(const std::vector<std::uint8_t>& bytes) {
    return encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The input is read as complete quads followed by a final group of up to four
// bytes that may hold the padding. Which fault is named when several are
// present follows a fixed order:
//   1. a stray non-alphabet byte that makes the length one past a quad
//      boundary (typically a trailing line break) is named first, at its offset;
//   2. any byte outside the alphabet (padding included) in the complete quads
//      before the final group;
//   3. within the final group: "=" in its first two places, a symbol after
//      "=", a byte outside the alphabet;
//   4. a final group of one symbol: the length (in symbols) is invalid;
//   5. padding missing or too long for the symbols present;
//   6. non-zero bits in the last symbol that the decoded bytes do not use.
Result<std::string> decode(std::string_view text) {
    const std::size_t len = text.size();
    const std::size_t rem = len % 4;
    auto byte_at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };

    if (rem == 1) {
        unsigned char last = byte_at(len - 1);
        if (last != kPad && kTable[last] == kInvalid) return invalid_symbol(len - 1, last);
    }

    // The last quad is left for the final group even when complete, since it
    // may carry padding.
    std::size_t body_len = len - rem;
    if (rem == 0 && body_len >= 4) body_len -= 4;

    std::string out;
    out.reserve(len / 4 * 3 + 3);
    for (std::size_t q = 0; q < body_len; q += 4) {
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            unsigned char b = byte_at(q + k);
            std::uint8_t v = kTable[b];
            if (v == kInvalid) return invalid_symbol(q + k, b);
            n = n << 6 | v;
        }
        out += static_cast<char>(n >> 16 & 0xFF);
        out += static_cast<char>(n >> 8 & 0xFF);
        out += static_cast<char>(n & 0xFF);
    }

    std::size_t symbols = 0;
    std::size_t padding = 0;
    std::size_t first_pad = 0;
    std::uint8_t values[4] = {0, 0, 0, 0};
    unsigned char last_symbol = 0;
    for (std::size_t k = body_len; k < len; ++k) {
        unsigned char b = byte_at(k);
        std::size_t place = k - body_len;
        if (b == kPad) {
            if (place < 2) return invalid_symbol(k, b);
            if (padding == 0) first_pad = k;
            ++padding;
            continue;
        }
        if (padding > 0) return invalid_symbol(first_pad, kPad);
        std::uint8_t v = kTable[b];
        if (v == kInvalid) return invalid_symbol(k, b);
        values[symbols++] = v;
        last_symbol = b;
    }

    if (len > 0 && symbols < 2) return err(fmt::format("Invalid input length: {}", body_len + symbols));
    if ((symbols + padding) % 4 != 0) return err("Invalid padding");

    if (symbols > 0) {
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) n = n << 6 | (k < symbols ? values[k] : 0);
        std::size_t out_bytes = symbols * 6 / 8;
        // Bits below the decoded bytes must be zero, or two texts would give
        // the same bytes.
        std::uint32_t unused_mask = (1u << (24 - out_bytes * 8)) - 1;
        if ((n & unused_mask) != 0)
            return err(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body_len + symbols - 1));
        for (std::size_t k = 0; k < out_bytes; ++k) out += static_cast<char>(n >> (16 - 8 * k) & 0xFF);
    }
    return out;
}

}  // namespace cvx::base64

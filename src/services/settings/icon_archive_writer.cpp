/*
 * Produces icon archives and one-colour PNG images as byte strings in memory, with no file access.
 * Archive integers go out least significant byte first through put_le, PNG integers most
 * significant first through put_be32. For a PNG, the pixel rows pass through zlib_stored and then
 * put_chunk, which frames them with length and checksum.
 */
#include "services/settings/icon_archive_writer.hpp"

#include <algorithm>
#include <string_view>

namespace cvx::services::settings {

namespace {

void put_le(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_be32(std::string& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The table of 256 remainders is built once, on the first call. PNG readers expect the register to
// start with all bits set and to be inverted at the end.
std::uint32_t crc32(std::string_view data) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (char ch : data) c = table[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::uint32_t adler32(std::string_view data) {
    std::uint32_t a = 1, b = 0;
    for (char ch : data) {
        a = (a + static_cast<unsigned char>(ch)) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

// A zlib stream of stored (uncompressed) deflate blocks: valid and simple.
std::string zlib_stored(std::string_view raw) {
    std::string out("\x78\x01", 2);
    std::size_t pos = 0;
    // The body runs once even for empty input, because a deflate stream needs a final block. A
    // block's length field has 16 bits, so 70000 bytes become blocks of 65535 and 4465, the second
    // marked last.
    do {
        std::size_t n = std::min<std::size_t>(raw.size() - pos, 65535);
        bool last = pos + n == raw.size();
        out.push_back(last ? 1 : 0);
        put_le(out, n, 2);
        put_le(out, static_cast<std::uint16_t>(~n), 2);
        out.append(raw.substr(pos, n));
        pos += n;
    } while (pos < raw.size());
    put_be32(out, adler32(raw));
    return out;
}

void put_chunk(std::string& out, std::string_view type, std::string_view data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    // The checksum covers type and data but not the length, hence the joined copy.
    std::string body(type);
    body.append(data);
    out.append(body);
    put_be32(out, crc32(body));
}

}  // namespace

std::string build_icon_archive(const std::vector<IconImage>& images) {
    std::string out("CVXC", 4);
    put_le(out, 1, 4);
    put_le(out, images.size(), 4);
    put_le(out, 0, 4);
    // The first image follows the 16-byte header and the 16-byte entries: images of 100 and 50
    // bytes get offsets 48 and 148.
    std::uint64_t offset = 16 + 16 * static_cast<std::uint64_t>(images.size());
    for (const auto& img : images) {
        put_le(out, offset, 8);
        put_le(out, img.png.size(), 4);
        put_le(out, img.item_id, 4);
        offset += img.png.size();
    }
    for (const auto& img : images) out.append(img.png);
    return out;
}

std::string solid_png(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba) {
    std::string out("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    ihdr.append(std::string("\x08\x06\x00\x00\x00", 5));  // 8-bit RGBA, no interlace
    put_chunk(out, "IHDR", ihdr);
    std::string raw;
    raw.reserve(static_cast<std::size_t>(height) * (1 + 4 * static_cast<std::size_t>(width)));
    for (std::uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);  // filter: none
        for (std::uint32_t x = 0; x < width; ++x) raw.append(reinterpret_cast<const char*>(rgba.data()), 4);
    }
    put_chunk(out, "IDAT", zlib_stored(raw));
    put_chunk(out, "IEND", {});
    return out;
}

}  // namespace cvx::services::settings

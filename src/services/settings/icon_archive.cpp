/*
 * Reads an archive of icons held in one file and hands out single icons as raw bytes or as data
 * URLs. Parsing checks the header, builds an index from item id to offset and length, and keeps
 * the whole file in memory beside it. Icon ranges are checked at lookup, not while parsing, so one
 * bad entry costs that icon and not the archive.
 */
#include "services/settings/icon_archive.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace cvx::services::settings {

namespace {

constexpr std::array<std::uint8_t, 4> kMagic{'C', 'V', 'X', 'C'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kEntrySize = 16;

// Assembles a little-endian number from the highest byte down, whatever the host's byte order: 01
// 02 00 00 gives 513. The caller must ensure that four bytes exist at the position. The unsigned
// cast keeps bytes from 0x80 up from being sign-extended.
std::uint32_t u32_at(std::string_view b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

std::uint64_t u64_at(std::string_view b, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

}  // namespace

Result<IconArchive> parse_icon_archive(std::string bytes) {
    // Twelve bytes cover the magic, version and count; the full 16-byte header is demanded only
    // when there are entries.
    if (bytes.size() <= 11)
        return err(fmt::format("icons.dat too small ({} bytes \u2014 expected at least 12)", bytes.size()));
    std::array<std::uint8_t, 4> magic{};
    std::memcpy(magic.data(), bytes.data(), 4);
    if (magic != kMagic)
        return err(fmt::format("icons.dat has wrong magic bytes (got [{}], expected [{}])", fmt::join(magic, ", "),
                               fmt::join(kMagic, ", ")));
    std::uint32_t version = u32_at(bytes, 4);
    if (version != kVersion)
        return err(fmt::format("icons.dat version {} is not supported (expected {})", version, kVersion));
    std::uint32_t count = u32_at(bytes, 8);
    IconArchive archive;
    if (count == 0) {
        archive.bytes = std::move(bytes);
        return archive;
    }
    // 16 + 16 x count fits easily in 64 bits for any 32-bit count.
    std::uint64_t needed = kHeaderSize + kEntrySize * static_cast<std::uint64_t>(count);
    // Two entries need 16 + 16 x 2 = 48 bytes; the second starts at 32 and its item id is at 44.
    if (bytes.size() < needed)
        return err(fmt::format("icons.dat truncated: header says {} entries but file too short", count));
    // Reserved after the size check, so a corrupt count cannot ask for more slots than the file
    // has room for.
    archive.index.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::size_t at = kHeaderSize + kEntrySize * static_cast<std::size_t>(i);
        IconLocation loc{u64_at(bytes, at), u32_at(bytes, at + 8)};
        archive.index[u32_at(bytes, at + 12)] = loc;  // a later duplicate wins
    }
    // Moved last because the loop still reads from it; the index holds offsets, not pointers, so
    // the move does not disturb it.
    archive.bytes = std::move(bytes);
    return archive;
}

Result<IconArchive> load_icon_archive(const std::filesystem::path& file) {
    auto bytes = files::read_all(file);
    if (!bytes) return err(fmt::format("Cannot read icons.dat at {}: {}", text::path_text(file), bytes.error()));
    return parse_icon_archive(std::move(bytes).value());
}

Result<std::string> icon_bytes(const IconArchive& archive, std::uint32_t item_id) {
    auto it = archive.index.find(item_id);
    if (it == archive.index.end()) return err(fmt::format("Icon for item_id {} not found in archive", item_id));
    const IconLocation& loc = it->second;
    const std::uint64_t size = archive.bytes.size();
    // Compared without forming offset + length, which may wrap for a hostile
    // offset near 2^64.
    if (loc.offset > size || loc.length > size - loc.offset)
        return err(fmt::format("Icon for item_id {} has invalid range {}..{} (file is {} bytes)", item_id, loc.offset,
                               loc.length > UINT64_MAX - loc.offset ? std::string("overflow")
                                                                     : std::to_string(loc.offset + loc.length),
                               size));
    // Offsets count from the start of the file, header included. The result is a copy, and an
    // entry of length 0 gives an empty string.
    return archive.bytes.substr(static_cast<std::size_t>(loc.offset), loc.length);
}

// Cannot report a failure: an unknown id or a bad range yields the placeholder image, and the
// error text is dropped.
std::string icon_data_url(const IconArchive& archive, std::uint32_t item_id) {
    auto bytes = icon_bytes(archive, item_id);
    if (!bytes) return std::string(kPlaceholderDataUrl);
    return "data:image/png;base64," + base64::encode(*bytes);
}

}  // namespace cvx::services::settings

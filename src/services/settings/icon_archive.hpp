#pragma once
// The item icon archive, icons.dat: a small header, an index of fixed-size
// entries and the PNG images they address. Loaded once into memory and served
// as data URLs; an icon that cannot be served becomes a placeholder image.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/result.hpp"

namespace cvx::services::settings {

struct IconLocation {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
};

struct IconArchive {
    std::string bytes;  // the whole file
    std::unordered_map<std::uint32_t, IconLocation> index;
};

// A 1 by 1 transparent PNG.
inline constexpr std::string_view kPlaceholderPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
inline constexpr std::string_view kPlaceholderDataUrl =
    "data:image/png;base64,"
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

// Entries are not checked against the file's size here; each range is checked
// when its icon is read.
Result<IconArchive> parse_icon_archive(std::string bytes);
Result<IconArchive> load_icon_archive(const std::filesystem::path& file);

// A copy of the icon's bytes; fails when the id has no entry or its range
// does not lie within the file.
Result<std::string> icon_bytes(const IconArchive& archive, std::uint32_t item_id);

// "data:image/png;base64,..." of the icon, or the placeholder URL.
std::string icon_data_url(const IconArchive& archive, std::uint32_t item_id);

}  // namespace cvx::services::settings

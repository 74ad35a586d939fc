#pragma once
// Writes icons.dat archives: the sample release of the local service
// stand-in ships one, and tests build their own.
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace cvx::services::settings {

struct IconImage {
    std::uint32_t item_id = 0;
    std::string png;  // the image's bytes, stored as they are
};

// Header, then one index entry per image in the given order, then the images
// one after another in the same order.
std::string build_icon_archive(const std::vector<IconImage>& images);

// A valid PNG of one colour (8-bit RGBA), for sample and test icons.
std::string solid_png(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba);

}  // namespace cvx::services::settings

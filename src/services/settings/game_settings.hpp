#pragma once
// The game settings record the settings page edits as a whole. Its JSON keys
// are camelCase, also where it is a command result.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace cvx::services::settings {

// Each enumeration is stored in the boot ini as its number (the position in
// the list) and crosses the IPC channel as its name.
enum class MipMapping : std::uint8_t { Default = 0, None = 1, Bilinear = 2, Trilinear = 3, Anisotropic = 4 };
enum class WindowMode : std::uint8_t { Fullscreen = 0, Windowed = 1, Borderless = 2 };
enum class FontQuality : std::uint8_t { Compressed = 0, Uncompressed = 1, HighQuality = 2 };
enum class TextureQuality : std::uint8_t { Low = 0, Standard = 1, High = 2 };

std::string_view to_name(MipMapping v);
std::string_view to_name(WindowMode v);
std::string_view to_name(FontQuality v);
std::string_view to_name(TextureQuality v);

// The number of a variant, and the variant of a number (none when out of range).
template <class E>
constexpr std::uint32_t to_number(E v) {
    return static_cast<std::uint32_t>(v);
}
std::optional<MipMapping> mip_mapping_from_number(std::uint64_t n);
std::optional<WindowMode> window_mode_from_number(std::uint64_t n);
std::optional<FontQuality> font_quality_from_number(std::uint64_t n);
std::optional<TextureQuality> texture_quality_from_number(std::uint64_t n);

struct GameSettings {
    std::string installPath;
    MipMapping mipMapping = MipMapping::Default;
    std::uint32_t windowWidth = 1024;
    std::uint32_t windowHeight = 768;
    std::uint32_t bgResW = 2048;
    std::uint32_t bgResH = 2048;
    bool sound = true;
    std::uint32_t envAnimation = 1;
    std::string consoleKey = "Tilde";
    bool screenshotToScreenRes = false;
    std::uint32_t gamma = 50;
    bool bumpMapping = true;
    TextureQuality textures = TextureQuality::High;
    bool mapCompression = true;
    bool hardwareMouse = true;
    std::uint32_t maxSounds = 20;
    WindowMode windowMode = WindowMode::Windowed;
    FontQuality fonts = FontQuality::Uncompressed;
    std::uint32_t menuResW = 1024;
    std::uint32_t menuResH = 768;
    bool graphicsStabilization = false;
    bool maintainAspectRatio = true;
    bool p2pEnabled = true;
    std::uint32_t uploadLimit = 0;
    std::string language = "English";
    bool openingMovie = false;
    bool gamepadEnabled = false;
    bool xinput = false;
    bool forceFeedback = true;
    std::map<std::string, bool> pivotOverlays;

    friend bool operator==(const GameSettings&, const GameSettings&) = default;
};

inline constexpr std::size_t kGameSettingsFields = 30;

GameSettings default_game_settings();

// The 30 keys in field order, compact when dumped.
json::Json to_json(const GameSettings& settings);

}  // namespace cvx::services::settings

namespace cvx::json {

template <>
struct Reader<services::settings::MipMapping> {
    static services::settings::MipMapping read(const Json& v);
};
template <>
struct Reader<services::settings::WindowMode> {
    static services::settings::WindowMode read(const Json& v);
};
template <>
struct Reader<services::settings::FontQuality> {
    static services::settings::FontQuality read(const Json& v);
};
template <>
struct Reader<services::settings::TextureQuality> {
    static services::settings::TextureQuality read(const Json& v);
};

// Every key required (the first missing one in field order is reported), or
// an array of exactly 30 values in field order.
template <>
struct Reader<services::settings::GameSettings> {
    static services::settings::GameSettings read(const Json& v);
};

}  // namespace cvx::json

/*
 * Converts the game settings record to and from JSON, and its four enumerations to and from names
 * and numbers. Four name tables serve both directions: an enumerator's value is its position in
 * its table, so writing a name is an indexed lookup, and reading one is a search whose position is
 * cast back. The record's writer and reader use the same 30 keys in the same order. An unknown
 * name ends the read with a ReadError, whereas a number out of range just gives no value.
 */
#include "services/settings/game_settings.hpp"

#include <array>

#include <fmt/format.h>

namespace cvx::services::settings {

namespace {

// The order must follow the enumerators in the header, since the position is the value: "Bilinear"
// at index 2 is MipMapping::Bilinear = 2. Swapping two names would still compile but would change
// what existing JSON means.
constexpr std::array<std::string_view, 5> kMipMapping = {"Default", "None", "Bilinear", "Trilinear", "Anisotropic"};
constexpr std::array<std::string_view, 3> kWindowMode = {"Fullscreen", "Windowed", "Borderless"};
constexpr std::array<std::string_view, 3> kFontQuality = {"Compressed", "Uncompressed", "HighQuality"};
constexpr std::array<std::string_view, 3> kTextureQuality = {"Low", "Standard", "High"};

// E is named by the caller and N is deduced from the table, which is passed for its length alone,
// so the accepted range follows the table.
template <class E, std::size_t N>
std::optional<E> from_number(const std::array<std::string_view, N>&, std::uint64_t n) {
    // Compared at 64 bits before the cast: the enumerations are 8 bits wide, so 256 cast first
    // would wrap to 0 and pass as the first variant. With three names, 2 is accepted and 3 gives
    // none.
    if (n >= N) return std::nullopt;
    return static_cast<E>(n);
}

}  // namespace

// at() checks the index, so a value cast from a number outside the table throws std::out_of_range
// instead of reading past the array.
std::string_view to_name(MipMapping v) { return kMipMapping.at(to_number(v)); }
std::string_view to_name(WindowMode v) { return kWindowMode.at(to_number(v)); }
std::string_view to_name(FontQuality v) { return kFontQuality.at(to_number(v)); }
std::string_view to_name(TextureQuality v) { return kTextureQuality.at(to_number(v)); }

std::optional<MipMapping> mip_mapping_from_number(std::uint64_t n) { return from_number<MipMapping>(kMipMapping, n); }
std::optional<WindowMode> window_mode_from_number(std::uint64_t n) { return from_number<WindowMode>(kWindowMode, n); }
std::optional<FontQuality> font_quality_from_number(std::uint64_t n) {
    return from_number<FontQuality>(kFontQuality, n);
}
std::optional<TextureQuality> texture_quality_from_number(std::uint64_t n) {
    return from_number<TextureQuality>(kTextureQuality, n);
}

// The values come from the member initialisers in the header; installPath and pivotOverlays have
// none and start empty.
GameSettings default_game_settings() { return GameSettings{}; }

json::Json to_json(const GameSettings& s) {
    // Started as an object so that an empty overlay map is written as {} and not as null.
    json::Json overlays = json::Json::object();
    for (const auto& [name, enabled] : s.pivotOverlays) overlays[name] = enabled;
    return json::Json{
        {"installPath", s.installPath},
        {"mipMapping", std::string(to_name(s.mipMapping))},
        {"windowWidth", s.windowWidth},
        {"windowHeight", s.windowHeight},
        {"bgResW", s.bgResW},
        {"bgResH", s.bgResH},
        {"sound", s.sound},
        {"envAnimation", s.envAnimation},
        {"consoleKey", s.consoleKey},
        {"screenshotToScreenRes", s.screenshotToScreenRes},
        {"gamma", s.gamma},
        {"bumpMapping", s.bumpMapping},
        {"textures", std::string(to_name(s.textures))},
        {"mapCompression", s.mapCompression},
        {"hardwareMouse", s.hardwareMouse},
        {"maxSounds", s.maxSounds},
        {"windowMode", std::string(to_name(s.windowMode))},
        {"fonts", std::string(to_name(s.fonts))},
        {"menuResW", s.menuResW},
        {"menuResH", s.menuResH},
        {"graphicsStabilization", s.graphicsStabilization},
        {"maintainAspectRatio", s.maintainAspectRatio},
        {"p2pEnabled", s.p2pEnabled},
        {"uploadLimit", s.uploadLimit},
        {"language", s.language},
        {"openingMovie", s.openingMovie},
        {"gamepadEnabled", s.gamepadEnabled},
        {"xinput", s.xinput},
        {"forceFeedback", s.forceFeedback},
        {"pivotOverlays", std::move(overlays)},
    };
}

}  // namespace cvx::services::settings

namespace cvx::json {

namespace {

// The match is exact, case included: "High" in the texture table gives index 2 and so
// TextureQuality::High, while "high" is refused.
template <class E, std::size_t N>
E read_enum(const Json& v, const char* enum_name, const std::array<std::string_view, N>& names) {
    // This has to precede get_ref, which needs a value that really holds a string.
    if (!v.is_string()) throw ReadError(invalid_type(v, fmt::format("enum {}", enum_name)));
    const auto& s = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == s) return static_cast<E>(i);
    // Builds the list for the message, for example `Low`, `Standard`, `High`; the comma is skipped
    // before the first name.
    std::string expected;
    for (std::size_t i = 0; i < N; ++i) {
        if (i) expected += ", ";
        expected += fmt::format("`{}`", names[i]);
    }
    throw ReadError(fmt::format("unknown variant `{}`, expected one of {}", s, expected));
}

}  // namespace

services::settings::MipMapping Reader<services::settings::MipMapping>::read(const Json& v) {
    return read_enum<services::settings::MipMapping>(v, "MipMapping", services::settings::kMipMapping);
}
services::settings::WindowMode Reader<services::settings::WindowMode>::read(const Json& v) {
    return read_enum<services::settings::WindowMode>(v, "WindowMode", services::settings::kWindowMode);
}
services::settings::FontQuality Reader<services::settings::FontQuality>::read(const Json& v) {
    return read_enum<services::settings::FontQuality>(v, "FontQuality", services::settings::kFontQuality);
}
services::settings::TextureQuality Reader<services::settings::TextureQuality>::read(const Json& v) {
    return read_enum<services::settings::TextureQuality>(v, "TextureQuality", services::settings::kTextureQuality);
}

// The calls must stay in field order, because the input may also be an array read by position and
// the first missing key is the one reported. A new field needs a line here, one at the same place
// in to_json, and a higher kGameSettingsFields. A throw on the way leaves no half-filled record
// behind, as s is local.
services::settings::GameSettings Reader<services::settings::GameSettings>::read(const Json& v) {
    using namespace services::settings;
    RecordReader r(v, "GameSettings", kGameSettingsFields);
    GameSettings s;
    s.installPath = r.required<std::string>("installPath");
    s.mipMapping = r.required<MipMapping>("mipMapping");
    s.windowWidth = r.required<std::uint32_t>("windowWidth");
    s.windowHeight = r.required<std::uint32_t>("windowHeight");
    s.bgResW = r.required<std::uint32_t>("bgResW");
    s.bgResH = r.required<std::uint32_t>("bgResH");
    s.sound = r.required<bool>("sound");
    s.envAnimation = r.required<std::uint32_t>("envAnimation");
    s.consoleKey = r.required<std::string>("consoleKey");
    s.screenshotToScreenRes = r.required<bool>("screenshotToScreenRes");
    s.gamma = r.required<std::uint32_t>("gamma");
    s.bumpMapping = r.required<bool>("bumpMapping");
    s.textures = r.required<TextureQuality>("textures");
    s.mapCompression = r.required<bool>("mapCompression");
    s.hardwareMouse = r.required<bool>("hardwareMouse");
    s.maxSounds = r.required<std::uint32_t>("maxSounds");
    s.windowMode = r.required<WindowMode>("windowMode");
    s.fonts = r.required<FontQuality>("fonts");
    s.menuResW = r.required<std::uint32_t>("menuResW");
    s.menuResH = r.required<std::uint32_t>("menuResH");
    s.graphicsStabilization = r.required<bool>("graphicsStabilization");
    s.maintainAspectRatio = r.required<bool>("maintainAspectRatio");
    s.p2pEnabled = r.required<bool>("p2pEnabled");
    s.uploadLimit = r.required<std::uint32_t>("uploadLimit");
    s.language = r.required<std::string>("language");
    s.openingMovie = r.required<bool>("openingMovie");
    s.gamepadEnabled = r.required<bool>("gamepadEnabled");
    s.xinput = r.required<bool>("xinput");
    s.forceFeedback = r.required<bool>("forceFeedback");
    s.pivotOverlays = r.required<std::map<std::string, bool>>("pivotOverlays");
    r.finish();
    return s;
}

}  // namespace cvx::json

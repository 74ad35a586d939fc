/*
 * Checks how GameSettings and AddonState pass to and from JSON, down to the wording of each
 * refusal. The default settings written as JSON are the base, and small helpers change, drop or
 * reorder parts of it, so a table row strays from a valid record just where it means to. The
 * tables read each value and compare either the success or the text of the ReadError. No state is
 * shared, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include "services/addons/addon_state.hpp"
#include "services/settings/game_settings.hpp"

namespace cvx::services::settings {
namespace {

using json::Json;

Json defaults() { return to_json(default_game_settings()); }

// Key order counts here as much as the values: the array form assigns by position, so moving a
// field would change what an array means.
TEST(GameSettings, DefaultsAsJson) {
    EXPECT_EQ(json::dump_compact(defaults()),
              R"({"installPath":"","mipMapping":"Default","windowWidth":1024,"windowHeight":768,"bgResW":2048,)"
              R"("bgResH":2048,"sound":true,"envAnimation":1,"consoleKey":"Tilde","screenshotToScreenRes":false,)"
              R"("gamma":50,"bumpMapping":true,"textures":"High","mapCompression":true,"hardwareMouse":true,)"
              R"("maxSounds":20,"windowMode":"Windowed","fonts":"Uncompressed","menuResW":1024,"menuResH":768,)"
              R"("graphicsStabilization":false,"maintainAspectRatio":true,"p2pEnabled":true,"uploadLimit":0,)"
              R"("language":"English","openingMovie":false,"gamepadEnabled":false,"xinput":false,)"
              R"("forceFeedback":true,"pivotOverlays":{}})");
}

TEST(GameSettings, EnumNamesAndNumbers) {
    EXPECT_EQ(to_name(MipMapping::Anisotropic), "Anisotropic");
    EXPECT_EQ(to_number(MipMapping::Anisotropic), 4u);
    EXPECT_EQ(to_number(WindowMode::Borderless), 2u);
    EXPECT_EQ(to_name(FontQuality::HighQuality), "HighQuality");
    EXPECT_EQ(to_name(TextureQuality::Standard), "Standard");
    EXPECT_EQ(window_mode_from_number(1), WindowMode::Windowed);
    // A number past the last name gives no value and isn't clamped: Borderless is 2, so 3 has no
    // mode.
    EXPECT_EQ(window_mode_from_number(3), std::nullopt);
    EXPECT_EQ(mip_mapping_from_number(0), MipMapping::Default);
    EXPECT_EQ(font_quality_from_number(2), FontQuality::HighQuality);
    EXPECT_EQ(texture_quality_from_number(9), std::nullopt);
}

// Replaces the value of a known key or adds a new one: "gamma" keeps its place among the 30
// fields, "extra" becomes a 31st key.
Json with(const std::string& key, Json value) {
    Json d = defaults();
    d[key] = std::move(value);
    return d;
}

Json without(const std::string& key) {
    Json d = defaults();
    d.erase(key);
    return d;
}

// Drops the keys and keeps the values in their order. This works because Json keeps keys as they
// were inserted; sorted keys would put values in the wrong fields.
Json as_array(const Json& object) {
    Json a = Json::array();
    for (const auto& [k, v] : object.items()) a.push_back(v);
    return a;
}

// Objects may carry extra keys, but an array must have exactly 30 elements. A wrong kind of value
// is an "invalid type", while a whole number out of range is an "invalid value".
TEST(GameSettings, ReadingTable) {
    struct Case {
        std::string label;
        Json value;
        std::string error;  // empty: reads
    };
    Json thirty_one = as_array(defaults());
    thirty_one.push_back(1);
    Json twenty_nine = as_array(defaults());
    twenty_nine.erase(twenty_nine.size() - 1);
    // The u32 rows sit on both edges: 4294967295 reads, 4294967296 and -1 don't. The row without
    // installPath also lacks sound, which shows that the first missing field in field order is the
    // one named. Enum names must match in case, and their numbers aren't accepted in JSON.
    std::vector<Case> cases = {
        {"defaults", defaults(), ""},
        {"extra key ignored", with("extra", 1), ""},
        {"array of 30", as_array(defaults()), ""},
        {"gamma max", with("gamma", 4294967295ULL), ""},
        {"overlays", with("pivotOverlays", {{"a", true}, {"b", false}}), ""},
        {"no pivotOverlays", without("pivotOverlays"), "missing field `pivotOverlays`"},
        {"no installPath: first missing in field order", [] { Json d = without("installPath"); d.erase("sound"); return d; }(),
         "missing field `installPath`"},
        {"windowMode lower case", with("windowMode", "windowed"),
         "unknown variant `windowed`, expected one of `Fullscreen`, `Windowed`, `Borderless`"},
        {"mipMapping number", with("mipMapping", 1), "invalid type: integer `1`, expected enum MipMapping"},
        {"fonts unknown", with("fonts", "Bold"),
         "unknown variant `Bold`, expected one of `Compressed`, `Uncompressed`, `HighQuality`"},
        {"textures unknown", with("textures", "Ultra"), "unknown variant `Ultra`, expected one of `Low`, `Standard`, `High`"},
        {"gamma 50.5", with("gamma", 50.5), "invalid type: floating point `50.5`, expected u32"},
        {"gamma -1", with("gamma", -1), "invalid value: integer `-1`, expected u32"},
        {"gamma 2^32", with("gamma", 4294967296ULL), "invalid value: integer `4294967296`, expected u32"},
        {"sound null", with("sound", nullptr), "invalid type: null, expected a boolean"},
        {"installPath null", with("installPath", nullptr), "invalid type: null, expected a string"},
        {"overlay value not boolean", with("pivotOverlays", {{"a", 1}}), "invalid type: integer `1`, expected a boolean"},
        {"overlays not an object", with("pivotOverlays", Json::array()), "invalid type: sequence, expected a map"},
        {"array of 29", twenty_nine, "invalid length 29, expected struct GameSettings with 30 elements"},
        {"array of 31", thirty_one, "invalid length 31, expected struct GameSettings with 30 elements"},
        {"string", "x", "invalid type: string \"x\", expected struct GameSettings"},
        {"null", nullptr, "invalid type: null, expected struct GameSettings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Both wrong outcomes are caught: a row that reads although an error was expected fails
        // inside the try, and one that throws although it should read fails below, where its text
        // is compared with an empty one.
        try {
            GameSettings s = json::read<GameSettings>(c.value);
            EXPECT_TRUE(c.error.empty()) << "read, expected " << c.error;
        } catch (const json::ReadError& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

TEST(GameSettings, WindowedReadsAsOne) {
    auto s = json::read<GameSettings>(with("windowMode", "Windowed"));
    EXPECT_EQ(to_number(s.windowMode), 1u);
}

// The changed fields cover a string, a number, an enum and the map, all away from their defaults,
// so a value lost or put in the wrong place by the array form would make the records differ.
TEST(GameSettings, ArrayReadsLikeObject) {
    GameSettings custom = default_game_settings();
    custom.installPath = "C:/Games/Corvantis";
    custom.gamma = 77;
    custom.windowMode = WindowMode::Borderless;
    custom.pivotOverlays = {{"hud", true}, {"map", false}};
    Json object = to_json(custom);
    EXPECT_EQ(json::read<GameSettings>(as_array(object)), json::read<GameSettings>(object));
}

// Goes through text and not just a Json value, so the printing and parsing of the non-ASCII path,
// the largest u32 and the enum names are covered too.
TEST(GameSettings, WriteThenReadGivesEqualRecord) {
    GameSettings s = default_game_settings();
    s.installPath = "D:/ü/x";
    s.mipMapping = MipMapping::Trilinear;
    s.textures = TextureQuality::Low;
    s.fonts = FontQuality::Compressed;
    s.uploadLimit = 4294967295u;
    s.language = "Japanese";
    s.pivotOverlays = {{"a", true}, {"b", false}};
    auto text = json::dump_compact(to_json(s));
    auto back = json::read_text<GameSettings>(text);
    // Must stop here on failure, since the next line dereferences the result.
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, s);
}

// Follows the same rules as the settings: extra keys are ignored in an object, an array needs its
// exact length of three, and a missing field is named.
TEST(AddonState, ReadingTable) {
    struct Case {
        std::string label;
        Json value;
        std::string error;
    };
    std::vector<Case> cases = {
        {"object", {{"name", "a"}, {"addon_type", "addon"}, {"enabled", true}}, ""},
        {"extra key", {{"name", "a"}, {"addon_type", "addon"}, {"enabled", true}, {"version", "1"}}, ""},
        {"array of three", Json::array({"a", "addon", true}), ""},
        {"array of two", Json::array({"a", "addon"}), "invalid length 2, expected struct AddonState with 3 elements"},
        {"array of four", Json::array({"a", "addon", true, 1}), "invalid length 4, expected struct AddonState with 3 elements"},
        {"no enabled", {{"name", "a"}, {"addon_type", "addon"}}, "missing field `enabled`"},
        {"enabled as string", {{"name", "a"}, {"addon_type", "addon"}, {"enabled", "yes"}},
         "invalid type: string \"yes\", expected a boolean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            addons::AddonState s = json::read<addons::AddonState>(c.value);
            EXPECT_TRUE(c.error.empty());
            // One expected record serves all rows that read, as they carry the same three values.
            // The outer parentheses keep the macro from splitting the braces at their commas.
            EXPECT_EQ(s, (addons::AddonState{"a", "addon", true}));
        } catch (const json::ReadError& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
    // Writing uses the same key names and order that reading expects, with addon_type in snake
    // case unlike the settings' keys.
    EXPECT_EQ(json::dump_compact(to_json(addons::AddonState{"x", "plugin", false})),
              R"({"name":"x","addon_type":"plugin","enabled":false})");
}

}  // namespace
}  // namespace cvx::services::settings

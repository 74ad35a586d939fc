// The startup script's two launcher-owned blocks.
#include <gtest/gtest.h>

#include "playing/playing_env.hpp"
#include "services/settings/startup_script.hpp"

namespace cvx::playing_test {
namespace {

using services::addons::AddonState;

// Both blocks start with an old line in them and have text before, between and after, so one
// rewrite shows that the old contents go and that everything around the markers stays.
const std::string kScript =
    "# header\n"
    "# --CORVANT_PLUGINS_START--\n/load old\n# --CORVANT_PLUGINS_STOP--\n"
    "mid\n"
    "# --CORVANT_ADDONS_START--\n/addon load old\n# --CORVANT_ADDONS_STOP--\n"
    "/wait 3\n";

// Runs one update on a real file and gives back its bytes. The status is checked with EXPECT
// because ASSERT needs a function returning void, so after a failed update the caller still
// compares whatever the file holds.
std::string rewritten(const std::string& script, const std::vector<AddonState>& entries) {
    TempFolder tmp;
    auto file = tmp.path() / "default.txt";
    write_file(file, script);
    auto st = services::settings::update_startup_script(file, entries);
    EXPECT_TRUE(st.ok()) << st.error();
    return read_file(file);
}

// plugins and addons are the expected block bodies: command lines joined by a line break, with
// none after the last, and an empty string when there is no line at all.
struct BlockCase {
    const char* label;
    std::vector<AddonState> entries;
    std::string plugins;
    std::string addons;
};

TEST(StartupScript, BlocksFromEntries) {
    // Each entry is name, type and enabled flag. In "mixed", hw follows the fixed "/load addons"
    // line, fps goes to the other block, and off appears in neither because it is disabled.
    const std::vector<BlockCase> cases = {
        {"nothing enabled", {{"a", "addon", false}, {"p", "plugin", false}}, "/load addons", ""},
        {"plugin named addons gives no second line", {{"addons", "plugin", true}}, "/load addons", ""},
        {"order of the list", {{"b", "addon", true}, {"a", "addon", true}}, "/load addons", "/addon load b\n/addon load a"},
        {"types are exact", {{"x", "Addon", true}, {"y", "plugins", true}, {"z", "Plugin", true}}, "/load addons", ""},
        {"line breaks give no line", {{"bad\nname", "addon", true}, {"bad\rp", "plugin", true}, {"ok", "addon", true}},
         "/load addons", "/addon load ok"},
        {"mixed", {{"hw", "plugin", true}, {"fps", "addon", true}, {"off", "plugin", false}},
         "/load addons\n/load hw", "/addon load fps"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Both functions get the same unfiltered list, so each has to pick out its own type.
        EXPECT_EQ(services::settings::plugin_block(c.entries), c.plugins);
        EXPECT_EQ(services::settings::addon_block(c.entries), c.addons);
    }
}

TEST(StartupScript, RewritesBothBlocksAndKeepsTheRest) {
    // With no entries the plugin block still gets its fixed line, while the two addon markers end
    // up on neighbouring lines with no blank line between them.
    EXPECT_EQ(rewritten(kScript, {}),
              "# header\n"
              "# --CORVANT_PLUGINS_START--\n/load addons\n# --CORVANT_PLUGINS_STOP--\n"
              "mid\n"
              "# --CORVANT_ADDONS_START--\n# --CORVANT_ADDONS_STOP--\n"
              "/wait 3\n");
    EXPECT_EQ(rewritten(kScript, {{"hw", "plugin", true}, {"fps", "addon", true}}),
              "# header\n"
              "# --CORVANT_PLUGINS_START--\n/load addons\n/load hw\n# --CORVANT_PLUGINS_STOP--\n"
              "mid\n"
              "# --CORVANT_ADDONS_START--\n/addon load fps\n# --CORVANT_ADDONS_STOP--\n"
              "/wait 3\n");
}

struct MarkerCase {
    const char* label;
    std::string text;
    std::string expected;
};

TEST(StartupScript, ReplaceBetweenMarkers) {
    const std::string S = "<S>", E = "<E>";
    // What lies between the end of the start marker and the beginning of the stop marker is
    // replaced, so " tail" and the indent before <E> both go. The first occurrence of each marker
    // decides: in "stop before start" a later <E> does follow <S>, yet the text comes back
    // unchanged.
    const std::vector<MarkerCase> cases = {
        {"plain", "a<S>old<E>b", "a<S>\nNEW\n<E>b"},
        {"rest of start line and start of stop line dropped", "x<S> tail\nold\n  <E>y", "x<S>\nNEW\n<E>y"},
        {"start missing", "a old<E>b", "a old<E>b"},
        {"stop missing", "a<S>old b", "a<S>old b"},
        {"stop before start counts as missing", "<E>\nuser\n<S>\nold\n<E>\n", "<E>\nuser\n<S>\nold\n<E>\n"},
        {"first occurrences", "<S>1<E>2<S>3<E>", "<S>\nNEW\n<E>2<S>3<E>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(services::settings::replace_between_markers(c.text, S, E, "NEW"), c.expected);
    }
    // An empty body leaves a single line break between the markers, not the two that would make a
    // blank line.
    EXPECT_EQ(services::settings::replace_between_markers("<S>old<E>", S, E, ""), "<S>\n<E>");
}

TEST(StartupScript, StopBeforeStartIsNotDuplicatedOnEveryLaunch) {
    const std::string script =
        "# --CORVANT_ADDONS_STOP--\n# --CORVANT_ADDONS_START--\n/addon load fps\n"
        "# --CORVANT_PLUGINS_START--\n/load addons\n# --CORVANT_PLUGINS_STOP--\n";
    // The addon markers are in the wrong order, so that part stays as it is, while the plugin
    // block still gains hw. The second run below starts from this result and must change nothing.
    std::string once = rewritten(script, {{"fps", "addon", true}, {"hw", "plugin", true}});
    EXPECT_EQ(once,
              "# --CORVANT_ADDONS_STOP--\n# --CORVANT_ADDONS_START--\n/addon load fps\n"
              "# --CORVANT_PLUGINS_START--\n/load addons\n/load hw\n# --CORVANT_PLUGINS_STOP--\n");
    EXPECT_EQ(rewritten(once, {{"fps", "addon", true}, {"hw", "plugin", true}}), once);
}

TEST(StartupScript, PluginMarkersWithoutAddonStop) {
    const std::string script =
        "# --CORVANT_PLUGINS_START--\n# --CORVANT_PLUGINS_STOP--\n# --CORVANT_ADDONS_START--\n/addon load keep\n";
    // The blocks are handled independently: the missing addon stop marker leaves "/addon load
    // keep" alone, does not hold back the plugin block, and is no error.
    EXPECT_EQ(rewritten(script, {{"fps", "addon", true}, {"hw", "plugin", true}}),
              "# --CORVANT_PLUGINS_START--\n/load addons\n/load hw\n# --CORVANT_PLUGINS_STOP--\n"
              "# --CORVANT_ADDONS_START--\n/addon load keep\n");
}

TEST(StartupScript, CrLfKeptOutsideTheBlocks) {
    const std::string script =
        "a\r\n# --CORVANT_PLUGINS_START--\r\nold\r\n# --CORVANT_PLUGINS_STOP--\r\n"
        "# --CORVANT_ADDONS_START--\r\n# --CORVANT_ADDONS_STOP--\r\nb\r\n";
    // The \r after a start marker belongs to the replaced span and disappears. The one after a
    // stop marker lies outside it and stays, so the block itself has plain \n ends in a CRLF file.
    EXPECT_EQ(rewritten(script, {{"fps", "addon", true}}),
              "a\r\n# --CORVANT_PLUGINS_START--\n/load addons\n# --CORVANT_PLUGINS_STOP--\r\n"
              "# --CORVANT_ADDONS_START--\n/addon load fps\n# --CORVANT_ADDONS_STOP--\r\nb\r\n");
}

TEST(StartupScript, MissingScriptIsNotCreated) {
    TempFolder tmp;
    auto file = services::settings::startup_script_path(tmp.path());
    EXPECT_TRUE(services::settings::update_startup_script(file, {{"fps", "addon", true}}).ok());
    EXPECT_FALSE(fs::exists(file));
}

TEST(StartupScript, UnreadableScriptFails) {
    TempFolder tmp;
    auto file = tmp.path() / "default.txt";
    fs::create_directories(file);  // a folder where the script should be
    // Something exists at this path, so it must not pass for a missing script, which counts as
    // success.
    auto st = services::settings::update_startup_script(file, {});
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().starts_with("Failed to read startup script: ")) << st.error();
}

}  // namespace
}  // namespace cvx::playing_test

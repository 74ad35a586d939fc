/*
 * Pins down, text in and text out, how settings edits change INI files: the general setters, the
 * pivot.ini variant, the gamepad line, the overlay list and the number parser. Editing tests
 * compare the whole resulting text, so blank lines, line ends and untouched comments count as much
 * as the new value. Table rows either become separate tests through value-parameterized suites or
 * are walked in a loop inside one test.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "services/settings/ashita_config.hpp"

namespace cvx::services::settings {
namespace {

struct SetCase {
    // Also the test's name in its suite, so it must be unique there and hold only letters, digits
    // and underscores.
    const char* name;
    std::string before;
    std::string section;
    std::string key;
    std::string value;
    std::string after;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SetCase. Without it a failing case is shown as raw bytes.
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

class IniSetGolden : public ::testing::TestWithParam<SetCase> {};

TEST_P(IniSetGolden, EditsTheTextExactly) {
    const auto& c = GetParam();
    std::string text = c.before;
    ASSERT_TRUE(ini_set(text, c.section, c.key, c.value).ok());
    EXPECT_EQ(text, c.after);
}

// A found key has its whole line rewritten as "key = value" plus LF, so indent, trailing comment
// and CR go. A new key goes right before the next header, or at the end of the text after one more
// LF and without a final one: "[a]\nx = 2\n" plus y and 3 gives "[a]\nx = 2\n\ny = 3". A missing
// section is appended as two LFs, the header and the line.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniSetGolden,
    ::testing::Values(
        SetCase{"replace", "[a]\nx=1\n", "a", "x", "2", "[a]\nx = 2\n"},
        SetCase{"append_key_after_final_line_end", "[a]\nx = 2\n", "a", "y", "3", "[a]\nx = 2\n\ny = 3"},
        SetCase{"missing_section", "[a]\nx = 2\n", "b", "p", "1", "[a]\nx = 2\n\n\n[b]\np = 1\n"},
        SetCase{"key_of_appended_section", "[a]\nx = 2\n\n\n[b]\np = 1\n", "b", "q", "2",
                "[a]\nx = 2\n\n\n[b]\np = 1\n\nq = 2"},
        SetCase{"key_goes_before_next_section", "[a]\nx = 1\n[b]\ny = 2\n", "a", "z", "3",
                "[a]\nx = 1\nz = 3\n[b]\ny = 2\n"},
        SetCase{"crlf_replaced_line_loses_cr", "[a]\r\nx=1\r\ny=2\r\n", "a", "x", "5", "[a]\r\nx = 5\ny=2\r\n"},
        SetCase{"crlf_inserted_line_ends_with_lf", "[a]\r\nx=1\r\n[b]\r\n", "a", "y", "5",
                "[a]\r\nx=1\r\ny = 5\n[b]\r\n"},
        SetCase{"indent_and_trailing_comment_go", "[ffxi.registry]\n  0001=800 ; width\n", "ffxi.registry", "0001",
                "1024", "[ffxi.registry]\n0001 = 1024\n"},
        SetCase{"semicolon_comment_left_alone", "[ffxi.registry]\n; 0001 = 640\n", "ffxi.registry", "0001", "1024",
                "[ffxi.registry]\n; 0001 = 640\n\n0001 = 1024"},
        SetCase{"hash_comment_left_alone", "[ffxi.registry]\n# 0001 = 640\n", "ffxi.registry", "0001", "1024",
                "[ffxi.registry]\n# 0001 = 640\n\n0001 = 1024"},
        SetCase{"case_matters", "[a]\nX=1\n", "a", "x", "2", "[a]\nX=1\n\nx = 2"},
        SetCase{"first_match_wins", "[a]\nx=1\nx=2\n", "a", "x", "3", "[a]\nx = 3\nx=2\n"},
        SetCase{"empty_text", "", "a", "x", "1", "\n\n[a]\nx = 1\n"},
        SetCase{"header_at_end_of_text", "[a]", "a", "x", "1", "[a]\nx = 1"},
        // A header counts only as a whole line: not inside a comment or a value.
        SetCase{"header_inside_comment_ignored", "; see [b]\n[a]\nx=1\n", "b", "p", "1",
                "; see [b]\n[a]\nx=1\n\n\n[b]\np = 1\n"},
        SetCase{"header_inside_value_ignored", "[a]\nnote = [b]\n[b]\np=0\n", "b", "p", "1",
                "[a]\nnote = [b]\n[b]\np = 1\n"},
        SetCase{"header_with_surrounding_blanks", "  [a]  \r\nx=1\r\n", "a", "x", "2", "  [a]  \r\nx = 2\n"},
        // A byte order mark, as some Windows editors write, is not part of the first header's line.
        SetCase{"header_after_byte_order_mark", "\xEF\xBB\xBF[a]\nx=1\n", "a", "x", "2",
                "\xEF\xBB\xBF[a]\nx = 2\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A key with a line break, an equals sign, a leading "[", ";" or "#", or blanks at its edges would
// not read back as the same key, and a line break in a value would start a line of its own. A
// refusal must leave the text as it was.
TEST(IniSet, RefusesStructureChangingEntriesAndLeavesTheTextAlone) {
    const std::string original = "[a]\nx=1\n";
    struct Bad {
        std::string key, value;
    };
    for (const Bad& bad : {Bad{"x\ny", "1"}, Bad{"x\r", "1"}, Bad{"[b]", "1"}, Bad{"[b", "1"}, Bad{"a=b", "1"},
                           Bad{";x", "1"}, Bad{"#x", "1"}, Bad{" x", "1"}, Bad{"x\t", "1"}, Bad{"x", "1\n[b]"},
                           Bad{"x", "1\r"}}) {
        std::string text = original;
        auto st = ini_set(text, "a", bad.key, bad.value);
        EXPECT_FALSE(st.ok()) << bad.key << " / " << bad.value;
        EXPECT_NE(st.error().find("Cannot store"), std::string::npos) << st.error();
        EXPECT_EQ(text, original);
    }
    std::string text = original;
    EXPECT_TRUE(ini_set(text, "a", "x", "a [b] = c").ok());
    EXPECT_EQ(text, "[a]\nx = a [b] = c\n");
    // Brackets and comment marks inside a key are ordinary characters.
    for (const std::string key : {"HD [v2] textures", "x]", "a;b#c"}) {
        ASSERT_TRUE(ini_set(text, "a", key, "1").ok()) << key;
        // The second set has to find the line the first one wrote. If it did not, another line
        // would be added and the " = 1" line would remain.
        ASSERT_TRUE(ini_set(text, "a", key, "0").ok()) << key;
        EXPECT_NE(text.find("\n" + key + " = 0"), std::string::npos) << text;
        EXPECT_EQ(text.find(key + " = 1"), std::string::npos) << text;
    }
}

// Unlike with ini_set, a missing section is not added: the call succeeds and leaves the text as it
// was.
TEST(IniSetExisting, AppendsNoSection) {
    std::string text = "[a]\nx=1\n";
    ASSERT_TRUE(ini_set_existing(text, "ffxi.registry", "padmode000", "1").ok());
    EXPECT_EQ(text, "[a]\nx=1\n");
    text = "[ffxi.registry]\npadmode000=0\n";
    ASSERT_TRUE(ini_set_existing(text, "ffxi.registry", "padmode000", "1,0").ok());
    EXPECT_EQ(text, "[ffxi.registry]\npadmode000 = 1,0\n");
}

// pivot_ini_set takes no section: it edits [settings] and writes "key=value" without blanks. If
// [settings] is missing it succeeds and changes nothing, as the [overlays] case shows. New lines
// are placed as by ini_set.
TEST(PivotIniSet, GoldenCases) {
    struct Case {
        std::string before, key, value, after;
    };
    for (const Case& c : {
             Case{"[settings]\nroot_path=old\n", "root_path", "/x/DATs", "[settings]\nroot_path=/x/DATs\n"},
             Case{"[settings]\ndebug_log=false\n", "redirect_fopens", "true",
                  "[settings]\ndebug_log=false\n\nredirect_fopens=true"},
             // Only ";" begins a comment in pivot.ini.
             Case{"[settings]\n#root_path=a\n", "#root_path", "b", "[settings]\n#root_path=b\n"},
             Case{"[settings]\n;root_path=a\n", "root_path", "b", "[settings]\n;root_path=a\n\nroot_path=b"},
             Case{"[overlays]\n0=a\n", "root_path", "b", "[overlays]\n0=a\n"},
             Case{"[settings]\r\nroot_path = a\r\n[cache]\r\n", "root_path", "b",
                  "[settings]\r\nroot_path=b\n[cache]\r\n"},
         }) {
        std::string text = c.before;
        ASSERT_TRUE(pivot_ini_set(text, c.key, c.value).ok());
        EXPECT_EQ(text, c.after) << c.before;
    }
}

struct PadCase {
    const char* name;
    std::string before;
    // They stand for fields one, two and six of padmode000, in this order.
    bool enabled, force_feedback, xinput;
    std::string after;
};

void PrintTo(const PadCase& c, std::ostream* os) { *os << c.name; }

class GamepadRule : public ::testing::TestWithParam<PadCase> {};

TEST_P(GamepadRule, SetsFieldsOneTwoAndSix) {
    const auto& c = GetParam();
    GameSettings s;
    s.gamepadEnabled = c.enabled;
    s.forceFeedback = c.force_feedback;
    s.xinput = c.xinput;
    std::string text = c.before;
    ASSERT_TRUE(apply_gamepad_rule(text, s).ok());
    EXPECT_EQ(text, c.after);
}

// With no line, enabling writes a full one whose fields three to five are 1, while disabling adds
// nothing. With a line, only fields one, two and six change and a short list is filled with 0:
// "1,0" with enabled and xinput on becomes "1,0,0,0,0,1". If the three already hold the wanted
// values, the line keeps even its odd spacing.
INSTANTIATE_TEST_SUITE_P(
    Cases, GamepadRule,
    ::testing::Values(
        PadCase{"disabled_without_line_adds_nothing", "[ffxi.registry]\n0000 = 0\n", false, true, false,
                "[ffxi.registry]\n0000 = 0\n"},
        PadCase{"enabled_without_line_adds_full_line", "[ffxi.registry]\n0000 = 0\n", true, false, true,
                "[ffxi.registry]\n0000 = 0\n\npadmode000 = 1,0,1,1,1,1"},
        PadCase{"disable_keeps_other_fields", "[ffxi.registry]\npadmode000 = 1,1,0,0,0,0\n", false, true, false,
                "[ffxi.registry]\npadmode000 = 0,1,0,0,0,0\n"},
        PadCase{"short_list_is_padded", "[ffxi.registry]\npadmode000 = 1,0\n", true, false, true,
                "[ffxi.registry]\npadmode000 = 1,0,0,0,0,1\n"},
        PadCase{"unchanged_state_leaves_line_as_written", "[ffxi.registry]\npadmode000=1, 1 ,0,0,0,0\n", true, true,
                false, "[ffxi.registry]\npadmode000=1, 1 ,0,0,0,0\n"},
        PadCase{"fields_beyond_six_kept_trimmed", "[ffxi.registry]\npadmode000 = 0,0,2,3,4,0, 7 ,8\n", true, true,
                true, "[ffxi.registry]\npadmode000 = 1,1,2,3,4,1,7,8\n"},
        // Only the exact key of its own section is the gamepad line.
        PadCase{"commented_line_is_not_the_state", "[ffxi.registry]\n; padmode000 = 1,1,0,0,0,0\n", false, true,
                false, "[ffxi.registry]\n; padmode000 = 1,1,0,0,0,0\n"},
        PadCase{"other_section_is_not_the_state", "[other]\npadmode000 = 1,1,0,0,0,0\n[ffxi.registry]\n", false, true,
                false, "[other]\npadmode000 = 1,1,0,0,0,0\n[ffxi.registry]\n"},
        PadCase{"longer_key_is_not_the_state", "[ffxi.registry]\npadmode0001 = 1,1,0,0,0,0\n", true, true, false,
                "[ffxi.registry]\npadmode0001 = 1,1,0,0,0,0\n\npadmode000 = 1,1,1,1,1,0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PivotOverlays, OldOrderFirstThenNewByName) {
    std::map<std::string, bool> overlays{{"a", true}, {"b", true}, {"c", true}, {"d", false}};
    // c keeps its old place. d is switched off and "gone" is not in the map, so both drop out; the
    // commented line for a does not count, so a joins b as new, sorted by name.
    auto order = pivot_overlay_order("[settings]\n[overlays]\n0=c\n1=d\n; 2=a\n3=gone\n[cache]\n", overlays);
    EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b"}));
}

// Overlays are numbered anew from 0 while [cache] is carried over. In [settings] root_path is
// replaced and redirect_fopens added, but no debug_log line, which a new file does get.
TEST(PivotOverlays, RebuildsSectionOfExistingFile) {
    std::map<std::string, bool> overlays{{"a", true}, {"b", true}, {"c", true}};
    auto text = rebuild_pivot_ini("[settings]\nroot_path=x\n\n[overlays]\n0=c\n\n[cache]\nsize=1\n", overlays, "/r");
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "[settings]\nroot_path=/r\n\nredirect_fopens=true\n[overlays]\n0=c\n1=a\n2=b\n\n[cache]\nsize=1\n");
}

// A missing [overlays] is appended, but no [settings] is made up, so the root path "/r" appears
// nowhere in the result.
TEST(PivotOverlays, FileWithoutSettingsOrOverlaysGetsOverlaysAppended) {
    auto text = rebuild_pivot_ini("[cache]\nsize=1\n", {{"a", true}}, "/r");
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "[cache]\nsize=1\n\n[overlays]\n0=a\n");
}

// Empty text counts as a new file and gets the full default layout. The disabled z is left out and
// takes no number.
TEST(PivotOverlays, NewFileLayout) {
    auto text = rebuild_pivot_ini("", {{"b", true}, {"a", true}, {"z", false}}, "/i/Game/polplugins/DATs");
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text,
              "[settings]\nroot_path=/i/Game/polplugins/DATs\ndebug_log=false\nredirect_fopens=true\n\n"
              "[overlays]\n0=a\n1=b\n\n[cache]\nenabled=false\nmax_age=600\nsize=128\n");
}

// A single leading plus is allowed; after it the whole text must be digits. 4294967295 is the
// largest 32-bit value, so 4294967296 gives no value instead of wrapping to 0.
TEST(ParseIniU32, AcceptsOnlyPlainUnsignedDecimals) {
    EXPECT_EQ(parse_ini_u32("1024"), 1024u);
    EXPECT_EQ(parse_ini_u32("+7"), 7u);
    EXPECT_EQ(parse_ini_u32("4294967295"), 4294967295u);
    for (const char* bad : {"", "+", "-1", "1e3", "4294967296", "1 2", "0x10", "12a"})
        EXPECT_FALSE(parse_ini_u32(bad).has_value()) << bad;
}

}  // namespace
}  // namespace cvx::services::settings

/*
 * Checks how game settings travel between a GameSettings record and two ini files below an
 * installation folder, the boot ini and pivot.ini. The load tests feed small boot files and
 * compare the record, including fallbacks for values that do not parse. The save tests compare
 * whole files byte for byte, so key order, line endings and kept foreign lines are part of what is
 * tested. The last tests block one step of saving at a time and look at the error text and at what
 * is left on disk. Tests share no files, because each folder is created afresh.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/text.hpp"
#include "services/settings/ashita_config.hpp"
#include "support/temp_folder.hpp"

namespace cvx::services::settings {
namespace {

namespace fs = std::filesystem;
using testing_support::TempFolder;

constexpr const char* kBoot = "Game/config/boot/corvantis.ini";
constexpr const char* kPivot = "Game/config/pivot/pivot.ini";

// The folder is gone once this returns, so only the returned record may be used; its installPath
// names a directory that no longer exists.
GameSettings load_with(const std::string& boot_ini) {
    TempFolder dir;
    dir.write(kBoot, boot_ini);
    return load_game_settings(dir.path());
}

TEST(LoadGameSettings, WithoutBootIniGivesDefaultsWithInstallPath) {
    TempFolder dir;
    fs::create_directories(dir.path() / "Game/polplugins/DATs/ignored");
    GameSettings s = load_game_settings(dir.path());
    GameSettings expected = default_game_settings();
    expected.installPath = text::path_text(dir.path());
    EXPECT_EQ(s, expected);  // no overlays without a readable boot ini
}

// Each case puts one line under [ffxi.registry], so the other fields keep their defaults. A number
// outside an enum's range gives that enum's fallback: 0018 = 5 and 0018 = x both end at High,
// while 0018 = 1 is Standard. A plain number must be digits with an optional plus sign: +1280 is
// taken, but -1 and 1e3 leave the width at its default of 1024. For the sound switch, 2 counts as
// on. In padmode000 the first field enables the gamepad and the sixth is xinput; with a lone 1,
// the missing fields leave force feedback on and xinput off.
TEST(LoadGameSettings, EnumFallbacksAndNumbers) {
    struct Case {
        std::string lines;
        std::function<bool(const GameSettings&)> check;
    };
    const std::vector<Case> cases = {
        {"0000 = 7", [](const GameSettings& s) { return s.mipMapping == MipMapping::Default; }},
        {"0000 = 4", [](const GameSettings& s) { return s.mipMapping == MipMapping::Anisotropic; }},
        {"0018 = 5", [](const GameSettings& s) { return s.textures == TextureQuality::High; }},
        {"0018 = 1", [](const GameSettings& s) { return s.textures == TextureQuality::Standard; }},
        {"0018 = x", [](const GameSettings& s) { return s.textures == TextureQuality::High; }},
        {"0034 = 3", [](const GameSettings& s) { return s.windowMode == WindowMode::Windowed; }},
        {"0034 = 0", [](const GameSettings& s) { return s.windowMode == WindowMode::Fullscreen; }},
        {"0034 = 2", [](const GameSettings& s) { return s.windowMode == WindowMode::Borderless; }},
        {"0036 = 9", [](const GameSettings& s) { return s.fonts == FontQuality::Uncompressed; }},
        {"0036 = 2", [](const GameSettings& s) { return s.fonts == FontQuality::HighQuality; }},
        {"0001 = -1", [](const GameSettings& s) { return s.windowWidth == 1024; }},
        {"0001 = 1e3", [](const GameSettings& s) { return s.windowWidth == 1024; }},
        {"0001 = +1280", [](const GameSettings& s) { return s.windowWidth == 1280; }},
        {"0007 = 2", [](const GameSettings& s) { return s.sound; }},
        {"0007 = 0", [](const GameSettings& s) { return !s.sound; }},
        {"0017 = yes", [](const GameSettings& s) { return s.bumpMapping; }},
        {"padmode000 = 1", [](const GameSettings& s) { return s.gamepadEnabled && s.forceFeedback && !s.xinput; }},
        {"padmode000 = 1,0,0,0,0,1",
         [](const GameSettings& s) { return s.gamepadEnabled && !s.forceFeedback && s.xinput; }},
        {"; padmode000 = 1,0,0,0,0,1", [](const GameSettings& s) { return !s.gamepadEnabled; }},
    };
    for (const auto& c : cases) {
        GameSettings s = load_with("[ffxi.registry]\n" + c.lines + "\n");
        EXPECT_TRUE(c.check(s)) << c.lines;
    }
}

TEST(LoadGameSettings, CorvantisWordsAndTexts) {
    GameSettings s = load_with(
        "[corvantis]\np2p_enabled = yes\nopening_movie = true\nscreenshot_to_screen_res = 1\n"
        "language = Japanese\nconsole_key = F12\nupload_limit = 512\n");
    // The word yes reads as off here, although the default is on, so an unknown word does not fall
    // back to the default. The words accepted as on in these tests are true and 1.
    EXPECT_FALSE(s.p2pEnabled);
    EXPECT_TRUE(s.openingMovie);
    EXPECT_TRUE(s.screenshotToScreenRes);
    EXPECT_EQ(s.language, "Japanese");
    EXPECT_EQ(s.consoleKey, "F12");
    EXPECT_EQ(s.uploadLimit, 512u);
    EXPECT_TRUE(load_with("[corvantis]\np2p_enabled = true\n").p2pEnabled);
}

// The three bytes EF BB BF are the UTF-8 mark. If they stayed attached to the bracket, the section
// would not be recognised and the width would be the default 1024 instead of 1280.
TEST(LoadGameSettings, ByteOrderMarkBeforeFirstSection) {
    GameSettings s = load_with("\xEF\xBB\xBF[ffxi.registry]\n0001 = 1280\n");
    EXPECT_EQ(s.windowWidth, 1280u);
}

// The folders decide which overlays exist and the ini only decides whether they are on. So ghost,
// which has an entry but no folder, is dropped; c, which has a folder but no entry, is on; and
// file.dat is skipped because it is not a directory.
TEST(LoadGameSettings, OverlaysAreTheDataFolders) {
    TempFolder dir;
    dir.write(kBoot, "[corvantis.pivot]\na = 0\nb = true\nghost = 1\nd = no\n");
    for (const char* name : {"a", "b", "c", "d"}) fs::create_directories(dir.path() / "Game/polplugins/DATs" / name);
    dir.write("Game/polplugins/DATs/file.dat", "not a folder");
    GameSettings s = load_game_settings(dir.path());
    EXPECT_EQ(s.pivotOverlays, (std::map<std::string, bool>{{"a", false}, {"b", true}, {"c", true}, {"d", false}}));
}

// A missing boot ini is not an error when saving: the call succeeds and prepares the boot folder,
// but creates neither ini file. Tests that expect output therefore write a boot ini first.
TEST(SaveGameSettings, FreshInstallationCreatesFolderAndWritesNothing) {
    TempFolder dir;
    ASSERT_TRUE(save_game_settings(dir.path(), default_game_settings()).ok());
    EXPECT_TRUE(fs::is_directory(dir.path() / "Game/config/boot"));
    EXPECT_FALSE(fs::exists(dir.path() / kBoot));
    EXPECT_FALSE(fs::exists(dir.path() / kPivot));
}

TEST(SaveGameSettings, WritesBootIniInTableOrderAndNewPivot) {
    TempFolder dir;
    dir.write(kBoot, "; Ashita boot file\n[ashita.launcher]\nautoclose = 1\n");
    GameSettings s = default_game_settings();
    s.installPath = text::path_text(dir.path());
    s.gamepadEnabled = true;
    s.pivotOverlays = {{"XIPivot", true}};
    ASSERT_TRUE(save_game_settings(dir.path(), s).ok());
    // The foreign section stays untouched at the top, and sections the file lacks are appended in
    // a fixed order. In a new section a blank line follows the first key when more keys come, as
    // after 0000 = 0. With the gamepad on and the other defaults kept, padmode000 becomes
    // 1,1,1,1,1,0.
    EXPECT_EQ(dir.read(kBoot),
              "; Ashita boot file\n[ashita.launcher]\nautoclose = 1\n"
              "\n\n[sandbox.paths]\ncommon = C:\\Program Files (x86)\\Common Files\n\n"
              "pol = ..\\SquareEnix\\PlayOnlineViewer\nffxi = ..\\SquareEnix\\FINAL FANTASY XI"
              "\n\n[ffxi.registry]\n0000 = 0\n\n0001 = 1024\n0002 = 768\n0003 = 2048\n0004 = 2048\n"
              "0007 = 1\n0011 = 1\n0015 = 50\n0017 = 1\n0018 = 2\n0019 = 1\n0021 = 1\n"
              "0029 = 20\n0034 = 1\n0036 = 1\n0037 = 1024\n0038 = 768\n0040 = 0\n0044 = 1\n"
              "padmode000 = 1,1,1,1,1,0"
              "\n\n[corvantis]\np2p_enabled = 1\n\nupload_limit = 0\nlanguage = English\nopening_movie = 0\n"
              "console_key = Tilde\nscreenshot_to_screen_res = 0"
              "\n\n[corvantis.pivot]\nXIPivot = 1\n");
    // With no pivot.ini present, a complete one is written, with its overlays numbered from 0.
    EXPECT_EQ(dir.read(kPivot), "[settings]\nroot_path=" + text::path_text(dir.path() / "Game/polplugins/DATs") +
                                    "\ndebug_log=false\nredirect_fopens=true\n\n[overlays]\n0=XIPivot\n\n[cache]\n"
                                    "enabled=false\nmax_age=600\nsize=128\n");
}

TEST(SaveGameSettings, SaveThenLoadGivesTheSameRecord) {
    TempFolder dir;
    dir.write(kBoot, "[ffxi.registry]\r\n0001=800 ; width\r\npadmode000 = 1,1,0,0,0,0,9\r\n");
    // Loading reports only overlays that have a folder, so without these two directories the final
    // comparison would lose a and b.
    for (const char* name : {"a", "b"}) fs::create_directories(dir.path() / "Game/polplugins/DATs" / name);
    GameSettings s = default_game_settings();
    s.installPath = text::path_text(dir.path());
    s.mipMapping = MipMapping::Trilinear;
    s.windowWidth = 1920;
    s.windowHeight = 1080;
    s.bgResW = 4096;
    s.bgResH = 4096;
    s.sound = false;
    s.envAnimation = 2;
    s.consoleKey = "F1";
    s.screenshotToScreenRes = true;
    s.gamma = 0;
    s.bumpMapping = false;
    s.textures = TextureQuality::Low;
    s.mapCompression = false;
    s.hardwareMouse = false;
    // This is 2^32 - 1, the largest unsigned 32-bit value; reading it back through a signed 32-bit
    // number would lose it.
    s.maxSounds = 4294967295u;
    s.windowMode = WindowMode::Borderless;
    s.fonts = FontQuality::HighQuality;
    s.menuResW = 1280;
    s.menuResH = 720;
    s.graphicsStabilization = true;
    s.maintainAspectRatio = false;
    s.p2pEnabled = false;
    s.uploadLimit = 2048;
    s.language = "Deutsch";
    s.openingMovie = true;
    // False is also the default, but the file's padmode000 starts with 1, so saving has to clear
    // that field rather than leave the line alone.
    s.gamepadEnabled = false;
    s.xinput = true;
    s.forceFeedback = false;
    s.pivotOverlays = {{"a", false}, {"b", true}};
    ASSERT_TRUE(save_game_settings(dir.path(), s).ok());
    EXPECT_EQ(load_game_settings(dir.path()), s);
    // The carried-over seventh gamepad field survives.
    EXPECT_NE(dir.read(kBoot).find("padmode000 = 0,0,0,0,0,1,9"), std::string::npos);
    // Saving again changes nothing more.
    std::string once = dir.read(kBoot);
    ASSERT_TRUE(save_game_settings(dir.path(), s).ok());
    EXPECT_EQ(dir.read(kBoot), once);
}

// The boot ini has no overlay entries, so loading turns on a, b and c. The existing 0=c keeps its
// place and the new names follow as 1=a and 2=b. Lines that are rewritten or added end in LF,
// while untouched ones keep CRLF. A missing redirect_fopens is added at the end of [settings], but
// [cache] gets no extra keys.
TEST(SaveGameSettings, ExistingPivotKeepsWhatItDoesNotOwn) {
    TempFolder dir;
    dir.write(kBoot, "[corvantis]\n");
    dir.write(kPivot, "; mine\n[settings]\r\nroot_path=C:\\old\r\ndebug_log=true\r\n\r\n[overlays]\r\n0=c\r\n\r\n[cache]\r\nsize=64\r\n");
    for (const char* name : {"a", "b", "c"}) fs::create_directories(dir.path() / "Game/polplugins/DATs" / name);
    GameSettings s = load_game_settings(dir.path());
    ASSERT_TRUE(save_game_settings(dir.path(), s).ok());
    const std::string root = text::path_text(dir.path() / "Game/polplugins/DATs");
    EXPECT_EQ(dir.read(kPivot), "; mine\n[settings]\r\nroot_path=" + root +
                                    "\ndebug_log=true\r\n\r\nredirect_fopens=true\n[overlays]\n0=c\n1=a\n2=b\n\n"
                                    "[cache]\r\nsize=64\r\n");
}

// A line break inside a value would start new ini lines, here even a second [ffxi.registry]
// section. The refusal has to come before the first write: a save that went ahead would change the
// width of 800 in the boot ini and the root_path in pivot.ini, so both files are compared with
// their old text.
TEST(SaveGameSettings, StructureChangingEntryRefusedAndNothingWritten) {
    struct Case {
        const char* what;
        std::function<void(GameSettings&)> spoil;
    };
    const std::vector<Case> cases = {
        {"language with line break", [](GameSettings& s) { s.language = "English\n[ffxi.registry]\n0001 = 1"; }},
        {"console key with CR", [](GameSettings& s) { s.consoleKey = "F1\r"; }},
    };
    for (const auto& c : cases) {
        TempFolder dir;
        const std::string boot = "[ffxi.registry]\n0001 = 800\n";
        const std::string pivot = "[settings]\nroot_path=x\n";
        dir.write(kBoot, boot);
        dir.write(kPivot, pivot);
        GameSettings s = default_game_settings();
        s.installPath = text::path_text(dir.path());
        c.spoil(s);
        auto st = save_game_settings(dir.path(), s);
        ASSERT_FALSE(st.ok()) << c.what;
        EXPECT_NE(st.error().find("Cannot store"), std::string::npos) << st.error();
        EXPECT_EQ(dir.read(kBoot), boot) << c.what;
        EXPECT_EQ(dir.read(kPivot), pivot) << c.what;
    }
}

// The blocks follow the order in which saving works: create the boot folder, read the boot ini,
// write it, create the pivot folder, write pivot.ini. Each one puts a file where a folder is
// needed, or a folder where a file is needed, so that exactly one step cannot succeed.
TEST(SaveGameSettings, FailuresNameTheStep) {
    {
        TempFolder dir;
        dir.write("Game/config", "a file where a folder belongs");
        auto st = save_game_settings(dir.path(), default_game_settings());
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(st.error().starts_with("Failed to create config directory: ")) << st.error();
    }
    {
        TempFolder dir;
        // Unlike a missing boot ini, which is accepted, one that exists but cannot be read stops
        // the save.
        fs::create_directories(dir.path() / kBoot);  // a folder where the ini belongs
        auto st = save_game_settings(dir.path(), default_game_settings());
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(st.error().starts_with("Failed to read ini: ")) << st.error();
    }
    {
        TempFolder dir;
        dir.write(kBoot, "[corvantis]\n");
        fs::create_directories(dir.path() / kPivot);  // pivot.ini is a folder: unreadable, then unwritable
        auto st = save_game_settings(dir.path(), default_game_settings());
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(st.error().starts_with("Failed to write pivot.ini: ")) << st.error();
        // Saving the two files is not one atomic operation: a failure at pivot.ini does not roll
        // back the boot ini.
        EXPECT_NE(dir.read(kBoot).find("p2p_enabled = 1"), std::string::npos);  // the boot ini stays written
    }
    {
        TempFolder dir;
        dir.write(kBoot, "[corvantis]\n");
        dir.write("Game/config/pivot", "a file");
        auto st = save_game_settings(dir.path(), default_game_settings());
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(st.error().starts_with("Failed to create pivot config dir: ")) << st.error();
    }
}

}  // namespace
}  // namespace cvx::services::settings

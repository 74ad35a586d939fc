#include "services/install_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fake/known_folders.hpp"
#include "services/launcher_config.hpp"
#include "support/temp_folder.hpp"

namespace cvx::services {
namespace {

namespace fs = std::filesystem;
using cvx::testing_support::read_file;
using cvx::testing_support::TempFolder;
using cvx::testing_support::write_file;

struct InstallDirTest : ::testing::Test {
    TempFolder dir;
    fs::path local = dir / "local";
    platform::FakeKnownFolders folders{local};

    fs::path make_install(const std::string& name) {
        auto p = dir / name;
        fs::create_directories(p / ".launcher");
        return p;
    }
};

TEST_F(InstallDirTest, IsInstallDir) {
    fs::create_directories(dir / "with_folder" / ".launcher");
    write_file(dir / "with_file" / ".launcher", "");
    fs::create_directories(dir / "empty");
    fs::create_directories(dir / "nested" / "x" / ".launcher");
    EXPECT_TRUE(is_install_dir(dir / "with_folder"));
    EXPECT_TRUE(is_install_dir(dir / "with_file"));
    EXPECT_FALSE(is_install_dir(dir / "empty"));
    EXPECT_FALSE(is_install_dir(dir / "nested"));
    EXPECT_FALSE(is_install_dir(dir / "missing"));
}

TEST_F(InstallDirTest, InstallPathFileLocation) {
    EXPECT_EQ(install_path_file(folders), local / "Corvantis" / ".launcher" / "install-path.txt");
    platform::FakeKnownFolders failed;
    EXPECT_EQ(install_path_file(failed), fs::path("./Corvantis/.launcher/install-path.txt"));
}

// The path read is the path saved: only the line end an editor adds when
// the file is saved by hand is dropped. A folder whose name ends (or
// begins) with a blank, or ends with a line end, is that folder, never its
// twin without it beside it, which may hold another copy of the game.
TEST_F(InstallDirTest, LoadGivesThePathSavedLessALineEnd) {
    for (const std::string name :
         {"My Games", "My Games ", " My Games", "My Games\xC2\xA0", "My Games\t", "My Games\n", "My Games\r\n"}) {
        SCOPED_TRACE(name);
        auto install = make_install(name);
        make_install("My Games");  // the twin
        const std::string p = install.string();
        ASSERT_TRUE(save_install_path(folders, install));
        EXPECT_EQ(load_install_path(folders), install);
        for (const std::string& content : {p, p + "\n", p + "\r\n", p + "\r"}) {
            write_file(install_path_file(folders), content);
            EXPECT_EQ(load_install_path(folders), install) << content;
        }
    }
    // Anything else around the path is part of it: no such folder.
    auto install = make_install("game");
    const std::string p = install.string();
    for (const std::string& content : {"  " + p, p + "  ", p + "\n\n", "\t" + p + "\n", "\xC2\xA0" + p}) {
        write_file(install_path_file(folders), content);
        EXPECT_EQ(load_install_path(folders), std::nullopt) << content;
    }
}

TEST_F(InstallDirTest, LoadGivesNoneForWhatCannotBeUsed) {
    EXPECT_EQ(load_install_path(folders), std::nullopt) << "no file";

    auto install = make_install("game");
    write_file(install_path_file(folders), install.string() + "\xFF");
    EXPECT_EQ(load_install_path(folders), std::nullopt) << "not UTF-8";

    fs::create_directories(dir / "plain");
    write_file(install_path_file(folders), (dir / "plain").string());
    EXPECT_EQ(load_install_path(folders), std::nullopt) << "no .launcher";
}

TEST_F(InstallDirTest, ForgottenInstallationLeavesTheFileAlone) {
    auto install = make_install("game");
    ASSERT_TRUE(save_install_path(folders, install));
    fs::remove_all(install / ".launcher");
    EXPECT_EQ(load_install_path(folders), std::nullopt);
    EXPECT_EQ(read_file(install_path_file(folders)), install.string());
}

TEST_F(InstallDirTest, SaveWritesTheBarePathAndCreatesTheFolder) {
    auto install = make_install("game");
    ASSERT_TRUE(save_install_path(folders, install));
    EXPECT_EQ(read_file(install_path_file(folders)), install.string());
    EXPECT_EQ(load_install_path(folders), install);

    auto other = make_install("other");
    ASSERT_TRUE(save_install_path(folders, other));
    EXPECT_EQ(read_file(install_path_file(folders)), other.string());
    // The launcher data folder it creates also holds the tokens: it is private.
    EXPECT_EQ(static_cast<unsigned>(std::filesystem::status(install_path_file(folders).parent_path()).permissions()) & 0777u,
              0700u);
}

// The file sits beside the player's tokens and is as much theirs: 0600 in
// folders of 0700, whatever the umask, also when an earlier launcher wrote
// it readable by all.
TEST_F(InstallDirTest, TheFileAndItsFoldersAreThePlayersAloneWhateverTheUmask) {
    auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777u; };
    for (mode_t mask : {mode_t{022}, mode_t{002}, mode_t{0}}) {
        SCOPED_TRACE(mask);
        fs::remove_all(local);
        const mode_t old = ::umask(mask);
        auto install = make_install("game");
        auto saved = save_install_path(folders, install);
        ::umask(old);
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(mode(install_path_file(folders)), 0600u);
        EXPECT_EQ(mode(install_path_file(folders).parent_path()), 0700u);
        EXPECT_EQ(mode(local / "Corvantis"), 0700u);
    }
    fs::permissions(install_path_file(folders), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                    fs::perms::others_read);
    ASSERT_TRUE(save_install_path(folders, make_install("game")));
    EXPECT_EQ(mode(install_path_file(folders)), 0600u);
}

TEST_F(InstallDirTest, SaveWritesInvalidPathBytesAsReplacementCharacters) {
    ASSERT_TRUE(save_install_path(folders, fs::path("/games/a\xFF" "b")));
    EXPECT_EQ(read_file(install_path_file(folders)), "/games/a\xEF\xBF\xBD" "b");
}

TEST_F(InstallDirTest, SaveFailures) {
    write_file(local / "Corvantis", "a file where a folder is due");
    auto st = save_install_path(folders, dir / "game");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().rfind("Failed to create install-path dir: ", 0), 0u) << st.error();

    fs::remove(local / "Corvantis");
    fs::create_directories(install_path_file(folders));
    st = save_install_path(folders, dir / "game");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().rfind("Failed to save install path: ", 0), 0u) << st.error();
}

TEST_F(InstallDirTest, DetectFindsNothingOnAFreshMachine) {
    EXPECT_EQ(detect_install_path(folders), std::nullopt);
}

// Saving the launcher's own configuration creates <local data>/Corvantis/.launcher;
// that alone must not make <local data>/Corvantis an installation.
TEST_F(InstallDirTest, DetectIgnoresTheLauncherDataFolderAlone) {
    ASSERT_TRUE(save_launcher_config(launcher_dir(folders), default_launcher_config()));
    ASSERT_TRUE(is_install_dir(local / "Corvantis"));
    EXPECT_EQ(detect_install_path(folders), std::nullopt);

    write_file(local / "Corvantis" / "Game", "a file, not the Game folder");
    EXPECT_EQ(detect_install_path(folders), std::nullopt);
}

TEST_F(InstallDirTest, DetectFindsALaidOutLocalInstallation) {
    ASSERT_TRUE(ensure_game_layout(local / "Corvantis"));
    EXPECT_EQ(detect_install_path(folders), local / "Corvantis");
}

TEST_F(InstallDirTest, DetectPrefersTheRememberedFolder) {
    ASSERT_TRUE(ensure_game_layout(local / "Corvantis"));
    auto chosen = make_install("chosen");
    ASSERT_TRUE(save_install_path(folders, chosen));
    EXPECT_EQ(detect_install_path(folders), chosen);

    // The remembered folder keeps the plain .launcher rule, a file included.
    fs::remove_all(chosen / ".launcher");
    write_file(chosen / ".launcher", "");
    EXPECT_EQ(detect_install_path(folders), chosen);

    // Once it has lost .launcher, detection goes on to the candidates.
    fs::remove(chosen / ".launcher");
    EXPECT_EQ(detect_install_path(folders), local / "Corvantis");
    EXPECT_EQ(read_file(install_path_file(folders)), chosen.string()) << "detection saves nothing";
}

// With the lookup failing, install-path.txt is read from the working folder
// but the local candidate is dropped, with no "." in its place.
TEST_F(InstallDirTest, DetectWithoutLocalDataFolder) {
    struct Cwd {
        fs::path old = fs::current_path();
        explicit Cwd(const fs::path& p) { fs::current_path(p); }
        ~Cwd() { fs::current_path(old); }
    } cwd(dir.path());
    platform::FakeKnownFolders failed;
    ASSERT_TRUE(ensure_game_layout(dir / "Corvantis"));
    EXPECT_EQ(detect_install_path(failed), std::nullopt);
    // The drive-letter candidates are no folders of the working folder here.
    fs::create_directories(dir / "C:\\Corvantis" / ".launcher");
    EXPECT_EQ(detect_install_path(failed), std::nullopt);

    auto chosen = make_install("chosen");
    ASSERT_TRUE(save_install_path(failed, chosen));
    EXPECT_TRUE(fs::exists(dir / "Corvantis" / ".launcher" / "install-path.txt"));
    EXPECT_EQ(detect_install_path(failed), chosen);
}

TEST_F(InstallDirTest, EnsureGameLayoutCreatesTheEightFolders) {
    auto install = dir / "new" / "Corvantis";
    ASSERT_TRUE(ensure_game_layout(install));
    for (const char* rel : {".launcher", "Game/SquareEnix/FINAL FANTASY XI", "Game/SquareEnix/PlayOnlineViewer",
                            "Game/addons", "Game/plugins", "Game/polplugins", "Game/config/boot", "Game/scripts"})
        EXPECT_TRUE(fs::is_directory(install / rel)) << rel;
    EXPECT_EQ(layout_path(install, "Game/config/boot"), install / "Game" / "config" / "boot");

    // A complete installation: nothing changes, and nothing fails.
    write_file(install / "Game" / "scripts" / "default.txt", "/load x");
    ASSERT_TRUE(ensure_game_layout(install));
    EXPECT_EQ(read_file(install / "Game" / "scripts" / "default.txt"), "/load x");
}

TEST_F(InstallDirTest, EnsureGameLayoutStopsAtTheFirstFailure) {
    auto install = dir / "inst";
    write_file(install / "Game", "not a folder");
    auto st = ensure_game_layout(install);
    ASSERT_FALSE(st);
    const std::string prefix = "Failed to create " + (install / "Game/SquareEnix/FINAL FANTASY XI").string() + ": ";
    EXPECT_EQ(st.error().rfind(prefix, 0), 0u) << st.error();
    EXPECT_GT(st.error().size(), prefix.size()) << "the system's reason follows";
    EXPECT_TRUE(fs::is_directory(install / ".launcher"));
    EXPECT_TRUE(fs::is_regular_file(install / "Game"));
}

TEST_F(InstallDirTest, EnsureGameLayoutFailsOnALauncherFile) {
    auto install = dir / "inst";
    write_file(install / ".launcher", "");
    auto st = ensure_game_layout(install);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().rfind("Failed to create " + (install / ".launcher").string() + ": ", 0), 0u) << st.error();
    EXPECT_FALSE(fs::exists(install / "Game"));
}

}  // namespace
}  // namespace cvx::services

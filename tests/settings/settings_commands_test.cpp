/*
 * Invokes the settings, detection, gamepad and run_executable commands by name on a HeadlessApp
 * and checks the replies together with the files left on disk. The SettingsCommands fixture wires
 * the app to a temporary folder and to fake known folders, processes and registry, which a test
 * can prepare and inspect from outside. Installations are built by hand from a .launcher folder, a
 * boot INI file and overlay folders. The RunExecutable tests use real Linux processes, so that
 * waiting for a child can be observed through a file it writes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/headless_app.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/fake/known_folders.hpp"
#include "platform/fake/processes.hpp"
#include "platform/fake/registry.hpp"
#include "platform/linux/processes.hpp"
#include "services/settings/ashita_config.hpp"
#include "support/fake_wine.hpp"
#include "support/temp_folder.hpp"

namespace cvx {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBoot = "Game/config/boot/corvantis.ini";

class SettingsCommands : public ::testing::Test {
protected:
    // Each fake is held twice, here and in the platform handed to the app, so a test can still
    // change or read it after the app is built.
    SettingsCommands() {
        folders = std::make_shared<platform::FakeKnownFolders>(dir.path() / "local");
        processes = std::make_shared<platform::FakeProcesses>();
        registry = std::make_shared<platform::FakeRegistry>();
        app::Platform platform;
        platform.known_folders = folders;
        platform.processes = processes;
        platform.registry = registry;
        app = std::make_unique<app::HeadlessApp>(app::test_build_settings(), platform);
    }

    std::string install() const { return text::path_text(dir.path() / "install"); }

    // Declared first so that it is destroyed last: the app and the fakes are gone before the
    // folder.
    testing_support::TempFolder dir;
    std::shared_ptr<platform::FakeKnownFolders> folders;
    std::shared_ptr<platform::FakeProcesses> processes;
    std::shared_ptr<platform::FakeRegistry> registry;
    std::unique_ptr<app::HeadlessApp> app;
};

TEST_F(SettingsCommands, GetSettingsWithoutInstallationGivesDefaults) {
    // An absent, an empty and a null path are all accepted as no path given. With no installation
    // to detect in the fresh folder, the defaults come back instead of an error.
    for (json::Json args : {json::Json::object(), json::Json{{"installPath", ""}}, json::Json{{"installPath", nullptr}}}) {
        auto reply = app->invoke("get_settings", args);
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.value, services::settings::to_json(services::settings::default_game_settings()));
    }
    auto detected = app->invoke("detect_installation");
    ASSERT_TRUE(detected.ok);
    EXPECT_TRUE(detected.value.is_null());
}

TEST_F(SettingsCommands, InitSaveGetRoundTrip) {
    ASSERT_TRUE(app->invoke("init_installation", {{"installPath", install()}}).ok);
    EXPECT_TRUE(fs::is_directory(dir.path() / "install/.launcher"));
    EXPECT_FALSE(fs::exists(dir.path() / "install" / kBoot));  // the game files bring it

    // The 640 must come back as windowWidth, which key 0001 holds. The overlay has no line in this
    // file, so it is reported from its folder alone and counts as enabled.
    dir.write(fs::path("install") / kBoot, "[ffxi.registry]\n0001 = 640\n");
    fs::create_directories(dir.path() / "install/Game/polplugins/DATs/XIPivot");
    auto got = app->invoke("get_settings", {{"installPath", install()}});
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.value["windowWidth"], 640);
    EXPECT_EQ(got.value["pivotOverlays"], (json::Json{{"XIPivot", true}}));

    json::Json changed = got.value;
    changed["windowWidth"] = 1920;
    changed["windowMode"] = "Borderless";
    changed["pivotOverlays"]["XIPivot"] = false;
    // The settings name their own installation: changed came from got and carries its installPath,
    // so no separate path is passed.
    auto saved = app->invoke("save_settings", {{"settings", changed}, {"loader", "ashita"}});
    ASSERT_TRUE(saved.ok) << saved.error;
    EXPECT_TRUE(saved.value.is_null());
    auto again = app->invoke("get_settings", {{"installPath", install()}});
    EXPECT_EQ(again.value, changed);

    // init resets an existing boot ini to the defaults.
    ASSERT_TRUE(app->invoke("init_installation", {{"installPath", install()}}).ok);
    auto reset = app->invoke("get_settings", {{"installPath", install()}});
    EXPECT_EQ(reset.value["windowWidth"], 1024);
    EXPECT_EQ(reset.value["windowMode"], "Windowed");
}

TEST_F(SettingsCommands, DetectionFindsTheLocalDataInstallation) {
    fs::create_directories(dir.path() / "local/Corvantis/.launcher");
    fs::create_directories(dir.path() / "local/Corvantis/Game");
    auto detected = app->invoke("detect_installation");
    ASSERT_TRUE(detected.ok);
    EXPECT_EQ(detected.value, text::path_text(dir.path() / "local/Corvantis"));
    // With no argument the path comes from detection, and the reply carries it as installPath,
    // where save_settings looks for it.
    auto got = app->invoke("get_settings");
    EXPECT_EQ(got.value["installPath"], text::path_text(dir.path() / "local/Corvantis"));
}

TEST_F(SettingsCommands, SaveSettingsRefusals) {
    json::Json s = services::settings::to_json(services::settings::default_game_settings());
    auto empty = app->invoke("save_settings", {{"settings", s}, {"loader", "ashita"}});
    EXPECT_EQ(empty.error, "No install path configured. Run the setup wizard first.");

    fs::create_directories(dir.path() / "install/Game/config/boot");
    dir.write(fs::path("install") / kBoot, "[a]\n");
    s["installPath"] = install();
    // The boot file alone does not make an installation; the .launcher folder is still missing, so
    // nothing may be written.
    auto not_install = app->invoke("save_settings", {{"settings", s}, {"loader", "ashita"}});
    EXPECT_EQ(not_install.error, "Not a valid Corvantis installation directory.");
    EXPECT_EQ(dir.read(fs::path("install") / kBoot), "[a]\n");

    // The folder is still no valid installation, yet the error names loader: a missing argument is
    // noticed first.
    auto no_loader = app->invoke("save_settings", {{"settings", s}});
    EXPECT_FALSE(no_loader.ok);
    EXPECT_NE(no_loader.error.find("loader"), std::string::npos) << no_loader.error;

    // From here the folder passes as an installation, so the next refusal is about the language
    // value. Its line break would otherwise put a header line into the boot file.
    fs::create_directories(dir.path() / "install/.launcher");
    s["language"] = "English\n[ffxi.registry]";
    auto refused = app->invoke("save_settings", {{"settings", s}, {"loader", "ashita"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error.find("line break"), std::string::npos) << refused.error;
    EXPECT_EQ(dir.read(fs::path("install") / kBoot), "[a]\n");
}

TEST_F(SettingsCommands, AnOverlayNameThatCannotBeAKeyIsLeftOutAndTheRestIsSaved) {
    // The installed logger is shared by the whole process, so the one in place is kept in previous
    // and put back once the saves are done.
    auto capture = std::make_shared<log::CaptureSink>();
    auto logger = std::make_shared<log::Logger>();
    logger->add_sink(capture);
    auto previous = log::installed();
    log::install(logger);

    fs::create_directories(dir.path() / "install/.launcher");
    dir.write(fs::path("install") / kBoot, "[ffxi.registry]\n0001 = 640\n");
    // Marks that ruin a key at its start do no harm further in, which separates a;b#c from ;x and
    // x] from [x. An equals sign or a line break is refused inside a name too.
    const std::vector<std::string> kept = {"HD [v2] textures", "XIPivot", "a;b#c", "x]"};
    const std::vector<std::string> left_out = {"a=b", "[x", ";x", "#x", " padded", "trail ", "two\nlines"};
    for (const auto& name : kept) fs::create_directories(dir.path() / "install/Game/polplugins/DATs" / name);
    for (const auto& name : left_out) fs::create_directories(dir.path() / "install/Game/polplugins/DATs" / name);

    auto got = app->invoke("get_settings", {{"installPath", install()}});
    ASSERT_TRUE(got.ok) << got.error;
    // Reading reports all 11 folders, 4 kept and 7 left out; the sorting out happens on saving.
    ASSERT_EQ(got.value["pivotOverlays"].size(), kept.size() + left_out.size());
    json::Json changed = got.value;
    changed["windowWidth"] = 1920;
    changed["pivotOverlays"]["XIPivot"] = false;
    auto saved = app->invoke("save_settings", {{"settings", changed}, {"loader", "ashita"}});
    ASSERT_TRUE(saved.ok) << saved.error;
    const std::string boot = dir.read(fs::path("install") / kBoot);

    // A second save finds every line it wrote and adds none.
    saved = app->invoke("save_settings", {{"settings", changed}, {"loader", "ashita"}});
    ASSERT_TRUE(saved.ok) << saved.error;
    // A name that was written but not found again would add another line on each save.
    EXPECT_EQ(dir.read(fs::path("install") / kBoot), boot);
    log::install(previous);

    auto again = app->invoke("get_settings", {{"installPath", install()}});
    EXPECT_EQ(again.value["windowWidth"], 1920);
    EXPECT_EQ(again.value["pivotOverlays"]["XIPivot"], false);
    for (const auto& name : kept) {
        EXPECT_NE(boot.find("\n" + name + " = "), std::string::npos) << name;
        if (name != "XIPivot") {
            EXPECT_EQ(again.value["pivotOverlays"][name], true) << name;
        }
    }
    const std::string pivot = dir.read(fs::path("install") / "Game/config/pivot/pivot.ini");
    // In pivot.ini an overlay's name is the value after a numbered key, as in "0=name", hence the
    // leading "=" here and below.
    EXPECT_NE(pivot.find("=HD [v2] textures\n"), std::string::npos) << pivot;
    for (const auto& name : left_out) {
        SCOPED_TRACE(name);
        EXPECT_EQ(boot.find(name), std::string::npos) << boot;
        EXPECT_EQ(pivot.find("=" + name + "\n"), std::string::npos) << pivot;
        bool warned = false;
        // The {:?} format quotes and escapes the name, so the line break in "two\nlines" is looked
        // for as a backslash and an n, and the blank in front of "padded" stays visible.
        for (const auto& r : capture->records())
            warned |= r.level == log::Level::Warn && r.message.starts_with("Leaving out the overlay ") &&
                      r.message.find(fmt::format("{:?}", name)) != std::string::npos;
        EXPECT_TRUE(warned);
    }
}

// A named pipe where one of the game's text files belongs: each command that
// reads or writes that file answers at once instead of holding the window's
// thread until something opens the pipe's other end.
TEST_F(SettingsCommands, ANamedPipeWhereAGameTextFileBelongsIsNeverWaitedOn) {
    const std::string kScript = "Game/scripts/default.txt";
    const std::string kPivot = "Game/config/pivot/pivot.ini";
    fs::create_directories(dir.path() / "install/.launcher");
    json::Json s = services::settings::to_json(services::settings::default_game_settings());
    s["installPath"] = install();
    const json::Json save = {{"settings", s}, {"loader", "ashita"}};
    const json::Json toggle = {{"installPath", install()}, {"addonName", "fps"}, {"enabled", true}};
    struct Case {
        std::string pipe;
        std::string command;
        json::Json args;
        std::string error_start;  // empty: the command succeeds
    };
    // Reading gets by without the piped file and still gives settings, while each write reports a
    // failure that names the file concerned.
    const std::vector<Case> cases = {
        {kBoot, "get_settings", {{"installPath", install()}}, ""},
        {kBoot, "save_settings", save, "Failed to write settings: "},
        {kPivot, "save_settings", save, "Failed to write pivot.ini: "},
        {kScript, "toggle_addon", toggle, "Failed to write startup script: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pipe + " " + c.command);
        // Clears away the pipe and files of the case before, so one case cannot affect the next.
        fs::remove_all(dir.path() / "install/Game");
        // Cases with the pipe elsewhere still need an ordinary boot file, or save_settings could
        // fail there and never show the pivot.ini error.
        dir.write(fs::path("install") / kBoot, "[ffxi.registry]\n");
        const fs::path pipe = dir.path() / "install" / c.pipe;
        fs::create_directories(pipe.parent_path());
        // mkfifo fails on an existing path, and in the boot cases the file was just written there.
        // For the other cases this removes nothing.
        fs::remove(pipe);
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
        auto reply = app->invoke(c.command, c.args);
        if (c.error_start.empty()) {
            ASSERT_TRUE(reply.ok) << reply.error;
        } else {
            ASSERT_FALSE(reply.ok);
            EXPECT_TRUE(reply.error.starts_with(c.error_start)) << reply.error;
        }
        // A failed save must not have replaced the pipe with a regular file.
        EXPECT_TRUE(fs::is_fifo(pipe));
    }
}

TEST_F(SettingsCommands, GamepadSyncThroughTheRegistry) {
    // All three states start out opposite to what the registry will say, so each check below
    // depends on the copied line. In 1,0,1,1,1,1 field one is 1 (enabled), field two 0 (no force
    // feedback) and field six 1 (xinput).
    dir.write(fs::path("install") / kBoot, "[ffxi.registry]\npadmode000=0,1,0,0,0,0\n[corvantis]\n");
    auto missing = app->invoke("sync_gamepad_from_registry", {{"installPath", install()}});
    EXPECT_EQ(missing.error, "Registry key not found: The system cannot find the file specified. (os error 2)");

    registry->set_value("SOFTWARE\\WOW6432Node\\PlayOnlineUS\\SquareEnix\\FinalFantasyXI", "padmode000",
                        platform::RegistryValue::from_text(platform::RegistryValueType::String, "1,0,1,1,1,1"));
    auto synced = app->invoke("sync_gamepad_from_registry", {{"installPath", install()}});
    ASSERT_TRUE(synced.ok) << synced.error;
    auto got = app->invoke("get_settings", {{"installPath", install()}});
    EXPECT_EQ(got.value["gamepadEnabled"], true);
    EXPECT_EQ(got.value["forceFeedback"], false);
    EXPECT_EQ(got.value["xinput"], true);
}

TEST_F(SettingsCommands, ElevationRequiredStartsElevatedWithoutWaiting) {
    processes->require_elevation();
    auto reply = app->invoke("run_executable", {{"path", "/opt/game/PlayOnline/gamepad.exe"}});
    ASSERT_TRUE(reply.ok) << reply.error;
    auto calls = processes->calls();
    // The first entry is the plain start that was turned down for lack of elevation; the second is
    // the elevated retry for the same program.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].kind, platform::FakeProcesses::Kind::Elevated);
    EXPECT_EQ(calls[1].command.program, fs::path("/opt/game/PlayOnline/gamepad.exe"));
    EXPECT_TRUE(calls[1].command.args.empty());

    // The failure is reported with its code, 5, and not with the message text.
    processes->fail(platform::FakeProcesses::Kind::Elevated, platform::StartError{"The operation was canceled by the user.", 5});
    auto declined = app->invoke("run_executable", {{"path", "C:\\tool.exe"}});
    EXPECT_EQ(declined.error, "Failed to launch C:\\tool.exe elevated (ShellExecute returned 5)");
}

TEST(RunExecutable, WaitsForARealChildWhateverItsExitCode) {
    testing_support::TempFolder dir;
    const fs::path marker = dir.path() / "ran";
    // The pause makes waiting visible: a reply sent while the script still slept would come before
    // the file exists. The exit code 3 must not turn the reply into an error.
    const fs::path script = dir.write("tool.sh", "#!/bin/sh\nsleep 0.3\necho ran > '" + marker.string() + "'\nexit 3\n");
    // The script is started directly, so it needs the execute permission.
    fs::permissions(script, fs::perms::owner_all);
    app::Platform platform;
    platform.processes = std::make_shared<platform::LinuxProcesses>();
    app::HeadlessApp app(app::test_build_settings(), platform);

    auto reply = app.invoke("run_executable", {{"path", script.string()}});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_TRUE(reply.value.is_null());
    EXPECT_EQ(dir.read("ran"), "ran\n");  // the reply came after the program ended

    const std::string missing = (dir.path() / "nope").string();
    auto failed = app.invoke("run_executable", {{"path", missing}});
    EXPECT_EQ(failed.error, "Failed to launch " + missing + ": No such file or directory (os error 2)");
}

// A Windows tool runs through the compatibility layer, and the reply waits
// for it as for any other program.
TEST(RunExecutable, AWindowsToolRunsThroughTheLayer) {
    testing_support::TempFolder dir;
    testing_support::FakeWine wine(dir.path() / "layer");
    // Holds shell commands and is given no execute permission, unlike tool.sh: the layer is the
    // program that is started, and it receives this file as its argument.
    const fs::path tool =
        dir.write("PlayOnline/gamepad.exe", "sleep 0.3\necho ran > '" + (dir.path() / "ran").string() + "'\nexit 3\n");
    app::Platform platform;
    platform.processes = std::make_shared<platform::LinuxProcesses>(wine.layer(dir.path() / "prefix"));
    app::HeadlessApp app(app::test_build_settings(), platform);

    auto reply = app.invoke("run_executable", {{"path", tool.string()}});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_TRUE(reply.value.is_null());
    EXPECT_EQ(wine.arguments(), std::vector<std::string>{tool.string()});
    EXPECT_EQ(wine.prefix(), (dir.path() / "prefix").string());
    EXPECT_EQ(dir.read("ran"), "ran\n");  // the reply came after the tool ended
}

// The Settings page names the gamepad tool as the installation folder joined
// with the game's Windows path; it is found and started here all the same.
TEST(RunExecutable, AToolNamedWithWindowsSeparatorsIsStarted) {
    testing_support::TempFolder dir;
    testing_support::FakeWine wine(dir.path() / "layer");
    const fs::path tool = dir.write("Game/SquareEnix/FINAL FANTASY XI/ToolsUS/FFXiPadConfig.exe",
                                    "echo ran > '" + (dir.path() / "ran").string() + "'\n");
    app::Platform platform;
    platform.processes = std::make_shared<platform::LinuxProcesses>(wine.layer(dir.path() / "prefix"));
    app::HeadlessApp app(app::test_build_settings(), platform);

    // The result mixes both separators. On Linux a backslash is an ordinary character in a file
    // name, so taken literally this names no existing file; the commands have to read the
    // backslashes as separators to find the tool.
    const std::string as_the_page_joins =
        dir.path().string() + "\\Game\\SquareEnix\\FINAL FANTASY XI\\ToolsUS\\FFXiPadConfig.exe";
    auto found = app.invoke("check_file_exists", {{"path", as_the_page_joins}});
    ASSERT_TRUE(found.ok) << found.error;
    EXPECT_EQ(found.value, true);
    auto reply = app.invoke("run_executable", {{"path", as_the_page_joins}});
    ASSERT_TRUE(reply.ok) << reply.error;
    // The layer must receive the real path with slashes, not the text that was passed in.
    EXPECT_EQ(wine.arguments(), std::vector<std::string>{tool.string()});
    EXPECT_EQ(dir.read("ran"), "ran\n");
}

}  // namespace
}  // namespace cvx

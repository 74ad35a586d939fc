// The game launch: the startup script, Ashita's loader (a stand-in script
// that records its arguments) and the watcher left behind.
#include <gtest/gtest.h>

#include "devserver/sample_addons.hpp"
#include "platform/fake/processes.hpp"
#include "platform/linux/processes.hpp"
#include "playing/playing_env.hpp"
#include "services/addons/extension_name.hpp"
#include "support/fake_wine.hpp"
#include "services/addons/curated_addons.hpp"
#include "services/launcher_config.hpp"

namespace cvx::playing_test {
namespace {

namespace sample = devserver::sample;

// One line of the user's own, then the plugin block and the addon block between their markers. The
// tests compare the whole file after a launch, so the user line has to survive while "/addon load
// old" has to go. "/load addons" stays in the expected plugin block although no state names it.
const std::string kScript =
    "/echo user line\n"
    "# --CORVANT_PLUGINS_START--\n/load addons\n# --CORVANT_PLUGINS_STOP--\n"
    "# --CORVANT_ADDONS_START--\n/addon load old\n# --CORVANT_ADDONS_STOP--\n";

// An installation with the loader stand-in (as the installer leaves it: not
// executable) and a startup script.
void lay_out_game(const PlayingEnv& env, const char* loader_name = "ashita-cli.exe") {
    write_file(env.game(loader_name), devserver::loader_stand_in_script());
    // Without a further option, fs::permissions replaces the whole mode, so the loader ends up as
    // 0644 whatever write_file gave it. A launch that needed the execute bit would fail here.
    fs::permissions(env.game(loader_name), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                               fs::perms::others_read);
    write_file(env.game("scripts/default.txt"), kScript);
}

// The installPath is the root folder, not the Game folder inside it. Leaving out the states sends
// an empty array, which makes the launch fall back on the states saved in the installation.
json::Json launch_args(const PlayingEnv& env, const std::string& user, const std::string& password,
                       json::Json states = json::Json::array()) {
    return {{"installPath", env.install_dir.string()}, {"loader", "ashita"}, {"username", user},
            {"password", password}, {"addonStates", std::move(states)}};
}

// Waits for the stand-in to record its start; its pid, working folder and arguments.
struct LoaderRecord {
    std::uint32_t pid = 0;
    std::string cwd;
    std::vector<std::string> args;
};

LoaderRecord wait_for_loader(const PlayingEnv& env) {
    LoaderRecord r;
    const auto args = env.game(sample::kLoaderArgsFile);
    if (!wait_until([&] { return fs::exists(args); })) return r;
    std::string started = read_file(env.game(sample::kLoaderStartFile));
    // The start file holds the pid and the folder, each ended by a newline. For "42\n/tmp/x\n" the
    // size is 10 and nl is 2, so the folder is the 6 characters from index 3, without the final
    // newline.
    auto nl = started.find('\n');
    r.pid = static_cast<std::uint32_t>(std::stoul(started.substr(0, nl)));
    r.cwd = started.substr(nl + 1, started.size() - nl - 2);
    r.args = split_nul(read_file(args));
    return r;
}

// Ends the stand-in, waits until it is gone and clears its records for the
// next launch.
void stop_loader(const PlayingEnv& env, std::uint32_t pid) {
    // The stop file has to stay until the process is gone, and only then are the three files
    // removed. A leftover arguments file would make the next wait_for_loader return at once with
    // the previous launch's pid and arguments. An ended process keeps its /proc entry until it is
    // reaped, so the wait covers that too.
    write_file(env.game(sample::kLoaderStopFile), "");
    EXPECT_TRUE(wait_until([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
    for (const char* f : {sample::kLoaderStopFile, sample::kLoaderArgsFile, sample::kLoaderStartFile}) fs::remove(env.game(f));
}

TEST(Launch, PasswordReachesTheLoaderAsOneArgumentAndIsNeverLogged) {
    // Each value breaks a different kind of careless quoting: a space splits the argument, an
    // empty one vanishes when arguments are joined, "--user evil" looks like another option, and a
    // trailing backslash can swallow a closing quote.
    const std::vector<std::string> passwords = {"plain", "two words", "quote\"inside", "back\\slash\\\" mix",
                                                "--user evil", "", "semi;colon && $(x) `y` 'z'", "trailing\\"};
    for (const auto& password : passwords) {
        SCOPED_TRACE(password);
        PlayingEnv env(real_processes());
        lay_out_game(env);
        LogCapture logs;
        // The two states use the two accepted forms: an object with named keys, and a bare array
        // of name, type and enabled. Both have to reach the script below.
        auto reply = env.invoke("launch_game", launch_args(env, "Player One", password,
                                                           {{{"name", "fps"}, {"addon_type", "addon"}, {"enabled", true}},
                                                            {"hw", "plugin", true}}));
        ASSERT_TRUE(reply.ok) << reply.error;
        // A reply that is ok only says that the command ran. Whether the game started is in the
        // value's success field, with pid and error beside it.
        EXPECT_EQ(reply.value["success"], true) << reply.value.dump();
        EXPECT_TRUE(reply.value["error"].is_null());

        auto record = wait_for_loader(env);
        EXPECT_EQ(record.args, (std::vector<std::string>{"corvantis.ini", "--user", "Player One", "--pass", password}));
        // The pid in the reply has to be that of the loader itself, since a pending update makes
        // the watcher wait on that number.
        EXPECT_EQ(reply.value["pid"], record.pid);
        EXPECT_EQ(fs::path(record.cwd), env.install_dir / "Game");
        EXPECT_EQ(read_file(env.game("scripts/default.txt")),
                  "/echo user line\n"
                  "# --CORVANT_PLUGINS_START--\n/load addons\n/load hw\n# --CORVANT_PLUGINS_STOP--\n"
                  "# --CORVANT_ADDONS_START--\n/addon load fps\n# --CORVANT_ADDONS_STOP--\n");
        // An empty string is found at position 0 of every line, so the search would fail for the
        // empty password without saying anything about the log.
        if (!password.empty()) {
            for (const auto& line : logs.lines()) EXPECT_EQ(line.find(password), std::string::npos) << line;
        }
        stop_loader(env, record.pid);
    }
}

TEST(Launch, StatesFromTheInstallationWhenThePageGivesNone) {
    PlayingEnv env(real_processes());
    lay_out_game(env);
    // The curated cache supplies the type of each name, which the saved states below do not carry.
    // That is how fps lands in the addon block and hw in the plugin block.
    ASSERT_TRUE(services::addons::save_curated_cache(env.launcher_dir(), {{"fps", "addon", "", "1", false},
                                                                          {"hw", "plugin", "", "1", false},
                                                                          {"ts", "addon", "", "1", false}})
                    .ok());
    services::LauncherConfig config;
    // Two entries must not reach the script: ts because it is off, and "manual" because the
    // curated cache does not know it, although it is on.
    config.addon_states = {{"fps", true}, {"hw", true}, {"ts", false}, {"manual", true}};
    ASSERT_TRUE(services::save_launcher_config(env.launcher_dir(), config).ok());

    auto reply = env.invoke("launch_game", launch_args(env, "u", "p"));
    ASSERT_EQ(reply.value["success"], true) << reply.value.dump();
    EXPECT_EQ(read_file(env.game("scripts/default.txt")),
              "/echo user line\n"
              "# --CORVANT_PLUGINS_START--\n/load addons\n/load hw\n# --CORVANT_PLUGINS_STOP--\n"
              "# --CORVANT_ADDONS_START--\n/addon load fps\n# --CORVANT_ADDONS_STOP--\n");
    stop_loader(env, wait_for_loader(env).pid);

    // States from the page win over the installation's.
    reply = env.invoke("launch_game", launch_args(env, "u", "p", {{"ts", "addon", true}}));
    ASSERT_EQ(reply.value["success"], true);
    // ts is off in the saved configuration, so its line right before the stop marker can only come
    // from the state the page sent. This second launch in the same folder relies on stop_loader
    // having cleared the first one's records.
    EXPECT_NE(read_file(env.game("scripts/default.txt")).find("/addon load ts\n# --CORVANT_ADDONS_STOP--"), std::string::npos);
    stop_loader(env, wait_for_loader(env).pid);
}

TEST(Launch, LoaderWithCapitalAAndMissingScript) {
    PlayingEnv env(real_processes());
    lay_out_game(env, "Ashita-cli.exe");
    // A missing startup script does not stop the launch, and the launch does not create one. A
    // script that exists but cannot be read is a failure, as the Failures test shows.
    fs::remove(env.game("scripts/default.txt"));
    auto reply = env.invoke("launch_game", launch_args(env, "u", "p"));
    ASSERT_EQ(reply.value["success"], true) << reply.value.dump();
    EXPECT_FALSE(fs::exists(env.game("scripts/default.txt")));
    auto record = wait_for_loader(env);
    // The five are the ini file, --user, u, --pass and p. Had the wait run out, the list would be
    // empty and this would fail.
    EXPECT_EQ(record.args.size(), 5u);
    stop_loader(env, record.pid);
}

// Three separate causes, each in its own environment: no loader, an unreadable script, and a
// refused start. launch_game puts the failure in its value, while launch_and_exit returns the same
// text as the command's error and records no exit code, so the launcher stays open.
TEST(Launch, Failures) {
    {
        PlayingEnv env(real_processes());
        // The script is present, so the missing loader is the one thing wrong here.
        write_file(env.game("scripts/default.txt"), kScript);
        auto reply = env.invoke("launch_game", launch_args(env, "u", "p"));
        EXPECT_EQ(reply.value, (json::Json{{"success", false}, {"pid", nullptr},
                                           {"error", "ashita-cli.exe not found in " + (env.install_dir / "Game").string() +
                                                         ". The installation may be incomplete — try updating."}}));
        EXPECT_EQ(env.invoke("launch_and_exit", [&] {
                      auto a = launch_args(env, "u", "p");
                      a["updatePending"] = false;
                      return a;
                  }()).error,
                  reply.value["error"]);
        EXPECT_TRUE(env.app->handle().exit_codes().empty());
    }
    {
        PlayingEnv env(real_processes());
        lay_out_game(env);
        fs::remove(env.game("scripts/default.txt"));
        // A folder in the script's place cannot be read as a file even by root, whereas taking
        // away read permission would not stop a test run as root.
        fs::create_directories(env.game("scripts/default.txt"));
        auto reply = env.invoke("launch_game", launch_args(env, "u", "p"));
        EXPECT_EQ(reply.value["success"], false);
        EXPECT_TRUE(reply.value["pid"].is_null());
        EXPECT_TRUE(reply.value["error"].get<std::string>().starts_with("Failed to read startup script: "));
        // The script is handled before the loader is started, so a failure there leaves no start
        // record behind.
        EXPECT_FALSE(fs::exists(env.game(sample::kLoaderStartFile)));
    }
    {
        auto fake = std::make_shared<platform::FakeProcesses>();
        // The reply carries the code 5 in its own wording; the message given here does not appear
        // in it.
        fake->fail(platform::FakeProcesses::Kind::Elevated, {"The operation was canceled by the user.", 5, false});
        PlayingEnv env(fake);
        lay_out_game(env);
        auto reply = env.invoke("launch_game", launch_args(env, "u", "secret"));
        EXPECT_EQ(reply.value["error"], "Failed to launch Ashita with elevation (ShellExecute error 5)");
        auto a = launch_args(env, "u", "secret");
        a["updatePending"] = true;
        // The refused start is reported before the pending update matters, so no watcher problem
        // shows up in the error.
        EXPECT_EQ(env.invoke("launch_and_exit", a).error, "Failed to launch Ashita with elevation (ShellExecute error 5)");
        EXPECT_TRUE(env.app->handle().exit_codes().empty());
    }
}

TEST(Launch, AnOddAddonNameFromThePageIsSkippedAndTheGameStarts) {
    PlayingEnv env(real_processes());
    lay_out_game(env);
    LogCapture logs;
    // Names with a path separator, a line break, or nothing but two dots. "a\nb" would otherwise
    // put a line of its own into the startup script.
    const std::vector<std::string> skipped = {"../x", "a\nb", "sub/dir", ".."};
    json::Json states = json::Json::array();
    states.push_back({"fps", "addon", true});
    for (const auto& name : skipped) states.push_back({name, "addon", true});
    states.push_back({"bad\\disabled", "plugin", false});  // even a disabled one only loses itself
    // Two dots inside a longer name are harmless, so this entry has to be kept. It guards against
    // a check that merely searches for "..".
    states.push_back({"xi..tools", "addon", true});
    states.push_back({"hw", "plugin", true});

    auto reply = env.invoke("launch_game", launch_args(env, "u", "p", states));
    ASSERT_TRUE(reply.ok) << reply.error;
    ASSERT_EQ(reply.value["success"], true) << reply.value.dump();
    // The good entries before, between and after the bad ones all arrive, so one bad name costs
    // neither the rest of the list nor the launch.
    EXPECT_EQ(read_file(env.game("scripts/default.txt")),
              "/echo user line\n"
              "# --CORVANT_PLUGINS_START--\n/load addons\n/load hw\n# --CORVANT_PLUGINS_STOP--\n"
              "# --CORVANT_ADDONS_START--\n/addon load fps\n/addon load xi..tools\n# --CORVANT_ADDONS_STOP--\n");
    for (const auto& name : skipped)
        EXPECT_TRUE(logs.contains("Skipping the addonStates entry " + services::addons::quoted_name(name))) << name;
    // Written out by hand instead of through quoted_name, which pins the escaping itself: the name
    // has one backslash and the log line shows two.
    EXPECT_TRUE(logs.contains("Skipping the addonStates entry \"bad\\\\disabled\""));
    stop_loader(env, wait_for_loader(env).pid);
}

// Three shapes of one entry: an array of two values instead of three fails, an object without
// "enabled" fails, and an object with an unknown key passes. A decoding failure makes the whole
// command fail, unlike an entry with an odd name, which is merely skipped.
TEST(Launch, AddonStatesDecoding) {
    PlayingEnv env(std::make_shared<platform::FakeProcesses>());
    lay_out_game(env);
    // The inner array is built with array() because a braced pair of a string and a value becomes
    // an object member, as in launch_args.
    auto args = launch_args(env, "u", "p", json::Json::array({json::Json::array({"a", "addon"})}));
    auto reply = env.invoke("launch_game", args);
    ASSERT_FALSE(reply.ok);
    EXPECT_NE(reply.error.find("struct AddonState"), std::string::npos) << reply.error;
    args = launch_args(env, "u", "p", {{{"name", "a"}, {"addon_type", "addon"}}});
    EXPECT_FALSE(env.invoke("launch_game", args).ok);
    args = launch_args(env, "u", "p", {{{"name", "a"}, {"addon_type", "addon"}, {"enabled", true}, {"extra", 1}}});
    EXPECT_TRUE(env.invoke("launch_game", args).ok);
}

TEST(LaunchAndExit, LeavesTheWatcherBehindWhenAnUpdateWaits) {
    TempFolder bin_tmp;
    LauncherFolder folder(bin_tmp.path());
    PlayingEnv env(std::make_shared<ProcessesWithExe>(real_processes(), folder.launcher));
    lay_out_game(env);

    auto args = launch_args(env, "u", "p w");
    args["updatePending"] = true;
    auto reply = env.invoke("launch_and_exit", args);
    ASSERT_TRUE(reply.ok) << reply.error;
    // Success is a null value here, not the object with success and pid that launch_game returns.
    // The headless launcher records the exit code, so the test can go on after the exit.
    EXPECT_TRUE(reply.value.is_null());
    EXPECT_EQ(env.app->handle().exit_codes(), std::vector<int>{0});
    auto record = wait_for_loader(env);
    EXPECT_EQ(record.args.back(), "p w");

    // The watcher waits for exactly that process, then starts the launcher.
    EXPECT_FALSE(fs::exists(folder.marker));
    stop_loader(env, record.pid);
    ASSERT_TRUE(wait_until([&] { return fs::exists(folder.marker); }));
    EXPECT_EQ(read_file(folder.marker), "--update\n");
}

// Ashita's loader is a Windows program: it runs through the compatibility
// layer, found as wine in PATH or named by WINE, in the prefix whose registry
// the launcher reads. The watcher, the launcher's own program, starts by
// itself and waits for the process the layer became.
TEST(LaunchThroughTheLayer, ArgumentVectorWithAndWithoutWineAndTheWatcher) {
    // In the second round the program is called wine-staging, which a search for "wine" in PATH
    // would not find, so that round passes only if the given name is used.
    for (const bool by_wine : {false, true}) {
        SCOPED_TRACE(by_wine ? "WINE names the layer" : "wine from PATH");
        TempFolder layer_dir;
        TempFolder bin_tmp;
        testing_support::FakeWine wine(layer_dir.path(), by_wine ? "wine-staging" : "wine");
        LauncherFolder folder(bin_tmp.path());
        // Built directly rather than with real_processes(), because this test needs a prefix of
        // its own to compare and a fresh record of what the layer was given.
        auto processes = std::make_shared<platform::LinuxProcesses>(wine.layer(layer_dir.path() / "prefix", by_wine));
        PlayingEnv env(std::make_shared<ProcessesWithExe>(processes, folder.launcher));
        lay_out_game(env);

        auto args = launch_args(env, "Player One", "pa ss\"word");
        args["updatePending"] = true;
        auto reply = env.invoke("launch_and_exit", args);
        ASSERT_TRUE(reply.ok) << reply.error;
        auto record = wait_for_loader(env);
        // The layer gets the loader's full path as its first argument, followed by the same values
        // a direct start would pass, with the space and the quote in the password untouched.
        EXPECT_EQ(wine.arguments(), (std::vector<std::string>{env.game("ashita-cli.exe").string(), "corvantis.ini",
                                                               "--user", "Player One", "--pass", "pa ss\"word"}));
        EXPECT_EQ(wine.prefix(), (layer_dir.path() / "prefix").string());
        EXPECT_EQ(fs::path(record.cwd), env.install_dir / "Game");
        EXPECT_EQ(env.app->handle().exit_codes(), std::vector<int>{0});

        // Only the loader went through the layer; the watcher waits for it.
        wine.forget();
        EXPECT_FALSE(fs::exists(folder.marker));
        stop_loader(env, record.pid);
        ASSERT_TRUE(wait_until([&] { return fs::exists(folder.marker); }));
        EXPECT_EQ(read_file(folder.marker), "--update\n");
        // The record was cleared while the loader was still running, so anything here would have
        // come from the watcher or from the launcher it started.
        EXPECT_TRUE(wine.arguments().empty());
    }
}

TEST(LaunchThroughTheLayer, WithoutALayerTheLaunchFailsAndNothingStarts) {
    TempFolder empty;
    // No program is named and the search folder is empty, so a wine installed on the machine that
    // runs the tests cannot be picked up.
    platform::WindowsLayer none{std::nullopt, empty.path().string(), empty.path() / "prefix"};
    PlayingEnv env(std::make_shared<platform::LinuxProcesses>(none));
    lay_out_game(env);
    auto reply = env.invoke("launch_game", launch_args(env, "u", "p"));
    // Windows' own number for a file type that no program is associated
    // with, and what the player can do about it.
    EXPECT_EQ(reply.value,
              (json::Json{{"success", false},
                          {"pid", nullptr},
                          {"error", "Failed to launch Ashita with elevation (ShellExecute error 31: no Windows "
                                    "compatibility layer (wine) found: install wine, or name its program in WINE)"}}));
    EXPECT_FALSE(fs::exists(env.game(sample::kLoaderStartFile)));

    // A tool names the missing layer in its own text.
    const std::string tool = env.game("ashita-cli.exe").string();
    // The same reason with a different beginning: run_executable names the tool's path and returns
    // the text as the command's error, without a ShellExecute number.
    EXPECT_EQ(env.invoke("run_executable", {{"path", tool}}).error,
              "Failed to launch " + tool + ": no Windows compatibility layer (wine) found: install wine, or name its "
              "program in WINE");
}

TEST(LaunchAndExit, NoWatcherWithoutAPendingUpdate) {
    auto fake = std::make_shared<platform::FakeProcesses>();
    PlayingEnv env(fake);
    lay_out_game(env);
    auto args = launch_args(env, "u", "p");
    args["updatePending"] = false;
    ASSERT_TRUE(env.invoke("launch_and_exit", args).ok);
    EXPECT_EQ(env.app->handle().exit_codes(), std::vector<int>{0});
    auto calls = fake->calls();
    // The single call is the loader's start; a watcher would show up as a second, detached one.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, platform::FakeProcesses::Kind::Elevated);

    // Nor when the start gave no process id.
    fake->set_pid(std::nullopt);
    // An update is pending now, but without a pid there is nothing for a watcher to wait on. The
    // launch still succeeds and adds one call, so the total goes from 1 to 2.
    args["updatePending"] = true;
    ASSERT_TRUE(env.invoke("launch_and_exit", args).ok);
    EXPECT_EQ(fake->calls().size(), 2u);
}

// The cases follow the steps towards the watcher: finding its file, learning the launcher's path,
// taking that path's folder, and spawning. The exit codes are checked once after all four, so a
// single early exit would fail the test.
TEST(LaunchAndExit, WatcherFailuresKeepTheLauncherOpen) {
    TempFolder bin_tmp;
    auto fake = std::make_shared<platform::FakeProcesses>();
    PlayingEnv env(fake);
    lay_out_game(env);
    auto args = launch_args(env, "u", "p");
    args["updatePending"] = true;

    fake->set_current_executable(bin_tmp.path() / "corvantis-launcher");
    EXPECT_EQ(env.invoke("launch_and_exit", args).error,
              "Watcher binary not found at: " + (bin_tmp.path() / "cvx-watcher").string());

    fake->set_current_executable(err("No such file or directory (os error 2)"));
    EXPECT_EQ(env.invoke("launch_and_exit", args).error, "Failed to get current exe path: No such file or directory (os error 2)");

    // A bare file name has an empty parent path, so there is no folder in which to look for the
    // watcher.
    fake->set_current_executable(fs::path("corvantis-launcher"));
    EXPECT_EQ(env.invoke("launch_and_exit", args).error, "Failed to get exe parent directory");

    // An empty file is enough to pass the existence check, since the fake starts nothing. That
    // leaves the spawn as the step that fails.
    write_file(bin_tmp.path() / "cvx-watcher", "");
    fake->set_current_executable(bin_tmp.path() / "corvantis-launcher");
    fake->fail(platform::FakeProcesses::Kind::Detached, {"Permission denied (os error 13)", 13, false});
    EXPECT_EQ(env.invoke("launch_and_exit", args).error, "Failed to spawn watcher: Permission denied (os error 13)");
    EXPECT_TRUE(env.app->handle().exit_codes().empty());

    // The watcher gets the loader's pid and the launcher's path.
    fake->succeed(platform::FakeProcesses::Kind::Detached);
    fake->set_pid(777);
    ASSERT_TRUE(env.invoke("launch_and_exit", args).ok);
    // The watcher's start has to be the last call, because its first argument is the pid that the
    // loader's start returned: 777 arrives as the text "777".
    auto calls = fake->calls();
    ASSERT_EQ(calls.back().kind, platform::FakeProcesses::Kind::Detached);
    EXPECT_EQ(calls.back().command.program, bin_tmp.path() / "cvx-watcher");
    EXPECT_EQ(calls.back().command.args,
              (std::vector<std::string>{"777", (bin_tmp.path() / "corvantis-launcher").string()}));
    EXPECT_EQ(env.app->handle().exit_codes(), std::vector<int>{0});
}

}  // namespace
}  // namespace cvx::playing_test

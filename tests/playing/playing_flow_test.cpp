// From a fresh install of the sample release to the game's end: the addons
// are synchronised and listed, one is toggled into the startup script, the
// loader stand-in starts with the player's credentials, and the watcher
// starts the launcher with --update once it has ended.
#include <gtest/gtest.h>

#include "devserver/sample_addons.hpp"
#include "devserver/sample_release.hpp"
#include "platform/linux/processes.hpp"
#include "playing/playing_env.hpp"

namespace cvx::playing_test {
namespace {

namespace sample = devserver::sample;

TEST(PlayingFlow, FreshInstallToGameEndAndUpdate) {
    TempFolder bin;
    LauncherFolder folder(bin.path());
    PlayingEnv env(std::make_shared<ProcessesWithExe>(real_processes(), folder.launcher));
    env.server.set_release(devserver::make_sample_release({}));
    LogCapture logs;

    // Install; the addon sync and cleanup follow in the background. The
    // release's addon files that the addons manifest speaks for are left to
    // them: the approved ones come from the sync, the unapproved never come.
    auto installed = env.invoke("start_install", {{"installPath", env.install_dir.string()}});
    ASSERT_TRUE(installed.ok) << installed.error;
    EXPECT_TRUE(logs.contains("5 game files are left to the addon sync"));
    ASSERT_TRUE(wait_until([&] { return logs.contains("Addon sync: 6 downloaded, 0 up-to-date, 0 failed"); }));
    for (const auto& p : devserver::sample_addon_release().packages)
        for (const auto& f : p.files) EXPECT_EQ(read_file(env.install_dir / f.path), f.content) << f.path;
    EXPECT_FALSE(fs::exists(env.game("addons/oldaddon")));
    EXPECT_FALSE(fs::exists(env.game("plugins/legacy.dll")));
    EXPECT_TRUE(fs::exists(env.game("addons/libs/common.lua")));
    EXPECT_TRUE(fs::exists(env.game("plugins/thirdparty.dll")));

    // The page's own sync finds everything current.
    auto synced = env.invoke("sync_addons", {{"installPath", env.install_dir.string()}});
    ASSERT_TRUE(synced.ok) << synced.error;
    EXPECT_EQ(synced.value, (json::Json{{"downloaded", 0}, {"up_to_date", 6}, {"failed", 0}}));

    // Curated list, defaults on first use, listing.
    ASSERT_TRUE(env.invoke("refresh_curated_addons", {{"installPath", env.install_dir.string()}}).ok);
    auto list = env.invoke("scan_extensions", {{"installPath", env.install_dir.string()}, {"loader", "ashita"}});
    ASSERT_TRUE(list.ok) << list.error;
    ASSERT_EQ(list.value["addons"].size(), 3u);
    ASSERT_EQ(list.value["plugins"].size(), 2u);
    for (const auto& e : list.value["addons"]) EXPECT_EQ(e["installed"], true) << e.dump();
    for (const auto& e : list.value["plugins"]) EXPECT_EQ(e["installed"], true) << e.dump();
    EXPECT_EQ(list.value["addons"][2]["name"], "timestamp");
    EXPECT_EQ(list.value["addons"][2]["enabled"], false);

    // Toggle timestamp on: the startup script gains it at once.
    ASSERT_TRUE(env.invoke("toggle_addon", {{"installPath", env.install_dir.string()}, {"addonName", "timestamp"},
                                            {"enabled", true}})
                    .ok);
    const std::string script = read_file(env.game("scripts/default.txt"));
    EXPECT_NE(script.find("# --CORVANT_PLUGINS_START--\n/load addons\n/load hardwaremouse\n# --CORVANT_PLUGINS_STOP--"),
              std::string::npos)
        << script;
    EXPECT_NE(script.find("# --CORVANT_ADDONS_START--\n/addon load distance\n/addon load fps\n/addon load timestamp\n"
                          "# --CORVANT_ADDONS_STOP--"),
              std::string::npos)
        << script;

    // Launch and exit with an update pending.
    auto launched = env.invoke("launch_and_exit", {{"installPath", env.install_dir.string()},
                                                   {"loader", "ashita"},
                                                   {"username", "sample player"},
                                                   {"password", "pa ss\"word"},
                                                   {"addonStates", json::Json::array()},
                                                   {"updatePending", true}});
    ASSERT_TRUE(launched.ok) << launched.error;
    EXPECT_EQ(env.app->handle().exit_codes(), std::vector<int>{0});
    EXPECT_EQ(read_file(env.game("scripts/default.txt")), script);

    ASSERT_TRUE(wait_until([&] { return fs::exists(env.game(sample::kLoaderArgsFile)); }));
    EXPECT_EQ(split_nul(read_file(env.game(sample::kLoaderArgsFile))),
              (std::vector<std::string>{"corvantis.ini", "--user", "sample player", "--pass", "pa ss\"word"}));
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("pa ss\"word"), std::string::npos) << line;

    // The game ends; the watcher starts the launcher in its update mode.
    EXPECT_FALSE(fs::exists(folder.marker));
    write_file(env.game(sample::kLoaderStopFile), "");
    ASSERT_TRUE(wait_until([&] { return fs::exists(folder.marker); }));
    EXPECT_EQ(read_file(folder.marker), "--update\n");
}

// The game update and the addon sync settle: after an install, a restart
// and the periodic work twice over (curated list, addon sync, update check),
// no game update is offered and nothing is downloaded again.
TEST(PlayingFlow, NoGameUpdateAfterAnInstallARestartAndTwoChecks) {
    auto env = std::make_unique<PlayingEnv>();
    env->server.set_release(devserver::make_sample_release({}));
    const std::string install = env->install_dir.string();
    {
        LogCapture logs;
        auto installed = env->invoke("start_install", {{"installPath", install}});
        ASSERT_TRUE(installed.ok) << installed.error;
        ASSERT_TRUE(wait_until([&] { return logs.contains("Addon sync: 6 downloaded, 0 up-to-date, 0 failed"); }));
    }
    // A new launcher on the same folders.
    app::Platform platform;
    platform.known_folders = env->known_folders;
    platform.file_manager = env->file_manager;
    env->app = std::make_unique<app::HeadlessApp>(env->settings(), platform);
    const auto chunks_before = env->server.log().count_prefix("/chunks/");
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(env->invoke("refresh_curated_addons", {{"installPath", install}}).ok);
        auto synced = env->invoke("sync_addons", {{"installPath", install}});
        ASSERT_TRUE(synced.ok) << synced.error;
        EXPECT_EQ(synced.value, (json::Json{{"downloaded", 0}, {"up_to_date", 6}, {"failed", 0}}));
        auto check = env->invoke("check_for_game_update", json::Json::object());
        ASSERT_TRUE(check.ok) << check.error;
        EXPECT_EQ(check.value, (json::Json{{"update_available", false}, {"files_to_update", 0}, {"download_size", 0}}));
    }
    // A verification finds nothing to repair either.
    ASSERT_TRUE(env->invoke("verify_files", json::Json::object()).ok);
    EXPECT_EQ(env->server.log().count_prefix("/chunks/"), chunks_before);
    EXPECT_FALSE(fs::exists(env->game("addons/oldaddon")));
    EXPECT_FALSE(fs::exists(env->game("plugins/legacy.dll")));
}

}  // namespace
}  // namespace cvx::playing_test

// cvx-watcher, run as the real program.
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "devserver/sample_addons.hpp"
#include "platform/linux/processes.hpp"
#include "playing/playing_env.hpp"

namespace cvx::playing_test {
namespace {

fs::path watcher() { return build_dir() / "cvx-watcher"; }

TEST(Watcher, ArgumentErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string usage = "Usage: cvx-watcher <game_pid> <launcher_path>\n";
    const std::vector<Case> cases = {
        {{}, usage},
        {{"1"}, usage},
        {{"1", "2", "3"}, usage},
        {{"abc", "x"}, "Invalid PID: abc\n"},
        {{"-5", "x"}, "Invalid PID: -5\n"},
        {{"4294967296", "x"}, "Invalid PID: 4294967296\n"},
        {{"", "x"}, "Invalid PID: \n"},
        {{"+", "x"}, "Invalid PID: +\n"},
        {{" 5", "x"}, "Invalid PID:  5\n"},
        {{"++5", "x"}, "Invalid PID: ++5\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto out = run_capture(watcher(), c.args);
        EXPECT_EQ(out.exit_code, 1);
        EXPECT_EQ(out.err, c.err);
    }
}

// The system call a process is blocked in, from /proc (7 poll, 271 ppoll).
std::string current_syscall(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string number;
    in >> number;
    return number;
}

TEST(Watcher, WaitsForTheGameThenStartsTheLauncherWithUpdate) {
    for (const bool plus_sign : {false, true}) {
        SCOPED_TRACE(plus_sign ? "pid written with +" : "plain pid");
        TempFolder tmp;
        LauncherFolder folder(tmp.path() / "bin");
        const fs::path game = tmp.path() / "game";
        write_file(game / "ashita-cli.exe", devserver::loader_stand_in_script());

        auto processes = real_processes();
        auto game_pid = processes->spawn_detached({game / "ashita-cli.exe", {}, game});
        ASSERT_TRUE(game_pid) << game_pid.error();
        ASSERT_TRUE(wait_until([&] { return fs::exists(game / devserver::sample::kLoaderStartFile); }));

        std::string pid_text = std::to_string(*game_pid);
        if (plus_sign) pid_text.insert(pid_text.begin(), '+');
        auto watcher_done = std::async(std::launch::async, [&] {
            return processes->run_and_wait({folder.watcher, {pid_text, folder.launcher.string()}, std::nullopt});
        });
        // Find the watcher blocked in its wait, then check it started nothing yet.
        std::uint32_t watcher_pid = 0;
        ASSERT_TRUE(wait_until([&] {
            for (const auto& e : fs::directory_iterator("/proc")) {
                const std::string name = e.path().filename().string();
                if (name.find_first_not_of("0123456789") != std::string::npos) continue;
                std::ifstream cmd(e.path() / "cmdline");
                std::string line((std::istreambuf_iterator<char>(cmd)), {});
                if (line.starts_with(folder.watcher.string() + '\0' + pid_text + '\0')) {
                    watcher_pid = static_cast<std::uint32_t>(std::stoul(name));
                    const auto call = current_syscall(watcher_pid);
                    return call == "7" || call == "271";
                }
            }
            return false;
        }));
        EXPECT_FALSE(fs::exists(folder.marker));
        EXPECT_EQ(watcher_done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

        write_file(game / devserver::sample::kLoaderStopFile, "");
        auto code = watcher_done.get();
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, 0);
        ASSERT_TRUE(wait_until([&] { return fs::exists(folder.marker); }));
        EXPECT_EQ(read_file(folder.marker), "--update\n");
    }
}

TEST(Watcher, ProcessesItCannotOpenAreNotWaitedFor) {
    platform::LinuxProcesses processes;
    auto ended = processes.spawn_detached({"/bin/true", {}, std::nullopt});
    ASSERT_TRUE(ended);
    const std::string ended_pid = std::to_string(*ended);
    ASSERT_TRUE(wait_until([&] { return !fs::exists("/proc/" + ended_pid); }));

    for (const std::string& pid : {std::string("0"), ended_pid, std::string("4000000000")}) {
        SCOPED_TRACE(pid);
        TempFolder tmp;
        LauncherFolder folder(tmp.path());
        auto out = run_capture(folder.watcher, {pid, folder.launcher.string()});
        EXPECT_EQ(out.exit_code, 0);
        EXPECT_EQ(out.err, "");
        ASSERT_TRUE(wait_until([&] { return fs::exists(folder.marker); }));
        EXPECT_EQ(read_file(folder.marker), "--update\n");
    }
}

TEST(Watcher, MissingLauncherIsNoError) {
    TempFolder tmp;
    auto out = run_capture(watcher(), {"0", (tmp.path() / "no-such-launcher").string()});
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.err, "");
}

}  // namespace
}  // namespace cvx::playing_test

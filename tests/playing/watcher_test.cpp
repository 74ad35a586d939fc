// cvx-watcher, run as the real program.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "devserver/sample_addons.hpp"
#include "platform/linux/processes.hpp"
#include "playing/playing_env.hpp"

extern char** environ;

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

// A child of the test, so that its state and its end can be read.
pid_t start_child(const fs::path& program, std::vector<std::string> args) {
    args.insert(args.begin(), program.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

int exit_code_of(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The process's state as the system shows it: 'S' while it sleeps waiting
// for something, 'Z' once it has ended and its parent not yet asked.
char process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto name_end = stat.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= stat.size() ? '?' : stat[name_end + 2];
}

// While the game runs the watcher sits waiting, having started nothing; once
// the game ends it starts the launcher with --update and ends itself.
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
        const pid_t watcher_pid = start_child(folder.watcher, {pid_text, folder.launcher.string()});
        ASSERT_GT(watcher_pid, 0);
        // However it waits, a waiting watcher is asleep; one that did not
        // wait has ended by now or soon will.
        ASSERT_TRUE(wait_until([&] {
            const char state = process_state(watcher_pid);
            return state == 'S' || state == 'Z';
        }));
        EXPECT_EQ(process_state(watcher_pid), 'S') << "the watcher ended while the game ran";
        EXPECT_FALSE(fs::exists(folder.marker)) << "the launcher was started while the game ran";

        write_file(game / devserver::sample::kLoaderStopFile, "");
        EXPECT_EQ(exit_code_of(watcher_pid), 0);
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

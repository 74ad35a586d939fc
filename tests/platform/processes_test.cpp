#include "platform/linux/processes.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "platform/linux/file_manager.hpp"
#include "support/fake_wine.hpp"
#include "support/nul_text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"
#include "support/waiting.hpp"

namespace cvx::platform {
namespace {

namespace fs = std::filesystem;
using cvx::testing_support::read_file;
using cvx::testing_support::TempFolder;
using cvx::testing_support::write_file;

// Writes its working folder and then each argument, NUL-terminated, to the
// file named by its first argument.
fs::path argv_recorder(const TempFolder& dir) {
    auto script = dir / "record-argv.sh";
    write_file(script,
               "#!/bin/sh\n"
               "out=\"$1\"; shift\n"
               "{ printf '%s\\0' \"$(pwd)\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } > \"$out\"\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

using testing_support::split_nul;

struct ProcInfo {
    char state;  // 'Z' for a zombie
    pid_t parent;
};

// None when no process has that id.
std::optional<ProcInfo> process_info(std::uint32_t pid) {
    // The process may end while its stat is read: that read then fails.
    auto text = files::read_all("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    const std::string& stat = *text;
    auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat.substr(close + 1));
    ProcInfo info{};
    rest >> info.state >> info.parent;
    if (!rest) return std::nullopt;
    return info;
}

// Whether the process is still a child of this test (running or a zombie).
// A process id that was reused by now belongs to another parent.
bool still_our_child(std::uint32_t pid) {
    auto info = process_info(pid);
    return info && info->parent == ::getpid();
}

// Waits until the child has ended and been reaped.
bool reaped_eventually(std::uint32_t pid) {
    return testing_support::eventually([&] { return !still_our_child(pid); });
}

TEST(Processes, RunAndWaitGivesTheExitCode) {
    LinuxProcesses p;
    for (int code : {0, 3, 255}) {
        auto r = p.run_and_wait({"/bin/sh", {"-c", "exit " + std::to_string(code)}, std::nullopt});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, code);
    }
    auto killed = p.run_and_wait({"/bin/sh", {"-c", "kill -TERM $$"}, std::nullopt});
    ASSERT_TRUE(killed);
    EXPECT_EQ(*killed, 128 + SIGTERM);
}

TEST(Processes, ArgumentsArriveUnchangedInTheWorkingFolder) {
    TempFolder dir;
    auto script = argv_recorder(dir);
    auto out = dir / "argv.bin";
    fs::create_directories(dir / "work folder");
    const std::vector<std::string> args = {"two words", "say \"hi\"", "it's", "$HOME; rm -rf x", "*", "", "-x"};
    std::vector<std::string> call = {out.string()};
    call.insert(call.end(), args.begin(), args.end());

    LinuxProcesses p;
    auto r = p.run_and_wait({script, call, dir / "work folder"});
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(*r, 0);
    auto got = split_nul(read_file(out));
    ASSERT_EQ(got.size(), args.size() + 1);
    EXPECT_EQ(fs::path(got[0]), fs::canonical(dir / "work folder"));
    EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), args);
}

TEST(Processes, MissingProgramIsAnError) {
    TempFolder dir;
    LinuxProcesses p;
    auto r = p.run_and_wait({dir / "no-such-program", {}, std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.failure().code, ENOENT);
    EXPECT_FALSE(r.failure().elevation_required);
    EXPECT_NE(r.error().find("No such file or directory"), std::string::npos) << r.error();

    auto bare = p.spawn_detached({"cvx-no-such-program-anywhere", {}, std::nullopt});
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.failure().code, ENOENT);

    auto elevated = p.start_elevated({dir / "no-such-program", {}, std::nullopt});
    ASSERT_FALSE(elevated);

    auto bad_folder = p.run_and_wait({"/bin/true", {}, dir / "missing-folder"});
    ASSERT_FALSE(bad_folder);
}

TEST(Processes, DetachedStartDoesNotWaitAndLeavesNoZombie) {
    LinuxProcesses p;
    auto r = p.spawn_detached({"/bin/sleep", {"30"}, std::nullopt});
    ASSERT_TRUE(r) << r.error();
    std::uint32_t pid = *r;
    auto running = process_info(pid);
    ASSERT_TRUE(running && running->parent == ::getpid() && running->state != 'Z')
        << "still running after the start returned";
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    EXPECT_TRUE(reaped_eventually(pid)) << "state " << process_info(pid).value_or(ProcInfo{'?', 0}).state;

    auto quick = p.spawn_detached({"/bin/true", {}, std::nullopt});
    ASSERT_TRUE(quick);
    EXPECT_TRUE(reaped_eventually(*quick)) << "state " << process_info(*quick).value_or(ProcInfo{'?', 0}).state;
}

TEST(Processes, ElevatedStartIsAPlainStartHere) {
    TempFolder dir;
    auto script = argv_recorder(dir);
    auto out = dir / "argv.bin";
    LinuxProcesses p;
    auto r = p.start_elevated({script, {out.string(), "corvantis.ini", "--user", "a b"}, dir.path()});
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r.value().has_value());
    ASSERT_TRUE(reaped_eventually(**r));
    auto got = split_nul(read_file(out));
    EXPECT_EQ(got, (std::vector<std::string>{fs::canonical(dir.path()).string(), "corvantis.ini", "--user", "a b"}));
}

// Writes the numbers of the descriptors its shell holds, on one line, to the
// file named by its first argument. The glob itself opens the folder for a
// moment: that number is gone by the time it is looked at.
constexpr const char* kListDescriptors =
    "open=; for f in /proc/$$/fd/*; do [ -L \"$f\" ] && open=\"$open ${f##*/}\"; done; echo $open > \"$1\"";

// A script that lists its descriptors into `out` once it no longer holds its
// own file open (the shell keeps a script's file open while it reads it).
std::string descriptor_lister(const fs::path& out) {
    return fmt::format("#!/bin/sh\nexec /bin/sh -c '{}' sh '{}'\n", kListDescriptors, out.string());
}

// What the launcher holds while it starts programs: a listening socket, both
// ends of a connection to it and an open file, none of them close-on-exec.
struct HeldDescriptors {
    explicit HeldDescriptors(const fs::path& file) {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(::listen(listener, 4), 0);
        EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), length), 0);
        accepted = ::accept(listener, nullptr, nullptr);
        opened = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
        for (int fd : all()) {
            EXPECT_GT(fd, 2);
            EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
        }
    }
    ~HeldDescriptors() {
        for (int fd : all())
            if (fd >= 0) ::close(fd);
    }
    std::vector<int> all() const { return {listener, client, accepted, opened}; }

    int listener = -1, client = -1, accepted = -1, opened = -1;
};

// Every way the launcher starts a program (the tool runner, the game through
// the loader and wine, the watcher and the installer, the file manager) gives
// it the standard handles and nothing else.
TEST(Processes, StartedProgramsGetOnlyTheStandardHandles) {
    TempFolder dir;
    HeldDescriptors held(dir / "held.txt");
    testing_support::FakeWine wine(dir / "layer");
    LinuxProcesses p(wine.layer(dir / "prefix"));
    fs::create_directories(dir / "bin");

    struct Case {
        std::string name;
        std::function<bool(const fs::path& out)> start;
    };
    const std::vector<Case> cases = {
        {"run and wait", [&](const fs::path& out) {
             return p.run_and_wait({"/bin/sh", {"-c", kListDescriptors, "sh", out.string()}, std::nullopt}).ok();
         }},
        {"detached", [&](const fs::path& out) {
             return p.spawn_detached({"/bin/sh", {"-c", kListDescriptors, "sh", out.string()}, dir.path()}).ok();
         }},
        {"Windows program, elevated", [&](const fs::path& out) {
             write_file(dir / "Game" / "ashita-cli.exe", descriptor_lister(out));
             return p.start_elevated({dir / "Game" / "ashita-cli.exe", {"corvantis.ini"}, dir / "Game"}).ok();
         }},
        {"Windows program, waited for", [&](const fs::path& out) {
             write_file(dir / "tool.exe", descriptor_lister(out));
             return p.run_and_wait({dir / "tool.exe", {}, std::nullopt}).ok();
         }},
        {"file manager", [&](const fs::path& out) {
             write_file(dir / "bin" / "xdg-open", descriptor_lister(out));
             fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
             testing_support::ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
             return XdgFileManager(p).open(dir.path().string()).ok();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = dir / (c.name + ".fds");
        ASSERT_TRUE(c.start(out));
        std::string listed;
        ASSERT_TRUE(testing_support::eventually([&] {
            auto text = files::read_all(out);
            if (!text || text->empty() || text->back() != '\n') return false;
            listed = *text;
            return true;
        }));
        std::istringstream numbers(listed);
        std::vector<int> open;
        for (int fd = 0; numbers >> fd;) open.push_back(fd);
        EXPECT_FALSE(open.empty());
        for (int fd : open) EXPECT_LE(fd, 2) << "the program holds descriptor " << fd << " of: " << listed;
    }
}

TEST(WindowsLayer, WhatCountsAsAWindowsProgram) {
    for (const char* yes : {"ashita-cli.exe", "/g/Ashita-cli.EXE", "tool.Exe", "C:\\x\\y.exe"})
        EXPECT_TRUE(is_windows_program(yes)) << yes;
    for (const char* no : {"cvx-watcher", "run.sh", "a.exe.sh", "exe", ".exe", "a.ex", "a.exec", "xdg-open"})
        EXPECT_FALSE(is_windows_program(no)) << no;
}

TEST(WindowsLayer, PrefixAsTheRegistryReadsIt) {
    EXPECT_EQ(wine_prefix(std::string("/p"), std::string("/home/u")), fs::path("/p"));
    EXPECT_EQ(wine_prefix(std::string(""), std::string("/home/u")), fs::path("/home/u/.wine"));
    EXPECT_EQ(wine_prefix(std::nullopt, std::string("/home/u")), fs::path("/home/u/.wine"));
    EXPECT_EQ(wine_prefix(std::nullopt, std::nullopt), std::nullopt);
}

// A Windows program runs through the layer, found in PATH or named by WINE:
// the layer gets the program's absolute path and the arguments unchanged, in
// the program's working folder, with WINEPREFIX set to the registry's prefix.
// Other programs start by themselves, layer or not.
TEST(WindowsLayer, WindowsProgramsRunThroughTheLayer) {
    for (const bool by_wine : {false, true}) {
        SCOPED_TRACE(by_wine ? "WINE names the layer" : "wine from PATH");
        TempFolder dir;
        testing_support::FakeWine wine(dir / "layer", by_wine ? "wine64-custom" : "wine");
        auto out = dir / "argv.bin";
        write_file(dir / "tools" / "Tool.EXE",
                   "out=\"$1\"; shift\n"
                   "{ printf '%s\\0' \"$(pwd)\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } > \"$out\"\n"
                   "exit 4\n");
        fs::create_directories(dir / "work");
        LinuxProcesses p(wine.layer(dir / "prefix", by_wine));

        auto r = p.run_and_wait({dir / "tools" / "Tool.EXE", {out.string(), "two words", "*"}, dir / "work"});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, 4);
        EXPECT_EQ(wine.arguments(),
                  (std::vector<std::string>{(dir / "tools" / "Tool.EXE").string(), out.string(), "two words", "*"}));
        EXPECT_EQ(wine.prefix(), (dir / "prefix").string());
        EXPECT_EQ(split_nul(read_file(out)),
                  (std::vector<std::string>{fs::canonical(dir / "work").string(), "two words", "*"}));

        // Not a Windows program: the layer is not asked.
        wine.forget();
        auto plain = p.run_and_wait({argv_recorder(dir), {out.string(), "x"}, std::nullopt});
        ASSERT_TRUE(plain) << plain.error();
        EXPECT_TRUE(wine.arguments().empty());
        EXPECT_EQ(split_nul(read_file(out)).back(), "x");

        // A missing program fails as the start, before the layer runs.
        auto missing = p.start_elevated({dir / "nope.exe", {}, std::nullopt});
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.failure().code, ENOENT);
        EXPECT_TRUE(wine.arguments().empty());
    }
}

TEST(WindowsLayer, NoLayerIsAClearError) {
    TempFolder dir;
    write_file(dir / "game.exe", "exit 0\n");
    write_file(dir / "not-a-program", "");
    struct Case {
        WindowsLayer layer;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{std::nullopt, (dir / "empty").string() + "::", std::nullopt},
         "no Windows compatibility layer (wine) found: install wine, or name its program in WINE"},
        {{(dir / "no-wine").string(), "/usr/bin:/bin", std::nullopt},
         "no Windows compatibility layer (wine) found: WINE names " + (dir / "no-wine").string() + ", which cannot be run"},
        {{(dir / "not-a-program").string(), "/usr/bin:/bin", std::nullopt},
         "no Windows compatibility layer (wine) found: WINE names " + (dir / "not-a-program").string() +
             ", which cannot be run"},
        {{"cvx-no-such-layer", "/usr/bin:/bin", std::nullopt},
         "no Windows compatibility layer (wine) found: WINE names cvx-no-such-layer, which cannot be run"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        LinuxProcesses p(c.layer);
        auto r = p.start_elevated({dir / "game.exe", {}, std::nullopt});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        // Windows' own number for a file type no program is associated with.
        EXPECT_EQ(r.failure().code, 31);
        EXPECT_FALSE(p.run_and_wait({dir / "game.exe", {}, std::nullopt}));
    }
}

TEST(Processes, CurrentExecutable) {
    LinuxProcesses p;
    auto exe = p.current_executable();
    ASSERT_TRUE(exe) << exe.error();
    EXPECT_TRUE(fs::is_regular_file(*exe));
    EXPECT_EQ(exe->filename(), "test_platform");
}

}  // namespace
}  // namespace cvx::platform

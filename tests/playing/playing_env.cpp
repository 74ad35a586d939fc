#include "playing/playing_env.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/linux/processes.hpp"
#include "support/fake_wine.hpp"
#include "support/stand_in_settings.hpp"

extern char** environ;

namespace cvx::playing_test {

std::shared_ptr<platform::Processes> real_processes() {
    static TempFolder folder;
    static testing_support::FakeWine wine(folder.path());
    return std::make_shared<platform::LinuxProcesses>(wine.layer(std::nullopt));
}

Status RecordingFileManager::open(const std::string& path) {
    std::lock_guard lock(mu_);
    // A failing open is not recorded, so opened() lists the successful ones. Passing nullopt to
    // fail_with ends the failing.
    if (error_) return err(*error_);
    opened_.push_back(path);
    return {};
}

std::vector<std::string> RecordingFileManager::opened() const {
    std::lock_guard lock(mu_);
    return opened_;
}

void RecordingFileManager::fail_with(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    error_ = std::move(error);
}

LogCapture::LogCapture() : sink_(std::make_shared<log::CaptureSink>()), previous_(log::installed()) {
    auto logger = std::make_shared<log::Logger>(log::Level::Info);
    logger->add_sink(sink_);
    log::install(logger);
}

LogCapture::~LogCapture() { log::install(previous_); }

RunOutput run_capture(const fs::path& program, const std::vector<std::string>& args) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<std::string> text{program.string()};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings held by text, so text must not change from here until the
    // spawn.
    for (auto& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        throw std::runtime_error("spawn failed");
    }
    RunOutput out;
    char buffer[512];
    for (;;) {
        // The end of input arrives only when no write end is open, which is why the parent closes
        // its own copy before this loop. Reading to the end before waitpid keeps a child with much
        // output from blocking on a full pipe.
        ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n > 0) out.err.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal gets the shell's convention: signal 9 gives 128 + 9 = 137.
    out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return out;
}

LauncherFolder::LauncherFolder(const fs::path& d)
    : dir(d), launcher(d / "corvantis-launcher"), watcher(d / "cvx-watcher"), marker(d / "launched.txt") {
    fs::create_directories(dir);
    // The script writes to a temporary name and renames it, so a test that sees launched.txt finds
    // it complete.
    write_file(launcher,
               "#!/bin/sh\n"
               "# Stand-in launcher: records the arguments it was started with.\n"
               "d=$(dirname \"$0\")\n"
               "printf '%s\\n' \"$@\" > \"$d/launched.tmp\" && mv \"$d/launched.tmp\" \"$d/launched.txt\"\n");
    make_executable(launcher);
    fs::copy_file(build_dir() / "cvx-watcher", watcher, fs::copy_options::overwrite_existing);
    make_executable(watcher);
}

PlayingEnv::PlayingEnv(std::shared_ptr<platform::Processes> processes)
    : install_dir(tmp.path() / "Corvantis Games"),
      addons(server),
      file_manager(std::make_shared<RecordingFileManager>()),
      known_folders(std::make_shared<platform::FakeKnownFolders>(tmp.path() / "localdata")) {
    fs::create_directories(install_dir / ".launcher");
    app::Platform platform;
    platform.known_folders = known_folders;
    platform.processes = std::move(processes);
    platform.file_manager = file_manager;
    // Comes last, since settings() reads the running server and the platform needs its parts
    // filled in.
    app = std::make_unique<app::HeadlessApp>(settings(), platform);
}

app::BuildSettings PlayingEnv::settings() const { return testing_support::stand_in_settings(server); }

}  // namespace cvx::playing_test

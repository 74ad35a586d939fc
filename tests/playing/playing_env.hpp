#pragma once
// Shared parts of the playing tests: a scratch installation, the service
// stand-in with its addon routes, the headless launcher pointed at both, and
// helpers to run programs and wait for files they write.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/headless_app.hpp"
#include "core/log.hpp"
#include "devserver/addon_service.hpp"
#include "devserver/server.hpp"
#include "platform/fake/known_folders.hpp"
#include "platform/file_manager.hpp"
#include "platform/processes.hpp"
#include "support/nul_text.hpp"
#include "support/temp_folder.hpp"
#include "support/waiting.hpp"

namespace cvx::playing_test {

namespace fs = std::filesystem;

using testing_support::make_executable;
using testing_support::read_file;
using testing_support::TempFolder;
using testing_support::write_file;

// Waits for a file to exist (or `done` to hold); false when `limit` runs out.
// The limit only keeps a broken test from hanging.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return testing_support::eventually(done, limit);
}

// The NUL-ended values of a file written by the loader stand-in.
using testing_support::split_nul;

// The build folder: where cvx-watcher lies.
using testing_support::build_dir;

// Remembers what the launcher asked the file manager to show.
class RecordingFileManager : public platform::FileManager {
public:
    Status open(const std::string& path) override;
    std::vector<std::string> opened() const;
    void fail_with(std::optional<std::string> error);

private:
    mutable std::mutex mu_;
    std::vector<std::string> opened_;
    std::optional<std::string> error_;
};

// The real process starts, with the launcher's own path replaced: tests put
// a stand-in launcher (and the real watcher) in a folder of their own.
class ProcessesWithExe : public platform::Processes {
public:
    ProcessesWithExe(std::shared_ptr<platform::Processes> real, fs::path exe) : real_(std::move(real)), exe_(std::move(exe)) {}
    platform::StartResult<int> run_and_wait(const platform::ProcessCommand& c) override { return real_->run_and_wait(c); }
    platform::StartResult<std::uint32_t> spawn_detached(const platform::ProcessCommand& c) override {
        return real_->spawn_detached(c);
    }
    platform::StartResult<std::optional<std::uint32_t>> start_elevated(const platform::ProcessCommand& c) override {
        return real_->start_elevated(c);
    }
    Result<fs::path> current_executable() const override { return exe_; }
    std::optional<std::string> running_instance(std::uint32_t pid) const override {
        return real_->running_instance(pid);
    }

private:
    std::shared_ptr<platform::Processes> real_;
    fs::path exe_;
};

// The real process starts; Windows programs run through a stand-in of the
// compatibility layer that lives as long as the test program.
std::shared_ptr<platform::Processes> real_processes();

// Captures every log record while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    bool contains(std::string_view text) const { return sink_->contains(text); }
    std::vector<std::string> lines() const { return sink_->lines(); }

private:
    std::shared_ptr<log::CaptureSink> sink_;
    std::shared_ptr<log::Logger> previous_;
};

// A program's exit code and what it wrote to standard error.
struct RunOutput {
    int exit_code = -1;
    std::string err;
};
RunOutput run_capture(const fs::path& program, const std::vector<std::string>& args);

// A folder with a stand-in "corvantis-launcher" (a script that records its
// arguments in launched.txt beside it) and a copy of the real cvx-watcher.
struct LauncherFolder {
    explicit LauncherFolder(const fs::path& dir);
    fs::path dir;
    fs::path launcher;
    fs::path watcher;
    fs::path marker;  // launched.txt
};

// The service stand-in with its addon routes, an installation folder, and
// the headless launcher pointed at them.
struct PlayingEnv {
    explicit PlayingEnv(std::shared_ptr<platform::Processes> processes = nullptr);

    app::Reply invoke(const std::string& name, json::Json args) { return app->invoke(name, std::move(args)); }
    app::BuildSettings settings() const;
    fs::path launcher_dir() const { return install_dir / ".launcher"; }
    fs::path game(const std::string& relative) const { return install_dir / "Game" / relative; }

    TempFolder tmp;
    fs::path install_dir;
    devserver::Server server;
    devserver::AddonService addons;
    std::shared_ptr<RecordingFileManager> file_manager;
    std::shared_ptr<platform::FakeKnownFolders> known_folders;
    std::unique_ptr<app::HeadlessApp> app;
};

}  // namespace cvx::playing_test

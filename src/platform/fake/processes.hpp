/*
 * Stands in for real process starts in tests: nothing is launched, each start is recorded and
 * answered from preset values. A start first stores its call, then returns the failure set for its
 * kind if there is one, and otherwise the preset exit code or process id. One mutex guards all of
 * this state, so tests may change outcomes while other threads start processes.
 */
#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/processes.hpp"

namespace cvx::platform {

// Records every start and answers with outcomes the test sets, e.g. a plain
// start that needs elevation (Windows error 740) or a declined elevation.
class FakeProcesses : public Processes {
public:
    // The values serve as indexes into failures_, so a new kind needs a larger array there.
    enum class Kind { RunAndWait, Detached, Elevated };
    struct Call {
        Kind kind;
        ProcessCommand command;
    };

    // Outcome of the next starts of one kind; unset: success.
    void fail(Kind kind, StartError error) {
        // The failure stays in force for every later start of this kind until succeed clears it.
        std::lock_guard lock(mu_);
        failures_[index(kind)] = std::move(error);
    }
    void succeed(Kind kind) {
        std::lock_guard lock(mu_);
        failures_[index(kind)].reset();
    }
    // Takes no lock itself, because fail locks the mutex and it is not recursive. Detached and
    // elevated starts are not affected.
    void require_elevation() { fail(Kind::RunAndWait, StartError{"The requested operation requires elevation.", 740, true}); }
    void set_exit_code(int code) { std::lock_guard lock(mu_); exit_code_ = code; }
    void set_pid(std::optional<std::uint32_t> pid) { std::lock_guard lock(mu_); pid_ = pid; }
    void set_current_executable(Result<std::filesystem::path> exe) { std::lock_guard lock(mu_); exe_ = std::move(exe); }

    // Returns a copy made under the lock, so the caller can walk it while further starts are
    // recorded.
    std::vector<Call> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }

    StartResult<int> run_and_wait(const ProcessCommand& command) override {
        std::lock_guard lock(mu_);
        // Recorded before the outcome is chosen, so failed starts show up in calls as well.
        calls_.push_back({Kind::RunAndWait, command});
        if (auto& f = failures_[index(Kind::RunAndWait)]) return *f;
        return exit_code_;
    }
    StartResult<std::uint32_t> spawn_detached(const ProcessCommand& command) override {
        std::lock_guard lock(mu_);
        calls_.push_back({Kind::Detached, command});
        if (auto& f = failures_[index(Kind::Detached)]) return *f;
        // A detached start must give an id, so an unset pid_ falls back to 4242; start_elevated
        // passes the missing id on.
        return pid_.value_or(4242);
    }
    StartResult<std::optional<std::uint32_t>> start_elevated(const ProcessCommand& command) override {
        std::lock_guard lock(mu_);
        calls_.push_back({Kind::Elevated, command});
        if (auto& f = failures_[index(Kind::Elevated)]) return *f;
        return pid_;
    }
    Result<std::filesystem::path> current_executable() const override {
        std::lock_guard lock(mu_);
        return exe_;
    }
    // Processes that run, by id, with what tells them apart; none runs
    // unless set.
    void set_running(std::uint32_t pid, std::optional<std::string> instance) {
        std::lock_guard lock(mu_);
        // Setting a different instance under the same id replaces the old one, which lets a test
        // act out a reused process id.
        if (instance) running_[pid] = *instance;
        else running_.erase(pid);
    }
    std::optional<std::string> running_instance(std::uint32_t pid) const override {
        std::lock_guard lock(mu_);
        auto it = running_.find(pid);
        if (it == running_.end()) return std::nullopt;
        return it->second;
    }

private:
    static std::size_t index(Kind k) { return static_cast<std::size_t>(k); }

    mutable std::mutex mu_;
    std::vector<Call> calls_;
    std::optional<StartError> failures_[3];
    int exit_code_ = 0;
    std::optional<std::uint32_t> pid_ = 4242;
    Result<std::filesystem::path> exe_ = std::filesystem::path("/opt/corvantis/corvantis-launcher");
    std::map<std::uint32_t, std::string> running_;
};

}  // namespace cvx::platform

#pragma once
// What a command body may ask of the application shell. The window shell
// marshals each request onto its main thread; the headless shell of the tests
// records them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/result.hpp"

namespace cvx::app {

// Flushes the log and ends the process with the code at once: no event loop
// winds down and no destructor runs, so nothing still running can hold the
// process up.
[[noreturn]] inline void end_process_now(int code) {
    log::flush();
    std::fflush(nullptr);
    std::_Exit(code);
}

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Broadcasts an event to every listener of the interface.
    virtual void emit(const std::string& event, const json::Json& payload) = 0;

    // Sends one message on an IPC channel the interface passed to a command.
    // A failed send is reported, and callers that may drop messages ignore it.
    virtual Status send_channel(std::uint32_t channel, const json::Json& message) = 0;

    // Ends the application with the exit code; the exit step runs before
    // the process ends.
    virtual void exit(int code) = 0;

    // Runs the exit step, then ends the process at once with the code, for
    // the self-updater, whose installer must not find the launcher still
    // running.
    void exit_now(int code) {
        run_exit_step();
        end_now(code);
    }

    // The step every way out of the launcher takes before its process ends
    // (see app/exit_step.hpp). Set once, by the shell that owns the
    // application's state, before any command runs.
    void set_exit_step(std::function<void()> step) { exit_step_ = std::move(step); }
    // Runs the exit step once: a later call, or one that overlaps it, returns
    // when it has finished.
    void run_exit_step() {
        std::call_once(exit_once_, [this] {
            try {
                if (exit_step_) exit_step_();
            } catch (const std::exception& e) {
                log::error("app_lib", "Exit step failed: {}", e.what());
            }
        });
    }

    // Starts the application anew and ends this process.
    virtual void restart() = 0;

    // Hides the window "main"; without a window there is nothing to hide.
    virtual void hide_window() = 0;

protected:
    // Ends the process at once; shells that only record requests (tests)
    // override it.
    virtual void end_now(int code) { end_process_now(code); }

private:
    std::function<void()> exit_step_;
    std::once_flag exit_once_;
};

}  // namespace cvx::app

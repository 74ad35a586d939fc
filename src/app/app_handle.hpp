#pragma once
// What a command body may ask of the application shell. The window shell
// marshals each request onto its main thread; the headless shell of the tests
// records them.
#include <cstdint>
#include <cstdlib>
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

    // Ends the application with the exit code.
    virtual void exit(int code) = 0;

    // Ends the process at once with the code, for the self-updater, whose
    // installer must not find the launcher still running. Shells that only
    // record requests (tests) override it.
    virtual void exit_now(int code) { end_process_now(code); }

    // Starts the application anew and ends this process.
    virtual void restart() = 0;

    // Hides the window "main"; without a window there is nothing to hide.
    virtual void hide_window() = 0;
};

}  // namespace cvx::app

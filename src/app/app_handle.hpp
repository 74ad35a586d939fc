#pragma once
// What a command body may ask of the application shell. The window shell
// marshals each request onto its main thread; the headless shell of the tests
// records them.
#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace cvx::app {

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

    // Starts the application anew and ends this process.
    virtual void restart() = 0;

    // Hides the window "main"; without a window there is nothing to hide.
    virtual void hide_window() = 0;
};

}  // namespace cvx::app

#pragma once
// The normal start mode with its window: the application context, the
// command registry, the window "main" with the embedded interface, the log
// facility, then the GTK event loop until the window closes or an operation
// asks to exit.
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "app/registry.hpp"
#include "app/start.hpp"

namespace cvx::shell::gtk {

// What a test run adds to the launcher's own start; empty for the launcher.
struct WindowHooks {
    // Runs in the page once it has loaded (see start_script).
    std::string page_script;
    // Command bodies in place of the launcher's own.
    std::function<void(app::BodyTable&)> adjust_bodies;
    // Receives the addresses that would go to the system browser.
    std::function<Status(const std::string&)> open_address;
    // Where a snapshot of the page goes when the run asks to exit.
    std::optional<std::filesystem::path> snapshot;
};

// Ends the process with the run's exit code: 0 when the window was closed,
// the requested code when an operation asked to exit, 101 on a fatal start
// failure (one line on `fatal_out`). Background tasks end with the process.
[[noreturn]] void run_window_app(app::StartOptions options, std::ostream& fatal_out, WindowHooks hooks = {});

}  // namespace cvx::shell::gtk

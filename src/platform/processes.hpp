#pragma once
// Starting other programs. Programs are always started from an argument
// vector, never from a command line that a shell would parse, so no argument
// can change what is run. A started program gets the launcher's standard
// handles and no other descriptor of it: no socket, no open file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace cvx::platform {

struct ProcessCommand {
    // A path; a bare name without any folder is looked up in PATH.
    std::filesystem::path program;
    // The arguments after the program's own name, each passed as it is.
    std::vector<std::string> args;
    // None: the launcher's own working folder.
    std::optional<std::filesystem::path> working_dir;
};

// Why a program did not start.
struct StartError {
    // The operating system's text.
    std::string message;
    // The operating system's error number (for an elevated start on Windows,
    // the shell's result, 0 to 32).
    int code = 0;
    // The program can only run elevated (Windows error 740); never on Linux.
    bool elevation_required = false;
    // What the player can act on when the number alone would not tell them
    // (no compatibility layer to run a Windows program with); usually empty.
    std::string hint;
};

// A value, or why the start failed.
template <class T>
class [[nodiscard]] StartResult {
public:
    StartResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    StartResult(StartError e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T& value() const { return std::get<0>(v_); }
    const T& operator*() const { return value(); }
    const StartError& failure() const { return std::get<1>(v_); }
    const std::string& error() const { return failure().message; }

private:
    std::variant<T, StartError> v_;
};

class Processes {
public:
    virtual ~Processes() = default;

    // Starts the program with the launcher's standard handles and environment
    // and waits until it ends. The value is its exit code (128 + the signal
    // number for a program killed by a signal; -1 when the wait itself failed).
    virtual StartResult<int> run_and_wait(const ProcessCommand& command) = 0;

    // Starts the program without a console window and without waiting; the
    // standard handles are inherited. The value is the process id. The launcher
    // keeps nothing of the process, and an ended child leaves nothing behind.
    virtual StartResult<std::uint32_t> spawn_detached(const ProcessCommand& command) = 0;

    // Starts the program with administrator rights, asking the user when the
    // system requires it, without waiting. The value is the process id, when
    // the system gives one. Where programs need no elevation (Linux) this is a
    // plain detached start.
    virtual StartResult<std::optional<std::uint32_t>> start_elevated(const ProcessCommand& command) = 0;

    // The path of the running program's own executable.
    virtual Result<std::filesystem::path> current_executable() const = 0;

    // What tells the process that runs now with the id `pid` apart from
    // every other that had or will have that id (process ids are reused):
    // none when no process runs with it. A process that has ended counts as
    // gone, also before its parent has collected it.
    virtual std::optional<std::string> running_instance(std::uint32_t pid) const = 0;
};

}  // namespace cvx::platform

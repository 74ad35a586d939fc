// cvx-watcher <game_pid> <launcher_path>: waits for the game to end, then
// starts the launcher with --update so that a pending update is installed
// after play.
#include <cstdio>
#include <string>

#include "watcher/pid_argument.hpp"
#include "watcher/process.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("Usage: cvx-watcher <game_pid> <launcher_path>\n", stderr);
        return 1;
    }
    auto pid = cvx::watcher::parse_pid(argv[1]);
    if (!pid) {
        std::fprintf(stderr, "Invalid PID: %s\n", argv[1]);
        return 1;
    }
    cvx::watcher::wait_for_exit(*pid);
    // A launcher that cannot be started is no error of the watcher's.
    (void)cvx::watcher::start_detached(argv[2], "--update");
    return 0;
}

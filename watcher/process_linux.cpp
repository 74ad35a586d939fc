#include <cerrno>
#include <climits>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "watcher/process.hpp"

extern char** environ;

namespace cvx::watcher {

void wait_for_exit(std::uint32_t pid) {
    // A pid file descriptor names exactly this process, so a recycled id
    // cannot make the watcher wait for a stranger once it holds one.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return;
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
    if (fd < 0) return;
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int r = ::poll(&p, 1, -1);
        if (r > 0) break;
        if (r < 0 && errno != EINTR) break;
    }
    ::close(fd);
}

bool start_detached(const std::string& program, const std::string& argument) {
    std::string arg0 = program;
    std::string arg1 = argument;
    std::vector<char*> argv{arg0.data(), arg1.data(), nullptr};
    pid_t child = -1;
    // A path is used as given; the launcher is never looked up in PATH.
    return ::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
}

}  // namespace cvx::watcher

#include "services/install/install_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <utility>

#include <fmt/format.h>

#include "platform/os_error.hpp"

namespace cvx::services::install {

Result<InstallLock> InstallLock::take(const std::filesystem::path& launcher_dir) {
    std::error_code ec;
    std::filesystem::create_directories(launcher_dir, ec);
    if (ec) return err(fmt::format("Failed to lock the installation: {}", platform::os_error_text(ec)));
    // The file stays: removing it would let a second run lock a new file
    // while the first still holds the old one.
    int fd = ::open((launcher_dir / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return err(fmt::format("Failed to lock the installation: {}", platform::os_error_text(errno)));
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        if (e == EINTR) continue;
        ::close(fd);
        if (e == EWOULDBLOCK) return err(kAlreadyRunning);
        return err(fmt::format("Failed to lock the installation: {}", platform::os_error_text(e)));
    }
    return InstallLock(fd);
}

std::optional<InstallLock> InstallLock::try_take(const std::filesystem::path& launcher_dir) {
    auto lock = take(launcher_dir);
    if (!lock) return std::nullopt;
    return std::move(*lock);
}

InstallLock::InstallLock(InstallLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstallLock& InstallLock::operator=(InstallLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

InstallLock::~InstallLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace cvx::services::install

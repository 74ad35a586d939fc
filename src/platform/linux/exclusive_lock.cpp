#include "platform/exclusive_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/os_error.hpp"

namespace cvx::platform {

namespace {

// A descriptor closed with its owner.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Another lock taker may find the same link (or second name) in the lock's
// place at the same moment. Only one at a time removes it, and only while it
// is still what was found, under a lock of the folder: otherwise one could
// remove the lock file that the other has just made and holds, and lock a
// new one beside it.
bool remove_if_still(int dir, const std::string& name, const struct stat& found) {
    while (::flock(dir, LOCK_EX) != 0)
        if (errno != EINTR) return false;
    struct stat now {};
    bool removed = false;
    if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, found) &&
        (now.st_mode & S_IFMT) == (found.st_mode & S_IFMT))
        removed = ::unlinkat(dir, name.c_str(), 0) == 0;
    ::flock(dir, LOCK_UN);
    return removed;
}

// Looks at the lock's place again after finding what another taker (or the
// player) changed there meanwhile, this many times at most.
constexpr int kAttempts = 8;

}  // namespace

Result<std::optional<ExclusiveLock>> ExclusiveLock::try_take(const std::filesystem::path& file) {
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    const std::string name = file.filename().string();
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) return err(os_error_text(errno));

    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Nothing in the lock's place is followed or opened but a file: a
        // link would lead the lock (and its mode) to a file elsewhere, or
        // make one there; a device or pipe is no one's lock.
        struct stat there {};
        if (::fstatat(dir.fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(there.st_mode)) {
                (void)remove_if_still(dir.fd, name, there);
                continue;
            }
            if (!S_ISREG(there.st_mode))
                return err(fmt::format("{} is not a file", text::path_text(file)));
        } else if (errno != ENOENT) {
            return err(os_error_text(errno));
        }
        Fd fd(::openat(dir.fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        if (fd.fd < 0) {
            // A link put there since it was looked at: looked at again.
            if (errno == ELOOP) continue;
            return err(os_error_text(errno));
        }
        struct stat st {};
        if (::fstat(fd.fd, &st) != 0) return err(os_error_text(errno));
        if (!S_ISREG(st.st_mode)) return err(fmt::format("{} is not a file", text::path_text(file)));
        while (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) {
            int e = errno;
            if (e == EINTR) continue;
            if (e == EWOULDBLOCK) return std::optional<ExclusiveLock>{};
            return err(os_error_text(e));
        }
        // Locked, but perhaps a file whose name another taker removed in the
        // meantime (see below): the lock is the file that has the name.
        struct stat named {};
        if (::fstatat(dir.fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(named, st)) continue;
        // A second name of a file elsewhere (a hard link): that file is
        // neither the lock nor the launcher's to change. The name goes, the
        // file keeps its other names, and the lock gets a file of its own.
        if (st.st_nlink > 1) {
            (void)remove_if_still(dir.fd, name, st);
            continue;
        }
        // The holder's file alone, also one an earlier launcher made readable by all.
        if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0600) (void)::fchmod(fd.fd, 0600);
        return std::optional<ExclusiveLock>(ExclusiveLock(fd.release()));
    }
    return err(fmt::format("{} keeps being replaced while it is locked", text::path_text(file)));
}

ExclusiveLock::ExclusiveLock(ExclusiveLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ExclusiveLock& ExclusiveLock::operator=(ExclusiveLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

ExclusiveLock::~ExclusiveLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace cvx::platform

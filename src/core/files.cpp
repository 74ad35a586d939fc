#include "core/files.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace cvx::files {

namespace {

std::string errno_text(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

}  // namespace

Status write_fd(int fd, std::string_view content) {
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(errno_text(errno));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

// Neither whole-file operation waits on a named pipe put where the file
// belongs: reading one without a writer gives its empty content, writing one
// without a reader fails, where a blocking open would hold the caller (the
// window's own thread, for the settings) until a stranger opened the other end.
Result<std::string> read_all(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return err(errno_text(errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return err(errno_text(e));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Status write_all(const std::filesystem::path& file, std::string_view content) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return err(errno_text(errno));
    auto st = write_fd(fd, content);
    if (::close(fd) != 0 && st) return err(errno_text(errno));
    return st;
}

int create_temp_at(int dir_fd, const std::string& name, mode_t mode, std::string& temp) {
    static std::atomic<std::uint64_t> counter{0};
    int fd = -1;
    // O_EXCL: a leftover of an earlier process with the same id is stepped
    // over, never written into, so the new file has `mode` from its first byte.
    for (int tries = 0; fd < 0 && tries < 100; ++tries) {
        temp = fmt::format("{}.tmp.{}.{}", name, ::getpid(), counter.fetch_add(1));
        fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) break;
    }
    return fd;
}

namespace {

Status replace_at(int dir_fd, const std::string& name, std::string_view content, ReplaceStep* failed_step,
                  mode_t mode) {
    if (failed_step) *failed_step = ReplaceStep::Write;
    std::string temp;
    int fd = create_temp_at(dir_fd, name, mode, temp);
    if (fd < 0) return err(errno_text(errno));
    Status st;
    // A private file is its owner's to read and write whatever the umask left
    // of the mode; a shared one keeps what the player's umask allows.
    if ((mode & 077) == 0 && ::fchmod(fd, mode) != 0) st = err(errno_text(errno));
    if (st) st = write_fd(fd, content);
    if (st && ::fsync(fd) != 0) st = err(errno_text(errno));
    if (::close(fd) != 0 && st) st = err(errno_text(errno));
    if (!st) {
        ::unlinkat(dir_fd, temp.c_str(), 0);
        return st;
    }
    if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
        int e = errno;
        if (failed_step) *failed_step = ReplaceStep::Rename;
        ::unlinkat(dir_fd, temp.c_str(), 0);
        return err(errno_text(e));
    }
    // The rename is durable only once the folder entry is on disk too.
    ::fsync(dir_fd);
    return {};
}

Status replace_file(const std::filesystem::path& file, std::string_view content, ReplaceStep* failed_step,
                    mode_t mode) {
    if (failed_step) *failed_step = ReplaceStep::Write;
    auto folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return err(errno_text(errno));
    auto st = replace_at(dfd, file.filename().string(), content, failed_step, mode);
    ::close(dfd);
    return st;
}

}  // namespace

Status atomic_replace_at(int dir_fd, const std::string& name, std::string_view content, ReplaceStep* failed_step) {
    return replace_at(dir_fd, name, content, failed_step, 0644);
}

Status atomic_replace(const std::filesystem::path& file, std::string_view content, ReplaceStep* failed_step) {
    return replace_file(file, content, failed_step, 0644);
}

Status atomic_replace_private(const std::filesystem::path& file, std::string_view content) {
    return replace_file(file, content, nullptr, 0600);
}

namespace {

std::error_code os_error() { return std::error_code(errno, std::generic_category()); }

// Makes the missing levels of `folder`, outermost first, each with `mode`
// less the umask; `made` is called for each level this call made. Fails
// when what is there in the end is no folder.
template <class Made>
std::error_code make_missing_levels(const std::filesystem::path& folder, mode_t mode, Made&& made) {
    namespace fs = std::filesystem;
    // The levels that are missing, innermost first.
    std::vector<fs::path> missing;
    for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0) break;
        if (errno != ENOENT) return os_error();
        missing.push_back(at);
        if (at == at.parent_path() || !at.has_relative_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), mode) != 0) {
            if (errno == EEXIST) continue;  // made meanwhile by another
            return os_error();
        }
        if (auto ec = made(*it)) return ec;
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return os_error();
    if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    return {};
}

}  // namespace

void keep_owner_rights(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IRWXU) != S_IRWXU)
        (void)::fchmod(fd, (st.st_mode | S_IRWXU) & 07777);
}

std::error_code create_folders(const std::filesystem::path& folder, mode_t mode) {
    return make_missing_levels(folder, mode, [](const std::filesystem::path& made) {
        // Opened without following a link: only the folder just made changes.
        int fd = ::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return std::error_code();  // what is there in the end is looked at below
        keep_owner_rights(fd);
        ::close(fd);
        return std::error_code();
    });
}

std::error_code create_private_folder(const std::filesystem::path& folder) {
    // Each made for its owner alone, whatever the umask took from the mode.
    if (auto ec = make_missing_levels(folder, 0700, [](const std::filesystem::path& made) {
            return ::chmod(made.c_str(), 0700) == 0 ? std::error_code() : os_error();
        }))
        return ec;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return os_error();
    // A folder of this user's that an earlier run made under a wider umask is
    // narrowed; one of another user's is not this user's to change.
    if ((st.st_mode & 077) == 0) return {};
    if (st.st_uid != ::geteuid()) return std::make_error_code(std::errc::operation_not_permitted);
    if (::chmod(folder.c_str(), st.st_mode & 07700) != 0) return os_error();
    return {};
}

}  // namespace cvx::files

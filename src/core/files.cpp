#include "core/files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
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

Result<std::string> read_all(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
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
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return err(errno_text(errno));
    auto st = write_fd(fd, content);
    if (::close(fd) != 0 && st) return err(errno_text(errno));
    return st;
}

namespace {

Status replace(const std::filesystem::path& file, std::string_view content, const std::filesystem::path& temp_in,
               ReplaceStep* failed_step, bool owner_only) {
    if (failed_step) *failed_step = ReplaceStep::Write;
    std::filesystem::path temp = temp_in;
    if (temp.empty()) {
        temp = file;
        temp += ".tmp";
    }
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, owner_only ? 0600 : 0644);
    if (fd < 0) return err(errno_text(errno));
    // A temporary file left over by a crash keeps its old mode through O_TRUNC.
    if (owner_only && ::fchmod(fd, 0600) != 0) {
        int e = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return err(errno_text(e));
    }
    auto st = write_fd(fd, content);
    if (st && ::fsync(fd) != 0) st = err(errno_text(errno));
    if (::close(fd) != 0 && st) st = err(errno_text(errno));
    if (!st) {
        ::unlink(temp.c_str());
        return st;
    }
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        int e = errno;
        if (failed_step) *failed_step = ReplaceStep::Rename;
        ::unlink(temp.c_str());
        return err(errno_text(e));
    }
    // The rename is durable only once the folder entry is on disk too.
    auto folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace

Status atomic_replace(const std::filesystem::path& file, std::string_view content,
                      const std::filesystem::path& temp, ReplaceStep* failed_step) {
    return replace(file, content, temp, failed_step, false);
}

Status atomic_replace_private(const std::filesystem::path& file, std::string_view content) {
    return replace(file, content, {}, nullptr, true);
}

std::error_code create_private_folder(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (folder.has_parent_path() && folder.has_relative_path()) {
        fs::create_directories(folder.parent_path(), ec);
        if (ec) return ec;
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::error_code(errno, std::generic_category());
    if (!fs::is_directory(folder, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
    fs::permissions(folder, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, ec);
    return ec;
}

}  // namespace cvx::files

#include "platform/private_file.hpp"

#include "core/files.hpp"
#include "platform/os_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/text.hpp"

namespace cvx::platform {

Status write_private_file(const std::filesystem::path& file, std::string_view content) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return err(std::strerror(errno));
    // An existing file keeps its mode through O_TRUNC; narrow it before
    // anything secret goes in.
    if (::fchmod(fd, 0600) != 0) {
        int e = errno;
        ::close(fd);
        return err(std::strerror(e));
    }
    if (auto written = files::write_fd(fd, content); !written) {
        ::close(fd);
        return written;
    }
    if (::close(fd) != 0) return err(std::strerror(errno));
    return {};
}

Result<std::filesystem::path> make_private_folder(const std::filesystem::path& parent, std::string_view prefix) {
    // mkdtemp makes the folder with mode 0700 and a name no one else holds.
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return err(os_error_text(errno));
    return std::filesystem::path(pattern);
}

Status write_private_program(const std::filesystem::path& file, std::string_view content) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (fd < 0) return err(os_error_text(errno));
    // The creation mode passes through the umask; set it exactly.
    if (::fchmod(fd, 0700) != 0) {
        int e = errno;
        ::close(fd);
        return err(os_error_text(e));
    }
    if (auto written = files::write_fd(fd, content); !written) {
        ::close(fd);
        return written;
    }
    if (::close(fd) != 0) return err(os_error_text(errno));
    return {};
}

Status check_folder_kept_from_others(const std::filesystem::path& folder) {
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(folder, ec);
    if (ec) return err(fmt::format("{}: {}", text::path_text(folder), os_error_text(ec)));
    const uid_t me = ::geteuid();
    // From the top down: whoever may change a folder may swap all below it.
    std::filesystem::path at;
    for (const auto& part : real) {
        at /= part;
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) return err(fmt::format("{}: {}", text::path_text(at), os_error_text(errno)));
        if (st.st_uid != me && st.st_uid != 0)
            return err(fmt::format("{} belongs to another user (uid {})", text::path_text(at), st.st_uid));
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
            return err(fmt::format("{} can be written by other users and is not sticky (mode {:04o})", text::path_text(at),
                                   st.st_mode & 07777));
    }
    return {};
}

}  // namespace cvx::platform

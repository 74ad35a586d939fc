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

}  // namespace cvx::platform

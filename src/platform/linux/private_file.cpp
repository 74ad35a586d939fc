#include "platform/private_file.hpp"

#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace cvx::platform

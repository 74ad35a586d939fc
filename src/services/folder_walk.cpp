#include "services/folder_walk.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace cvx::services {

namespace {

// Retries for a name that another writer is replacing at the same moment.
constexpr int kAttempts = 4;

// The folder `name` inside `dir`, as open_folder_below says. Returns the
// descriptor or -errno.
int open_subfolder(int dir, const std::string& name, bool make) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) return fd;
        int e = errno;
        if (!make) return -e;
        if (e == ENOENT) {
            if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return -errno;
            continue;
        }
        if (e != ELOOP && e != ENOTDIR) return -e;
        // A link stands there, or stood: another writer may have replaced it
        // with the folder since. Only a link is removed (an unlink without
        // AT_REMOVEDIR never takes a folder), and whatever is there now is
        // looked at again.
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return -errno;
        }
        if (S_ISDIR(st.st_mode)) continue;
        if (!S_ISLNK(st.st_mode)) return -e;
        if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR) return -errno;
    }
    return -ELOOP;
}

}  // namespace

int open_install_root(const std::filesystem::path& install_dir) {
    int fd = ::open(install_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        std::error_code ec;
        std::filesystem::create_directories(install_dir, ec);
        fd = ::open(install_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    return fd < 0 ? -errno : fd;
}

int open_folder_below(int root, std::string_view relative, bool make) {
    int current = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    if (current < 0) return -errno;
    std::size_t start = 0;
    while (start < relative.size()) {
        auto slash = relative.find('/', start);
        if (slash == std::string_view::npos) slash = relative.size();
        int next = open_subfolder(current, std::string(relative.substr(start, slash - start)), make);
        ::close(current);
        if (next < 0) return next;
        current = next;
        start = slash + 1;
    }
    return current;
}

}  // namespace cvx::services

#include "services/folder_walk.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "core/files.hpp"
#include "platform/os_error.hpp"

namespace cvx::services {

namespace {

// Retries for a name that another writer is replacing at the same moment.
constexpr int kAttempts = 4;

// Whether what `st` describes may be removed to make way for a folder: it
// holds nothing of anyone's (a link, a named pipe, a socket, a device, an
// empty file; with LinkOnly, a link alone). A file with content is the
// player's and stays.
bool gives_way_to_a_folder(const struct stat& st, GivesWay gives_way) {
    if (gives_way == GivesWay::LinkOnly) return S_ISLNK(st.st_mode);
    return S_ISLNK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) ||
           S_ISBLK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_size == 0);
}

// The folder `name` inside `dir`, as open_folder_below says; `in_the_way` is
// set when a file that stays stands there. Returns the descriptor or -errno.
int open_subfolder(int dir, const std::string& name, bool make, GivesWay gives_way, bool& in_the_way) {
    bool made = false;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            if (made) files::keep_owner_rights(fd);
            return fd;
        }
        int e = errno;
        if (!make) return -e;
        if (e == ENOENT) {
            if (::mkdirat(dir, name.c_str(), files::kSharedFolderMode) == 0) made = true;
            else if (errno != EEXIST) return -errno;
            continue;
        }
        if (e != ELOOP && e != ENOTDIR) return -e;
        // Something else stands there, or stood: another writer may have
        // replaced it with the folder since. Only what holds nothing is
        // removed (an unlink without AT_REMOVEDIR never takes a folder, nor
        // what a link leads to), and whatever is there now is looked at
        // again.
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return -errno;
        }
        if (S_ISDIR(st.st_mode)) continue;
        if (!gives_way_to_a_folder(st, gives_way)) {
            in_the_way = S_ISREG(st.st_mode);
            return -ENOTDIR;
        }
        if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR) return -errno;
    }
    return -ELOOP;
}

}  // namespace

int open_install_root(const std::filesystem::path& install_dir) {
    int fd = ::open(install_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        (void)files::create_folders(install_dir);
        fd = ::open(install_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    return fd < 0 ? -errno : fd;
}

int open_folder_below(int root, std::string_view relative, bool make, std::string* file_in_the_way,
                      GivesWay gives_way) {
    int current = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    if (current < 0) return -errno;
    std::size_t start = 0;
    while (start < relative.size()) {
        auto slash = relative.find('/', start);
        if (slash == std::string_view::npos) slash = relative.size();
        bool in_the_way = false;
        int next =
            open_subfolder(current, std::string(relative.substr(start, slash - start)), make, gives_way, in_the_way);
        ::close(current);
        if (in_the_way && file_in_the_way) *file_in_the_way = std::string(relative.substr(0, slash));
        if (next < 0) return next;
        current = next;
        start = slash + 1;
    }
    return current;
}

std::string folder_failure_text(int error, std::string_view file_in_the_way) {
    if (file_in_the_way.empty()) return platform::os_error_text(error);
    return fmt::format("{} is a file where a folder belongs", file_in_the_way);
}

Status make_install_folder(const std::filesystem::path& install_dir, std::string_view relative, GivesWay gives_way) {
    const int root = open_install_root(install_dir.empty() ? std::filesystem::path(".") : install_dir);
    std::string in_the_way;
    const int folder = root < 0 ? root : open_folder_below(root, relative, true, &in_the_way, gives_way);
    if (root >= 0) ::close(root);
    if (folder < 0) return err(folder_failure_text(-folder, in_the_way));
    ::close(folder);
    return {};
}

Status make_launcher_folder(const std::filesystem::path& launcher_dir) {
    return make_install_folder(launcher_dir.parent_path(), launcher_dir.filename().string(), GivesWay::LinkOnly);
}

}  // namespace cvx::services

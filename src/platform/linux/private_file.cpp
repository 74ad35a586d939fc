#include "platform/private_file.hpp"

#include "core/files.hpp"
#include "platform/os_error.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"

namespace cvx::platform {

Status write_private_file(const std::filesystem::path& file, std::string_view content) {
    // Never waiting on a named pipe put where the file belongs.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return err(os_error_text(errno));
    // An existing file keeps its mode through O_TRUNC; narrow it before
    // anything secret goes in.
    if (::fchmod(fd, 0600) != 0) {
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

Result<std::filesystem::path> make_private_folder(const std::filesystem::path& parent, std::string_view prefix) {
    // mkdtemp makes the folder with a name no one else holds, and mode 0700
    // less the umask: one that takes the owner's own rights would leave a
    // folder its owner cannot enter.
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return err(os_error_text(errno));
    if (::chmod(pattern.c_str(), 0700) != 0) {
        int e = errno;
        ::rmdir(pattern.c_str());
        return err(os_error_text(e));
    }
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

namespace {

// Links followed in one walk at most, as the system counts them.
constexpr int kMaxLinks = 40;

enum class Walk {
    Full,        // owners, and who may write each folder
    OwnersOnly,  // owners only; the walk ends where the path does not exist yet
};

// Why what `st` describes at `at` is refused in a walk of `mode`; none when it
// is not.
std::optional<std::string> refusal(const std::filesystem::path& at, const struct stat& st, uid_t me, Walk mode) {
    if (st.st_uid != me && st.st_uid != 0)
        return fmt::format("{} belongs to another user (uid {})", text::path_text(at), st.st_uid);
    if (mode == Walk::OwnersOnly) return std::nullopt;
    const bool others = (st.st_mode & S_IWOTH) != 0;
    const bool group = (st.st_mode & S_IWGRP) != 0;
    if (!(others || group) || (st.st_mode & S_ISVTX) != 0) return std::nullopt;
    if (!others && st.st_uid == me && is_private_group(me, st.st_gid)) return std::nullopt;
    return fmt::format("{} can be written by other users and is not sticky (mode {:04o})", text::path_text(at),
                       st.st_mode & 07777);
}

// Follows `path` from the root down as the system would, reading each link
// rather than letting the system follow it, so that every link on the way is
// looked at as well as every folder: whoever may change a folder or a link
// may swap all below it.
Status walk_path(const std::filesystem::path& path, Walk mode) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
    if (ec) return err(fmt::format("{}: {}", text::path_text(path), os_error_text(ec)));
    const uid_t me = ::geteuid();

    fs::path at = absolute.root_path();
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return err(fmt::format("{}: {}", text::path_text(at), os_error_text(errno)));
    if (auto refused = refusal(at, st, me, mode)) return err(*refused);

    const fs::path relative = absolute.relative_path();
    std::deque<fs::path> rest(relative.begin(), relative.end());
    int links = 0;
    while (!rest.empty()) {
        const fs::path part = std::move(rest.front());
        rest.pop_front();
        if (part.empty() || part == ".") continue;
        // `at` has no link in it, so its parent is where ".." leads.
        if (part == "..") {
            at = at.parent_path();
            continue;
        }
        const fs::path next = at / part;
        if (::lstat(next.c_str(), &st) != 0) {
            const int e = errno;
            if (mode == Walk::OwnersOnly && e == ENOENT) return {};
            return err(fmt::format("{}: {}", text::path_text(next), os_error_text(e)));
        }
        if (S_ISLNK(st.st_mode)) {
            if (st.st_uid != me && st.st_uid != 0)
                return err(fmt::format("{} is a link that belongs to another user (uid {})", text::path_text(next),
                                       st.st_uid));
            if (++links > kMaxLinks) return err(fmt::format("{}: {}", text::path_text(next), os_error_text(ELOOP)));
            const fs::path target = fs::read_symlink(next, ec);
            if (ec) return err(fmt::format("{}: {}", text::path_text(next), os_error_text(ec)));
            const fs::path inside = target.relative_path();
            rest.insert(rest.begin(), inside.begin(), inside.end());
            if (target.is_absolute()) at = target.root_path();
            continue;
        }
        if (auto refused = refusal(next, st, me, mode)) return err(*refused);
        at = next;
    }
    return {};
}

// A descriptor closed with its owner.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int f) : fd(f) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Folders inside a removed folder, at most this deep.
constexpr int kMaxDepth = 64;

// Removes everything inside the open folder `dir`, links as links. Returns 0
// or the first errno value.
int remove_contents(int dir, int depth) {
    if (depth > kMaxDepth) return ELOOP;
    std::vector<std::string> names;
    {
        int listed = ::dup(dir);
        if (listed < 0) return errno;
        DIR* d = ::fdopendir(listed);
        if (!d) {
            int e = errno;
            ::close(listed);
            return e;
        }
        ::rewinddir(d);
        while (const dirent* entry = ::readdir(d)) {
            std::string_view name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
        }
        ::closedir(d);
    }
    int first = 0;
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT && first == 0) first = errno;
            continue;
        }
        int e = 0;
        if (S_ISDIR(st.st_mode)) {
            Descriptor inner(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (inner.fd < 0) e = errno;
            else if ((e = remove_contents(inner.fd, depth + 1)) == 0 && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0)
                e = errno;
        } else if (::unlinkat(dir, name.c_str(), 0) != 0) {
            e = errno;
        }
        if (e != 0 && e != ENOENT && first == 0) first = e;
    }
    return first;
}

}  // namespace

Status check_folder_kept_from_others(const std::filesystem::path& folder) { return walk_path(folder, Walk::Full); }

Status check_path_owned_by_me(const std::filesystem::path& path) { return walk_path(path, Walk::OwnersOnly); }

bool is_private_group(uid_t uid, gid_t gid) {
    std::vector<char> buffer(64 * 1024);
    struct passwd account {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &account, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
    if (account.pw_gid != gid) return false;
    const std::string name = account.pw_name;

    std::vector<char> group_buffer(64 * 1024);
    struct group grp {};
    struct group* group_found = nullptr;
    if (::getgrgid_r(gid, &grp, group_buffer.data(), group_buffer.size(), &group_found) != 0 || !group_found)
        return false;
    if (name != grp.gr_name) return false;
    for (char** member = grp.gr_mem; member && *member; ++member)
        if (name != *member) return false;

    // Nor may any other account have it as its own group. The account list is
    // walked by one caller at a time: its position is the process's.
    static std::mutex walk;
    std::lock_guard lock(walk);
    bool alone = true;
    ::setpwent();
    for (;;) {
        struct passwd other {};
        struct passwd* next = nullptr;
        const int rc = ::getpwent_r(&other, buffer.data(), buffer.size(), &next);
        if (rc != 0 || !next) {
            // An account that cannot be read might be one in the group.
            if (rc != 0 && rc != ENOENT) alone = false;
            break;
        }
        if (next->pw_gid == gid && next->pw_uid != uid) {
            alone = false;
            break;
        }
    }
    ::endpwent();
    return alone;
}

Status remove_own_folder(const std::filesystem::path& parent, const std::string& name) {
    Descriptor dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) return err(os_error_text(errno));
    Descriptor folder(::openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.fd < 0) return err(os_error_text(errno));
    struct stat st {};
    if (::fstat(folder.fd, &st) != 0) return err(os_error_text(errno));
    if (st.st_uid != ::geteuid()) return err(fmt::format("it belongs to another user (uid {})", st.st_uid));
    if (int e = remove_contents(folder.fd, 0); e != 0) return err(os_error_text(e));
    if (::unlinkat(dir.fd, name.c_str(), AT_REMOVEDIR) != 0) return err(os_error_text(errno));
    return {};
}

}  // namespace cvx::platform

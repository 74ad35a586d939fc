#include "services/install/file_layer.hpp"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <unordered_map>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/files.hpp"
#include "platform/os_error.hpp"
#include "services/folder_walk.hpp"
#include "services/relative_path.hpp"

namespace cvx::services::install {

namespace {

namespace fs = std::filesystem;

// A descriptor that is closed with its owner.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Retries for a name that another worker is replacing at the same moment.
constexpr int kAttempts = 4;

// The workers of a run write chunks of one file at the same moment, and each
// may meet what stands in the file's place. Whatever one of them removes or
// replaces must be what it looked at, never the file another worker has just
// made there: every removal and replacement looks again under this lock and
// acts only on what it finds then. Files are made outside it, but never over
// a name that is taken, so what a look under the lock finds stays until the
// lock is let go.
std::mutex& replacing() {
    static std::mutex mu;
    return mu;
}

// Removes the entry at `name` in `dir` when it still is what `still` accepts.
// Returns 0 (also when something else is there now: the caller looks again)
// or an errno value.
template <class Still>
int remove_if_still(int dir, const std::string& name, Still&& still) {
    std::lock_guard lock(replacing());
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (!still(st)) return 0;
    if (::unlinkat(dir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT) return 0;
    return errno;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Gives the regular file `name` inside `dir` a file of its own with the same
// bytes, renamed over it, so that its other names keep the old file; only
// while `seen` (the file with several names) is still there, since another
// worker may have given the name its own file already. Returns 0 or an errno
// value.
int give_own_copy(int dir, const std::string& name, const struct stat& seen) {
    std::lock_guard lock(replacing());
    // Read without touching its access time: the file is also another's.
    constexpr int kRead = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    Fd from(::openat(dir, name.c_str(), kRead | O_NOATIME));
    if (from.get() < 0 && errno == EPERM) from = Fd(::openat(dir, name.c_str(), kRead));
    if (from.get() < 0) return errno;
    struct stat now {};
    if (::fstat(from.get(), &now) != 0) return errno;
    if (!same_file(now, seen) || now.st_nlink <= 1) return 0;
    const mode_t mode = now.st_mode;
    std::string temp;
    Fd to(files::create_temp_at(dir, name, (mode & 07777) | S_IWUSR, temp));
    if (to.get() < 0) return errno;
    int e = 0;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t n = ::read(from.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) e = errno;
            break;
        }
        if (!files::write_fd(to.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
            e = errno ? errno : EIO;
            break;
        }
    }
    // The copy holds chunks already recorded as written: on disk before the
    // name points at it.
    if (e == 0 && ::fdatasync(to.get()) != 0) e = errno;
    if (::close(to.release()) != 0 && e == 0) e = errno;
    if (e == 0 && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) e = errno;
    if (e != 0) ::unlinkat(dir, temp.c_str(), 0);
    return e;
}

// Parts the name `name` in `dir` from `seen`, a file that has other names as
// well (perhaps one outside the installation, which nothing done here may
// change): with `keep_bytes` the name gets a copy of its own, otherwise (or
// when the file cannot be read) the name alone is removed, and the file
// keeps its other names, bytes and mode. Returns 0 or an errno value.
int part_from_other_names(int dir, const std::string& name, const struct stat& seen, bool keep_bytes) {
    if (keep_bytes) {
        const int e = give_own_copy(dir, name, seen);
        // A file its owner may not read cannot be copied; made anew, it
        // holds none of the chunks recorded for it, which a run then forgets.
        if (e != EACCES && e != EPERM) return e;
    }
    return remove_if_still(dir, name, [&](const struct stat& now) { return same_file(now, seen) && now.st_nlink > 1; });
}

// Removes what stands at `name` in `dir` where a game file belongs and is
// no file: a named pipe (which would hold the open, or hand the bytes to
// whoever reads it), a socket, a device (which would take the bytes
// elsewhere) or an empty folder. A folder that holds anything is the
// player's and stays: kFolderInTheWay. Returns 0 or an errno value.
constexpr int kFolderInTheWay = ENOTEMPTY;
int clear_place(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return 0;
    const int e = remove_if_still(dir, name, [](const struct stat& now) {
        return !S_ISREG(now.st_mode) && !S_ISLNK(now.st_mode);
    });
    return e == EEXIST ? kFolderInTheWay : e;
}

// The game file `name` inside `dir`, opened for writing and created when
// missing. A symbolic link there is removed and a real file made in its
// place, as is whatever else is no file (see clear_place); a hard link gets
// a file of its own first; a read-only file is made writable (copies from
// discs often are). `O_TRUNC` in `extra_flags` empties the file once it is
// the installation's own. Returns the descriptor or -errno.
int open_game_file(int dir, const std::string& name, int extra_flags) {
    const bool truncate = (extra_flags & O_TRUNC) != 0;
    extra_flags &= ~O_TRUNC;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (int e = clear_place(dir, name); e != 0) return -e;
        int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extra_flags,
                          0644);
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) != 0) {
                int e = errno;
                ::close(fd);
                return -e;
            }
            // Put there since it was cleared (a pipe with a reader opens):
            // cleared again, never written.
            if (!S_ISREG(st.st_mode)) {
                ::close(fd);
                continue;
            }
            // Opened through the name just before another worker gave the
            // name a file of its own: this is the file left to the other
            // names, even though it now has one name only.
            struct stat at_name {};
            if (::fstatat(dir, name.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(at_name, st)) {
                ::close(fd);
                continue;
            }
            // A hard link shares its bytes with another name, perhaps a file
            // outside the installation that writing here would change too.
            if (st.st_nlink > 1) {
                ::close(fd);
                if (int e = part_from_other_names(dir, name, st, !truncate); e != 0 && e != ENOENT) return -e;
                continue;
            }
            // Also for a user whom the mode does not stop: the file is to be
            // written again by whoever runs the next repair.
            if (!(st.st_mode & S_IWUSR)) ::fchmod(fd, (st.st_mode | S_IWUSR) & 07777);
            if (truncate && st.st_size != 0 && ::ftruncate(fd, 0) != 0) {
                int e = errno;
                ::close(fd);
                return -e;
            }
            return fd;
        }
        int e = errno;
        struct stat st {};
        if (e == ELOOP) {
            if (int r = remove_if_still(dir, name, [](const struct stat& now) { return S_ISLNK(now.st_mode); }); r != 0)
                return -r;
            continue;
        }
        if ((e == EACCES || e == EPERM) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode)) {
            // A file with a second name that may not be written: its mode
            // and owner are the other file's too (a read-only one of the
            // player's, or one of another user's), so the name gets a file
            // of its own before anything about it changes.
            if (st.st_nlink > 1) {
                if (int r = part_from_other_names(dir, name, st, !truncate); r != 0 && r != ENOENT) return -r;
                continue;
            }
            if (!(st.st_mode & S_IWUSR)) {
                if (::fchmodat(dir, name.c_str(), (st.st_mode | S_IWUSR) & 07777, 0) != 0) return -e;
                continue;
            }
        }
        return -e;
    }
    return -ELOOP;
}

// The file that `fd` is, or that holds `name` in the folder `fd` (without
// following a link there): none when it is not a regular file or cannot be
// looked at.
std::optional<FileIdentity> identity_of(int fd, const char* name = "") {
    struct statx st {};
    const int flags = *name ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH;
    if (::statx(fd, name, flags, STATX_TYPE | STATX_INO | STATX_BTIME, &st) != 0 || !S_ISREG(st.stx_mode))
        return std::nullopt;
    FileIdentity id;
    id.device = (static_cast<std::uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
    id.inode = st.stx_ino;
    if (st.stx_mask & STATX_BTIME) {
        id.born_seconds = st.stx_btime.tv_sec;
        id.born_nanoseconds = st.stx_btime.tv_nsec;
    }
    return id;
}

// Whether the open folder was removed: it takes no new file any more.
bool removed(int dir) {
    struct stat st {};
    return ::fstat(dir, &st) == 0 && st.st_nlink == 0;
}

class SystemFileLayer : public FileLayer {
public:
    SystemFileLayer(fs::path install_dir, fs::path launcher_dir)
        : install_dir_(std::move(install_dir)), launcher_dir_(std::move(launcher_dir)) {}

    ~SystemFileLayer() override {
        for (int fd : held_) ::close(fd);
    }

    WriteOutcome write(const ChunkTask& task, std::string_view bytes, const BeforeSizing& before_sizing) override {
        // A folder removed since it was opened takes no new file: it is
        // opened (made) again, once.
        for (int round = 0;; ++round) {
            auto folder = open_folder(task.file);
            if (folder.failure) return std::move(*folder.failure);
            auto outcome = write_in(*folder.dir, folder, task, bytes, before_sizing);
            if (round == 0 && std::holds_alternative<WriteFailure>(outcome) && removed(folder.dir->get())) {
                forget_folders();
                continue;
            }
            return outcome;
        }
    }

    Status flush() override {
        std::vector<int> held;
        bool overflow = false;
        {
            std::lock_guard lock(mu_);
            held.swap(held_);
            overflow = std::exchange(overflow_, false);
        }
        Status st;
        if (overflow) {
            // More files than are kept open: one flush of the whole volume is
            // far cheaper than reopening each (thousands of small files a second).
            int root = root_fd();
            if (root < 0) st = err(os_text(-root));
            else if (::syncfs(root) != 0) st = err(os_text(errno));
        } else {
            for (int fd : held)
                if (::fdatasync(fd) != 0 && st) st = err(os_text(errno));
        }
        for (int fd : held) ::close(fd);
        return st;
    }

    Status save_state(const PatchState& state) override { return save_patch_state(launcher_dir_, state); }

    std::vector<std::optional<FileIdentity>> identify(const std::vector<std::string>& paths) override {
        std::vector<std::optional<FileIdentity>> out(paths.size());
        look_up(paths, [&](std::size_t i, int dir, const char* name) { out[i] = identity_of(dir, name); });
        return out;
    }

    std::vector<std::optional<std::uint64_t>> lengths(const std::vector<std::string>& paths) override {
        std::vector<std::optional<std::uint64_t>> out(paths.size());
        look_up(paths, [&](std::size_t i, int dir, const char* name) {
            struct stat st {};
            if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
                out[i] = static_cast<std::uint64_t>(st.st_size);
        });
        return out;
    }

    // Calls `found(i, folder, name)` for each path that lies in a real folder
    // of the installation.
    template <class Found>
    void look_up(const std::vector<std::string>& paths, Found&& found) {
        const int root = root_fd();
        if (root < 0) return;
        // Looked up afresh, never through the folders kept open for writing:
        // one of those may have been moved or removed since. A run's files
        // come folder by folder, so few folders are open at once.
        std::unordered_map<std::string, Fd> dirs;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            auto normal = services::normalize_relative_path(paths[i]);
            if (!normal) continue;
            auto slash = normal->rfind('/');
            std::string folder = slash == std::string::npos ? std::string() : normal->substr(0, slash);
            auto it = dirs.find(folder);
            if (it == dirs.end()) {
                if (dirs.size() >= kLookedUp) dirs.clear();
                it = dirs.emplace(folder, Fd(services::open_folder_below(root, folder, false))).first;
            }
            if (it->second.get() >= 0)
                found(i, it->second.get(), normal->c_str() + (slash == std::string::npos ? 0 : slash + 1));
        }
    }

    Status create_empty(const std::string& path) {
        auto folder = open_folder(path);
        if (folder.failure) return err(fmt::format("Failed to create {}: {}", path, folder.error_text));
        struct stat st {};
        const int dir = folder.dir->get();
        if (is_user_owned(folder.relative) && ::fstatat(dir, folder.name.c_str(), &st, 0) == 0) return {};
        if (::fstatat(dir, folder.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
            return {};
        int fd = open_game_file(dir, folder.name, O_TRUNC);
        if (fd < 0) return err(fmt::format("Failed to create {}: {}", path, open_error_text(-fd)));
        ::close(fd);
        return {};
    }

private:
    // Where a game file goes: its folder, open, and its name in it.
    struct Folder {
        std::shared_ptr<Fd> dir;
        std::string relative;  // the path in the installation's spelling
        std::string name;
        std::optional<WriteFailure> failure;
        std::string error_text;  // the failure's reason alone
    };

    WriteOutcome write_in(const Fd& dir, const Folder& folder, const ChunkTask& task, std::string_view bytes,
                          const BeforeSizing& before_sizing) {
        const std::string& name = folder.name;

        // A user-owned file that exists is never written again, so it must never
        // exist half written: a crash between creating it and filling it would
        // keep the broken file for good. Those files are one chunk long; they
        // appear whole, through a rename.
        if (is_user_owned(folder.relative) && task.index == 0 && task.file_size <= kChunkSize) {
            if (auto st = files::atomic_replace_at(dir.get(), name, bytes); !st)
                return WriteFailure{fmt::format("Write error for {}: {}", task.file, st.error())};
            return identity_of(dir.get(), name.c_str()).value_or(FileIdentity{});
        }

        int opened = open_game_file(dir.get(), name, 0);
        if (opened < 0)
            return WriteFailure{fmt::format("Failed to open {} for writing: {}", task.file, open_error_text(-opened))};
        Fd fd(opened);
        auto identity = identity_of(fd.get());
        // The file takes its full length when first written, whichever chunk
        // comes first: a run cut short then leaves a file of the right size,
        // and the next run fetches only the chunks that were not recorded.
        // Before that, the run forgets the chunks recorded for the file: one
        // of another length (one just made, where a file vanished) holds none
        // of them, and until it has its length no planning trusts it.
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != task.file_size) {
            if (before_sizing) {
                if (auto forgot = before_sizing(task); !forgot)
                    return WriteFailure{fmt::format("Failed to pre-allocate {}: {}", task.file, forgot.error())};
            }
            if (::ftruncate(fd.get(), static_cast<off_t>(task.file_size)) != 0) {
                int e = errno;
                return WriteFailure{fmt::format("Failed to pre-allocate {}: {}", task.file, os_text(e)), is_full(e)};
            }
        }
        const std::uint64_t offset = task.index * kChunkSize;
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::pwrite(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                int e = n < 0 ? errno : 0;
                std::string text = n < 0 ? os_text(e) : std::string("failed to write whole buffer");
                return WriteFailure{fmt::format("Write error for {}: {}", task.file, text), is_full(e)};
            }
            done += static_cast<std::size_t>(n);
        }
        hold(std::move(fd));
        return identity.value_or(FileIdentity{});
    }

    void forget_folders() {
        std::lock_guard lock(folders_mu_);
        folders_.clear();  // a writer still holding one keeps it open
    }

    static std::string os_text(int e) { return platform::os_error_text(e); }
    static std::string open_error_text(int e) {
        if (e == kFolderInTheWay)
            return fmt::format("a folder that is not empty is in its place and is left as it is ({})", os_text(e));
        return os_text(e);
    }
    static std::optional<std::string> is_full(int e) {
        if (e == ENOSPC || e == EDQUOT) return os_text(e);
        return std::nullopt;
    }

    // The installation folder itself may be a link (the player chose it);
    // only what lies below it is looked at link by link.
    int root_fd() {
        std::lock_guard lock(root_mu_);
        if (root_.get() >= 0) return root_.get();
        int fd = services::open_install_root(install_dir_);
        if (fd < 0) return fd;
        root_ = Fd(fd);
        return fd;
    }

    Folder open_folder(const std::string& manifest_path) {
        Folder out;
        auto normal = services::normalize_relative_path(manifest_path);
        if (!normal) {
            out.error_text = "not a safe relative path";
            out.failure = WriteFailure{fmt::format("Refusing to write {}: not a safe relative path", manifest_path)};
            return out;
        }
        out.relative = std::move(*normal);
        auto slash = out.relative.rfind('/');
        out.name = slash == std::string::npos ? out.relative : out.relative.substr(slash + 1);
        int error = 0;
        std::string in_the_way;
        out.dir = folder(slash == std::string::npos ? std::string() : out.relative.substr(0, slash), error, in_the_way);
        if (!out.dir) {
            // The player's file stays where a folder belongs; the run names it.
            out.error_text = services::folder_failure_text(error, in_the_way);
            out.failure = WriteFailure{fmt::format("Failed to create dirs for {}: {}", manifest_path, out.error_text),
                                       is_full(error)};
        }
        return out;
    }

    // The folder below the installation, open; made when missing. Kept open
    // for the next files in it: the files of a release come folder by folder,
    // and walking a path component by component costs a call each.
    std::shared_ptr<Fd> folder(const std::string& relative, int& error, std::string& in_the_way) {
        {
            std::lock_guard lock(folders_mu_);
            auto known = folders_.find(relative);
            if (known != folders_.end()) return known->second;
        }
        int root = root_fd();
        if (root < 0) {
            error = -root;
            return nullptr;
        }
        int opened = services::open_folder_below(root, relative, true, &in_the_way);
        if (opened < 0) {
            error = -opened;
            return nullptr;
        }
        auto shared = std::make_shared<Fd>(opened);
        std::lock_guard lock(folders_mu_);
        if (folders_.size() >= kFolders) folders_.clear();  // a writer still holding one keeps it open
        folders_.emplace(relative, shared);
        return shared;
    }

    void hold(Fd fd) {
        std::lock_guard lock(mu_);
        if (!overflow_ && held_.size() < kHeld) {
            held_.push_back(fd.release());
        } else {
            overflow_ = true;
        }
    }

    // Written files kept open for the next flush; beyond this many the whole
    // volume is flushed instead.
    static constexpr std::size_t kHeld = 64;
    // Folders kept open.
    static constexpr std::size_t kFolders = 256;
    // Folders open at once while files are identified.
    static constexpr std::size_t kLookedUp = 64;

    fs::path install_dir_;
    fs::path launcher_dir_;
    std::mutex root_mu_;
    Fd root_;
    std::mutex folders_mu_;
    std::unordered_map<std::string, std::shared_ptr<Fd>> folders_;
    std::mutex mu_;  // the files held for the next flush
    std::vector<int> held_;
    bool overflow_ = false;
};

}  // namespace

std::shared_ptr<FileLayer> system_file_layer(const fs::path& install_dir, const fs::path& launcher_dir) {
    return std::make_shared<SystemFileLayer>(install_dir, launcher_dir);
}

Result<std::uint64_t> write_chunk(const fs::path& install_dir, const ChunkTask& task, std::string_view bytes) {
    SystemFileLayer layer(install_dir, install_dir / ".launcher");
    auto outcome = layer.write(task, bytes, nullptr);
    if (auto* failure = std::get_if<WriteFailure>(&outcome)) return err(failure->text);
    return static_cast<std::uint64_t>(bytes.size());
}

Status create_empty_files(const Manifest& manifest, const fs::path& install_dir) {
    SystemFileLayer layer(install_dir, install_dir / ".launcher");
    for (const auto& [path, file] : manifest.files) {
        if (file.size != 0 || !file.chunks.empty()) continue;
        if (!services::normalize_relative_path(path)) continue;
        if (auto made = layer.create_empty(path); !made) return made;
    }
    return {};
}

}  // namespace cvx::services::install

/*
 * Turns every entry the walk reaches below a folder into one line of text, keyed by its path
 * relative to that folder, so that comparing two states comes down to comparing two string maps.
 * The walk asks describe() for each line, and changes_in() then looks up each map's keys in the
 * other.
 */
#include "support/tree_snapshot.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "support/temp_folder.hpp"

namespace cvx::testing_support {

namespace fs = std::filesystem;

namespace {

std::string describe(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return "unreadable";
    // The nanoseconds are padded to nine digits, so 5 s and 42 ns reads 5.000000042 and can't be
    // confused with 5.42.
    const auto mtime = fmt::format("{}.{:09}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    const unsigned mode = st.st_mode & 07777;
    const auto owner = fmt::format("owned by {}:{}", st.st_uid, st.st_gid);
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        return fmt::format("link to {} {}", fs::read_symlink(p, ec).string(), owner);
    }
    if (S_ISDIR(st.st_mode)) return fmt::format("folder {:04o} {} changed {}", mode, owner, mtime);
    if (S_ISREG(st.st_mode))
        return fmt::format("file {:04o} {} of {} bytes changed {} sha256 {}", mode, owner, st.st_size, mtime,
                           crypto::sha256_hex(read_file(p)));
    return fmt::format("entry of type {:o} {:04o} {} changed {}", st.st_mode & S_IFMT, mode, owner, mtime);
}

}  // namespace

TreeSnapshot TreeSnapshot::of(const fs::path& root, const std::set<fs::path>& leave_out) {
    TreeSnapshot snapshot;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        // The walk yields paths that begin with `root` as it was given, so `leave_out` must spell
        // its paths the same way to match.
        if (leave_out.count(it->path())) {
            // Without this the next increment would still descend into the folder left out.
            it.disable_recursion_pending();
            continue;
        }
        snapshot.entries_[fs::relative(it->path(), root).string()] = describe(it->path());
    }
    return snapshot;
}

std::vector<std::string> TreeSnapshot::changes_in(const TreeSnapshot& later) const {
    std::vector<std::string> out;
    for (const auto& [path, before] : entries_) {
        auto it = later.entries_.find(path);
        if (it == later.entries_.end()) out.push_back(fmt::format("{}: gone (was {})", path, before));
        else if (it->second != before) out.push_back(fmt::format("{}: {} (was {})", path, it->second, before));
    }
    for (const auto& [path, now] : later.entries_)
        if (!entries_.count(path)) out.push_back(fmt::format("{}: new, {}", path, now));
    return out;
}

}  // namespace cvx::testing_support

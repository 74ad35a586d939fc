#include "services/install/chunk_plan.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "services/relative_path.hpp"

namespace cvx::services::install {

namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "app_lib::services::install";

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Runs body(i) for i in [0, n) on up to `threads` threads (0: one per core).
template <class F>
void parallel_for(std::size_t n, unsigned threads, F&& body) {
    if (n == 0) return;
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    std::size_t count = std::min<std::size_t>(threads, n);
    std::atomic<std::size_t> next{0};
    auto run = [&] {
        for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) body(i);
    };
    std::vector<std::thread> pool;
    pool.reserve(count - 1);
    for (std::size_t t = 1; t < count; ++t) pool.emplace_back(run);
    run();
    for (auto& t : pool) t.join();
}

// SHA-256 of `length` bytes at `offset` of an open file; none when it cannot
// be read.
std::optional<std::string> hash_range(int fd, std::uint64_t offset, std::uint64_t length, std::vector<char>& buffer) {
    thread_local crypto::Sha256 sha;
    sha.reset();
    std::uint64_t done = 0;
    while (done < length) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
        ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;  // the file is shorter than it was a moment ago
        sha.update(buffer.data(), static_cast<std::size_t>(n));
        done += static_cast<std::uint64_t>(n);
    }
    return sha.finish_hex();
}

// The same for a file that is not a link. Never waiting: the file may have
// become a named pipe since planning looked at it.
std::optional<std::string> hash_range(const std::string& file, std::uint64_t offset, std::uint64_t length,
                                      std::vector<char>& buffer) {
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto digest = hash_range(fd, offset, length, buffer);
    ::close(fd);
    return digest;
}

using Entry = std::pair<const std::string, ManifestFile>;

// What planning knows about one manifest entry's file on disk.
struct FileFacts {
    std::string target;  // empty: the path leaves the installation
    std::string path;    // the manifest path in the installation's spelling
    bool exists = false;
    bool size_ok = false;
    bool digest_ok = true;  // only tested for single-chunk files
};

// Which folders below the installation are real folders, not links: the
// writer replaces a link it meets, so a file seen through one is not the
// installation's own.
class FolderCheck {
public:
    explicit FolderCheck(std::string root) : root_(std::move(root)) {}

    bool real(const std::string& relative_folder) {
        if (relative_folder.empty()) return true;
        auto known = verdicts_.find(relative_folder);
        if (known != verdicts_.end()) return known->second;
        auto slash = relative_folder.rfind('/');
        bool verdict = real(slash == std::string::npos ? std::string() : relative_folder.substr(0, slash));
        if (verdict) {
            struct stat st {};
            verdict = ::lstat((root_ + "/" + relative_folder).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        verdicts_.emplace(relative_folder, verdict);
        return verdict;
    }

private:
    std::string root_;
    std::unordered_map<std::string, bool> verdicts_;
};

// The file's name within its folder: the end of its target path.
const char* name_in_folder(const FileFacts& f) {
    auto slash = f.path.rfind('/');
    return f.target.c_str() + (f.target.size() - f.path.size()) + (slash == std::string::npos ? 0 : slash + 1);
}

std::string parent_of(const std::string& relative) {
    auto slash = relative.rfind('/');
    return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

// Facts for every entry. A path that would leave the installation is left out
// with a warning. The digest test runs only where its outcome can change the
// plan: with `state`, only for single chunks it lists as completed (one that
// is not listed is fetched whatever its digest).
std::vector<FileFacts> gather_facts(const std::vector<const Entry*>& entries, const fs::path& install_dir,
                                    bool with_digest, const PatchState* state) {
    const std::string root = install_dir.string();
    std::vector<FileFacts> facts(entries.size());
    // Entries by folder: each folder is opened once and its files looked up
    // in it, rather than walking every file's whole path.
    FolderCheck check(root);
    std::unordered_map<std::string, std::size_t> folder_ids;
    struct Folder {
        std::string relative;
        bool real = false;
        std::vector<std::size_t> entries;
    };
    std::vector<Folder> folders;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& path = entries[i]->first;
        auto normal = services::normalize_relative_path(path);
        if (!normal) {
            log::warn(kTarget, "Leaving out manifest path outside the installation: {}", path);
            continue;
        }
        facts[i].path = std::move(*normal);
        facts[i].target = root + "/" + facts[i].path;
        auto [it, fresh] = folder_ids.try_emplace(parent_of(facts[i].path), folders.size());
        if (fresh) folders.push_back(Folder{it->first, check.real(it->first), {}});
        folders[it->second].entries.push_back(i);
    }
    parallel_for(folders.size(), 0, [&](std::size_t k) {
        const Folder& folder = folders[k];
        int dir = -1;
        if (folder.real) dir = ::open((root + "/" + folder.relative).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        for (std::size_t i : folder.entries) {
            auto& f = facts[i];
            const ManifestFile& file = entries[i]->second;
            const char* name = name_in_folder(f);
            struct stat st {};
            if (is_user_owned(f.path)) {
                // Never written once present, so whatever the player put there counts.
                f.exists = ::stat(f.target.c_str(), &st) == 0;
                f.size_ok = f.exists && static_cast<std::uint64_t>(st.st_size) == file.size;
                continue;
            }
            if (dir < 0) continue;  // seen through a link, or no folder at all: missing
            const bool digest_counts = with_digest && file.chunks.size() == 1 &&
                                       (!state || is_chunk_completed(*state, entries[i]->first, 0));
            // Only a regular file has the size it shows: a folder or a device
            // at the file's place is replaced whatever its size reads.
            if (!digest_counts) {
                f.exists = ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode);
                f.size_ok = f.exists && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == file.size;
                continue;
            }
            // One lookup of the name for the metadata and the content both.
            // Never waiting: a named pipe where the file belongs would hold the
            // open until something wrote into it.
            int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                // A link (ELOOP) counts as missing; a file that cannot be opened
                // is judged by its metadata, its digest test skipped.
                if (errno != ELOOP && errno != ENOENT && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    !S_ISLNK(st.st_mode)) {
                    f.exists = true;
                    f.size_ok = S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == file.size;
                }
                continue;
            }
            f.exists = ::fstat(fd, &st) == 0;
            f.size_ok = f.exists && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == file.size;
            if (f.size_ok) {
                thread_local std::vector<char> buffer(1 << 20);
                auto digest = hash_range(fd, 0, file.size, buffer);
                if (digest) f.digest_ok = *digest == file.chunks[0];
            }
            ::close(fd);
        }
        if (dir >= 0) ::close(dir);
    });
    return facts;
}

std::vector<const Entry*> entries_of(const std::map<std::string, ManifestFile>& files) {
    std::vector<const Entry*> out;
    out.reserve(files.size());
    for (const auto& e : files) out.push_back(&e);
    return out;
}

void append_all(std::vector<ChunkTask>& tasks, const std::string& path, const ManifestFile& file) {
    for (std::uint64_t i = 0; i < file.chunks.size(); ++i) tasks.push_back({path, file.chunks[i], file.size, i});
}

bool needs_update(const std::string& path, const ManifestFile& file, const FileFacts& f, const PatchState& state) {
    if (f.target.empty()) return false;
    if (is_overlay_data(f.path)) return false;
    if (is_user_owned(f.path) && f.exists) return false;
    if (!f.exists || !f.size_ok || !f.digest_ok) return true;
    for (std::uint64_t c = 0; c < file.chunks.size(); ++c)
        if (!is_chunk_completed(state, path, c)) return true;
    return false;
}

}  // namespace

bool is_user_owned(std::string_view path) {
    return equals_ascii_nocase(path, "Game/config/boot/corvantis.ini") ||
           equals_ascii_nocase(path, "Game/scripts/default.txt");
}

bool is_overlay_data(std::string_view path) {
    // The prefix has only ASCII letters, and no other character lower-cases
    // to one of them except the Kelvin sign to "k", which it lacks.
    for (std::string_view prefix : {std::string_view("game/polplugins/dats/"), std::string_view("game/polplugins/dats\\")})
        if (path.size() >= prefix.size() && equals_ascii_nocase(path.substr(0, prefix.size()), prefix)) return true;
    return false;
}

std::vector<ChunkTask> compute_diff(const Manifest& manifest, const PatchState& state, const fs::path& install_dir) {
    auto entries = entries_of(manifest.files);
    auto facts = gather_facts(entries, install_dir, true, &state);
    std::vector<ChunkTask> tasks;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& [path, file] = *entries[i];
        const auto& f = facts[i];
        if (f.target.empty()) continue;
        if (f.exists && is_user_owned(f.path)) continue;
        bool whole = !f.exists || !f.size_ok || !f.digest_ok;
        for (std::uint64_t c = 0; c < file.chunks.size(); ++c)
            if (whole || !is_chunk_completed(state, path, c)) tasks.push_back({path, file.chunks[c], file.size, c});
    }
    return tasks;
}

std::vector<ChunkTask> compute_repair_chunks(const Manifest& manifest, const fs::path& install_dir,
                                             unsigned threads, const HashListener* listener) {
    auto entries = entries_of(manifest.files);
    auto facts = gather_facts(entries, install_dir, false, nullptr);

    // Every chunk of every present, right-sized file is hashed; one job per chunk
    // so that one big file spreads over all cores.
    struct Job {
        std::size_t entry;
        std::uint64_t index;
    };
    std::vector<Job> jobs;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& file = entries[i]->second;
        const auto& f = facts[i];
        if (f.target.empty() || !f.exists || !f.size_ok || is_user_owned(f.path)) continue;
        for (std::uint64_t c = 0; c < file.chunks.size(); ++c) jobs.push_back({i, c});
    }
    auto length_of = [&](const Job& job) {
        const auto& file = entries[job.entry]->second;
        std::uint64_t offset = job.index * kChunkSize;
        return offset < file.size ? std::min<std::uint64_t>(kChunkSize, file.size - offset) : std::uint64_t{0};
    };
    if (listener && listener->planned) {
        std::uint64_t bytes = 0;
        for (const auto& job : jobs) bytes += length_of(job);
        listener->planned(jobs.size(), bytes);
    }
    std::vector<char> damaged(jobs.size(), 0);
    std::atomic<std::size_t> next{0};
    unsigned count = threads ? threads : std::max(1u, std::thread::hardware_concurrency());
    count = static_cast<unsigned>(std::min<std::size_t>(count, std::max<std::size_t>(1, jobs.size())));
    auto run = [&] {
        std::vector<char> buffer(1 << 20);
        for (std::size_t k = next.fetch_add(1); k < jobs.size(); k = next.fetch_add(1)) {
            const auto& job = jobs[k];
            const auto& file = entries[job.entry]->second;
            const std::uint64_t length = length_of(job);
            auto digest = hash_range(facts[job.entry].target, job.index * kChunkSize, length, buffer);
            damaged[k] = !digest || *digest != file.chunks[job.index];
            if (listener && listener->hashed) listener->hashed(entries[job.entry]->first, length);
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < count; ++t) pool.emplace_back(run);
    run();
    for (auto& t : pool) t.join();

    std::vector<ChunkTask> tasks;
    std::size_t k = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& [path, file] = *entries[i];
        const auto& f = facts[i];
        if (f.target.empty()) continue;
        if (f.exists && is_user_owned(f.path)) continue;
        if (!f.exists || !f.size_ok) {
            append_all(tasks, path, file);
            continue;
        }
        for (; k < jobs.size() && jobs[k].entry == i; ++k)
            if (damaged[k]) tasks.push_back({path, file.chunks[jobs[k].index], file.size, jobs[k].index});
    }
    return tasks;
}

bool file_needs_update(const fs::path& install_dir, const PatchState& state, std::string_view path,
                       const ManifestFile& file) {
    Entry entry{std::string(path), file};
    auto facts = gather_facts({&entry}, install_dir, true, &state);
    return needs_update(entry.first, file, facts[0], state);
}

std::vector<std::pair<std::string, ManifestFile>> collect_files_needing_update(
    const std::map<std::string, ManifestFile>& files, const fs::path& install_dir, const PatchState& state) {
    auto entries = entries_of(files);
    auto facts = gather_facts(entries, install_dir, true, &state);
    std::vector<std::pair<std::string, ManifestFile>> out;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (needs_update(entries[i]->first, entries[i]->second, facts[i], state))
            out.emplace_back(entries[i]->first, entries[i]->second);
    return out;
}

std::uint64_t space_needed(const std::vector<ChunkTask>& tasks, const fs::path& install_dir) {
    // Per file, the bytes still to write, but no more than the file lacks of
    // its full size on disk: a chunk rewritten in place takes no new space.
    struct Need {
        std::uint64_t planned = 0;
        std::uint64_t size = 0;
    };
    std::unordered_map<std::string_view, Need> per_file;
    for (const auto& t : tasks) {
        auto& need = per_file[t.file];
        std::uint64_t offset = t.index * kChunkSize;
        need.planned += offset < t.file_size ? std::min<std::uint64_t>(kChunkSize, t.file_size - offset) : 0;
        need.size = t.file_size;
    }
    constexpr std::uint64_t kBlock = 4096;
    std::uint64_t total = 0;
    for (const auto& [path, need] : per_file) {
        std::uint64_t allocated = 0;
        if (auto normal = services::normalize_relative_path(path)) {
            struct stat st {};
            if (::lstat((install_dir / *normal).c_str(), &st) == 0 && S_ISREG(st.st_mode))
                allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
        }
        std::uint64_t missing = need.size > allocated ? need.size - allocated : 0;
        std::uint64_t bytes = std::min(need.planned, missing);
        total += (bytes + kBlock - 1) / kBlock * kBlock;
    }
    return total;
}

}  // namespace cvx::services::install

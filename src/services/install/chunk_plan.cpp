#include "services/install/chunk_plan.hpp"

#include "services/relative_path.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "core/crypto.hpp"

namespace cvx::services::install {

namespace {

namespace fs = std::filesystem;

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Metadata with links followed; none when it cannot be read.
std::optional<struct stat> stat_target(const fs::path& target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return std::nullopt;
    return st;
}

// Runs body(i) for i in [0, n) on up to `threads` threads.
template <class F>
void parallel_for(std::size_t n, unsigned threads, F&& body) {
    if (n == 0) return;
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    std::size_t count = std::min<std::size_t>(threads, n);
    std::atomic<std::size_t> next{0};
    auto run = [&] {
        for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) body(i);
    };
    if (count == 1) {
        run();
        return;
    }
    std::vector<std::thread> pool;
    pool.reserve(count - 1);
    for (std::size_t t = 1; t < count; ++t) pool.emplace_back(run);
    run();
    for (auto& t : pool) t.join();
}

// SHA-256 of `length` bytes at `offset`; none when the file cannot be read.
std::optional<std::string> hash_range(const fs::path& file, std::uint64_t offset, std::uint64_t length,
                                      std::vector<char>& buffer) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    crypto::Sha256 sha;
    std::uint64_t done = 0;
    bool ok = true;
    while (done < length) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
        ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;  // the file is shorter than it was a moment ago
        sha.update(buffer.data(), static_cast<std::size_t>(n));
        done += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return sha.finish_hex();
}

std::optional<std::string> hash_whole(const fs::path& file) {
    auto h = crypto::sha256_file_hex(file);
    if (!h) return std::nullopt;
    return *h;
}

// What planning knows about one manifest entry's file on disk.
struct FileFacts {
    std::optional<fs::path> target;  // none: unsafe path
    bool exists = false;
    bool size_ok = false;
    bool digest_ok = true;  // only tested for single-chunk files
};

// Facts for every entry; the single-chunk digests are computed in parallel.
std::vector<FileFacts> gather_facts(const std::vector<const std::pair<const std::string, ManifestFile>*>& entries,
                                    const fs::path& install_dir, bool with_digest) {
    std::vector<FileFacts> facts(entries.size());
    std::vector<std::size_t> to_hash;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& [path, file] = *entries[i];
        auto& f = facts[i];
        f.target = services::path_under(install_dir, path);
        if (!f.target) continue;
        auto st = stat_target(*f.target);
        f.exists = st.has_value();
        f.size_ok = st && static_cast<std::uint64_t>(st->st_size) == file.size;
        if (with_digest && file.chunks.size() == 1 && f.exists && f.size_ok && !is_user_owned(path))
            to_hash.push_back(i);
    }
    parallel_for(to_hash.size(), 0, [&](std::size_t k) {
        std::size_t i = to_hash[k];
        auto digest = hash_whole(*facts[i].target);
        if (digest) facts[i].digest_ok = *digest == entries[i]->second.chunks[0];
    });
    return facts;
}

std::vector<const std::pair<const std::string, ManifestFile>*> entries_of(
    const std::map<std::string, ManifestFile>& files) {
    std::vector<const std::pair<const std::string, ManifestFile>*> out;
    out.reserve(files.size());
    for (const auto& e : files) out.push_back(&e);
    return out;
}

void append_all(std::vector<ChunkTask>& tasks, const std::string& path, const ManifestFile& file) {
    for (std::uint64_t i = 0; i < file.chunks.size(); ++i) tasks.push_back({path, file.chunks[i], file.size, i});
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

std::vector<ChunkTask> compute_diff(const Manifest& manifest, const PatchState& state,
                                    const fs::path& install_dir) {
    auto entries = entries_of(manifest.files);
    auto facts = gather_facts(entries, install_dir, true);
    std::vector<ChunkTask> tasks;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& [path, file] = *entries[i];
        const auto& f = facts[i];
        if (!f.target) continue;
        if (f.exists && is_user_owned(path)) continue;
        bool whole = !f.exists || !f.size_ok || !f.digest_ok;
        for (std::uint64_t c = 0; c < file.chunks.size(); ++c)
            if (whole || !is_chunk_completed(state, path, c)) tasks.push_back({path, file.chunks[c], file.size, c});
    }
    return tasks;
}

std::vector<ChunkTask> compute_repair_chunks(const Manifest& manifest, const fs::path& install_dir,
                                             unsigned threads) {
    auto entries = entries_of(manifest.files);
    auto facts = gather_facts(entries, install_dir, false);

    // Every chunk of every present, right-sized file is hashed; one job per chunk
    // so that one big file spreads over all cores.
    struct Job {
        std::size_t entry;
        std::uint64_t index;
    };
    std::vector<Job> jobs;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& [path, file] = *entries[i];
        const auto& f = facts[i];
        if (!f.target || !f.exists || !f.size_ok || is_user_owned(path)) continue;
        for (std::uint64_t c = 0; c < file.chunks.size(); ++c) jobs.push_back({i, c});
    }
    std::vector<char> damaged(jobs.size(), 0);
    std::atomic<std::size_t> next{0};
    unsigned count = threads ? threads : std::max(1u, std::thread::hardware_concurrency());
    count = static_cast<unsigned>(std::min<std::size_t>(count, std::max<std::size_t>(1, jobs.size())));
    auto run = [&] {
        std::vector<char> buffer(1 << 20);
        for (std::size_t k = next.fetch_add(1); k < jobs.size(); k = next.fetch_add(1)) {
            const auto& job = jobs[k];
            const auto& [path, file] = *entries[job.entry];
            std::uint64_t offset = job.index * kChunkSize;
            std::uint64_t length = offset < file.size ? std::min<std::uint64_t>(kChunkSize, file.size - offset) : 0;
            auto digest = hash_range(*facts[job.entry].target, offset, length, buffer);
            damaged[k] = !digest || *digest != file.chunks[job.index];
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
        if (!f.target) continue;
        if (f.exists && is_user_owned(path)) continue;
        if (!f.exists || !f.size_ok) {
            append_all(tasks, path, file);
            continue;
        }
        for (; k < jobs.size() && jobs[k].entry == i; ++k)
            if (damaged[k]) tasks.push_back({path, file.chunks[jobs[k].index], file.size, jobs[k].index});
    }
    return tasks;
}

namespace {

bool needs_update(const std::string& path, const ManifestFile& file, const FileFacts& f,
                  const PatchState& state) {
    if (is_overlay_data(path)) return false;
    if (!f.target) return false;
    if (is_user_owned(path) && f.exists) return false;
    if (!f.exists || !f.size_ok || !f.digest_ok) return true;
    for (std::uint64_t c = 0; c < file.chunks.size(); ++c)
        if (!is_chunk_completed(state, path, c)) return true;
    return false;
}

}  // namespace

bool file_needs_update(const fs::path& install_dir, const PatchState& state, std::string_view path,
                       const ManifestFile& file) {
    std::pair<const std::string, ManifestFile> entry{std::string(path), file};
    auto facts = gather_facts({&entry}, install_dir, true);
    return needs_update(entry.first, file, facts[0], state);
}

std::vector<std::pair<std::string, ManifestFile>> collect_files_needing_update(
    const std::map<std::string, ManifestFile>& files, const fs::path& install_dir,
    const PatchState& state) {
    auto entries = entries_of(files);
    auto facts = gather_facts(entries, install_dir, true);
    std::vector<std::pair<std::string, ManifestFile>> out;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (needs_update(entries[i]->first, entries[i]->second, facts[i], state))
            out.emplace_back(entries[i]->first, entries[i]->second);
    return out;
}

}  // namespace cvx::services::install

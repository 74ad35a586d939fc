/*
 * Cuts a release's files into chunks of kChunkSize, names them by SHA-256 and serves them by that
 * name. Each file entry lists its digests in order, while one store shared by the files maps a
 * digest to bytes in memory or to a range of a file on disk. from_memory and from_folder fill
 * both, and the manifest, chunk lookups and rebuilt files are read from them. A release made from
 * a folder needs that folder to stay in place and unchanged, since its chunks are read on demand.
 */
#include "devserver/release.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "devserver/text.hpp"

namespace cvx::devserver {

namespace fs = std::filesystem;

namespace {

// Reads `size` bytes at `offset`; throws with the system's reason.
std::string read_range(const fs::path& file, std::uint64_t offset, std::uint64_t size) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(fmt::format("cannot open {}", file.string()));
    std::string out(size, '\0');
    std::uint64_t done = 0;
    // pread may return fewer bytes than asked, so the loop goes on from `done`. A result of 0
    // means the file ended before the range did and counts as a failure.
    while (done < size) {
        ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error(fmt::format("cannot read {} at {}", file.string(), offset + done));
        }
        done += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    return out;
}

// Rounds up: one byte more than kChunkSize makes two chunks, and an empty file has none.
std::uint64_t chunk_count(std::uint64_t size) { return (size + kChunkSize - 1) / kChunkSize; }

}  // namespace

std::vector<std::string> chunk_digests(std::string_view content) {
    std::vector<std::string> out;
    for (std::uint64_t off = 0; off < content.size(); off += kChunkSize)
        out.push_back(sha256_hex(content.substr(off, kChunkSize)));
    return out;
}

Release Release::from_memory(ReleaseInfo info, const std::map<std::string, std::string>& files) {
    Release r(std::move(info));
    for (const auto& [path, content] : files) r.add_file(path, content);
    return r;
}

// Lists the files first, then hashes their chunks on several threads, and builds the entries once
// the threads are done. The first pass fixes the sizes that the later steps rely on.
Release Release::from_folder(const fs::path& root, ReleaseInfo info, unsigned threads) {
    Release r(std::move(info));
    struct Job {
        std::string path;
        fs::path file;
        std::uint64_t index;
        std::uint64_t size;
    };
    std::vector<Job> jobs;
    std::map<std::string, std::pair<fs::path, std::uint64_t>> found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_regular_file()) continue;
        // Relative to the root and with forward slashes, as this becomes the file's key in the
        // manifest.
        std::string rel = it->path().lexically_relative(root).generic_string();
        std::uint64_t size = it->file_size();
        found.emplace(rel, std::make_pair(it->path(), size));
        for (std::uint64_t i = 0; i < chunk_count(size); ++i) jobs.push_back({rel, it->path(), i, size});
    }

    // One slot per job, sized in advance, lets the workers store their results without a lock.
    std::vector<std::string> digests(jobs.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::string failure;
    std::mutex failure_mu;
    auto work = [&] {
        // fetch_add hands a job index to a single worker. A failure anywhere keeps the workers
        // from taking further jobs.
        for (std::size_t j; !failed && (j = next.fetch_add(1)) < jobs.size();) {
            const Job& job = jobs[j];
            std::uint64_t off = job.index * kChunkSize;
            try {
                // The last chunk may be short: in a file of two and a half chunks, index 2 reads
                // the remaining half.
                digests[j] = sha256_hex(read_range(job.file, off, std::min(kChunkSize, job.size - off)));
            } catch (const std::exception& e) {
                std::lock_guard lock(failure_mu);
                failure = e.what();
                failed = true;
            }
        }
    };
    unsigned n = threads ? threads : std::max(1u, std::thread::hardware_concurrency());
    // No more threads than jobs, but at least one: 8 threads for 3 jobs become 3, and with no jobs
    // 1 is left.
    n = static_cast<unsigned>(std::min<std::size_t>(n, std::max<std::size_t>(jobs.size(), 1)));
    std::vector<std::thread> pool;
    // Starts at 1 because the calling thread works as well.
    for (unsigned i = 1; i < n; ++i) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
    if (failed) throw std::runtime_error(failure);

    std::map<std::string, ReleaseFile> entries;
    // Entries come from `found`, not from the jobs, so that empty files, which have no job, are
    // still listed.
    for (const auto& [path, where] : found) entries[path].size = where.second;
    // The jobs of a file were queued by rising index, so its digests land in file order whichever
    // thread finished first.
    for (std::size_t j = 0; j < jobs.size(); ++j) entries[jobs[j].path].chunks.push_back(digests[j]);
    for (auto& [path, entry] : entries) r.add_file_on_disk(path, found[path].first, std::move(entry));
    return r;
}

void Release::add_file(const std::string& path, std::string content) {
    ReleaseFile entry;
    entry.size = content.size();
    auto whole = std::make_shared<const std::string>(std::move(content));
    for (std::uint64_t off = 0; off < whole->size(); off += kChunkSize) {
        auto piece = std::make_shared<const std::string>(whole->substr(off, kChunkSize));
        std::string digest = sha256_hex(*piece);
        entry.chunks.push_back(digest);
        // Chunks with the same content share one store entry; the first source stays and a
        // repeated digest changes nothing.
        store_.try_emplace(digest, ChunkSource{piece, {}, 0, piece->size()});
    }
    files[path] = std::move(entry);
}

// Works the offsets out again from the position in `chunks`, so the digests must be in file order
// and cut at kChunkSize.
void Release::add_file_on_disk(const std::string& path, const fs::path& file, ReleaseFile entry) {
    for (std::size_t i = 0; i < entry.chunks.size(); ++i) {
        std::uint64_t off = i * kChunkSize;
        if (off >= entry.size) break;
        store_.try_emplace(entry.chunks[i], ChunkSource{nullptr, file, off, std::min(kChunkSize, entry.size - off)});
    }
    files[path] = std::move(entry);
}

std::string Release::manifest_text() const {
    using Json = nlohmann::ordered_json;
    Json head;
    head["version"] = info.version;
    head["published_at"] = info.published_at ? Json(*info.published_at) : nullptr;
    head["release_notes"] = info.release_notes ? Json(*info.release_notes) : nullptr;
    head["file_count"] = files.size();
    head["total_size_bytes"] = total_size();
    auto dump = [](const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); };
    // The table is written entry by entry: an ordered_json object would look
    // up each of a large release's keys among all before it.
    std::string text = dump(head);
    // Drops the closing brace of the head so that "files" can be added as its last member; the
    // "}}" at the end closes both objects.
    text.pop_back();
    text += ",\"files\":{";
    bool first = true;
    for (const auto& [path, entry] : files) {
        if (!first) text += ',';
        first = false;
        Json f;
        f["size"] = entry.size;
        f["chunks"] = entry.chunks;
        // Dumped as JSON so that the path is quoted and escaped.
        text += dump(Json(path));
        text += ':';
        text += dump(f);
    }
    text += "}}";
    return text;
}

std::uint64_t Release::total_size() const {
    std::uint64_t sum = 0;
    for (const auto& [path, entry] : files) sum += entry.size;
    return sum;
}

// Null means the digest is unknown. Bytes in memory are shared without a copy; a chunk on disk is
// read anew on each call, which throws if the read fails.
std::shared_ptr<const std::string> Release::chunk(std::string_view digest) const {
    auto it = store_.find(std::string(digest));
    if (it == store_.end()) return nullptr;
    const ChunkSource& src = it->second;
    if (src.memory) return src.memory;
    return std::make_shared<const std::string>(read_range(src.file, src.offset, src.size));
}

bool Release::has_chunk(std::string_view digest) const { return store_.contains(std::string(digest)); }

std::string Release::file_content(const std::string& path) const {
    auto it = files.find(path);
    if (it == files.end()) throw std::runtime_error(fmt::format("no file {} in the release", path));
    std::string out;
    out.reserve(it->second.size);
    for (const auto& digest : it->second.chunks) {
        auto bytes = chunk(digest);
        if (!bytes) throw std::runtime_error(fmt::format("no chunk {} for {}", digest, path));
        out += *bytes;
    }
    return out;
}

void Release::write_to(const fs::path& dir) const {
    for (const auto& [path, entry] : files) {
        fs::path target = dir / fs::path(path);
        fs::create_directories(target.parent_path());
        // Opening creates the file, so one without chunks is still written, as an empty file.
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        for (const auto& digest : entry.chunks) {
            auto bytes = chunk(digest);
            if (!bytes) throw std::runtime_error(fmt::format("no chunk {} for {}", digest, path));
            out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
        }
        // Stream errors stick, so this one check also catches a failed open or an earlier failed
        // write.
        if (!out.flush()) throw std::runtime_error(fmt::format("cannot write {}", target.string()));
    }
}

}  // namespace cvx::devserver

#pragma once
// A release as the stand-in serves it: the manifest's table of files with
// their sizes and chunk digests, and a store that finds each chunk's bytes by
// digest, in memory or in the release's files on disk.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cvx::devserver {

inline constexpr std::uint64_t kChunkSize = 4 * 1024 * 1024;

struct ReleaseInfo {
    std::string version = "1.0.0";
    std::optional<std::string> published_at;
    std::optional<std::string> release_notes;
};

struct ReleaseFile {
    std::uint64_t size = 0;
    std::vector<std::string> chunks;  // SHA-256 of each 4 MiB stretch, lower-case hex
};

class Release {
public:
    Release() = default;
    explicit Release(ReleaseInfo info) : info(std::move(info)) {}

    // Every regular file under `root`, by its path relative to it with "/"
    // separators. Chunks are hashed on `threads` threads (0: one per core).
    static Release from_folder(const std::filesystem::path& root, ReleaseInfo info, unsigned threads = 0);
    static Release from_memory(ReleaseInfo info, const std::map<std::string, std::string>& files);

    // Adds (or replaces) a file held in memory.
    void add_file(const std::string& path, std::string content);
    // Adds a file that lies on disk, with digests already known; the chunk
    // store reads its bytes when a chunk is asked for.
    void add_file_on_disk(const std::string& path, const std::filesystem::path& file, ReleaseFile entry);

    ReleaseInfo info;
    // The manifest's table. Tests may change it (a path the launcher must
    // refuse, a digest nobody serves); the chunk store stays as it was.
    std::map<std::string, ReleaseFile> files;

    // The manifest as JSON text: version, published_at, release_notes,
    // file_count, total_size_bytes, files.
    std::string manifest_text() const;
    std::uint64_t total_size() const;

    // The bytes of a chunk, or nullptr when no file of the release holds it.
    std::shared_ptr<const std::string> chunk(std::string_view digest) const;
    bool has_chunk(std::string_view digest) const;
    std::size_t distinct_chunks() const { return store_.size(); }

    // A file's whole content, put together from its chunks.
    std::string file_content(const std::string& path) const;
    // Writes every file of the table below `dir`, creating folders.
    void write_to(const std::filesystem::path& dir) const;

private:
    struct ChunkSource {
        std::shared_ptr<const std::string> memory;
        std::filesystem::path file;
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
    };
    std::unordered_map<std::string, ChunkSource> store_;
};

// The chunks of some bytes, as the manifest lists them.
std::vector<std::string> chunk_digests(std::string_view content);

}  // namespace cvx::devserver

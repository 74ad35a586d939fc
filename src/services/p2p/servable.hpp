#pragma once
// What the peer server may serve: the files of the installation that are
// complete as the last applied manifest describes them, and where each of
// their chunks lies, by digest.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cvx::p2p {

struct ChunkLocation {
    std::string path;  // relative to the installation folder, as the manifest spells it
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    friend bool operator==(const ChunkLocation&, const ChunkLocation&) = default;
};

struct ServableSet {
    std::set<std::string> files;
    std::unordered_map<std::string, ChunkLocation> chunks;  // by lower-case hex SHA-256
};

// Reads the installation's patch state and the chunk digests of the manifest
// it was written from. A file is servable when every one of its chunks is
// recorded as done and its size on disk fits its number of chunks; the
// player's own files, the launcher's folder and any path the manifest-path
// guard refuses are never servable. Missing or unreadable state: nothing.
ServableSet load_servable_set(const std::filesystem::path& install_dir);

// `complete_files` and `chunk_index` of a running service, each behind its
// own reader-writer lock, taken alone and never across a wait.
class ServableTables {
public:
    bool has_file(const std::string& path) const;
    std::optional<ChunkLocation> find_chunk(const std::string& digest) const;
    // The files in the set's order.
    std::vector<std::string> files() const;
    // The file after `path` in the set's order (a launcher plans its chunks
    // in that order too), if any.
    std::optional<std::string> file_after(const std::string& path) const;
    std::size_t chunk_count() const;

    void replace(ServableSet set);
    // Drops one chunk whose bytes on disk no longer match its digest.
    void forget_chunk(const std::string& digest);

private:
    mutable std::shared_mutex files_mu_;
    std::set<std::string> complete_files_;
    mutable std::shared_mutex chunks_mu_;
    std::unordered_map<std::string, ChunkLocation> chunk_index_;
};

}  // namespace cvx::p2p

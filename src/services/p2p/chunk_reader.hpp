#pragma once
// The disk side of the peer server: a served chunk's bytes, read from the
// installation folder and checked against their digest before they may go
// out. Reads run on threads of their own, so a slow disk never holds up the
// network work of the connections.
//
// Reading and checking a 4 MiB chunk costs about as much as sending it over
// a fast link, and a client waits for both, one after the other. A client
// that fetches a file's chunks in order (as an install plans them) need not:
// when asked to, the reader reads and checks the chunk that follows a served
// one while that one is on its way, and keeps it for a short while. Only
// bytes that matched the digest the next client asks for are ever handed
// out, so a file that changes in between is still never served as good.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "services/p2p/servable.hpp"

namespace cvx::p2p {

// A chunk's bytes, in a buffer that is not cleared before it is filled.
// Copies share the buffer.
class ChunkBytes {
public:
    ChunkBytes() = default;
    explicit ChunkBytes(std::size_t size);
    char* data() { return data_.get(); }
    const char* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    std::string_view view() const { return {data_.get(), size_}; }

private:
    std::shared_ptr<char[]> data_;
    std::size_t size_ = 0;
};

// What reading a chunk for sending came to.
struct ChunkRead {
    // "Cannot open {}: {}", "Seek error: {}" or "Read error: {}"; empty when
    // the bytes were read.
    std::string error;
    // The bytes were read and their SHA-256 is the digest asked for; only
    // then does `bytes` hold them.
    bool digest_matches = false;
    ChunkBytes bytes;
};

// Reads and checks on the calling thread. A location that is not a path
// inside the installation folder cannot be opened.
ChunkRead read_and_check(const std::filesystem::path& install_dir, const ChunkLocation& location,
                         std::string_view digest);

class ChunkReader {
public:
    struct Settings {
        std::size_t threads = 2;
        // Chunks read ahead and kept, and for how long.
        std::size_t read_ahead_chunks = 4;
        std::chrono::milliseconds keep_for{10000};
    };

    ChunkReader(std::filesystem::path install_dir, Settings settings);
    // Waits for the reads under way.
    ~ChunkReader();
    ChunkReader(const ChunkReader&) = delete;
    ChunkReader& operator=(const ChunkReader&) = delete;

    // Reads and checks on the reader's threads (a chunk read ahead is taken
    // at once) and resumes on the caller's executor. With `read_next`, the
    // chunk after this one in its file is then read ahead.
    boost::asio::awaitable<ChunkRead> read(ChunkLocation location, std::string digest, bool read_next);

    // Chunks read ahead and still kept.
    std::size_t kept() const;

private:
    struct Kept {
        ChunkLocation location;
        std::string digest;
        ChunkBytes bytes;
        std::chrono::steady_clock::time_point until;
    };
    std::optional<ChunkBytes> take_kept(const std::string& digest);
    void read_ahead_after(const ChunkLocation& served);

    std::filesystem::path install_dir_;
    Settings settings_;
    mutable std::mutex mu_;
    std::list<Kept> kept_;        // newest first
    bool reading_ahead_ = false;  // one read ahead at a time, so reads asked for keep a thread
    boost::asio::thread_pool pool_;
};

}  // namespace cvx::p2p

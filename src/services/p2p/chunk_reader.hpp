#pragma once
// The disk side of the peer server: a served chunk's bytes, read from the
// installation folder and checked against their digest before they may go
// out. Reads run on threads of their own, so a slow disk never holds up the
// network work of the connections.
//
// Reading and checking a 4 MiB chunk costs about as much as sending it over
// a fast link, and a client waits for both, one after the other. A client
// that fetches chunks in order (as an install plans them: file by file, in
// the manifest's path order) need not: when asked to, the reader reads and
// checks the chunk that follows a served one (after a file's last chunk, the
// first of the next file) while that one is on its way, and keeps it for a
// short while. Only bytes that matched the digest the next client asks for
// are ever handed out, so a file that changes in between is still never
// served as good.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
        // The file whose first chunk follows the last chunk of the one
        // given; none without it.
        std::function<std::optional<std::string>(const std::string&)> file_after;
        // Called on a reader thread before each read from disk, read ahead
        // or asked for (tests count and hold reads with it).
        std::function<void(const ChunkLocation&)> before_disk_read;
    };

    ChunkReader(std::filesystem::path install_dir, Settings settings);
    // Waits for the reads under way.
    ~ChunkReader();
    ChunkReader(const ChunkReader&) = delete;
    ChunkReader& operator=(const ChunkReader&) = delete;

    // Reads and checks on the reader's threads (a chunk read ahead is taken
    // at once, and one still being read ahead is waited for rather than read
    // a second time) and resumes on the caller's executor. With `read_next`,
    // the chunk after this one is then read ahead.
    boost::asio::awaitable<ChunkRead> read(ChunkLocation location, std::string digest, bool read_next);

    // Chunks read ahead and still kept.
    std::size_t kept() const;
    // Whether a read ahead is under way, and how many reads wait for it.
    bool reading_ahead() const;
    std::size_t waiting_for_read_ahead() const;

private:
    struct Kept {
        ChunkLocation location;
        std::string digest;
        ChunkBytes bytes;
        std::chrono::steady_clock::time_point until;
    };
    struct Waiter;
    // The read ahead under way: where, and who waits for it.
    struct Ahead {
        ChunkLocation location;
        std::vector<std::shared_ptr<Waiter>> waiters;
    };
    std::optional<ChunkBytes> take_kept(const std::string& digest);
    // With the lock held.
    bool is_kept(const ChunkLocation& location) const;
    // Waits for the read ahead of `location` when one is under way; false
    // when none is.
    boost::asio::awaitable<bool> wait_for_read_ahead(const ChunkLocation& location);
    void read_ahead_after(const ChunkLocation& served);

    std::filesystem::path install_dir_;
    Settings settings_;
    mutable std::mutex mu_;
    std::list<Kept> kept_;        // newest first
    std::optional<Ahead> ahead_;  // one read ahead at a time, so reads asked for keep a thread
    boost::asio::thread_pool pool_;
};

}  // namespace cvx::p2p

#pragma once
// A peer that plays a script: a WebSocket server on loopback that answers the
// first message of each connection with chosen messages and frames, or with
// nothing at all, for the tests of the fetching side. It serves on a thread
// of its own until destroyed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace cvx::devserver {
class Server;
}

namespace cvx::p2p_test {

struct PeerStep {
    enum class Kind { Text, Binary, Ping, Pong, Close, EndStream, Hold, Trickle, Pause, Unfinished, HoldOpen };
    Kind kind = Kind::Text;
    std::string data;
    // Trickle: `piece` bytes of `data` every `every`.
    std::size_t piece = 0;
    std::chrono::milliseconds every{0};

    static PeerStep text(std::string message) { return {Kind::Text, std::move(message)}; }
    static PeerStep binary(std::string bytes) { return {Kind::Binary, std::move(bytes)}; }
    // WebSocket control frames.
    static PeerStep ping() { return {Kind::Ping, {}}; }
    static PeerStep pong() { return {Kind::Pong, {}}; }
    static PeerStep close() { return {Kind::Close, {}}; }
    // The connection's end of stream, without a close frame.
    static PeerStep end_stream() { return {Kind::EndStream, {}}; }
    // Waits until ScriptedPeer::release().
    static PeerStep hold() { return {Kind::Hold, {}}; }
    // Nothing for a while.
    static PeerStep pause(std::chrono::milliseconds length) { return {Kind::Pause, {}, 0, length}; }
    // One binary message sent as fragments of `piece` bytes, one every `every`.
    static PeerStep trickle(std::string bytes, std::size_t piece, std::chrono::milliseconds every) {
        return {Kind::Trickle, std::move(bytes), piece, every};
    }
    // The first fragments of a binary message, whose last never comes.
    static PeerStep unfinished(std::string bytes) { return {Kind::Unfinished, std::move(bytes)}; }
    // Nothing more for as long as the other side keeps the connection: what
    // it asks meanwhile is read and recorded, never answered.
    static PeerStep hold_open() { return {Kind::HoldOpen, {}}; }
};

// What the peer does on one connection.
struct PeerScript {
    // Takes the TCP connection and never answers the WebSocket upgrade.
    bool silent_handshake = false;
    // Answers the upgrade, then never reads another byte.
    bool never_reads = false;
    // The steps played, one after the other, for each message (a request)
    // that arrives; the next message is read once they are played, as a peer
    // server reads its next request once it has answered the last. After
    // them the connection stays open until the other side ends it: a peer
    // that says nothing more stalls.
    std::function<std::vector<PeerStep>(const std::string& request)> reply;
};

// A chunk's bytes by its digest, or none.
using ChunkLookup = std::function<std::optional<std::string>(const std::string& digest)>;
ChunkLookup chunks_from(std::map<std::string, std::string> chunks);

PeerScript silent_handshake();
PeerScript never_reading();
PeerScript replying(std::vector<PeerStep> steps);
// Answers each requested digest honestly: the chunk from `chunks` (by
// digest), or noChunk.
PeerScript serving(std::map<std::string, std::string> chunks);
PeerScript serving(ChunkLookup chunks);
// Announces each requested digest it knows and sends other bytes of the
// same size; noChunk for the others.
PeerScript corrupting(std::map<std::string, std::string> chunks);
PeerScript corrupting(ChunkLookup chunks);
// The script, once ScriptedPeer::release() lets it go on.
PeerScript held(PeerScript script);
// The script, each reply a while after its request.
PeerScript delayed(PeerScript script, std::chrono::milliseconds delay);
// Announces each requested digest it knows and sends its bytes at
// `bytes_per_second`, in pieces of a tenth of that every 100 ms.
PeerScript trickling(ChunkLookup chunks, std::size_t bytes_per_second);
// Announces each requested digest it knows and spreads its bytes evenly over
// `each` (twenty pieces), so that every chunk ends just inside the patience
// `each` stands for: a peer slow on purpose, but correct.
PeerScript paced(ChunkLookup chunks, std::chrono::milliseconds each);
// Announces each requested digest it knows. The first chunk asked of it while
// `first_sent` is false goes out as `paced` sends it, over `first_each`, and
// sets it (every connection that shares the flag counts, and the caller
// clears it again for a new client); of every later chunk it sends all but
// the last byte at once and then holds that byte for as long as the
// connection lasts: a peer that looks nearly done with every chunk and
// delivers none.
PeerScript holding_last_bytes(ChunkLookup chunks, std::chrono::milliseconds first_each,
                              std::shared_ptr<std::atomic<bool>> first_sent);

// The chunk messages as a peer server writes them.
std::string chunk_data(const std::string& digest, std::uint64_t size);
std::string no_chunk(const std::string& digest);

class ScriptedPeer {
public:
    // `script_for(n)`: the script of the n-th connection (0 for the first).
    explicit ScriptedPeer(std::function<PeerScript(std::size_t connection)> script_for,
                          const std::string& address = "127.0.0.1");
    // The same script on every connection.
    explicit ScriptedPeer(PeerScript script, const std::string& address = "127.0.0.1");
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    std::uint16_t port() const;
    // "ws://127.0.0.1:PORT" (an IPv6 address in brackets).
    std::string address() const;

    std::size_t connections() const;
    // Every message received, in the order they arrived.
    std::vector<std::string> requests() const;
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Lets every held step go on, now and from now on.
    void release();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// A port on loopback that refuses connections: bound, never listening.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A port that takes no connection and answers none: listening on `address`
// and never accepting, its queue of connections waiting to be accepted full,
// so that an attempt to connect gets no answer at all (the kernel drops its
// SYN), as a home router without a forwarded port does. Throws when the
// queue cannot be filled.
class SilentPort {
public:
    explicit SilentPort(const std::string& address = "127.0.0.1");
    ~SilentPort();
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::vector<int> queued_;  // the connections that fill the queue
    std::uint16_t port_ = 0;
};

// Registers a peer listening on `port` with the stand-in's coordinator, as
// holding `files`, from the local address `from` (another 127.0.0.x is
// another host to the coordinator); its peer id. With `peer_id`, the
// registration names that id, as a registered launcher announcing anew does
// (or as anyone may: the coordinator then lists that id at `from`).
std::string register_with_coordinator(const devserver::Server& server, std::uint16_t port,
                                      const std::vector<std::string>& files, const std::string& from = "127.0.0.1",
                                      const std::optional<std::string>& peer_id = std::nullopt);

}  // namespace cvx::p2p_test

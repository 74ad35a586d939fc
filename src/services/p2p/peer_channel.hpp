#pragma once
// One WebSocket connection to another launcher's peer server, driven by
// events: every operation starts at once and ends in a handler on the
// connection's I/O context, so that one thread carries any number of
// connections and none of them holds it while it waits. The blocking peer
// client (peer_client.hpp) runs the same operations on a context of its own.
//
// An operation ends at its deadline (the connection is then of no further
// use), when the connection is closed, or when cancel() was called; what
// came of it is told as a peer attempt's outcome and text (peer_client.hpp).
// Every handler runs on the context, also after close(), with the outcome
// Cancelled.
//
// The road to a peer is one: directly on its port, then through the
// service's relay when the direct road fails without an answer from the peer
// (PeerRoad below); a kept connection and a lone fetch both take it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/p2p/coordinator.hpp"
#include "services/p2p/peer_client.hpp"

namespace boost::asio {
class io_context;
}

namespace cvx::p2p {

class PeerChannel {
public:
    using Clock = std::chrono::steady_clock;
    // None: the step went well.
    using Step = std::optional<PeerAttempt>;

    struct Options {
        // A CA bundle to trust instead of the system's (the relay's TLS).
        std::string ca_file;
        // Where host names are looked up; none: the process's own resolver.
        NameResolver* names = nullptr;
    };

    // What one answer does as it comes in, and how long it may take.
    struct Receive {
        std::string digest;
        // The reply (the answer's first message) is due by then.
        Clock::time_point reply_by;
        // The chunk's bytes are due within this after their announcement, the
        // first of them by `first_bytes_by` when one is given.
        std::chrono::milliseconds data{30000};
        std::optional<Clock::time_point> first_bytes_by;
        // Whether the bytes are checked against the digest here.
        bool check_digest = true;
        // On a kept connection, a noChunk for another digest means the two
        // sides no longer agree on what is answered.
        bool in_order = false;
        // The answer's first byte (its announcement), with the chunk's size
        // as announced; and each part of the chunk's bytes as it arrives.
        std::function<void(std::uint64_t size, Clock::time_point at)> on_announced;
        std::function<void(std::uint64_t bytes, Clock::time_point at)> on_bytes;
    };

    // The context must outlive the channel's handlers; it is held weakly by
    // work that other threads hand back (name lookups).
    PeerChannel(std::shared_ptr<boost::asio::io_context> io, Options options);
    // Closes the connection; handlers still pending run with Cancelled.
    ~PeerChannel();
    PeerChannel(const PeerChannel&) = delete;
    PeerChannel& operator=(const PeerChannel&) = delete;

    // On the context's thread only, as every call below. Connects (name
    // lookup, TCP, TLS for "wss", the WebSocket upgrade) by `deadline`,
    // closing a connection held before. Failures: Unreachable "WebSocket
    // connect error: {}", Busy (closed before the upgrade was answered),
    // TimedOut "Connection timed out", Cancelled "Shutdown".
    void open(const std::string& address, Clock::time_point deadline, std::function<void(Step)> done);
    bool is_open() const;
    // Writes one request by `deadline`: "Serialize error: {}", "Send error:
    // {}", TimedOut "Send error: timed out". One write at a time.
    void request(const std::string& file, const std::vector<std::string>& digests, Clock::time_point deadline,
                 std::function<void(Step)> done);
    // The answer to the oldest digest asked and not yet answered: Delivered
    // with its bytes, NoChunk (the connection stays open), or what went
    // wrong (the connection is then closed). One receive at a time.
    void receive(Receive order, std::function<void(PeerAttempt)> done);
    // Ends the connection and whatever is under way on it (Cancelled).
    void close();
    // The same, and every later operation fails at once: the caller's
    // signal was raised.
    void cancel();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The two roads to one listed peer, and the one rule for going from the
// first to the second: the relay is asked after a direct failure that is no
// answer from the peer (it lacks the chunk, has no slot, or sent another
// chunk: the relay would carry the same answer); when both fail, the outcome
// is a time-out where the direct road timed out and the relay did not
// answer.
class PeerRoad {
public:
    PeerRoad(const PeerQueryResult& peer, const std::string& own_peer_id, const PeerClientSettings& settings);

    const std::string& peer_id() const { return peer_.peer_id; }
    const std::string& direct_address() const { return direct_; }
    const std::string& relay_address() const { return relay_; }
    const PhaseDeadlines& deadlines(bool relayed) const;
    const PeerClientSettings& settings() const { return settings_; }

    static bool worth_relay(PeerOutcome direct_failure);
    static PeerOutcome both_failed(PeerOutcome direct, PeerOutcome relay);
    // Logs the move to the relay.
    void log_relay(const std::string& direct_error) const;

    // Opens `channel` directly and, when that fails as the rule says,
    // through the relay (not directly at all with `relay_only`). `done` gets
    // the failure (none: open) and whether the relay carries the connection.
    void open(PeerChannel& channel, bool relay_only, std::function<void(PeerChannel::Step, bool relayed)> done) const;

private:
    PeerQueryResult peer_;
    std::string direct_;
    std::string relay_;
    PeerClientSettings settings_;
};

// One chunk from one listed peer over the road, on `io`: a connection of
// its own directly, then (by the rule above) another through the relay.
// The result is a lone fetch's (see fetch_chunk_with_relay_fallback).
// `first_bytes_by` holds for both roads together; `on_bytes` sees the
// chunk's bytes arrive on the road under way, `on_relay` the move to the
// relay; `channel_made` is handed each connection as it is made, for a
// caller that may have to close it.
struct RoadFetch {
    std::optional<std::chrono::steady_clock::time_point> first_bytes_by;
    bool check_digest = true;
    std::function<void(std::uint64_t size, std::chrono::steady_clock::time_point at)> on_announced;
    std::function<void(std::uint64_t bytes, std::chrono::steady_clock::time_point at)> on_bytes;
};
class RoadFetchHandle {
public:
    virtual ~RoadFetchHandle() = default;
    // Ends the fetch (Cancelled); on the context's thread.
    virtual void cancel() = 0;
};
std::shared_ptr<RoadFetchHandle> fetch_over_road(std::shared_ptr<boost::asio::io_context> io, const PeerRoad& road,
                                                 const std::string& file, const std::string& digest, RoadFetch how,
                                                 std::function<void(PeerFetchResult)> done);

}  // namespace cvx::p2p

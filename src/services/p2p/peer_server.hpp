#pragma once
// The peer server: other launchers fetch the chunks of this launcher's
// complete game files from it over WebSocket (see peer_message.hpp). It
// serves at most 8 connections at once, from the service's servable tables,
// within the upload limit, until the service's shutdown signal is raised.
//
// Hostile or broken clients cannot hold it: a handshake has a deadline, a
// connection that sends no complete message for a while is closed, a send
// that does not progress is abandoned, messages are capped to the size of
// the protocol's small text messages, a request is served for a bounded
// number of digests, and a connection beyond the slots, or beyond its
// address's share of half of them, is closed (with one exception, see
// peer_slots.hpp). Under an upload limit a chunk that would
// not reach its client in time is answered as missing at once (see
// upload_pacer.hpp).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/p2p/rate_limiter.hpp"
#include "services/p2p/servable.hpp"
#include "services/p2p/stats.hpp"

namespace cvx::p2p {

struct PeerServerLimits {
    std::size_t max_connections = 8;
    // From the accepted connection to the end of the WebSocket handshake.
    std::chrono::milliseconds handshake_timeout{10000};
    // From the start of waiting for a message to its last byte.
    std::chrono::milliseconds idle_timeout{30000};
    // For each message to be taken by the peer; for a chunk's bytes, however
    // paced, all of them.
    std::chrono::milliseconds send_timeout{30000};
    // Requests name a file and a few digests; nothing a peer sends is larger.
    std::size_t max_message_bytes = 64 * 1024;
    // Digests served per request; the rest are answered as missing.
    std::size_t max_digests_per_request = 64;
    // Under an upload limit a chunk goes out in pieces of this size, each
    // when the limiter allows it.
    std::size_t paced_piece_bytes = 64 * 1024;
    // Under an upload limit a chunk is taken on only when its last byte, and
    // that of every chunk taken on before it, can go out within this time;
    // otherwise it is answered as missing at once. The asking client waits
    // 30 s for a chunk's bytes after their announcement; the rest is left
    // for the way there and for the small messages sent meanwhile.
    std::chrono::milliseconds upload_budget{28000};
};

// What the server shares with its service.
struct PeerServerInputs {
    std::filesystem::path install_dir;
    std::shared_ptr<ServableTables> tables;
    std::shared_ptr<UploadRateLimiter> limiter;
    std::shared_ptr<P2pStats> stats;
    std::shared_ptr<CancellationSignal> shutdown;
};

class PeerServer {
public:
    // Binds the listener (with address reuse, so a server stopped a moment
    // ago does not keep the port). Error: "Failed to bind {}: {}".
    static Result<std::unique_ptr<PeerServer>> bind(const std::string& address, std::uint16_t port,
                                                    PeerServerInputs inputs, PeerServerLimits limits = {});
    // Closes the listener and every connection and waits for them.
    ~PeerServer();
    PeerServer(const PeerServer&) = delete;
    PeerServer& operator=(const PeerServer&) = delete;

    // The port bound (the one asked for, or the one the system chose for 0).
    std::uint16_t port() const;
    // "{address}:{port}" as bound.
    std::string address() const;

    // Logs "Peer server listening on {}" and serves on a thread of its own
    // until the shutdown signal is raised.
    void start();
    // After the shutdown signal: waits until the listener is closed and every
    // connection has ended.
    void wait_stopped();

    // Connections holding a slot; waits until at most `count` do. false when
    // the time ran out first.
    std::size_t connection_count() const;
    // Connections that were given a slot since the server started.
    std::size_t connections_accepted() const;
    bool wait_for_connections_at_most(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    struct Impl;
    explicit PeerServer(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace cvx::p2p

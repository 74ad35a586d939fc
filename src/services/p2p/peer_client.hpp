#pragma once
// The peer client: fetches one chunk of a game file from one other launcher.
// It asks the peer directly on its WebSocket port and, when that fails for
// any reason, once more through the service's relay. Each attempt is one
// connection, one request for one digest, one reply, one binary message and
// a SHA-256 check: bytes whose digest differs from the one asked for are
// never returned. Nothing is kept between calls.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace cvx {
class CancellationSignal;
}

namespace cvx::p2p {

struct PeerQueryResult;

// How long each phase of one attempt may take, each counted from the moment
// the phase begins: connecting (name lookup, TCP, TLS, WebSocket upgrade),
// the reply to the request, and the chunk's bytes after the reply announced
// them. Writing the request gets the reply's limit of its own: a peer that
// takes the connection and never reads cannot hold the call.
struct PhaseDeadlines {
    std::chrono::milliseconds connect;
    std::chrono::milliseconds reply;
    std::chrono::milliseconds data;
};

struct PeerClientTimeouts {
    PhaseDeadlines direct{std::chrono::seconds(3), std::chrono::seconds(3), std::chrono::seconds(30)};
    PhaseDeadlines relay{std::chrono::seconds(10), std::chrono::seconds(10), std::chrono::seconds(30)};
    // How long a chunk waits for peers before the download host is asked as
    // well (the first verified copy is taken): at least, for a peer that has
    // delivered before (a slow but steady one earns more), and for peers that
    // have not proved themselves yet.
    std::chrono::milliseconds proven_patience{2000};
    std::chrono::milliseconds unproven_patience{500};
    // After this many chunks in a row got nothing from peers, chunks stop
    // waiting for unproven peers for a quiet period, which doubles each time
    // it comes back (up to the longest) and ends with the next delivery.
    unsigned quiet_after = 4;
    std::chrono::milliseconds quiet_period{5000};
    std::chrono::milliseconds longest_quiet_period{60000};
};

struct PeerClientSettings {
    // The relay's WebSocket address, "wss://{API host}/api/v1/p2p/relay".
    std::string relay_address;
    // A CA bundle to trust instead of the system's (tests with their own CA).
    std::string ca_file;
    PeerClientTimeouts timeouts;
};

// The largest message a peer may send: a whole chunk, with room to spare for
// the small text message that announces it. A peer cannot make the client
// hold more than this.
inline constexpr std::size_t kMaxPeerMessageBytes = 4 * 1024 * 1024 + 64 * 1024;

// "ws://{ip}:{port}", an IPv6 address in brackets. An ip with characters no
// address holds is escaped whole, which gives an address that names no host.
std::string direct_peer_address(std::string_view ip, std::uint16_t port);
// "{relay}?target={peer}&source={own}", both ids percent-encoded.
std::string relay_peer_address(std::string_view relay_address, std::string_view target_peer_id,
                               std::string_view source_peer_id);

// A WebSocket address taken apart. Only what the addresses above can hold
// is accepted ("ws" or "wss", a host name, an IP address or a bracketed IPv6
// address, a port, a path and query without blanks), so that no reported
// address can name a user, a second host or a path of its own.
struct WsAddress {
    bool tls = false;
    std::string host;  // without brackets
    std::uint16_t port = 0;
    std::string host_header;  // "{host}:{port}", an IPv6 host in brackets
    std::string target;       // path and query, at least "/"
};
Result<WsAddress> parse_ws_address(std::string_view address);

// Looks a host name up: its addresses as text ("192.0.2.7", "::1"), or what
// went wrong. It may block; the connect deadline does not wait for it.
using NameLookup = std::function<Result<std::vector<std::string>>(const std::string& host)>;

// One attempt at the WebSocket address ("ws" or "wss"). The chunk's bytes, or
// one of: "Shutdown", "Connection timed out", "WebSocket connect error: {}",
// "Serialize error: {}", "Send error: {}", "Response timed out",
// "Connection closed", "WebSocket error: {}", "Invalid response: {}",
// "Peer does not have chunk {}", "Peer sent wrong chunk header: expected {}
// got {}", "Unexpected response message type", "Unexpected message type",
// "Data transfer timed out", "Connection closed before data", "Expected
// binary frame", "Hash mismatch: expected {} got {}". A request that cannot
// be written within the reply's limit ends with "Send error: timed out".
// `lookup` replaces the system's name lookup (tests).
Result<std::string> fetch_chunk_from_peer(const std::string& address, const std::string& digest,
                                          const std::string& file, const PhaseDeadlines& deadlines,
                                          CancellationSignal& shutdown, const std::string& ca_file = {},
                                          const NameLookup& lookup = {});

// A fetch from one peer, with what the caller's record of the peer needs.
struct PeerFetchResult {
    Result<std::string> bytes = err("");
    // Each road ended at one of its deadlines: the peer takes connections
    // and lets them hang.
    bool timed_out_on_both_roads = false;
    // The peer announced or sent another chunk than the one asked for.
    bool sent_wrong_chunk = false;
};

// Directly, then through the relay. When both fail: "Both direct and relay
// failed for peer {}: {}" with the relay attempt's error. A peer that sends a
// wrong chunk directly is not asked through the relay: "Peer {} sent a wrong
// chunk: {}" with the direct attempt's error.
PeerFetchResult fetch_chunk_with_relay_fallback(const PeerQueryResult& peer, const std::string& own_peer_id,
                                                const std::string& file, const std::string& digest,
                                                CancellationSignal& shutdown, const PeerClientSettings& settings);

}  // namespace cvx::p2p

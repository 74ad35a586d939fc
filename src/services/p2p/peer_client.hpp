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
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace cvx {
class CancellationSignal;
}

namespace cvx::p2p {

struct PeerQueryResult;

// How long each phase of one attempt may take, each counted from the moment
// the phase begins: connecting (TCP, TLS, WebSocket upgrade), the reply to
// the request, and the chunk's bytes after the reply announced them.
struct PhaseDeadlines {
    std::chrono::milliseconds connect;
    std::chrono::milliseconds reply;
    std::chrono::milliseconds data;
};

struct PeerClientTimeouts {
    PhaseDeadlines direct{std::chrono::seconds(3), std::chrono::seconds(3), std::chrono::seconds(30)};
    PhaseDeadlines relay{std::chrono::seconds(10), std::chrono::seconds(10), std::chrono::seconds(30)};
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

// One attempt at the WebSocket address ("ws" or "wss"). The chunk's bytes, or
// one of: "Shutdown", "Connection timed out", "WebSocket connect error: {}",
// "Serialize error: {}", "Send error: {}", "Response timed out",
// "Connection closed", "WebSocket error: {}", "Invalid response: {}",
// "Peer does not have chunk {}", "Peer sent wrong chunk header: expected {}
// got {}", "Unexpected response message type", "Unexpected message type",
// "Data transfer timed out", "Connection closed before data", "Expected
// binary frame", "Hash mismatch: expected {} got {}".
Result<std::string> fetch_chunk_from_peer(const std::string& address, const std::string& digest,
                                          const std::string& file, const PhaseDeadlines& deadlines,
                                          CancellationSignal& shutdown, const std::string& ca_file = {});

// Directly, then through the relay. When both fail: "Both direct and relay
// failed for peer {}: {}" with the relay attempt's error.
Result<std::string> fetch_chunk_with_relay_fallback(const PeerQueryResult& peer, const std::string& own_peer_id,
                                                    const std::string& file, const std::string& digest,
                                                    CancellationSignal& shutdown, const PeerClientSettings& settings);

}  // namespace cvx::p2p

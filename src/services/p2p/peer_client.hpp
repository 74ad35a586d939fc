#pragma once
// The peer client: fetches one chunk of a game file from one other launcher.
// It asks the peer directly on its WebSocket port and, when that road fails
// without an answer from the peer, once more through the service's relay.
// Each attempt is one connection, one request for one digest, one reply, one
// binary message and a SHA-256 check: bytes whose digest differs from the one
// asked for are never returned. What came of a fetch is told by its outcome
// (delivered, no chunk, busy, wrong chunk, timed out...), its text being for
// the log; a caller may watch the chunk's bytes come in. Nothing is kept
// between calls but the resolver's answers.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "services/p2p/owned_threads.hpp"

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

// The deadlines of the two roads to a peer: directly, and through the relay.
struct PeerClientTimeouts {
    PhaseDeadlines direct{std::chrono::seconds(3), std::chrono::seconds(3), std::chrono::seconds(30)};
    PhaseDeadlines relay{std::chrono::seconds(10), std::chrono::seconds(10), std::chrono::seconds(30)};
};

class NameResolver;

struct PeerClientSettings {
    // The relay's WebSocket address, "wss://{API host}/api/v1/p2p/relay".
    std::string relay_address;
    // A CA bundle to trust instead of the system's (tests with their own CA).
    std::string ca_file;
    PeerClientTimeouts timeouts;
    // Where host names are looked up; none: the process's own resolver.
    std::shared_ptr<NameResolver> names;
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
// went wrong. It may block.
using NameLookup = std::function<Result<std::vector<std::string>>(const std::string& host)>;

// Name lookups on threads of the resolver's own. A lookup cannot be
// interrupted, so a connect that stops waiting for one (at its deadline, or
// at shutdown) leaves it to the resolver, which joins it and keeps its
// answer a while for the next connect to the same host; one lookup per host
// is under way at a time.
class NameResolver {
public:
    using Answer = Result<std::vector<std::string>>;
    // `lookup` replaces the system's (tests).
    explicit NameResolver(NameLookup lookup = {}, std::chrono::milliseconds keep = std::chrono::seconds(30));
    // Waits for the lookups under way.
    ~NameResolver();
    NameResolver(const NameResolver&) = delete;
    NameResolver& operator=(const NameResolver&) = delete;

    // `done` gets the answer: at once when one is kept, else on the lookup's
    // thread.
    void resolve(const std::string& host, std::function<void(const Answer&)> done);

    // The process's own, for callers that bring none.
    static NameResolver& process();

private:
    struct Entry {
        bool pending = false;
        Answer answer = err("");
        std::chrono::steady_clock::time_point at{};
        std::vector<std::function<void(const Answer&)>> waiting;
    };
    NameLookup lookup_;
    std::chrono::milliseconds keep_;
    std::mutex mu_;
    std::map<std::string, Entry> entries_;
    OwnedThreads threads_;  // last: joined before the entries go
};

// What became of one request for a chunk, as the caller's record of the peer
// needs it.
enum class PeerOutcome {
    Delivered,
    NoChunk,      // the peer answered that it lacks the chunk (or cannot serve it in time)
    Busy,         // the peer closed the connection before answering the upgrade: no slot for us
    WrongChunk,   // it announced another chunk, or sent bytes whose digest differs
    TimedOut,     // a phase ran into its deadline
    Unreachable,  // no connection (refused, no route, TLS or upgrade refused)
    Failed,       // anything else the peer did wrong: closed early, unreadable or unexpected messages
    Cancelled,    // the caller's signal was raised
};
const char* to_string(PeerOutcome outcome);

// How far the chunk's bytes have come in, for a caller that watches a
// transfer under way from another thread.
class TransferProgress {
public:
    std::uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
    void add(std::uint64_t n) { bytes_.fetch_add(n, std::memory_order_relaxed); }
    void reset() { bytes_.store(0, std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> bytes_{0};
};

struct AttemptOptions {
    // A CA bundle to trust instead of the system's.
    std::string ca_file;
    // Where host names are looked up; none: the process's own resolver.
    NameResolver* names = nullptr;
    // Counts the chunk's bytes as they arrive; reset when the data begins.
    TransferProgress* progress = nullptr;
    // The chunk's first bytes must have come by then (every phase before them
    // ends there at the latest); none: the phases' own deadlines.
    std::optional<std::chrono::steady_clock::time_point> first_bytes_by;
    // Whether the bytes are checked against the digest here; a caller that
    // checks every copy itself before using it (the download engine) may
    // spare the second pass.
    bool check_digest = true;
};

struct PeerAttempt {
    PeerOutcome outcome = PeerOutcome::Failed;
    std::string bytes;  // when delivered
    std::string error;  // otherwise, its text (see below)
};

// One attempt at the WebSocket address ("ws" or "wss"). Delivered with the
// chunk's bytes, or an outcome with one of: "Shutdown", "Connection timed
// out", "WebSocket connect error: {}", "Serialize error: {}", "Send error:
// {}", "Response timed out", "Connection closed", "WebSocket error: {}",
// "Invalid response: {}", "Peer does not have chunk {}", "Peer sent wrong
// chunk header: expected {} got {}", "Unexpected response message type",
// "Unexpected message type", "Data transfer timed out", "Connection closed
// before data", "Expected binary frame", "Hash mismatch: expected {} got {}".
// A request that cannot be written within the reply's limit ends with "Send
// error: timed out".
PeerAttempt attempt_chunk_from_peer(const std::string& address, const std::string& digest, const std::string& file,
                                    const PhaseDeadlines& deadlines, CancellationSignal& signal,
                                    const AttemptOptions& options = {});

// The same, as the bytes or the text.
Result<std::string> fetch_chunk_from_peer(const std::string& address, const std::string& digest,
                                          const std::string& file, const PhaseDeadlines& deadlines,
                                          CancellationSignal& shutdown, const std::string& ca_file = {},
                                          NameResolver* names = nullptr);

// A fetch from one peer: the bytes, or the text, and what came of it.
struct PeerFetchResult {
    Result<std::string> bytes = err("");
    PeerOutcome outcome = PeerOutcome::Failed;
};

// Directly, then through the relay. A peer that answers directly that it
// lacks the chunk or has no slot, or that sends a wrong chunk, is not asked
// again through the relay: "Peer {} answered: {}" or "Peer {} sent a wrong
// chunk: {}" with the direct attempt's text. When both roads fail: "Both
// direct and relay failed for peer {}: {}" with the relay attempt's text, and
// the outcome is a time-out when either road ran into a deadline (and the
// relay did not answer). `progress` counts the chunk's bytes on the road
// under way; `first_bytes_by` holds for both roads together.
PeerFetchResult fetch_chunk_with_relay_fallback(
    const PeerQueryResult& peer, const std::string& own_peer_id, const std::string& file, const std::string& digest,
    CancellationSignal& signal, const PeerClientSettings& settings, TransferProgress* progress = nullptr,
    std::optional<std::chrono::steady_clock::time_point> first_bytes_by = std::nullopt);

// A connection kept to one peer across chunks, for a caller that asks a peer
// which has proven itself for the next chunks of its plan ahead: requests
// naming up to 64 digests of one file go out (the next while the answers to
// the last still come), and the answers come back in the order asked, each
// checked as a lone attempt's is (the digest, the bytes' SHA-256). Every wait
// ends at its deadline or when the signal is raised. Used from one thread at
// a time; the signal outlives the connection.
class PeerConnection {
public:
    using Clock = std::chrono::steady_clock;

    // `options.progress` and `options.first_bytes_by` are ignored; see
    // receive().
    PeerConnection(CancellationSignal& signal, AttemptOptions options = {});
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // Connects (name lookup, TCP, TLS for "wss", the WebSocket upgrade)
    // within `limit`, closing a connection held before. Failures as a lone
    // attempt's connect has them.
    std::optional<PeerAttempt> open(const std::string& address, std::chrono::milliseconds limit);
    bool is_open() const;
    // Writes one request within `limit`. A failure closes the connection.
    std::optional<PeerAttempt> request(const std::string& file, const std::vector<std::string>& digests,
                                       std::chrono::milliseconds limit);
    // The answer to the oldest digest asked and not yet answered, which must
    // be `digest`: Delivered with its bytes, NoChunk (the connection stays
    // open), or what went wrong (the connection is then closed; an answer for
    // another digest is a failure). The reply is due by `reply_by`, the bytes
    // within `data` after their announcement; `progress` counts them. Without
    // `check_digest` the bytes are handed back unchecked, for a caller that
    // checks them before any use.
    PeerAttempt receive(const std::string& digest, Clock::time_point reply_by, std::chrono::milliseconds data,
                        TransferProgress* progress = nullptr, bool check_digest = true);
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace cvx::p2p

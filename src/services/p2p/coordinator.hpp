#pragma once
// The client of the service's coordinator, the directory of launchers that
// share game files: registration, heartbeat, withdrawal and the query for the
// peers that hold a file. Every request is one attempt with its own timeout;
// none carries an API key or a token.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace cvx::p2p {

struct PeerRegistrationRequest {
    std::string manifest_version;
    std::vector<std::string> files;
    std::uint16_t listen_port = 0;
    std::uint32_t estimated_speed_mbps = 0;
    // Set when a registered launcher announces a changed set of files: a
    // coordinator that knows the id updates that registration and answers
    // with the same id; one that does not ignores the key and registers
    // anew. Not sent when unset.
    std::optional<std::string> peer_id;
};

struct HeartbeatRequest {
    std::string peer_id;
    std::uint64_t upload_bytes = 0;
};

struct PeerRegistrationResult {
    std::string peer_id;
    std::uint32_t heartbeat_interval = 0;
    bool enabled = false;
    friend bool operator==(const PeerRegistrationResult&, const PeerRegistrationResult&) = default;
};

struct HeartbeatResult {
    bool ok = false;
    bool enabled = false;
    friend bool operator==(const HeartbeatResult&, const HeartbeatResult&) = default;
};

struct PeerQueryResult {
    std::string peer_id;
    std::string ip;
    std::uint16_t port = 0;
    std::vector<std::string> files;
    std::uint32_t speed = 0;
    friend bool operator==(const PeerQueryResult&, const PeerQueryResult&) = default;
};

// Request bodies, compact, keys in the order the coordinator documents.
std::string to_body(const PeerRegistrationRequest& request);
std::string to_body(const HeartbeatRequest& request);
std::string unregister_body(std::string_view peer_id);

json::Json to_json(const PeerRegistrationResult& r);
json::Json to_json(const HeartbeatResult& r);
json::Json to_json(const PeerQueryResult& r);

// The replies as the coordinator writes them; the error is the reader's text.
Result<PeerRegistrationResult> parse_registration_reply(std::string_view body);
Result<HeartbeatResult> parse_heartbeat_reply(std::string_view body);
Result<std::vector<PeerQueryResult>> parse_query_reply(std::string_view body);

// A query's answer, and whether it failed by being larger than a query's
// answer may be: fewer files asked at once may still be answered.
struct PeerQueryOutcome {
    Result<std::vector<PeerQueryResult>> peers = err("");
    bool too_large = false;
};

// "{base}/query?files={paths, each encoded, joined by ','}&peerId={encoded id}"
std::string query_url(std::string_view base_url, const std::vector<std::string>& files, std::string_view peer_id);

class CoordinatorClient {
public:
    static constexpr std::chrono::seconds kClientTimeout{10};
    static constexpr std::chrono::seconds kRegisterTimeout{10};
    static constexpr std::chrono::seconds kHeartbeatTimeout{5};
    static constexpr std::chrono::seconds kUnregisterTimeout{5};
    static constexpr std::chrono::seconds kQueryTimeout{10};
    // The most of a reply that is read. A registration or a heartbeat is a
    // few bytes; a query names many files at once, each with the peers that
    // hold it, and a run holds few of them at a time.
    static constexpr std::uint64_t kMaxReplyBytes = 1024 * 1024;
    static constexpr std::uint64_t kMaxQueryReplyBytes = 8 * 1024 * 1024;

    // `base_url` loses every trailing '/'. `ca_file`: a CA bundle to trust
    // instead of the system's (tests with their own CA).
    explicit CoordinatorClient(std::string base_url, std::string ca_file = {});

    const std::string& base_url() const { return base_url_; }

    // Errors: "Coordinator register failed: {}", "Coordinator register
    // returned HTTP {}", "Failed to parse register response: {}".
    Result<PeerRegistrationResult> register_peer(const PeerRegistrationRequest& request) const;
    // Errors: "Coordinator heartbeat failed: {}", "Coordinator heartbeat
    // returned HTTP {}", "Failed to parse heartbeat response: {}".
    Result<HeartbeatResult> send_heartbeat(const HeartbeatRequest& request) const;
    // Logs the outcome; never fails its caller. `timeout` shortens the
    // usual one for a launcher that is about to end.
    void unregister_peer(std::string_view peer_id) const;
    void unregister_peer(std::string_view peer_id, std::chrono::milliseconds timeout) const;
    // Errors: "Coordinator query failed: {}", "Coordinator query returned
    // HTTP {}", "Failed to parse query response: {}".
    // `stop_when`, asked while the query is under way (to within about a
    // second), gives it up: "Coordinator query failed: {}".
    Result<std::vector<PeerQueryResult>> query_peers(const std::vector<std::string>& files,
                                                     std::string_view own_peer_id,
                                                     std::function<bool()> stop_when = {}) const;
    // The same, telling an answer over kMaxQueryReplyBytes from other failures.
    PeerQueryOutcome query(const std::vector<std::string>& files, std::string_view own_peer_id,
                           std::function<bool()> stop_when = {}) const;

private:
    // HTTP clients are not shareable between threads; the coordinator client
    // is. Each request borrows an idle one (or makes one) and gives it back,
    // so kept-alive connections are reused across requests.
    class Pool {
    public:
        explicit Pool(std::string ca_file) : ca_file_(std::move(ca_file)) {}
        std::unique_ptr<http::Client> take();
        void give_back(std::unique_ptr<http::Client> client);

    private:
        std::string ca_file_;
        std::mutex mu_;
        std::vector<std::unique_ptr<http::Client>> idle_;
    };

    // The body of a reply in 200..299 up to `cap`; none of another.
    http::SuccessfulRead read(http::Request request, std::uint64_t cap = kMaxReplyBytes) const;

    std::string base_url_;
    std::shared_ptr<Pool> pool_;
};

}  // namespace cvx::p2p

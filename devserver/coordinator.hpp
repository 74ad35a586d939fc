#pragma once
// The coordinator of the stand-in: the directory of launchers that share game
// files, under /api/v1/peers (register, heartbeat, unregister, query). A peer
// is answered with the address its registration came from and the port it
// announced; a registered peer announces a changed set of files by
// registering again with its "peerId". Tests switch P2P off service-wide (the kill switch, answered at
// registration and to every heartbeat) and read every request it got.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "devserver/message.hpp"

namespace cvx::devserver {

struct PeerRecord {
    std::string peer_id;
    std::string ip;
    std::uint16_t port = 0;
    std::vector<std::string> files;
    std::uint32_t speed = 0;
    std::uint64_t uploaded = 0;  // the sum of its heartbeats' uploadBytes
};

struct CoordinatorRequest {
    std::string kind;  // "register", "heartbeat", "unregister", "query"
    std::string remote_address;
    std::string raw_body;                         // as sent
    nlohmann::json body;                          // the body read as JSON; discarded when unreadable
    std::map<std::string, std::string> query;     // decoded query values
    std::vector<std::string> files;               // a query's paths, decoded
    int status = 0;                               // the status answered
};

class Coordinator {
public:
    static constexpr std::uint32_t kHeartbeatInterval = 30;

    // false: the kill switch; registrations and heartbeats are answered with
    // "enabled": false (and a registration so answered is not listed).
    void set_enabled(bool enabled);
    bool enabled() const;

    // A registration that names the "peerId" of a listed peer updates that
    // peer (its files, port and speed) and answers with the same id. false:
    // the key is ignored, as by a coordinator that does not know it, and
    // every registration gets a new id.
    void set_keeps_peer_ids(bool keeps);

    // Every answer goes out this long after its request came, as from a
    // coordinator far away (0: at once). Requests are recorded on arrival.
    void set_answer_delay(std::chrono::milliseconds delay);
    std::chrono::milliseconds answer_delay() const;

    std::vector<CoordinatorRequest> requests() const;
    std::vector<CoordinatorRequest> requests(std::string_view kind) const;
    std::vector<PeerRecord> peers() const;
    // The peer as it registered: the address its registration came from.
    std::optional<PeerRecord> peer(std::string_view peer_id) const;

    // Queries name the peer at this address instead of the one it registered
    // from, as other launchers see a peer whose port they cannot reach; the
    // relay still reaches it where it registered.
    void set_reported_address(std::string_view peer_id, std::string ip, std::uint16_t port);

    // Waits until `done` holds; it is checked now and after every request.
    // false when the time runs out first.
    bool wait_for(const std::function<bool(const Coordinator&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    Response handle_register(const Request& request);
    Response handle_heartbeat(const Request& request);
    Response handle_unregister(const Request& request);
    Response handle_query(const Request& request);

private:
    Response record(CoordinatorRequest entry, Response response);

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool enabled_ = true;
    bool keeps_peer_ids_ = true;
    std::chrono::milliseconds answer_delay_{0};
    std::uint64_t next_peer_ = 1;
    std::map<std::string, PeerRecord> peers_;
    std::map<std::string, std::pair<std::string, std::uint16_t>, std::less<>> reported_;
    std::vector<CoordinatorRequest> requests_;
};

// Percent-decoding of one query value ("+" is a blank, as in a form).
std::string decode_query_value(std::string_view value);
// The values of a query string by name, decoded; the raw value of "files".
std::map<std::string, std::string> parse_query(std::string_view query, std::string* raw_files = nullptr);

}  // namespace cvx::devserver

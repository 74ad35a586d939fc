#pragma once
// Which peers failed to deliver chunks, so that the download engine stops
// asking them. An entry never expires; a success forgets it.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace cvx::p2p {

struct PeerFailure {
    std::uint32_t failures = 0;
    std::chrono::steady_clock::time_point last_failure;
};

class PeerTracker {
public:
    // A peer is bad from its third recorded failure on.
    static constexpr std::uint32_t kBadAfter = 2;

    bool is_peer_bad(std::string_view peer_id) const;
    // Logs "Peer {} marked as bad ({} failures)" at every failure from the third on.
    void record_peer_failure(std::string_view peer_id);
    void record_peer_success(std::string_view peer_id);

private:
    mutable std::mutex mu_;
    std::unordered_map<std::string, PeerFailure> peers_;
};

}  // namespace cvx::p2p

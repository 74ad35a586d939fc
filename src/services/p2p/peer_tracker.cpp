#include "services/p2p/peer_tracker.hpp"

#include "core/log.hpp"

namespace cvx::p2p {

bool PeerTracker::is_peer_bad(std::string_view peer_id) const {
    std::lock_guard lock(mu_);
    auto it = peers_.find(std::string(peer_id));
    return it != peers_.end() && it->second.failures > kBadAfter;
}

void PeerTracker::record_peer_failure(std::string_view peer_id) {
    std::lock_guard lock(mu_);
    auto& entry = peers_[std::string(peer_id)];
    if (entry.failures < UINT32_MAX) ++entry.failures;
    entry.last_failure = std::chrono::steady_clock::now();
    if (entry.failures > kBadAfter)
        log::warn("app_lib::services::p2p::peer_tracker", "Peer {} marked as bad ({} failures)", peer_id,
                  entry.failures);
}

void PeerTracker::record_peer_success(std::string_view peer_id) {
    std::lock_guard lock(mu_);
    peers_.erase(std::string(peer_id));
}

}  // namespace cvx::p2p

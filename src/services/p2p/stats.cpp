/*
 * Upload totals are atomics, while the reported amount has its own mutex.
 */
#include "services/p2p/stats.hpp"

namespace cvx::p2p {

std::uint64_t P2pStats::unreported_upload_bytes() const {
    std::uint64_t uploaded = total_uploaded.load();
    std::lock_guard lock(reported_mu_);
    // The total was read before the lock, so a report marked meanwhile may exceed it; 0 avoids
    // unsigned wrap-around.
    return uploaded > upload_reported_ ? uploaded - upload_reported_ : 0;
}

void P2pStats::mark_upload_reported(std::uint64_t bytes) {
    std::lock_guard lock(reported_mu_);
    upload_reported_ += bytes;
}

std::pair<double, double> P2pStats::contribution_percentages() const {
    auto peers = static_cast<double>(total_downloaded_from_peers.load());
    auto server = static_cast<double>(total_downloaded_from_server.load());
    double sum = peers + server;
    if (sum == 0.0) return {0.0, 100.0};
    return {peers / sum * 100.0, server / sum * 100.0};
}

void InFlightCount::ended() {
    std::uint32_t current = value_.load(std::memory_order_relaxed);
    // A failed exchange reloads `current`, so a concurrent reset() ends the loop at 0.
    while (current > 0 && !value_.compare_exchange_weak(current, current - 1, std::memory_order_relaxed)) {
    }
}

}  // namespace cvx::p2p

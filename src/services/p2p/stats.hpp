#pragma once
// The byte counters of a running P2P service: what the peer server sent,
// what the download engine took from peers and from the download host, and
// how much of the upload the coordinator has been told about.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

namespace cvx::p2p {

class P2pStats {
public:
    std::atomic<std::uint64_t> total_uploaded{0};
    std::atomic<std::uint64_t> total_downloaded_from_peers{0};
    std::atomic<std::uint64_t> total_downloaded_from_server{0};

    // Upload bytes not yet reported to the coordinator (0 when the report
    // has caught up).
    std::uint64_t unreported_upload_bytes() const;
    void mark_upload_reported(std::uint64_t bytes);
    // (peers, download host) share of the downloaded chunk bytes in percent;
    // (0, 100) before any byte was counted.
    std::pair<double, double> contribution_percentages() const;

private:
    mutable std::mutex reported_mu_;
    std::uint64_t upload_reported_ = 0;
};

// A count of work in progress that can be reset to 0 while work is still
// under way: an end counted after the reset leaves it at 0 instead of
// wrapping around.
class InFlightCount {
public:
    void started() { value_.fetch_add(1, std::memory_order_relaxed); }
    void ended();
    void reset() { value_.store(0, std::memory_order_relaxed); }
    std::uint32_t load() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint32_t> value_{0};
};

}  // namespace cvx::p2p

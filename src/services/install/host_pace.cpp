/*
 * Keeps a bounded queue of the host's transfers and weighs a peer's projected finish against the
 * rate they give. record skips transfers that tell no pace and pushes out the oldest; rate sums
 * the same queue under the same mutex. host_wanted keeps no state and takes that rate as an
 * argument.
 */
#include "services/install/host_pace.hpp"

#include <algorithm>

namespace cvx::services::install {

void HostPace::record(std::uint64_t bytes, std::chrono::nanoseconds took) {
    if (!tells_pace(bytes, took)) return;
    // The floor of one millisecond keeps the sum that rate divides by above zero.
    const double seconds = std::max(1e-3, std::chrono::duration<double>(took).count());
    std::lock_guard lock(mu_);
    recent_.emplace_back(bytes, seconds);
    while (recent_.size() > std::max<std::size_t>(1, samples_)) recent_.pop_front();
}

std::optional<double> HostPace::rate() const {
    std::lock_guard lock(mu_);
    if (recent_.empty()) return std::nullopt;
    std::uint64_t bytes = 0;
    double seconds = 0.0;
    for (const auto& [b, s] : recent_) {
        bytes += b;
        seconds += s;
    }
    return static_cast<double>(bytes) / seconds;
}

bool host_wanted(const PeerProgress& peer, std::optional<double> host_rate,
                 std::chrono::steady_clock::time_point now) {
    if (!peer.active) return false;
    const std::chrono::duration<double> elapsed = now - peer.since;
    if (elapsed < peer.budget) return false;
    if (peer.bytes >= peer.size) return false;  // the last bytes are being checked
    if (peer.bytes == 0 || !host_rate) return true;
    if (*host_rate <= 0.0) return false;
    const double left = static_cast<double>(peer.size - peer.bytes);
    // With 1 of 4 MiB received after 2 s, 6 s are left; a host at 1 MiB/s takes 4 s, so it is
    // asked.
    const double peer_left = elapsed.count() * left / static_cast<double>(peer.bytes);
    const double host_takes = static_cast<double>(peer.own_size ? peer.own_size : peer.size) / *host_rate;
    return peer_left > host_takes;
}

}  // namespace cvx::services::install

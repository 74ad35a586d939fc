/*
 * Hands out sending time on one timeline shared by the callers. next_free_ marks when the bytes
 * reserved so far will have gone out at the rate; reserve() starts there, or now if that has
 * passed, and returns the wait. Nothing here sleeps.
 */
#include "devserver/download_pace.hpp"

#include <algorithm>

namespace cvx::devserver {

bool DownloadPace::enabled() const {
    std::lock_guard lock(mu_);
    return enabled_;
}

void DownloadPace::enable() {
    std::lock_guard lock(mu_);
    enabled_ = true;
}

void DownloadPace::set_rate(std::uint64_t bytes_per_second) {
    std::lock_guard lock(mu_);
    enabled_ = true;
    rate_ = bytes_per_second;
}

void DownloadPace::stop() {
    std::lock_guard lock(mu_);
    enabled_ = true;
    stopped_ = true;
}

void DownloadPace::start() {
    std::lock_guard lock(mu_);
    stopped_ = false;
    // What was owed before the stop is not made up for with a burst.
    next_free_ = std::chrono::steady_clock::now();
}

void DownloadPace::reset() {
    std::lock_guard lock(mu_);
    enabled_ = false;
    stopped_ = false;
    rate_ = 0;
}

bool DownloadPace::stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
}

std::chrono::nanoseconds DownloadPace::reserve(std::uint64_t bytes) {
    std::lock_guard lock(mu_);
    if (rate_ == 0) return std::chrono::nanoseconds(0);
    const auto now = std::chrono::steady_clock::now();
    const auto begin = std::max(now, next_free_);
    // At 1000 bytes a second, two calls for 500 bytes at the same moment get waits of 0 and 500
    // ms.
    next_free_ = begin + std::chrono::nanoseconds(bytes * 1'000'000'000ull / rate_);
    return begin - now;
}

}  // namespace cvx::devserver

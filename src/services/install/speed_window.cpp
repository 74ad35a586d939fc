/*
 * Keeps the sum of the window's bytes up to date as samples come and go, so that asking for the
 * speed costs one division instead of a pass over the samples.
 */
#include "services/install/speed_window.hpp"

#include <algorithm>

namespace cvx::services::install {

void SpeedWindow::record(Clock::time_point at, std::uint64_t bytes) {
    if (!samples_.empty()) counted_ += bytes;
    samples_.emplace_back(at, bytes);
    // With a span of 5 s and samples at 0, 3 and 8 s, the one at 0 goes; the one at 3 becomes the
    // start and its bytes leave the sum.
    while (samples_.size() >= 2 && samples_[1].first <= at - span_) {
        samples_.pop_front();
        counted_ -= samples_.front().second;
    }
}

double SpeedWindow::speed(Clock::time_point now) const {
    if (samples_.size() < 2) return 0.0;
    const double elapsed = std::chrono::duration<double>(now - samples_.front().first).count();
    if (elapsed <= 0.0) return 0.0;
    return static_cast<double>(counted_) / elapsed;
}

double SpeedWindow::time_left(Clock::time_point now, std::uint64_t remaining) const {
    if (remaining == 0 || samples_.size() < 3) return 0.0;
    if (now - samples_.front().first < std::min<Clock::duration>(span_, std::chrono::seconds(1))) return 0.0;
    const double bps = speed(now);
    return bps > 0.0 ? static_cast<double>(remaining) / bps : 0.0;
}

}  // namespace cvx::services::install

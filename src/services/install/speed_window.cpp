#include "services/install/speed_window.hpp"

namespace cvx::services::install {

void SpeedWindow::record(Clock::time_point at, std::uint64_t bytes) {
    if (!samples_.empty()) counted_ += bytes;
    samples_.emplace_back(at, bytes);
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

}  // namespace cvx::services::install

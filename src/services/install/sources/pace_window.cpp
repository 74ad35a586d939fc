/*
 * Keeps the latest transfers that tell the pace and derives one rate from their totals.
 */
#include "services/install/sources/pace_window.hpp"

#include <algorithm>

namespace cvx::services::install::sources {

bool PaceWindow::record(std::uint64_t bytes, std::chrono::nanoseconds took, Clock::time_point at) {
    if (!tells_pace(bytes, took)) return false;
    // A transfer over loopback can end within the clock's resolution.
    const double seconds = std::max(1e-3, std::chrono::duration<double>(took).count());
    recent_.emplace_back(bytes, seconds);
    while (recent_.size() > std::max<std::size_t>(1, settings_.samples)) recent_.pop_front();
    measured_ = at;
    return true;
}

std::optional<double> PaceWindow::rate() const {
    if (recent_.empty()) return std::nullopt;
    std::uint64_t bytes = 0;
    double seconds = 0.0;
    for (const auto& [b, s] : recent_) {
        bytes += b;
        seconds += s;
    }
    // Totals weigh transfers by time: 1,000,000 bytes in 1 s and again in 3 s give 500,000 a
    // second, not the mean 666,667. The floor in record keeps the divisor above zero.
    return static_cast<double>(bytes) / seconds;
}

}  // namespace cvx::services::install::sources

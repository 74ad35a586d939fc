#pragma once
// The pace of one source, the download host or a peer alike: the bytes and
// times of its recent transfers, and their rate. A transfer says what its
// source's pace is only when it is long enough: the time of a small one is
// mostly the way there and back. Not locked: its owner guards it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace cvx::services::install::sources {

struct PaceSettings {
    // Transfers the pace is taken over, the latest ones.
    std::size_t samples = 8;
    // A transfer tells the pace when it carried this many bytes or took this
    // long.
    std::uint64_t sample_bytes = 256 * 1024;
    std::chrono::nanoseconds sample_time = std::chrono::milliseconds(200);
};

class PaceWindow {
public:
    using Clock = std::chrono::steady_clock;
    using Settings = PaceSettings;

    explicit PaceWindow(Settings settings = {}) : settings_(settings) {}

    // Whether a transfer of `bytes` that took `took` tells the pace.
    bool tells_pace(std::uint64_t bytes, std::chrono::nanoseconds took) const {
        return bytes >= settings_.sample_bytes || took >= settings_.sample_time;
    }
    // Counts the transfer, ended `at`, when it tells the pace; false when not.
    bool record(std::uint64_t bytes, std::chrono::nanoseconds took, Clock::time_point at = {});
    // Bytes per second over the recent transfers; none before the first.
    std::optional<double> rate() const;
    // The latest counted transfer's end.
    Clock::time_point measured() const { return measured_; }

private:
    Settings settings_;
    std::deque<std::pair<std::uint64_t, double>> recent_;  // bytes, seconds
    Clock::time_point measured_{};
};

}  // namespace cvx::services::install::sources

namespace cvx::services::install::sources {

// The download host's pace in one run, as the engine measures it and the
// peers' side reads it: a pace window behind a lock of its own.
class HostPace {
public:
    explicit HostPace(std::size_t samples = 16) : window_(PaceWindow::Settings{samples}) {}
    void record(std::uint64_t bytes, std::chrono::nanoseconds took) {
        std::lock_guard lock(mu_);
        window_.record(bytes, took, PaceWindow::Clock::now());
    }
    std::optional<double> rate() const {
        std::lock_guard lock(mu_);
        return window_.rate();
    }

private:
    mutable std::mutex mu_;
    PaceWindow window_;
};

}  // namespace cvx::services::install::sources

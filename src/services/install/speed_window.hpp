#pragma once
// The speed a download shows: the bytes that arrived over the last few
// seconds, divided by the time they took. Each sample holds the bytes that
// arrived since the sample before it, so the oldest sample held only marks
// where the window starts: its own bytes came in before that moment and are
// not counted.
#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

namespace cvx::services::install {

class SpeedWindow {
public:
    using Clock = std::chrono::steady_clock;

    explicit SpeedWindow(Clock::duration span = std::chrono::seconds(5)) : span_(span) {}

    // `bytes` arrived since the previous sample, the last of them by `at`.
    // Samples that the window no longer needs are dropped: it keeps the
    // newest one at or before `at` minus the span as its start.
    void record(Clock::time_point at, std::uint64_t bytes);

    // Bytes per second from the window's start until `now`; 0 with fewer
    // than two samples or no time between them. While no bytes arrive the
    // speed sinks, and once a whole span has passed without any it is 0.
    double speed(Clock::time_point now) const;

    // Seconds until `remaining` more bytes have arrived at the speed of
    // `now`; 0, no estimate, while the window has seen too little to tell: it
    // needs three samples (the start and two arrivals) over at least a second
    // (the whole span, when that is shorter). Right after a start the speed
    // is mostly the time it took to connect, and an estimate from it would
    // be off by orders of magnitude.
    double time_left(Clock::time_point now, std::uint64_t remaining) const;

private:
    Clock::duration span_;
    std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
    // Of every sample held but the oldest: thousands of small files a
    // second fill the window, and the speed is asked for with each.
    std::uint64_t counted_ = 0;
};

}  // namespace cvx::services::install

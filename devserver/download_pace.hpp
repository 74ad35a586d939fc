#pragma once
// The pace of the stand-in's download host, for tests that watch a download
// under way: a rate shared by every answer it sends, and a switch that stops
// it in the middle of a run (the host stays reachable but sends nothing, as
// a host that hangs does) and starts it again.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace cvx::devserver {

class DownloadPace {
public:
    // Answers go out in slices, each after the wait this object asks for,
    // once a rate is set or the switch is used; before that, at once.
    bool enabled() const;
    void enable();
    // Bytes per second over all answers together; 0: no limit.
    void set_rate(std::uint64_t bytes_per_second);
    void stop();
    void start();
    // Back to answering at once, as before the first use.
    void reset();
    bool stopped() const;
    // How long to wait before sending `bytes` more, so that the rate holds.
    std::chrono::nanoseconds reserve(std::uint64_t bytes);
    // Body bytes of the paced answers as they went out, so that a test can
    // hold what the launcher shows against what the wire carried.
    void sent(std::uint64_t bytes) { sent_.fetch_add(bytes); }
    std::uint64_t sent() const { return sent_.load(); }

private:
    mutable std::mutex mu_;
    bool enabled_ = false;
    bool stopped_ = false;
    std::uint64_t rate_ = 0;
    std::chrono::steady_clock::time_point next_free_{};
    std::atomic<std::uint64_t> sent_{0};
};

}  // namespace cvx::devserver

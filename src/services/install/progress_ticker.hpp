#pragma once
// Keeps a long piece of work's progress live: calls `tick` on a thread of its
// own whenever `interval` has passed without a progress report, whether the
// work reported through `reported` or through the tick itself. So a listener
// hears at least once an interval even while nothing completes.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace cvx::services::install {

class ProgressTicker {
public:
    ProgressTicker(std::chrono::milliseconds interval, std::function<void()> tick);
    ~ProgressTicker();  // stops
    ProgressTicker(const ProgressTicker&) = delete;
    ProgressTicker& operator=(const ProgressTicker&) = delete;

    // A report just went out: the next tick waits a whole interval from now.
    void reported();
    // No tick starts after this returns; one under way is waited for.
    void stop();

private:
    void loop();

    const std::chrono::milliseconds interval_;
    const std::function<void()> tick_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::chrono::steady_clock::time_point due_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace cvx::services::install

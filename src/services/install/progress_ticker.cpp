#include "services/install/progress_ticker.hpp"

#include <utility>

namespace cvx::services::install {

ProgressTicker::ProgressTicker(std::chrono::milliseconds interval, std::function<void()> tick)
    : interval_(interval), tick_(std::move(tick)), due_(std::chrono::steady_clock::now() + interval) {
    thread_ = std::thread([this] { loop(); });
}

ProgressTicker::~ProgressTicker() { stop(); }

void ProgressTicker::reported() {
    std::lock_guard lock(mu_);
    due_ = std::chrono::steady_clock::now() + interval_;
}

void ProgressTicker::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ProgressTicker::loop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
        // A report moves the deadline while we wait; wake at whichever is current.
        if (cv_.wait_until(lock, due_, [this] { return stopping_ || std::chrono::steady_clock::now() >= due_; })) {
            if (stopping_) return;
            due_ = std::chrono::steady_clock::now() + interval_;
            // The tick reports through the work's own lock; never hold ours meanwhile.
            lock.unlock();
            tick_();
            lock.lock();
        }
    }
}

}  // namespace cvx::services::install

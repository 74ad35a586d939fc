#include "core/elastic_pool.hpp"

#include <algorithm>

namespace cvx {

ElasticPool::ElasticPool(Limits limits) : limits_(limits) {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < std::min(limits_.min_threads, limits_.max_threads); ++i) start_thread();
}

ElasticPool::~ElasticPool() { join(); }

void ElasticPool::start_thread() {
    // The new thread's first step takes mu_, which the caller holds, so it
    // finds itself in the table.
    std::thread t([this] { work(); });
    auto id = t.get_id();
    threads_.emplace(id, std::move(t));
    count_changed_.notify_all();
}

void ElasticPool::post(std::function<void()> job) {
    std::vector<std::thread> ended;
    {
        std::unique_lock lock(mu_);
        if (joined_) {
            lock.unlock();
            try {
                job();
            } catch (...) {
            }
            return;
        }
        queue_.push_back(std::move(job));
        // Each idle thread takes one queued job; a job with no idle thread
        // left for it gets a thread of its own.
        if (queue_.size() > idle_ && threads_.size() < std::max<std::size_t>(1, limits_.max_threads))
            start_thread();
        else
            wake_.notify_one();
        ended.swap(ended_);
    }
    join_all(ended);
}

void ElasticPool::work() {
    std::unique_lock lock(mu_);
    for (;;) {
        if (!queue_.empty()) {
            auto job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            try {
                job();
            } catch (...) {
            }
            job = nullptr;  // what the job held goes before the lock is taken again
            lock.lock();
            continue;
        }
        if (stopping_) break;
        ++idle_;
        bool woken = wake_.wait_for(lock, limits_.idle_retire, [&] { return !queue_.empty() || stopping_; });
        --idle_;
        if (!woken && threads_.size() > limits_.min_threads) break;
    }
    auto self = threads_.find(std::this_thread::get_id());
    ended_.push_back(std::move(self->second));
    threads_.erase(self);
    count_changed_.notify_all();
}

void ElasticPool::join() {
    std::vector<std::thread> ended;
    {
        std::unique_lock lock(mu_);
        if (joined_) return;
        stopping_ = true;
        wake_.notify_all();
        count_changed_.wait(lock, [&] { return threads_.empty() && queue_.empty(); });
        joined_ = true;
        ended.swap(ended_);
    }
    join_all(ended);
}

void ElasticPool::join_all(std::vector<std::thread>& ended) {
    for (auto& t : ended)
        if (t.joinable()) t.join();
}

std::size_t ElasticPool::threads() const {
    std::lock_guard lock(mu_);
    return threads_.size();
}

bool ElasticPool::wait_threads_at_most(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return count_changed_.wait_for(lock, timeout, [&] { return threads_.size() <= count; });
}

}  // namespace cvx

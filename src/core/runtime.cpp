/*
 * Provides a one-time cancellation signal, a runtime with separate worker and blocking pools, and
 * a lane that runs its tasks one after another on the runtime. The lane borrows a worker only
 * while it has tasks queued.
 */
#include "core/runtime.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"

namespace cvx {

// The callbacks are swapped out under the lock and called after it is released, so one may use
// this signal again without deadlock, and a second raise finds none left to call.
void CancellationSignal::raise() {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
    {
        std::lock_guard lock(mu_);
        raised_.store(true, std::memory_order_release);
        callbacks.swap(callbacks_);
    }
    cv_.notify_all();
    for (auto& [id, callback] : callbacks) callback();
}

std::uint64_t CancellationSignal::subscribe(std::function<void()> callback) {
    {
        std::lock_guard lock(mu_);
        // Tested under the lock raise() takes, so a callback is either stored before the swap or
        // called at once below, never lost.
        if (!raised()) {
            callbacks_.emplace_back(next_id_, std::move(callback));
            return next_id_++;
        }
    }
    callback();
    return 0;
}

void CancellationSignal::forget(std::uint64_t id) {
    std::lock_guard lock(mu_);
    std::erase_if(callbacks_, [id](const auto& entry) { return entry.first == id; });
}

// True when the signal was raised, false when the deadline passed first.
bool CancellationSignal::wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return raised(); });
}

void CancellationSignal::wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return raised(); });
}

bool CancellationSignal::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return raised(); });
}

std::string task_failure_text(std::string_view what) { return fmt::format("task panicked: {}", what); }

std::string blocking_job_failure_text(std::string_view job, std::string_view what) {
    return fmt::format("{} failed: {}", job, what);
}

namespace {

std::size_t worker_count(std::size_t requested) {
    if (requested > 0) return requested;
    // hardware_concurrency() may return 0; a request of 0 on two cores gives 4 threads.
    return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

ElasticPool::Limits kept_ready(std::size_t threads) {
    ElasticPool::Limits limits;
    limits.min_threads = std::min(threads, Runtime::kMaxThreads);
    limits.max_threads = Runtime::kMaxThreads;
    return limits;
}

// Lets no exception out: one escaping into drain() would leave running_ set, and the lane would
// never start again.
void run_task(const std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        log::error("app_lib", "{}", task_failure_text(e.what()));
    } catch (...) {
        log::error("app_lib", "{}", task_failure_text("unknown exception"));
    }
}

}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : workers_(kept_ready(worker_count(workers))), blocking_(kept_ready(blocking_threads)) {}

Runtime::~Runtime() {
    // Raised before the joins, so that tasks waiting on the signal can end.
    shutdown_.raise();
    // Tasks may still hand jobs to the blocking pool while they finish.
    workers_.join();
    blocking_.join();
}

void Runtime::spawn(std::function<void()> task) {
    workers_.post([t = std::move(task)]() { run_task(t); });
}

SerialLane::~SerialLane() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return !running_; });
}

void SerialLane::post(std::function<void()> task) {
    {
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(task));
        // A drain is already under way and will reach this task; a second one would break the
        // order.
        if (running_) return;
        running_ = true;
    }
    runtime_.spawn([this] { drain(); });
}

void SerialLane::drain() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(mu_);
            // Emptiness is tested and running_ cleared under one lock, so a concurrent post()
            // either has its task seen here or starts a new drain.
            if (queue_.empty()) {
                running_ = false;
                // Notified while locked, so the destructor cannot finish before this call is done
                // with the lane.
                idle_.notify_all();
                return;
            }
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // Run unlocked, so a task may post to its own lane.
        run_task(task);
    }
}

}  // namespace cvx

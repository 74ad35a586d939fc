#pragma once
// The async runtime: a pool of worker threads for command tasks and a second
// pool for blocking jobs (file and credential work, process starts, child
// waits), plus a shutdown signal that any number of waiters can watch.
//
// Both pools are elastic (core/elastic_pool.hpp): a task or job that waits,
// for as long as it likes, holds only its own thread; when every thread is
// busy the next task gets a new one, and threads left idle end again. So a
// hung call never delays another command, and a task may wait for a blocking
// job (run_blocking) without starving the jobs it waits for.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/elastic_pool.hpp"
#include "core/result.hpp"

namespace cvx {

// A one-way signal: once raised it stays raised. Waiters block until it is
// raised or their time runs out; callbacks run once, at raise (or at once
// when added after it).
class CancellationSignal {
public:
    void raise();
    bool raised() const { return raised_.load(std::memory_order_acquire); }
    void wait();
    // true when raised within the time
    bool wait_for(std::chrono::milliseconds timeout);
    // true when raised before the time point
    bool wait_until(std::chrono::steady_clock::time_point deadline);

    // Runs `callback` once, on the raising thread, when the signal is raised;
    // at once, on this thread, when it already is. The id lets a waiter that
    // ends first drop its callback. A callback must not call back into the
    // signal's subscribe or forget.
    std::uint64_t subscribe(std::function<void()> callback);
    // Drops a callback that has not run; one that is running finishes.
    void forget(std::uint64_t id);

private:
    std::atomic<bool> raised_{false};
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
    std::uint64_t next_id_ = 1;
};

// Texts for work that ended by an escaped exception.
std::string task_failure_text(std::string_view what);      // "task panicked: {what}"
std::string blocking_job_failure_text(std::string_view job, std::string_view what);  // "{job} failed: {what}"

class Runtime {
public:
    // Threads each pool keeps ready even when idle; either pool grows beyond
    // that while all its threads are busy (up to kMaxThreads). workers 0: the
    // number of cores (at least 4).
    explicit Runtime(std::size_t workers = 0, std::size_t blocking_threads = 4);
    // Raises shutdown, then lets both pools finish what they hold.
    ~Runtime();

    static constexpr std::size_t kMaxThreads = 256;

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // A task on the worker pool. An exception escaping it is logged at error
    // level and goes no further.
    void spawn(std::function<void()> task);

    // A blocking job on the blocking pool; the future holds its value or, when
    // an exception escaped it, the failure text naming `job_name`.
    template <class F>
    auto spawn_blocking(std::string job_name, F&& f) -> std::future<Result<std::invoke_result_t<F>>> {
        using R = std::invoke_result_t<F>;
        auto promise = std::make_shared<std::promise<Result<R>>>();
        auto fut = promise->get_future();
        blocking_.post([promise, job = std::move(job_name), fn = std::forward<F>(f)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    promise->set_value(Result<R>{});
                } else {
                    promise->set_value(Result<R>(fn()));
                }
            } catch (const std::exception& e) {
                promise->set_value(err(blocking_job_failure_text(job, e.what())));
            } catch (...) {
                promise->set_value(err(blocking_job_failure_text(job, "unknown exception")));
            }
        });
        return fut;
    }

    // Runs a blocking job and waits for it.
    template <class F>
    auto run_blocking(std::string job_name, F&& f) -> Result<std::invoke_result_t<F>> {
        return spawn_blocking(std::move(job_name), std::forward<F>(f)).get();
    }

    CancellationSignal& shutdown() { return shutdown_; }
    ElasticPool& worker_pool() { return workers_; }
    ElasticPool& blocking_pool() { return blocking_; }

private:
    CancellationSignal shutdown_;
    ElasticPool workers_;
    ElasticPool blocking_;
};

// Tasks that must not overlap run through a lane: one at a time, in the order
// posted, each on a worker of the runtime. An empty lane holds no thread. The
// runtime must outlive the lane's tasks.
class SerialLane {
public:
    explicit SerialLane(Runtime& runtime) : runtime_(runtime) {}
    // Waits until the lane's last task has ended.
    ~SerialLane();
    SerialLane(const SerialLane&) = delete;
    SerialLane& operator=(const SerialLane&) = delete;

    // An exception escaping the task is logged at error level, as with spawn.
    void post(std::function<void()> task);

private:
    void drain();

    Runtime& runtime_;
    std::mutex mu_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    bool running_ = false;
};

}  // namespace cvx

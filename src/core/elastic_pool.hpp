#pragma once
// A thread pool that grows while all of its threads are busy and shrinks
// again when threads sit idle. Jobs here may wait as long as they like (on a
// child process, a slow host, a lock): a job that waits keeps its own thread
// and never the one a job queued behind it needs.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace cvx {

class ElasticPool {
public:
    struct Limits {
        // Threads kept even when idle.
        std::size_t min_threads = 0;
        // Beyond this many running jobs, further jobs wait in order; it only
        // bounds what a flood of hung calls can cost.
        std::size_t max_threads = 256;
        // An idle thread beyond the minimum ends after this long.
        std::chrono::milliseconds idle_retire{std::chrono::seconds(30)};
    };

    explicit ElasticPool(Limits limits);
    ~ElasticPool();  // join()

    ElasticPool(const ElasticPool&) = delete;
    ElasticPool& operator=(const ElasticPool&) = delete;

    // Runs the job on an idle thread, or on a new one when none is idle. A
    // job must not throw; whatever escapes it is dropped.
    void post(std::function<void()> job);

    // Lets every queued and running job finish (also jobs they post
    // meanwhile), then ends all threads. A job posted after that runs on the
    // caller's thread. Never call it from one of the pool's own jobs.
    void join();

    std::size_t threads() const;
    // Waits until at most `count` threads remain; false when the time runs out first.
    bool wait_threads_at_most(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    void start_thread();  // under mu_
    void work();
    // Joins threads that have ended; called without mu_.
    static void join_all(std::vector<std::thread>& ended);

    const Limits limits_;
    mutable std::mutex mu_;
    std::condition_variable wake_;
    mutable std::condition_variable count_changed_;
    std::deque<std::function<void()>> queue_;
    std::unordered_map<std::thread::id, std::thread> threads_;
    std::vector<std::thread> ended_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    bool joined_ = false;
};

}  // namespace cvx

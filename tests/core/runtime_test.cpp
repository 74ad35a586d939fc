// The runtime's pools grow while their threads wait and shrink when idle; a
// lane runs its tasks one at a time, in order.
#include "core/runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace cvx {
namespace {

using namespace std::chrono_literals;

// Holds jobs until opened.
class Gate {
public:
    // Counts the caller in before blocking, so a test can wait until its jobs are really held.
    // Once the gate is open, later callers pass straight through.
    void wait() {
        std::unique_lock lock(mu_);
        ++waiting_;
        // One condition variable serves both the held jobs and wait_for_waiters, so each signal
        // must wake all of them; notify_one could wake the wrong side.
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
        --waiting_;
    }
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    // Returns false if fewer than n callers are held after 30 s. Call it before open(), because
    // released callers take themselves off the count.
    bool wait_for_waiters(int n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 30s, [&] { return waiting_ >= n; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int waiting_ = 0;
    bool open_ = false;
};

TEST(ElasticPool, AJobNeverWaitsForJobsThatWait) {
    ElasticPool pool({.min_threads = 2, .max_threads = 256, .idle_retire = 30s});
    Gate gate;
    for (int i = 0; i < 20; ++i) pool.post([&] { gate.wait(); });
    EXPECT_TRUE(gate.wait_for_waiters(20));
    std::promise<void> quick;
    auto ran = quick.get_future();
    pool.post([&] { quick.set_value(); });
    EXPECT_EQ(ran.wait_for(30s), std::future_status::ready);
    // Twenty threads are still held at the gate and one more ran the quick job. The 30 s idle time
    // keeps that one from ending before it is counted.
    EXPECT_GE(pool.threads(), 21u);
    gate.open();
    // The jobs hold a reference to the gate, which is declared after the pool and so destroyed
    // before it. Joining here ends the jobs first.
    pool.join();
}

TEST(ElasticPool, IdleThreadsEndDownToTheMinimum) {
    // The short idle time lets the extra threads retire soon after the gate opens.
    ElasticPool pool({.min_threads = 2, .max_threads = 256, .idle_retire = 20ms});
    Gate gate;
    for (int i = 0; i < 10; ++i) pool.post([&] { gate.wait(); });
    EXPECT_TRUE(gate.wait_for_waiters(10));
    EXPECT_GE(pool.threads(), 10u);
    gate.open();
    EXPECT_TRUE(pool.wait_threads_at_most(2, 30s));
    EXPECT_EQ(pool.threads(), 2u);
    // The pool grows again when asked.
    std::promise<void> again;
    pool.post([&] { again.set_value(); });
    EXPECT_EQ(again.get_future().wait_for(30s), std::future_status::ready);
}

TEST(ElasticPool, BeyondTheCapJobsWaitTheirTurn) {
    // Two held jobs fill the cap of 2, so the third has to stay queued until the gate opens.
    ElasticPool pool({.min_threads = 0, .max_threads = 2, .idle_retire = 30s});
    Gate gate;
    std::atomic<bool> third{false};
    std::promise<void> third_done;
    pool.post([&] { gate.wait(); });
    pool.post([&] { gate.wait(); });
    pool.post([&] {
        third = true;
        third_done.set_value();
    });
    EXPECT_TRUE(gate.wait_for_waiters(2));
    EXPECT_EQ(pool.threads(), 2u);
    EXPECT_FALSE(third.load());
    gate.open();
    EXPECT_EQ(third_done.get_future().wait_for(30s), std::future_status::ready);
}

TEST(ElasticPool, JoinRunsWhatJobsPostAndLaterPostsRunOnTheCaller) {
    ElasticPool pool({.min_threads = 1, .max_threads = 4, .idle_retire = 30s});
    std::atomic<int> ran{0};
    pool.post([&] {
        ++ran;
        pool.post([&] { ++ran; });
    });
    // The first job may post the second while join is already under way; join must still run it,
    // so the count reaches 2.
    pool.join();
    EXPECT_EQ(ran.load(), 2);
    EXPECT_EQ(pool.threads(), 0u);
    std::thread::id where;
    // After join no threads are left and post runs the job before returning, so the plain variable
    // can be read on the next line without a lock.
    pool.post([&] { where = std::this_thread::get_id(); });
    EXPECT_EQ(where, std::this_thread::get_id());
}

// A task waiting for a blocking job, many times over, starves neither pool.
TEST(Runtime, TasksWaitingForBlockingJobsDoNotStarveEachOther) {
    Runtime runtime(1, 1);
    Gate gate;
    constexpr int kTasks = 12;
    std::vector<std::promise<int>> done(kTasks);
    for (int i = 0; i < kTasks; ++i)
        runtime.spawn([&, i] {
            auto r = runtime.run_blocking("job", [&, i] {
                gate.wait();
                return i;
            });
            // A failed run gives -1, which matches no task's index.
            done[i].set_value(r ? *r : -1);
        });
    // Every job is under way at once, so none had to wait for another.
    const bool all_at_once = gate.wait_for_waiters(kTasks);
    gate.open();
    ASSERT_TRUE(all_at_once);
    for (int i = 0; i < kTasks; ++i) EXPECT_EQ(done[i].get_future().get(), i);
}

TEST(SerialLane, RunsTasksOneAtATimeInOrderBesideOtherTasks) {
    Runtime runtime(2, 1);
    SerialLane lane(runtime);
    Gate gate;
    std::mutex mu;
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    // Holds the lane so that the fifty tasks queue up behind it.
    lane.post([&] { gate.wait(); });
    for (int i = 0; i < 50; ++i)
        lane.post([&, i] {
            // The counter goes above 1 only if two lane tasks are inside at once.
            if (++inside > 1) overlapped = true;
            {
                std::lock_guard lock(mu);
                order.push_back(i);
            }
            --inside;
        });
    EXPECT_TRUE(gate.wait_for_waiters(1));
    // The lane's first task waits; tasks outside the lane still run.
    std::promise<void> other;
    runtime.spawn([&] { other.set_value(); });
    EXPECT_EQ(other.get_future().wait_for(30s), std::future_status::ready);
    {
        std::lock_guard lock(mu);
        EXPECT_TRUE(order.empty());
    }
    gate.open();
    std::promise<void> last;
    // Posted after the fifty, so in a lane that keeps order its completion means they have all
    // run.
    lane.post([&] { last.set_value(); });
    ASSERT_EQ(last.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(overlapped.load());
    std::vector<int> expected(50);
    for (int i = 0; i < 50; ++i) expected[i] = i;
    std::lock_guard lock(mu);
    EXPECT_EQ(order, expected);
}

}  // namespace
}  // namespace cvx

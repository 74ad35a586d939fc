#pragma once
// Threads that are joined, never left behind. Each runs one task; a thread
// whose task has ended is joined by the next start, and the destructor (or
// join_all) joins the rest, so whoever owns the group knows that nothing it
// started outlives it.
#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace cvx::p2p {

class OwnedThreads {
public:
    OwnedThreads() = default;
    ~OwnedThreads() { join_all(); }
    OwnedThreads(const OwnedThreads&) = delete;
    OwnedThreads& operator=(const OwnedThreads&) = delete;

    // Runs `task` on a thread of the group; false when no thread could be made.
    // An exception escaping the task ends its thread and goes no further.
    bool start(std::function<void()> task);
    // Waits for every thread started so far. Not from a thread of the group.
    void join_all();
    // Threads whose task has not ended.
    std::size_t running() const;

private:
    struct Entry {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    void reap_locked();

    mutable std::mutex mu_;
    std::list<std::unique_ptr<Entry>> entries_;
};

}  // namespace cvx::p2p

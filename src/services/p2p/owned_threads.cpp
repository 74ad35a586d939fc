/*
 * Runs each task on a thread of its own and joins that thread later; one mutex guards the list of
 * entries. A finished task only sets its flag, and the next start or join_all does the join.
 */
#include "services/p2p/owned_threads.hpp"

#include <vector>

#include "core/log.hpp"

namespace cvx::p2p {

bool OwnedThreads::start(std::function<void()> task) {
    std::lock_guard lock(mu_);
    reap_locked();
    auto entry = std::make_unique<Entry>();
    Entry* raw = entry.get();
    try {
        // The thread keeps a raw pointer to its entry, which stays valid because the list owns the
        // entry and drops it only after the join.
        raw->thread = std::thread([raw, task = std::move(task)] {
            try {
                task();
            } catch (const std::exception& e) {
                log::debug("app_lib::services::p2p", "A peer task ended by a failure: {}", e.what());
            } catch (...) {
                log::debug("app_lib::services::p2p", "A peer task ended by a failure");
            }
            raw->done.store(true, std::memory_order_release);
        });
    } catch (...) {
        return false;
    }
    entries_.push_back(std::move(entry));
    return true;
}

void OwnedThreads::reap_locked() {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if ((*it)->done.load(std::memory_order_acquire)) {
            (*it)->thread.join();
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

void OwnedThreads::join_all() {
    // Threads started while the others are joined are joined as well.
    for (;;) {
        std::list<std::unique_ptr<Entry>> taken;
        {
            std::lock_guard lock(mu_);
            if (entries_.empty()) return;
            taken.swap(entries_);
        }
        // Joined without the mutex, so a task still running can call start or running meanwhile.
        for (auto& entry : taken) entry->thread.join();
    }
}

std::size_t OwnedThreads::running() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& entry : entries_) n += entry->done.load(std::memory_order_acquire) ? 0 : 1;
    return n;
}

}  // namespace cvx::p2p

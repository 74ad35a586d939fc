/*
 * Hands out clocks that read the steady clock plus an offset of their own. The maker adds each
 * offset to a shared list in the order the clocks are asked for, and advance_first raises those at
 * its front. The mutex guards the list, while the offsets are atomic because clocks read them
 * without it.
 */
#include "support/transfer_clocks.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace cvx::testing_support {

struct TransferClocks::State {
    std::mutex mu;
    // How far each transfer's time is ahead of the steady clock.
    std::vector<std::shared_ptr<std::atomic<std::chrono::steady_clock::duration::rep>>> ahead;
};

TransferClocks::TransferClocks() : state_(std::make_shared<State>()) {}

std::function<http::StallClock()> TransferClocks::maker() const {
    // Holds the state itself, so the maker may outlive the TransferClocks object.
    return [state = state_]() -> http::StallClock {
        auto ahead = std::make_shared<std::atomic<std::chrono::steady_clock::duration::rep>>(0);
        {
            std::lock_guard lock(state->mu);
            state->ahead.push_back(ahead);
        }
        return [ahead] { return std::chrono::steady_clock::now() + std::chrono::steady_clock::duration(ahead->load()); };
    };
}

std::size_t TransferClocks::made() const {
    std::lock_guard lock(state_->mu);
    return state_->ahead.size();
}

void TransferClocks::advance_first(std::size_t count, std::chrono::milliseconds by) {
    std::lock_guard lock(state_->mu);
    const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(by).count();
    // Only clocks already made are moved: a count of 3 with 2 made moves 2, and a third made later
    // starts at 0.
    for (std::size_t i = 0; i < count && i < state_->ahead.size(); ++i) *state_->ahead[i] += step;
}

}  // namespace cvx::testing_support

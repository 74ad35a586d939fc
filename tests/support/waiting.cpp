/*
 * Polls a condition with growing pauses, repeats an attempt under doubling limits, and takes the
 * build folder from the environment.
 */
#include "support/waiting.hpp"

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace cvx::testing_support {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // Pauses run 1, 2, 4, 8, 16, 32, then 50 ms; `done` is asked before the clock, so even a zero
    // limit checks once.
    for (auto pause = std::chrono::milliseconds(1); !done(); pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(pause);
    }
    return true;
}

bool with_growing_limit(std::chrono::milliseconds limit,
                        const std::function<bool(std::chrono::milliseconds)>& attempt,
                        std::chrono::milliseconds guard) {
    for (;; limit *= 2) {
        if (attempt(limit)) return true;
        // Tested after the attempt: from 1 s with a 120 s guard, the last try gets 128 s.
        if (limit >= guard) return false;
    }
}

std::filesystem::path build_dir() {
    const char* dir = std::getenv("CVX_BINARY_DIR");
    if (!dir) throw std::runtime_error("CVX_BINARY_DIR is not set");
    return dir;
}

}  // namespace cvx::testing_support

#pragma once
// A pause that grows while what it guards goes on failing: the first one
// `first`, each following one twice the one before, up to `longest`; a
// success starts it over. The one back-off of the peer-to-peer code: the
// quiet period of a run whose chunks peers leave empty-handed, the pause of
// a coordinator that does not answer, and the rest of a peer that timed out.
#include <algorithm>
#include <chrono>

namespace cvx::p2p {

class Backoff {
public:
    Backoff(std::chrono::milliseconds first, std::chrono::milliseconds longest)
        : first_(first), longest_(std::max(first, longest)), next_(first) {}

    // The pause to take now; the one after it is twice as long.
    std::chrono::milliseconds next() {
        const auto now = next_;
        next_ = std::min(next_ * 2, longest_);
        return now;
    }
    // The pause next() would give, without taking it.
    std::chrono::milliseconds peek() const { return next_; }
    void reset() { next_ = first_; }

private:
    std::chrono::milliseconds first_;
    std::chrono::milliseconds longest_;
    std::chrono::milliseconds next_;
};

}  // namespace cvx::p2p

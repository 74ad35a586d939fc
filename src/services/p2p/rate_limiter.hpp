#pragma once
// The upload limit of the peer server: a token bucket whose tokens are bytes.
// With a limit of L Mbit/s it holds L x 125,000 tokens, starts full and gets
// that many back every second, never more than it holds.
//
// Senders reserve what they are about to send and are told when it may go
// out. Reservations are served in the order they are made, so one sender
// cannot overtake another, and a reservation larger than the bucket is
// granted over as many refills as it needs. Bytes that went out without a
// wait (the small text messages) are charged all the same, so every byte
// sent counts against the limit. Time is passed in, so tests drive it.
#include <chrono>
#include <cstdint>
#include <mutex>

namespace cvx::p2p {

class UploadRateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint64_t kBytesPerMbit = 125000;

    // limit_mbps 0: no limit.
    UploadRateLimiter(std::uint32_t limit_mbps, Clock::time_point start,
                      Clock::duration interval = std::chrono::seconds(1));

    bool limited() const { return refill_ > 0; }
    // Tokens per refill, which is also the bucket's size; 0 without a limit.
    std::uint64_t capacity() const { return refill_; }

    // Takes `bytes` tokens and answers when they are granted: `now` when the
    // bucket holds them, else the refill that completes them.
    Clock::time_point reserve(std::uint64_t bytes, Clock::time_point now);
    // When `bytes` tokens would be granted if they were reserved now, behind
    // every reservation made so far; takes nothing.
    Clock::time_point granted_at(std::uint64_t bytes, Clock::time_point now);
    // Takes `bytes` tokens for bytes already sent, without a wait; the bucket
    // may go below empty, which later reservations then wait for.
    void charge(std::uint64_t bytes, Clock::time_point now);

private:
    void refill(Clock::time_point now);
    // When the bucket has paid off `debt` tokens (none: `now`).
    Clock::time_point paid_off(std::int64_t debt, Clock::time_point now) const;

    std::mutex mu_;
    std::uint64_t refill_ = 0;
    Clock::duration interval_;
    // Below zero while reservations wait for refills.
    std::int64_t level_ = 0;
    Clock::time_point last_refill_;
};

}  // namespace cvx::p2p

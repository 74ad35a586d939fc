/*
 * Works out grant times from one signed token level instead of queueing senders: a reservation is
 * subtracted at once, and a level below zero is a debt that later refills pay off. With a limit
 * set, reserve, granted_at and charge take mu_ and call refill before they touch the level.
 * paid_off counts from last_refill_, so it relies on that order.
 */
#include "services/p2p/rate_limiter.hpp"

#include <algorithm>
#include <limits>

namespace cvx::p2p {

namespace {
// A quarter of the range, so that a level at one bound less a request at the other still fits the
// signed type.
constexpr std::int64_t kMaxLevel = std::numeric_limits<std::int64_t>::max() / 4;

std::int64_t clamp_bytes(std::uint64_t bytes) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, static_cast<std::uint64_t>(kMaxLevel)));
}
}  // namespace

UploadRateLimiter::UploadRateLimiter(std::uint32_t limit_mbps, Clock::time_point start, Clock::duration interval)
    : refill_(static_cast<std::uint64_t>(limit_mbps) * kBytesPerMbit),
      interval_(interval),
      level_(clamp_bytes(refill_)),
      last_refill_(start) {}

void UploadRateLimiter::refill(Clock::time_point now) {
    if (now < last_refill_ + interval_) return;
    auto periods = static_cast<std::uint64_t>((now - last_refill_) / interval_);
    // Moves on by whole intervals, so a part interval is not lost: 2.5 intervals after the last
    // refill, two are credited and the half still counts.
    last_refill_ += interval_ * static_cast<Clock::rep>(periods);
    auto capacity = clamp_bytes(refill_);
    // Enough periods to fill the bucket from any debt are as good as more.
    std::uint64_t needed = static_cast<std::uint64_t>(capacity - std::min<std::int64_t>(level_, capacity));
    std::uint64_t added = periods >= needed / refill_ + 1 ? needed : periods * refill_;
    level_ = std::min<std::int64_t>(capacity, level_ + static_cast<std::int64_t>(added));
}

UploadRateLimiter::Clock::time_point UploadRateLimiter::paid_off(std::int64_t debt, Clock::time_point now) const {
    if (debt <= 0) return now;
    // Rounds up: a debt of 300,000 at 125,000 a refill takes 3 periods.
    auto periods = (static_cast<std::uint64_t>(debt) + refill_ - 1) / refill_;
    return last_refill_ + interval_ * static_cast<Clock::rep>(periods);
}

UploadRateLimiter::Clock::time_point UploadRateLimiter::reserve(std::uint64_t bytes, Clock::time_point now) {
    if (!limited()) return now;
    std::lock_guard lock(mu_);
    refill(now);
    level_ = std::max(-kMaxLevel, level_ - clamp_bytes(bytes));
    return paid_off(-level_, now);
}

UploadRateLimiter::Clock::time_point UploadRateLimiter::granted_at(std::uint64_t bytes, Clock::time_point now) {
    if (!limited()) return now;
    std::lock_guard lock(mu_);
    refill(now);
    return paid_off(clamp_bytes(bytes) - std::max(-kMaxLevel, level_), now);
}

void UploadRateLimiter::charge(std::uint64_t bytes, Clock::time_point now) {
    if (!limited()) return;
    std::lock_guard lock(mu_);
    refill(now);
    level_ = std::max(-kMaxLevel, level_ - clamp_bytes(bytes));
}

}  // namespace cvx::p2p

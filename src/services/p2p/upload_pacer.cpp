#include "services/p2p/upload_pacer.hpp"

#include <algorithm>
#include <utility>

namespace cvx::p2p {

UploadPacer::UploadPacer(std::shared_ptr<UploadRateLimiter> limiter, Clock::duration budget)
    : limiter_(std::move(limiter)), budget_(budget) {}

UploadPacer::Upload::Upload(Upload&& other) noexcept
    : pacer_(std::exchange(other.pacer_, nullptr)), id_(other.id_) {}

UploadPacer::Upload::~Upload() {
    if (pacer_) pacer_->end(id_);
}

UploadPacer::Clock::time_point UploadPacer::Upload::reserve(std::uint64_t bytes, Clock::time_point now) {
    return pacer_->reserve(id_, bytes, now);
}

std::optional<UploadPacer::Upload> UploadPacer::admit(std::uint64_t bytes, Clock::time_point now) {
    // Without a limit nothing waits, so there is nothing to keep track of.
    if (!limited()) return Upload(this, 0);
    std::lock_guard lock(mu_);
    Clock::time_point latest = now + budget_;
    for (const auto& [id, chunk] : admitted_) latest = std::min(latest, chunk.deadline);
    // The pieces of all chunks taken on share the limit, so any one of them
    // may be the last to finish: all must be out by the earliest deadline.
    if (limiter_->granted_at(unreserved_ + bytes, now) > latest) return std::nullopt;
    const std::uint64_t id = next_id_++;
    admitted_.emplace(id, Admitted{bytes, now + budget_});
    unreserved_ += bytes;
    return Upload(this, id);
}

UploadPacer::Clock::time_point UploadPacer::reserve(std::uint64_t id, std::uint64_t bytes, Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (auto it = admitted_.find(id); it != admitted_.end()) {
        const std::uint64_t taken = std::min(bytes, it->second.unreserved);
        it->second.unreserved -= taken;
        unreserved_ -= taken;
    }
    return limiter_->reserve(bytes, now);
}

void UploadPacer::end(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = admitted_.find(id);
    if (it == admitted_.end()) return;
    unreserved_ -= it->second.unreserved;
    admitted_.erase(it);
}

}  // namespace cvx::p2p

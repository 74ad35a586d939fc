#pragma once
// The peer server's side of the upload limit: which chunks it takes on, and
// when each piece of a chunk taken on may go out.
//
// A client that asked for a chunk waits a fixed time for its bytes once the
// server has announced them. Under a low limit, or behind other chunks, a
// chunk may not make it in that time; sending it anyway spends the upload
// on bytes the client throws away, and keeps the client from asking
// elsewhere. So a chunk is taken on only when, at the limit and behind every
// chunk already taken on (and the small messages already charged), all of
// them can still go out within the budget: the new one within its own, and
// none later than the budget of any taken on before it. The pieces of the
// chunks taken on share the limit in the order they are reserved.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "services/p2p/rate_limiter.hpp"

namespace cvx::p2p {

class UploadPacer {
public:
    using Clock = UploadRateLimiter::Clock;

    UploadPacer(std::shared_ptr<UploadRateLimiter> limiter, Clock::duration budget);

    // One chunk taken on. Ending it (sent, or abandoned) frees what it did
    // not reserve for the chunks taken on after it.
    class Upload {
    public:
        Upload(Upload&& other) noexcept;
        Upload& operator=(Upload&&) = delete;
        ~Upload();
        // When the next `bytes` of the chunk may go out.
        Clock::time_point reserve(std::uint64_t bytes, Clock::time_point now);

    private:
        friend class UploadPacer;
        Upload(UploadPacer* pacer, std::uint64_t id) : pacer_(pacer), id_(id) {}
        UploadPacer* pacer_;
        std::uint64_t id_;
    };

    bool limited() const { return limiter_->limited(); }
    // The chunk of `bytes` taken on, or nothing when it would not go out in
    // time. Without a limit every chunk is taken on.
    std::optional<Upload> admit(std::uint64_t bytes, Clock::time_point now);
    // Bytes that go out without a wait (the small text messages).
    void charge(std::uint64_t bytes, Clock::time_point now) { limiter_->charge(bytes, now); }

private:
    struct Admitted {
        std::uint64_t unreserved;
        Clock::time_point deadline;
    };
    Clock::time_point reserve(std::uint64_t id, std::uint64_t bytes, Clock::time_point now);
    void end(std::uint64_t id);

    std::shared_ptr<UploadRateLimiter> limiter_;
    Clock::duration budget_;
    std::mutex mu_;
    std::uint64_t next_id_ = 1;
    // Bytes taken on and not yet reserved, over every chunk in `admitted_`.
    std::uint64_t unreserved_ = 0;
    std::unordered_map<std::uint64_t, Admitted> admitted_;
};

}  // namespace cvx::p2p

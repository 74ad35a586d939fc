/*
 * Turns the callbacks of a hashing pass into progress events. The plan sets the totals, sends a
 * first event and starts a ticker; hashing threads then only update atomics, which each report
 * samples into the speed window and sends out. Finishing, or destruction without it, stops the
 * ticker and sends a final event.
 */
#include "services/install/check_progress.hpp"

#include <utility>

namespace cvx::services::install {

CheckProgress::CheckProgress(EmitFn emit, const EngineSettings& settings, std::chrono::milliseconds interval)
    : emit_(std::move(emit)),
      clock_(settings.clock),
      interval_(interval),
      run_id_(next_run_id()),
      speed_(settings.speed_span) {
    listener_.planned = [this](std::uint64_t chunks, std::uint64_t bytes) { planned(chunks, bytes); };
    listener_.hashed = [this](const std::string& file, std::uint64_t bytes) { hashed(file, bytes); };
}

CheckProgress::~CheckProgress() {
    // A check cut short by a failure ends its run too.
    if (!finished_) finish();
}

SpeedWindow::Clock::time_point CheckProgress::now() const { return clock_ ? clock_() : SpeedWindow::Clock::now(); }

void CheckProgress::planned(std::uint64_t chunks, std::uint64_t bytes) {
    {
        std::lock_guard lock(mu_);
        chunks_total_ = chunks;
        bytes_total_ = bytes;
        // A sample of zero bytes marks where the speed window starts.
        speed_.record(now(), 0);
    }
    // Outside the locked block, since report() takes the same non-recursive mutex.
    report();
    ticker_ = std::make_unique<ProgressTicker>(interval_, [this] { report(); });
}

void CheckProgress::hashed(const std::string& file, std::uint64_t bytes) {
    chunks_done_ += 1;
    bytes_done_ += bytes;
    // The threads hash faster than anyone reads: the file named is whichever
    // came last when an event goes out.
    last_file_.store(&file, std::memory_order_relaxed);
}

void CheckProgress::report(bool final) {
    ProgressPayload p;
    {
        std::lock_guard lock(mu_);
        if (finished_) return;
        const auto at = now();
        const std::uint64_t done = bytes_done_;
        // Only the bytes since the last sample: with sampled_ at 8 MiB and done at 20 MiB, 12 MiB
        // is recorded.
        speed_.record(at, done - sampled_);
        sampled_ = done;
        p.completed_chunks = chunks_done_;
        p.total_chunks = chunks_total_;
        p.bytes_downloaded = done;
        p.total_bytes = bytes_total_;
        p.speed_bps = speed_.speed(at);
        // Both are unsigned: a plain subtraction would wrap to a huge remainder if done exceeded
        // the total.
        p.eta_seconds = speed_.time_left(at, bytes_total_ > done ? bytes_total_ - done : 0);
        if (const std::string* file = last_file_.load(std::memory_order_relaxed)) p.current_file = *file;
        p.checking = true;
        p.run_id = run_id_;
        p.final = final;
        if (final) p.eta_seconds = 0.0;
        try {
            if (emit_) emit_(kProgressEvent, to_json(p));
        } catch (...) {
            // A listener that cannot take the event changes nothing about the check.
        }
    }
}

void CheckProgress::finish() {
    if (ticker_) ticker_->stop();
    // Must come before finished_ is set, as report() sends nothing afterwards.
    report(true);
    std::lock_guard lock(mu_);
    finished_ = true;
}

}  // namespace cvx::services::install

#pragma once
// How far a verify's check of the files on disk has got. Hashing a whole
// game takes minutes; its progress goes out as "download-progress" events
// marked "phase": "checking", at least once an interval, with the chunks and
// bytes hashed so far, the hashing speed and the file last hashed; a last
// event, final, once everything is hashed. The check is a run of its own: the
// repair's download follows with its own events and run id, from 0.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "services/install/chunk_plan.hpp"
#include "services/install/download_engine.hpp"
#include "services/install/progress_ticker.hpp"
#include "services/install/speed_window.hpp"

namespace cvx::services::install {

class CheckProgress {
public:
    // `settings`: the speed's span and clock.
    CheckProgress(EmitFn emit, const EngineSettings& settings, std::chrono::milliseconds interval);
    ~CheckProgress();
    CheckProgress(const CheckProgress&) = delete;
    CheckProgress& operator=(const CheckProgress&) = delete;

    // Hand this to the check; it lives as long as this object. The file
    // names it is told must outlive the check (the manifest's own).
    const HashListener& listener() const { return listener_; }
    // Everything is hashed: no more ticks, and the last event.
    void finish();

private:
    SpeedWindow::Clock::time_point now() const;
    void planned(std::uint64_t chunks, std::uint64_t bytes);
    void hashed(const std::string& file, std::uint64_t bytes);
    void report(bool final = false);

    EmitFn emit_;
    std::function<SpeedWindow::Clock::time_point()> clock_;
    std::chrono::milliseconds interval_;
    const std::uint64_t run_id_;
    HashListener listener_;
    std::atomic<std::uint64_t> chunks_done_{0};
    std::atomic<std::uint64_t> bytes_done_{0};
    std::mutex mu_;  // one event at a time, and what follows
    std::uint64_t chunks_total_ = 0;
    std::uint64_t bytes_total_ = 0;
    std::uint64_t sampled_ = 0;
    SpeedWindow speed_;
    // The file last hashed: the manifest's own path, which outlives the check.
    std::atomic<const std::string*> last_file_{nullptr};
    bool finished_ = false;
    std::unique_ptr<ProgressTicker> ticker_;
};

}  // namespace cvx::services::install

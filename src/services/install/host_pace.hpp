#pragma once
// The download host's pace in one run, as the engine measures it, and the
// rule that holds a peer's transfer against it: the host is the floor, so a
// chunk that a peer would finish later than the host asks the host as well.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace cvx::services::install {

// A transfer says what its source's pace is only when it is long enough:
// the time of a small one is mostly the way there and back.
inline constexpr std::uint64_t kPaceSampleBytes = 256 * 1024;
inline constexpr std::chrono::milliseconds kPaceSampleTime{200};
inline bool tells_pace(std::uint64_t bytes, std::chrono::nanoseconds took) {
    return bytes >= kPaceSampleBytes || took >= kPaceSampleTime;
}

// The bytes and times of the host's recent transfers (each from its request
// to its last byte, or to where it was stopped); their rate is the host's.
class HostPace {
public:
    explicit HostPace(std::size_t samples = 16) : samples_(samples) {}

    // Counts the transfer when it tells the pace (see above).
    void record(std::uint64_t bytes, std::chrono::nanoseconds took);
    // Bytes per second over the recent transfers; none before the first.
    std::optional<double> rate() const;

private:
    std::size_t samples_;
    mutable std::mutex mu_;
    std::deque<std::pair<std::uint64_t, double>> recent_;  // bytes, seconds
};

// A peer's transfer of one chunk under way, as the engine sees it.
struct PeerProgress {
    bool active = false;                          // a peer is at work on the chunk
    std::chrono::steady_clock::time_point since;  // when the chunk began to wait for it
    std::uint64_t bytes = 0;                      // of the chunk, received so far
    std::uint64_t size = 0;                       // of the chunk
    // A chunk asked of a peer behind others on the same connection: `bytes`
    // and `size` then count the whole stream from the start of the wait to
    // the chunk's end, and this is the chunk's own size, which the host
    // would have to send instead.
    std::uint64_t own_size = 0;
    // How long the peer has before its pace is held against the host's.
    std::chrono::milliseconds budget{0};
};

// Whether the download host should be asked for the chunk as well, now: the
// peer has had its budget, and its projected finish (at the pace of the
// bytes it sent so far) is later than the host's would be (at the host's
// rate in this run). A peer that sent nothing within its budget, or a run
// that has not measured the host yet, asks the host at once.
bool host_wanted(const PeerProgress& peer, std::optional<double> host_rate,
                 std::chrono::steady_clock::time_point now);

}  // namespace cvx::services::install

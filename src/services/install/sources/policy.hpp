#pragma once
// The rules of source choice, as pure functions of what the run knows and
// the time, which the caller passes in: what an outcome of asking a peer
// means for the record of it, which listed peers are asked first and in
// which order the others are tried, whether the download host is asked as
// well while a peer is at work, whether a kept connection is behind the
// host, and the quiet period after chunks that peers left empty-handed.
//
// The download host is the floor and the coordinator lists anyone, so peers
// are chosen by their measured pace against the host's, never by who they
// say they are.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "services/p2p/backoff.hpp"
#include "services/p2p/coordinator.hpp"
#include "services/p2p/peer_client.hpp"

namespace cvx::services::install::sources {

using Clock = std::chrono::steady_clock;

// What asking a peer comes to, for the record of it (see peer_tracker.hpp):
// a delivery proves it and tells its pace; a transfer this side stopped
// because its chunk came from elsewhere first tells its pace only; a
// time-out or a failure of the peer makes it rest; another chunk than the
// one asked for bans its address; an answer that it lacks the chunk or has
// no slot, and a stop for the run's or the service's end, count for nothing.
enum class Effect { Proof, PaceOnly, Rest, Ban, Nothing };
// `chosen_stop`: a Cancelled outcome came of a choice (the chunk came from
// elsewhere, or the connection fell behind), not of the run's end.
Effect effect_of(p2p::PeerOutcome outcome, bool chosen_stop);

// A peer's transfer of one chunk under way, as the engine sees it.
struct PeerProgress {
    bool active = false;       // a peer is at work on the chunk
    Clock::time_point since;   // when the chunk began to wait for it
    std::uint64_t bytes = 0;   // of the chunk, received so far
    std::uint64_t size = 0;    // of the chunk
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
bool host_wanted(const PeerProgress& peer, std::optional<double> host_rate, Clock::time_point now);

// Whether a kept connection that a chunk stopped waiting for without its
// bytes is behind the download host, so that it goes (and with it what it
// asked ahead): it was already too slow to be asked ahead, or, once it has
// had its budget since its answer under way could begin, it is slower than
// the host's pace there (or the host's pace is not known).
bool link_behind(bool slow, std::uint64_t bytes, std::chrono::nanoseconds elapsed, std::optional<double> host_rate,
                 std::chrono::milliseconds budget);

// Whether a peer may be asked ahead: it has delivered before, at a pace no
// lower than the download host's in this run (or, before the host's is
// known, one that finishes a chunk within the budget, so that its chunks
// never need the host).
bool fast_enough(std::optional<double> peer_rate, std::optional<double> host_rate, std::chrono::milliseconds budget);

// One listed peer as the record of it stands at the moment of a choice.
struct Candidate {
    p2p::PeerQueryResult peer;
    std::string key;      // address and id: what trust belongs to
    std::string address;  // the host it counts as
    bool proven = false;
    bool slow = false;    // its pace is below the download host's
    bool retest = false;  // slow, and due to be measured again
    double pace = 0.0;
    std::uint32_t strikes = 0;
    std::uint32_t address_strikes = 0;
};

// Whether a proven peer with that pace, measured at `measured`, is slow
// (below the host's rate) and due to be measured again.
struct Slowness {
    bool slow = false;
    bool retest = false;
};
Slowness slowness(double pace, Clock::time_point measured, std::optional<double> host_rate, Clock::time_point now,
                  std::chrono::milliseconds retest_after);

// The candidates split into those asked first, in order (fastest first, the
// slow ones due to be measured again after them; a slow one already being
// measured again, or not due, is left out), and the strangers, in an order
// of their addresses that the coordinator's list does not decide: addresses
// and ids with fewer time-outs first, then those tried less often in this
// run (`tried`, by address and by key), then by the run's random rank of
// each (`rank`, by address and by key).
struct Arranged {
    std::vector<Candidate> first;
    std::vector<Candidate> strangers;
};
Arranged arrange(std::vector<Candidate> all, const std::set<std::string>& retesting,
                 const std::unordered_map<std::string, unsigned>& tried,
                 const std::unordered_map<std::string, std::uint64_t>& rank);

// After `after` chunks in a row that peers left empty-handed, chunks stop
// waiting for strangers for a period that doubles each time it comes back
// (up to the longest); a delivery ends it and starts the doubling over.
class QuietPeriod {
public:
    QuietPeriod(unsigned after, std::chrono::milliseconds first, std::chrono::milliseconds longest)
        : after_(after), backoff_(first, longest) {}
    // Counts a chunk's end; the period that begins now, if one does.
    std::optional<std::chrono::milliseconds> note(bool delivered, Clock::time_point now);
    bool quiet(Clock::time_point now) const { return now < until_; }

private:
    unsigned after_;
    unsigned fruitless_ = 0;
    Clock::time_point until_{};
    p2p::Backoff backoff_;
};

}  // namespace cvx::services::install::sources

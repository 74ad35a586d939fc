#pragma once
// What the launcher has learnt of the peers it asked for chunks, so that the
// download engine asks the ones worth asking first and leaves the others.
//
// Trust belongs to an id at an address together: the coordinator registers
// anyone, under any id, so an id that shows up at another address is a
// stranger there. What counts:
// - a delivery proves the id at that address and forgets its time-outs;
// - a time-out (or a connection that fails) makes the id at that address
//   rest before it is asked again, twice as long after each further one in a
//   row; time-outs expire, and they never touch the other ids at the address
//   (players may share one);
// - wrong bytes (another chunk announced, or bytes whose digest differs) ban
//   the whole address for the life of the tracker;
// - an answer that the peer lacks the chunk, or is too busy, counts for
//   nothing: it is an answer;
// - the pace of a peer's recent transfers (delivered, or cut short by this
//   side), which the engine holds against the download host's.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "services/install/sources/pace_window.hpp"
#include "services/p2p/backoff.hpp"

namespace cvx::p2p {

struct TrackerSettings {
    // How long an id at an address rests after a time-out; each further one
    // in a row doubles it, up to the longest.
    std::chrono::milliseconds first_rest{10000};
    std::chrono::milliseconds longest_rest{600000};
    // Time-outs further back than this are forgotten.
    std::chrono::milliseconds strikes_kept{600000};
    // A peer's pace is that of its last few transfers, of those large or
    // long enough to tell it.
    std::size_t pace_samples = 8;
    std::uint64_t pace_bytes = 256 * 1024;
    std::chrono::milliseconds pace_time{200};
};

class PeerTracker {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    explicit PeerTracker(TrackerSettings settings = {}, Now now = {});

    // The host an address stands for (see address_key.hpp).
    static std::string address_key(std::string_view ip);

    // Not to be asked now: its address is banned, or the id at that address
    // rests after a time-out.
    bool is_peer_bad(std::string_view peer_id, std::string_view ip) const;
    bool is_banned(std::string_view ip) const;
    // Has delivered a chunk as this id from this address, and the address is
    // not banned.
    bool is_proven(std::string_view peer_id, std::string_view ip) const;

    struct Pace {
        double bytes_per_second = 0.0;
        Clock::time_point measured;  // the latest transfer's end
    };
    // Over its recent transfers; none before the first.
    std::optional<Pace> pace(std::string_view peer_id, std::string_view ip) const;
    // Time-outs in a row of the id at the address, and of every id at the
    // address together (both forgotten as they expire).
    std::uint32_t strikes(std::string_view peer_id, std::string_view ip) const;
    std::uint32_t address_strikes(std::string_view ip) const;

    // A chunk of `bytes` delivered `took` after it was asked for (its pace
    // counts when the transfer was large or long enough to tell it).
    void record_peer_success(std::string_view peer_id, std::string_view ip, std::uint64_t bytes,
                             std::chrono::nanoseconds took);
    // A transfer this side cut short: its pace only.
    void record_pace(std::string_view peer_id, std::string_view ip, std::uint64_t bytes,
                     std::chrono::nanoseconds took);
    // A time-out, or no connection at all: the id at that address rests.
    void record_peer_failure(std::string_view peer_id, std::string_view ip);
    // Wrong bytes: the address is banned, every id at it, for good.
    void ban(std::string_view peer_id, std::string_view ip, std::string_view why);

private:
    struct Record {
        bool delivered = false;
        std::uint32_t strikes = 0;
        Clock::time_point last_strike{};
        Clock::time_point resting_until{};
        Backoff rest;
        services::install::sources::PaceWindow pace;
        explicit Record(const TrackerSettings& s)
            : rest(s.first_rest, s.longest_rest), pace({s.pace_samples, s.pace_bytes, s.pace_time}) {}
    };
    struct Address {
        bool banned = false;
        std::uint32_t strikes = 0;
        Clock::time_point last_strike{};
    };

    Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
    static std::string key(std::string_view peer_id, const std::string& address);
    Record& record(std::string_view peer_id, const std::string& address);
    bool expired(Clock::time_point last_strike, Clock::time_point at) const;

    TrackerSettings settings_;
    Now now_;
    mutable std::mutex mu_;
    std::map<std::string, Record> peers_;  // by address and id
    std::map<std::string, Address> addresses_;
};

}  // namespace cvx::p2p

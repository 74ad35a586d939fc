#pragma once
// What the coordinator says of the files of one download run. The run's
// files are asked for in batches (as many as one query's address holds,
// under 8 KiB), ahead of the chunks that need them, on threads of the
// directory's own; an answer is kept for a while (30 s) and asked for again
// before it runs out while the run still needs it. A chunk never waits for a
// query of its own: it takes the answer at hand (only the run's first
// chunks wait a little, for the run's first answer), or goes on without. A
// coordinator that fails its query is asked again after a pause that grows
// while it goes on failing; one whose answer is too large to be read is
// asked at once about half as many files (see ask_loop).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "services/p2p/backoff.hpp"
#include "services/p2p/coordinator.hpp"
#include "services/p2p/owned_threads.hpp"

namespace cvx::p2p {

class OwnPeerId;

class PeerDirectory {
public:
    struct Settings {
        // An answer is used this long, and asked for again after the shorter
        // time while the run still needs it.
        std::chrono::milliseconds fresh_for{30000};
        std::chrono::milliseconds refresh_after{20000};
        // An older answer is still used, while a new one is asked for, up to
        // this age: a file the run comes back to (a later chunk of a large
        // file, a retry) after its answer ran out would otherwise go without
        // peers. Who holds a file changes slowly, and the tracker, not the
        // list, decides whom to trust.
        std::chrono::milliseconds usable_for{300000};
        // The longest query address, in bytes.
        std::size_t max_url_bytes = 8000;
        // How far ahead of the furthest file a chunk asked about the
        // directory asks, in files.
        std::size_t files_ahead = 1024;
        // Queries under way at once.
        std::size_t queries_at_once = 2;
        // The pause after a failed query, doubling while they go on failing.
        std::chrono::milliseconds first_retry{1500};
        std::chrono::milliseconds longest_retry{60000};
    };

    struct Counts {
        std::size_t queries = 0;         // sent to the coordinator
        std::size_t lookups = 0;         // chunks that asked for their file's peers
        std::size_t waited = 0;          // of them, those that waited for a query under way
        std::size_t without_answer = 0;  // of them, those that went on without an answer
    };

    // `files`: the run's files, in the order its chunks come. Asking begins at
    // once (when the launcher is registered).
    PeerDirectory(std::shared_ptr<const CoordinatorClient> coordinator, std::shared_ptr<const OwnPeerId> own,
                  std::vector<std::string> files, Settings settings);
    // Stops asking; waits for the queries under way.
    ~PeerDirectory();
    PeerDirectory(const PeerDirectory&) = delete;
    PeerDirectory& operator=(const PeerDirectory&) = delete;

    // The peers the coordinator lists as holding `file`, in its order; none
    // when no answer is at hand (one older than `usable_for` is none). Until the run's first query has come back, a
    // chunk waits for it up to `wait`; never afterwards. A file not among the
    // run's is asked about from now on.
    std::optional<std::vector<PeerQueryResult>> peers_for(const std::string& file, std::chrono::milliseconds wait);

    // Whether the answer at hand for `file` lists the peer `peer_id` at
    // `ip`; asks nothing, waits for nothing and counts no lookup.
    bool lists(const std::string& file, const std::string& peer_id, const std::string& ip) const;

    Counts counts() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        std::shared_ptr<const std::vector<PeerQueryResult>> table;  // the reply it came with
        std::vector<std::uint32_t> holders;                         // indexes into it
        Clock::time_point at{};                                     // unset: no answer yet
        bool asking = false;
        bool wanted = false;  // a chunk waits for its first answer
    };

    void ask_loop();
    // The next batch to ask for, marked as asked; empty when none is due.
    std::vector<std::size_t> next_batch(Clock::time_point now, const std::string& own_id);
    std::optional<Clock::time_point> next_due() const;

    std::shared_ptr<const CoordinatorClient> coordinator_;
    std::shared_ptr<const OwnPeerId> own_;
    Settings settings_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> files_;
    std::unordered_map<std::string, std::size_t> index_;
    std::vector<Entry> entries_;
    std::size_t position_ = 0;  // the furthest file a chunk asked about
    std::vector<std::size_t> wanted_;  // files chunks wait for, to ask first
    bool stopping_ = false;
    std::atomic<bool> stopping_flag_{false};  // the same, for the query under way
    bool answered_once_ = false;  // a query has come back, answered or failed
    bool waiting_over_ = false;   // chunks wait for no answer any more
    // The most files one query names; halved by each answer that was too
    // large to be read.
    std::size_t most_files_ = SIZE_MAX;
    Backoff retry_;
    Clock::time_point paused_until_{};
    Counts counts_;
    OwnedThreads threads_;  // last: joined before the rest goes
};

}  // namespace cvx::p2p

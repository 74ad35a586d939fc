#pragma once
// The knobs of source choice: how long a chunk waits for which peers, when
// the download host is asked as well, how peers rest and are measured again.
// The wire client's own deadlines (connect, reply, data) are the peer
// client's (peer_client.hpp); these are the choice's.
#include <chrono>
#include <cstddef>

namespace cvx::services::install::sources {

struct SourceKnobs {
    // Once a peer has had this long for a chunk, the download host is asked
    // as well when the peer's projected finish (at the pace of the bytes it
    // sent so far) is later than the host's would be.
    std::chrono::milliseconds hedge_budget{250};
    // The longest a chunk waits for peers that have not delivered before
    // (strangers) before the download host is asked as well.
    std::chrono::milliseconds stranger_patience{500};
    // A stranger that has not begun to send the chunk's bytes this long after
    // it was asked is given up, as one that timed out.
    std::chrono::milliseconds stranger_leash{5000};
    // A peer slower than the download host is asked first again, once, when
    // its pace was last measured this long ago.
    std::chrono::milliseconds retest_after{30000};
    // After this many chunks in a row got nothing from peers, chunks stop
    // waiting for strangers for a quiet period, which doubles each time it
    // comes back (up to the longest) and ends with the next delivery.
    unsigned quiet_after = 4;
    std::chrono::milliseconds quiet_period{5000};
    std::chrono::milliseconds longest_quiet_period{60000};
    // The longest a chunk waits for the coordinator's answer about its file
    // when the run's query for it is under way; the run asks ahead, in
    // batches, so that only its first chunks ever wait.
    std::chrono::milliseconds coordinator_wait{2000};
};

// Peers asked for one chunk, at most.
inline constexpr std::size_t kPeersPerChunk = 3;
// Strangers one run tries at once, at most.
inline constexpr std::size_t kMostProbes = 32;
// Connections one run keeps to one address at once, at most: the most a
// peer server grants one address.
inline constexpr std::size_t kMostPerAddress = 4;
// Chunks one run asks ahead of the engine (received or on their way, and
// not yet taken by a worker), at most: a bound on what they hold in memory.
inline constexpr std::size_t kMostAhead = 16;
// Chunks asked of one kept connection and not yet answered, at most.
inline constexpr std::size_t kLinkWindow = 16;
// How far past the first chunk the engine has not begun a run looks for
// chunks to ask ahead, in chunks.
inline constexpr std::size_t kLookAhead = 64;
// Digests one request names, at most (what a peer server serves of one).
inline constexpr std::size_t kDigestsPerRequest = 64;
// A kept connection without work for this long is closed, well before the
// peer's server would close it (30 s without a message).
inline constexpr std::chrono::milliseconds kLinkIdle{10000};

}  // namespace cvx::services::install::sources

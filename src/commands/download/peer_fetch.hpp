#pragma once
// Where the download engine asks other players' launchers first. A run takes
// the handle of the running peer-to-peer service when it begins; the
// coordinator is asked about the run's files in batches ahead of the chunks
// (see peer_directory.hpp), and for every chunk up to three of the peers
// that hold its file are asked, each directly and then through the relay.
// Nothing here fails a chunk: every problem only sends it to the download
// host.
//
// The download host is the floor, and the coordinator lists anyone, so peers
// are chosen by their measured pace against the host's, never by who they
// say they are:
// - peers that have delivered before from the same address are asked first,
//   fastest first, one after another; the engine asks the host as well once
//   the one at work would finish later than the host (see host_pace.hpp);
// - a peer whose recent pace is below the host's is not asked (a proven one
//   is asked first again, once, after a while, to see whether that changed);
// - the others (strangers) are tried side by side in an order the
//   coordinator's list cannot decide (addresses shuffled, one id per address
//   at a time), a chunk waits for them a short while at most, and one that
//   has not begun to send within its leash is given up as timed out; after a
//   run of chunks that peers left empty-handed, chunks stop waiting for them
//   for a quiet period that grows while it lasts;
// - an answer that the peer lacks the chunk, or has no slot, sends the chunk
//   to the next source at once; time-outs make the id at that address rest;
//   only wrong bytes ban an address (see peer_tracker.hpp);
// - one address is asked over at most four connections at once, the most a
//   peer server grants one address.
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "app/state.hpp"
#include "services/install/download_engine.hpp"
#include "services/p2p/peer_directory.hpp"
#include "services/p2p/service.hpp"

namespace cvx::commands {

// Peers asked for one chunk, at most.
inline constexpr std::size_t kPeersPerChunk = 3;
// Strangers one run tries at once, at most.
inline constexpr std::size_t kMostProbes = 32;
// Connections one run keeps to one address at once, at most.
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

// A new handle of the running service, or none; a broken lock counts as none.
std::shared_ptr<p2p::P2pService> current_p2p_service(app::P2PState& state);

// The peers without those the tracker holds as bad (banned or resting), in
// their order.
std::vector<p2p::PeerQueryResult> drop_bad_peers(std::vector<p2p::PeerQueryResult> peers,
                                                 const p2p::PeerTracker& tracker);

// The chunk source of a run for that service, or none when no service runs.
// The source's end stops what is still under way and waits for it.
std::shared_ptr<services::install::PeerSource> peer_source_for(const std::shared_ptr<p2p::P2pService>& service);

// What a run's source did so far.
struct PeerSourceReport {
    std::size_t chunks = 0;       // for which peers were asked
    std::size_t links = 0;        // connections kept to proven peers
    std::size_t asked_ahead = 0;  // chunks asked ahead of the engine
    std::size_t most_held_ahead = 0;  // received ahead and not yet taken, at most at once
    std::size_t held_ahead = 0;       // the same, now
    p2p::PeerDirectory::Counts coordinator;
};
// Of a source made by peer_source_for (all zero for another).
PeerSourceReport report_of(const services::install::PeerSource& source);

}  // namespace cvx::commands

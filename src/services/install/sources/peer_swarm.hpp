#pragma once
// The peers of one download run: where the engine asks other players'
// launchers first. The coordinator is asked about the run's files in
// batches ahead of the chunks (peer_directory.hpp); each chunk's search asks
// the peers that hold its file as the rules say (policy.hpp): those that
// delivered before over connections kept for the run, which also ask ahead
// for the next chunks of the plan (ahead_plan.hpp), and strangers side by
// side. Every connection, search and probe of the run is driven by events on
// one I/O thread of the run's own. Nothing here fails a chunk: every problem
// only sends it to the download host.
#include <cstddef>
#include <memory>

#include "services/install/download_engine.hpp"
#include "services/p2p/peer_directory.hpp"

namespace cvx::p2p {
class P2pService;
}

namespace cvx::services::install::sources {

// The run's source of peers for that service (none without one). Its end
// stops what is still under way and waits for it.
std::shared_ptr<PeerSource> peer_swarm_for(const std::shared_ptr<p2p::P2pService>& service);

// What a run's peers did so far.
struct SwarmReport {
    std::size_t chunks = 0;          // for which peers were asked
    std::size_t links = 0;           // connections kept to proven peers
    std::size_t asked_ahead = 0;     // chunks asked ahead of the engine
    std::size_t most_held_ahead = 0; // received ahead and not yet taken, at most at once
    std::size_t held_ahead = 0;      // the same, now
    p2p::PeerDirectory::Counts coordinator;
};
// Of a source made by peer_swarm_for (all zero for another).
SwarmReport report_of(const PeerSource& source);

}  // namespace cvx::services::install::sources

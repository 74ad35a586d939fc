#pragma once
// Where the download engine asks other players' launchers first. A run takes
// the handle of the running peer-to-peer service when it begins; for every
// chunk it asks the coordinator which peers hold the chunk's file and asks
// up to three of them, each directly and then through the relay. Nothing
// here fails a chunk: every problem only sends it to the download host.
//
// The coordinator lists anyone, so a peer costs a chunk little before it has
// proved itself:
// - peers that have delivered before are asked first, one after another,
//   and the engine waits for them the longer patience, or three times the
//   time they took so far when that is longer (up to their data deadline);
//   one that lets that run out is treated as a stranger until it delivers;
// - the others are probed side by side, one fetch at a time per address
//   across the run (so many registrations from one host cost one probe),
//   and the engine waits for them the shorter patience, or not at all after
//   a run of chunks that peers left empty-handed;
// - a probe runs to its end even when the chunk came from elsewhere, so that
//   what it learns of the peer is kept; a proven peer's fetch stops as soon
//   as the chunk needs it no more.
// A coordinator that does not answer would cost every chunk its query's time
// limit: after a failed query the chunks go to the download host without one
// for a pause, then one chunk tries again, and the pause doubles each time
// that query fails too.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state.hpp"
#include "services/install/download_engine.hpp"
#include "services/p2p/service.hpp"

namespace cvx::commands {

// Peers asked for one chunk, at most.
inline constexpr std::size_t kPeersPerChunk = 3;
// Probes of unproven peers one run keeps under way at once, at most.
inline constexpr std::size_t kMostProbes = 32;

// A new handle of the running service, or none; a broken lock counts as none.
std::shared_ptr<p2p::P2pService> current_p2p_service(app::P2PState& state);

// The peers without those the tracker holds as bad, in their order.
std::vector<p2p::PeerQueryResult> drop_bad_peers(std::vector<p2p::PeerQueryResult> peers,
                                                 const p2p::PeerTracker& tracker);

// The chunk's bytes from the peers, already checked against the chunk's
// digest; none when the service is not registered, the query fails, no usable
// peer holds the file or no peer delivered. One coordinator query; the fetch
// stands alone, as a run of one chunk without the download host.
std::optional<std::string> fetch_chunk_from_peers(const services::install::ChunkTask& task,
                                                  const std::shared_ptr<p2p::P2pService>& service);

// The chunk source of a run for that service, or none when no service runs.
// The source's end stops the probes still under way.
std::shared_ptr<services::install::PeerSource> peer_source_for(const std::shared_ptr<p2p::P2pService>& service);

}  // namespace cvx::commands

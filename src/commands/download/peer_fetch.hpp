#pragma once
// Where the download engine asks other players' launchers first. A run takes
// the handle of the running peer-to-peer service when it begins; for every
// chunk it asks the coordinator which peers hold the chunk's file and tries
// up to three of them, each directly and then through the relay. Nothing
// here fails a chunk: every problem only sends it to the download host.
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

// A new handle of the running service, or none; a broken lock counts as none.
std::shared_ptr<p2p::P2pService> current_p2p_service(app::P2PState& state);

// The peers without those the tracker holds as bad, in their order.
std::vector<p2p::PeerQueryResult> drop_bad_peers(std::vector<p2p::PeerQueryResult> peers,
                                                 const p2p::PeerTracker& tracker);

// The chunk's bytes from the first of up to three peers that delivers them,
// already checked against the chunk's digest; none when the service is not
// registered, the query fails, no usable peer holds the file or every peer
// tried failed. One coordinator query per call.
std::optional<std::string> fetch_chunk_from_peers(const services::install::ChunkTask& task,
                                                  p2p::P2pService& service);

// The chunk source of a run for that service, or none when no service runs.
std::shared_ptr<services::install::PeerSource> peer_source_for(const std::shared_ptr<p2p::P2pService>& service);

}  // namespace cvx::commands

#pragma once
// The glue between the install commands and the running peer-to-peer
// service: a run takes the handle of the running service when it begins,
// and its chunks are asked of other players' launchers first, as the
// service layer's source choice decides (services/install/sources/).
#include <memory>

#include "app/state.hpp"
#include "services/install/download_engine.hpp"
#include "services/install/sources/peer_swarm.hpp"
#include "services/p2p/service.hpp"

namespace cvx::commands {

// A new handle of the running service, or none; a broken lock counts as none.
std::shared_ptr<p2p::P2pService> current_p2p_service(app::P2PState& state);

// The chunk source of a run for that service, or none when no service runs.
// The source's end stops what is still under way and waits for it.
std::shared_ptr<services::install::PeerSource> peer_source_for(const std::shared_ptr<p2p::P2pService>& service);

// What a run's source did so far (all zero for a source made elsewhere).
using PeerSourceReport = services::install::sources::SwarmReport;
PeerSourceReport report_of(const services::install::PeerSource& source);

}  // namespace cvx::commands

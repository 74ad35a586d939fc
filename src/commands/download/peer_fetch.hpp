#pragma once
// Where the download engine asks other players' launchers first. A run takes
// the handle of the running peer-to-peer service when it begins; peers are
// asked only through it.
#include <memory>

#include "app/state.hpp"
#include "services/install/download_engine.hpp"

namespace cvx::commands {

// A new handle of the running service, or none; a broken lock counts as none.
std::shared_ptr<p2p::P2pService> current_p2p_service(app::P2PState& state);

// The chunk source of a run for that service, or none when no service runs.
// Until the peer-to-peer service can answer chunk queries every chunk comes
// from the download host.
std::shared_ptr<services::install::PeerSource> peer_source_for(const std::shared_ptr<p2p::P2pService>& service);

}  // namespace cvx::commands

/*
 * Takes the running peer-to-peer service out of the shared state and makes a run's chunk source
 * from it, whose counters can be read back.
 */
#include "commands/download/peer_fetch.hpp"

namespace cvx::commands {

std::shared_ptr<p2p::P2pService> current_p2p_service(app::P2PState& state) {
    auto guard = state.lock();
    if (!guard) return nullptr;
    // Copied while the guard is held; the caller's handle outlives the lock.
    return **guard;
}

std::shared_ptr<services::install::PeerSource> peer_source_for(const std::shared_ptr<p2p::P2pService>& service) {
    return services::install::sources::peer_swarm_for(service);
}

PeerSourceReport report_of(const services::install::PeerSource& source) {
    return services::install::sources::report_of(source);
}

}  // namespace cvx::commands

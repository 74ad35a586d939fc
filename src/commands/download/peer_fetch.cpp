#include "commands/download/peer_fetch.hpp"

namespace cvx::commands {

std::shared_ptr<p2p::P2pService> current_p2p_service(app::P2PState& state) {
    auto guard = state.lock();
    if (!guard) return nullptr;
    return **guard;
}

std::shared_ptr<services::install::PeerSource> peer_source_for(const std::shared_ptr<p2p::P2pService>& service) {
    (void)service;
    return nullptr;
}

}  // namespace cvx::commands

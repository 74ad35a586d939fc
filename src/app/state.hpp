#pragma once
// The three state objects of the normal start mode. Each lives as long as the
// application and is shared by the commands under its own lock.
#include <memory>
#include <mutex>
#include <optional>

#include "app/guarded.hpp"
#include "services/update/updater.hpp"

namespace cvx::p2p {
class P2pService;
}

namespace cvx::app {

using LauncherUpdateOffer = services::update::UpdateOffer;

// The offer found by the last check that found one.
struct PendingUpdate : Guarded<std::optional<LauncherUpdateOffer>> {};

// The deferral flag, false at start.
struct UpdateDeferred : Guarded<bool> {
    UpdateDeferred() : Guarded<bool>(false) {}
};

// The running peer-to-peer service, none at start. A service is stored from
// before its registration, so that no start can leave a service running
// that the next stop (or the launcher's exit) does not reach; the lock is
// held only to look, take or store. Starting and stopping take turns at the
// gate for their local work only (binding the listen port, closing it), so
// that a start that follows a stop finds the port free; neither is ever
// held across a request to the coordinator.
struct P2PState : Guarded<std::shared_ptr<p2p::P2pService>> {
    std::mutex gate;
};

struct AppState {
    PendingUpdate pending_update;
    UpdateDeferred update_deferred;
    P2PState p2p;
};

}  // namespace cvx::app

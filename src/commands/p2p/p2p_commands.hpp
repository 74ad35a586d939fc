#pragma once
// The four peer-to-peer commands: start_p2p, stop_p2p, get_p2p_status and
// get_p2p_contribution, over the application's P2PState.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "app/command_context.hpp"
#include "core/result.hpp"
#include "services/p2p/service.hpp"

namespace cvx::app {
class BodyTable;
}

namespace cvx::commands {

// How this build's services reach the coordinator and where the peer server listens.
p2p::P2pSettings p2p_settings(const app::BuildSettings& settings);

// Registers a new service and starts its tasks, unless a registered one runs
// (then its status, whatever the arguments). A failed registration or the
// kill switch gives an inactive status, not an error.
Result<p2p::P2pStatus> start_p2p(app::CommandContext& ctx, const std::string& install_path, std::uint32_t upload_limit);
// Stops and unregisters the running service, if any.
Status stop_p2p(app::P2PState& state);
// For a launcher about to end: takes the running service out and withdraws
// it from the coordinator within `budget`, without waiting for its server.
void leave_p2p(app::P2PState& state, std::chrono::milliseconds budget);
Result<p2p::P2pStatus> get_p2p_status(app::P2PState& state);
// (peer percent, server percent); (0, 100) with no service.
Result<std::pair<double, double>> get_p2p_contribution(app::P2PState& state);

// After an install or verify run succeeded: a registered service serves what
// is complete now and announces it to the coordinator.
void refresh_p2p_servable(app::P2PState& state);

void register_p2p_commands(app::BodyTable& table);

}  // namespace cvx::commands

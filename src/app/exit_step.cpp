/*
 * Wraps the P2P withdrawal in a callable that holds the state by reference and the budget by copy.
 */
#include "app/exit_step.hpp"

#include "commands/p2p/p2p_commands.hpp"

namespace cvx::app {

std::function<void()> exit_step(AppState& state, std::chrono::milliseconds budget) {
    return [&state, budget] { commands::leave_p2p(state.p2p, budget); };
}

}  // namespace cvx::app

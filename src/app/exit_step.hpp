#pragma once
// What the launcher does before its process ends, whichever way it ends: the
// window closed, the exit operation, the game launch that closes the
// launcher, the update install. A running P2P service withdraws from the
// coordinator, so that other launchers stop being sent to a peer that is
// gone instead of waiting for the coordinator to time it out. The step
// returns within its budget whatever the coordinator does, so a dead or
// slow coordinator cannot hold the launcher open.
#include <chrono>
#include <functional>

#include "app/state.hpp"

namespace cvx::app {

inline constexpr std::chrono::milliseconds kExitBudget{2000};

// The step for the application handle (AppHandle::set_exit_step); `state`
// must outlive it.
std::function<void()> exit_step(AppState& state, std::chrono::milliseconds budget = kExitBudget);

}  // namespace cvx::app

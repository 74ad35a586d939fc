#pragma once
// Waiting for what another process does, and finding the build's programs.
#include <chrono>
#include <filesystem>
#include <functional>

namespace cvx::testing_support {

// Checks `done` until it holds; false when `limit` runs out first. The limit
// only keeps a broken test from hanging.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));

// For a test of a time limit that must run out after something else has
// happened within it (a request reached its host, the headers came): runs
// `attempt` with `limit`, and again with twice the limit for as long as that
// something did not happen in time (`attempt` returns false), which only a
// machine too busy to get to it makes happen; true once an attempt was
// conclusive. The guard only keeps a broken test from trying for ever.
bool with_growing_limit(std::chrono::milliseconds limit,
                        const std::function<bool(std::chrono::milliseconds)>& attempt,
                        std::chrono::milliseconds guard = std::chrono::minutes(2));

// The build folder, where the programs the tests start lie (CVX_BINARY_DIR).
std::filesystem::path build_dir();

}  // namespace cvx::testing_support

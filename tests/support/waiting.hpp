#pragma once
// Waiting for what another process does, and finding the build's programs.
#include <chrono>
#include <filesystem>
#include <functional>

namespace cvx::testing_support {

// Checks `done` until it holds; false when `limit` runs out first. The limit
// only keeps a broken test from hanging.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));

// The build folder, where the programs the tests start lie (CVX_BINARY_DIR).
std::filesystem::path build_dir();

}  // namespace cvx::testing_support

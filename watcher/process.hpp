#pragma once
// What the watcher asks of the system: wait for a process to end, and start
// the launcher without waiting for it.
#include <cstdint>
#include <string>

namespace cvx::watcher {

// Blocks until the process has ended. A process that cannot be opened (it
// has already ended, the id is 0 or out of range, access is refused) is not
// waited for.
void wait_for_exit(std::uint32_t pid);

// Starts `program` with the one argument "--update", inheriting the standard
// handles, and does not wait for it. false when it could not be started.
bool start_detached(const std::string& program, const std::string& argument);

}  // namespace cvx::watcher

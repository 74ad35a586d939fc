#pragma once
#include "platform/processes.hpp"

namespace cvx::platform {

// posix_spawn from an argument vector. Detached children are reaped by a
// small waiting thread each, so none is left behind as a zombie.
class LinuxProcesses : public Processes {
public:
    StartResult<int> run_and_wait(const ProcessCommand& command) override;
    StartResult<std::uint32_t> spawn_detached(const ProcessCommand& command) override;
    StartResult<std::optional<std::uint32_t>> start_elevated(const ProcessCommand& command) override;
    Result<std::filesystem::path> current_executable() const override;
};

}  // namespace cvx::platform

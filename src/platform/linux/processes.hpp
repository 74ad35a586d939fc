#pragma once
#include "platform/linux/windows_layer.hpp"
#include "platform/processes.hpp"

namespace cvx::platform {

// posix_spawn from an argument vector, every descriptor above the standard
// handles closed in the child. Detached children are reaped by a
// small waiting thread each, so none is left behind as a zombie. A Windows
// program (.exe) is started as Windows would start it here: through the
// compatibility layer, with the program's path as the layer's first argument.
class LinuxProcesses : public Processes {
public:
    explicit LinuxProcesses(WindowsLayer layer = WindowsLayer::from_environment()) : layer_(std::move(layer)) {}

    StartResult<int> run_and_wait(const ProcessCommand& command) override;
    StartResult<std::uint32_t> spawn_detached(const ProcessCommand& command) override;
    StartResult<std::optional<std::uint32_t>> start_elevated(const ProcessCommand& command) override;
    Result<std::filesystem::path> current_executable() const override;
    // The system's boot and the process's start time since it.
    std::optional<std::string> running_instance(std::uint32_t pid) const override;

private:
    WindowsLayer layer_;
};

}  // namespace cvx::platform

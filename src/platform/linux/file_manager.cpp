#include "platform/linux/file_manager.hpp"

namespace cvx::platform {

Status XdgFileManager::open(const std::string& path) {
    // xdg-open would take a leading "-" as one of its options; "./" keeps it a path.
    std::string argument = !path.empty() && path.front() == '-' ? "./" + path : path;
    auto started = processes_.spawn_detached(ProcessCommand{"xdg-open", {argument}, std::nullopt});
    if (!started) return err(started.error());
    return {};
}

}  // namespace cvx::platform

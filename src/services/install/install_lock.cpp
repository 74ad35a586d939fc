#include "services/install/install_lock.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/files.hpp"

#include "platform/os_error.hpp"

namespace cvx::services::install {

Result<InstallLock> InstallLock::take(const std::filesystem::path& launcher_dir) {
    if (auto ec = files::create_folders(launcher_dir)) return err(fmt::format("Failed to lock the installation: {}", platform::os_error_text(ec)));
    auto lock = platform::ExclusiveLock::try_take(launcher_dir / kLockFile);
    if (!lock) return err(fmt::format("Failed to lock the installation: {}", lock.error()));
    if (!*lock) return err(kAlreadyRunning);
    return InstallLock(std::move(**lock));
}

std::optional<InstallLock> InstallLock::try_take(const std::filesystem::path& launcher_dir) {
    auto lock = take(launcher_dir);
    if (!lock) return std::nullopt;
    return std::move(*lock);
}

}  // namespace cvx::services::install

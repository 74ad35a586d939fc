#include "services/install/install_lock.hpp"

#include <utility>

#include <fmt/format.h>

#include "services/folder_walk.hpp"

namespace cvx::services::install {

Result<InstallLock> InstallLock::take(const std::filesystem::path& launcher_dir) {
    // A real folder of the installation, as the game's are: through a link
    // in its place the lock and the run's state would go wherever it leads.
    if (auto made = make_launcher_folder(launcher_dir); !made)
        return err(fmt::format("Failed to lock the installation: {}", made.error()));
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

#pragma once
// One install or verify run per installation at a time: two runs on one
// folder would write the same files and patch state. The lock is a file under
// ".launcher" held with flock for the whole run; it is taken without waiting
// and goes away with the holder, also when the holder is killed.
#include <filesystem>
#include <optional>
#include <utility>

#include "core/result.hpp"
#include "platform/exclusive_lock.hpp"

namespace cvx::services::install {

inline constexpr const char* kLockFile = "install.lock";
inline constexpr const char* kAlreadyRunning = "Another install or verify is already running for this installation";

class InstallLock {
public:
    // The lock of the installation whose ".launcher" folder is `launcher_dir`
    // (created when missing). Fails with kAlreadyRunning while another run,
    // in this process or another, holds it; otherwise with "Failed to lock
    // the installation: {}".
    static Result<InstallLock> take(const std::filesystem::path& launcher_dir);
    // The same, but none for any failure.
    static std::optional<InstallLock> try_take(const std::filesystem::path& launcher_dir);

private:
    explicit InstallLock(platform::ExclusiveLock lock) : lock_(std::move(lock)) {}
    platform::ExclusiveLock lock_;
};

}  // namespace cvx::services::install

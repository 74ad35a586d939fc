#pragma once
// The self-updater as this build configures it, for the update commands and
// the silent update mode alike, and the launcher's data folder where every
// update keeps its lock and its installers.
#include <filesystem>
#include <functional>
#include <optional>

#include "app/build_settings.hpp"
#include "app/platform_set.hpp"
#include "core/result.hpp"
#include "platform/exclusive_lock.hpp"
#include "services/update/updater.hpp"

namespace cvx::app {

// The "updater" entry of the configuration, the built-in version, the
// platform's target and architecture, and the build's trusted CA bundle.
Result<services::update::Updater> setup_updater(const BuildSettings& build,
                                                const services::update::Limits& limits = {});

// <local app data>/<identifier>: the launcher's own data folder.
Result<std::filesystem::path> launcher_data_dir(const platform::KnownFolders* folders);

// The launcher's data folder, ready for an update: made for this user alone
// when missing (and narrowed when an earlier launcher made it under a wider
// umask). Refused, before anything is made, when a link or a folder on the
// way belongs to another user, and when another user could change it.
Result<std::filesystem::path> prepare_data_dir(const platform::KnownFolders* folders);

// One launcher update at a time, whether the hidden `--update` run or the
// window's install: each holds this lock, in the data folder, from before it
// downloads until the process ends or the install failed.
inline constexpr const char* kUpdateLock = "update.lock";
inline constexpr const char* kUpdateUnderWay = "An update is already being installed";

// The update lock in the prepared data folder, taken without waiting; none
// while another holder has it.
Result<std::optional<platform::ExclusiveLock>> take_update_lock(const std::filesystem::path& data_dir);

// The install step of this process: the platform's process starter, the
// folder "update" in the prepared data folder (made, for this user alone,
// when missing), and `end_process` to end the run.
Result<services::update::InstallStep> install_step(const Platform& platform, std::function<void(int)> end_process);

// Removes the installer folders that earlier updates left in the data
// folder's update folder once their installers have ended, unless that
// folder is not the player's own. The caller holds the update lock. Makes
// nothing that is not there.
void remove_earlier_installers(const std::filesystem::path& data_dir, const platform::Processes& processes);
// The same at the start of the window, taking the lock for it: while an
// update is under way (it holds the lock), nothing is removed.
void remove_earlier_installers(const Platform& platform);

}  // namespace cvx::app

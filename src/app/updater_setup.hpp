#pragma once
// The self-updater as this build configures it, for the update commands and
// the silent update mode alike.
#include "app/build_settings.hpp"
#include "app/platform_set.hpp"
#include "core/result.hpp"
#include "services/update/updater.hpp"

namespace cvx::app {

// The "updater" entry of the configuration, the built-in version, the
// platform's target and architecture, and the build's trusted CA bundle.
Result<services::update::Updater> setup_updater(const BuildSettings& build,
                                                const services::update::Limits& limits = {});

// <local app data>/<identifier>: the launcher's own data folder.
Result<std::filesystem::path> launcher_data_dir(const platform::KnownFolders* folders);

// The install step of this process: the platform's process starter, the
// folder "update" in the launcher's data folder (made, for this user alone,
// when missing), and `end_process` to end the run.
Result<services::update::InstallStep> install_step(const Platform& platform, std::function<void(int)> end_process);

}  // namespace cvx::app

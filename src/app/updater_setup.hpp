#pragma once
// The self-updater as this build configures it, for the update commands and
// the silent update mode alike.
#include "app/build_settings.hpp"
#include "core/result.hpp"
#include "services/update/updater.hpp"

namespace cvx::app {

// The "updater" entry of the configuration, the built-in version, the
// platform's target and architecture, and the build's trusted CA bundle.
Result<services::update::Updater> setup_updater(const BuildSettings& build,
                                                const services::update::Limits& limits = {});

// The install step of this process: the platform's process starter, the
// system's temporary folder, and `end_process` to end the run.
Result<services::update::InstallStep> install_step(platform::Processes* processes,
                                                    std::function<void(int)> end_process);

}  // namespace cvx::app

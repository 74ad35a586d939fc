#include "app/updater_setup.hpp"

#include <system_error>

#include <fmt/format.h>

#include "app/app_config.hpp"
#include "platform/os_error.hpp"
#include "platform/target.hpp"

namespace cvx::app {

Result<services::update::Updater> setup_updater(const BuildSettings& build, const services::update::Limits& limits) {
    services::update::UpdaterEnvironment environment;
    environment.target.target = std::string(platform::target_os());
    environment.target.arch = std::string(platform::target_arch());
    environment.target.current_version = package_version();
    environment.request.limits = limits;
    if (build.ca_file) environment.request.ca_file = build.ca_file->string();
    return services::update::Updater::setup(updater_entry(build), std::move(environment));
}

Result<services::update::InstallStep> install_step(platform::Processes* processes,
                                                    std::function<void(int)> end_process) {
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    if (ec) return err(fmt::format("no temporary folder for the installer: {}", platform::os_error_text(ec)));
    return services::update::InstallStep{processes, std::move(temp), std::move(end_process)};
}

}  // namespace cvx::app

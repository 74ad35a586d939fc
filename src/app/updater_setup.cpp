#include "app/updater_setup.hpp"

#include <system_error>

#include <fmt/format.h>

#include "app/app_config.hpp"
#include "core/text.hpp"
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

Result<std::filesystem::path> launcher_data_dir(const platform::KnownFolders* folders) {
    auto base = folders ? folders->local_app_data() : std::nullopt;
    if (!base) return err("unable to resolve the local application data folder");
    return *base / kIdentifier;
}

Result<services::update::InstallStep> install_step(const Platform& platform, std::function<void(int)> end_process) {
    // Not the temporary folder: another user may be able to change that one.
    auto data = launcher_data_dir(platform.known_folders.get());
    if (!data) return err(fmt::format("no folder for the installer: {}", data.error()));
    const std::filesystem::path root = *data / "update";
    std::error_code ec;
    if (std::filesystem::create_directories(root, ec))
        std::filesystem::permissions(root, std::filesystem::perms::owner_all, ec);
    if (ec)
        return err(fmt::format("no folder for the installer: {}: {}", text::path_text(root), platform::os_error_text(ec)));
    return services::update::InstallStep{platform.processes.get(), root, std::move(end_process)};
}

}  // namespace cvx::app

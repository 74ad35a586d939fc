/*
 * Turns the build settings into a configured updater and looks after the data folder that updates
 * work in. Each step builds on the one before: launcher_data_dir works out the path,
 * prepare_data_dir checks and creates it, and install_step adds the installer folder inside.
 * Removing old installers goes another way: it starts from the plain path and leaves quietly when
 * a condition is not met, so a start with nothing to clean up changes nothing.
 */
#include "app/updater_setup.hpp"

#include <system_error>

#include <fmt/format.h>

#include "app/app_config.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "platform/os_error.hpp"
#include "platform/private_file.hpp"
#include "platform/target.hpp"
#include "services/update/installer.hpp"

namespace cvx::app {

namespace {

constexpr const char* kUpdateFolder = "update";

std::string refused_text(const std::filesystem::path& data, const std::string& why) {
    return fmt::format("the launcher's data folder {} is not used: {}; another user could change what is put there",
                       text::path_text(data), why);
}

}  // namespace

Result<services::update::Updater> setup_updater(const BuildSettings& build, const services::update::Limits& limits) {
    services::update::UpdaterEnvironment environment;
    environment.target.target = std::string(platform::target_os());
    environment.target.arch = std::string(platform::target_arch());
    environment.target.current_version = package_version();
    environment.request.limits = limits;
    // With no CA file in the build, the field keeps the default that the environment was made
    // with.
    if (build.ca_file) environment.request.ca_file = build.ca_file->string();
    return services::update::Updater::setup(updater_entry(build), std::move(environment));
}

Result<std::filesystem::path> launcher_data_dir(const platform::KnownFolders* folders) {
    // A null `folders` and a lookup that finds nothing both leave `base` empty, so callers may
    // pass the platform's pointer unchecked.
    auto base = folders ? folders->local_app_data() : std::nullopt;
    if (!base) return err("unable to resolve the local application data folder");
    return *base / kIdentifier;
}

Result<std::filesystem::path> prepare_data_dir(const platform::KnownFolders* folders) {
    auto data = launcher_data_dir(folders);
    if (!data) return err(data.error());
    // Nothing is made through another user's link or inside another user's
    // folder: they could point it elsewhere once it is checked.
    if (auto owned = platform::check_path_owned_by_me(*data / kUpdateFolder); !owned)
        return err(refused_text(*data, owned.error()));
    if (auto ec = files::create_private_folder(*data))
        return err(fmt::format("failed to make the launcher's data folder {}: {}", text::path_text(*data),
                               platform::os_error_text(ec)));
    // The ownership check above ran before the folder was made or narrowed, so the finished folder
    // is checked once more before a caller puts anything in it.
    if (auto kept = platform::check_folder_kept_from_others(*data); !kept) return err(refused_text(*data, kept.error()));
    return data;
}

Result<std::optional<platform::ExclusiveLock>> take_update_lock(const std::filesystem::path& data_dir) {
    const auto file = data_dir / kUpdateLock;
    auto lock = platform::ExclusiveLock::try_take(file);
    if (!lock) return err(fmt::format("cannot lock {}: {}", text::path_text(file), lock.error()));
    // Success has two forms: a filled optional holds the lock, an empty one means another holder
    // has it. Callers therefore test `lock` first and then `*lock`.
    return lock;
}

Result<services::update::InstallStep> install_step(const Platform& platform, std::function<void(int)> end_process) {
    // Not the temporary folder: another user may be able to change that one.
    auto data = prepare_data_dir(platform.known_folders.get());
    if (!data) return err(fmt::format("no folder for the installer: {}", data.error()));
    const std::filesystem::path root = *data / kUpdateFolder;
    if (auto ec = files::create_private_folder(root))
        return err(fmt::format("no folder for the installer: {}: {}", text::path_text(root), platform::os_error_text(ec)));
    // The process starter is handed over as a raw pointer that may be null, so the Platform has to
    // outlive the use of this step.
    return services::update::InstallStep{platform.processes.get(), root, std::move(end_process)};
}

void remove_earlier_installers(const std::filesystem::path& data_dir, const platform::Processes& processes) {
    const auto root = data_dir / kUpdateFolder;
    std::error_code ec;
    // With an error code passed in, a missing folder, a plain file and a failed query all give
    // false here, and nothing throws.
    if (!std::filesystem::is_directory(root, ec)) return;
    if (!platform::check_folder_kept_from_others(root)) return;
    services::update::remove_installer_folders(root, std::nullopt, processes);
}

void remove_earlier_installers(const Platform& platform) {
    auto data = launcher_data_dir(platform.known_folders.get());
    if (!data) return;
    std::error_code ec;
    // Leaving before the lock is asked for means that a launcher without an update folder does not
    // touch the lock file.
    if (!std::filesystem::is_directory(*data / kUpdateFolder, ec)) return;
    // The lock file lies directly in the data folder, so that folder is checked here; the update
    // folder below it gets its own check in the other overload.
    if (!platform::check_folder_kept_from_others(*data)) return;
    if (!platform.processes) return;
    auto lock = take_update_lock(*data);
    // A lock error and a lock held elsewhere both end the cleanup without a message. The lock
    // taken stays in scope until the removal below has returned.
    if (!lock || !*lock) return;
    remove_earlier_installers(*data, *platform.processes);
}

}  // namespace cvx::app

/*
 * Runs an update's installer from a fresh private folder and clears away the folders of earlier
 * runs. install_package checks its inputs and the root folder, writes and starts the program,
 * records its process, cleans up and finally ends this process. The record it writes is what
 * remove_installer_folders reads on a later run to tell whether that installer is still going.
 */
#include "services/update/installer.hpp"

#include <charconv>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/private_file.hpp"

namespace cvx::services::update {

namespace {

constexpr const char* kTarget = "app_lib::services::update";

// Both lines are written even without an instance: process 1234 that has already ended gives
// "1234\n\n", which still reads back as two lines, the second one empty.
std::string record_text(std::uint32_t pid, const std::optional<std::string>& instance) {
    return fmt::format("{}\n{}\n", pid, instance.value_or(""));
}

// Whether the installer of `folder` may still run (see remove_installer_folders).
bool installer_may_run(const std::filesystem::path& folder, const platform::Processes& processes) {
    if (auto record = files::read_all(folder / kInstallerRecordName)) {
        std::istringstream lines(*record);
        std::string pid_text, instance;
        std::uint32_t pid = 0;
        if (std::getline(lines, pid_text) && std::getline(lines, instance) && !pid_text.empty()) {
            const char* last = pid_text.data() + pid_text.size();
            auto [end, ec] = std::from_chars(pid_text.data(), last, pid);
            // The whole first line must be a number; "12x" is no usable record and falls through
            // to the folder's age. With a usable record the age plays no part: an empty instance
            // means ended, and so does a different instance under the same id.
            if (ec == std::errc() && end == last) return !instance.empty() && processes.running_instance(pid) == instance;
        }
    }
    std::error_code ec;
    const auto changed = std::filesystem::last_write_time(folder, ec);
    // When the age cannot be read either, the folder is kept.
    if (ec) return true;
    return std::filesystem::file_time_type::clock::now() - changed < kUnrecordedInstallerAge;
}

}  // namespace

std::optional<std::vector<std::string>> install_mode_arguments(std::string_view mode) {
    if (mode == "passive") return std::vector<std::string>{"--passive"};
    if (mode == "quiet") return std::vector<std::string>{"--quiet"};
    // An empty list is a valid mode without arguments, unlike the empty optional below, which
    // callers treat as an unknown mode.
    if (mode == "basicUi") return std::vector<std::string>{};
    return std::nullopt;
}

bool is_installer_folder_name(std::string_view name) {
    if (!name.starts_with(kInstallerFolderPrefix)) return false;
    name.remove_prefix(kInstallerFolderPrefix.size());
    if (name.size() != 6) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

void remove_installer_folders(const std::filesystem::path& root, const std::optional<std::filesystem::path>& keep,
                              const platform::Processes& processes) {
    std::error_code ec;
    // Names are gathered first and removed after the walk, so the directory does not change under
    // its iterator. An error ends the walk, but what was gathered until then is still removed.
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!is_installer_folder_name(name)) continue;
        if (keep && keep->filename() == name) continue;
        std::error_code type_ec;
        // is_directory follows links, so a link to a folder needs the second test to be left out.
        if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
        // Its installer may still be reading its own program, or about to
        // start the next step from its folder.
        if (installer_may_run(it->path(), processes)) continue;
        names.push_back(std::move(name));
    }
    for (const auto& name : names)
        if (auto removed = platform::remove_own_folder(root, name); !removed)
            log::warn(kTarget, "[update] Could not remove the earlier installer's folder {}: {}",
                      text::path_text(root / name), removed.error());
}

Status install_package(const InstallStep& step, std::string_view install_mode, std::string_view package) {
    auto args = install_mode_arguments(install_mode);
    if (!args) return err(fmt::format("unknown install mode `{}`", install_mode));
    if (!step.processes) return err("no process starter to run the installer with");

    if (auto kept = platform::check_folder_kept_from_others(step.root); !kept)
        return err(fmt::format("the installer is not written into {}: {}; another user could replace it before it "
                               "starts",
                               text::path_text(step.root), kept.error()));
    auto folder = platform::make_private_folder(step.root, kInstallerFolderPrefix);
    if (!folder)
        return err(fmt::format("failed to make a folder for the installer in {}: {}", text::path_text(step.root),
                               folder.error()));
    // For failures up to the start only: once the installer runs, its folder has to stay. Errors
    // of the removal are dropped so that the caller gets the error of the step that failed.
    auto discard = [&] {
        std::error_code ignored;
        std::filesystem::remove_all(*folder, ignored);
    };
    const std::filesystem::path installer = *folder / kInstallerName;
    if (auto written = platform::write_private_program(installer, package); !written) {
        discard();
        return err(fmt::format("failed to write the installer: {}", written.error()));
    }
    // From a successful start onwards nothing is reported as an error; problems with the record or
    // the cleanup are merely logged, because the installer is already at work.
    auto started = step.processes->spawn_detached({installer, *args, *folder});
    if (!started) {
        discard();
        return err(fmt::format("failed to start the installer: {}", started.error()));
    }
    log::info(kTarget, "[update] Installer {} started (process {}); the launcher exits", text::path_text(installer),
              *started);
    // The next start of the launcher removes the folder only once this
    // installer has ended; without the record it waits a day.
    if (auto recorded = platform::write_private_file(*folder / kInstallerRecordName,
                                                     record_text(*started, step.processes->running_instance(*started)));
        !recorded)
        log::warn(kTarget, "[update] Could not record the installer's process in {}: {}", text::path_text(*folder),
                  recorded.error());
    // Each package is up to 256 MiB: the earlier ones go.
    remove_installer_folders(step.root, *folder, *step.processes);
    // Has to come last: in the launcher this call does not return, so the record and the cleanup
    // would be lost behind it.
    if (step.end_process) step.end_process(0);
    return {};
}

}  // namespace cvx::services::update

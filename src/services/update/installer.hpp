#pragma once
// The install step of a verified update package: the package is the new
// launcher's installer program. It is written into a folder made for this
// run that only the current user can enter, inside a folder of the player's
// own that no other user can change, started on its own in the configured
// install mode, and then this process ends, so that the installer does not
// find the launcher still running. The installer is started by its path:
// were another user able to rename the folder it lies in, they could put
// their own program there between the writing and the start.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/processes.hpp"

namespace cvx::services::update {

// The file name of the installer inside its private folder.
inline constexpr std::string_view kInstallerName = "corvantis-launcher-setup";
// The folder's name before its random part.
inline constexpr std::string_view kInstallerFolderPrefix = "corvantis-update-";
// Beside the installer in its folder: the started installer's process id and
// what tells that process apart from a later one with the same id (empty
// when it had ended already), one per line.
inline constexpr std::string_view kInstallerRecordName = "installer-process";
// A folder without a readable record (one of an earlier launcher, or one
// whose record could not be written) is taken for one whose installer may
// still run until it has not changed for this long.
inline constexpr std::chrono::hours kUnrecordedInstallerAge{24};

// The installer's arguments for an install mode: "passive" (progress, no
// questions) gives "--passive", "quiet" gives "--quiet", "basicUi" none.
// None for any other mode.
std::optional<std::vector<std::string>> install_mode_arguments(std::string_view mode);

struct InstallStep {
    platform::Processes* processes = nullptr;
    // Where the private folder is made: in the launcher, a folder under the
    // player's own data folder. One that another user could change (see
    // platform::check_folder_kept_from_others) is refused.
    std::filesystem::path root;
    // Ends the process with the code; in the launcher it does not return.
    std::function<void(int code)> end_process;
};

// Writes, starts, records the installer's process beside it and exits.
// Returns only when `end_process` returns (tests), or with the error of a
// step that failed; the folder of a failed run is removed again. Once the
// installer runs, the folders of earlier installers in `root` are removed
// (see remove_installer_folders).
Status install_package(const InstallStep& step, std::string_view install_mode, std::string_view package);

// Whether `name` is one this launcher gives an installer's folder: the prefix
// and six letters or digits.
bool is_installer_folder_name(std::string_view name);

// Removes every installer's folder in `root` but `keep` whose installer has
// ended: only folders (never a link, never followed) of this user's with an
// installer folder's name. An installer still runs while the process its
// record names runs as the same process (`processes` tells); without a
// record, while its folder is younger than kUnrecordedInstallerAge. A folder
// that cannot be removed is left with a warning record; nothing fails.
void remove_installer_folders(const std::filesystem::path& root, const std::optional<std::filesystem::path>& keep,
                              const platform::Processes& processes);

}  // namespace cvx::services::update

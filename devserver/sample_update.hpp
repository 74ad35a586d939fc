#pragma once
// The sample launcher updates: an installer program (a shell script) that
// waits until the launcher in a folder it is given no longer runs, replaces
// it with the offered build, and records how it was run.
#include <cstddef>
#include <string>
#include <string_view>

namespace cvx::devserver {

namespace sample {
// The sample launcher's own version, and the releases the stand-in offers.
inline constexpr const char* kLauncherVersion = "1.0.45";
inline constexpr const char* kNewerLauncherVersion = "1.0.46";
// The folder the sample installer installs into, from its environment.
inline constexpr const char* kInstallDirVariable = "CVX_SAMPLE_INSTALL_DIR";
// In that folder: the launcher program it waits for and replaces, and its
// record (its arguments one a line, then "launcher-ended-first=yes", or "=no"
// when the launcher still ran after a minute), written last.
inline constexpr const char* kInstalledLauncher = "corvantis-launcher";
inline constexpr const char* kInstallerRecord = "installer-record.txt";
}  // namespace sample

// The launcher build an installer puts in place: a script that names its version.
std::string sample_launcher_build(std::string_view version);

// The installer of `version`, padded with comment lines to at least
// `min_size` bytes so that its download comes in several fragments.
std::string sample_installer(std::string_view version, std::size_t min_size = 96 * 1024);

}  // namespace cvx::devserver

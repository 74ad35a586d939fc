#pragma once
// Process entry: choosing the start mode, building the application context
// on its own thread, setting up the log facility, and the fatal start path.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_config.hpp"
#include "app/build_settings.hpp"
#include "app/platform_set.hpp"
#include "core/log.hpp"
#include "core/result.hpp"

namespace cvx::app {

enum class StartMode { Normal, SilentUpdate };

// The silent update mode when any entry, the program path included, is
// exactly "--update"; the normal mode otherwise.
StartMode select_mode(const std::vector<std::string>& args);

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
inline constexpr int kFatalExitCode = 101;

// Builds the application context on a thread with an 8 MiB stack and joins
// it at once. The error is the one line the fatal stop writes.
Result<std::shared_ptr<const AppContext>> build_context_on_thread(AssetSet assets, const BuildSettings& build);
// The same with any builder and stack size, so that both failures can be forced.
Result<std::shared_ptr<const AppContext>> build_context_on_thread(std::function<AppContext()> builder,
                                                                  std::size_t stack_size = kContextThreadStack);

// <local app data>/<identifier>/logs
Result<std::filesystem::path> app_log_dir(std::string_view identifier, const platform::KnownFolders& folders);
Result<std::filesystem::path> app_log_dir(const AppContext& context, const platform::KnownFolders& folders);

// The normal mode's setup step: a logger at Info writing to standard output,
// then to "<package name>.log" in the log folder (created when missing),
// installed as the process's logger. Returns the logger installed.
Result<std::shared_ptr<log::Logger>> setup_app(const AppContext& context, const platform::KnownFolders& folders);

// The silent update task: set up, check, and when a newer release is
// offered, download, verify and install it, with nothing reporting progress.
// Returns when there is nothing to install, with the failure of the step
// that failed, or when `end_process` returns after the installer started.
Status silent_update(const BuildSettings& settings, const Platform& platform,
                     const std::function<void(int)>& end_process);

struct StartOptions {
    std::vector<std::string> args;  // the program path first
    BuildSettings settings;
    Platform platform;
};

// The normal mode's run: the window and its event loop, which the shell owns.
using NormalMode = std::function<int(StartOptions, std::ostream&)>;

// Chooses the mode and runs it; returns the process's exit code. A fatal start
// failure writes one line to `fatal_out` and returns 101. The silent update
// mode holds the update lock (kUpdateLock) for its whole run and returns 0 on
// every path (at once while another update is under way), and ends the
// process itself with 0 once an installer runs. Both modes first remove the
// installer folders of earlier updates (remove_earlier_installers).
int run(StartOptions options, std::ostream& fatal_out, const NormalMode& normal_mode);

}  // namespace cvx::app

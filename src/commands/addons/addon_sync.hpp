#pragma once
// The addon sync that follows a successful install or verify run: the signed
// addons manifest, the approved files, then the removal of unapproved addons
// and plugins. It only logs; nothing waits for it or hears of its end.
#include <filesystem>

#include "app/command_context.hpp"
#include "services/addons/addons_manifest.hpp"
#include "services/install/manifest.hpp"

namespace cvx::commands {

// Runs the whole sync on the calling thread.
void post_install_addon_sync(const services::addons::ServiceSettings& settings,
                             const std::filesystem::path& install_dir);

// Starts post_install_addon_sync as a task of its own on the context's
// runtime and returns at once.
void start_background_addon_sync(app::CommandContext& ctx, const std::filesystem::path& install_dir);

// Takes the files the addon side owns (services/addons/ownership.hpp) out of
// the game manifest, when a verified addons manifest can be had, so that the
// game install, verify and update check never undo the addon sync or the
// cleanup. Without one the manifest stays whole.
void leave_addon_files_to_addon_sync(const app::BuildSettings& settings, services::install::Manifest& game);

}  // namespace cvx::commands

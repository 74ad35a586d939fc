#pragma once
// `start_install` and `verify_files`: each plans its chunks and hands them to
// the download engine, which reports through "download-progress" and
// "download-error".
#include <filesystem>
#include <string>

#include "app/command_context.hpp"
#include "core/result.hpp"
#include "services/install/download_engine.hpp"
#include "services/install/manifest.hpp"

namespace cvx::app {
class BodyTable;
}

namespace cvx::commands {

// The verified manifest, as the install and verify runs and the disk-space
// check fetch it (30 s, "HTTP client error: {}").
Result<services::install::Manifest> fetch_game_manifest(app::CommandContext& ctx);

// How this build reaches the download host.
services::install::EngineSettings engine_settings(const app::BuildSettings& settings);

Status start_install(app::CommandContext& ctx, const std::string& install_path);
// The number of files it repaired.
Result<std::uint64_t> verify_files(app::CommandContext& ctx);

// The one "download-progress" of a run that finds nothing to do.
services::install::ProgressPayload complete_progress(const services::install::Manifest& manifest);

// start_install, verify_files, get_install_status, get_disk_space.
void register_download_commands(app::BodyTable& table);

}  // namespace cvx::commands

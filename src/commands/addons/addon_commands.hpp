#pragma once
// The extensions page's commands: the curated list, the addon file sync,
// the listing and toggling of addons and plugins, and opening their folders.
#include <filesystem>
#include <string>

#include "app/command_context.hpp"
#include "core/result.hpp"
#include "platform/file_manager.hpp"
#include "services/addons/file_sync.hpp"
#include "services/addons/addons_manifest.hpp"
#include "services/addons/extensions.hpp"

namespace cvx::app {
class BodyTable;
}

namespace cvx::commands {

// How this build reaches the service and the download host for addons.
services::addons::ServiceSettings addons_service_settings(const app::BuildSettings& settings);

Status refresh_curated_addons(const app::BuildSettings& settings, const std::string& install_path);
Result<services::addons::AddonSyncResult> sync_addons(const app::BuildSettings& settings,
                                                      const std::string& install_path);
services::addons::ExtensionList scan_extensions(const std::string& install_path, const std::string& loader);
Status toggle_addon(const std::string& install_path, const std::string& addon_name, bool enabled);

// `file_manager` may be null: opening then fails with the platform's text.
Status open_folder(platform::FileManager* file_manager, const std::string& path);
Status open_addons_dir(platform::FileManager* file_manager, const std::string& install_path);
Status open_plugins_dir(platform::FileManager* file_manager, const std::string& install_path);

void register_addons_commands(app::BodyTable& table);

}  // namespace cvx::commands

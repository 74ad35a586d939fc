#pragma once
// Where the game stands: the known installation, the free space for a new one,
// and the folder the commands that need an installation work on.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/command_context.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace cvx::commands {

inline constexpr const char* kNoInstallation = "No Corvantis installation found. Please run the installer first.";

struct InstallStatus {
    bool installed = false;
    std::optional<std::string> install_path;
    bool files_verified = false;
};
json::Json to_json(const InstallStatus& status);

struct DiskSpaceInfo {
    std::uint64_t available_bytes = 0;
    std::uint64_t required_bytes = 0;
};
json::Json to_json(const DiskSpaceInfo& info);

InstallStatus get_install_status(app::CommandContext& ctx);
Result<DiskSpaceInfo> get_disk_space(app::CommandContext& ctx, const std::string& path);

// The detected installation, or kNoInstallation.
Result<std::filesystem::path> require_install_dir(app::CommandContext& ctx);
// "Failed to get disk space" on any failure.
Result<std::uint64_t> query_free_disk_space(app::CommandContext& ctx, const std::string& path);

}  // namespace cvx::commands

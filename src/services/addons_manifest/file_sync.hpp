#pragma once
// Brings the installation's copies of the approved addon and plugin files up
// to date with the addons manifest, one file after another, from the
// download host.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "services/addons_manifest/manifest.hpp"

namespace cvx::addons {

struct AddonSyncResult {
    std::uint32_t downloaded = 0;
    std::uint32_t up_to_date = 0;
    std::uint32_t failed = 0;

    friend bool operator==(const AddonSyncResult&, const AddonSyncResult&) = default;
};

json::Json to_json(const AddonSyncResult& result);

// The file's SHA-256 as lower-case hex, read in 8 KiB pieces. Errors:
// "Failed to open {}: {}", "Failed to read {}: {}".
Result<std::string> sha256_file(const std::filesystem::path& file);

// Where a manifest path lands under the installation folder; none for a path
// that could land anywhere else: empty, absolute or rooted, a drive ("C:"),
// a ".." component, a backslash or a NUL. The manifest is signed, but a path
// that escapes the installation is refused all the same.
std::optional<std::filesystem::path> manifest_local_path(const std::filesystem::path& install_dir,
                                                         std::string_view manifest_path);

// Never fails as a whole: every file is counted once as downloaded, up to
// date or failed. A file is written whole through a temporary file and a
// rename, and only when its bytes match the manifest's digest.
AddonSyncResult sync_addon_files(const std::filesystem::path& install_dir, const AddonsManifest& manifest,
                                 const ServiceSettings& settings);

}  // namespace cvx::addons

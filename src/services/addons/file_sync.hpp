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
#include "services/addons/addons_manifest.hpp"

namespace cvx::services::addons {

struct AddonSyncResult {
    std::uint32_t downloaded = 0;
    std::uint32_t up_to_date = 0;
    std::uint32_t failed = 0;

    friend bool operator==(const AddonSyncResult&, const AddonSyncResult&) = default;
};

json::Json to_json(const AddonSyncResult& result);

// An addon file is held whole before its digest is checked; one larger than
// this (a plugin is a few MB) is not read further and counts as failed.
inline constexpr std::uint64_t kMaxAddonFileBytes = 128ull * 1024 * 1024;

// Never fails as a whole: every file is counted once as downloaded, up to
// date or failed. A file is written whole through a temporary file and a
// rename, and only when its bytes match the manifest's digest. No link below
// the installation folder is followed: a file reached through one counts as
// missing, and the write replaces the link, at a folder or at the file.
AddonSyncResult sync_addon_files(const std::filesystem::path& install_dir, const AddonsManifest& manifest,
                                 const ServiceSettings& settings);

}  // namespace cvx::services::addons

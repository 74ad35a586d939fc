#pragma once
// Removes the addon folders and plugin DLLs that the addons manifest does not
// approve. Runs only after a verified manifest has been synchronised.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "services/addons/addons_manifest.hpp"

namespace cvx::services::addons {

// What the removal keeps: the addon folders and plugin DLLs that the
// manifest approves (names compared in lower case, types exactly), and
// "libs", "thirdparty" and "addons" always.
class AddonApproval {
public:
    explicit AddonApproval(const AddonsManifest& manifest);
    // A folder of Game/addons, by its name.
    bool keeps_addon_folder(std::string_view name) const;
    // A file of Game/plugins, by its name: only "*.dll" files are plugins,
    // and every other file stays.
    bool keeps_plugin_file(std::string_view name) const;

private:
    std::set<std::string> addons_;
    std::set<std::string> plugins_;
};

struct EnforceResult {
    std::vector<std::string> removed_addons;   // folder names, as on disk
    std::vector<std::string> removed_plugins;  // file names with their extension
};

// Deletes every folder of Game/addons and every *.dll of Game/plugins whose
// name (compared in lower case) the manifest does not list with the exact
// type "addon" or "plugin"; "libs", "thirdparty" and "addons" always stay.
// A link is removed itself, never followed. Every problem is logged and
// passed over.
EnforceResult enforce_addons_manifest(const std::filesystem::path& install_dir, const AddonsManifest& manifest);

}  // namespace cvx::services::addons

#pragma once
// The curated addons and plugins as the extensions page lists them: whether
// each is installed under Game and whether the player enabled it.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "services/addons/addon_state.hpp"
#include "services/addons/curated_addons.hpp"

namespace cvx::services::addons {

struct ExtensionEntry {
    std::string name;
    std::string addon_type;
    std::string description;
    bool enabled = false;
    bool installed = false;

    friend bool operator==(const ExtensionEntry&, const ExtensionEntry&) = default;
};

struct ExtensionList {
    std::vector<ExtensionEntry> addons;
    std::vector<ExtensionEntry> plugins;
    std::string loader;
};

json::Json to_json(const ExtensionEntry& entry);
json::Json to_json(const ExtensionList& list);

// <install>/Game/addons and <install>/Game/plugins
std::filesystem::path addons_dir(const std::filesystem::path& install_dir);
std::filesystem::path plugins_dir(const std::filesystem::path& install_dir);

// One entry per curated entry, in the curated order. A plugin is installed
// when <name>.dll exists in Game/plugins, anything else when <name> is a
// folder in Game/addons. Enabled is the state stored under exactly that name.
std::vector<ExtensionEntry> collect_installed_extensions(const std::filesystem::path& install_dir,
                                                         const std::map<std::string, bool>& addon_states,
                                                         const std::vector<CachedAddonEntry>& curated);

std::vector<AddonState> to_addon_states(const std::vector<ExtensionEntry>& entries);

// The states for the startup script when the page gives none: the
// installation's config.json, its curated cache and what is installed.
std::vector<AddonState> installation_addon_states(const std::filesystem::path& install_dir);

}  // namespace cvx::services::addons

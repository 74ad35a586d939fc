/*
 * Joins three sources into one list: the curated entries say what is listed, the file system what
 * is installed, and the stored state map what is enabled. installation_addon_states loads the
 * cache and the config from .launcher, has collect_installed_extensions join them, and reduces the
 * result through to_addon_states. An extension on disk that is not curated therefore never
 * appears.
 */
#include "services/addons/extensions.hpp"

#include <system_error>

#include "services/launcher_config.hpp"

namespace cvx::services::addons {

namespace fs = std::filesystem;

json::Json to_json(const ExtensionEntry& e) {
    return json::Json{{"name", e.name},
                      {"addon_type", e.addon_type},
                      {"description", e.description},
                      {"enabled", e.enabled},
                      {"installed", e.installed}};
}

json::Json to_json(const ExtensionList& list) {
    // Made an array up front, so that an empty list is still written as [].
    json::Json addons = json::Json::array();
    for (const auto& e : list.addons) addons.push_back(to_json(e));
    json::Json plugins = json::Json::array();
    for (const auto& e : list.plugins) plugins.push_back(to_json(e));
    return json::Json{{"addons", std::move(addons)}, {"plugins", std::move(plugins)}, {"loader", list.loader}};
}

fs::path addons_dir(const fs::path& install_dir) { return install_dir / "Game" / "addons"; }
fs::path plugins_dir(const fs::path& install_dir) { return install_dir / "Game" / "plugins"; }

std::vector<ExtensionEntry> collect_installed_extensions(const fs::path& install_dir,
                                                         const std::map<std::string, bool>& addon_states,
                                                         const std::vector<CachedAddonEntry>& curated) {
    std::vector<ExtensionEntry> out;
    out.reserve(curated.size());
    for (const auto& c : curated) {
        ExtensionEntry e{c.name, c.addon_type, c.description, false, false};
        // The error_code overloads report a failed lookup here instead of throwing, so one
        // unreadable entry counts as not installed and the loop goes on.
        std::error_code ec;
        if (c.addon_type == "plugin") {
            e.installed = fs::exists(plugins_dir(install_dir) / (c.name + ".dll"), ec);
        } else {
            e.installed = fs::is_directory(addons_dir(install_dir) / c.name, ec);
        }
        if (ec) e.installed = false;
        // A name without a stored state stays disabled. The flag does not depend on installed, so
        // an entry can be enabled while its files are absent.
        if (auto it = addon_states.find(c.name); it != addon_states.end()) e.enabled = it->second;
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<AddonState> to_addon_states(const std::vector<ExtensionEntry>& entries) {
    std::vector<AddonState> out;
    out.reserve(entries.size());
    for (const auto& e : entries) out.push_back({e.name, e.addon_type, e.enabled});
    return out;
}

std::vector<AddonState> installation_addon_states(const fs::path& install_dir) {
    const fs::path launcher = install_dir / ".launcher";
    LauncherConfig config = load_launcher_config(launcher);
    // Without a usable cache the list is empty, and so is the result, even when config.json holds
    // states.
    auto curated = load_curated_cache(launcher).value_or(std::vector<CachedAddonEntry>{});
    return to_addon_states(collect_installed_extensions(install_dir, config.addon_states, curated));
}

}  // namespace cvx::services::addons

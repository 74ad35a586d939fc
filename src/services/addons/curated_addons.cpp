/*
 * Parses the curated addon list of the service, keeps a copy of it in the launcher folder and
 * switches on its default addons in the launcher configuration. A reply is read as ApiAddon and
 * converted to CachedAddonEntry, the form that the cache file and the defaults work with. The two
 * hold the same values under different JSON keys, camelCase from the service and snake_case in the
 * file, so neither reader can stand in for the other.
 */
#include "services/addons/curated_addons.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/files.hpp"
#include "services/addons/extension_name.hpp"
#include "services/folder_walk.hpp"
#include "services/launcher_config.hpp"

namespace cvx::services::addons {

namespace fs = std::filesystem;

json::Json to_json(const CachedAddonEntry& e) {
    return json::Json{{"name", e.name},
                      {"addon_type", e.addon_type},
                      {"description", e.description},
                      {"version", e.version},
                      {"default_enabled", e.default_enabled}};
}

Result<std::vector<ApiAddon>> parse_curated_reply(std::string_view body) {
    auto list = json::read_text<std::vector<ApiAddon>>(body);
    if (!list) return list;
    // load_curated_cache runs the same check, so names read back from the file meet the same rule
    // as those of a reply.
    skip_invalid_names(*list, "curated addon");
    return list;
}

std::vector<CachedAddonEntry> to_cached_addon_entries(const std::vector<ApiAddon>& list) {
    std::vector<CachedAddonEntry> out;
    out.reserve(list.size());
    // Filled by position: the first four members are all strings, so a changed member order in
    // CachedAddonEntry would still compile and mix up the values.
    for (const auto& a : list) out.push_back({a.name, a.addon_type, a.description, a.version, a.default_enabled});
    return out;
}

Status save_curated_cache(const fs::path& launcher_folder, const std::vector<CachedAddonEntry>& list) {
    // The list is refreshed every minute while the page is open: never into
    // a folder or a file elsewhere that a link in the installation leads to.
    if (auto made = make_launcher_folder(launcher_folder); !made)
        return err(fmt::format("Failed to create launcher dir: {}", made.error()));

    std::string text;
    // The whole text is built before the file is touched, so a failure here leaves the previous
    // cache as it was. The exception becomes an error text like the other failures.
    try {
        json::Json array = json::Json::array();
        for (const auto& e : list) array.push_back(to_json(e));
        text = json::dump_pretty(array);
    } catch (const std::exception& e) {
        return err(fmt::format("Failed to serialize curated cache: {}", e.what()));
    }
    if (auto written = files::atomic_replace(launcher_folder / kCuratedCacheFile, text); !written)
        return err(fmt::format("Failed to write curated cache: {}", written.error()));
    return {};
}

// A missing, unreadable or malformed file gives none, with no way to tell which. A file holding an
// empty array gives an empty list instead.
std::optional<std::vector<CachedAddonEntry>> load_curated_cache(const fs::path& launcher_folder) {
    auto raw = files::read_all(launcher_folder / kCuratedCacheFile);
    if (!raw) return std::nullopt;
    auto list = json::read_text<std::vector<CachedAddonEntry>>(*raw);
    if (!list) return std::nullopt;
    skip_invalid_names(*list, "cached curated addon");
    return std::move(*list);
}

void apply_default_addons(const fs::path& launcher_folder, const std::vector<CachedAddonEntry>& list) {
    LauncherConfig config = load_launcher_config(launcher_folder);
    // One recorded state is enough to stop, even a disabled one: with {"x": false} nothing is
    // added, so defaults never override an earlier choice.
    if (!config.addon_states.empty()) return;
    bool changed = false;
    for (const auto& e : list) {
        // Addons that are off by default get no entry. When the list has no default at all,
        // nothing is saved and the states stay empty, so a later list can still supply some.
        if (!e.default_enabled) continue;
        config.addon_states[e.name] = true;
        changed = true;
    }
    // A failed save is ignored; the defaults are then not recorded, and a later call can apply
    // them again.
    if (changed) (void)save_launcher_config(launcher_folder, config);
}

}  // namespace cvx::services::addons

namespace cvx::json {

services::addons::ApiAddon Reader<services::addons::ApiAddon>::read(const Json& v) {
    RecordReader r(v, "ApiAddon", 5);
    services::addons::ApiAddon a;
    a.name = r.required<std::string>("name");
    a.addon_type = r.required<std::string>("addonType");
    a.description = r.required<std::string>("description");
    a.version = r.required<std::string>("version");
    a.default_enabled = r.required<bool>("defaultEnabled");
    r.finish();
    return a;
}

// These keys must stay the ones to_json writes, or load_curated_cache gives none for every file
// that save_curated_cache wrote with entries in it.
services::addons::CachedAddonEntry Reader<services::addons::CachedAddonEntry>::read(const Json& v) {
    RecordReader r(v, "CachedAddonEntry", 5);
    services::addons::CachedAddonEntry e;
    e.name = r.required<std::string>("name");
    e.addon_type = r.required<std::string>("addon_type");
    e.description = r.required<std::string>("description");
    e.version = r.required<std::string>("version");
    e.default_enabled = r.required<bool>("default_enabled");
    r.finish();
    return e;
}

}  // namespace cvx::json

#pragma once
// The service's curated list of addons and plugins, and the installation's
// cached copy of it (.launcher/curated_addons.json), which everything but the
// refresh reads. The first-use rule switches on the entries the service marks
// as enabled by default, once per installation.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace cvx::services::addons {

inline constexpr const char* kCuratedCacheFile = "curated_addons.json";

// One entry of the service's reply (camelCase keys).
struct ApiAddon {
    std::string name;
    std::string addon_type;
    std::string description;
    std::string version;
    bool default_enabled = false;
};

// The cached form (snake_case keys).
struct CachedAddonEntry {
    std::string name;
    std::string addon_type;
    std::string description;
    std::string version;
    bool default_enabled = false;

    friend bool operator==(const CachedAddonEntry&, const CachedAddonEntry&) = default;
};

json::Json to_json(const CachedAddonEntry& entry);

// The reply body: a JSON array of ApiAddon. An entry whose name
// check_extension_name refuses is left out with a warning record.
Result<std::vector<ApiAddon>> parse_curated_reply(std::string_view body);

std::vector<CachedAddonEntry> to_cached_addon_entries(const std::vector<ApiAddon>& list);

// Errors: "Failed to create launcher dir: {}", "Failed to serialize curated
// cache: {}", "Failed to write curated cache: {}".
Status save_curated_cache(const std::filesystem::path& launcher_folder, const std::vector<CachedAddonEntry>& list);

// None when the file is missing, unreadable or does not parse. An entry whose
// name check_extension_name refuses is left out with a warning record (a
// cache edited by hand must not steer a path or the startup script either).
std::optional<std::vector<CachedAddonEntry>> load_curated_cache(const std::filesystem::path& launcher_folder);

// While the installation's config.json records no addon state at all, sets
// every default-enabled entry to true and saves. Never fails.
void apply_default_addons(const std::filesystem::path& launcher_folder, const std::vector<CachedAddonEntry>& list);

}  // namespace cvx::services::addons

namespace cvx::json {

template <>
struct Reader<services::addons::ApiAddon> {
    static services::addons::ApiAddon read(const Json& v);
};

template <>
struct Reader<services::addons::CachedAddonEntry> {
    static services::addons::CachedAddonEntry read(const Json& v);
};

}  // namespace cvx::json

#pragma once
// The signed addons manifest: the addons and plugins the service approves,
// each with its files and their SHA-256 digests. It comes in the same signed
// envelope as the game manifest and is checked with the same key.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace cvx::services::addons {

struct AddonFileEntry {
    std::string path;  // relative to the installation folder, "/" separators
    std::string hash;  // lower-case hex SHA-256
    std::uint64_t size = 0;
};

struct AddonManifestEntry {
    std::string name;
    std::string addon_type;  // "addon" or "plugin"
    std::string prefix;
    std::vector<AddonFileEntry> files;
};

struct AddonsManifest {
    std::string version;
    std::string published_at;
    std::vector<AddonManifestEntry> addons;
};

// Where the service and the download host are, and the keys to use.
struct ServiceSettings {
    std::string api_base;       // ".../api/v1", no trailing slash
    std::string download_base;  // scheme and host, no trailing slash
    std::string launcher_key;   // X-Launcher-Key on download-host requests
    std::array<std::uint8_t, 32> public_key{};
    std::string ca_file;
};

// The manifest from the signed text; the error is the JSON reader's description.
Result<AddonsManifest> parse_addons_manifest(std::string_view text);

// A verified manifest; none when it is not available (no client, no reply,
// any status outside 200..299: each logged); an error text when a reply came
// but cannot be used: "Failed to parse addons manifest envelope: {}", the
// signature check's texts, "Failed to deserialize addons manifest: {}".
Result<std::optional<AddonsManifest>> fetch_addons_manifest(const ServiceSettings& settings);

}  // namespace cvx::services::addons

namespace cvx::json {

template <>
struct Reader<services::addons::AddonFileEntry> {
    static services::addons::AddonFileEntry read(const Json& v);
};
template <>
struct Reader<services::addons::AddonManifestEntry> {
    static services::addons::AddonManifestEntry read(const Json& v);
};
template <>
struct Reader<services::addons::AddonsManifest> {
    static services::addons::AddonsManifest read(const Json& v);
};

}  // namespace cvx::json

/*
 * Downloads the addons manifest, checks its signature and turns the signed text into structs, with
 * the JSON shape set by the readers at the end. A fetch first sorts out the replies that count as
 * "not available", which give an empty optional, and only then treats problems as errors. The
 * order after that is fixed: envelope, signature, manifest, so that a fetch interprets the
 * manifest's content only once its signature has been verified.
 */
#include "services/addons/addons_manifest.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/http.hpp"
#include "core/log.hpp"
#include "services/install/manifest.hpp"

namespace cvx::services::addons {

namespace {
constexpr const char* kTarget = "app_lib::services::addons_manifest";
}

Result<AddonsManifest> parse_addons_manifest(std::string_view text) { return json::read_text<AddonsManifest>(text); }

Result<std::optional<AddonsManifest>> fetch_addons_manifest(const ServiceSettings& settings) {
    using None = std::optional<AddonsManifest>;
    http::Options options;
    options.timeout = std::chrono::seconds(15);
    options.ca_file = settings.ca_file;
    auto client = http::Client::create(options);
    if (!client) {
        log::warn(kTarget, "Failed to create HTTP client for addons manifest: {}", client.error());
        return None{};
    }

    http::Request request;
    request.url = fmt::format("{}/manifest/addons", settings.api_base);
    // Capped as the game manifest is; an error page is not read.
    request.max_body = install::kMaxManifestBytes;
    auto reply = http::read_successful(**client, request);
    // Status 0 means that no reply came. A failure with a status is left for later, because the
    // status decides first: with a 500 it is still "not available", with a 200 it becomes the
    // envelope error below.
    if (reply.failure && reply.status == 0) {
        log::warn(kTarget, "Failed to fetch addons manifest (non-fatal): {}", *reply.failure);
        return None{};
    }
    if (reply.status == 404) {
        log::info(kTarget, "Addons manifest not published yet (404)");
        return None{};
    }
    if (reply.status < 200 || reply.status > 299) {
        log::warn(kTarget, "Addons manifest server returned {}", http::status_text(reply.status));
        return None{};
    }
    if (reply.failure) return err(fmt::format("Failed to parse addons manifest envelope: {}", *reply.failure));

    auto envelope = install::parse_envelope(reply.body);
    // Drops the raw body before the manifest is parsed, so that both need not be in memory
    // together. The envelope must therefore own its strings.
    reply.body = std::string();
    if (!envelope) return err(fmt::format("Failed to parse addons manifest envelope: {}", envelope.error()));
    // The signature is checked over the manifest text exactly as it came in the envelope; parsing
    // and writing it out again could change bytes and break the match.
    if (auto verified =
            install::verify_manifest_signature(envelope->manifest_json, envelope->signature, settings.public_key);
        !verified)
        return err(verified.error());
    auto parsed = parse_addons_manifest(envelope->manifest_json);
    if (!parsed) return err(fmt::format("Failed to deserialize addons manifest: {}", parsed.error()));
    return None(std::move(*parsed));
}

}  // namespace cvx::services::addons

namespace cvx::json {

services::addons::AddonFileEntry Reader<services::addons::AddonFileEntry>::read(const Json& v) {
    RecordReader r(v, "AddonFileEntry", 3);
    services::addons::AddonFileEntry e;
    e.path = r.required<std::string>("path");
    e.hash = r.required<std::string>("hash");
    e.size = r.required<std::uint64_t>("size");
    r.finish();
    return e;
}

services::addons::AddonManifestEntry Reader<services::addons::AddonManifestEntry>::read(const Json& v) {
    RecordReader r(v, "AddonManifestEntry", 4);
    services::addons::AddonManifestEntry e;
    e.name = r.required<std::string>("name");
    e.addon_type = r.required<std::string>("addonType");
    // A missing prefix reads as empty and a missing file list as no files, while name and
    // addonType must be present.
    e.prefix = r.optional<std::string>("prefix", std::string());
    e.files = r.optional<std::vector<services::addons::AddonFileEntry>>("files", {});
    r.finish();
    return e;
}

// Unlike an entry's files, the addons list is required: a manifest without it is an error rather
// than an approval of nothing.
services::addons::AddonsManifest Reader<services::addons::AddonsManifest>::read(const Json& v) {
    RecordReader r(v, "AddonsManifest", 3);
    services::addons::AddonsManifest m;
    m.version = r.required<std::string>("version");
    m.published_at = r.required<std::string>("publishedAt");
    m.addons = r.required<std::vector<services::addons::AddonManifestEntry>>("addons");
    r.finish();
    return m;
}

}  // namespace cvx::json

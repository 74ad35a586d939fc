#include "services/install/manifest.hpp"

#include <fmt/format.h>

#include "core/http.hpp"
#include "core/signature.hpp"

namespace cvx::json {

template <>
struct Reader<services::install::ManifestFile> {
    static services::install::ManifestFile read(const Json& v) {
        RecordReader r(v, "ManifestFile", 2);
        services::install::ManifestFile f;
        f.size = r.required<std::uint64_t>("size");
        f.chunks = r.required<std::vector<std::string>>("chunks");
        r.finish();
        return f;
    }
};

template <>
struct Reader<services::install::Manifest> {
    static services::install::Manifest read(const Json& v) {
        RecordReader r(v, "Manifest", 6);
        services::install::Manifest m;
        m.version = r.required<std::string>("version");
        m.published_at = r.optional<std::optional<std::string>>("published_at", std::nullopt);
        m.release_notes = r.optional<std::optional<std::string>>("release_notes", std::nullopt);
        m.file_count = r.optional<std::uint64_t>("file_count", 0);
        m.total_size_bytes = r.optional<std::uint64_t>("total_size_bytes", 0);
        m.files = r.required<std::map<std::string, services::install::ManifestFile>>("files");
        r.finish();
        return m;
    }
};

template <>
struct Reader<services::install::Envelope> {
    static services::install::Envelope read(const Json& v) {
        RecordReader r(v, "ManifestResponse", 2);
        services::install::Envelope e;
        e.manifest_json = r.required<std::string>("manifestJson");
        e.signature = r.required<std::string>("signature");
        r.finish();
        return e;
    }
};

}  // namespace cvx::json

namespace cvx::services::install {

std::uint64_t manifest_total_size(const Manifest& manifest) {
    std::uint64_t total = 0;
    for (const auto& [path, file] : manifest.files) total += file.size;
    return total;
}

ManifestSummary summarize(const Manifest& manifest) {
    return ManifestSummary{manifest.version, manifest_total_size(manifest), manifest.files.size()};
}

json::Json to_json(const ManifestSummary& summary) {
    json::Json j = json::Json::object();
    j["version"] = summary.version;
    j["total_size"] = summary.total_size;
    j["file_count"] = summary.file_count;
    return j;
}

Result<Envelope> parse_envelope(std::string_view body) { return json::read_text<Envelope>(body); }

Result<Manifest> parse_manifest(std::string_view text) { return json::read_text<Manifest>(text); }

Status verify_manifest_signature(std::string_view message, std::string_view signature,
                                 const std::array<std::uint8_t, 32>& public_key) {
    return signature::verify_signed_text(
        message, signature, std::string_view(reinterpret_cast<const char*>(public_key.data()), public_key.size()));
}

std::string manifest_url(std::string_view api_base) { return fmt::format("{}/manifest/latest", api_base); }

Result<Manifest> fetch_signed_manifest(const FetchSettings& settings, const FetchObserver& observer) {
    http::Options options;
    options.timeout = settings.timeout;
    options.ca_file = settings.ca_file;
    auto client = http::Client::create(options);
    if (!client) return err(fmt::format(fmt::runtime(settings.client_error_format), client.error()));

    http::Request request;
    request.url = manifest_url(settings.api_base);
    if (observer) observer(FetchStep::Requesting, request.url);
    // The status decides before the body is looked at, so an error page is
    // never read whole.
    long status = 0;
    std::string body;
    auto sent = (*client)->stream(
        request,
        [&](long s) {
            status = s;
            return s >= 200 && s <= 299;
        },
        [&](std::string_view block) {
            body.append(block);
            return true;
        });
    if (!sent) {
        if (status == 0) return err(fmt::format("Failed to fetch manifest: {}", sent.error()));
        return err(fmt::format("Failed to parse manifest response: {}", sent.error()));
    }
    if (status < 200 || status > 299) return err(fmt::format("Manifest server returned {}", http::status_text(status)));

    auto envelope = parse_envelope(body);
    if (!envelope) return err(fmt::format("Failed to parse manifest response: {}", envelope.error()));
    if (observer) observer(FetchStep::EnvelopeRead, request.url);

    if (auto verified = verify_manifest_signature(envelope->manifest_json, envelope->signature, settings.public_key);
        !verified)
        return err(verified.error());
    if (observer) observer(FetchStep::SignatureVerified, request.url);

    auto parsed = parse_manifest(envelope->manifest_json);
    if (!parsed) return err(fmt::format("Failed to deserialize manifest: {}", parsed.error()));
    return std::move(*parsed);
}

}  // namespace cvx::services::install

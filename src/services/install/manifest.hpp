#pragma once
// The signed game manifest: the release's files, their sizes and the digest of
// every 4 MiB chunk. It travels as JSON text inside a signed envelope and is
// accepted only after its Ed25519 signature checks out against the key built
// into the launcher.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace cvx::services::install {

inline constexpr std::uint64_t kChunkSize = 4194304;
// The largest manifest answer read (a release of 100,000 files makes about
// 11 MiB); a larger one is refused before more of it is held.
inline constexpr std::uint64_t kMaxManifestBytes = 64ull * 1024 * 1024;

struct ManifestFile {
    std::uint64_t size = 0;
    std::vector<std::string> chunks;
};

struct Manifest {
    std::string version;
    std::optional<std::string> published_at;
    std::optional<std::string> release_notes;
    std::uint64_t file_count = 0;
    std::uint64_t total_size_bytes = 0;
    // Keyed by the path as the service spells it. Sorted only so that runs are
    // reproducible; nothing may rely on the order.
    std::map<std::string, ManifestFile> files;
};

// The envelope: the manifest text exactly as signed, and its signature.
struct Envelope {
    std::string manifest_json;
    std::string signature;
};

struct ManifestSummary {
    std::string version;
    std::uint64_t total_size = 0;
    std::uint64_t file_count = 0;
};

// Sum of the sizes of every listed file (the counts inside the manifest are
// not trusted).
std::uint64_t manifest_total_size(const Manifest& manifest);
ManifestSummary summarize(const Manifest& manifest);
json::Json to_json(const ManifestSummary& summary);

// The envelope from a reply body; the error is the JSON reader's description.
Result<Envelope> parse_envelope(std::string_view body);
// The manifest from the signed text; the error is the JSON reader's
// description, or what validate_manifest refuses.
Result<Manifest> parse_manifest(std::string_view text);

// A manifest that does not add up is refused as a whole: a file whose chunks
// do not cover its size exactly (one digest per started 4 MiB), a digest that
// is not 64 hexadecimal digits (a digest becomes part of a request's
// address), a path in the launcher's own folder ".launcher". An upper-case
// digest is well formed; it simply never matches.
Status validate_manifest(const Manifest& manifest);

// Checks `message` against the base64 signature and the built-in key. Errors:
// "Invalid signature base64: {}", "Invalid signature bytes: signature error",
// "Invalid public key: {}", "Manifest signature verification failed".
Status verify_manifest_signature(std::string_view message, std::string_view signature,
                                 const std::array<std::uint8_t, 32>& public_key);

// Where and how a manifest is fetched.
struct FetchSettings {
    std::string api_base;  // ".../api/v1", no trailing slash
    std::array<std::uint8_t, 32> public_key{};
    std::string ca_file;
    std::chrono::milliseconds timeout{30000};
    // The text for a client that cannot be built; {} is the client's description.
    std::string client_error_format = "HTTP client error: {}";
};

// Progress notes of a fetch, for callers that log them.
enum class FetchStep { Requesting, EnvelopeRead, SignatureVerified };
using FetchObserver = std::function<void(FetchStep step, std::string_view url)>;

std::string manifest_url(std::string_view api_base);

// GET {api}/manifest/latest, read the envelope, verify it, read the manifest.
// Every failure is one text: "Failed to fetch manifest: {}", "Manifest server
// returned {}", "Failed to parse manifest response: {}" (also for an answer
// over kMaxManifestBytes), the signature texts, "Failed to deserialize
// manifest: {}".
Result<Manifest> fetch_signed_manifest(const FetchSettings& settings, const FetchObserver& observer = {});

}  // namespace cvx::services::install

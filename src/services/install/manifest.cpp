/*
 * Turns a server's answer into a checked Manifest. fetch_signed_manifest drives the path: it gets
 * the body, parse_envelope splits it into text and signature, verify_manifest_signature checks
 * that exact text, and parse_manifest reads it and ends in validate_manifest. The order matters:
 * the manifest's text is not parsed until its signature has passed. Both parsers first try a quick
 * way for the usual shape and fall back on the general JSON reader for the rest. Faults in the
 * JSON travel as ReadError inside and leave as error results.
 */
#include "services/install/manifest.hpp"

#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/http.hpp"
#include "core/signature.hpp"
#include "services/relative_path.hpp"

namespace cvx::json {

// The general way to read a file entry; parse_manifest comes here for entries that
// take_usual_entry turns down.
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

Result<Envelope> parse_envelope(std::string_view body) {
    // The usual envelope is read the fast way; anything else (a key given
    // twice, the array form, other values, a fault) the general way.
    if (auto members = json::plain_string_object(body)) {
        std::optional<std::string> manifest_json, signature;
        // Keys seen, hashed: an envelope from outside may carry any number of
        // other keys, and comparing each with all before it is quadratic.
        std::unordered_set<std::string_view> seen;
        seen.reserve(members->size());
        bool repeated = false;
        // `seen` holds views into the keys of `members`, so the loop may move the values out but
        // must leave the keys alone.
        for (auto& [key, value] : *members) {
            repeated = !seen.insert(key).second || repeated;
            if (key == "manifestJson") manifest_json = std::move(value);
            if (key == "signature") signature = std::move(value);
        }
        // Any repeated key, even one that is not used here, sends the body to the general reader.
        // That reader parses `body` afresh, so the values already moved out of `members` are no
        // loss.
        if (!repeated && manifest_json && signature) return Envelope{std::move(*manifest_json), std::move(*signature)};
    }
    try {
        json::Json value = json::parse_or_throw(body);
        // The manifest's text is moved out of the value, never copied: it may
        // be most of the answer.
        json::RecordReader r(value, "ManifestResponse", 2);
        Envelope e;
        e.manifest_json = r.take_string("manifestJson");
        e.signature = r.take_string("signature");
        r.finish();
        return e;
    } catch (const json::ReadError& e) {
        return err(e.what());
    }
}

namespace {

bool is_hex_digest(std::string_view digest) {
    if (digest.size() != 64) return false;
    for (char c : digest)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Compares without regard to ASCII case, so ".Launcher" counts as well: on a file system that
// ignores case it would be the same folder. The length test first keeps the index below within
// `component`.
bool is_launcher_folder(std::string_view component) {
    constexpr std::string_view kFolder = ".launcher";
    if (component.size() != kFolder.size()) return false;
    for (std::size_t i = 0; i < kFolder.size(); ++i) {
        char c = component[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kFolder[i]) return false;
    }
    return true;
}

// The first component of a path in the installation's spelling (see
// normalize_relative_path); empty for an absolute path.
std::string_view first_component(std::string_view path) {
    if (!path.empty() && (path.front() == '/' || path.front() == '\\')) return {};
    std::size_t start = 0;
    // Empty and "." parts are skipped, since they do not change where a path leads:
    // ".//./.launcher/x" gives ".launcher". After the last part `start` is one past the size,
    // which ends the loop.
    while (start < path.size()) {
        auto end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        auto part = path.substr(start, end - start);
        if (!part.empty() && part != ".") return part;
        start = end + 1;
    }
    return {};
}

// Keeps an error message short when the manifest holds a huge string where a digest belongs.
std::string shortened(std::string_view text) {
    constexpr std::size_t kMax = 80;
    return text.size() <= kMax ? std::string(text) : std::string(text.substr(0, kMax)) + "...";
}

}  // namespace

// Stops at the first fault found. The map below points at the manifest's own keys, which stay in
// place because the manifest is not changed here.
Status validate_manifest(const Manifest& manifest) {
    // Paths are planned in the installation's spelling, so two spellings of
    // one file would both be written there and neither ever be complete.
    std::unordered_map<std::string, const std::string*> spellings;
    spellings.reserve(manifest.files.size());
    for (const auto& [path, file] : manifest.files) {
        // A path that has no normal form takes no part in the search for duplicates; the checks
        // further down still apply to it.
        if (auto normal = services::normalize_relative_path(path)) {
            // try_emplace keeps the first spelling when the normal form is already there, so the
            // message can name both.
            auto [seen, fresh] = spellings.try_emplace(std::move(*normal), &path);
            if (!fresh) return err(fmt::format("invalid path `{}`: the same file as `{}`", path, *seen->second));
        }
        // Rounds up by looking at the remainder; adding kChunkSize - 1 before dividing could
        // overflow for a size near the 64-bit limit. 4194304 bytes need 1 digest, 4194305 need 2,
        // and an empty file needs none.
        const std::uint64_t needed = file.size / kChunkSize + (file.size % kChunkSize != 0 ? 1 : 0);
        if (file.chunks.size() != needed)
            return err(fmt::format("invalid chunks of `{}`: {} digests for {} bytes, expected {}", path,
                                   file.chunks.size(), file.size, needed));
        for (std::size_t i = 0; i < file.chunks.size(); ++i)
            if (!is_hex_digest(file.chunks[i]))
                return err(fmt::format("invalid digest of chunk {} of `{}`: `{}`, expected 64 hexadecimal digits", i,
                                       path, shortened(file.chunks[i])));
        if (is_launcher_folder(first_component(path)))
            return err(fmt::format("invalid path `{}`: the launcher's own folder .launcher", path));
    }
    return {};
}

namespace {

// The usual shape of a file entry, {"size":N,"chunks":[...]} in either key
// order, read straight from its events; false, with nothing taken, otherwise.
bool take_usual_entry(json::Events& e, ManifestFile& out) {
    using Kind = json::Event::Kind;
    const std::size_t n = e.size();
    // The length test comes first so that e[0] and e[n - 1] exist. With ObjectEnd known to be
    // last, the loop may look at e[i + 1] for each i it visits.
    if (n < 6 || e[0].kind != Kind::ObjectStart || e[n - 1].kind != Kind::ObjectEnd) return false;
    std::optional<std::uint64_t> size;
    std::size_t first_chunk = 0, chunks_end = 0;
    for (std::size_t i = 1; i + 1 < n;) {
        if (e[i].kind != Kind::Key) return false;
        // A second "size" or "chunks" fails its condition and ends in the last branch, so repeated
        // keys are left to the general reader, as are unknown keys and other value types.
        if (!size && e[i].text == "size" && e[i + 1].kind == Kind::Unsigned) {
            size = e[i + 1].unsigned_integer;
            i += 2;
        } else if (!chunks_end && e[i].text == "chunks" && e[i + 1].kind == Kind::ArrayStart) {
            // An ArrayStart at i + 1 cannot be the last event, which is ObjectEnd, so j starts
            // within the list. For {"size":5,"chunks":["a"]} the array starts at event 4,
            // first_chunk is 5 and chunks_end is 6.
            std::size_t j = i + 2;
            while (j + 1 < n && e[j].kind == Kind::String) ++j;
            if (e[j].kind != Kind::ArrayEnd) return false;
            first_chunk = i + 2;
            chunks_end = j;
            i = j + 1;
        } else {
            return false;
        }
    }
    // Zero can stand for "no chunks seen" because a real end index is at least 3. Nothing has been
    // moved out of the events up to here, so after a false the caller can still build the value
    // from them.
    if (!size || !chunks_end) return false;
    out.size = *size;
    out.chunks.clear();
    out.chunks.reserve(chunks_end - first_chunk);
    for (std::size_t j = first_chunk; j < chunks_end; ++j) out.chunks.push_back(std::move(e[j].text));
    return true;
}

}  // namespace

// The two callbacks share `slot`: on_key points it at the entry for a path and on_entry fills that
// entry, so a key has to be reported before its value. Map nodes do not move, so the pointer stays
// good while the table grows.
Result<Manifest> parse_manifest(std::string_view text) {
    Manifest m;
    // The table arrives sorted from the service as a rule, so each entry is
    // placed at the end without a search.
    ManifestFile* slot = nullptr;
    auto files = json::StreamedField::field("files", 5, json::StreamedField::Kind::Map);
    files.on_key = [&](std::string&& path) {
        const auto before = m.files.size();
        // The end hint makes a sorted insert cheap; a path out of order still lands in its right
        // place, at the cost of a search. If the size did not grow, the path was there already,
        // and the false returned below reports the repeat.
        auto it = m.files.try_emplace(m.files.end(), std::move(path));
        slot = &it->second;
        return m.files.size() != before;
    };
    files.on_entry = [&](json::Events& entry) {
        // A badly formed entry makes the general reader throw, which gives the error its
        // description.
        if (!take_usual_entry(entry, *slot)) *slot = json::read<ManifestFile>(json::value_of(entry));
    };
    try {
        json::Json rest = json::parse_streamed(text, files);
        json::RecordReader r(rest, "Manifest", 6);
        m.version = r.required<std::string>("version");
        m.published_at = r.optional<std::optional<std::string>>("published_at", std::nullopt);
        m.release_notes = r.optional<std::optional<std::string>>("release_notes", std::nullopt);
        m.file_count = r.optional<std::uint64_t>("file_count", 0);
        m.total_size_bytes = r.optional<std::uint64_t>("total_size_bytes", 0);
        // The entries themselves went into m.files through the callbacks; what is looked at here
        // is whether "files" was present and was a map.
        auto table = r.required<json::Json>("files");
        if (!table.is_object()) throw json::ReadError(json::invalid_type(table, "a map"));
        files.check();
        r.finish();
    } catch (const json::ReadError& e) {
        return err(e.what());
    }
    // Runs after the whole text is read, because a duplicate spelling can only be found with the
    // other paths at hand.
    if (auto valid = validate_manifest(m); !valid) return err(valid.error());
    return m;
}

Status verify_manifest_signature(std::string_view message, std::string_view signature,
                                 const std::array<std::uint8_t, 32>& public_key) {
    // The key is passed with its length, so a zero byte within it does not cut it short.
    return signature::verify_signed_text(
        message, signature, std::string_view(reinterpret_cast<const char*>(public_key.data()), public_key.size()));
}

std::string manifest_url(std::string_view api_base) { return fmt::format("{}/manifest/latest", api_base); }

// Returns at the first failed step, so the observer hears of a step only once it is reached:
// Requesting before the request, the other two after their step succeeded.
Result<Manifest> fetch_signed_manifest(const FetchSettings& settings, const FetchObserver& observer) {
    http::Options options;
    options.timeout = settings.timeout;
    options.ca_file = settings.ca_file;
    auto client = http::Client::create(options);
    // The format is a setting and cannot be checked at compile time. It must be a valid fmt format
    // that uses at most this one argument, or fmt throws instead of an error being returned.
    if (!client) return err(fmt::format(fmt::runtime(settings.client_error_format), client.error()));

    http::Request request;
    request.url = manifest_url(settings.api_base);
    request.max_body = kMaxManifestBytes;
    if (observer) observer(FetchStep::Requesting, request.url);
    // The status decides before the body is looked at, so an error page is
    // never read.
    auto reply = http::read_successful(**client, request);
    if (reply.failure) {
        // Status 0 means that no HTTP status came back, so the fetch itself failed. With a status,
        // the failure came while the body was read, for instance because it exceeds max_body, and
        // is reported as an unreadable answer.
        if (reply.status == 0) return err(fmt::format("Failed to fetch manifest: {}", *reply.failure));
        return err(fmt::format("Failed to parse manifest response: {}", *reply.failure));
    }
    if (reply.status < 200 || reply.status > 299)
        return err(fmt::format("Manifest server returned {}", http::status_text(reply.status)));

    // The envelope owns its two strings, so the body can be released before they are used.
    auto envelope = parse_envelope(reply.body);
    // From here on only the envelope's texts are needed.
    reply.body = std::string();
    if (!envelope) return err(fmt::format("Failed to parse manifest response: {}", envelope.error()));
    if (observer) observer(FetchStep::EnvelopeRead, request.url);

    // Checks the text as it came out of the envelope. Parsing and writing it again first could
    // change its bytes and make a good signature fail.
    if (auto verified = verify_manifest_signature(envelope->manifest_json, envelope->signature, settings.public_key);
        !verified)
        return err(verified.error());
    if (observer) observer(FetchStep::SignatureVerified, request.url);

    auto parsed = parse_manifest(envelope->manifest_json);
    if (!parsed) return err(fmt::format("Failed to deserialize manifest: {}", parsed.error()));
    return std::move(*parsed);
}

}  // namespace cvx::services::install

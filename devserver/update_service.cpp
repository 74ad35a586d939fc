/*
 * Answers the launcher's update feed and the package downloads its releases point to. A feed
 * request gets the fixed reply if one is set; otherwise, unless the sample is None, it builds and
 * signs an installer, stores it through State::serve() and sends a release with its address, which
 * leads to the package route. Both handlers and the service object share one State, whose mutex
 * guards what can change after construction.
 */
#include "devserver/update_service.hpp"

#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "devserver/sample_update.hpp"
#include "devserver/server.hpp"

namespace cvx::devserver {

namespace {

constexpr const char* kFeedPrefix = "/api/v1/launcher/update/";
constexpr const char* kPackagePrefix = "/api/v1/launcher/package/";
constexpr const char* kTrustedComment = "timestamp:1736942400\tfile:corvantis-launcher-setup\thashed";

struct Package {
    std::string bytes;
    bool content_length = true;
};

}  // namespace

struct UpdateService::State {
    explicit State(MinisignKey k) : key(std::move(k)) {}
    const MinisignKey key;
    mutable std::mutex mu;
    std::string package_base;
    std::map<std::string, Package> packages;
    SampleUpdate published = SampleUpdate::None;
    std::optional<std::pair<int, std::string>> feed_reply;

    // Takes mu itself, so a caller must not hold it. A name already in use gets the new bytes and
    // length setting.
    std::string serve(const std::string& name, std::string bytes, bool content_length) {
        std::lock_guard lock(mu);
        packages[name] = Package{std::move(bytes), content_length};
        return package_base + "/" + name;
    }
};

// Matches exactly, case included. An unknown name gives nullopt, which a caller can tell from the
// valid sample "none".
std::optional<SampleUpdate> parse_sample_update(std::string_view name) {
    if (name == "none") return SampleUpdate::None;
    if (name == "newer") return SampleUpdate::Newer;
    if (name == "equal") return SampleUpdate::Equal;
    if (name == "bad-signature") return SampleUpdate::BadSignature;
    if (name == "wrong-key-id") return SampleUpdate::WrongKeyId;
    if (name == "no-content-length") return SampleUpdate::NoContentLength;
    return std::nullopt;
}

UpdateService::UpdateService(Server& server, std::optional<MinisignKey> key)
    : state_(std::make_shared<State>(key ? std::move(*key) : MinisignKey::generate())) {
    state_->package_base = server.api_base() + "/launcher/package";
    // The handlers capture this copy of the pointer rather than the service object, which may be
    // destroyed before them.
    auto state = state_;

    server.api().add_prefix("GET", kFeedPrefix, [state](const Request&) {
        std::unique_lock lock(state->mu);
        // A fixed reply wins over the published sample, even None.
        if (state->feed_reply) {
            Response r = Response::text(state->feed_reply->first, state->feed_reply->second, "application/json");
            return r;
        }
        const SampleUpdate sample = state->published;
        // serve() below locks the same non-recursive mutex, so keeping it here would deadlock.
        // Signing also runs outside the lock this way.
        lock.unlock();
        if (sample == SampleUpdate::None) return Response::text(204, "");

        const std::string version =
            sample == SampleUpdate::Equal ? sample::kLauncherVersion : sample::kNewerLauncherVersion;
        // The suffix gives the unsized package an entry of its own; under the plain name it would
        // replace the one Newer serves for the same version.
        const std::string name = fmt::format("corvantis-launcher-{}-setup{}", version,
                                             sample == SampleUpdate::NoContentLength ? "-unsized" : "");
        const std::string installer = sample_installer(version);
        std::string signature;
        switch (sample) {
            case SampleUpdate::BadSignature:
                // Signs the installer with one extra byte, so the signature does not match the
                // bytes served.
                signature = state->key.sign_base64(installer + "\n", kTrustedComment);
                break;
            case SampleUpdate::WrongKeyId:
                // The key is generated for this one reply, so it is not the one
                // public_key_base64() gives out.
                signature = MinisignKey::generate().sign_base64(installer, kTrustedComment);
                break;
            default: signature = state->key.sign_base64(installer, kTrustedComment); break;
        }
        // Stored before the reply goes out, so the package is there when the launcher asks for it.
        const std::string url = state->serve(name, installer, sample != SampleUpdate::NoContentLength);
        return Response::text(200, release_json(version, url, signature), "application/json");
    });

    server.api().add_prefix("GET", kPackagePrefix, [state](const Request& req) {
        // Held until the response is built, since serve() may replace the entry from another
        // thread.
        std::lock_guard lock(state->mu);
        auto it = state->packages.find(req.rest);
        if (it == state->packages.end()) return Response::error(404, "Package not found");
        Response r = Response::bytes(it->second.bytes);
        r.close_delimited = !it->second.content_length;
        return r;
    });
}

const MinisignKey& UpdateService::key() const { return state_->key; }

std::string UpdateService::public_key_base64() const { return state_->key.public_key_base64(); }

void UpdateService::publish(SampleUpdate sample) {
    std::lock_guard lock(state_->mu);
    state_->published = sample;
    // Dropping the fixed reply puts the feed back on samples.
    state_->feed_reply.reset();
}

void UpdateService::set_feed_reply(int status, std::string body) {
    std::lock_guard lock(state_->mu);
    state_->feed_reply.emplace(status, std::move(body));
}

std::string UpdateService::serve_package(const std::string& name, std::string bytes, bool content_length) {
    return state_->serve(name, std::move(bytes), content_length);
}

std::string UpdateService::package_url(const std::string& name) const {
    std::lock_guard lock(state_->mu);
    return state_->package_base + "/" + name;
}

// Changes the addresses built from now on; the package route itself stays at kPackagePrefix.
void UpdateService::set_package_base(std::string base) {
    std::lock_guard lock(state_->mu);
    state_->package_base = std::move(base);
}

std::string release_json(std::string_view version, const std::string& url, const std::string& signature) {
    // The ordered type writes the fields in the order they are set here, where plain json would
    // sort them by name.
    nlohmann::ordered_json r;
    r["version"] = version;
    r["notes"] = fmt::format("Corvantis launcher {}: a sample release of the stand-in.", version);
    r["pub_date"] = "2025-01-15T12:00:00Z";
    r["url"] = url;
    r["signature"] = signature;
    return r.dump();
}

}  // namespace cvx::devserver

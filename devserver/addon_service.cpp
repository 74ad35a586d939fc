/*
 * Serves the curated addon list, the signed addons manifest and the addon files from one shared,
 * locked state. The constructor fills that state with sample data and registers the routes, and
 * the setters replace parts of it while the server runs. Handlers read the state on every request,
 * so a change shows in the next reply.
 */
#include "devserver/addon_service.hpp"

#include <map>
#include <mutex>

#include "devserver/routes.hpp"
#include "devserver/server.hpp"
#include "devserver/text.hpp"

namespace cvx::devserver {

namespace {

// Needed on the GET reply as well as on the OPTIONS one: a browser checks the origin header on the
// actual response too, not just on the preflight.
void add_cors(Response& r) {
    r.headers.emplace_back("Access-Control-Allow-Origin", "*");
    r.headers.emplace_back("Access-Control-Allow-Methods", "GET, OPTIONS");
    r.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
}

}  // namespace

// Held by shared_ptr and copied into the route handlers, so it stays alive for them even after the
// AddonService is gone. mu guards all the other fields.
struct AddonService::State {
    mutable std::mutex mu;
    std::string curated_body;
    std::optional<AddonRelease> release;
    std::optional<std::string> manifest_text;
    std::map<std::string, std::string> extra_files;
};

// An empty list gives [] rather than null, because the array is created explicitly.
nlohmann::ordered_json curated_json(const std::vector<CuratedAddon>& list) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& a : list) {
        nlohmann::ordered_json e;
        e["name"] = a.name;
        e["addonType"] = a.addon_type;
        e["description"] = a.description;
        e["version"] = a.version;
        e["defaultEnabled"] = a.default_enabled;
        out.push_back(std::move(e));
    }
    return out;
}

std::string addons_manifest_text(const AddonRelease& release) {
    nlohmann::ordered_json m;
    m["version"] = release.version;
    m["publishedAt"] = release.published_at;
    auto addons = nlohmann::ordered_json::array();
    for (const auto& p : release.packages) {
        nlohmann::ordered_json e;
        e["name"] = p.name;
        e["addonType"] = p.addon_type;
        e["prefix"] = p.prefix;
        auto files = nlohmann::ordered_json::array();
        for (const auto& f : p.files) {
            nlohmann::ordered_json fe;
            fe["path"] = f.path;
            // Hash and size are computed from the content on each call, so a manifest built from a
            // release always describes that release's current bytes.
            fe["hash"] = sha256_hex(f.content);
            fe["size"] = f.content.size();
            files.push_back(std::move(fe));
        }
        e["files"] = std::move(files);
        addons.push_back(std::move(e));
    }
    m["addons"] = std::move(addons);
    return m.dump();
}

AddonService::AddonService(Server& server) : state_(std::make_shared<State>()) {
    state_->curated_body = curated_json(sample_curated_addons()).dump();
    state_->release = sample_addon_release();
    auto state = state_;

    server.api().add("GET", "/api/v1/extensions/curated", [state](const Request&) {
        // The body is kept as ready text, so this route sends whatever set_curated_body() stored,
        // valid JSON or not.
        std::lock_guard lock(state->mu);
        Response r = Response::text(200, state->curated_body, "application/json");
        add_cors(r);
        return r;
    });
    server.api().add("OPTIONS", "/api/v1/extensions/curated", [](const Request&) {
        Response r = Response::text(204, "");
        add_cors(r);
        return r;
    });

    // Holds server by reference for its signer, so the server must outlive this handler.
    server.api().add("GET", "/api/v1/manifest/addons", [state, &server](const Request& req) {
        std::string text;
        {
            // The lock covers only building or copying the text and is released before signing. An
            // explicit manifest text wins over the release; with neither set, the route answers
            // 404.
            std::lock_guard lock(state->mu);
            if (state->manifest_text) text = *state->manifest_text;
            else if (state->release) text = addons_manifest_text(*state->release);
            else return Response::error(404, "Addons manifest not published");
        }
        return signed_envelope(server.signer(), std::move(text), req.fault);
    });

    // Addon files by their manifest path; the chunk route's longer prefix
    // keeps /chunks/ for itself.
    server.download().add_prefix("GET", "/", [state](const Request& req) {
        // Drops the leading slash, since stored paths have none: a request for /a/b.lua looks up
        // a/b.lua.
        const std::string path = req.path.substr(1);
        std::lock_guard lock(state->mu);
        // Checked before the release, so serve_file() can replace a release file's bytes while the
        // generated manifest keeps the hash of the release's own content.
        if (auto it = state->extra_files.find(path); it != state->extra_files.end())
            return Response::bytes(it->second);
        if (state->release)
            for (const auto& p : state->release->packages)
                for (const auto& f : p.files)
                    if (f.path == path) return Response::bytes(f.content);
        return Response::error(404, "Not Found");
    });
}

// Takes no lock itself; set_curated_body() does, and the mutex is not recursive.
void AddonService::set_curated(const std::vector<CuratedAddon>& list) { set_curated_body(curated_json(list).dump()); }

void AddonService::set_curated_body(std::string body) {
    std::lock_guard lock(state_->mu);
    state_->curated_body = std::move(body);
}

// None withdraws the release: its files answer 404 unless serve_file() supplied them, and so does
// the manifest unless a text is set.
void AddonService::set_release(std::optional<AddonRelease> release) {
    std::lock_guard lock(state_->mu);
    state_->release = std::move(release);
}

// None drops the override, and the manifest is again generated from the release.
void AddonService::set_manifest_text(std::optional<std::string> text) {
    std::lock_guard lock(state_->mu);
    state_->manifest_text = std::move(text);
}

void AddonService::serve_file(const std::string& path, std::string content) {
    std::lock_guard lock(state_->mu);
    state_->extra_files[path] = std::move(content);
}

// Returns a copy, so the caller can edit it without the lock and hand it back through
// set_release().
std::optional<AddonRelease> AddonService::release() const {
    std::lock_guard lock(state_->mu);
    return state_->release;
}

}  // namespace cvx::devserver

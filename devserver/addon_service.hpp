#pragma once
// The service's addon routes: the curated catalogue (GET /api/v1/extensions/
// curated, with CORS headers since the page fetches it directly), the signed
// addons manifest (GET /api/v1/manifest/addons) and the addon files on the
// download host, by their manifest path.
//
//   cvx::devserver::AddonService addons(server);  // serves the samples
//   addons.set_release(std::nullopt);             // manifest answers 404
//
// The routes keep the service's state alive, so the object may go before the
// server does.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devserver/sample_addons.hpp"

namespace cvx::devserver {

class Server;

// The catalogue as the service sends it (camelCase keys).
nlohmann::ordered_json curated_json(const std::vector<CuratedAddon>& list);
// The manifest's text as signed (camelCase keys, no white space).
std::string addons_manifest_text(const AddonRelease& release);

class AddonService {
public:
    explicit AddonService(Server& server);

    void set_curated(const std::vector<CuratedAddon>& list);
    // Sends these bytes as the catalogue, whatever they hold.
    void set_curated_body(std::string body);
    // None: the manifest is not published (404).
    void set_release(std::optional<AddonRelease> release);
    // Signs and sends this text as the manifest, in place of the release's.
    void set_manifest_text(std::optional<std::string> text);
    // Serves `content` at a download-host path, besides the release's files.
    void serve_file(const std::string& path, std::string content);

    std::optional<AddonRelease> release() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace cvx::devserver

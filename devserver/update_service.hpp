#pragma once
// The launcher update feed of the stand-in: GET /api/v1/launcher/update/
// <target>/<arch>/<current_version> answers the release it publishes (204
// when none), and GET /api/v1/launcher/package/<name> serves the packages,
// signed with the service's minisign key.
//
//   cvx::devserver::UpdateService updates(server);
//   updates.publish(cvx::devserver::SampleUpdate::Newer);
//   ... configure the launcher with updates.public_key_base64() ...
//
// The routes keep the service's state alive, so the object may go before the
// server does.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "devserver/minisign_key.hpp"

namespace cvx::devserver {

class Server;

enum class SampleUpdate {
    None,             // the feed answers 204
    Newer,            // a newer release, correctly signed
    Equal,            // a release of the launcher's own version, correctly signed
    BadSignature,     // a newer release whose signature is of other bytes
    WrongKeyId,       // a newer release signed by another key
    NoContentLength,  // Newer, its package sent without Content-Length
};

// "none", "newer", "equal", "bad-signature", "wrong-key-id", "no-content-length"
std::optional<SampleUpdate> parse_sample_update(std::string_view name);

// The feed reply of a release: version, notes, pub_date, url, signature.
std::string release_json(std::string_view version, const std::string& url, const std::string& signature);

class UpdateService {
public:
    // A fresh key when none is given.
    explicit UpdateService(Server& server, std::optional<MinisignKey> key = std::nullopt);

    const MinisignKey& key() const;
    // What the launcher is configured with.
    std::string public_key_base64() const;

    // What the feed offers from now on.
    void publish(SampleUpdate sample);
    // The feed answers this status and body instead, whatever is published.
    void set_feed_reply(int status, std::string body);
    // Serves `bytes` at package/<name>; with `content_length` false the
    // body ends with the connection instead. Returns its address.
    std::string serve_package(const std::string& name, std::string bytes, bool content_length = true);
    // The address of package/<name>. Packages are named under the API host
    // unless another base is set (such as a relay in front of it).
    std::string package_url(const std::string& name) const;
    void set_package_base(std::string base);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace cvx::devserver

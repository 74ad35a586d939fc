#pragma once
// The launcher's self-updater: set up from the configuration's "updater"
// entry, it asks the feed for a newer release, downloads that release's
// package into memory while reporting each fragment, verifies its minisign
// signature and hands it to the install step. Nothing is written or started
// before the signature has been verified.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/semver.hpp"
#include "services/update/feed.hpp"
#include "services/update/installer.hpp"

namespace cvx::services::update {

// Bounds of the feed request and the package download, so that a stalled
// service cannot hold the launcher (or the hidden update run) for ever and a
// package cannot fill the memory.
struct Limits {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    // Nothing received for this long, while waiting for the answer or within
    // the body, ends the request.
    std::chrono::seconds stall_limit{60};
    // The whole feed request.
    std::chrono::milliseconds feed_timeout{std::chrono::seconds(60)};
    // The whole package download, so that a host that trickles a byte now
    // and then cannot keep the hidden update run alive. Half an hour takes a
    // package of 50 MiB at under 250 kbit/s.
    std::chrono::milliseconds package_timeout{std::chrono::minutes(30)};
    std::uint64_t max_feed_bytes = 1024 * 1024;
    std::uint64_t max_package_bytes = 256ull * 1024 * 1024;
    // The clocks that time the stall limit, one per request (see
    // http::Options); empty: the steady clock.
    std::function<http::StallClock()> stall_clocks;
};

// How the feed and the package are requested.
struct RequestSettings {
    Limits limits;
    std::string ca_file;  // empty: the system's trusted certificates
};

// A release that a check found newer than the running launcher, with all
// that its download and install need.
struct UpdateOffer {
    std::string version;  // as rendered from the feed's version
    std::string notes;
    std::optional<std::string> date;
    std::string download_url;
    std::string signature;  // base64 of the signature file
    std::string current_version;
    std::string public_key;  // base64 of the public-key file
    std::string install_mode;
    RequestSettings request;
};

// What the running launcher is and how it asks.
struct UpdaterEnvironment {
    FeedTarget target;
    RequestSettings request;
};

class Updater {
public:
    // Reads `endpoints` (at least one), `pubkey` (base64 of a minisign
    // public-key file) and `windows` → `installMode` (default "passive") from
    // the entry. The error names what is missing or unusable.
    static Result<Updater> setup(const json::Json& entry, UpdaterEnvironment environment);

    // Asks each endpoint in turn until one answers. None: the feed answered
    // 204, or its release is not newer than the running version.
    Result<std::optional<UpdateOffer>> check() const;

    const std::vector<std::string>& endpoints() const { return endpoints_; }

private:
    Updater() = default;
    Result<std::optional<UpdateOffer>> check_endpoint(const std::string& endpoint) const;

    std::vector<std::string> endpoints_;
    std::string public_key_;
    std::string install_mode_;
    UpdaterEnvironment environment_;
};

// Called for each fragment of the package with its length and the total
// length the response states (none when it states none).
using FragmentCallback = std::function<void(std::uint64_t chunk_length, std::optional<std::uint64_t> content_length)>;
// Called once when the package body has ended.
using FinishCallback = std::function<void()>;

// Downloads the package whole into memory. Fails on a status outside 200 to
// 299 ("Download request failed with status: {}"), a broken transfer, a
// stall, a download that outlasts its time limit, or a package larger than
// the limit.
Result<std::string> download_package(const UpdateOffer& offer, const FragmentCallback& on_fragment,
                                     const FinishCallback& on_finish);

// Checks the package against the offer's signature and public key.
Status verify_package(const UpdateOffer& offer, std::string_view package);

// Download, verification, install: the install step ends the process, so on
// success this returns only where ending the process returns (tests).
Status download_and_install(const UpdateOffer& offer, const FragmentCallback& on_fragment,
                            const FinishCallback& on_finish, const InstallStep& install);

}  // namespace cvx::services::update

/*
 * Takes an update from configuration to a running installer. Updater::setup validates the
 * settings, and check asks the feed endpoints and gives an offer if a newer release exists. The
 * offer carries the public key, install mode and request settings with it, so the functions after
 * it need no Updater. download_and_install then fetches the package into memory, verifies its
 * signature and hands it to install_package, stopping at the first step that fails.
 */
#include "services/update/updater.hpp"

#include <fmt/format.h>

#include "core/http.hpp"
#include "core/minisign.hpp"

namespace cvx::services::update {

namespace {

Result<std::unique_ptr<http::Client>> client_for(const RequestSettings& request, std::chrono::milliseconds timeout) {
    http::Options options;
    options.connect_timeout = request.limits.connect_timeout;
    options.stall_limit = request.limits.stall_limit;
    options.stall_clocks = request.limits.stall_clocks;
    // The limit for the whole transfer is the caller's choice, since the feed and the package have
    // different ones; the other limits are shared.
    options.timeout = timeout;
    options.ca_file = request.ca_file;
    return http::Client::create(options);
}

// "30 min", "2 s", "1500 ms".
std::string duration_text(std::chrono::milliseconds d) {
    // The largest unit that divides evenly wins: 120000 ms gives "2 min", 90000 ms gives "90 s".
    if (d.count() % 60000 == 0) return fmt::format("{} min", d.count() / 60000);
    if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
    return fmt::format("{} ms", d.count());
}

bool success(long status) { return status >= 200 && status <= 299; }

}  // namespace

Result<Updater> Updater::setup(const json::Json& entry, UpdaterEnvironment environment) {
    if (!entry.is_object()) return err("the updater is not configured");
    Updater u;
    // A missing "endpoints", or one that is not an array, is caught by the check for an empty list
    // below, while a wrong element inside the array has its own error.
    if (auto it = entry.find("endpoints"); it != entry.end() && it->is_array()) {
        for (const auto& e : *it) {
            if (!e.is_string()) return err("an update endpoint is not a text");
            u.endpoints_.push_back(e.get<std::string>());
        }
    }
    if (u.endpoints_.empty()) return err("no update endpoint is configured");

    auto key = entry.find("pubkey");
    if (key == entry.end() || !key->is_string() || key->get<std::string>().empty())
        return err("no update public key is configured");
    u.public_key_ = key->get<std::string>();
    // The decoded key is thrown away; this is a test, so that a bad key shows up at setup and not
    // after a download. The text is kept, and verify_package decodes it again.
    if (auto decoded = minisign::decode_public_key(u.public_key_); !decoded)
        return err(fmt::format("the update public key is unusable: {}", decoded.error()));

    // Stays in force when "windows" is missing or not an object, or has no "installMode".
    u.install_mode_ = "passive";
    if (auto windows = entry.find("windows"); windows != entry.end() && windows->is_object()) {
        if (auto mode = windows->find("installMode"); mode != windows->end()) {
            if (!mode->is_string()) return err("the install mode is not a text");
            u.install_mode_ = mode->get<std::string>();
        }
    }
    if (!install_mode_arguments(u.install_mode_)) return err(fmt::format("unknown install mode `{}`", u.install_mode_));
    u.environment_ = std::move(environment);
    return u;
}

Result<std::optional<UpdateOffer>> Updater::check() const {
    std::string last_error;
    // Endpoints are tried in order and the first usable answer decides, including the answer that
    // there is no update. Errors move on to the next endpoint, and if all fail the caller sees the
    // last error. setup refuses an empty list, so there is one to show.
    for (const auto& endpoint : endpoints_) {
        auto result = check_endpoint(endpoint);
        if (result) return result;
        last_error = result.error();
    }
    return err(last_error);
}

Result<std::optional<UpdateOffer>> Updater::check_endpoint(const std::string& endpoint) const {
    const RequestSettings& settings = environment_.request;
    auto client = client_for(settings, settings.limits.feed_timeout);
    if (!client) return err(fmt::format("failed to create an HTTP client: {}", client.error()));

    http::Request request;
    request.url = feed_url(endpoint, environment_.target);
    request.headers = {{"Accept", "application/json"}};
    long status = 0;
    std::string body;
    bool too_large = false;
    // The status callback runs first and can decline the body. Both callbacks stop the transfer by
    // returning false; status and too_large are examined after the test of `sent`, so such a stop
    // must not come back as a failure, or its specific message would be lost.
    auto sent = (*client)->stream(
        request,
        [&](long s) {
            status = s;
            return success(s) && s != 204;
        },
        [&](std::string_view block) {
            // Tested before appending, so the body cannot outgrow the limit: with a limit of 100
            // and 90 bytes held, a block of 10 is taken and one of 11 is refused.
            if (body.size() + block.size() > settings.limits.max_feed_bytes) {
                too_large = true;
                return false;
            }
            body.append(block);
            return true;
        });
    if (!sent) return err(fmt::format("the update feed request failed: {}", sent.error()));
    // 204 is also a success status, so it must be handled before the reply is parsed: it means no
    // update, and its body was not read.
    if (status == 204) return std::optional<UpdateOffer>{};
    if (!success(status)) return err(fmt::format("the update feed answered {}", http::status_text(status)));
    if (too_large)
        return err(fmt::format("the update feed's reply is larger than {} bytes", settings.limits.max_feed_bytes));

    const std::string platform_key = fmt::format("{}-{}", environment_.target.target, environment_.target.arch);
    auto release = parse_release(body, platform_key);
    if (!release) return err(release.error());
    // An equal or older release is no update: running 1.3.0, a feed that names 1.3.0 or 1.2.0
    // gives an empty offer, not an error.
    if (semver::precedence(release->version, environment_.target.current_version) <= 0)
        return std::optional<UpdateOffer>{};

    UpdateOffer offer;
    offer.version = release->version.to_string();
    offer.notes = std::move(release->notes);
    offer.date = std::move(release->date);
    offer.download_url = std::move(release->url);
    offer.signature = std::move(release->signature);
    offer.current_version = environment_.target.current_version.to_string();
    offer.public_key = public_key_;
    offer.install_mode = install_mode_;
    offer.request = settings;
    return std::optional<UpdateOffer>(std::move(offer));
}

Result<std::string> download_package(const UpdateOffer& offer, const FragmentCallback& on_fragment,
                                     const FinishCallback& on_finish) {
    const Limits& limits = offer.request.limits;
    auto client = client_for(offer.request, limits.package_timeout);
    if (!client) return err(fmt::format("failed to create an HTTP client: {}", client.error()));

    http::Request request;
    request.url = offer.download_url;
    request.headers = {{"Accept", "application/octet-stream"}};
    long status = 0;
    std::optional<std::uint64_t> content_length;
    std::string package;
    bool too_large = false;
    const auto started = std::chrono::steady_clock::now();
    auto sent = (*client)->stream(
        request,
        [&](long s) {
            status = s;
            // The body of an error answer is not fetched; the status is reported after the
            // transfer.
            if (!success(s)) return false;
            if (auto length = http::find_header((*client)->last_response_headers(), "Content-Length"))
                content_length = http::parse_content_length(*length);
            // A stated size beyond the limit is refused before any of it arrives.
            if (content_length && *content_length > limits.max_package_bytes) too_large = true;
            return !too_large;
        },
        [&](std::string_view block) {
            // Still needed after the check of the stated size, because the header may be absent or
            // not match what arrives.
            if (package.size() + block.size() > limits.max_package_bytes) {
                too_large = true;
                return false;
            }
            package.append(block);
            // Passes the size of this block, not the running total, so the receiver has to add
            // them up. The second argument is empty while no total size is known.
            if (on_fragment) on_fragment(block.size(), content_length);
            return true;
        });
    // For example, with a limit of 30 min, a failure after 1799999.5 ms is reported as the time
    // limit, since the added millisecond carries it past 1800000.
    if (!sent) {
        // curl counts whole milliseconds and may end the transfer a fraction
        // of one before the limit as this clock sees it.
        if (std::chrono::steady_clock::now() - started + std::chrono::milliseconds(1) >= limits.package_timeout)
            return err(fmt::format("the package download did not finish within the {} allowed ({} bytes received): {}",
                                   duration_text(limits.package_timeout), package.size(), sent.error()));
        return err(fmt::format("the package download failed: {}", sent.error()));
    }
    if (!success(status)) return err(fmt::format("Download request failed with status: {}", http::status_text(status)));
    if (too_large) return err(fmt::format("the package is larger than the {} bytes allowed", limits.max_package_bytes));
    // Tells that all bytes have arrived; the signature has not been checked at this point.
    if (on_finish) on_finish();
    return package;
}

Status verify_package(const UpdateOffer& offer, std::string_view package) {
    auto key = minisign::decode_public_key(offer.public_key);
    if (!key) return err(fmt::format("the update public key is unusable: {}", key.error()));
    auto signature = minisign::decode_signature(offer.signature);
    if (!signature) return err(fmt::format("the package signature cannot be read: {}", signature.error()));
    if (auto verified = minisign::verify(*key, package, *signature); !verified)
        return err(fmt::format("the package signature is not valid: {}", verified.error()));
    return {};
}

Status download_and_install(const UpdateOffer& offer, const FragmentCallback& on_fragment,
                            const FinishCallback& on_finish, const InstallStep& install) {
    auto package = download_package(offer, on_fragment, on_finish);
    if (!package) return err(package.error());
    // Must stay between download and install: until it passes, the package exists in memory only
    // and nothing has been written or started.
    if (auto verified = verify_package(offer, *package); !verified) return verified;
    return install_package(install, offer.install_mode, *package);
}

}  // namespace cvx::services::update

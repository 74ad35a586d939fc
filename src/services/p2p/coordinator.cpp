/*
 * Talks to the coordinator over HTTP: it registers a peer, sends its heartbeats, unregisters it
 * and asks which peers hold given files. A call builds a request, and CoordinatorClient::read
 * sends it on a client borrowed from the pool. For all but unregistering, read_reply then turns
 * the answer into a parsed record or an error text worded for that kind of request. The pool of
 * idle clients is the state that calls share, guarded by its own mutex, so calls running at once
 * each hold a client of their own.
 */
#include "services/p2p/coordinator.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"

namespace cvx::json {

// The Reader specialisations stand ahead of the parse functions because C++ wants a specialisation
// declared before the first use that would instantiate it.
template <>
struct Reader<p2p::PeerRegistrationResult> {
    static p2p::PeerRegistrationResult read(const Json& v) {
        RecordReader r(v, "PeerRegistrationResult", 3);
        p2p::PeerRegistrationResult out;
        out.peer_id = r.required<std::string>("peerId");
        out.heartbeat_interval = r.required<std::uint32_t>("heartbeatInterval");
        out.enabled = r.required<bool>("enabled");
        r.finish();
        return out;
    }
};

template <>
struct Reader<p2p::HeartbeatResult> {
    static p2p::HeartbeatResult read(const Json& v) {
        RecordReader r(v, "HeartbeatResult", 2);
        p2p::HeartbeatResult out;
        out.ok = r.required<bool>("ok");
        out.enabled = r.required<bool>("enabled");
        r.finish();
        return out;
    }
};

template <>
struct Reader<p2p::PeerQueryResult> {
    static p2p::PeerQueryResult read(const Json& v) {
        RecordReader r(v, "PeerQueryResult", 5);
        p2p::PeerQueryResult out;
        out.peer_id = r.required<std::string>("peerId");
        out.ip = r.required<std::string>("ip");
        out.port = r.required<std::uint16_t>("port");
        out.files = r.required<std::vector<std::string>>("files");
        out.speed = r.required<std::uint32_t>("speed");
        r.finish();
        return out;
    }
};

}  // namespace cvx::json

namespace cvx::p2p {

namespace {

constexpr const char* kTarget = "app_lib::services::p2p::coordinator";

// The texts of one request kind, in the order the failures can happen.
struct Texts {
    // Each text is used as a run-time format string, which the compiler cannot check, so it must
    // keep exactly one {} for the single argument read_reply passes.
    const char* send_failed;
    const char* bad_status;
    const char* unreadable;
};
constexpr Texts kRegisterTexts{"Coordinator register failed: {}", "Coordinator register returned HTTP {}",
                               "Failed to parse register response: {}"};
constexpr Texts kHeartbeatTexts{"Coordinator heartbeat failed: {}", "Coordinator heartbeat returned HTTP {}",
                                "Failed to parse heartbeat response: {}"};
constexpr Texts kQueryTexts{"Coordinator query failed: {}", "Coordinator query returned HTTP {}",
                            "Failed to parse query response: {}"};

std::string strip_trailing_slashes(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// Leaves the limit on the reply's size unset; CoordinatorClient::read fills it in for every
// request.
http::Request json_post(std::string url, std::string body, std::chrono::milliseconds timeout) {
    http::Request request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
    request.timeout = timeout;
    return request;
}

}  // namespace

// This and the two parsers below are passed to read_reply as plain function pointers, from which
// it deduces its result type.
Result<PeerRegistrationResult> parse_registration_reply(std::string_view body) {
    return json::read_text<PeerRegistrationResult>(body);
}

Result<HeartbeatResult> parse_heartbeat_reply(std::string_view body) { return json::read_text<HeartbeatResult>(body); }

Result<std::vector<PeerQueryResult>> parse_query_reply(std::string_view body) {
    return json::read_text<std::vector<PeerQueryResult>>(body);
}

std::string to_body(const PeerRegistrationRequest& request) {
    json::Json j = json::Json::object();
    j["manifestVersion"] = request.manifest_version;
    j["files"] = request.files;
    j["listenPort"] = request.listen_port;
    j["estimatedSpeedMbps"] = request.estimated_speed_mbps;
    // Without an id the key is left out altogether, not sent as null.
    if (request.peer_id) j["peerId"] = *request.peer_id;
    return json::dump_compact(j);
}

std::string to_body(const HeartbeatRequest& request) {
    json::Json j = json::Json::object();
    j["peerId"] = request.peer_id;
    j["uploadBytes"] = request.upload_bytes;
    return json::dump_compact(j);
}

std::string unregister_body(std::string_view peer_id) {
    json::Json j = json::Json::object();
    j["peer_id"] = std::string(peer_id);
    return json::dump_compact(j);
}

// The to_json functions write the same keys the Readers above require, so a key renamed in one has
// to be renamed in the other.
json::Json to_json(const PeerRegistrationResult& r) {
    return json::Json{{"peerId", r.peer_id}, {"heartbeatInterval", r.heartbeat_interval}, {"enabled", r.enabled}};
}

json::Json to_json(const HeartbeatResult& r) { return json::Json{{"ok", r.ok}, {"enabled", r.enabled}}; }

json::Json to_json(const PeerQueryResult& r) {
    return json::Json{{"peerId", r.peer_id}, {"ip", r.ip}, {"port", r.port}, {"files", r.files}, {"speed", r.speed}};
}

std::string query_url(std::string_view base_url, const std::vector<std::string>& files, std::string_view peer_id) {
    // Each path is encoded on its own, so a ',' inside a path cannot be taken
    // for the separator.
    std::string joined;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i > 0) joined += ',';
        joined += text::percent_encode(files[i]);
    }
    // Files "a" and "b" with peer "p" give "/query?files=a,b&peerId=p" after the base; an empty
    // list still sends "files=" with nothing after it.
    return fmt::format("{}/query?files={}&peerId={}", base_url, joined, text::percent_encode(peer_id));
}

// Hands out an idle client or makes a new one, and gives null only when creation fails both with
// and without the overall timeout. The lock covers just the look at the idle list, so making a
// client does not hold up other requests.
std::unique_ptr<http::Client> CoordinatorClient::Pool::take() {
    {
        std::lock_guard lock(mu_);
        if (!idle_.empty()) {
            // The client given back last goes out first, as its connection is the likeliest to be
            // still open.
            auto client = std::move(idle_.back());
            idle_.pop_back();
            return client;
        }
    }
    http::Options options;
    options.timeout = std::chrono::milliseconds(kClientTimeout);
    options.ca_file = ca_file_;
    if (auto client = http::Client::create(options)) return std::move(*client);
    // Every request sets its own timeout, so a client without the overall
    // one still has its requests bounded.
    http::Options plain;
    plain.ca_file = ca_file_;
    if (auto client = http::Client::create(plain)) return std::move(*client);
    return nullptr;
}

// There is no upper limit here, but a client is made only when none is idle, so the list never
// outgrows the largest number of requests that ran at once.
void CoordinatorClient::Pool::give_back(std::unique_ptr<http::Client> client) {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(client));
}

CoordinatorClient::CoordinatorClient(std::string base_url, std::string ca_file)
    : base_url_(strip_trailing_slashes(std::move(base_url))), pool_(std::make_shared<Pool>(std::move(ca_file))) {}

// Borrows a client for one request and gives it back only after a success; otherwise the
// unique_ptr destroys it on return, and a later request makes a fresh one if none is idle.
http::SuccessfulRead CoordinatorClient::read(http::Request request, std::uint64_t cap) const {
    auto client = pool_->take();
    // Status 0 marks a request that got no answer, so callers report this like any other failed
    // send.
    if (!client) return {0, {}, "the HTTP library could not create a connection handle"};
    request.max_body = cap;
    auto reply = http::read_successful(*client, request);
    // A reply given up half way leaves its connection unusable.
    if (!reply.failure) pool_->give_back(std::move(client));
    return reply;
}

namespace {

// The order of the checks decides which text the caller sees: no answer, then a status outside 200
// to 299, then a body that broke off or could not be parsed.
template <class T>
Result<T> read_reply(const http::SuccessfulRead& response, const Texts& texts,
                     Result<T> (*parse)(std::string_view)) {
    if (response.status == 0)
        return err(fmt::format(fmt::runtime(texts.send_failed), response.failure.value_or("no answer")));
    // Tested before the body's failure, so a 503 whose body also broke off is reported as a 503
    // and not as an unreadable reply.
    if (response.status < 200 || response.status > 299)
        return err(fmt::format(fmt::runtime(texts.bad_status), http::status_text(response.status)));
    // Here the status was good but reading the body failed, so what did arrive is not parsed.
    if (response.failure) return err(fmt::format(fmt::runtime(texts.unreadable), *response.failure));
    auto reply = parse(response.body);
    if (!reply) return err(fmt::format(fmt::runtime(texts.unreadable), reply.error()));
    return std::move(*reply);
}

}  // namespace

Result<PeerRegistrationResult> CoordinatorClient::register_peer(const PeerRegistrationRequest& request) const {
    auto reply = read_reply(read(json_post(base_url_ + "/register", to_body(request), kRegisterTimeout)),
                            kRegisterTexts, parse_registration_reply);
    if (reply)
        log::debug(kTarget, "Registered with coordinator: peer_id={}, enabled={}", reply->peer_id, reply->enabled);
    return reply;
}

Result<HeartbeatResult> CoordinatorClient::send_heartbeat(const HeartbeatRequest& request) const {
    auto reply = read_reply(read(json_post(base_url_ + "/heartbeat", to_body(request), kHeartbeatTimeout)),
                            kHeartbeatTexts, parse_heartbeat_reply);
    if (reply) log::debug(kTarget, "Heartbeat ok={}, enabled={}", reply->ok, reply->enabled);
    return reply;
}

void CoordinatorClient::unregister_peer(std::string_view peer_id) const { unregister_peer(peer_id, kUnregisterTimeout); }

// Best effort: the outcome is only logged, and the caller learns nothing of a failure. The timeout
// given can shorten the wait but not lengthen it past kUnregisterTimeout.
void CoordinatorClient::unregister_peer(std::string_view peer_id, std::chrono::milliseconds timeout) const {
    timeout = std::min<std::chrono::milliseconds>(timeout, kUnregisterTimeout);
    // A zero timeout would mean none at all to the HTTP client.
    if (timeout <= std::chrono::milliseconds::zero()) {
        log::warn(kTarget, "Unregister failed (non-fatal): {}", "no time left to send it");
        return;
    }
    auto response = read(json_post(base_url_ + "/unregister", unregister_body(peer_id), timeout));
    // Only a missing answer earns a warning; an HTTP error status counts as an answer and goes to
    // the debug line below.
    if (response.status == 0) {
        log::warn(kTarget, "Unregister failed (non-fatal): {}", response.failure.value_or("no answer"));
        return;
    }
    log::debug(kTarget, "Unregister response: {}", http::status_text(response.status));
}

// For callers that need only the peers or the error; whether the reply was too large is dropped
// here.
Result<std::vector<PeerQueryResult>> CoordinatorClient::query_peers(const std::vector<std::string>& files,
                                                                    std::string_view own_peer_id,
                                                                    std::function<bool()> stop_when) const {
    return query(files, own_peer_id, std::move(stop_when)).peers;
}

PeerQueryOutcome CoordinatorClient::query(const std::vector<std::string>& files, std::string_view own_peer_id,
                                          std::function<bool()> stop_when) const {
    http::Request request;
    request.url = query_url(base_url_, files, own_peer_id);
    request.timeout = kQueryTimeout;
    request.stop_when = std::move(stop_when);
    const auto response = read(std::move(request), kMaxQueryReplyBytes);
    // The too_large flag travels beside the result, so a caller can tell a reply over
    // kMaxQueryReplyBytes from other failures without reading the error text.
    PeerQueryOutcome outcome{read_reply(response, kQueryTexts, parse_query_reply), response.too_large};
    if (outcome.peers) log::debug(kTarget, "Coordinator returned {} peers for query", outcome.peers->size());
    return outcome;
}

}  // namespace cvx::p2p

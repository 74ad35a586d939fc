/*
 * Keeps a directory of peers in memory and answers four kinds of request about it. The handlers
 * with a body answer 400 when a required field is missing or of the wrong type; otherwise a
 * handler reads or changes the peers under the mutex. Entry and answer then go to record(), which
 * logs them, sets the delay and wakes wait_for(). The mutex is not recursive, so a handler must
 * let go of it before it calls record(), and a predicate must run without it.
 */
#include "devserver/coordinator.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace cvx::devserver {

namespace {

using J = nlohmann::ordered_json;

// Gives -1 for a character that is no hex digit, so callers test for >= 0 before they use the
// value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
// Callers that want nothing for an empty text check for it first.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t cut = text.find(separator, start);
        out.emplace_back(text.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
        if (cut == std::string_view::npos) return out;
        start = cut + 1;
    }
}

// With exceptions switched off, unreadable JSON comes back as a discarded value. is_object() is
// false for it, so the handlers' first test turns it into a 400.
nlohmann::json body_of(const Request& request) {
    return nlohmann::json::parse(request.body, nullptr, false);
}

Response bad_request(std::string_view why) { return Response::error(400, why); }

}  // namespace

std::string decode_query_value(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c == '+') {
            // An escape needs two hex digits after the '%'. "%2C" becomes 2 * 16 + 12 = 44, a
            // comma, while "%2" at the end or "%zz" is kept as it stands.
            out += ' ';
        } else if (c == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 &&
                   hex_value(value[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::map<std::string, std::string> parse_query(std::string_view query, std::string* raw_files) {
    std::map<std::string, std::string> out;
    // Without this, split() would give one empty piece and the map would get an entry with an
    // empty name.
    if (query.empty()) return out;
    for (const auto& pair : split(query, '&')) {
        auto eq = pair.find('=');
        std::string name = decode_query_value(pair.substr(0, eq));
        std::string raw = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
        if (name == "files" && raw_files) *raw_files = raw;
        // emplace leaves an existing entry alone, so the first value of a repeated name stays. A
        // name without '=' gets an empty value.
        out.emplace(name, decode_query_value(raw));
    }
    return out;
}

void Coordinator::set_enabled(bool enabled) {
    std::lock_guard lock(mu_);
    enabled_ = enabled;
}

void Coordinator::set_keeps_peer_ids(bool keeps) {
    std::lock_guard lock(mu_);
    keeps_peer_ids_ = keeps;
}

void Coordinator::set_answer_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    answer_delay_ = delay;
}

std::chrono::milliseconds Coordinator::answer_delay() const {
    std::lock_guard lock(mu_);
    return answer_delay_;
}

bool Coordinator::enabled() const {
    std::lock_guard lock(mu_);
    return enabled_;
}

std::vector<CoordinatorRequest> Coordinator::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::vector<CoordinatorRequest> Coordinator::requests(std::string_view kind) const {
    std::lock_guard lock(mu_);
    std::vector<CoordinatorRequest> out;
    for (const auto& r : requests_)
        if (r.kind == kind) out.push_back(r);
    return out;
}

std::vector<PeerRecord> Coordinator::peers() const {
    std::lock_guard lock(mu_);
    std::vector<PeerRecord> out;
    for (const auto& [id, peer] : peers_) out.push_back(peer);
    return out;
}

std::optional<PeerRecord> Coordinator::peer(std::string_view peer_id) const {
    std::lock_guard lock(mu_);
    auto it = peers_.find(std::string(peer_id));
    if (it == peers_.end()) return std::nullopt;
    return it->second;
}

void Coordinator::set_reported_address(std::string_view peer_id, std::string ip, std::uint16_t port) {
    std::lock_guard lock(mu_);
    // Kept apart from peers_, so peer() still tells the registered address. The entry may be set
    // before the peer registers, and it outlasts a new registration under the same id.
    reported_[std::string(peer_id)] = {std::move(ip), port};
}

bool Coordinator::wait_for(const std::function<bool(const Coordinator&)>& done,
                           std::chrono::milliseconds timeout) const {
    // The predicate reads through the public accessors, which lock; the
    // request count tells whether anything arrived between its check and
    // the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::size_t seen;
        {
            std::lock_guard lock(mu_);
            seen = requests_.size();
        }
        // Called with the mutex free, because the accessors the predicate uses lock it themselves.
        if (done(*this)) return true;
        std::unique_lock lock(mu_);
        // The setters do not wake this wait; only a recorded request does. On a timeout the
        // predicate is therefore asked once more, after unlocking, and that last look decides the
        // result.
        if (!cv_.wait_until(lock, deadline, [&] { return requests_.size() != seen; })) {
            lock.unlock();
            return done(*this);
        }
    }
}

// Copies the answered status into the log entry and the current delay into the answer. The delay
// is not slept here, so the request shows up in requests() and wakes waiting tests before the
// delayed answer goes out.
Response Coordinator::record(CoordinatorRequest entry, Response response) {
    entry.status = response.status;
    {
        std::lock_guard lock(mu_);
        requests_.push_back(std::move(entry));
        response.delay = answer_delay_;
    }
    cv_.notify_all();
    return response;
}

Response Coordinator::handle_register(const Request& request) {
    CoordinatorRequest entry{"register", request.remote_address, request.body, body_of(request), {}, {}, 0};
    // This refers into entry, so it must not be read once entry has been moved into record().
    const auto& b = entry.body;
    // Negative numbers and fractions are not unsigned in the parsed JSON, so they are refused too.
    // 65535 passes and 65536 does not, which keeps the cast to 16 bits below exact.
    if (!b.is_object() || !b.contains("files") || !b["files"].is_array() || !b.contains("listenPort") ||
        !b["listenPort"].is_number_unsigned() || b["listenPort"].get<std::uint64_t>() > 65535)
        return record(std::move(entry), bad_request("invalid registration"));
    PeerRecord peer;
    peer.ip = request.remote_address;
    peer.port = static_cast<std::uint16_t>(b["listenPort"].get<std::uint64_t>());
    // Entries that are not strings are left out; they do not fail the registration.
    for (const auto& f : b["files"])
        if (f.is_string()) peer.files.push_back(f.get<std::string>());
    if (b.contains("estimatedSpeedMbps") && b["estimatedSpeedMbps"].is_number_unsigned())
        peer.speed = static_cast<std::uint32_t>(b["estimatedSpeedMbps"].get<std::uint64_t>());
    bool enabled;
    {
        std::lock_guard lock(mu_);
        enabled = enabled_;
        // A registered peer that names its id announces a new set of files:
        // its registration is updated and keeps its id and upload count.
        auto known = b.contains("peerId") && b["peerId"].is_string() && keeps_peer_ids_
                         ? peers_.find(b["peerId"].get<std::string>())
                         : peers_.end();
        // With the kill switch on, even a peer that names a known id takes the other branch: it is
        // answered with a fresh id, and its listed record stays as it was.
        if (enabled && known != peers_.end()) {
            peer.peer_id = known->first;
            peer.uploaded = known->second.uploaded;
        } else {
            // Padded to four digits: the first id is "peer-0001". Larger numbers simply grow
            // longer, as in "peer-10000".
            peer.peer_id = fmt::format("peer-{:04}", next_peer_++);
        }
        // Replaces the whole record, so files the peer did not name again are gone from it.
        if (enabled) peers_[peer.peer_id] = peer;
    }
    return record(std::move(entry), Response::json(200, J{{"peerId", peer.peer_id},
                                                          {"heartbeatInterval", kHeartbeatInterval},
                                                          {"enabled", enabled}}));
}

Response Coordinator::handle_heartbeat(const Request& request) {
    CoordinatorRequest entry{"heartbeat", request.remote_address, request.body, body_of(request), {}, {}, 0};
    const auto& b = entry.body;
    if (!b.is_object() || !b.contains("peerId") || !b["peerId"].is_string() || !b.contains("uploadBytes") ||
        !b["uploadBytes"].is_number_unsigned())
        return record(std::move(entry), bad_request("invalid heartbeat"));
    bool known, enabled;
    {
        std::lock_guard lock(mu_);
        enabled = enabled_;
        auto it = peers_.find(b["peerId"].get<std::string>());
        known = it != peers_.end();
        // Adds up what each heartbeat brings: 100 and then 50 leave 150. An unknown peer still
        // gets status 200, with "ok": false.
        if (known) it->second.uploaded += b["uploadBytes"].get<std::uint64_t>();
    }
    return record(std::move(entry), Response::json(200, J{{"ok", known}, {"enabled", enabled}}));
}

Response Coordinator::handle_unregister(const Request& request) {
    CoordinatorRequest entry{"unregister", request.remote_address, request.body, body_of(request), {}, {}, 0};
    const auto& b = entry.body;
    // The key is "peer_id" here, while registrations, heartbeats and queries use "peerId"; a body
    // with only the latter gets a 400.
    if (!b.is_object() || !b.contains("peer_id") || !b["peer_id"].is_string())
        return record(std::move(entry), bad_request("invalid unregistration"));
    bool removed;
    {
        std::lock_guard lock(mu_);
        removed = peers_.erase(b["peer_id"].get<std::string>()) > 0;
    }
    if (!removed) return record(std::move(entry), Response::error(404, "Unknown peer"));
    return record(std::move(entry), Response::json(200, J{{"ok", true}}));
}

Response Coordinator::handle_query(const Request& request) {
    CoordinatorRequest entry{"query", request.remote_address, {}, nullptr, {}, {}, 0};
    std::string raw_files;
    entry.query = parse_query(request.query, &raw_files);
    // Paths are split before they are decoded, so a ',' inside one stays in it.
    if (!raw_files.empty())
        for (const auto& part : split(raw_files, ',')) entry.files.push_back(decode_query_value(part));
    // The count comes first because operator[] alone would add an empty "peerId" to the logged
    // query. An empty id matches no listed peer, so a query without one leaves nobody out.
    std::string asking = entry.query.count("peerId") ? entry.query["peerId"] : std::string();
    J reply = J::array();
    {
        std::lock_guard lock(mu_);
        for (const auto& [id, peer] : peers_) {
            if (id == asking) continue;
            J held = J::array();
            // Paths are compared as exact strings and kept in the order asked: a query for a and b
            // to a peer with b and c gives just b. Peers with no match are not named at all.
            for (const auto& f : entry.files)
                if (std::find(peer.files.begin(), peer.files.end(), f) != peer.files.end()) held.push_back(f);
            if (held.empty()) continue;
            auto reported = reported_.find(id);
            const bool moved = reported != reported_.end();
            reply.push_back(J{{"peerId", peer.peer_id},
                              {"ip", moved ? reported->second.first : peer.ip},
                              {"port", moved ? reported->second.second : peer.port},
                              {"files", std::move(held)},
                              {"speed", peer.speed}});
        }
    }
    return record(std::move(entry), Response::json(200, reply));
}

}  // namespace cvx::devserver

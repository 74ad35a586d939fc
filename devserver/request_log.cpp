/*
 * Keeps a history of requests and a set of live counters per host, all behind one mutex. An entry
 * starts with record, and the id it returns is the handle with which set_outcome and set_sent fill
 * in the answer later. The counters move in pairs, begin with end and connection_opened with
 * connection_closed; clear empties the history and leaves them as they are.
 */
#include "devserver/request_log.hpp"

#include <algorithm>

#include "devserver/text.hpp"

namespace cvx::devserver {

std::optional<std::string_view> LoggedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

std::uint64_t RequestLog::record(const Request& request) {
    LoggedRequest e;
    e.host = request.host;
    e.method = request.method;
    e.target = request.target;
    e.path = request.path;
    e.headers = request.headers;
    e.received = std::chrono::steady_clock::now();
    e.received_wall = std::chrono::system_clock::now();
    // The id is taken and the entry appended under one lock, which keeps entries_ sorted by id as
    // find needs. The copying above runs without the lock.
    std::lock_guard lock(mu_);
    e.id = next_id_++;
    entries_.push_back(std::move(e));
    return entries_.back().id;
}

// The pointer leads into entries_, so it holds only while the caller keeps mu_: a later push_back
// or clear may invalidate it.
LoggedRequest* RequestLog::find(std::uint64_t id) {
    // Ids rise with the position, so the entry is found by binary search;
    // after a clear it is simply gone.
    auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                               [](const LoggedRequest& e, std::uint64_t v) { return e.id < v; });
    // lower_bound may land on a later entry: with ids 1 to 5 cleared and 6 stored, a search for 3
    // stops at 6, and the id check turns that into null.
    return it == entries_.end() || it->id != id ? nullptr : &*it;
}

void RequestLog::set_outcome(std::uint64_t id, int status, std::string fault) {
    std::lock_guard lock(mu_);
    if (LoggedRequest* e = find(id)) {
        e->status = status;
        e->fault = std::move(fault);
    }
}

void RequestLog::set_sent(std::uint64_t id, std::uint64_t body_bytes, bool complete) {
    std::lock_guard lock(mu_);
    if (LoggedRequest* e = find(id)) {
        e->body_sent = body_bytes;
        e->body_complete = complete;
    }
}

std::vector<LoggedRequest> RequestLog::entries() const {
    std::lock_guard lock(mu_);
    return entries_;
}

std::size_t RequestLog::count(std::string_view path) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [&](const LoggedRequest& e) { return e.path == path; }));
}

std::size_t RequestLog::count_prefix(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const LoggedRequest& e) {
        return std::string_view(e.path).starts_with(prefix);
    }));
}

void RequestLog::clear() {
    std::lock_guard lock(mu_);
    // next_id_ goes on counting, so a late set_outcome for a cleared request cannot hit a newer
    // entry.
    entries_.clear();
}

void RequestLog::begin(HostKind host) {
    std::lock_guard lock(mu_);
    auto& n = in_flight_[slot(host)];
    ++n;
    max_in_flight_[slot(host)] = std::max(max_in_flight_[slot(host)], n);
}

void RequestLog::end(HostKind host) {
    std::lock_guard lock(mu_);
    --in_flight_[slot(host)];
}

int RequestLog::in_flight(HostKind host) const {
    std::lock_guard lock(mu_);
    return in_flight_[slot(host)];
}

int RequestLog::max_in_flight(HostKind host) const {
    std::lock_guard lock(mu_);
    return max_in_flight_[slot(host)];
}

void RequestLog::reset_max_in_flight() {
    std::lock_guard lock(mu_);
    // The peak restarts from the requests still running, not from zero.
    max_in_flight_ = in_flight_;
}

void RequestLog::connection_opened(HostKind host) {
    std::lock_guard lock(mu_);
    ++connections_[slot(host)];
}

void RequestLog::connection_closed(HostKind host) {
    std::lock_guard lock(mu_);
    --connections_[slot(host)];
}

int RequestLog::connections(HostKind host) const {
    std::lock_guard lock(mu_);
    return connections_[slot(host)];
}

}  // namespace cvx::devserver

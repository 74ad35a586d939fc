/*
 * Remembers how peers behaved, so that callers can skip resting or banned ones and compare the
 * pace of the others. Failures count against both the peer's record and its address, a success
 * clears only the peer's, and a ban covers the whole address. One mutex guards both maps; the
 * public methods take it, and the private helpers rely on their caller holding it where they touch
 * a map.
 */
#include "services/p2p/peer_tracker.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "services/p2p/address_key.hpp"

namespace cvx::p2p {

namespace {
constexpr const char* kTarget = "app_lib::services::p2p::peer_tracker";
}  // namespace

PeerTracker::PeerTracker(TrackerSettings settings, Now now) : settings_(settings), now_(std::move(now)) {}

std::string PeerTracker::address_key(std::string_view ip) { return p2p::address_key(ip); }

// The same peer id at two addresses gives two records. The newline keeps the parts apart, so that
// "a" with "bc" and "ab" with "c" do not share a key.
std::string PeerTracker::key(std::string_view peer_id, const std::string& address) {
    std::string out = address;
    out += '\n';
    out += peer_id;
    return out;
}

// Creates the record on first use, so only the recording methods call it; the queries use find()
// and leave unknown peers unrecorded.
PeerTracker::Record& PeerTracker::record(std::string_view peer_id, const std::string& address) {
    auto k = key(peer_id, address);
    auto it = peers_.find(k);
    if (it == peers_.end()) it = peers_.emplace(std::move(k), Record(settings_)).first;
    return it->second;
}

// Age counts from the latest strike, so each new failure keeps the earlier ones alive too. A
// strike exactly strikes_kept old still counts.
bool PeerTracker::expired(Clock::time_point last_strike, Clock::time_point at) const {
    return at - last_strike > settings_.strikes_kept;
}

bool PeerTracker::is_banned(std::string_view ip) const {
    const std::string address = address_key(ip);
    std::lock_guard lock(mu_);
    auto it = addresses_.find(address);
    return it != addresses_.end() && it->second.banned;
}

// A ban is checked first and applies to every peer id at the address, even one without a record.
// Otherwise the peer is bad only while its rest lasts; at resting_until itself it may be asked
// again.
bool PeerTracker::is_peer_bad(std::string_view peer_id, std::string_view ip) const {
    const std::string address = address_key(ip);
    const auto at = now();
    std::lock_guard lock(mu_);
    if (auto a = addresses_.find(address); a != addresses_.end() && a->second.banned) return true;
    auto it = peers_.find(key(peer_id, address));
    return it != peers_.end() && at < it->second.resting_until;
}

// A later failure does not undo a delivery, but a ban of the address overrides it.
bool PeerTracker::is_proven(std::string_view peer_id, std::string_view ip) const {
    const std::string address = address_key(ip);
    std::lock_guard lock(mu_);
    if (auto a = addresses_.find(address); a != addresses_.end() && a->second.banned) return false;
    auto it = peers_.find(key(peer_id, address));
    return it != peers_.end() && it->second.delivered;
}

std::optional<PeerTracker::Pace> PeerTracker::pace(std::string_view peer_id, std::string_view ip) const {
    const std::string address = address_key(ip);
    std::lock_guard lock(mu_);
    auto it = peers_.find(key(peer_id, address));
    if (it == peers_.end()) return std::nullopt;
    auto rate = it->second.pace.rate();
    if (!rate) return std::nullopt;
    return Pace{*rate, it->second.pace.measured()};
}

// Expired strikes read as 0 here while the record keeps them; the next failure is what resets
// them.
std::uint32_t PeerTracker::strikes(std::string_view peer_id, std::string_view ip) const {
    const std::string address = address_key(ip);
    const auto at = now();
    std::lock_guard lock(mu_);
    auto it = peers_.find(key(peer_id, address));
    if (it == peers_.end() || expired(it->second.last_strike, at)) return 0;
    return it->second.strikes;
}

std::uint32_t PeerTracker::address_strikes(std::string_view ip) const {
    const std::string address = address_key(ip);
    const auto at = now();
    std::lock_guard lock(mu_);
    auto it = addresses_.find(address);
    if (it == addresses_.end() || expired(it->second.last_strike, at)) return 0;
    return it->second.strikes;
}

// Ends the peer's rest at once and starts its strikes and rest sequence over. The address's
// strikes stay, so one good peer does not wipe out what others at the same address did.
void PeerTracker::record_peer_success(std::string_view peer_id, std::string_view ip, std::uint64_t bytes,
                                      std::chrono::nanoseconds took) {
    const std::string address = address_key(ip);
    std::lock_guard lock(mu_);
    auto& r = record(peer_id, address);
    r.delivered = true;
    r.strikes = 0;
    r.resting_until = {};
    r.rest.reset();
    r.pace.record(bytes, took, now());
}

// Adds a measurement without marking the peer as delivered or touching its strikes and rest.
void PeerTracker::record_pace(std::string_view peer_id, std::string_view ip, std::uint64_t bytes,
                              std::chrono::nanoseconds took) {
    const std::string address = address_key(ip);
    const auto at = now();
    std::lock_guard lock(mu_);
    record(peer_id, address).pace.record(bytes, took, at);
}

void PeerTracker::record_peer_failure(std::string_view peer_id, std::string_view ip) {
    const std::string address = address_key(ip);
    const auto at = now();
    std::lock_guard lock(mu_);
    auto& r = record(peer_id, address);
    // Expiry is applied before counting: 3 strikes that are still fresh become 4, while 3 expired
    // ones become 1 and the rest sequence starts over.
    if (expired(r.last_strike, at)) {
        r.strikes = 0;
        r.rest.reset();
    }
    // Stops at the maximum, since wrapping to 0 would make the worst peer look clean.
    if (r.strikes < UINT32_MAX) ++r.strikes;
    r.last_strike = at;
    const auto rest = r.rest.next();
    r.resting_until = at + rest;
    // Counted apart from the peer: two peers failing twice each have 2 strikes, their address 4.
    // Strikes alone do not ban it.
    auto& host = addresses_[address];
    if (expired(host.last_strike, at)) host.strikes = 0;
    if (host.strikes < UINT32_MAX) ++host.strikes;
    host.last_strike = at;
    log::debug(kTarget, "Peer {} at {} failed ({} in a row): not asked for {} ms", peer_id, address, r.strikes,
               rest.count());
}

void PeerTracker::ban(std::string_view peer_id, std::string_view ip, std::string_view why) {
    const std::string address = address_key(ip);
    std::lock_guard lock(mu_);
    auto& host = addresses_[address];
    // Only the first ban of an address is logged, with its reason; nothing here lifts it again.
    if (host.banned) return;
    host.banned = true;
    log::warn(kTarget, "Peer {} at {} banned: {}", peer_id, address, why);
}

}  // namespace cvx::p2p

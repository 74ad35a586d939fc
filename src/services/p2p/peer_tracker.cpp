#include "services/p2p/peer_tracker.hpp"

#include <boost/asio/ip/address.hpp>

#include "core/log.hpp"

namespace cvx::p2p {

namespace {

constexpr const char* kTarget = "app_lib::services::p2p::peer_tracker";

void count_failure(PeerFailure& entry) {
    if (entry.failures < UINT32_MAX) ++entry.failures;
    entry.last_failure = std::chrono::steady_clock::now();
}

}  // namespace

std::string PeerTracker::address_key(std::string_view ip) {
    std::string_view inner = ip;
    if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']') inner = inner.substr(1, inner.size() - 2);
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(inner), ec);
    if (!ec) {
        if (address.is_v6() && address.to_v6().is_v4_mapped())
            return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string();
        return address.to_string();
    }
    std::string out(inner);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool PeerTracker::bad(const std::unordered_map<std::string, PeerFailure>& map, const std::string& key) const {
    auto it = map.find(key);
    return it != map.end() && (it->second.dropped || it->second.failures > kBadAfter);
}

bool PeerTracker::is_peer_bad(std::string_view peer_id, std::string_view ip) const {
    const std::string address = address_key(ip);
    std::lock_guard lock(mu_);
    return bad(peers_, std::string(peer_id)) || bad(addresses_, address);
}

bool PeerTracker::is_proven(std::string_view peer_id, std::string_view ip) const {
    const std::string address = address_key(ip);
    const std::string id(peer_id);
    std::lock_guard lock(mu_);
    return delivered_.count(id) > 0 && !bad(peers_, id) && !bad(addresses_, address);
}

void PeerTracker::record_peer_failure(std::string_view peer_id, std::string_view ip) {
    const std::string address = address_key(ip);
    std::lock_guard lock(mu_);
    auto& peer = peers_[std::string(peer_id)];
    count_failure(peer);
    if (peer.failures > kBadAfter) log::warn(kTarget, "Peer {} marked as bad ({} failures)", peer_id, peer.failures);
    auto& host = addresses_[address];
    count_failure(host);
    if (host.failures > kBadAfter)
        log::warn(kTarget, "Address {} marked as bad ({} failures)", address, host.failures);
}

void PeerTracker::record_peer_success(std::string_view peer_id, std::string_view ip) {
    const std::string address = address_key(ip);
    const std::string id(peer_id);
    std::lock_guard lock(mu_);
    // A drop stands: bytes that arrive later do not vouch for a peer that
    // has sent wrong ones or let its connections hang.
    auto forget = [](std::unordered_map<std::string, PeerFailure>& map, const std::string& key) {
        auto it = map.find(key);
        if (it != map.end() && !it->second.dropped) map.erase(it);
    };
    forget(peers_, id);
    forget(addresses_, address);
    delivered_.insert(id);
}

void PeerTracker::drop_peer(std::string_view peer_id, std::string_view ip, std::string_view why) {
    const std::string address = address_key(ip);
    std::lock_guard lock(mu_);
    for (auto* entry : {&peers_[std::string(peer_id)], &addresses_[address]}) {
        count_failure(*entry);
        entry->dropped = true;
    }
    delivered_.erase(std::string(peer_id));
    log::warn(kTarget, "Peer {} at {} dropped: {}", peer_id, address, why);
}

}  // namespace cvx::p2p

#pragma once
// Which peers failed to deliver chunks, so that the download engine stops
// asking them, and which have delivered. Failures are counted for the peer's
// id and for its address alike: the coordinator registers anyone, so one
// host may come back under many ids, and its registrations share one record.
// A peer that lets both roads run into their deadlines, or that sends another
// chunk than the one asked for, is dropped at once with its whole address,
// and nothing it does later takes that back. Entries never expire.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace cvx::p2p {

struct PeerFailure {
    std::uint32_t failures = 0;
    std::chrono::steady_clock::time_point last_failure;
    // Dropped for the life of the tracker; a success does not forgive it.
    bool dropped = false;
};

class PeerTracker {
public:
    // An id or an address is bad from its third counted failure on.
    static constexpr std::uint32_t kBadAfter = 2;

    // The host part of a peer's address as failures are counted under it: an
    // IP address in its usual text (one mapped into IPv6 as IPv4), anything
    // else lower-cased.
    static std::string address_key(std::string_view ip);

    // Bad: dropped, or more than two failures counted for its id or address.
    bool is_peer_bad(std::string_view peer_id, std::string_view ip) const;
    // Has delivered a chunk, and is not bad.
    bool is_proven(std::string_view peer_id, std::string_view ip) const;
    // Counts one failure for the id and one for the address; logs "Peer {}
    // marked as bad ({} failures)" at every failure of the id from the third
    // on, and "Address {} marked as bad ({} failures)" likewise.
    void record_peer_failure(std::string_view peer_id, std::string_view ip);
    // Forgets the failures counted for the id and the address (not a drop),
    // and notes the peer as one that delivers.
    void record_peer_success(std::string_view peer_id, std::string_view ip);
    // Bad for the life of the tracker, the id and the whole address.
    void drop_peer(std::string_view peer_id, std::string_view ip, std::string_view why);

private:
    bool bad(const std::unordered_map<std::string, PeerFailure>& map, const std::string& key) const;

    mutable std::mutex mu_;
    std::unordered_map<std::string, PeerFailure> peers_;
    std::unordered_map<std::string, PeerFailure> addresses_;
    std::unordered_set<std::string> delivered_;  // peer ids
};

}  // namespace cvx::p2p

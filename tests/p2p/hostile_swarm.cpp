/*
 * Scripted peers are started on separate loopback addresses and registered with the server's
 * coordinator as holders of the given files. One list owns the peers, while the other records
 * registrations and points into the first, so several records can share one peer. Address and
 * connection totals are worked out from these lists on demand.
 */
#include "p2p/hostile_swarm.hpp"

#include <set>

#include <fmt/format.h>

namespace cvx::p2p_test {

HostileSwarm::HostileSwarm(const devserver::Server& server, const std::vector<std::string>& files,
                           ChunkLookup chunks, std::size_t stallers) {
    // Registers before handing the peer over, while its port is still reachable through `peer`.
    // The recorded raw pointer stays valid because moving a unique_ptr, or growing peers_, leaves
    // the peer itself in place.
    auto add = [&](std::unique_ptr<ScriptedPeer> peer, const std::string& address, int registrations) {
        for (int i = 0; i < registrations; ++i)
            members_.push_back({register_with_coordinator(server, peer->port(), files, address), address, peer.get()});
        peers_.push_back(std::move(peer));
    };
    for (int i = 1; i <= 3; ++i) {
        const std::string address = fmt::format("127.0.1.{}", i);
        add(std::make_unique<ScriptedPeer>(replying({}), address), address, 1);
    }
    add(std::make_unique<ScriptedPeer>(silent_handshake(), "127.0.2.1"), "127.0.2.1", 30);
    for (int i = 1; i <= 20; ++i) {
        const std::string address = fmt::format("127.0.3.{}", i);
        add(std::make_unique<ScriptedPeer>(replying({}), address), address, 1);
    }
    add(std::make_unique<ScriptedPeer>(trickling(chunks, 1000), "127.0.4.1"), "127.0.4.1", 1);
    // Even values of n get right bytes and odd ones wrong: 0 is served, 1 corrupted, 2 served.
    add(std::make_unique<ScriptedPeer>(
            [chunks](std::size_t n) { return n % 2 == 0 ? serving(chunks) : corrupting(chunks); }, "127.0.5.1"),
        "127.0.5.1", 1);
    for (std::size_t i = 0; i < stallers; ++i) {
        const std::string address = fmt::format("127.0.{}.{}", 7 + i / 250, 1 + i % 250);
        add(std::make_unique<ScriptedPeer>(replying({}), address), address, 1);
    }
}

HostileSwarm::~HostileSwarm() = default;

std::vector<std::string> HostileSwarm::addresses() const {
    std::set<std::string> out;
    for (const auto& m : members_) out.insert(m.address);
    return {out.begin(), out.end()};
}

std::size_t HostileSwarm::connections() const {
    std::size_t n = 0;
    for (const auto& p : peers_) n += p->connections();
    return n;
}

}  // namespace cvx::p2p_test

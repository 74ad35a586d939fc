#pragma once
// The open swarm at its worst, registered with the stand-in's coordinator by
// whoever comes first: three peers that take a request and never answer;
// thirty registrations from one address whose listener never finishes a
// WebSocket handshake; twenty silent peers on twenty addresses; one peer that
// trickles its chunks at 1 KB/s; and one that serves wrong bytes for every
// other request. Every one claims to hold the given files; none registers
// from 127.0.0.1, where honest launchers live in tests and benchmarks.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "p2p/scripted_peer.hpp"

namespace cvx::devserver {
class Server;
}

namespace cvx::p2p_test {

class HostileSwarm {
public:
    // With `stallers`, as many more peers that take a request and never
    // answer, each on an address of its own (127.0.7.1 and on), registered
    // after the rest.
    HostileSwarm(const devserver::Server& server, const std::vector<std::string>& files, ChunkLookup chunks,
                 std::size_t stallers = 0);
    ~HostileSwarm();
    HostileSwarm(const HostileSwarm&) = delete;
    HostileSwarm& operator=(const HostileSwarm&) = delete;

    struct Member {
        std::string peer_id;
        std::string address;
        const ScriptedPeer* peer;
    };
    // Every registration, in the order made.
    const std::vector<Member>& members() const { return members_; }
    // The distinct addresses it registered from.
    std::vector<std::string> addresses() const;
    // Connections its peers took, all together.
    std::size_t connections() const;
    // The one that serves wrong bytes for every other request.
    const ScriptedPeer& corrupter() const { return *peers_.back(); }

private:
    std::vector<std::unique_ptr<ScriptedPeer>> peers_;
    std::vector<Member> members_;
};

}  // namespace cvx::p2p_test

#pragma once
// One connection of the peer server: the WebSocket handshake and the peer
// protocol's conversation (see peer_message.hpp), every wait under its
// deadline. A request's digests are answered one after the other, each with
// the chunk (its announcement at once, its bytes paced under the upload
// limit) or with noChunk; the next message is read only once the last digest
// is answered. A peer that cannot be served in time, or not at all, hears so
// at once and goes elsewhere.
#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/result.hpp"
#include "services/p2p/peer_server.hpp"
#include "services/p2p/peer_slots.hpp"

namespace cvx::p2p {

class ChunkReader;
class UploadPacer;

class PeerSession : public SlotHolder {
public:
    // What every session of a server shares; it outlives them.
    struct Shared {
        const PeerServerLimits& limits;
        ServableTables& tables;
        ChunkReader& reader;
        UploadPacer& pacer;
        P2pStats& stats;
    };

    // `socket` is connected to `remote` and not yet answered.
    PeerSession(boost::asio::ip::tcp::socket socket, boost::asio::ip::tcp::endpoint remote, Shared shared);
    ~PeerSession() override;
    PeerSession(const PeerSession&) = delete;
    PeerSession& operator=(const PeerSession&) = delete;

    // The conversation, on the socket's executor, until the peer ends it, an
    // error, or close(). Errors: "WebSocket accept failed: {}", "WebSocket
    // error: {}". A session closed meanwhile ends with success.
    boost::asio::awaitable<Status> run();

    const boost::asio::ip::tcp::endpoint& remote() const { return remote_; }
    SlotState slot_state() const override;
    // On the socket's executor only.
    void close() override;

private:
    struct Conversation;
    boost::asio::ip::tcp::endpoint remote_;
    std::unique_ptr<Conversation> conversation_;
};

// "{ip}:{port}", an IPv6 address in brackets.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace cvx::p2p

/*
 * Six client loops work on one server port over loopback, each on a thread that lives from the
 * constructor to the destructor. They share the port, file name and digests, which stay unchanged
 * after construction, and an atomic stop flag. Each loop opens its own connections and ignores
 * most results, since being refused or dropped is an expected outcome. flood() ends by itself
 * after its attempts and keeps a counter that a test can watch; the other five repeat until the
 * flag is set.
 */
#include "p2p/hostile_crowd.hpp"

#include <poll.h>

#include <chrono>
#include <optional>

#include "services/p2p/peer_message.hpp"
#include "support/peer_wire_client.hpp"

namespace cvx::p2p_test {

namespace {
using namespace std::chrono_literals;
using test::PeerWireClient;
using test::RawSocket;
constexpr const char* kHost = "127.0.0.1";
}  // namespace

HostileCrowd::HostileCrowd(std::uint16_t port, std::string file, std::vector<std::string> digests)
    : port_(port), file_(std::move(file)), digests_(std::move(digests)) {
    threads_.emplace_back([this] { flood(); });
    threads_.emplace_back([this] { idle_dozen(); });
    threads_.emplace_back([this] { half_handshake(); });
    threads_.emplace_back([this] { bad_messages(); });
    threads_.emplace_back([this] { trickled_frame(); });
    threads_.emplace_back([this] { never_reads(); });
}

HostileCrowd::~HostileCrowd() {
    // The flag must be set before the joins: five of the loops have no other way out, so join()
    // would wait forever.
    stop_ = true;
    for (auto& t : threads_) t.join();
}

void HostileCrowd::flood() {
    for (int i = 0; i < 1000 && !stop_; ++i) {
        auto s = RawSocket::connect(kHost, port_);
        if (s && i % 2 == 1) (void)s->write("GARBAGE\r\n\r\n");
        // Failed connects count too, so flood_done() turns true after 1,000 rounds however many
        // the server refuses. Stopping early leaves the count below that.
        ++flood_attempts_;
    }
}

// Twelve sockets that never say a word, each put back the moment it is closed.
void HostileCrowd::idle_dozen() {
    std::vector<std::optional<RawSocket>> sockets(12);
    while (!stop_) {
        std::vector<pollfd> fds;
        for (auto& s : sockets) {
            // A failed connect empties the slot, and the next round tries it again. With all
            // twelve empty, the poll below has no descriptors and simply sleeps its 50 ms.
            if (!s || s->closed_by_peer()) {
                auto fresh = RawSocket::connect(kHost, port_);
                if (fresh) s.emplace(std::move(*fresh));
                else s.reset();
            }
            if (s) fds.push_back({s->fd(), POLLIN | POLLRDHUP, 0});
        }
        // Wakes when any of them is closed (or after a moment, to look at the stop flag).
        ::poll(fds.data(), fds.size(), 50);
    }
}

void HostileCrowd::half_handshake() {
    while (!stop_) {
        auto s = RawSocket::connect(kHost, port_);
        if (!s) continue;
        (void)s->write("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n");
        // The request lacks the blank line that ends HTTP headers, so the server is left waiting
        // for more. Waiting in 100 ms slices lets the stop flag be noticed.
        while (!stop_ && !s->wait_closed(100ms)) {
        }
    }
}

void HostileCrowd::bad_messages() {
    std::string big_request = p2p::serialize_peer_message(
        p2p::RequestChunks{file_, std::vector<std::string>(100000, std::string(64, 'a'))});
    int round = 0;
    while (!stop_) {
        auto c = PeerWireClient::connect(kHost, port_, "127.0.0.1", 2s);
        if (!c) continue;
        // Only successful connections advance the round, so failures skip none of the four
        // messages. Each gets a fresh connection because the server may close it in response.
        switch (round++ % 4) {
            case 0: (void)(*c)->send_text("{\"type\":"); break;
            case 1: (void)(*c)->send_text(std::string(200 * 1024, '{')); break;
            case 2: (void)(*c)->send_text(big_request); break;
            case 3: (void)(*c)->send_binary(std::string(1024 * 1024, '\0')); break;
        }
        (void)(*c)->read(200ms);
    }
}

void HostileCrowd::trickled_frame() {
    const std::string upgrade = test::websocket_upgrade_request("x");
    const std::string header = test::masked_frame_header(0x2, 64ull * 1024 * 1024);
    while (!stop_) {
        auto s = RawSocket::connect(kHost, port_);
        if (!s || !s->write(upgrade) || !s->read_some(2s)) continue;
        if (!s->write(header)) continue;
        std::uint64_t sent = 0;
        // WebSocket masks repeat every 4 bytes and 512 is a multiple of 4, so one masked piece can
        // be resent without losing phase. The announced 64 MiB would take 131,072 pieces, about 44
        // minutes at 20 ms each.
        std::string piece = test::masked_payload(std::string(512, 'z'));
        while (!stop_ && !s->closed_by_peer() && s->write(piece)) {
            sent += piece.size();
            (void)s->read_some(20ms);  // the trickle's pace, and a look for the close
        }
    }
}

void HostileCrowd::never_reads() {
    std::string ask = p2p::serialize_peer_message(p2p::RequestChunks{file_, digests_});
    while (!stop_) {
        auto s = RawSocket::connect(kHost, port_, "127.0.0.1", 4096);
        if (!s || !s->write(test::websocket_upgrade_request("x"))) continue;
        if (!s->read_some(2s)) continue;
        if (!s->write(test::masked_frame_header(0x1, ask.size()) + test::masked_payload(ask))) continue;
        // Never reads again; waits until the server lets go.
        while (!stop_) {
            // POLLIN is left out on purpose of the wait: unread chunk data would otherwise end it
            // at once. Hang-ups and errors are reported by poll() even when not asked for.
            pollfd p{s->fd(), POLLRDHUP, 0};
            if (::poll(&p, 1, 100) > 0) break;
        }
    }
}

}  // namespace cvx::p2p_test

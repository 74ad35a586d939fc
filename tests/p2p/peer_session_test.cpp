// One connection's session without the server around it: what it tells the
// slot rule while it serves, and its end when closed. The conversation
// itself is tested through the server (peer_server_test.cpp).
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "p2p/p2p_env.hpp"
#include "services/p2p/chunk_reader.hpp"
#include "services/p2p/peer_message.hpp"
#include "services/p2p/peer_session.hpp"
#include "services/p2p/upload_pacer.hpp"

namespace cvx::p2p_test {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using tcp = net::ip::tcp;

// A session on a connection accepted from a scripted client, run on a
// thread of its own.
struct OneSession {
    ServerEnv files;  // only its folder and tables
    p2p::PeerServerLimits limits;
    std::shared_ptr<p2p::UploadRateLimiter> limiter;
    p2p::ChunkReader reader{files.folder.path(), {}};
    std::unique_ptr<p2p::UploadPacer> pacer;
    net::io_context ioc;
    std::shared_ptr<p2p::PeerSession> session;
    std::future<Status> result;
    std::thread thread;
    std::unique_ptr<test::PeerWireClient> client;

    // `small_buffers`: both ends' socket buffers a few kilobytes, so that a
    // chunk cannot go out before the client reads it.
    OneSession(std::uint32_t mbps, std::chrono::milliseconds refill_interval, const std::string& content,
               bool small_buffers = false) {
        files.add_file("Game/ROM/a.DAT", content);
        limiter = std::make_shared<p2p::UploadRateLimiter>(mbps, std::chrono::steady_clock::now(), refill_interval);
        pacer = std::make_unique<p2p::UploadPacer>(limiter, limits.upload_budget);
        tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
        Result<std::unique_ptr<test::PeerWireClient>> connected = err("not connected");
        const int receive_buffer = small_buffers ? 4096 : 0;
        std::thread connecting([&, port = acceptor.local_endpoint().port()] {
            connected = test::PeerWireClient::connect("127.0.0.1", port, "127.0.0.2", std::chrono::seconds(60),
                                                      receive_buffer);
        });
        tcp::endpoint remote;
        tcp::socket socket = acceptor.accept(remote);
        if (small_buffers) socket.set_option(net::socket_base::send_buffer_size(4096));
        session = std::make_shared<p2p::PeerSession>(
            std::move(socket), remote, p2p::PeerSession::Shared{limits, *files.tables, reader, *pacer, *files.stats});
        result = net::co_spawn(ioc, session->run(), net::use_future);
        thread = std::thread([this] { ioc.run(); });
        connecting.join();
        if (!connected) throw std::runtime_error(connected.error());
        client = std::move(*connected);
    }
    ~OneSession() {
        net::post(ioc, [s = session] { s->close(); });
        thread.join();
    }
    // The session's state, read on its thread.
    p2p::SlotState state() {
        std::promise<p2p::SlotState> p;
        net::post(ioc, [&] { p.set_value(session->slot_state()); });
        return p.get_future().get();
    }
};

TEST(PeerSession, ItTellsTheSlotRuleWhileAChunkIsInFlight) {
    const std::string content = pattern_bytes(600000, 41);
    // 1 Mbit/s refilled every 100 ms: the chunk's bytes are paced, and
    // however fast the limit lets them go, they stay in flight until the
    // client reads them: far more than both ends' small buffers hold.
    OneSession s(1, 100ms, content, /*small_buffers=*/true);
    std::promise<void> set;
    net::post(s.ioc, [&] {
        s.limits.send_timeout = std::chrono::minutes(5);  // only a hang guard: the client reads late on purpose
        set.set_value();
    });
    set.get_future().wait();
    auto before = s.state();
    EXPECT_EQ(before.address, net::ip::make_address("127.0.0.2"));
    EXPECT_FALSE(before.in_flight);

    ASSERT_TRUE(s.client->send_text(p2p::serialize_peer_message(p2p::RequestChunks{"Game/ROM/a.DAT", digests_of(content)})));
    ASSERT_TRUE(s.client->read(std::chrono::minutes(2)).is_text());  // the announcement
    auto during = s.state();
    EXPECT_TRUE(during.in_flight);
    EXPECT_GT(during.last_progress, before.last_progress);
    test::WireMessage bytes = s.client->read(std::chrono::minutes(2));
    ASSERT_TRUE(bytes.is_binary());
    EXPECT_EQ(bytes.data, content);
    settle(*s.client);
    EXPECT_FALSE(s.state().in_flight);
}

TEST(PeerSession, ClosedWhileItWaitsForAMessageItEndsWithSuccess) {
    OneSession s(0, 1s, "x");
    settle(*s.client);
    net::post(s.ioc, [&] { s.session->close(); });
    ASSERT_EQ(s.result.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(s.result.get());
    EXPECT_EQ(s.client->read().kind, test::WireMessage::Kind::Closed);
}

// A chunk whose next piece the limit would grant only after the send
// deadline is given up at once, not waited for: the conversation ends now,
// where waiting would hold the connection for the whole piece (about 19 s
// here) only to fail its write.
TEST(PeerSession, APacedChunkWhoseNextPieceWouldMissTheDeadlineIsGivenUpAtOnce) {
    const std::string content = pattern_bytes(2500000, 43);
    OneSession s(1, 1s, content);  // 125,000 bytes a second
    std::promise<void> set;
    net::post(s.ioc, [&] {
        s.limits.paced_piece_bytes = content.size();  // one piece: granted about 19 s from now
        s.limits.send_timeout = 2s;                   // within the 28 s budget, so the chunk is taken on
        set.set_value();
    });
    set.get_future().wait();
    ASSERT_TRUE(s.client->send_text(p2p::serialize_peer_message(p2p::RequestChunks{"Game/ROM/a.DAT", digests_of(content)})));
    ASSERT_TRUE(s.client->read().is_text());  // the announcement
    ASSERT_EQ(s.result.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(s.result.get());
}

}  // namespace
}  // namespace cvx::p2p_test

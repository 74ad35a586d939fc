// The peer server against a scripted client: every message kind, the serving
// rules, the connection slots and the deadlines.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/runtime.hpp"
#include "p2p/p2p_env.hpp"
#include "services/p2p/peer_client.hpp"
#include "services/p2p/peer_message.hpp"

namespace cvx::p2p_test {
namespace {

using p2p::ChunkData;
using p2p::NoChunk;
using p2p::PeerMessage;
using p2p::RequestChunks;
using test::PeerWireClient;
using test::RawSocket;
using test::WireMessage;
using namespace std::chrono_literals;

std::string text(const PeerMessage& m) { return p2p::serialize_peer_message(m); }

std::unique_ptr<PeerWireClient> connect(const ServerEnv& env, const std::string& local = "127.0.0.1") {
    auto c = env.client(local);
    if (!c) ADD_FAILURE() << c.error();
    return c ? std::move(*c) : nullptr;
}

// The next message, which must be a text message: the peer message it holds.
PeerMessage next_message(PeerWireClient& c) {
    WireMessage m = c.read();
    EXPECT_TRUE(m.is_text()) << "kind " << static_cast<int>(m.kind) << ": " << m.data;
    auto parsed = p2p::deserialize_peer_message(m.data);
    EXPECT_TRUE(parsed) << m.data;
    return parsed ? *parsed : PeerMessage{p2p::Ping{}};
}

// Expects a ChunkData for the digest and its bytes, and returns the bytes.
std::string next_chunk(PeerWireClient& c, const std::string& digest) {
    PeerMessage m = next_message(c);
    auto* data = std::get_if<ChunkData>(&m);
    EXPECT_TRUE(data) << text(m);
    WireMessage bytes = c.read();
    EXPECT_TRUE(bytes.is_binary());
    if (data) {
        EXPECT_EQ(data->hash, digest);
        EXPECT_EQ(data->size, bytes.data.size());
    }
    return bytes.data;
}

class PeerServerTest : public ::testing::Test {
protected:
    LogCapture logs;
    ServerEnv env;
    std::string big = pattern_bytes(10 * kMiB, 3);
    std::string other = pattern_bytes(5000, 4);
    std::vector<std::string> big_digests, other_digests;
    std::string unlisted_digest;

    void SetUp() override {
        big_digests = env.add_file("Game/ROM/big.DAT", big);
        other_digests = env.add_file("Game/ROM/other.DAT", other);
        unlisted_digest = env.add_file("Game/ROM/partial.DAT", "not complete", /*complete=*/false)[0];
    }
};

TEST_F(PeerServerTest, PingIsAnsweredWithPongAndOtherMessagesAreIgnored) {
    env.start();
    auto c = connect(env);
    ASSERT_TRUE(c);
    // Everything below must be ignored: the first answer is the pong.
    ASSERT_TRUE(c->send_ping());  // a WebSocket ping frame is no peer message
    ASSERT_TRUE(c->send_binary("\x01\x02"));
    ASSERT_TRUE(c->send_text(text(ChunkData{"x", 1})));
    ASSERT_TRUE(c->send_text(text(NoChunk{"x"})));
    ASSERT_TRUE(c->send_text(text(p2p::Pong{})));
    ASSERT_TRUE(c->send_text("{not json"));
    ASSERT_TRUE(c->send_text(R"({"type":"Ping"})"));
    ASSERT_TRUE(c->send_text(text(RequestChunks{"Game/ROM/big.DAT", {}})));  // no reply at all
    ASSERT_TRUE(c->send_text(R"({"type":"ping","id":7})"));
    EXPECT_EQ(next_message(*c), PeerMessage{p2p::Pong{}});
    ASSERT_TRUE(c->send_text(text(RequestChunks{"Game/ROM/big.DAT", {"unknown"}})));
    EXPECT_EQ(next_message(*c), PeerMessage{NoChunk{"unknown"}});
    EXPECT_EQ(logs.matching("Invalid message from peer: ").size(), 2u);
}

TEST_F(PeerServerTest, DigestsAreAnsweredInTheOrderAsked) {
    env.start();
    auto c = connect(env);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send_text(text(RequestChunks{"Game/ROM/big.DAT", {big_digests[2], "missing", big_digests[0]}})));
    EXPECT_EQ(next_chunk(*c, big_digests[2]), big.substr(8 * kMiB));
    EXPECT_EQ(next_message(*c), PeerMessage{NoChunk{"missing"}});
    EXPECT_EQ(next_chunk(*c, big_digests[0]), big.substr(0, 4 * kMiB));
    settle(*c);
    EXPECT_EQ(env.stats->total_uploaded.load(), 6 * kMiB);
}

TEST_F(PeerServerTest, TheFileDecidesWhetherAnythingIsServedAndTheDigestWhichChunk) {
    env.start();
    auto c = connect(env);
    ASSERT_TRUE(c);
    // Not a complete file: missing for every digest, also indexed ones.
    ASSERT_TRUE(c->send_text(text(RequestChunks{"Game/ROM/partial.DAT", {unlisted_digest, big_digests[0]}})));
    EXPECT_EQ(next_message(*c), PeerMessage{NoChunk{unlisted_digest}});
    EXPECT_EQ(next_message(*c), PeerMessage{NoChunk{big_digests[0]}});
    // A served file and another file's digest: the chunk is found by digest alone.
    ASSERT_TRUE(c->send_text(text(RequestChunks{"Game/ROM/big.DAT", {other_digests[0]}})));
    EXPECT_EQ(next_chunk(*c, other_digests[0]), other);
    settle(*c);
    EXPECT_EQ(env.stats->total_uploaded.load(), other.size());
}

TEST_F(PeerServerTest, ChunksThatCannotBeReadAsIndexedAreMissing) {
    // The bytes on disk changed after they were indexed: never served as good.
    std::string changed = other;
    changed[10] ^= 0x55;
    testing_support::write_file(env.folder / "Game/ROM/other.DAT", changed);
    // Shorter than the index says.
    fs::resize_file(env.folder / "Game/ROM/big.DAT", 9 * kMiB);
    // An index entry that leads out of the installation.
    testing_support::write_file(env.folder.path().parent_path() / "outside.DAT", "outside");
    env.set.chunks["escape"] = p2p::ChunkLocation{"../outside.DAT", 0, 7};
    env.tables->replace(env.set);
    env.start();

    auto c = connect(env);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send_text(text(RequestChunks{"Game/ROM/big.DAT", {other_digests[0], big_digests[2], "escape", other_digests[0]}})));
    EXPECT_EQ(next_message(*c), PeerMessage{NoChunk{other_digests[0]}});
    EXPECT_EQ(next_message(*c), PeerMessage{NoChunk{big_digests[2]}});
    EXPECT_EQ(next_message(*c), PeerMessage{NoChunk{"escape"}});
    EXPECT_EQ(next_message(*c), PeerMessage{NoChunk{other_digests[0]}});
    EXPECT_EQ(env.stats->total_uploaded.load(), 0u);

    auto mismatch = logs.matching("no longer matches its digest");
    ASSERT_EQ(mismatch.size(), 1u);  // and the chunk is no longer looked for
    EXPECT_EQ(mismatch[0].level, log::Level::Warn);
    EXPECT_FALSE(env.tables->find_chunk(other_digests[0]));
    EXPECT_EQ(logs.matching("Failed to read chunk " + big_digests[2] + ": Read error: ").size(), 1u);
    EXPECT_EQ(logs.matching("Failed to read chunk escape: Cannot open ").size(), 1u);
    fs::remove(env.folder.path().parent_path() / "outside.DAT");
}

// A name the player replaced by a pipe after the files were indexed: asking
// for its chunk must neither hold a disk thread until a writer comes nor
// keep the server from stopping.
TEST_F(PeerServerTest, AServedNameReplacedByAPipeIsMissingAndHoldsNothing) {
    const fs::path pipe = env.folder / "Game/ROM/other.DAT";
    fs::remove(pipe);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Whatever happens below, readers still waiting for a writer are let go
    // and no later one waits, so that the server can be torn down.
    struct LetGo {
        fs::path pipe;
        ~LetGo() {
            int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            fs::remove(pipe);
            if (fd >= 0) ::close(fd);
        }
    } let_go{pipe};
    env.start();

    // As many askers as the server has disk threads, and more.
    std::vector<std::unique_ptr<PeerWireClient>> askers;
    for (const char* local : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        askers.push_back(connect(env, local));
        ASSERT_TRUE(askers.back());
        ASSERT_TRUE(askers.back()->send_text(text(RequestChunks{"Game/ROM/other.DAT", {other_digests[0]}})));
    }
    for (auto& c : askers) {
        WireMessage m = c->read(10s);
        ASSERT_TRUE(m.is_text()) << "kind " << static_cast<int>(m.kind) << ": " << m.data;
        EXPECT_EQ(m.data, text(NoChunk{other_digests[0]}));
    }
    EXPECT_EQ(logs.matching("Failed to read chunk " + other_digests[0] + ": Read error: ").size(), 3u);
    auto c = connect(env);
    ASSERT_TRUE(c);
    auto bytes = c->fetch_chunk("Game/ROM/big.DAT", big_digests[1], 10s, 10s);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, big.substr(4 * kMiB, 4 * kMiB));

    auto stopped = std::async(std::launch::async, [this] {
        env.shutdown->raise();
        env.server->wait_stopped();
    });
    EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
}

TEST_F(PeerServerTest, DigestsBeyondTheCapAreAnsweredAsMissing) {
    p2p::PeerServerLimits limits;
    limits.max_digests_per_request = 2;
    env.start(limits);
    auto c = connect(env);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send_text(text(RequestChunks{"Game/ROM/other.DAT", {other_digests[0], other_digests[0], other_digests[0]}})));
    EXPECT_EQ(next_chunk(*c, other_digests[0]), other);
    EXPECT_EQ(next_chunk(*c, other_digests[0]), other);
    EXPECT_EQ(next_message(*c), PeerMessage{NoChunk{other_digests[0]}});
}

TEST_F(PeerServerTest, MessagesLargerThanTheCapEndTheConnection) {
    env.start();
    std::vector<std::string> many(100000, std::string(64, 'f'));
    const std::string oversized[] = {text(RequestChunks{"Game/ROM/big.DAT", many}), std::string(64 * 1024 + 1, ' ')};
    for (const auto& message : oversized) {
        auto c = connect(env);
        ASSERT_TRUE(c);
        // The server may close while the message is still going out.
        (void)c->send_text(message);
        WireMessage m = c->read();
        EXPECT_TRUE(m.kind == WireMessage::Kind::Closed || m.kind == WireMessage::Kind::Error) << m.data;
    }
    auto d = connect(env);
    ASSERT_TRUE(d);
    (void)d->send_binary(std::string(64 * 1024 + 1, 'x'));
    WireMessage m = d->read();
    EXPECT_TRUE(m.kind == WireMessage::Kind::Closed || m.kind == WireMessage::Kind::Error) << m.data;
    ASSERT_TRUE(env.server->wait_for_connections_at_most(0, 10s));
    EXPECT_EQ(logs.matching("Failed to read chunk").size(), 0u);
    EXPECT_EQ(logs.matching("Peer connection from 127.0.0.1:").size(), 3u);
}

TEST_F(PeerServerTest, ACloseFrameEndsTheConnectionQuietly) {
    env.start();
    auto c = connect(env);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->close());
    ASSERT_TRUE(env.server->wait_for_connections_at_most(0, 10s));
    EXPECT_TRUE(logs.matching("Peer connection from").empty());
}

TEST_F(PeerServerTest, AConnectionBeyondItsAddresssShareIsClosedBeforeTheHandshake) {
    env.start();
    // One address gets half of the eight slots, and no more while the other
    // half is free.
    std::vector<std::unique_ptr<PeerWireClient>> first;
    for (int i = 0; i < 4; ++i) {
        first.push_back(connect(env, "127.0.0.1"));
        ASSERT_TRUE(first.back());
    }
    auto fifth = env.client("127.0.0.1");
    ASSERT_FALSE(fifth);
    EXPECT_NE(fifth.error().find("handshake"), std::string::npos) << fifth.error();
    ASSERT_EQ(logs.matching("Max connections reached, rejecting 127.0.0.1:").size(), 1u);
    std::vector<std::unique_ptr<PeerWireClient>> second;
    for (int i = 0; i < 4; ++i) {
        second.push_back(connect(env, "127.0.0.3"));
        ASSERT_TRUE(second.back());
    }
    EXPECT_FALSE(env.client("127.0.0.1"));

    // When one of the first address's ends, a new one from it is accepted.
    first.front().reset();
    ASSERT_TRUE(env.server->wait_for_connections_at_most(7, 10s));
    auto again = connect(env, "127.0.0.1");
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->send_text(text(p2p::Ping{})));
    EXPECT_EQ(next_message(*again), PeerMessage{p2p::Pong{}});
}

TEST_F(PeerServerTest, ANewcomerFromALessBusyAddressTakesTheLongestIdleSlot) {
    env.start();
    std::vector<std::unique_ptr<PeerWireClient>> crowd;
    for (int i = 0; i < 8; ++i) {
        crowd.push_back(connect(env, i < 4 ? "127.0.0.1" : "127.0.0.3"));
        ASSERT_TRUE(crowd.back());
    }
    // All but the first have just been active.
    for (std::size_t i = 1; i < crowd.size(); ++i) {
        ASSERT_TRUE(crowd[i]->send_text(text(p2p::Ping{})));
        EXPECT_EQ(next_message(*crowd[i]), PeerMessage{p2p::Pong{}});
    }
    auto newcomer = connect(env, "127.0.0.2");
    ASSERT_TRUE(newcomer);
    EXPECT_EQ(newcomer->fetch_chunk("Game/ROM/other.DAT", other_digests[0]).value(), other);
    EXPECT_EQ(crowd[0]->read().kind, WireMessage::Kind::Closed);
    for (std::size_t i = 1; i < crowd.size(); ++i) {
        ASSERT_TRUE(crowd[i]->send_text(text(p2p::Ping{})));
        EXPECT_EQ(next_message(*crowd[i]), PeerMessage{p2p::Pong{}}) << i;
    }
}

// Eight slots held as the rows say, then a ninth connection. A slot "in
// flight" is sending chunks when the newcomer comes, to a holder that takes
// none of their bytes until the newcomer has been refused: more of them
// than the server's send buffer and the holder's receive buffer can hold,
// so that the server is in the middle of a chunk by construction, however
// slow the machine. Every such transfer must still arrive whole.
TEST_F(PeerServerTest, ANinthConnectionIsRefusedWithoutCuttingATransfer) {
    p2p::PeerServerLimits limits;
    limits.send_timeout = std::chrono::minutes(5);  // only a hang guard: the holders read late on purpose
    env.start(limits);
    constexpr int kReceiveBuffer = 64 * 1024;
    const std::vector<std::string> asked(test::largest_send_buffer() / (4 * kMiB) + 1, big_digests[0]);
    const std::string first_chunk = big.substr(0, 4 * kMiB);
    const PeerMessage announced = ChunkData{big_digests[0], static_cast<std::uint32_t>(first_chunk.size())};
    const std::vector<std::string> eight_addresses = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4",
                                                      "127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8"};
    struct Case {
        const char* name;
        std::vector<std::string> holders;
        bool in_flight;
        const char* newcomer;
    } cases[] = {
        {"eight addresses, transfers in flight", eight_addresses, true, "127.0.0.9"},
        {"eight addresses, idle", eight_addresses, false, "127.0.0.9"},
        {"two addresses, transfers in flight",
         {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.3", "127.0.0.3", "127.0.0.3", "127.0.0.3"}, true,
         "127.0.0.2"},
        {"the newcomer's address holds a slot", {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.3",
                                                 "127.0.0.3", "127.0.0.3", "127.0.0.2"}, false, "127.0.0.2"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(env.server->wait_for_connections_at_most(0, 60s));
        std::vector<std::unique_ptr<PeerWireClient>> holders;
        for (const auto& local : row.holders) {
            auto c = env.client(local, kReceiveBuffer);
            ASSERT_TRUE(c) << c.error();
            holders.push_back(std::move(*c));
        }
        if (row.in_flight) {
            for (auto& h : holders) ASSERT_TRUE(h->send_text(text(RequestChunks{"Game/ROM/big.DAT", asked})));
            for (auto& h : holders) ASSERT_EQ(next_message(*h), announced);
        }
        auto newcomer = env.client(row.newcomer);
        ASSERT_FALSE(newcomer);
        EXPECT_NE(newcomer.error().find("handshake"), std::string::npos) << newcomer.error();
        for (auto& h : holders) {
            if (row.in_flight) {
                for (std::size_t i = 0; i < asked.size(); ++i) {
                    if (i > 0) {
                        ASSERT_EQ(next_message(*h), announced);
                    }
                    WireMessage bytes = h->read(std::chrono::minutes(2));
                    ASSERT_TRUE(bytes.is_binary()) << bytes.data;
                    EXPECT_EQ(bytes.data, first_chunk);
                }
            }
            settle(*h);  // still open
        }
    }
    EXPECT_TRUE(logs.matching("closing the longest idle connection").empty());
}

// The longest-idle slot of the crowded address is one whose peer stopped
// reading in the middle of a chunk; the newcomer takes the idle one instead.
TEST_F(PeerServerTest, ANewcomerNeverTakesASlotWithAChunkInFlight) {
    env.start();
    std::vector<test::RawSocket> stalled;
    const std::string ask = text(RequestChunks{"Game/ROM/big.DAT", {big_digests[0]}});
    for (int i = 0; i < 7; ++i) {
        auto s = RawSocket::connect("127.0.0.1", env.port(), i < 3 ? "127.0.0.1" : "127.0.0.3", 4096);
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->write(test::websocket_upgrade_request("x")));
        ASSERT_TRUE(s->read_some(5s));
        ASSERT_TRUE(s->write(test::masked_frame_header(0x1, ask.size()) + test::masked_payload(ask)));
        // Once the announcement is in, the chunk is on its way.
        std::string seen;
        while (seen.find("chunkData") == std::string::npos) {
            auto got = s->read_some(5s);
            ASSERT_TRUE(got && !got->empty());
            seen += *got;
        }
        stalled.push_back(std::move(*s));
    }
    auto idle = connect(env, "127.0.0.1");
    ASSERT_TRUE(idle);
    settle(*idle);  // the most recent activity of all

    auto newcomer = connect(env, "127.0.0.2");
    ASSERT_TRUE(newcomer);
    EXPECT_EQ(newcomer->fetch_chunk("Game/ROM/other.DAT", other_digests[0]).value(), other);
    EXPECT_EQ(idle->read().kind, WireMessage::Kind::Closed);
    for (auto& s : stalled) EXPECT_FALSE(s.closed_by_peer());
}

// Four requests at once through the real peer client, each on a connection
// of its own, with deadlines that only guard against a hang: the server's
// budget alone decides what is taken on. Each outcome is the bytes or the
// error.
std::vector<Result<std::string>> four_at_once(const ServerEnv& env, const std::vector<std::string>& digests) {
    CancellationSignal shutdown;
    const p2p::PhaseDeadlines patient{std::chrono::minutes(2), std::chrono::minutes(2), std::chrono::minutes(2)};
    std::vector<std::future<Result<std::string>>> calls;
    for (const auto& digest : digests)
        calls.push_back(std::async(std::launch::async, [&, digest] {
            return p2p::fetch_chunk_from_peer(p2p::direct_peer_address("127.0.0.1", env.port()), digest,
                                              "Game/ROM/four.DAT", patient, shutdown);
        }));
    std::vector<Result<std::string>> outcomes;
    for (auto& c : calls) outcomes.push_back(c.get());
    return outcomes;
}

// Every request is delivered or refused, and only bytes that reached a
// client whole are counted as uploaded.
void expect_delivered_or_refused(ServerEnv& env, const std::string& content, const std::vector<std::string>& digests,
                                 const std::vector<Result<std::string>>& outcomes, std::size_t delivered_expected) {
    std::size_t delivered = 0;
    std::uint64_t delivered_bytes = 0;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const auto& o = outcomes[i];
        if (o) {
            EXPECT_EQ(*o, content.substr(i * 4 * kMiB, 4 * kMiB));
            ++delivered;
            delivered_bytes += o->size();
        } else {
            EXPECT_EQ(o.error(), "Peer does not have chunk " + digests[i]);
        }
    }
    EXPECT_EQ(delivered, delivered_expected);
    ASSERT_TRUE(env.server->wait_for_connections_at_most(0, 60s));
    EXPECT_EQ(env.stats->total_uploaded.load(), delivered_bytes);
}

// Starts the server under `mbps` refilled once an hour, taking on what
// would go out within `budget` of those hours, and asks for each of the
// digests at once, each on a connection of its own.
void ask_each_chunk_hour_paced(ServerEnv& env, std::uint32_t mbps, std::chrono::hours budget,
                               const std::vector<std::string>& digests,
                               std::vector<std::unique_ptr<PeerWireClient>>& clients) {
    p2p::PeerServerLimits limits;
    limits.upload_budget = budget;
    limits.send_timeout = 2 * budget;
    env.start(limits, mbps, std::chrono::hours(1));
    for (const auto& digest : digests) {
        auto c = env.client();
        ASSERT_TRUE(c) << c.error();
        ASSERT_TRUE((*c)->send_text(text(RequestChunks{"Game/ROM/four.DAT", {digest}})));
        clients.push_back(std::move(*c));
    }
}

// Four chunks asked at once on four connections, under a limit whose
// refills are an hour apart and a budget of 28 of them: the launcher's
// rule (a second between refills, 28 s for a chunk to go out) with time
// stretched so far that no stall of the machine's moves a chunk across the
// budget. A chunk taken on is announced; one that would miss the budget
// is refused at once, which here means while the chunks taken on before
// it still wait hours for their bytes. None of them reaches its client
// whole, so none is counted as uploaded.
TEST(PeerServerUploadBudget, AChunkThatWouldMissTheClientsDeadlineIsRefusedAtOnce) {
    struct Case {
        std::uint32_t mbps;
        std::size_t taken_on;  // 4 MiB chunks that would go out within the budget, of four asked at once
    } cases[] = {{1, 0}, {4, 3}, {8, 4}};
    const std::string content = pattern_bytes(16 * kMiB, 21);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.mbps);
        ServerEnv env;
        const auto digests = env.add_file("Game/ROM/four.DAT", content);
        std::vector<std::unique_ptr<PeerWireClient>> clients;
        ASSERT_NO_FATAL_FAILURE(ask_each_chunk_hour_paced(env, row.mbps, std::chrono::hours(28), digests, clients));
        std::size_t taken_on = 0;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            WireMessage m = clients[i]->read(std::chrono::minutes(2));
            ASSERT_TRUE(m.is_text()) << "kind " << static_cast<int>(m.kind) << ": " << m.data;
            if (m.data == text(ChunkData{digests[i], static_cast<std::uint32_t>(4 * kMiB)})) {
                ++taken_on;
            } else {
                EXPECT_EQ(m.data, text(NoChunk{digests[i]}));
            }
        }
        EXPECT_EQ(taken_on, row.taken_on);
        env.shutdown->raise();
        env.server->wait_stopped();
        EXPECT_EQ(env.stats->total_uploaded.load(), 0u);
    }
}

// The same rule at the launcher's own pace (a refill a second, 28 s for a
// chunk to go out): three chunks go out whole over about 25 s, and the
// fourth, asked at the same moment, is refused.
TEST(PeerServerUploadBudget, AtFourMbitPerSecondThreeOfFourChunksArriveInRealTime) {
    ServerEnv env;
    std::string content = pattern_bytes(16 * kMiB, 22);
    auto digests = env.add_file("Game/ROM/four.DAT", content);
    env.start({}, 4);
    auto outcomes = four_at_once(env, digests);
    expect_delivered_or_refused(env, content, digests, outcomes, 3);
}

// Under a limit a chunk goes out piece by piece. A client that takes the
// pieces just fast enough for each to go out within the send timeout must
// still not hold its chunk past that timeout: past its deadline a chunk
// still under way leaves no room to take on any other chunk, for anyone.
TEST_F(PeerServerTest, UnderALimitAChunkReadTooSlowlyIsGivenUpAtTheSendTimeout) {
    p2p::PeerServerLimits limits;
    limits.send_timeout = 3000ms;
    limits.upload_budget = 900ms;
    // 8 Mbit/s with a refill every 100 ms: a 4 MB chunk is granted in 0.4 s.
    env.start(limits, 8, 100ms);
    auto slow = RawSocket::connect("127.0.0.1", env.port(), "127.0.0.1", 64 * 1024);
    ASSERT_TRUE(slow);
    ASSERT_TRUE(slow->write(test::websocket_upgrade_request("x")));
    ASSERT_TRUE(slow->read_some(5s));
    std::vector<std::string> digests;
    for (int round = 0; round < 2; ++round) digests.insert(digests.end(), big_digests.begin(), big_digests.end());
    std::string ask = text(RequestChunks{"Game/ROM/big.DAT", digests});
    ASSERT_TRUE(slow->write(test::masked_frame_header(0x1, ask.size()) + test::masked_payload(ask)));
    const auto asked = std::chrono::steady_clock::now();
    // 1.5 MB every 2 s, in one go: on loopback enough for the server's
    // writes to go on well within the send timeout, but 4 MB take longer.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop && std::chrono::steady_clock::now() < asked + 15s) {
            std::size_t taken = 0;
            while (taken < 1500 * 1000) {
                auto got = slow->read_some(50ms);
                if (!got || got->empty()) break;
                taken += got->size();
            }
            for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(100ms);
        }
    });
    // The first chunk fits the socket buffers; the second is given up at
    // the send timeout, some 3 s in.
    EXPECT_TRUE(env.server->wait_for_connections_at_most(0, 8s));
    stop = true;
    reader.join();
    EXPECT_LT(env.stats->total_uploaded.load(), 8 * kMiB);
    auto c = connect(env, "127.0.0.2");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send_text(text(RequestChunks{"Game/ROM/other.DAT", {other_digests[0]}})));
    EXPECT_EQ(next_chunk(*c, other_digests[0]), other);
}

// The announcements and refusals are bytes on the wire too: once they have
// taken the bucket, a chunk waits for its refill, an hour away here, and is
// refused.
TEST_F(PeerServerTest, TheSmallMessagesCountAgainstTheLimit) {
    env.start({}, 1, std::chrono::hours(1));
    auto c = connect(env);
    ASSERT_TRUE(c);
    // 1,400 refusals of 92 bytes each: more than the 125,000 bytes the bucket holds.
    for (int round = 0; round < 2; ++round) {
        std::vector<std::string> unknown;
        for (int i = 0; i < 700; ++i) unknown.push_back(fmt::format("{:064x}", round * 1000 + i));
        ASSERT_TRUE(c->send_text(text(RequestChunks{"Game/ROM/other.DAT", unknown})));
        for (const auto& digest : unknown) ASSERT_EQ(next_message(*c), PeerMessage{NoChunk{digest}});
    }
    ASSERT_TRUE(c->send_text(text(RequestChunks{"Game/ROM/other.DAT", {other_digests[0]}})));
    EXPECT_EQ(next_message(*c), PeerMessage{NoChunk{other_digests[0]}});
    EXPECT_EQ(env.stats->total_uploaded.load(), 0u);
}

// Each deadline short where it is enforced, and a hang guard where the
// client must get through: the handshake's on one server, the wait for a
// message's on another, whose clients must finish their handshakes first.
TEST_F(PeerServerTest, DeadlinesFreeTheSlotsOfPeersThatStall) {
    p2p::PeerServerLimits handshakes;
    handshakes.handshake_timeout = 300ms;
    env.start(handshakes);
    // Connected, never a handshake.
    auto silent = RawSocket::connect("127.0.0.1", env.port());
    ASSERT_TRUE(silent);
    // Half a handshake.
    auto half = RawSocket::connect("127.0.0.1", env.port());
    ASSERT_TRUE(half);
    ASSERT_TRUE(half->write("GET / HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_TRUE(silent->wait_closed(60s));
    EXPECT_TRUE(half->wait_closed(60s));
    ASSERT_TRUE(env.server->wait_for_connections_at_most(0, 60s));
    EXPECT_EQ(logs.matching("WebSocket accept failed: ").size(), 2u);

    ServerEnv messages;
    messages.add_file("Game/ROM/other.DAT", other);
    p2p::PeerServerLimits waits;
    waits.handshake_timeout = std::chrono::minutes(5);
    waits.idle_timeout = 300ms;
    messages.start(waits);
    // A handshake and then nothing.
    auto idle = connect(messages);
    ASSERT_TRUE(idle);
    // A message trickled in more slowly than the deadline allows.
    auto trickle = RawSocket::connect("127.0.0.1", messages.port());
    ASSERT_TRUE(trickle);
    ASSERT_TRUE(trickle->write(test::websocket_upgrade_request("x")));
    ASSERT_TRUE(trickle->read_some(60s));  // the upgrade response
    std::string ping = text(p2p::Ping{});
    ASSERT_TRUE(trickle->write(test::masked_frame_header(0x1, ping.size())));
    EXPECT_EQ(idle->read(60s).kind, WireMessage::Kind::Closed);
    EXPECT_TRUE(trickle->wait_closed(60s));
    ASSERT_TRUE(messages.server->wait_for_connections_at_most(0, 60s));
    EXPECT_EQ(logs.matching("WebSocket accept failed: ").size(), 2u);
}

TEST_F(PeerServerTest, APeerThatDoesNotReadLosesItsSlot) {
    p2p::PeerServerLimits limits;
    limits.send_timeout = 300ms;
    limits.max_connections = 1;
    env.start(limits);
    auto stalled = RawSocket::connect("127.0.0.1", env.port(), "127.0.0.1", 4096);
    ASSERT_TRUE(stalled);
    ASSERT_TRUE(stalled->write(test::websocket_upgrade_request("x")));
    ASSERT_TRUE(stalled->read_some(5s));
    ASSERT_EQ(env.server->connection_count(), 1u);
    std::string ask = text(RequestChunks{"Game/ROM/big.DAT", {big_digests[0], big_digests[1], big_digests[2]}});
    ASSERT_TRUE(stalled->write(test::masked_frame_header(0x1, ask.size()) + test::masked_payload(ask)));
    // The send stops progressing; within its timeout the slot is free again.
    ASSERT_TRUE(env.server->wait_for_connections_at_most(0, 20s));
    EXPECT_LT(env.stats->total_uploaded.load(), 12 * kMiB);
}

TEST_F(PeerServerTest, ShutdownClosesTheListenerAndEveryConnection) {
    env.start();
    auto idle = connect(env);
    ASSERT_TRUE(idle);
    const auto port = env.port();
    env.shutdown->raise();
    env.server->wait_stopped();
    EXPECT_EQ(idle->read(10s).kind, WireMessage::Kind::Closed);
    auto refused = RawSocket::connect("127.0.0.1", port);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("refused"), std::string::npos) << refused.error();
    EXPECT_EQ(logs.matching("Peer server shutting down").size(), 1u);
    EXPECT_TRUE(logs.matching("Peer connection from").empty());
}

TEST_F(PeerServerTest, ShutdownStopsAPacedChunkMidway) {
    // 1 Mbit/s: the 2 MiB chunk would take 16 s to go out.
    env.start({}, 1);
    auto c = connect(env);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send_text(text(RequestChunks{"Game/ROM/big.DAT", {big_digests[2]}})));
    // The announcement does not wait for the limiter.
    PeerMessage first = next_message(*c);
    EXPECT_TRUE(std::holds_alternative<ChunkData>(first));
    auto started = std::chrono::steady_clock::now();
    env.shutdown->raise();
    env.server->wait_stopped();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(env.stats->total_uploaded.load(), 0u);
}

// Four chunks taken on at once, their pieces an hour apart: whatever each
// connection was doing when the signal came (waiting for its next piece, or
// just done writing one, about to wait), the server stops. Each round is
// another chance for the signal to fall between a write and the wait after
// it.
TEST(PeerServerShutdown, EveryPacedChunkEndsWhateverItWasDoing) {
    const std::string content = pattern_bytes(16 * kMiB, 24);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        ServerEnv env;
        const auto digests = env.add_file("Game/ROM/four.DAT", content);
        std::vector<std::unique_ptr<PeerWireClient>> clients;
        ASSERT_NO_FATAL_FAILURE(ask_each_chunk_hour_paced(env, 4, std::chrono::hours(200), digests, clients));
        for (auto& c : clients) ASSERT_TRUE(c->read(std::chrono::minutes(2)).is_text());
        auto stopped = std::async(std::launch::async, [&env] {
            env.shutdown->raise();
            env.server->wait_stopped();
        });
        ASSERT_EQ(stopped.wait_for(std::chrono::minutes(2)), std::future_status::ready);
        EXPECT_EQ(env.stats->total_uploaded.load(), 0u);
    }
}

TEST(PeerServerBind, APortInUseFailsWithTheAddress) {
    ServerEnv env;
    env.start();
    auto second = p2p::PeerServer::bind("127.0.0.1", env.port(), {env.folder.path(), env.tables, env.limiter, env.stats, env.shutdown});
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().starts_with("Failed to bind 127.0.0.1:" + std::to_string(env.port()) + ": Address already in use"))
        << second.error();
}

}  // namespace
}  // namespace cvx::p2p_test

// The download engine's peer-first fetch against the stand-in's coordinator
// and relay: which peers are asked, in which order, how often, and what the
// tracker, the counters and the peer count make of it.
#include <gtest/gtest.h>

#include <future>

#include "commands/download/peer_fetch.hpp"
#include "commands/p2p/p2p_commands.hpp"
#include "core/crypto.hpp"
#include "devserver/server.hpp"
#include "p2p/p2p_env.hpp"
#include "p2p/scripted_peer.hpp"
#include "services/p2p/peer_message.hpp"
#include "services/p2p/service.hpp"
#include "support/stand_in_settings.hpp"

namespace cvx::p2p_test {
namespace {

using namespace std::chrono_literals;
using devserver::Fault;

constexpr const char* kFile = "Game/SquareEnix/FINAL FANTASY XI/ROM/1/10.DAT";

class PeerFirstFetch : public ::testing::Test {
protected:
    PeerFirstFetch() {
        app::BuildSettings build = testing_support::stand_in_settings(server);
        build.peer_timeouts.direct = {30s, 30s, 30s};
        build.peer_timeouts.relay = {30s, 30s, 30s};
        settings = commands::p2p_settings(build);
    }
    ~PeerFirstFetch() override {
        if (service) service->stop();
    }

    // A registered service of this launcher.
    p2p::P2pService& start() {
        service = std::make_shared<p2p::P2pService>(p2p::P2pConfig{folder.path().string(), 0}, settings);
        service->start();
        EXPECT_TRUE(service->own_peer_id->get().has_value());
        return *service;
    }
    services::install::ChunkTask task(std::uint64_t seed = 1) {
        std::string bytes = pattern_bytes(3000, seed);
        std::string digest = crypto::sha256_hex(bytes);
        chunks[digest] = bytes;
        return {kFile, digest, bytes.size(), 0};
    }
    std::optional<std::string> fetch(const services::install::ChunkTask& t) {
        return commands::fetch_chunk_from_peers(t, *service);
    }
    std::size_t queries() const { return server.coordinator().requests("query").size(); }

    LogCapture logs;
    devserver::Server server;
    TempFolder folder;
    p2p::P2pSettings settings;
    std::shared_ptr<p2p::P2pService> service;
    std::map<std::string, std::string> chunks;
};

TEST_F(PeerFirstFetch, AServiceWithoutAPeerIdAsksNobody) {
    service = std::make_shared<p2p::P2pService>(p2p::P2pConfig{folder.path().string(), 0}, settings);
    EXPECT_FALSE(fetch(task()));
    EXPECT_TRUE(server.coordinator().requests().empty());
}

TEST_F(PeerFirstFetch, NoPeersMeansNoFetchAndNothingLoggedAfterTheQuery) {
    start();
    EXPECT_FALSE(fetch(task()));
    EXPECT_EQ(queries(), 1u);
    EXPECT_EQ(logs.matching("Coordinator returned 0 peers for query").size(), 1u);
    EXPECT_TRUE(logs.matching(" failed for chunk ").empty());
    EXPECT_TRUE(logs.matching("Direct connection").empty());
}

TEST_F(PeerFirstFetch, AFailedQueryOnlyLeadsToTheDownloadHost) {
    start();
    server.faults().on_path("/api/v1/peers/query", Fault::respond(503));
    EXPECT_FALSE(fetch(task()));
    auto records = logs.matching("Coordinator query failed: Coordinator query returned HTTP 503 Service Unavailable");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, "app_lib::services::p2p");
    EXPECT_EQ(records[0].level, log::Level::Debug);
}

// Five peers that hold the file and lack the chunk, registered in order; the
// order in which they were reached.
class FivePeers : public PeerFirstFetch {
protected:
    void SetUp() override {
        start();
        for (int i = 0; i < 5; ++i) {
            auto peer = std::make_unique<ScriptedPeer>([this, i](std::size_t) {
                std::lock_guard lock(mu);
                reached.push_back(i);
                return replying({PeerStep::text(no_chunk(asked))});
            });
            ids.push_back(register_with_coordinator(server, peer->port(), {kFile}));
            peers.push_back(std::move(peer));
        }
    }
    std::vector<int> order() {
        std::lock_guard lock(mu);
        return reached;
    }
    // A chunk the peers are asked for next.
    services::install::ChunkTask next_task(std::uint64_t seed = 1) {
        auto t = task(seed);
        std::lock_guard lock(mu);
        asked = t.hash;
        return t;
    }

    std::mutex mu;
    std::vector<int> reached;
    std::string asked;
    std::vector<std::unique_ptr<ScriptedPeer>> peers;
    std::vector<std::string> ids;
};

TEST_F(FivePeers, OnlyTheFirstThreeAreTriedEachOnBothRoads) {
    auto t = next_task();
    EXPECT_FALSE(fetch(t));
    EXPECT_EQ(order(), (std::vector<int>{0, 0, 1, 1, 2, 2}));
    auto failed = logs.matching("Peer " + ids[0] + " failed for chunk " + t.hash + ": Both direct and relay failed for peer " +
                                ids[0] + ": Peer does not have chunk " + t.hash);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, log::Level::Debug);
    EXPECT_EQ(failed[0].target, "app_lib::services::p2p");
    EXPECT_EQ(service->peer_count->load(), 0u);
}

TEST_F(FivePeers, BadPeersAreLeftOutAndTheNextThreeTried) {
    for (int i = 0; i < 2; ++i)
        for (int n = 0; n < 3; ++n) service->tracker->record_peer_failure(ids[i]);
    EXPECT_FALSE(fetch(next_task()));
    EXPECT_EQ(order(), (std::vector<int>{2, 2, 3, 3, 4, 4}));
}

TEST_F(FivePeers, APeerThatFailsThreeChunksIsNeverAskedAgain) {
    // Each chunk fails on the first three peers; the fourth chunk finds
    // them bad and tries only the other two.
    for (std::uint64_t n = 1; n <= 3; ++n) EXPECT_FALSE(fetch(next_task(n)));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(service->tracker->is_peer_bad(ids[i])) << i;
    EXPECT_EQ(logs.matching("Peer " + ids[0] + " marked as bad (3 failures)").size(), 1u);
    EXPECT_FALSE(fetch(next_task(4)));
    std::vector<int> expected;
    for (int n = 0; n < 3; ++n)
        for (int i : {0, 0, 1, 1, 2, 2}) expected.push_back(i);
    for (int i : {3, 3, 4, 4}) expected.push_back(i);
    EXPECT_EQ(order(), expected);
    // One coordinator query per chunk.
    EXPECT_EQ(queries(), 4u);
}

TEST_F(PeerFirstFetch, ADirectRoadThatTimesOutIsMadeGoodByTheRelay) {
    settings.peer_timeouts.direct = {300ms, 300ms, 300ms};
    start();
    auto t = task();
    ScriptedPeer peer([&](std::size_t n) { return n == 0 ? silent_handshake() : serving(chunks); });
    const std::string id = register_with_coordinator(server, peer.port(), {kFile});
    service->tracker->record_peer_failure(id);
    service->tracker->record_peer_failure(id);

    auto bytes = fetch(t);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, chunks[t.hash]);
    EXPECT_EQ(service->stats->total_downloaded_from_peers.load(), t.file_size);
    EXPECT_EQ(server.relay().sessions().size(), 1u);
    // The success forgot the two failures: two more do not make it bad.
    service->tracker->record_peer_failure(id);
    service->tracker->record_peer_failure(id);
    EXPECT_FALSE(service->tracker->is_peer_bad(id));
}

TEST_F(PeerFirstFetch, ThePeerCountShowsAFetchInProgress) {
    start();
    auto t = task();
    auto steps = serving(chunks).reply(p2p::serialize_peer_message(p2p::RequestChunks{kFile, {t.hash}}));
    steps.insert(steps.begin(), PeerStep::hold());
    ScriptedPeer peer(replying(steps));
    register_with_coordinator(server, peer.port(), {kFile});

    auto pending = std::async(std::launch::async, [&] { return fetch(t); });
    ASSERT_TRUE(peer.wait_for_requests(1));
    EXPECT_EQ(service->peer_count->load(), 1u);
    EXPECT_EQ(service->snapshot().peer_count, 1u);
    peer.release();
    auto bytes = pending.get();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(service->peer_count->load(), 0u);
}

TEST_F(PeerFirstFetch, StoppingTheServiceEndsTheFetchAndTheNextChunkAsksNobody) {
    start();
    auto t = task();
    ScriptedPeer first(replying({PeerStep::hold()}));
    ScriptedPeer second(serving(chunks));
    const std::string first_id = register_with_coordinator(server, first.port(), {kFile});
    const std::string second_id = register_with_coordinator(server, second.port(), {kFile});

    auto pending = std::async(std::launch::async, [&] { return fetch(t); });
    ASSERT_TRUE(first.wait_for_requests(1));
    service->stop();
    EXPECT_FALSE(pending.get());
    first.release();
    // Both peers count as failed, the second without being reached.
    EXPECT_EQ(second.connections(), 0u);
    for (const auto& id : {first_id, second_id}) {
        service->tracker->record_peer_failure(id);
        service->tracker->record_peer_failure(id);
        EXPECT_TRUE(service->tracker->is_peer_bad(id)) << id;
    }
    const std::size_t before = queries();
    EXPECT_FALSE(fetch(task(2)));
    EXPECT_EQ(queries(), before);
}

}  // namespace
}  // namespace cvx::p2p_test

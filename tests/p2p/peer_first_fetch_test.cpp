// The download engine's peer-first fetch against the stand-in's coordinator
// and relay: which peers are asked, in which order, how often, what the
// tracker, the counters and the peer count make of it, and how long a chunk
// waits for peers before the download host is asked as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include <fmt/format.h>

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
using services::install::PeerFetch;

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
        return commands::fetch_chunk_from_peers(t, service);
    }
    std::size_t queries() const { return server.coordinator().requests("query").size(); }
    bool bad(const std::string& id, const std::string& address) const {
        return service->tracker->is_peer_bad(id, address);
    }
    // A peer that holds the file, registered from its own address.
    std::unique_ptr<ScriptedPeer> peer_at(const std::string& address, PeerScript script, std::string* id = nullptr) {
        auto peer = std::make_unique<ScriptedPeer>(std::move(script), address);
        std::string registered = register_with_coordinator(server, peer->port(), {kFile}, address);
        if (id) *id = registered;
        return peer;
    }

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

// A coordinator that lets its query run into the time limit costs one chunk
// that limit, not every chunk: the run queries again after a pause, with one
// query, and at every query while it goes on failing the pause grows.
TEST_F(PeerFirstFetch, AfterAFailedQueryTheRunAsksTheCoordinatorAgainOnlyAfterAPause) {
    settings.peer_timeouts.quiet_period = 1500ms;
    settings.peer_timeouts.longest_quiet_period = 60s;
    start();
    auto peer = peer_at("127.0.0.11", serving([this](const std::string& digest) -> std::optional<std::string> {
        auto it = chunks.find(digest);
        if (it == chunks.end()) return std::nullopt;
        return it->second;
    }));
    auto source = commands::peer_source_for(service);
    // Queries that reached the stand-in, answered or not.
    auto asked = [&] {
        auto entries = server.log().entries();
        return std::count_if(entries.begin(), entries.end(),
                             [](const auto& e) { return e.path == "/api/v1/peers/query"; });
    };
    auto timed_start = [&](const services::install::ChunkTask& t) {
        const auto began = std::chrono::steady_clock::now();
        auto fetch = source->start(t);
        return std::make_pair(std::move(fetch), std::chrono::steady_clock::now() - began);
    };

    server.faults().on_path("/api/v1/peers/query", Fault::stall(15s), devserver::FaultScript::kAlways);
    auto [first, first_took] = timed_start(task(1));
    EXPECT_FALSE(first);
    EXPECT_GE(first_took, p2p::CoordinatorClient::kQueryTimeout - 500ms);
    // Paused: straight to the download host, without a query.
    auto [second, second_took] = timed_start(task(2));
    EXPECT_FALSE(second);
    EXPECT_LT(second_took, 1s);
    EXPECT_EQ(asked(), 1u);

    // After the pause one query is tried; it fails by a quick refusal now,
    // and the next pause is twice as long.
    server.faults().clear();
    server.faults().on_path("/api/v1/peers/query", Fault::respond(503), devserver::FaultScript::kAlways);
    std::this_thread::sleep_for(1600ms);
    EXPECT_FALSE(source->start(task(3)));
    EXPECT_EQ(asked(), 2u);
    server.faults().clear();
    std::this_thread::sleep_for(1600ms);
    EXPECT_FALSE(source->start(task(4)));
    EXPECT_EQ(asked(), 2u);

    // Once the coordinator answers again, every chunk queries.
    std::this_thread::sleep_for(1600ms);
    for (std::uint64_t seed : {5, 6}) {
        auto fetch = source->start(task(seed));
        ASSERT_TRUE(fetch);
        EXPECT_EQ(fetch->wait_for(30s), PeerFetch::State::Delivered);
    }
    EXPECT_EQ(asked(), 4u);
}

// Five peers on five addresses that hold the file and lack the chunk,
// registered in order; which of them were reached.
class FivePeers : public PeerFirstFetch {
protected:
    void SetUp() override {
        start();
        for (int i = 0; i < 5; ++i) {
            addresses.push_back(fmt::format("127.0.0.{}", 11 + i));
            auto peer = std::make_unique<ScriptedPeer>(
                [this, i](std::size_t) {
                    std::lock_guard lock(mu);
                    reached.push_back(i);
                    return replying({PeerStep::text(no_chunk(asked))});
                },
                addresses.back());
            ids.push_back(register_with_coordinator(server, peer->port(), {kFile}, addresses.back()));
            peers.push_back(std::move(peer));
        }
    }
    // The peers reached so far, each once per connection, in order of index.
    std::vector<int> reached_peers() {
        std::lock_guard lock(mu);
        auto out = reached;
        std::sort(out.begin(), out.end());
        return out;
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
    std::vector<std::string> addresses;
};

TEST_F(FivePeers, OnlyTheFirstThreeAreTriedEachOnBothRoads) {
    auto t = next_task();
    EXPECT_FALSE(fetch(t));
    EXPECT_EQ(reached_peers(), (std::vector<int>{0, 0, 1, 1, 2, 2}));
    auto failed = logs.matching("Peer " + ids[0] + " failed for chunk " + t.hash + ": Both direct and relay failed for peer " +
                                ids[0] + ": Peer does not have chunk " + t.hash);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, log::Level::Debug);
    EXPECT_EQ(failed[0].target, "app_lib::services::p2p");
    EXPECT_EQ(service->peer_count->load(), 0u);
}

TEST_F(FivePeers, BadPeersAreLeftOutAndTheNextThreeTried) {
    for (int i = 0; i < 2; ++i)
        for (int n = 0; n < 3; ++n) service->tracker->record_peer_failure(ids[i], addresses[i]);
    EXPECT_FALSE(fetch(next_task()));
    EXPECT_EQ(reached_peers(), (std::vector<int>{2, 2, 3, 3, 4, 4}));
}

TEST_F(FivePeers, APeerThatFailsThreeChunksIsNeverAskedAgain) {
    // Each chunk fails on the first three peers; the fourth chunk finds
    // them bad and tries only the other two.
    for (std::uint64_t n = 1; n <= 3; ++n) EXPECT_FALSE(fetch(next_task(n)));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(bad(ids[i], addresses[i])) << i;
    EXPECT_EQ(logs.matching("Peer " + ids[0] + " marked as bad (3 failures)").size(), 1u);
    EXPECT_FALSE(fetch(next_task(4)));
    std::vector<int> expected{0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3, 3, 4, 4};
    EXPECT_EQ(reached_peers(), expected);
    // One coordinator query per chunk.
    EXPECT_EQ(queries(), 4u);
}

TEST_F(PeerFirstFetch, RegistrationsFromOneAddressAreAskedOneAtATimeAndShareItsStrikes) {
    // Thirty registrations of one host that lacks the chunk: one of them is
    // asked at a time, and its third failure makes all thirty bad.
    start();
    auto t = task();
    auto host = std::make_unique<ScriptedPeer>(replying({PeerStep::text(no_chunk(t.hash))}), "127.0.0.21");
    std::vector<std::string> ids;
    for (int i = 0; i < 30; ++i) ids.push_back(register_with_coordinator(server, host->port(), {kFile}, "127.0.0.21"));
    EXPECT_FALSE(fetch(t));
    EXPECT_EQ(host->connections(), 6u);  // three registrations, both roads
    for (const auto& id : ids) EXPECT_TRUE(bad(id, "127.0.0.21")) << id;
    EXPECT_FALSE(fetch(task(2)));
    EXPECT_EQ(host->connections(), 6u);
}

TEST_F(PeerFirstFetch, APeerThatLetsBothRoadsHangIsDroppedWithItsAddressAtOnce) {
    settings.peer_timeouts.direct = {300ms, 300ms, 300ms};
    settings.peer_timeouts.relay = {300ms, 300ms, 300ms};
    start();
    struct Case {
        const char* name;
        std::string address;
        PeerScript script;
    };
    const std::vector<Case> cases = {
        {"takes the request and never answers", "127.0.0.22", replying({})},
        {"never finishes the handshake", "127.0.0.23", silent_handshake()},
    };
    std::uint64_t seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string first, second;
        auto peer = peer_at(c.address, c.script, &first);
        second = register_with_coordinator(server, peer->port(), {kFile}, c.address);
        EXPECT_FALSE(fetch(task(seed++)));
        // One failure was enough, for both registrations of the address.
        EXPECT_TRUE(bad(first, c.address));
        EXPECT_TRUE(bad(second, c.address));
        EXPECT_EQ(logs.matching("Peer " + first + " at " + c.address + " dropped: it let both roads run into their "
                                "deadlines").size(),
                  1u);
        const std::size_t reached = peer->connections();
        EXPECT_FALSE(fetch(task(seed++)));
        EXPECT_EQ(peer->connections(), reached);
    }
}

TEST_F(PeerFirstFetch, WrongBytesDropAPeerAtOnceAndNoLaterSuccessForgivesThem) {
    start();
    auto first_task = task(1), second_task = task(2), third_task = task(3);
    std::string id;
    // Right bytes on its first connection, wrong on its second, right again
    // after that.
    auto peer = std::make_unique<ScriptedPeer>(
        [&](std::size_t n) { return n == 1 ? corrupting(chunks) : serving(chunks); }, "127.0.0.24");
    id = register_with_coordinator(server, peer->port(), {kFile}, "127.0.0.24");
    auto got = fetch(first_task);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, chunks[first_task.hash]);
    EXPECT_TRUE(service->tracker->is_proven(id, "127.0.0.24"));

    EXPECT_FALSE(fetch(second_task));
    EXPECT_TRUE(bad(id, "127.0.0.24"));
    // The relay was not asked for what the peer had already got wrong.
    EXPECT_EQ(peer->connections(), 2u);
    EXPECT_TRUE(server.relay().sessions().empty());
    EXPECT_EQ(logs.matching("Peer " + id + " at 127.0.0.24 dropped: it sent another chunk").size(), 1u);

    EXPECT_FALSE(fetch(third_task));
    EXPECT_EQ(peer->connections(), 2u);
    EXPECT_EQ(service->stats->total_downloaded_from_peers.load(), first_task.file_size);
}

TEST_F(PeerFirstFetch, APeerThatDeliveredIsAskedBeforeStrangersListedFirst) {
    start();
    auto first_task = task(1), second_task = task(2);
    auto stranger = peer_at("127.0.0.25", replying({}));
    std::string honest_id;
    auto honest = peer_at("127.0.0.26", held(serving(chunks)), &honest_id);
    // Both are asked side by side; the honest one delivers once the stranger
    // has its request.
    auto pending = std::async(std::launch::async, [&] { return fetch(first_task); });
    ASSERT_TRUE(stranger->wait_for_requests(1));
    honest->release();
    auto got = pending.get();
    ASSERT_TRUE(got);
    EXPECT_TRUE(service->tracker->is_proven(honest_id, "127.0.0.26"));

    got = fetch(second_task);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, chunks[second_task.hash]);
    EXPECT_EQ(stranger->requests().size(), 1u);
    EXPECT_EQ(honest->requests().size(), 2u);
}

TEST_F(PeerFirstFetch, ADirectRoadThatTimesOutIsMadeGoodByTheRelay) {
    settings.peer_timeouts.direct = {300ms, 300ms, 300ms};
    start();
    auto t = task();
    ScriptedPeer peer([&](std::size_t n) { return n == 0 ? silent_handshake() : serving(chunks); });
    const std::string id = register_with_coordinator(server, peer.port(), {kFile});
    service->tracker->record_peer_failure(id, "127.0.0.1");
    service->tracker->record_peer_failure(id, "127.0.0.1");

    auto bytes = fetch(t);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, chunks[t.hash]);
    EXPECT_EQ(service->stats->total_downloaded_from_peers.load(), t.file_size);
    EXPECT_EQ(server.relay().sessions().size(), 1u);
    // The success forgot the two failures: two more do not make it bad.
    service->tracker->record_peer_failure(id, "127.0.0.1");
    service->tracker->record_peer_failure(id, "127.0.0.1");
    EXPECT_FALSE(bad(id, "127.0.0.1"));
}

TEST_F(PeerFirstFetch, ThePeerCountShowsAFetchInProgress) {
    start();
    auto t = task();
    ScriptedPeer peer(held(serving(chunks)));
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
    std::string first_id, second_id;
    auto first = peer_at("127.0.0.27", replying({PeerStep::hold()}), &first_id);
    auto second = peer_at("127.0.0.28", replying({PeerStep::hold()}), &second_id);

    auto pending = std::async(std::launch::async, [&] { return fetch(t); });
    ASSERT_TRUE(first->wait_for_requests(1));
    ASSERT_TRUE(second->wait_for_requests(1));
    service->stop();
    EXPECT_FALSE(pending.get());
    first->release();
    second->release();
    // Both count as failed, once.
    for (const auto& [id, address] : {std::pair{first_id, "127.0.0.27"}, std::pair{second_id, "127.0.0.28"}}) {
        EXPECT_FALSE(bad(id, address));
        service->tracker->record_peer_failure(id, address);
        service->tracker->record_peer_failure(id, address);
        EXPECT_TRUE(bad(id, address)) << id;
    }
    const std::size_t before = queries();
    EXPECT_FALSE(fetch(task(2)));
    EXPECT_EQ(queries(), before);
}

// The engine's side: how long a chunk waits for peers, against a download
// host that serves every chunk at once.
class PeerPatience : public PeerFirstFetch {
protected:
    void SetUp() override {
        settings.peer_timeouts.direct = {60s, 60s, 60s};
        settings.peer_timeouts.relay = {60s, 60s, 60s};
        settings.peer_timeouts.unproven_patience = 200ms;
        settings.peer_timeouts.proven_patience = 1s;
        settings.peer_timeouts.quiet_after = 2;
        settings.peer_timeouts.quiet_period = 60s;
    }
    void TearDown() override {
        for (auto& p : silent) p->release();
    }
    // Strangers on addresses of their own that take requests and hold them.
    void add_silent_strangers(int count, const std::vector<std::string>& files = {kFile}) {
        for (int i = 0; i < count; ++i) {
            const std::string address = fmt::format("127.0.0.{}", 31 + silent.size());
            silent.push_back(std::make_unique<ScriptedPeer>(replying({PeerStep::hold()}), address));
            register_with_coordinator(server, silent.back()->port(), files, address);
        }
    }

    // A peer delivers the chunk and the engine finds it sound: the peer has proved itself.
    template <class Source, class Task>
    static void prove(Source& source, const Task& t) {
        auto fetch = source->start(t);
        ASSERT_TRUE(fetch);
        ASSERT_EQ(fetch->wait_for(30s), PeerFetch::State::Delivered);
        fetch->checked(true);
    }

    std::vector<std::unique_ptr<ScriptedPeer>> silent;
};

TEST_F(PeerPatience, StrangersThatNeverAnswerCostAChunkItsPatienceNotTheirDeadlines) {
    start();
    std::map<std::string, std::string> files;
    std::vector<std::string> paths;
    for (int i = 0; i < 6; ++i) {
        paths.push_back(fmt::format("Game/f{}.DAT", i));
        files[paths.back()] = pattern_bytes(5000, 100 + i);
    }
    add_silent_strangers(3, paths);
    server.set_release(devserver::Release::from_memory({}, files));

    services::install::EngineSettings engine;
    engine.chunk_base = server.chunk_base();
    engine.launcher_key = server.launcher_key();
    services::install::Run run;
    TempFolder target;
    run.install_dir = target.path();
    run.launcher_dir = target.path() / ".launcher";
    for (const auto& [path, content] : files) run.tasks.push_back({path, crypto::sha256_hex(content), content.size(), 0});
    run.total_chunks = run.tasks.size();
    run.concurrency = 2;
    run.peers = commands::peer_source_for(service);
    // Without patience every chunk would wait for the peers' 60 s deadlines.
    auto done = std::async(std::launch::async, [&] { return services::install::download_chunks(engine, {}, std::move(run)); });
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    ASSERT_TRUE(done.get());
    for (const auto& [path, content] : files) EXPECT_EQ(testing_support::read_file(target.path() / path), content);
    EXPECT_EQ(service->stats->total_downloaded_from_peers.load(), 0u);
    EXPECT_GT(service->stats->total_downloaded_from_server.load(), 0u);
    EXPECT_GE(silent[0]->connections(), 1u);
}

TEST_F(PeerPatience, AfterChunksThatPeersLeftEmptyHandedTheRunWaitsForStrangersNoMore) {
    start();
    add_silent_strangers(1);
    auto source = commands::peer_source_for(service);
    auto patience_of_a_fruitless_chunk = [&](std::uint64_t seed) {
        auto fetch = source->start(task(seed));
        EXPECT_TRUE(fetch);
        return fetch ? fetch->patience() : 0ms;
    };
    EXPECT_EQ(patience_of_a_fruitless_chunk(1), 200ms);
    EXPECT_EQ(patience_of_a_fruitless_chunk(2), 200ms);
    // Two chunks in a row got nothing: the next do not wait at all.
    EXPECT_EQ(patience_of_a_fruitless_chunk(3), 0ms);

    // A peer that delivers ends the quiet period, and earns the patience
    // of one that has proved itself.
    auto t = task(4), next = task(5);
    auto honest = peer_at("127.0.0.40", serving(chunks));
    auto fetch = source->start(t);
    ASSERT_TRUE(fetch);
    EXPECT_EQ(fetch->patience(), 0ms);
    ASSERT_EQ(fetch->wait_for(30s), PeerFetch::State::Delivered);
    EXPECT_EQ(fetch->take(), chunks[t.hash]);
    fetch->checked(true);
    fetch.reset();
    fetch = source->start(next);
    ASSERT_TRUE(fetch);
    EXPECT_EQ(fetch->patience(), 1s);
}

TEST_F(PeerPatience, APeerThatProvedItselfAndThenStallsIsAStrangerAgain) {
    start();
    auto first = task(1), second = task(2), third = task(3);
    // Serves its first request, holds every later one.
    auto peer = std::make_unique<ScriptedPeer>(
        [&](std::size_t n) { return n == 0 ? serving(chunks) : replying({PeerStep::hold()}); }, "127.0.0.42");
    register_with_coordinator(server, peer->port(), {kFile}, "127.0.0.42");
    auto source = commands::peer_source_for(service);
    ASSERT_NO_FATAL_FAILURE(prove(source, first));

    auto fetch = source->start(second);
    ASSERT_TRUE(fetch);
    EXPECT_EQ(fetch->patience(), 1s);
    ASSERT_TRUE(peer->wait_for_requests(2));
    EXPECT_EQ(fetch->wait_for(fetch->patience()), PeerFetch::State::Pending);
    fetch.reset();
    // It let the chunk's patience run out: the next chunk waits for it as for
    // any stranger.
    fetch = source->start(third);
    ASSERT_TRUE(fetch);
    EXPECT_EQ(fetch->patience(), 200ms);
    fetch.reset();
    source.reset();
    peer->release();
}

TEST_F(PeerPatience, ASlowButSteadyPeerEarnsAPatienceToMatch) {
    start();
    auto first = task(1), second = task(2);
    // Each answer comes 600 ms after its request: slower than the least
    // patience of a proven peer (1 s) allows for thrice over.
    auto peer = std::make_unique<ScriptedPeer>(delayed(serving(chunks), 600ms), "127.0.0.43");
    register_with_coordinator(server, peer->port(), {kFile}, "127.0.0.43");
    auto source = commands::peer_source_for(service);
    ASSERT_NO_FATAL_FAILURE(prove(source, first));

    auto fetch = source->start(second);
    ASSERT_TRUE(fetch);
    EXPECT_GE(fetch->patience(), 1800ms);
    EXPECT_LE(fetch->patience(), 60s);
    // It delivers within it, and stays trusted.
    EXPECT_EQ(fetch->wait_for(fetch->patience()), PeerFetch::State::Delivered);
}

TEST_F(PeerPatience, BytesThatFailTheEnginesCheckDropTheirPeer) {
    start();
    auto t = task(1);
    std::string id;
    auto honest = peer_at("127.0.0.41", serving(chunks), &id);
    auto source = commands::peer_source_for(service);
    auto fetch = source->start(t);
    ASSERT_TRUE(fetch);
    ASSERT_EQ(fetch->wait_for(30s), PeerFetch::State::Delivered);
    (void)fetch->take();
    fetch->checked(false);
    EXPECT_TRUE(bad(id, "127.0.0.41"));
    EXPECT_EQ(service->stats->total_downloaded_from_peers.load(), 0u);
}

}  // namespace
}  // namespace cvx::p2p_test

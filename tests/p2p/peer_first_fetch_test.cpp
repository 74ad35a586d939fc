// The download engine's peer-first fetch against the stand-in's coordinator
// and relay: which peers are asked, in which order, how often, what the
// tracker, the counters and the peer count make of it, and how long a chunk
// waits for peers before the download host is asked as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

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
#include "support/waiting.hpp"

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
        std::lock_guard lock(chunks_mu);
        chunks[digest] = bytes;
        return {kFile, digest, bytes.size(), 0};
    }
    // The chunks made so far and from now on, for a peer that holds them all.
    ChunkLookup every_chunk() {
        return [this](const std::string& digest) -> std::optional<std::string> {
            std::lock_guard lock(chunks_mu);
            auto it = chunks.find(digest);
            if (it == chunks.end()) return std::nullopt;
            return it->second;
        };
    }
    std::string chunk_of(const services::install::ChunkTask& t) {
        std::lock_guard lock(chunks_mu);
        return chunks.at(t.hash);
    }
    std::optional<std::string> fetch(const services::install::ChunkTask& t) { return fetch_from_peers(t, service); }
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

    void advance(std::chrono::milliseconds by) {
        std::lock_guard lock(clock_mu);
        now += by;
    }

    LogCapture logs;
    // The clock of the choices among peers, for the tests that move it.
    std::mutex clock_mu;
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    devserver::Server server;
    TempFolder folder;
    p2p::P2pSettings settings;
    std::shared_ptr<p2p::P2pService> service;
    std::mutex chunks_mu;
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

// A coordinator that takes its query's whole time limit costs the run's
// first chunks one short wait, and no chunk a query of its own.
TEST_F(PeerFirstFetch, ACoordinatorThatDoesNotAnswerCostsOnlyTheFirstChunksAShortWait) {
    settings.sources.coordinator_wait = 200ms;
    start();
    server.faults().on_path("/api/v1/peers/query", Fault::stall(15s), devserver::FaultScript::kAlways);
    auto source = commands::peer_source_for(service);
    std::vector<services::install::ChunkTask> tasks;
    for (std::uint64_t seed = 1; seed <= 20; ++seed) tasks.push_back(task(seed));
    source->begin(tasks, nullptr);
    for (const auto& t : tasks) EXPECT_FALSE(source->start(t));
    auto report = commands::report_of(*source);
    EXPECT_EQ(report.coordinator.lookups, 20u);
    EXPECT_EQ(report.coordinator.waited, 1u);
    EXPECT_EQ(report.coordinator.without_answer, 20u);
    EXPECT_EQ(report.coordinator.queries, 1u);
}

// Five peers on five addresses that hold the file and lack the chunk.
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

TEST_F(FivePeers, AtMostThreeAreAskedEachOnceAndAnAnswerSendsTheChunkOnAtOnce) {
    auto t = next_task();
    EXPECT_FALSE(fetch(t));
    // Three of the five, each directly only: "no chunk" is an answer, which
    // the relay would only repeat.
    auto got = reached_peers();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(std::adjacent_find(got.begin(), got.end()) == got.end());
    EXPECT_TRUE(server.relay().sessions().empty());
    const int first = got[0];
    auto answered = logs.matching("Peer " + ids[first] + " did not deliver chunk " + t.hash + ": Peer " + ids[first] +
                                  " answered: Peer does not have chunk " + t.hash);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].level, log::Level::Debug);
    EXPECT_EQ(answered[0].target, "app_lib::services::p2p");
    EXPECT_EQ(service->peer_count->load(), 0u);
}

TEST_F(FivePeers, AnswersThatThePeerLacksTheChunkNeverMakeItBad) {
    for (std::uint64_t n = 1; n <= 4; ++n) EXPECT_FALSE(fetch(next_task(n)));
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(bad(ids[i], addresses[i])) << i;
        EXPECT_EQ(service->tracker->strikes(ids[i], addresses[i]), 0u) << i;
    }
    EXPECT_EQ(reached_peers().size(), 12u);
    EXPECT_TRUE(logs.matching("failed (").empty());
}

TEST_F(FivePeers, RestingPeersAreLeftOutAndTheOthersTried) {
    for (int i = 0; i < 2; ++i) service->tracker->record_peer_failure(ids[i], addresses[i]);
    EXPECT_FALSE(fetch(next_task()));
    EXPECT_EQ(reached_peers(), (std::vector<int>{2, 3, 4}));
}

TEST_F(PeerFirstFetch, RegistrationsFromOneAddressCountAsOneAmongStrangers) {
    // Thirty registrations of one host that lacks the chunk: asked one after
    // another, three for the chunk, and none made bad by the answer.
    start();
    auto t = task();
    auto host = std::make_unique<ScriptedPeer>(replying({PeerStep::text(no_chunk(t.hash))}), "127.0.0.21");
    std::vector<std::string> ids;
    for (int i = 0; i < 30; ++i) ids.push_back(register_with_coordinator(server, host->port(), {kFile}, "127.0.0.21"));
    EXPECT_FALSE(fetch(t));
    EXPECT_EQ(host->connections(), 3u);
    for (const auto& id : ids) EXPECT_FALSE(bad(id, "127.0.0.21")) << id;
}

TEST_F(PeerFirstFetch, ATimeOutRestsOnlyThatIdAndTheAddressServesOn) {
    // A peer that takes the request and never answers, given up at its
    // leash, and later an honest launcher behind the same address (a shared
    // household).
    settings.sources.stranger_leash = 3s;
    start();
    std::string staller_id, honest_id;
    auto staller = peer_at("127.0.0.22", replying({}), &staller_id);
    EXPECT_FALSE(fetch(task(1)));
    EXPECT_TRUE(bad(staller_id, "127.0.0.22"));
    EXPECT_EQ(logs.matching("Peer " + staller_id + " at 127.0.0.22 failed (1 in a row): not asked for 10000 ms").size(),
              1u);
    const std::size_t reached = staller->connections();

    auto honest = peer_at("127.0.0.22", serving(every_chunk()), &honest_id);
    auto t = task(2);
    auto got = fetch(t);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, chunk_of(t));
    EXPECT_FALSE(bad(honest_id, "127.0.0.22"));
    EXPECT_TRUE(service->tracker->is_proven(honest_id, "127.0.0.22"));
    // The resting id was not asked meanwhile.
    EXPECT_EQ(staller->connections(), reached);
}

TEST_F(PeerFirstFetch, WrongBytesBanTheAddressAndNoLaterSuccessLiftsTheBan) {
    start();
    auto first_task = task(1), second_task = task(2), third_task = task(3);
    // Right bytes on its first connection, wrong on its second, right again
    // after that.
    auto peer = std::make_unique<ScriptedPeer>(
        [&](std::size_t n) { return n == 1 ? corrupting(every_chunk()) : serving(every_chunk()); }, "127.0.0.24");
    const std::string id = register_with_coordinator(server, peer->port(), {kFile}, "127.0.0.24");
    auto got = fetch(first_task);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, chunk_of(first_task));
    EXPECT_TRUE(service->tracker->is_proven(id, "127.0.0.24"));

    EXPECT_FALSE(fetch(second_task));
    EXPECT_TRUE(bad(id, "127.0.0.24"));
    // The relay was not asked for what the peer had already got wrong.
    EXPECT_EQ(peer->connections(), 2u);
    EXPECT_TRUE(server.relay().sessions().empty());
    // Its kept connection hands the bytes on unchecked; the engine's check
    // of the copy bans it.
    EXPECT_EQ(logs.matching("Peer " + id + " at 127.0.0.24 banned: its bytes do not match").size(), 1u);
    // Another registration from that address is banned with it.
    auto other = peer_at("127.0.0.24", serving(every_chunk()));

    EXPECT_FALSE(fetch(third_task));
    EXPECT_EQ(peer->connections(), 2u);
    EXPECT_EQ(other->connections(), 0u);
    EXPECT_EQ(service->stats->total_downloaded_from_peers.load(), first_task.file_size);
}

TEST_F(PeerFirstFetch, APeerThatDeliveredIsAskedBeforeStrangers) {
    start();
    auto first_task = task(1), second_task = task(2);
    auto stranger = peer_at("127.0.0.25", replying({}));
    std::string honest_id;
    auto honest = peer_at("127.0.0.26", held(serving(every_chunk())), &honest_id);
    // Both are strangers and asked side by side; the honest one delivers once
    // the other has its request.
    auto pending = std::async(std::launch::async, [&] { return fetch(first_task); });
    ASSERT_TRUE(stranger->wait_for_requests(1));
    honest->release();
    auto got = pending.get();
    ASSERT_TRUE(got);
    EXPECT_TRUE(service->tracker->is_proven(honest_id, "127.0.0.26"));

    got = fetch(second_task);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, chunk_of(second_task));
    EXPECT_EQ(stranger->requests().size(), 1u);
    EXPECT_EQ(honest->requests().size(), 2u);
}

TEST_F(PeerFirstFetch, AnIdListedAtANewAddressIsAStrangerThere) {
    settings.sources.stranger_patience = 200ms;
    start();
    std::string id;
    auto honest = peer_at("127.0.0.30", serving(every_chunk()), &id);
    ASSERT_TRUE(fetch(task(1)));
    ASSERT_TRUE(service->tracker->is_proven(id, "127.0.0.30"));
    // Someone registers that id from another address, which the coordinator
    // now lists for it.
    ScriptedPeer impostor(held(serving(every_chunk())), "127.0.0.31");
    ASSERT_EQ(register_with_coordinator(server, impostor.port(), {kFile}, "127.0.0.31", id), id);

    auto source = commands::peer_source_for(service);
    auto fetch = source->start(task(2));
    ASSERT_TRUE(fetch);
    // Not asked first as the id that delivered: the chunk waits for it as for
    // any stranger.
    EXPECT_EQ(fetch->patience(), 200ms);
    EXPECT_FALSE(fetch->progress().active);
    EXPECT_FALSE(service->tracker->is_proven(id, "127.0.0.31"));
    EXPECT_TRUE(service->tracker->is_proven(id, "127.0.0.30"));
    fetch.reset();
    source.reset();
    impostor.release();
}

// Strangers that take requests and never answer, registered before an honest
// launcher: the coordinator lists them first, and they are more than a run
// tries at once. The honest one is found all the same, within a round or
// two of the strangers' leash, not after their deadlines.
TEST_F(PeerFirstFetch, StallersListedFirstDoNotHideAnHonestPeer) {
    settings.peer_timeouts.direct = {60s, 60s, 60s};
    settings.peer_timeouts.relay = {60s, 60s, 60s};
    settings.sources.stranger_leash = 3s;
    start();
    std::vector<std::unique_ptr<ScriptedPeer>> stallers;
    for (int i = 1; i <= 40; ++i) {
        const std::string address = fmt::format("127.0.1.{}", i);
        stallers.push_back(std::make_unique<ScriptedPeer>(replying({PeerStep::hold()}), address));
        register_with_coordinator(server, stallers.back()->port(), {kFile}, address);
    }
    std::string honest_id;
    auto honest = peer_at("127.0.2.1", serving(every_chunk()), &honest_id);

    auto source = commands::peer_source_for(service);
    std::vector<services::install::ChunkTask> tasks;
    // Fourteen chunks ask three strangers each: more than the 41 addresses,
    // fewer at once than the run tries at once.
    for (std::uint64_t seed = 1; seed <= 14; ++seed) tasks.push_back(task(seed));
    source->begin(tasks, nullptr);
    std::vector<std::unique_ptr<PeerFetch>> fetches;
    for (const auto& t : tasks) {
        fetches.push_back(source->start(t));
        ASSERT_TRUE(fetches.back());
    }
    int delivered = 0;
    for (auto& f : fetches) delivered += f->wait_for(60s) == PeerFetch::State::Delivered ? 1 : 0;
    EXPECT_GE(delivered, 1);
    EXPECT_TRUE(service->tracker->is_proven(honest_id, "127.0.2.1"));
    fetches.clear();
    source.reset();
    for (auto& s : stallers) s->release();
}

TEST_F(PeerFirstFetch, ADirectRoadThatTimesOutIsMadeGoodByTheRelay) {
    settings.peer_timeouts.direct = {300ms, 300ms, 300ms};
    start();
    auto t = task();
    ScriptedPeer peer([&](std::size_t n) { return n == 0 ? silent_handshake() : serving(every_chunk()); });
    const std::string id = register_with_coordinator(server, peer.port(), {kFile});

    auto bytes = fetch(t);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, chunk_of(t));
    EXPECT_EQ(service->stats->total_downloaded_from_peers.load(), t.file_size);
    EXPECT_EQ(server.relay().sessions().size(), 1u);
    EXPECT_TRUE(service->tracker->is_proven(id, "127.0.0.1"));
    EXPECT_EQ(service->tracker->strikes(id, "127.0.0.1"), 0u);
}

TEST_F(PeerFirstFetch, ThePeerCountShowsAFetchInProgress) {
    start();
    auto t = task();
    ScriptedPeer peer(held(serving(every_chunk())));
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
    // This side ended the fetches: that says nothing of the peers.
    for (const auto& [id, address] : {std::pair{first_id, "127.0.0.27"}, std::pair{second_id, "127.0.0.28"}}) {
        EXPECT_FALSE(bad(id, address)) << id;
        EXPECT_EQ(service->tracker->strikes(id, address), 0u) << id;
    }
    const std::size_t before = queries();
    EXPECT_FALSE(fetch(task(2)));
    EXPECT_EQ(queries(), before);
}

// How long a chunk waits for peers, with a clock the test moves for the
// choices among them.
class PeerPatience : public PeerFirstFetch {
protected:
    void SetUp() override {
        settings.peer_timeouts.direct = {60s, 60s, 60s};
        settings.peer_timeouts.relay = {60s, 60s, 60s};
        settings.sources.stranger_patience = 200ms;
        settings.sources.stranger_leash = 10min;
        settings.sources.quiet_after = 2;
        settings.sources.quiet_period = 1s;
        settings.sources.longest_quiet_period = 60s;
        settings.sources.retest_after = 30s;
        settings.clock = [this] {
            std::lock_guard lock(clock_mu);
            return now;
        };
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
    settings.clock = nullptr;
    settings.sources.stranger_leash = 5s;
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

// The back-off of the peer-first fetch: after chunks that peers left
// empty-handed, chunks stop waiting for strangers for a quiet period that
// doubles each time it comes back, and that a delivery ends.
TEST_F(PeerPatience, TheQuietPeriodDoublesWhileStrangersGoOnLeavingChunksEmptyHanded) {
    start();
    add_silent_strangers(1);
    // A stranger that holds one chunk only, and says so quickly.
    auto t = task(1000);
    auto honest = peer_at("127.0.0.40", serving(chunks_from({{t.hash, chunk_of(t)}})));
    auto source = commands::peer_source_for(service);
    std::uint64_t seed = 0;
    // The patience of a chunk that peers leave empty-handed.
    auto fruitless = [&] {
        auto fetch = source->start(task(++seed));
        EXPECT_TRUE(fetch);
        return fetch ? fetch->patience() : -1ms;
    };
    EXPECT_EQ(fruitless(), 200ms);
    EXPECT_EQ(fruitless(), 200ms);  // the second in a row: a quiet period of 1 s begins
    EXPECT_EQ(fruitless(), 0ms);
    advance(1001ms);
    EXPECT_EQ(fruitless(), 200ms);  // over, and the second in a row since: 2 s now
    advance(1001ms);
    EXPECT_EQ(fruitless(), 0ms);    // half way through
    advance(1000ms);
    EXPECT_EQ(fruitless(), 200ms);

    // A delivery ends a quiet period.
    EXPECT_EQ(fruitless(), 0ms);  // the second in a row since: 4 s from here
    auto fetch = source->start(t);
    ASSERT_TRUE(fetch);
    EXPECT_EQ(fetch->patience(), 0ms);
    ASSERT_EQ(fetch->wait_for(30s), PeerFetch::State::Delivered);
    EXPECT_EQ(fetch->take(), chunk_of(t));
    fetch->checked(true);
    fetch.reset();
    // The honest peer has proved itself and lacks the next chunk: the chunk
    // moves on to the strangers and waits for them as long as ever.
    fetch = source->start(task(++seed));
    ASSERT_TRUE(fetch);
    EXPECT_TRUE(testing_support::eventually([&] { return fetch->patience() < 1min; }));
    EXPECT_GE(fetch->patience(), 200ms);
    fetch.reset();
}

// A peer that has delivered before is held against the download host: the
// engine asks the host too once the peer's budget is spent and it would
// finish later, and a peer slower than the host is not asked first again
// until its retest is due.
TEST_F(PeerPatience, AProvenPeerThatStallsIsHeldAgainstTheHostAndThenNotAskedFirst) {
    settings.sources.hedge_budget = 250ms;
    settings.tracker.pace_samples = 1;  // its pace is its last transfer's
    start();
    std::string id;
    // Serves its first request, holds every later one.
    auto peer = std::make_unique<ScriptedPeer>(
        [&](std::size_t n) { return n == 0 ? serving(every_chunk()) : replying({PeerStep::hold()}); }, "127.0.0.42");
    id = register_with_coordinator(server, peer->port(), {kFile}, "127.0.0.42");
    // The host at one byte a second: the proven peer is faster, until it stalls.
    auto host = std::make_shared<services::install::sources::HostPace>();
    host->record(1, 1s);
    auto source = commands::peer_source_for(service);
    source->begin({task(1), task(2), task(3)}, host);
    ASSERT_NO_FATAL_FAILURE(prove(source, task(1)));

    auto fetch = source->start(task(2));
    ASSERT_TRUE(fetch);
    ASSERT_TRUE(peer->wait_for_requests(2));
    const auto p = fetch->progress();
    ASSERT_TRUE(p.active);
    EXPECT_EQ(p.bytes, 0u);
    EXPECT_EQ(p.budget, 250ms);
    EXPECT_FALSE(services::install::sources::host_wanted(p, host->rate(), p.since + 249ms));
    EXPECT_TRUE(services::install::sources::host_wanted(p, host->rate(), p.since + 250ms));
    // The host's copy came first: the peer's transfer ends, and its pace (no
    // byte in that time) is below the host's.
    std::this_thread::sleep_for(300ms);
    fetch.reset();
    ASSERT_TRUE(testing_support::eventually([&] {
        auto pace = service->tracker->pace(id, "127.0.0.42");
        return pace && pace->bytes_per_second < *host->rate();
    }));
    EXPECT_FALSE(source->start(task(3)));
    // Once its pace is old, it is asked first again, once.
    advance(30s);
    auto retest = source->start(task(3));
    ASSERT_TRUE(retest);
    EXPECT_TRUE(testing_support::eventually([&] { return retest->progress().active; }));
    EXPECT_FALSE(source->start(task(4)));
    retest.reset();
    source.reset();
    peer->release();
}

TEST_F(PeerPatience, APeerIsAskedFirstOnlyWhileItIsNoSlowerThanTheHost) {
    start();
    std::string id;
    auto peer = peer_at("127.0.0.43", serving(every_chunk()), &id);
    // 3000 bytes a second, measured.
    service->tracker->record_peer_success(id, "127.0.0.43", 3000, 1s);
    struct Case {
        const char* name;
        std::optional<double> host_rate;
        bool asked_first;
    } cases[] = {
        {"the host not measured yet", std::nullopt, true},
        {"the host slower", 1000.0, true},
        {"the host faster", 1e6, false},
    };
    std::uint64_t seed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = std::make_shared<services::install::sources::HostPace>();
        if (c.host_rate) host->record(static_cast<std::uint64_t>(*c.host_rate), 1s);
        auto source = commands::peer_source_for(service);
        auto t = task(++seed);
        source->begin({t}, host);
        auto fetch = source->start(t);
        EXPECT_EQ(static_cast<bool>(fetch), c.asked_first);
        if (fetch) {
            EXPECT_EQ(fetch->wait_for(30s), PeerFetch::State::Delivered);
        }
    }
}

TEST_F(PeerPatience, BytesThatFailTheEnginesCheckBanTheirPeer) {
    start();
    auto t = task(1);
    std::string id;
    auto honest = peer_at("127.0.0.41", serving(every_chunk()), &id);
    auto source = commands::peer_source_for(service);
    auto fetch = source->start(t);
    ASSERT_TRUE(fetch);
    ASSERT_EQ(fetch->wait_for(30s), PeerFetch::State::Delivered);
    (void)fetch->take();
    fetch->checked(false);
    EXPECT_TRUE(bad(id, "127.0.0.41"));
    EXPECT_TRUE(service->tracker->is_banned("127.0.0.41"));
    EXPECT_EQ(service->stats->total_downloaded_from_peers.load(), 0u);
}

}  // namespace
}  // namespace cvx::p2p_test

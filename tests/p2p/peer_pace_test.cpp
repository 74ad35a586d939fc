// The download engine with peers and the stand-in's download host at once,
// each side slow by construction where it matters: who delivered which
// chunks, and how often the peers and the coordinator were asked. The host
// is the floor: a peer slower than it costs an install next to nothing, and
// a coordinator far away costs no chunk a round trip of its own.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include "commands/download/peer_fetch.hpp"
#include "commands/p2p/p2p_commands.hpp"
#include "core/crypto.hpp"
#include "devserver/server.hpp"
#include "p2p/p2p_env.hpp"
#include "p2p/release_run.hpp"
#include "p2p/scripted_peer.hpp"
#include "services/p2p/peer_directory.hpp"
#include "services/p2p/service.hpp"
#include "support/stand_in_settings.hpp"
#include "support/waiting.hpp"

namespace cvx::p2p_test {
namespace {

using namespace std::chrono_literals;

class HostAndPeers : public ReleaseRun {
protected:
    HostAndPeers() {
        configure([](app::BuildSettings& build) {
            build.peer_timeouts.direct = {10s, 10s, 10s};
            build.peer_timeouts.relay = {10s, 10s, 10s};
        });
    }

    // `count` files of `size` bytes each, served by the download host.
    void make_release(int count, std::uint64_t size, const std::string& prefix = "Game/f") {
        ReleaseRun::make_release(count, size, prefix, 500);
    }
    // Installs the release with the peers of the service, four at once.
    void install(const std::shared_ptr<services::install::PeerSource>& source, const std::string& into = "install") {
        auto done = begin_install(source, 4, into);
        expect_installed(done, into);
    }
};

// A peer that proved itself at a good pace before, and now delivers every
// chunk correctly but just inside the patience its deadline gives it, or
// stalls every other chunk: with the download host at full speed over
// loopback, the host carries the install, and the peer is asked first only
// by the chunks that began before its pace was known.
TEST_F(HostAndPeers, APeerSlowerThanTheHostDoesNotThrottleTheInstall) {
    struct Case {
        const char* name;
        std::function<PeerScript(std::size_t connection, ChunkLookup chunks)> script;
    };
    const std::vector<Case> cases = {
        // Nine tenths of the 10 s data deadline for every chunk.
        {"slow but correct", [](std::size_t, ChunkLookup chunks) { return paced(std::move(chunks), 9s); }},
        {"slow chunks and stalls in turn",
         [](std::size_t n, ChunkLookup chunks) {
             return n % 2 == 0 ? paced(std::move(chunks), 2s) : replying({PeerStep::hold()});
         }},
    };
    make_release(24, 512 * 1024);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        auto chunks = release_chunks();
        ScriptedPeer peer([&c, chunks](std::size_t n) { return c.script(n, chunks); }, "127.0.0.60");
        const std::string id = register_with_coordinator(server, peer.port(), paths, "127.0.0.60");
        // It delivered a chunk of this size in half a second before.
        service->tracker->record_peer_success(id, "127.0.0.60", 512 * 1024, 500ms);
        ASSERT_TRUE(service->tracker->is_proven(id, "127.0.0.60"));

        install(commands::peer_source_for(service), c.name);
        EXPECT_EQ(service->stats->total_downloaded_from_peers.load(), 0u);
        EXPECT_EQ(service->stats->total_downloaded_from_server.load(), 24u * 512 * 1024);
        // Asked first by each worker's chunk before its pace was measured, at
        // most twice over; never by the rest.
        EXPECT_LE(peer.connections(), 8u);
        auto pace = service->tracker->pace(id, "127.0.0.60");
        ASSERT_TRUE(pace);
        EXPECT_LT(pace->bytes_per_second, 5'000'000.0);
        peer.release();
        service->coordinator->unregister_peer(id);
        service->stop();
        service.reset();
    }
}

// Three hundred small files, the coordinator answering each request 300 ms
// late: the run asks it about many files at once, ahead of the chunks, and
// no chunk waits for a query of its own; only the run's first chunks wait,
// for its first answer.
TEST_F(HostAndPeers, ARunOfManyFilesAsksTheCoordinatorInBatchesAndNoChunkWaitsForItsOwnQuery) {
    make_release(300, 4096);
    start();
    ScriptedPeer peer(serving(release_chunks()), "127.0.0.61");
    register_with_coordinator(server, peer.port(), paths, "127.0.0.61");
    server.coordinator().set_answer_delay(300ms);
    const std::size_t before = server.coordinator().requests("query").size();

    auto source = commands::peer_source_for(service);
    install(source);
    const auto report = commands::report_of(*source);
    const std::size_t queries = server.coordinator().requests("query").size() - before;
    EXPECT_GE(queries, 1u);
    EXPECT_LE(queries, 3u);  // against 300 chunks
    EXPECT_EQ(report.coordinator.queries, queries);
    EXPECT_EQ(report.coordinator.lookups, 300u);
    EXPECT_LE(report.coordinator.waited, 4u);  // one chunk per worker, at the start
    EXPECT_EQ(report.coordinator.without_answer, 0u);
    EXPECT_GT(service->stats->total_downloaded_from_peers.load(), 0u);
}

// The queries of a directory whose files do not fit one address: each
// address stays under 8 KiB, and together they name every file once.
TEST_F(HostAndPeers, EveryQueryAddressStaysUnderEightKibibytes) {
    start();
    std::vector<std::string> long_paths;
    for (int i = 0; i < 400; ++i)
        long_paths.push_back(fmt::format("Game/SquareEnix/FINAL FANTASY XI/ROM/{}/{:0>60}.DAT", i / 100, i));
    p2p::PeerDirectory directory(service->coordinator, service->own_peer_id, long_paths, {});
    ASSERT_TRUE(server.coordinator().wait_for([&](const devserver::Coordinator& c) {
        std::size_t named = 0;
        for (const auto& q : c.requests("query")) named += q.files.size();
        return named >= long_paths.size();
    }));
    std::multiset<std::string> named;
    auto queries = server.coordinator().requests("query");
    EXPECT_GE(queries.size(), 5u);
    for (const auto& q : queries) {
        EXPECT_LT(p2p::query_url(service->coordinator->base_url(), q.files, q.query.at("peerId")).size(), 8192u);
        named.insert(q.files.begin(), q.files.end());
    }
    EXPECT_EQ(named, std::multiset<std::string>(long_paths.begin(), long_paths.end()));
}

// A chunk that waits for its file's first answer waits for the query that
// holds its file, not for whichever query came back first: here the one
// query thread is busy with the run's files while chunks of two other files
// ask, the later of them furthest along.
TEST_F(HostAndPeers, AChunkWaitsForTheQueryThatHoldsItsFile) {
    make_release(3, 4096);
    start();
    ScriptedPeer peer(serving(release_chunks()), "127.0.0.63");
    register_with_coordinator(server, peer.port(), paths, "127.0.0.63");
    server.coordinator().set_answer_delay(1s);
    p2p::PeerDirectory::Settings one_at_a_time;
    one_at_a_time.queries_at_once = 1;
    p2p::PeerDirectory directory(service->coordinator, service->own_peer_id, {paths[0]}, one_at_a_time);
    ASSERT_TRUE(server.coordinator().wait_for(
        [](const devserver::Coordinator& c) { return !c.requests("query").empty(); }));
    auto second = std::async(std::launch::async, [&] { return directory.peers_for(paths[1], 60s); });
    ASSERT_TRUE(testing_support::eventually([&] { return directory.counts().lookups == 1; }));
    auto third = std::async(std::launch::async, [&] { return directory.peers_for(paths[2], 60s); });
    for (auto* lookup : {&second, &third}) {
        auto listed = lookup->get();
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->size(), 1u);
    }
    EXPECT_EQ(directory.counts().without_answer, 0u);
}

// An answer that ran out while the coordinator is slow to give the next one
// is still used: a file the run comes back to (a large file's later chunks,
// a retry) keeps its peers rather than going to the download host alone.
TEST_F(HostAndPeers, AnAnswerThatRanOutIsUsedWhileItsRefreshIsUnderWay) {
    make_release(1, 4096);
    start();
    ScriptedPeer peer(serving(release_chunks()), "127.0.0.62");
    register_with_coordinator(server, peer.port(), paths, "127.0.0.62");
    p2p::PeerDirectory::Settings quick;
    quick.fresh_for = 200ms;
    quick.refresh_after = 100ms;
    p2p::PeerDirectory directory(service->coordinator, service->own_peer_id, paths, quick);
    auto first = directory.peers_for(paths.front(), 60s);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);
    // Every later query hangs; the directory's end gives it up.
    server.coordinator().set_answer_delay(60s);
    std::this_thread::sleep_for(quick.fresh_for + 100ms);
    auto later = directory.peers_for(paths.front(), 0ms);
    ASSERT_TRUE(later);
    EXPECT_EQ(*later, *first);
    EXPECT_EQ(directory.counts().without_answer, 0u);
    server.coordinator().set_answer_delay(0ms);
}

}  // namespace
}  // namespace cvx::p2p_test

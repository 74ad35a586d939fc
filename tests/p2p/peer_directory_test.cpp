// What a download run learns from the coordinator, against the stand-in's:
// the queries it builds, what it makes of each answer, and a flood of
// registrations whose answer about many files at once is larger than a
// query's answer may be.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "commands/download/peer_fetch.hpp"
#include "commands/p2p/p2p_commands.hpp"
#include "devserver/server.hpp"
#include "p2p/p2p_env.hpp"
#include "p2p/release_run.hpp"
#include "p2p/scripted_peer.hpp"
#include "services/p2p/coordinator.hpp"
#include "services/p2p/peer_directory.hpp"
#include "services/p2p/service.hpp"
#include "support/waiting.hpp"

namespace cvx::p2p_test {
namespace {

using namespace std::chrono_literals;
using devserver::Fault;
using devserver::FaultScript;

// A long path of the release's kind; `width` pads its number.
std::string long_path(int i, int width = 60) {
    return fmt::format("Game/SquareEnix/FINAL FANTASY XI/ROM/{}/{:0>{}}.DAT", i / 100, i, width);
}

// `count` registrations from `from`, each holding every one of `files` and
// listening on `port`, made a few at once.
void flood(const devserver::Server& server, int count, const std::vector<std::string>& files,
           const std::string& from, std::uint16_t port) {
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            while (next++ < count) register_with_coordinator(server, port, files, from);
        });
    for (auto& t : threads) t.join();
}

// The launcher's side of the coordinator, registered, without a P2P service.
struct Member {
    explicit Member(const devserver::Server& server)
        : coordinator(std::make_shared<p2p::CoordinatorClient>(server.api_base() + "/peers")) {
        own->set(register_with_coordinator(server, 1, {}));
    }
    std::shared_ptr<p2p::CoordinatorClient> coordinator;
    std::shared_ptr<p2p::OwnPeerId> own = std::make_shared<p2p::OwnPeerId>();
};

// The files each query named, in the order the queries came.
std::vector<std::vector<std::string>> queried(const devserver::Server& server) {
    std::vector<std::vector<std::string>> out;
    for (const auto& q : server.coordinator().requests("query")) out.push_back(q.files);
    return out;
}

// Each query names as many of the run's next files as its address holds
// under the cap, and not one more: with the cap tested after the file is
// counted in, an address may end a path beyond it.
TEST(PeerDirectoryQueries, EachAddressHoldsAsManyFilesAsFitUnderTheCapAndNoMore) {
    devserver::Server server;
    Member member(server);
    // Paths of many lengths, some with characters that take three bytes
    // each in an address.
    std::vector<std::string> paths;
    for (int i = 0; i < 300; ++i) paths.push_back(long_path(i, 20 + (i * 37) % 90) + (i % 7 == 0 ? " (copy)" : ""));
    p2p::PeerDirectory::Settings one_at_a_time;
    one_at_a_time.queries_at_once = 1;
    const std::size_t cap = one_at_a_time.max_url_bytes;
    ASSERT_LT(cap, 8192u);
    p2p::PeerDirectory directory(member.coordinator, member.own, paths, one_at_a_time);
    auto named = [&] {
        std::size_t n = 0;
        for (const auto& q : queried(server)) n += q.size();
        return n;
    };
    ASSERT_TRUE(testing_support::eventually([&] { return named() >= paths.size(); }));

    const auto queries = queried(server);
    ASSERT_GE(queries.size(), 3u);
    std::vector<std::string> in_order;
    for (const auto& files : queries) {
        if (in_order.size() >= paths.size()) break;  // a refresh, on a very slow run
        ASSERT_FALSE(files.empty());
        const auto url = p2p::query_url(member.coordinator->base_url(), files, *member.own->get());
        EXPECT_LE(url.size(), cap) << files.size() << " files";
        // The run's next file would not have fit.
        const std::size_t next = in_order.size() + files.size();
        if (next < paths.size()) {
            auto more = files;
            more.push_back(paths[next]);
            EXPECT_GT(p2p::query_url(member.coordinator->base_url(), more, *member.own->get()).size(), cap)
                << files.size() << " files";
        }
        in_order.insert(in_order.end(), files.begin(), files.end());
    }
    EXPECT_EQ(in_order, paths);
}

// A coordinator may answer without saying which of the files asked about a
// peer holds (the query of one file needs no such list): such a peer holds
// every file of the query. One that names files holds those alone.
TEST(PeerDirectoryAnswers, APeerListedWithoutFilesHoldsEveryFileTheQueryNamed) {
    devserver::Server server;
    Member member(server);
    server.faults().on_path("/api/v1/peers/query",
                            Fault::respond(200, R"([{"peerId":"unnamed","ip":"127.0.0.5","port":1,"files":[],"speed":1},)"
                                                R"({"peerId":"named","ip":"127.0.0.6","port":1,"files":["Game/b.DAT"],"speed":1}])"),
                            FaultScript::kAlways);
    const std::vector<std::string> paths = {"Game/a.DAT", "Game/b.DAT", "Game/c.DAT"};
    p2p::PeerDirectory::Settings one_query;
    one_query.queries_at_once = 1;
    p2p::PeerDirectory directory(member.coordinator, member.own, paths, one_query);
    auto first = directory.peers_for(paths[0], 60s);
    ASSERT_TRUE(first);
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(directory.lists(path, "unnamed", "127.0.0.5"));
        EXPECT_EQ(directory.lists(path, "named", "127.0.0.6"), path == "Game/b.DAT");
        auto peers = directory.peers_for(path, 0ms);
        ASSERT_TRUE(peers);
        std::set<std::string> ids;
        for (const auto& p : *peers) ids.insert(p.peer_id);
        const std::set<std::string> expected =
            path == "Game/b.DAT" ? std::set<std::string>{"unnamed", "named"} : std::set<std::string>{"unnamed"};
        EXPECT_EQ(ids, expected);
    }
}

// Two thousand registrations that each hold every file of the run make the
// answer about all of them at once larger than a query's answer may be (about
// 12 MB against 8 MiB). Asked again whole, it would fail for the whole run;
// asked about half as many files, it is answered, and the honest peer
// listed among the flood is found for every file.
constexpr int kFlood = 2000;
constexpr int kFloodedFiles = 60;

TEST(PeerDirectoryAnswers, AnAnswerTooLargeIsAskedAgainAboutFewerFilesAndTheHonestPeerIsFound) {
    devserver::Server server;
    Member member(server);
    std::vector<std::string> paths;
    for (int i = 0; i < kFloodedFiles; ++i) paths.push_back(long_path(i));
    const std::string honest = register_with_coordinator(server, 27600, paths, "127.0.0.7");
    flood(server, kFlood, paths, "127.0.0.9", 1);
    // Every file at once fits one address, and its answer does not fit the cap.
    ASSERT_LE(p2p::query_url(member.coordinator->base_url(), paths, *member.own->get()).size(),
              p2p::PeerDirectory::Settings{}.max_url_bytes);
    auto whole = member.coordinator->query(paths, *member.own->get());
    ASSERT_FALSE(whole.peers);
    EXPECT_TRUE(whole.too_large) << whole.peers.error();
    const std::size_t before = server.coordinator().requests("query").size();

    p2p::PeerDirectory directory(member.coordinator, member.own, paths, {});
    auto first = directory.peers_for(paths[0], 120s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), static_cast<std::size_t>(kFlood) + 1);
    ASSERT_TRUE(testing_support::eventually(
        [&] {
            for (const auto& path : paths)
                if (!directory.lists(path, honest, "127.0.0.7")) return false;
            return true;
        },
        120s));
    // The whole run was asked about once; every later query named at most
    // half of it.
    auto queries = queried(server);
    queries.erase(queries.begin(), queries.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_GE(queries.size(), 3u);
    EXPECT_EQ(queries[0].size(), paths.size());
    for (std::size_t q = 1; q < queries.size(); ++q) EXPECT_LE(queries[q].size(), paths.size() / 2) << q;
    EXPECT_EQ(directory.counts().without_answer, 0u);
}

// The answer about a lone file that is still too large lists nobody for that
// file, and the run's other files are asked about and answered as ever.
TEST(PeerDirectoryAnswers, ALoneFileWhoseAnswerIsTooLargeGoesWithoutPeersAndHoldsUpNoOther) {
    devserver::Server server;
    Member member(server);
    const std::vector<std::string> paths = {long_path(0, 2000), long_path(1)};
    const std::string honest = register_with_coordinator(server, 27600, paths, "127.0.0.7");
    // Each flooding registration holds only the first, long-named file.
    flood(server, 4200, {paths[0]}, "127.0.0.9", 1);
    auto alone = member.coordinator->query({paths[0]}, *member.own->get());
    ASSERT_FALSE(alone.peers);
    ASSERT_TRUE(alone.too_large) << alone.peers.error();

    p2p::PeerDirectory::Settings one_at_a_time;
    one_at_a_time.queries_at_once = 1;
    p2p::PeerDirectory directory(member.coordinator, member.own, paths, one_at_a_time);
    auto first = directory.peers_for(paths[0], 120s);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->empty());
    ASSERT_TRUE(testing_support::eventually([&] { return directory.lists(paths[1], honest, "127.0.0.7"); }, 120s));
    auto second = directory.peers_for(paths[1], 0ms);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), 1u);
    EXPECT_EQ((*second)[0].peer_id, honest);
}

// The same flood in front of a whole install: the download host holds every
// chunk 20 s (within the engine's patience with a silent host), so the
// honest peer is the faster road by construction, and it carries the
// install. Only the chunks that come before the answer about their file,
// while the halves are asked about, go to the host alone: at most about
// one per worker, since each holds its worker for those 20 s.
class FloodedInstall : public ReleaseRun {
protected:
    FloodedInstall() {
        configure([](app::BuildSettings& build) {
            // Waits a passing run never comes near on a busy machine.
            build.peer_timeouts.direct = build.peer_timeouts.relay = {60s, 60s, 60s};
            build.sources.stranger_leash = 60s;
            build.sources.coordinator_wait = 120s;
        });
    }
    ~FloodedInstall() override { server.faults().end_stalls(); }
};

TEST_F(FloodedInstall, AnHonestPeerListedAmongAFloodOfRegistrationsCarriesTheInstall) {
    make_release(kFloodedFiles, 64 * 1024, "Game/SquareEnix/FINAL FANTASY XI/ROM/0/" + std::string(55, '0'), 900);
    start();
    ScriptedPeer honest(serving(release_chunks()), "127.0.0.64");
    register_with_coordinator(server, honest.port(), paths, "127.0.0.64");
    RefusingPort nobody;
    flood(server, kFlood, paths, "127.0.0.65", nobody.port());
    for (const auto& [digest, bytes] : by_digest) server.faults().on_chunk(digest, Fault::stall(20s), FaultScript::kAlways);

    auto source = commands::peer_source_for(service);
    auto done = begin_install(source, 4, "flooded");
    expect_installed(done, "flooded");
    const auto from_peers = service->stats->total_downloaded_from_peers.load();
    EXPECT_GE(from_peers, total() * 9 / 10) << from_peers << " of " << total() << " bytes from peers";
    EXPECT_GE(honest.connections(), 1u);
    EXPECT_GE(commands::report_of(*source).coordinator.queries, 3u);
}

}  // namespace
}  // namespace cvx::p2p_test

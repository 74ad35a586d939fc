// The connection kept to a proven peer across the chunks of a run, and the
// chunks asked of it ahead of the engine: against the real peer server, or a
// scripted peer where the peer must misbehave, with the stand-in's download
// host slow (or stalled) by construction where the peers must carry the run.
// The assertions are on counts and on who delivered, never on wall time.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include "commands/download/peer_fetch.hpp"
#include "commands/p2p/p2p_commands.hpp"
#include "core/crypto.hpp"
#include "core/runtime.hpp"
#include "devserver/server.hpp"
#include "p2p/p2p_env.hpp"
#include "p2p/release_run.hpp"
#include "p2p/scripted_peer.hpp"
#include "services/p2p/peer_client.hpp"
#include "services/p2p/peer_message.hpp"
#include "services/p2p/service.hpp"
#include "support/stand_in_settings.hpp"

namespace cvx::p2p_test {
namespace {

using namespace std::chrono_literals;
using devserver::Fault;
using devserver::FaultScript;

// One connection, three requests in a row before any answer is read: the
// answers come back in the order asked, a missing chunk answered as such
// without ending the connection.
TEST(KeptConnection, AnswersComeInTheOrderAskedOverOneConnection) {
    ServerEnv env;
    const std::string a = pattern_bytes(300 * 1024, 1), b = pattern_bytes(200 * 1024, 2);
    const auto da = env.add_file("Game/a.DAT", a).front();
    const auto db = env.add_file("Game/b.DAT", b).front();
    const std::string missing = crypto::sha256_hex("not served");
    env.start();

    CancellationSignal signal;
    p2p::PeerConnection connection(signal);
    ASSERT_FALSE(connection.open(fmt::format("ws://127.0.0.1:{}", env.port()), 10s));
    ASSERT_FALSE(connection.request("Game/a.DAT", {da, missing}, 10s));
    ASSERT_FALSE(connection.request("Game/b.DAT", {db}, 10s));
    ASSERT_FALSE(connection.request("Game/a.DAT", {da}, 10s));

    const auto by = [] { return std::chrono::steady_clock::now() + 30s; };
    p2p::TransferProgress progress;
    auto first = connection.receive(da, by(), 30s, &progress);
    ASSERT_EQ(first.outcome, p2p::PeerOutcome::Delivered) << first.error;
    EXPECT_EQ(first.bytes, a);
    EXPECT_EQ(progress.bytes(), a.size());
    auto none = connection.receive(missing, by(), 30s);
    EXPECT_EQ(none.outcome, p2p::PeerOutcome::NoChunk) << none.error;
    EXPECT_TRUE(connection.is_open());
    auto second = connection.receive(db, by(), 30s);
    ASSERT_EQ(second.outcome, p2p::PeerOutcome::Delivered) << second.error;
    EXPECT_EQ(second.bytes, b);
    auto again = connection.receive(da, by(), 30s);
    EXPECT_EQ(again.outcome, p2p::PeerOutcome::Delivered) << again.error;
    EXPECT_EQ(env.server->connections_accepted(), 1u);

    // An answer for another digest than the one expected means the two
    // sides no longer agree: a failure, and the connection is closed.
    ASSERT_FALSE(connection.request("Game/b.DAT", {db}, 10s));
    auto out_of_step = connection.receive(da, by(), 30s);
    EXPECT_EQ(out_of_step.outcome, p2p::PeerOutcome::WrongChunk) << out_of_step.error;
    EXPECT_FALSE(connection.is_open());
    connection.close();
    EXPECT_TRUE(env.server->wait_for_connections_at_most(0, 60s));
}

class KeptLinks : public ReleaseRun {
protected:
    KeptLinks() {
        configure([](app::BuildSettings& build) {
            // A chunk that waited out a reply or data deadline would hold the
            // run for ten minutes, and fail it at the guard below: every chunk
            // must go on to its other sources by the answers and paces alone.
            build.peer_timeouts.direct = {10s, 10min, 10min};
            build.peer_timeouts.relay = {10s, 10min, 10min};
            // Nor may a chunk go without peers because the coordinator's first
            // answer came late on a busy machine: where the host is held, that
            // chunk could come from nowhere.
            build.sources.coordinator_wait = 10min;
        });
    }
    ~KeptLinks() override {
        server.faults().clear();
        for (auto* p : scripted) p->release();
    }

    // `count` files of `size` bytes, one chunk each, served by the download host.
    void make_release(int count, std::uint64_t size) { ReleaseRun::make_release(count, size, "Game/k", 900); }
    // Registers a peer listening on `port` at `address` and makes it proven
    // at a good pace (a whole chunk in 20 ms before).
    std::string proven_peer(std::uint16_t port, const std::string& address) {
        const std::string id = register_with_coordinator(server, port, paths, address);
        service->tracker->record_peer_success(id, address, services::install::kChunkSize, 20ms);
        return id;
    }
    // The download host holds every chunk for ten minutes: only peers can
    // carry the run.
    void stall_host() { server.faults().on_prefix("/chunks/", Fault::stall(10min), FaultScript::kAlways); }

    // Installs the release with the peers of a new source; its report once
    // the source has ended (its connections closed).
    commands::PeerSourceReport install(unsigned workers, const std::string& into) {
        auto source = commands::peer_source_for(service);
        auto done = begin_install(source, workers, into);
        expect_installed(done, into);
        auto report = commands::report_of(*source);
        source.reset();
        return report;
    }

    std::vector<ScriptedPeer*> scripted;
};

// A proven peer's real server carries the whole run over one connection,
// most chunks asked ahead of the workers; the run's end closes it.
TEST_F(KeptLinks, AProvenPeerCarriesTheRunOverOneConnectionAskedAhead) {
    make_release(24, 512 * 1024);
    ServerEnv peer;
    for (const auto& [path, content] : files) peer.add_file(path, content);
    peer.start();
    start();
    proven_peer(peer.port(), "127.0.0.1");
    stall_host();

    const auto report = install(4, "one");
    EXPECT_EQ(service->stats->total_downloaded_from_peers.load(), total());
    EXPECT_EQ(peer.server->connections_accepted(), 1u);
    EXPECT_EQ(report.links, 1u);
    EXPECT_GE(report.asked_ahead, 10u);
    EXPECT_EQ(report.held_ahead, 0u);
    EXPECT_TRUE(peer.server->wait_for_connections_at_most(0, 60s));
}

// The run's one worker is held on its first chunk (which the fast peer
// lacks, and a second peer holds back), while the fast peer could send every
// other chunk ahead: the chunks asked ahead stop at the run's bound until a
// worker takes one.
TEST_F(KeptLinks, ChunksHeldAheadStayWithinTheBound) {
    make_release(64, 256 * 1024);
    ServerEnv fast;
    for (const auto& [path, content] : files)
        if (path != paths.front()) fast.add_file(path, content);
    fast.start();
    ScriptedPeer holding(held(serving(release_chunks())), "127.0.0.76");
    scripted.push_back(&holding);
    start();
    proven_peer(fast.port(), "127.0.0.1");
    // Proven too, but too slow to be asked ahead: it is asked after the fast one.
    const std::string slow_id = register_with_coordinator(server, holding.port(), paths, "127.0.0.76");
    service->tracker->record_peer_success(slow_id, "127.0.0.76", services::install::kChunkSize, 2s);
    stall_host();

    auto source = commands::peer_source_for(service);
    auto done = begin_install(source, 1, "bounded");
    // The wait ends when the bound is reached; its limit only guards a hang.
    const auto until = std::chrono::steady_clock::now() + 2min;
    while (commands::report_of(*source).held_ahead < services::install::sources::kMostAhead && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    auto report = commands::report_of(*source);
    EXPECT_EQ(report.held_ahead, services::install::sources::kMostAhead);
    EXPECT_EQ(report.asked_ahead, services::install::sources::kMostAhead);  // nothing more while they wait
    holding.release();
    expect_installed(done, "bounded");
    report = commands::report_of(*source);
    EXPECT_LE(report.most_held_ahead, services::install::sources::kMostAhead);
    EXPECT_EQ(service->stats->total_downloaded_from_peers.load(), total());
}

// A peer that answers the first two chunks of each request and then stalls
// holds none of the rest: with the download host at full speed they come
// from the host, and the peer is asked no further.
TEST_F(KeptLinks, APeerThatStallsInABatchHoldsNoneOfTheRest) {
    make_release(24, 512 * 1024);
    auto chunks = release_chunks();
    PeerScript script;
    script.reply = [chunks](const std::string& request) {
        std::vector<PeerStep> steps;
        auto message = p2p::deserialize_peer_message(request);
        const auto* asked = message ? std::get_if<p2p::RequestChunks>(&*message) : nullptr;
        if (!asked) return steps;
        for (std::size_t i = 0; i < asked->chunks.size() && i < 2; ++i) {
            auto bytes = chunks(asked->chunks[i]);
            if (!bytes) continue;
            steps.push_back(PeerStep::text(chunk_data(asked->chunks[i], bytes->size())));
            steps.push_back(PeerStep::binary(*bytes));
        }
        steps.push_back(PeerStep::hold());
        return steps;
    };
    ScriptedPeer peer(script, "127.0.0.72");
    scripted.push_back(&peer);
    start();
    proven_peer(peer.port(), "127.0.0.72");

    install(4, "stalled");
    const auto from_peers = service->stats->total_downloaded_from_peers.load();
    const auto from_host = service->stats->total_downloaded_from_server.load();
    EXPECT_EQ(from_peers + from_host, total());
    EXPECT_LE(from_peers, 4u * 512 * 1024);  // two per connection, at most two connections
    EXPECT_GE(from_host, 20u * 512 * 1024);
    EXPECT_LE(peer.connections(), 2u);
}

// A peer that lacks every other chunk answers so within its batches: those
// chunks go at once to another proven peer (the host holds every chunk, so
// no chunk could come from it), and the answers cost the peer nothing.
TEST_F(KeptLinks, NoChunkAnswersInABatchGoElsewhereAtOnce) {
    make_release(24, 512 * 1024);
    std::map<std::string, std::string> half;
    for (std::size_t i = 0; i < paths.size(); i += 2) half[crypto::sha256_hex(files[paths[i]])] = files[paths[i]];
    ScriptedPeer partial(serving(half), "127.0.0.73");
    ScriptedPeer whole(serving(release_chunks()), "127.0.0.74");
    start();
    const std::string partial_id = proven_peer(partial.port(), "127.0.0.73");
    proven_peer(whole.port(), "127.0.0.74");
    stall_host();

    const auto report = install(4, "partial");
    EXPECT_EQ(service->stats->total_downloaded_from_peers.load(), total());
    EXPECT_EQ(service->stats->total_downloaded_from_server.load(), 0u);
    EXPECT_FALSE(service->tracker->is_peer_bad(partial_id, "127.0.0.73"));
    EXPECT_EQ(service->tracker->strikes(partial_id, "127.0.0.73"), 0u);
    EXPECT_LE(partial.connections(), 2u);
    EXPECT_GE(report.asked_ahead, 1u);
}

// A proven peer whose kept connection sends wrong bytes for every chunk:
// nothing wrong is written (the files are the release's), its address is
// banned, and the host carries the run.
TEST_F(KeptLinks, WrongBytesInABatchBanThePeerAndNothingWrongIsWritten) {
    make_release(24, 512 * 1024);
    ScriptedPeer peer(corrupting(release_chunks()), "127.0.0.75");
    start();
    proven_peer(peer.port(), "127.0.0.75");

    install(4, "corrupt");
    EXPECT_TRUE(service->tracker->is_banned("127.0.0.75"));
    EXPECT_EQ(service->stats->total_downloaded_from_peers.load(), 0u);
    EXPECT_EQ(service->stats->total_downloaded_from_server.load(), total());
    EXPECT_LE(peer.connections(), 2u);
}

}  // namespace
}  // namespace cvx::p2p_test

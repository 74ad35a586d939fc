// Installing from another launcher, end to end: launcher A installs the
// sample release from the download host and shares it; a second launcher,
// with the download host answering every chunk that A shares a minute late
// (so that, by construction, A is the faster road however busy the machine),
// installs the same release from A directly (and repairs it from A), through
// the relay when A's port is closed to it, past a peer that serves wrong
// bytes, past peers behind A's address that lack the chunks or never answer,
// and from the download host once A stops sharing mid-run. A seeder slower
// than the download host carries next to nothing. Every install ends byte
// for byte the release.
#include <gtest/gtest.h>

#include <future>

#include "commands/download/peer_fetch.hpp"
#include "core/crypto.hpp"
#include "devserver/sample_release.hpp"
#include "devserver/server.hpp"
#include "p2p/hostile_swarm.hpp"
#include "p2p/p2p_env.hpp"
#include "p2p/scripted_peer.hpp"
#include "services/p2p/service.hpp"
#include "support/waiting.hpp"

namespace cvx::p2p_test {
namespace {

using namespace std::chrono_literals;
using devserver::Fault;
using devserver::FaultScript;
namespace sample = devserver::sample;

class PeerInstall : public ::testing::Test {
protected:
    void SetUp() override {
        server.set_release(devserver::make_sample_release({}));
        release = server.release();
        auto installed = a.install();
        ASSERT_TRUE(installed.ok) << installed.error;
        ASSERT_TRUE(a.service() == nullptr);
    }

    // A shares its installation from here on, and the download host answers
    // every chunk that A shares `late`: a peer that answers at all is the
    // faster road.
    void share_a(std::uint32_t upload_limit_mbps = 0, std::chrono::milliseconds late = 60s) {
        auto started = a.start_p2p(upload_limit_mbps);
        ASSERT_TRUE(started.ok && started.value["active"].get<bool>()) << started.error;
        a_id = started.value["peer_id"].get<std::string>();
        hold_shared_chunks(late);
        server.log().clear();
    }
    // The download host answers every chunk that a launcher may share
    // `late`, and the player's own files (which nobody shares) at once.
    void hold_shared_chunks(std::chrono::milliseconds late) {
        server.faults().clear();
        const auto own = player_file_digests();
        for (const auto& [path, file] : release->files)
            for (const auto& d : file.chunks)
                if (!own.count(d)) server.faults().on_chunk(d, Fault::stall(late), FaultScript::kAlways);
    }

    // A newcomer whose peers may take as long as a busy machine makes them:
    // where the download host holds every chunk A shares, a peer attempt
    // that ran into its deadline would leave the chunk to the held host.
    std::unique_ptr<Launcher> patient_newcomer() {
        return newcomer([](app::BuildSettings& s) {
            auto& t = s.peer_timeouts;
            t.direct.connect = t.direct.reply = t.relay.connect = t.relay.reply = 60s;
            s.sources.stranger_leash = 60s;
        });
    }

    // A launcher that takes part and has installed nothing yet. It waits out
    // the download host's held answers: a chunk that no peer delivers (its
    // peers were all asked, or resting after a time-out on a busy machine)
    // comes late from the host, never not at all.
    std::unique_ptr<Launcher> newcomer(const std::function<void(app::BuildSettings&)>& adjust = {}) {
        auto l = std::make_unique<Launcher>(server, [adjust](app::BuildSettings& s) {
            s.download_stall_limit = 90s;
            if (adjust) adjust(s);
        });
        auto started = l->start_p2p();
        EXPECT_TRUE(started.ok && started.value["active"].get<bool>()) << started.error;
        return l;
    }

    std::vector<std::string> differing(const Launcher& l) const {
        std::vector<std::string> out;
        for (const auto& [path, file] : release->files) {
            std::error_code ec;
            const bool there = fs::is_regular_file(l.install_dir / path, ec);
            if (!there || testing_support::read_file(l.install_dir / path) != release->file_content(path))
                out.push_back(path);
        }
        return out;
    }

    // The digests of the two files only the download host serves: the
    // player's own, which no launcher shares.
    std::set<std::string> player_file_digests() const {
        std::set<std::string> out;
        for (const char* path : {sample::kBootIni, sample::kStartupScript})
            for (const auto& d : release->files.at(path).chunks) out.insert(d);
        return out;
    }
    std::uint64_t player_file_bytes() const {
        return release->files.at(sample::kBootIni).size + release->files.at(sample::kStartupScript).size;
    }
    // The chunk bytes the launcher took from the download host (asking it
    // as well, while a peer is under way, takes nothing).
    static std::uint64_t host_bytes(Launcher& l) { return l.service()->stats->total_downloaded_from_server.load(); }

    static std::pair<double, double> contribution(Launcher& l) {
        auto reply = l.app->invoke("get_p2p_contribution");
        EXPECT_TRUE(reply.ok) << reply.error;
        return {reply.value[0].get<double>(), reply.value[1].get<double>()};
    }

    // The peer share shows in the progress events: each after the first
    // holds the two shares of that moment, and the last change of the
    // counters is followed by an event that shows it.
    static void expect_shares_in_progress(Launcher& l) {
        auto final_shares = contribution(l);
        auto events = l.app->handle().events_named("download-progress");
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events.front().payload["peer_percent"].get<double>(), 0.0);
        EXPECT_EQ(events.front().payload["server_percent"].get<double>(), 100.0);
        bool final_shown = false;
        for (std::size_t i = 1; i < events.size(); ++i) {
            double peer = events[i].payload["peer_percent"].get<double>();
            double server = events[i].payload["server_percent"].get<double>();
            EXPECT_NEAR(peer + server, 100.0, 1e-9);
            final_shown = final_shown || (peer == final_shares.first && server == final_shares.second);
        }
        EXPECT_TRUE(final_shown) << final_shares.first;
    }

    devserver::Server server;
    std::shared_ptr<const devserver::Release> release;
    Launcher a{server};
    std::string a_id;
};

TEST_F(PeerInstall, MostOfTheReleaseComesFromTheOtherLauncherDirectly) {
    share_a();
    auto b = patient_newcomer();
    auto installed = b->install();
    ASSERT_TRUE(installed.ok) << installed.error;
    EXPECT_EQ(differing(*b), std::vector<std::string>{});

    // Only the player's own files came from the download host.
    EXPECT_EQ(host_bytes(*b), player_file_bytes());
    auto [peer, host] = contribution(*b);
    EXPECT_GE(peer, 90.0);
    EXPECT_NEAR(peer + host, 100.0, 1e-9);
    expect_shares_in_progress(*b);

    // What B took from peers is what A sent, all of it directly.
    const std::uint64_t taken = b->service()->stats->total_downloaded_from_peers.load();
    EXPECT_GT(taken, 0u);
    EXPECT_TRUE(testing_support::eventually([&] { return a.service()->stats->total_uploaded.load() == taken; }));
    EXPECT_TRUE(server.relay().sessions().empty());
    EXPECT_EQ(b->service()->peer_count->load(), 0u);
}

TEST_F(PeerInstall, ARepairTakesItsChunksFromThePeerToo) {
    share_a();
    auto b = patient_newcomer();
    auto installed = b->install();
    ASSERT_TRUE(installed.ok) << installed.error;
    fs::resize_file(b->install_dir / sample::kMultiChunk, 5);
    const std::uint64_t before = b->service()->stats->total_downloaded_from_peers.load();
    const std::uint64_t host_before = host_bytes(*b);

    auto verified = b->app->invoke("verify_files");
    ASSERT_TRUE(verified.ok) << verified.error;
    EXPECT_EQ(differing(*b), std::vector<std::string>{});
    EXPECT_EQ(host_bytes(*b), host_before);
    EXPECT_EQ(b->service()->stats->total_downloaded_from_peers.load() - before,
              release->files.at(sample::kMultiChunk).size);
}

TEST_F(PeerInstall, APeerWhosePortIsClosedIsReachedThroughTheRelay) {
    share_a();
    // Others see A at a port that refuses them; the relay reaches A where it
    // registered from.
    auto b = patient_newcomer();
    RefusingPort closed;
    server.coordinator().set_reported_address(a_id, "127.0.0.1", closed.port());
    auto installed = b->install();
    ASSERT_TRUE(installed.ok) << installed.error;
    EXPECT_EQ(differing(*b), std::vector<std::string>{});
    EXPECT_EQ(host_bytes(*b), player_file_bytes());
    EXPECT_GE(contribution(*b).first, 90.0);
    expect_shares_in_progress(*b);

    const std::string b_id = *b->service()->own_peer_id->get();
    auto sessions = server.relay().sessions();
    ASSERT_FALSE(sessions.empty());
    for (const auto& s : sessions) {
        EXPECT_EQ(s.target, a_id);
        EXPECT_EQ(s.source, b_id);
        EXPECT_EQ(s.status, 101);
    }
    EXPECT_GT(a.service()->stats->total_uploaded.load(), 0u);
}

TEST_F(PeerInstall, APeerThatServesWrongBytesIsBannedAtOnceAndNothingWrongIsWritten) {
    LogCapture logs;
    // The corrupt peer registers before A, from an address of its own, so the
    // coordinator names it first.
    std::map<std::string, std::string> chunks;
    std::vector<std::string> files;
    for (const auto& [path, file] : release->files) {
        files.push_back(path);
        for (const auto& d : file.chunks) chunks[d] = *release->chunk(d);
    }
    ScriptedPeer corrupt(corrupting(chunks), "127.0.0.2");
    const std::string corrupt_id = register_with_coordinator(server, corrupt.port(), files, "127.0.0.2");
    share_a();

    auto b = patient_newcomer();
    b->set_concurrency(4);
    auto installed = b->install();
    ASSERT_TRUE(installed.ok) << installed.error;
    EXPECT_EQ(differing(*b), std::vector<std::string>{});
    EXPECT_TRUE(b->service()->tracker->is_peer_bad(corrupt_id, "127.0.0.2"));
    EXPECT_FALSE(b->service()->tracker->is_peer_bad(a_id, "127.0.0.1"));
    EXPECT_EQ(logs.matching("Peer " + corrupt_id + " at 127.0.0.2 banned").size(), 1u);
    // Its first wrong chunk banned it. Chunks that asked it before that
    // answer was read (a busy machine may take longer than a stranger's
    // patience to read it) were its last.
    const std::size_t asked = corrupt.requests().size();
    EXPECT_GE(asked, 1u);
    EXPECT_GE(contribution(*b).first, 90.0);

    // Once banned, never asked again: a repair takes every chunk from A.
    fs::resize_file(b->install_dir / sample::kMultiChunk, 5);
    const std::uint64_t host_before = host_bytes(*b);
    auto verified = b->app->invoke("verify_files");
    ASSERT_TRUE(verified.ok) << verified.error;
    EXPECT_EQ(differing(*b), std::vector<std::string>{});
    EXPECT_EQ(corrupt.requests().size(), asked);
    EXPECT_EQ(host_bytes(*b), host_before);
}

// Registrations behind A's address (a shared household or carrier address)
// that lack the chunks, or take requests and never answer: they cost A
// nothing, since answers are no failures and time-outs rest only the id that
// timed out.
TEST_F(PeerInstall, PeersBehindAnHonestPeersAddressDoNotCutItOff) {
    struct Case {
        const char* name;
        std::function<PeerScript()> script;
        bool answer;
    };
    const std::vector<Case> cases = {
        {"they lack every chunk", [] { return serving(std::map<std::string, std::string>{}); }, true},
        {"they never answer", [] { return replying({}); }, false},
    };
    share_a();
    std::vector<std::string> files;
    for (const auto& [path, file] : release->files) files.push_back(path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<ScriptedPeer>> neighbours;
        std::vector<std::string> ids;
        for (int i = 0; i < 3; ++i) {
            neighbours.push_back(std::make_unique<ScriptedPeer>(c.script(), "127.0.0.1"));
            ids.push_back(register_with_coordinator(server, neighbours.back()->port(), files, "127.0.0.1"));
        }
        // A short leash where they are silent, so that they are given up soon.
        auto b = c.answer ? newcomer() : newcomer([](app::BuildSettings& s) { s.sources.stranger_leash = 2s; });
        auto installed = b->install();
        ASSERT_TRUE(installed.ok) << installed.error;
        EXPECT_EQ(differing(*b), std::vector<std::string>{});
        EXPECT_FALSE(b->service()->tracker->is_peer_bad(a_id, "127.0.0.1"));
        EXPECT_TRUE(b->service()->tracker->is_proven(a_id, "127.0.0.1"));
        EXPECT_GE(contribution(*b).first, 75.0);
        // Those that answered are as good as ever.
        if (c.answer) {
            for (const auto& id : ids) EXPECT_FALSE(b->service()->tracker->is_peer_bad(id, "127.0.0.1")) << id;
        }
        for (const auto& id : ids) b->service()->coordinator->unregister_peer(id);
    }
}

// A launcher that shares through an upload limit far below what the download
// host serves: it carries next to nothing, however soon it proves itself.
TEST_F(PeerInstall, AnHonestSeederSlowerThanTheHostDoesNotHoldTheInstallToItsUpload) {
    // A release large enough that the install outlasts A's first chunks.
    server.set_release(devserver::make_sample_release({150 * kMiB}));
    release = server.release();
    ASSERT_TRUE(a.install().ok);
    // A at 40 Mbit/s (5 MB/s); the host at 100 MB/s for all transfers together.
    share_a(40);
    server.faults().clear();
    server.pace().set_rate(100'000'000);
    auto b = newcomer();
    auto installed = b->install();
    ASSERT_TRUE(installed.ok) << installed.error;
    EXPECT_EQ(differing(*b), std::vector<std::string>{});
    EXPECT_LE(contribution(*b).first, 10.0);
    EXPECT_FALSE(b->service()->tracker->is_peer_bad(a_id, "127.0.0.1"));
}

TEST_F(PeerInstall, AnHonestPeerSlowerThanTheHostStillCarriesTheRunWhileTheHostTrickles) {
    // A shares at 80 Mbit/s, far below what the download host serves over
    // loopback; the host then trickles, each chunk body stopping for 10 s
    // after its first 64 KiB.
    share_a(80);
    server.faults().clear();
    server.faults().on_prefix("/chunks/", Fault::stall_mid_body(64 * 1024, 10s), FaultScript::kAlways);
    auto b = patient_newcomer();
    b->set_concurrency(2);
    auto installed = b->install();
    ASSERT_TRUE(installed.ok) << installed.error;
    EXPECT_EQ(differing(*b), std::vector<std::string>{});
    EXPECT_GE(contribution(*b).first, 90.0);
}

// The open swarm, registered before anyone else, so the coordinator lists it
// first: whatever it does, the player gets the release and nothing else.
class SwarmInstall : public PeerInstall {
protected:
    void SetUp() override {
        PeerInstall::SetUp();
        std::vector<std::string> files;
        for (const auto& [path, file] : release->files) files.push_back(path);
        auto held = release;
        swarm = std::make_unique<HostileSwarm>(server, files, [held](const std::string& digest) -> std::optional<std::string> {
            auto bytes = held->chunk(digest);
            if (!bytes) return std::nullopt;
            return *bytes;
        });
    }
    // Installs B, which must end within a minute: a run that waited for each
    // listed peer's deadlines would take many.
    app::Reply install_within_a_minute(Launcher& b) {
        std::promise<app::Reply> replied;
        auto reply = replied.get_future();
        EXPECT_TRUE(b.app->dispatch("start_install", json::Json{{"installPath", b.install_dir.string()}},
                                    [&replied](app::Reply r) { replied.set_value(std::move(r)); }));
        if (reply.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "the install took more than a minute";
            return reply.get();
        }
        return reply.get();
    }

    std::unique_ptr<HostileSwarm> swarm;
};

TEST_F(SwarmInstall, WithoutAnHonestPeerTheDownloadHostCarriesTheRun) {
    auto b = newcomer();
    auto installed = install_within_a_minute(*b);
    ASSERT_TRUE(installed.ok) << installed.error;
    EXPECT_EQ(differing(*b), std::vector<std::string>{});
    EXPECT_GT(swarm->connections(), 0u);
}

TEST_F(SwarmInstall, AnHonestPeerListedLastIsFoundAndKeptForLaterRuns) {
    // The host answers A's chunks late, not a minute late: chunks whose
    // strangers all fail come from it within the minute.
    share_a(0, 300ms);
    auto b = newcomer();
    auto installed = install_within_a_minute(*b);
    ASSERT_TRUE(installed.ok) << installed.error;
    EXPECT_EQ(differing(*b), std::vector<std::string>{});
    // Over a release this small, finding A behind 26 addresses takes most
    // of the run (the benchmark measures a real one).
    EXPECT_TRUE(b->service()->tracker->is_proven(a_id, "127.0.0.1"));
    EXPECT_GT(contribution(*b).first, 0.0);
    // A repair asks A alone: what the run learned stays with the service.
    fs::resize_file(b->install_dir / sample::kMultiChunk, 5);
    hold_shared_chunks(60s);
    const std::size_t reached = swarm->connections();
    const std::uint64_t host_before = host_bytes(*b);
    auto verified = b->app->invoke("verify_files");
    ASSERT_TRUE(verified.ok) << verified.error;
    EXPECT_EQ(differing(*b), std::vector<std::string>{});
    EXPECT_EQ(host_bytes(*b), host_before);
    EXPECT_EQ(swarm->connections(), reached);
}

TEST_F(PeerInstall, StoppingTheSharingLauncherMidRunSendsTheRestToTheDownloadHost) {
    // A shares at 40 Mbit/s (5 MB/s, against about 30 MiB), so that B is
    // still under way when A stops; the host answers its chunks 1 s late,
    // later than A sends one from its full bucket.
    share_a(40, 1s);
    auto b = newcomer();
    b->set_concurrency(2);
    std::promise<app::Reply> replied;
    auto reply = replied.get_future();
    ASSERT_TRUE(b->app->dispatch("start_install", json::Json{{"installPath", b->install_dir.string()}},
                                 [&replied](app::Reply r) { replied.set_value(std::move(r)); }));
    // Once a chunk from A is in, A stops sharing.
    ASSERT_TRUE(b->app->handle().wait_for([](const app::RecordingAppHandle& h) {
        for (const auto& e : h.events_named("download-progress"))
            if (e.payload["peer_percent"].get<double>() > 0.0) return true;
        return false;
    }));
    ASSERT_TRUE(a.app->invoke("stop_p2p").ok);
    EXPECT_FALSE(server.coordinator().peer(a_id).has_value());

    ASSERT_EQ(reply.wait_for(120s), std::future_status::ready);
    auto installed = reply.get();
    ASSERT_TRUE(installed.ok) << installed.error;
    EXPECT_EQ(differing(*b), std::vector<std::string>{});
    auto [peer, host] = contribution(*b);
    EXPECT_GT(peer, 0.0);
    EXPECT_GT(host, 0.0);
    // More than the player's own files came from the download host.
    EXPECT_GT(host_bytes(*b), player_file_bytes());
    expect_shares_in_progress(*b);
}

}  // namespace
}  // namespace cvx::p2p_test

// The P2P service and its four commands over loopback with the stand-in's
// coordinator: registration, heartbeat, kill switch, stop and start.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "app/exit_step.hpp"
#include "app/headless_app.hpp"
#include "commands/p2p/p2p_commands.hpp"
#include "devserver/server.hpp"
#include "devserver/update_service.hpp"
#include "p2p/p2p_env.hpp"
#include "platform/fake/known_folders.hpp"
#include "platform/fake/processes.hpp"
#include "services/p2p/service.hpp"
#include "support/stand_in_settings.hpp"
#include "support/waiting.hpp"

namespace cvx::p2p_test {
namespace {

using namespace std::chrono_literals;
using devserver::Fault;
using json::Json;

std::uint16_t free_port() {
    ServerEnv probe;
    probe.start();
    return probe.port();
}

// A clock that moves only when the test moves it, as a machine that sleeps
// moves the real one all at once.
class ManualClock : public p2p::HeartbeatClock {
public:
    // The loop's thread reads the time while the test moves it, hence the lock.
    time_point now() const override {
        std::lock_guard lock(mu_);
        return now_;
    }
    void wait_until(p2p::Wakeup& wake, time_point deadline) override {
        {
            // Both fields change under one lock, so wait_idle cannot pair a new wait with the
            // deadline of an earlier one.
            std::lock_guard lock(mu_);
            waiting_ = &wake;
            deadline_ = deadline;
        }
        idle_.notify_all();
        // No lock is held here, because the predicate takes mu_ through now() and the mutex is not
        // recursive. Time passes only through advance, so the deadline can be reached only after a
        // call to it. Equality is enough: a deadline of 30s is due when the clock stands at
        // exactly 30s.
        wake.wait([&] { return now() >= deadline; });
        // Clearing the pointer before returning marks the loop as busy: until it waits again,
        // wait_idle holds the test back and advance finds nobody to poke.
        std::lock_guard lock(mu_);
        waiting_ = nullptr;
    }
    // Moves the time in one jump and then wakes the loop, if it is waiting, to look at the clock
    // again. The poke comes after mu_ is released, because the predicate that the woken loop
    // evaluates needs mu_ itself.
    void advance(std::chrono::milliseconds by) {
        p2p::Wakeup* waiting;
        {
            std::lock_guard lock(mu_);
            now_ += by;
            waiting = waiting_;
        }
        if (waiting) waiting->poke();
    }
    // Waits until the loop waits for a time still to come; the deadline, or
    // none when it does not within the timeout.
    std::optional<time_point> wait_idle(std::chrono::milliseconds timeout = 20s) {
        std::unique_lock lock(mu_);
        // A set pointer alone is not enough. After a jump from 0 to 3600s the loop may not have
        // woken yet and still shows its old deadline of 30s; since 30 is not later than 3600, the
        // wait goes on until the loop has done its work and published a new deadline.
        if (!idle_.wait_for(lock, timeout, [this] { return waiting_ && deadline_ > now_; })) return std::nullopt;
        return deadline_;
    }

private:
    // Mutable because now() is const and still has to lock.
    mutable std::mutex mu_;
    std::condition_variable idle_;
    time_point now_{};
    // Not owned; null whenever the loop is not inside wait_until.
    p2p::Wakeup* waiting_ = nullptr;
    time_point deadline_{};
};

// Runs the heartbeat loop by itself, without the service or the commands, against a coordinator in
// this process. The loop's thread holds references to the members here, so the destructor must end
// it before any of them goes. The server is declared before the client, whose address is built
// from it.
class HeartbeatTest : public ::testing::Test {
protected:
    LogCapture logs;
    devserver::Server server;
    p2p::CoordinatorClient coordinator{server.api_base() + "/peers"};
    p2p::OwnPeerId id;
    p2p::P2pStats stats;
    CancellationSignal shutdown;
    p2p::Announcements announcements;
    ManualClock clock;  // for the tests that move time themselves
    std::thread loop;
    // Base request for the first registration and for those the loop makes later. Its fields
    // reappear in the announcement's expected body: an empty version, port 1 and speed 10.
    const p2p::PeerRegistrationRequest registration{"", {}, 1, 10, std::nullopt};

    // Registers on the test's own thread, so the id is set before the loop first runs. The clock
    // parameter hides the member of the same name and defaults to the steady clock; a test that
    // moves time must pass the member explicitly. A failed ASSERT leaves only this helper, with no
    // thread started.
    void start(std::chrono::milliseconds interval = 50ms, p2p::HeartbeatClock& clock = p2p::steady_heartbeat_clock()) {
        auto reg = coordinator.register_peer(registration);
        ASSERT_TRUE(reg);
        id.set(reg->peer_id);
        loop = std::thread([this, interval, &clock] {
            p2p::run_heartbeat_loop({coordinator, id, stats, shutdown, interval, announcements, clock, registration});
        });
    }
    // The signal has to come before the join, or the join would wait for a loop nobody told to
    // stop. Some tests join the loop themselves, so it may no longer be joinable here.
    ~HeartbeatTest() override {
        shutdown.raise();
        if (loop.joinable()) loop.join();
    }
    std::vector<std::uint64_t> reported() const {
        std::vector<std::uint64_t> out;
        // Only beats answered with 200 count, so bytes sent with a refused beat do not appear as
        // delivered.
        for (const auto& r : server.coordinator().requests("heartbeat"))
            if (r.status == 200) out.push_back(r.body["uploadBytes"].get<std::uint64_t>());
        return out;
    }
    std::size_t beats() const { return server.coordinator().requests("heartbeat").size(); }
    bool wait_beats(std::size_t n) {
        return server.coordinator().wait_for([n](const auto& c) { return c.requests("heartbeat").size() >= n; });
    }
    bool wait_registrations(std::size_t n) {
        return server.coordinator().wait_for([n](const auto& c) { return c.requests("register").size() >= n; });
    }
    // The files the coordinator lists for `peer_id`, asked as another launcher asks.
    std::vector<std::string> listed(const std::string& peer_id, const std::vector<std::string>& files) {
        auto peers = coordinator.query_peers(files, "someone-else");
        EXPECT_TRUE(peers) << peers.error();
        // After a failed query the loop runs over an empty list, so the failure is recorded once
        // and the missing result is not dereferenced.
        for (const auto& p : peers ? *peers : std::vector<p2p::PeerQueryResult>{})
            if (p.peer_id == peer_id) return p.files;
        return {};
    }
};

TEST_F(HeartbeatTest, TheFirstBeatGoesOutAtOnce) {
    // With an hour between beats, one that arrives within the wait can only be the immediate one.
    start(1h);
    ASSERT_TRUE(wait_beats(1));
    EXPECT_EQ(reported(), (std::vector<std::uint64_t>{0}));
    shutdown.raise();
    // Joining before the log is read makes sure that the loop's last message is already in it.
    loop.join();
    auto records = logs.matching("Heartbeat loop shutting down");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Info);
}

TEST_F(HeartbeatTest, AFailedBeatKeepsItsBytesForTheNext) {
    // Counted before the loop starts, so the very first beat already carries the bytes.
    stats.total_uploaded += 5000;
    // The fault applies to one request only: beat one gets 503, and beat two reaches the
    // coordinator normally.
    server.faults().on_path("/api/v1/peers/heartbeat", Fault::respond(503), 1);
    start(20ms);
    ASSERT_TRUE(wait_beats(2));
    // The coordinator got the bytes once, with the beat after the failed one.
    auto beats = reported();
    EXPECT_EQ(beats[0], 5000u);
    // Once the 5000 bytes are accepted, later beats report only what was added since, which is
    // nothing. Sending the running total each time would give 5000 again here and a larger sum at
    // the coordinator.
    for (std::size_t i = 1; i < beats.size(); ++i) EXPECT_EQ(beats[i], 0u);
    EXPECT_EQ(server.coordinator().peer(*id.get())->uploaded, 5000u);
    EXPECT_EQ(logs.matching("Heartbeat failed: Coordinator heartbeat returned HTTP 503 Service Unavailable").size(), 1u);
}

// A reply `ok: false`: the coordinator no longer lists the launcher. Its
// bytes count as reported, and the launcher registers again at once.
TEST_F(HeartbeatTest, AReplyThatIsNotOkCountsTheBytesAsReportedAndRegistersAgain) {
    stats.total_uploaded += 5000;
    server.faults().on_path("/api/v1/peers/heartbeat", Fault::respond(200, R"({"ok":false,"enabled":true})"), 1);
    start(20ms);
    const std::string first = *id.get();
    ASSERT_TRUE(wait_beats(2));
    // The 5000 bytes travelled with the beat that got the scripted reply. None of the beats
    // recorded here may repeat them, although that reply said `ok: false`.
    for (auto bytes : reported()) EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(stats.unreported_upload_bytes(), 0u);
    EXPECT_FALSE(shutdown.raised());
    ASSERT_TRUE(id.get());
    EXPECT_NE(*id.get(), first);
    EXPECT_TRUE(logs.contains("Coordinator no longer lists peer_id=" + first + " -- registering again"));
    ASSERT_EQ(server.coordinator().requests("register").size(), 2u);
    // Registering again starts afresh, without the old id. An announcement differs: it sends the
    // current id in order to keep it.
    EXPECT_FALSE(server.coordinator().requests("register")[1].body.contains("peerId"));
}

TEST_F(HeartbeatTest, TheKillSwitchDropsThePeerIdAndRaisesShutdown) {
    start();
    ASSERT_TRUE(wait_beats(1));
    // Switched off only after a beat has arrived, so the loop learns of it from the reply to a
    // later heartbeat and not from a registration.
    server.coordinator().set_enabled(false);
    ASSERT_TRUE(shutdown.wait_for(30s));
    loop.join();
    EXPECT_FALSE(id.get());
    auto warned = logs.matching("Kill switch activated via heartbeat -- stopping P2P");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_EQ(warned[0].target, "app_lib::services::p2p");
    // That message belongs to an end requested from outside. When the kill switch ends the loop,
    // the warning takes its place.
    EXPECT_TRUE(logs.matching("Heartbeat loop shutting down").empty());
}

TEST_F(HeartbeatTest, AfterASleepOneBeatStandsForTheMissedOnes) {
    start(30s, clock);
    // Idle means that the first beat is finished and the loop has set its next deadline, so the
    // count that follows cannot change under the test.
    ASSERT_TRUE(clock.wait_idle());
    EXPECT_EQ(beats(), 1u);
    // The machine sleeps for an hour: 120 beats fell due meanwhile.
    clock.advance(1h);
    auto next = clock.wait_idle();
    ASSERT_TRUE(next);
    EXPECT_EQ(beats(), 2u);
    // The clock stands at 3600s, so the next beat is due at 3630s. A schedule that kept to its old
    // grid would have given 60s and sent the missed beats one after another.
    EXPECT_EQ(*next, clock.now() + 30s);
    // The schedule goes on from the wake-up.
    clock.advance(29s);
    // At 3629s the deadline of 3630s is still ahead, so the loop stays idle and the count must not
    // move. The one second that follows reaches the deadline exactly.
    ASSERT_TRUE(clock.wait_idle());
    EXPECT_EQ(beats(), 2u);
    clock.advance(1s);
    ASSERT_TRUE(wait_beats(3));
    // Waiting for idle after the third beat shows that no fourth one follows it.
    ASSERT_TRUE(clock.wait_idle());
    EXPECT_EQ(beats(), 3u);
}

TEST_F(HeartbeatTest, AnAnnouncementGoesOutAtOnceUnderTheSamePeerId) {
    // The long interval keeps the second beat out of the test: the announcement cannot have waited
    // for it, and the beat count at the end stays at 1.
    start(1h);
    ASSERT_TRUE(wait_beats(1));
    const std::string peer = *id.get();
    announcements.post({"Game/a.DAT", "Game/b.DAT"});
    ASSERT_TRUE(testing_support::eventually([&] { return logs.contains("Announced 2 servable files"); }));
    auto announced = server.coordinator().requests("register").back();
    EXPECT_EQ(announced.raw_body,
              R"({"manifestVersion":"","files":["Game/a.DAT","Game/b.DAT"],"listenPort":1,"estimatedSpeedMbps":10,"peerId":")" +
                  peer + R"("})");
    EXPECT_TRUE(logs.contains("Announced 2 servable files as peer_id=" + peer));
    EXPECT_EQ(id.get(), peer);
    EXPECT_EQ(listed(peer, {"Game/b.DAT"}), std::vector<std::string>{"Game/b.DAT"});
    EXPECT_TRUE(server.coordinator().requests("unregister").empty());
    // The coordinator still holds a single entry, so the announcement updated the peer instead of
    // adding another.
    EXPECT_EQ(server.coordinator().peers().size(), 1u);
    EXPECT_EQ(beats(), 1u);
}

TEST_F(HeartbeatTest, ACoordinatorThatIgnoresThePeerIdGivesANewOneAndTheOldIsWithdrawn) {
    // Set before the start: the coordinator then answers the announcement with a new id even
    // though the request names the old one.
    server.coordinator().set_keeps_peer_ids(false);
    start();
    ASSERT_TRUE(wait_beats(1));
    const std::string old_id = *id.get();
    announcements.post({"Game/a.DAT"});
    ASSERT_TRUE(testing_support::eventually([&] { return id.get() != old_id; }));
    const std::string new_id = *id.get();
    // The unregister request is checked right after this message appears, so the old id must be
    // withdrawn before the new one is logged.
    ASSERT_TRUE(testing_support::eventually([&] { return logs.contains("P2P registered with peer_id=" + new_id); }));
    ASSERT_EQ(server.coordinator().requests("unregister").size(), 1u);
    EXPECT_EQ(server.coordinator().requests("unregister")[0].body["peer_id"], old_id);
    EXPECT_EQ(listed(new_id, {"Game/a.DAT"}), std::vector<std::string>{"Game/a.DAT"});
    EXPECT_FALSE(server.coordinator().peer(old_id));
    // The beats go on under the new id.
    ASSERT_TRUE(server.coordinator().wait_for([&](const auto& c) {
        auto b = c.requests("heartbeat");
        return !b.empty() && b.back().body["peerId"] == new_id;
    }));
}

TEST_F(HeartbeatTest, AFailedAnnouncementGoesOutAgainWithTheNextBeat) {
    // On the manual clock the next beat cannot come before the test moves time, so the retry
    // cannot slip in before the checks in between.
    start(30s, clock);
    ASSERT_TRUE(clock.wait_idle());
    const std::string peer = *id.get();
    // Placed after the first registration has succeeded, so the single 503 falls on the
    // announcement.
    server.faults().on_path("/api/v1/peers/register", Fault::respond(503), 1);
    announcements.post({"Game/a.DAT"});
    ASSERT_TRUE(testing_support::eventually([&] {
        return logs.contains("Failed to announce servable files: Coordinator register returned HTTP 503 Service "
                             "Unavailable -- trying again with the next heartbeat");
    }));
    // The log line can appear while the loop is still busy. Once it waits again, the failed try is
    // over, and the empty listing below shows a settled state.
    ASSERT_TRUE(clock.wait_idle());
    EXPECT_TRUE(listed(peer, {"Game/a.DAT"}).empty());
    // Reaches the 30s deadline exactly. The files posted before must still be pending then, since
    // the test does not post them again.
    clock.advance(30s);
    ASSERT_TRUE(testing_support::eventually([&] { return logs.contains("Announced 1 servable files"); }));
    EXPECT_EQ(listed(peer, {"Game/a.DAT"}), std::vector<std::string>{"Game/a.DAT"});
    // The first registration, the refused announcement, its second try.
    EXPECT_EQ(server.log().count_prefix("/api/v1/peers/register"), 3u);
}

TEST_F(HeartbeatTest, TheKillSwitchAnsweredToAnAnnouncementEndsTheService) {
    // No second beat is due for an hour, so the loop can learn of the kill switch only from the
    // reply to the announcement.
    start(1h);
    ASSERT_TRUE(wait_beats(1));
    server.coordinator().set_enabled(false);
    announcements.post({"Game/a.DAT"});
    ASSERT_TRUE(shutdown.wait_for(30s));
    loop.join();
    EXPECT_FALSE(id.get());
    EXPECT_TRUE(logs.contains("Coordinator kill switch is active -- P2P disabled server-wide"));
    EXPECT_TRUE(logs.matching("Heartbeat loop shutting down").empty());
}

// The launcher with its commands, pointed at the stand-in.
class P2pCommands : public ::testing::Test {
protected:
    LogCapture logs;
    devserver::Server server;
    TempFolder install;
    std::unique_ptr<app::HeadlessApp> app;

    // Builds the launcher with a 100ms heartbeat. The adjustment runs last and can override any
    // setting. SetUp has already made one app by the time a test calls this, and the assignment
    // destroys that one only after the new one is constructed.
    void make_app(std::function<void(app::BuildSettings&)> adjust = {}, app::Platform platform = {}) {
        auto settings = testing_support::stand_in_settings(server);
        settings.heartbeat_interval = 100ms;
        if (adjust) adjust(settings);
        app = std::make_unique<app::HeadlessApp>(settings, std::move(platform));
    }
    void SetUp() override { make_app(); }

    app::Reply start(std::uint32_t limit = 0) {
        return app->invoke("start_p2p", {{"installPath", install.path().string()}, {"uploadLimit", limit}});
    }
    std::shared_ptr<p2p::P2pService> service() {
        // Gives null both when the lock cannot be taken and when no service is stored. The
        // returned copy shares ownership, so a test can go on looking at a service after the state
        // has let go of it, and the lock is held only for this call.
        auto guard = app->state().p2p.lock();
        return guard ? **guard : nullptr;
    }
    // Dispatches start_p2p without waiting; the future holds its reply.
    std::future<app::Reply> start_in_background() {
        // The callback shares ownership of the promise, because this function returns before the
        // reply arrives and a local promise would be gone by then.
        auto reply = std::make_shared<std::promise<app::Reply>>();
        auto future = reply->get_future();
        app->dispatch("start_p2p", Json{{"installPath", install.path().string()}, {"uploadLimit", 0}},
                      [reply](app::Reply r) { reply->set_value(std::move(r)); });
        return future;
    }
    bool registered_at_coordinator() {
        // True as soon as the request has arrived, even while its reply is held back; the tests
        // that stall a registration rely on this.
        return server.coordinator().wait_for([](const auto& c) { return !c.requests("register").empty(); });
    }
    // Whether the coordinator has withdrawn `peer_id` at the launcher's request.
    bool withdrawn(const std::string& peer_id) {
        bool asked = false;
        // Missing from the list alone would not prove a withdrawal, since an id that was never
        // listed is missing too. There must also be a request that names it.
        for (const auto& r : server.coordinator().requests("unregister")) asked |= r.body["peer_id"] == peer_id;
        return asked && !server.coordinator().peer(peer_id);
    }
};

TEST_F(P2pCommands, NothingRunning) {
    auto status = app->invoke("get_p2p_status");
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(json::dump_compact(status.value),
              R"({"active":false,"peer_id":null,"peer_count":0,"upload_speed_bps":0,"download_speed_bps":0,"total_uploaded":0,"total_downloaded_from_peers":0})");
    auto shares = app->invoke("get_p2p_contribution");
    ASSERT_TRUE(shares.ok);
    EXPECT_EQ(json::dump_compact(shares.value), "[0.0,100.0]");
    auto stopped = app->invoke("stop_p2p");
    ASSERT_TRUE(stopped.ok);
    EXPECT_TRUE(stopped.value.is_null());
    EXPECT_TRUE(logs.sink().records().empty());
    // With nothing started, all three commands answer from local state: no request goes out and
    // nothing is logged.
    EXPECT_TRUE(server.coordinator().requests().empty());
}

TEST_F(P2pCommands, StartRegistersTheCompleteFilesAndServesThem) {
    std::string content = pattern_bytes(5 * kMiB, 21);
    // Of the four files only two may be announced: the boot ini is refused by its path, and the
    // third argument leaves a chunk of unfinished.DAT unrecorded.
    write_installation(install.path(), {{"Game/ROM/a.DAT", content},
                                        {"Game/ROM/b.DAT", "bbb"},
                                        {"Game/config/boot/corvantis.ini", "[ini]"},
                                        {"Game/ROM/unfinished.DAT", "uuu"}},
                       {"Game/ROM/unfinished.DAT"});
    auto reply = start(8);
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_TRUE(reply.value["active"].get<bool>());
    std::string peer_id = reply.value["peer_id"].get<std::string>();
    EXPECT_EQ(json::dump_compact(reply.value),
              R"({"active":true,"peer_id":")" + peer_id +
                  R"(","peer_count":0,"upload_speed_bps":0,"download_speed_bps":0,"total_uploaded":0,"total_downloaded_from_peers":0})");

    auto svc = service();
    ASSERT_TRUE(svc && svc->server_port());
    const std::uint16_t port = *svc->server_port();
    auto reg = server.coordinator().requests("register");
    ASSERT_EQ(reg.size(), 1u);
    // The files come in sorted order and the port is the one the service reports. The estimated
    // speed is 10 although the start passed an upload limit of 8, so the limit does not show in
    // the registration.
    EXPECT_EQ(reg[0].raw_body, R"({"manifestVersion":"","files":["Game/ROM/a.DAT","Game/ROM/b.DAT"],"listenPort":)" +
                                   std::to_string(port) + R"(,"estimatedSpeedMbps":10})");
    EXPECT_TRUE(logs.contains("P2P registered with peer_id=" + peer_id));
    EXPECT_TRUE(logs.contains("Peer server listening on 127.0.0.1:" + std::to_string(port)));
    EXPECT_TRUE(logs.contains("P2P started"));

    // The first heartbeat goes out at once, with nothing uploaded yet.
    ASSERT_TRUE(server.coordinator().wait_for([](const auto& c) { return !c.requests("heartbeat").empty(); }));
    EXPECT_EQ(server.coordinator().requests("heartbeat")[0].raw_body, R"({"peerId":")" + peer_id + R"(","uploadBytes":0})");

    // A peer fetches a chunk; the next heartbeats report its bytes once.
    auto client = test::PeerWireClient::connect("127.0.0.1", port, "127.0.0.2");
    ASSERT_TRUE(client);
    // Five MiB make a chunk of 4 MiB and one of 1 MiB. The test fetches the second, so the content
    // from offset 4 MiB and an upload count of exactly 1 MiB must match it.
    auto digest = digests_of(content)[1];
    auto bytes = (*client)->fetch_chunk("Game/ROM/a.DAT", digest);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, content.substr(4 * kMiB));
    ASSERT_TRUE(server.coordinator().wait_for(
        [&](const auto& c) { auto p = c.peer(peer_id); return p && p->uploaded == 1 * kMiB; }));
    auto status = app->invoke("get_p2p_status");
    EXPECT_EQ(status.value["total_uploaded"].get<std::uint64_t>(), 1 * kMiB);

    // Asking again returns the running service's status, whatever the arguments.
    auto again = app->invoke("start_p2p", {{"installPath", "/elsewhere"}, {"uploadLimit", 1}});
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.value["peer_id"], peer_id);
    // Still one registration: the second start answered from the running service without asking
    // the coordinator.
    EXPECT_EQ(server.coordinator().requests("register").size(), 1u);
}

TEST_F(P2pCommands, StopUnregistersAndAStartAtOnceBindsTheSamePortAgain) {
    // A fixed port, unlike one chosen by the system, makes every round bind the very port that the
    // round before has just released.
    const std::uint16_t port = free_port();
    make_app([port](app::BuildSettings& s) { s.peer_listen_port = port; });
    write_installation(install.path(), {{"Game/a.DAT", "aaaa"}});
    for (int round = 0; round < 3; ++round) {
        auto reply = start();
        ASSERT_TRUE(reply.ok) << reply.error;
        ASSERT_TRUE(reply.value["active"].get<bool>()) << round;
        std::string peer_id = reply.value["peer_id"].get<std::string>();
        EXPECT_EQ(server.coordinator().requests("register").back().body["listenPort"], port);
        // A connection is open when the stop comes.
        auto client = test::PeerWireClient::connect("127.0.0.1", port, "127.0.0.2");
        ASSERT_TRUE(client) << round << ": " << client.error();
        auto bytes = (*client)->fetch_chunk("Game/a.DAT", digests_of("aaaa")[0]);
        ASSERT_TRUE(bytes) << bytes.error();

        auto stopped = app->invoke("stop_p2p");
        ASSERT_TRUE(stopped.ok);
        EXPECT_EQ(server.coordinator().requests("unregister").back().body["peer_id"], peer_id);
        // Checked without waiting, so the stop command must return only after the coordinator has
        // dropped the peer.
        EXPECT_FALSE(server.coordinator().peer(peer_id));
        EXPECT_FALSE(app->invoke("get_p2p_status").value["active"].get<bool>());
    }
    // This message reports a peer server that could not run, such as after a failed bind. None may
    // appear in the three rounds.
    EXPECT_EQ(logs.matching("Peer server stopped").size(), 0u);
    auto stops = logs.matching("P2P stopped");
    // Each of the three rounds logs the message twice, first from the service and then from the
    // command, as the two targets show.
    ASSERT_EQ(stops.size(), 6u);
    EXPECT_EQ(stops[0].target, "app_lib::services::p2p");
    EXPECT_EQ(stops[1].target, "app_lib::commands::p2p");
}

TEST_F(P2pCommands, ThePortInUseLeavesTheServiceRegisteredWithoutAServer) {
    // Holds the port until the test ends, so the service cannot bind it.
    ServerEnv other;
    other.start();
    const std::uint16_t taken = other.port();
    make_app([taken](app::BuildSettings& s) { s.peer_listen_port = taken; });
    auto reply = start();
    ASSERT_TRUE(reply.ok);
    // A failed bind costs only the peer server: the start still counts as active, one warning is
    // logged and the heartbeats go on.
    EXPECT_TRUE(reply.value["active"].get<bool>());
    auto warned = logs.matching("Peer server stopped: Failed to bind 127.0.0.1:" + std::to_string(taken) +
                                ": Address already in use");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_TRUE(warned[0].message.ends_with(" -- running in relay-only mode"));
    ASSERT_TRUE(server.coordinator().wait_for([](const auto& c) { return !c.requests("heartbeat").empty(); }));
}

// The coordinator forgets the launcher (a restart of its own, an expiry):
// the next heartbeat is answered `ok: false`, the launcher reports itself
// inactive and registers again, beat after beat until it is accepted, with
// the files it serves.
TEST_F(P2pCommands, AForgottenLauncherIsInactiveUntilItHasRegisteredAgain) {
    write_installation(install.path(), {{"Game/ROM/a.DAT", "aaaa"}});
    auto started = start();
    ASSERT_TRUE(started.ok && started.value["active"].get<bool>()) << started.error;
    const std::string first = started.value["peer_id"].get<std::string>();
    // Set only after the first registration has succeeded. Every later try then fails until the
    // faults are cleared, which keeps the launcher in its unregistered state long enough to look
    // at it.
    server.faults().on_path("/api/v1/peers/register", Fault::respond(503), devserver::FaultScript::kAlways);
    // A second client withdraws the id behind the launcher's back. The launcher notices only when
    // its next heartbeat is refused.
    p2p::CoordinatorClient(server.api_base() + "/peers").unregister_peer(first);
    ASSERT_TRUE(testing_support::eventually([&] {
        return logs.contains("Failed to register again with coordinator: Coordinator register returned HTTP 503");
    }));
    auto status = app->invoke("get_p2p_status");
    ASSERT_TRUE(status.ok);
    EXPECT_FALSE(status.value["active"].get<bool>());
    EXPECT_TRUE(status.value["peer_id"].is_null());
    EXPECT_TRUE(logs.contains("Coordinator no longer lists peer_id=" + first + " -- registering again"));

    server.faults().clear();
    // No command prompts the retry; polling the status only watches for it. The loop must register
    // by itself with a later beat.
    ASSERT_TRUE(testing_support::eventually([&] { return app->invoke("get_p2p_status").value["active"].get<bool>(); }));
    const std::string again = app->invoke("get_p2p_status").value["peer_id"].get<std::string>();
    EXPECT_NE(again, first);
    auto listed = server.coordinator().peer(again);
    ASSERT_TRUE(listed);
    // The new entry has to carry the files and port of the running service, or other peers could
    // not find what it serves.
    EXPECT_EQ(listed->files, std::vector<std::string>{"Game/ROM/a.DAT"});
    EXPECT_EQ(listed->port, *service()->server_port());
}

TEST_F(P2pCommands, KillSwitchAtRegistrationAndThroughTheHeartbeat) {
    server.coordinator().set_enabled(false);
    auto reply = start();
    ASSERT_TRUE(reply.ok);
    EXPECT_FALSE(reply.value["active"].get<bool>());
    EXPECT_TRUE(logs.contains("Coordinator kill switch is active -- P2P disabled server-wide"));
    EXPECT_FALSE(logs.contains("Peer server listening"));
    ASSERT_TRUE(app->invoke("stop_p2p").ok);
    // The refused start was never given an id, so the stop has nothing to withdraw.
    EXPECT_TRUE(server.coordinator().requests("unregister").empty());

    server.coordinator().set_enabled(true);
    reply = start();
    ASSERT_TRUE(reply.value["active"].get<bool>());
    // Keeping this pointer also keeps the killed service alive. A later service cannot then reuse
    // its address, so comparing the pointers below really tells the two apart.
    auto killed = service();
    ASSERT_TRUE(killed && killed->server_port());
    server.coordinator().set_enabled(false);
    ASSERT_TRUE(killed->shutdown->wait_for(30s));
    // Killed: inactive but still stored; the next start registers afresh.
    EXPECT_FALSE(app->invoke("get_p2p_status").value["active"].get<bool>());
    EXPECT_EQ(service(), killed);
    EXPECT_TRUE(logs.contains("Kill switch activated via heartbeat -- stopping P2P"));
    server.coordinator().set_enabled(true);
    // The third start in this test, and each sent one registration: the first was refused, the
    // second was killed later, and this one replaces it.
    reply = start();
    ASSERT_TRUE(reply.value["active"].get<bool>());
    EXPECT_NE(service(), killed);
    // The first registration, the refused announcement, its second try.
    EXPECT_EQ(server.log().count_prefix("/api/v1/peers/register"), 3u);
}

TEST_F(P2pCommands, AnUnreachableCoordinatorGivesTheInactiveStatus) {
    // This address stands for a coordinator that cannot be reached. The command itself still
    // succeeds: the failure shows as an inactive status and one warning, not as an error reply.
    make_app([](app::BuildSettings& s) { s.api_base = "http://127.0.0.1:9/api/v1"; });
    auto reply = start();
    ASSERT_TRUE(reply.ok);
    EXPECT_FALSE(reply.value["active"].get<bool>());
    auto warned = logs.matching("Failed to register with coordinator: Coordinator register failed: ");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_TRUE(warned[0].message.ends_with(" -- P2P will not start"));
    // A failed start is replaced by the next one.
    make_app();
    EXPECT_TRUE(start().value["active"].get<bool>());
}

TEST_F(P2pCommands, OverlappingStartsRegisterOnceAndOneStopStopsIt) {
    std::vector<std::future<app::Reply>> replies;
    // The async policy gives each start its own thread; a deferred one would run only at get(),
    // one after another, and the starts would not overlap.
    for (int i = 0; i < 4; ++i) replies.push_back(std::async(std::launch::async, [this] { return start(); }));
    std::set<std::string> ids;
    for (auto& r : replies) {
        auto reply = r.get();
        ASSERT_TRUE(reply.ok);
        // A start that lost the race must still report the id of the service that won. A null id
        // would throw here, and a second registration would put a second id into the set.
        ids.insert(reply.value["peer_id"].get<std::string>());
    }
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(server.coordinator().requests("register").size(), 1u);
    // One stop is enough however many starts were asked for, because they all share one service.
    ASSERT_TRUE(app->invoke("stop_p2p").ok);
    EXPECT_TRUE(server.coordinator().peers().empty());
}

TEST_F(P2pCommands, ARefreshAnnouncesOnlyAChangedSetOfFiles) {
    write_installation(install.path(), {{"Game/a.DAT", "aaaa"}});
    auto reply = start();
    ASSERT_TRUE(reply.value["active"].get<bool>());
    const std::string peer_id = reply.value["peer_id"].get<std::string>();
    auto beats = [this] { return server.coordinator().requests("heartbeat").size(); };

    // Nothing new: the heartbeats go on, no registration follows.
    commands::refresh_p2p_servable(app->state().p2p);
    // An absent registration can be checked only after there was time for one. Two more beats show
    // that the loop has gone round since the refresh.
    const std::size_t seen = beats();
    ASSERT_TRUE(server.coordinator().wait_for([&](const auto&) { return beats() >= seen + 2; }));
    EXPECT_EQ(server.coordinator().requests("register").size(), 1u);

    // Writes the installation again with both files recorded as complete, so the next refresh
    // finds a different set from the one announced at the start.
    write_installation(install.path(), {{"Game/a.DAT", "aaaa"}, {"Game/b.DAT", "bbbb"}});
    commands::refresh_p2p_servable(app->state().p2p);
    ASSERT_TRUE(server.coordinator().wait_for([](const auto& c) { return c.requests("register").size() == 2; }));
    auto announced = server.coordinator().requests("register").back();
    EXPECT_EQ(announced.body["files"], Json::array({"Game/a.DAT", "Game/b.DAT"}));
    // The announcement keeps the id and the port, so the coordinator replaces the file list of the
    // peer it already knows.
    EXPECT_EQ(announced.body["peerId"], peer_id);
    EXPECT_EQ(announced.body["listenPort"], *service()->server_port());
}

TEST_F(P2pCommands, AStopDuringTheRegistrationAnswersAtOnceAndTheRegistrationIsWithdrawn) {
    const std::uint16_t port = free_port();
    make_app([port](app::BuildSettings& s) { s.peer_listen_port = port; });
    // Holds the reply to the first registration for two seconds. The status, the stop and the
    // check that the first start is still pending must all fit into that time. The second start is
    // not affected, since the fault is used up by one request.
    server.faults().on_path("/api/v1/peers/register", Fault::stall(2s), 1);
    auto first = start_in_background();
    ASSERT_TRUE(registered_at_coordinator());
    // The coordinator already lists the peer here, while the launcher has not yet learned the id.
    // This is the entry that must not be left behind.
    const std::string stalled = server.coordinator().peers().at(0).peer_id;

    // While the coordinator keeps the registration's reply, the commands answer.
    EXPECT_FALSE(app->invoke("get_p2p_status").value["active"].get<bool>());
    ASSERT_TRUE(app->invoke("stop_p2p").ok);
    // A zero wait only looks at the future: the stop has returned while the first start is still
    // waiting for its reply.
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
    // The port is free at once: a start that follows serves on it.
    auto again = start();
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_TRUE(again.value["active"].get<bool>());
    ASSERT_TRUE(service() && service()->server_port());
    EXPECT_EQ(*service()->server_port(), port);
    EXPECT_FALSE(logs.contains("Failed to bind"));

    // The stalled start ends inactive and withdraws what it was given.
    auto reply = first.get();
    ASSERT_TRUE(reply.ok);
    EXPECT_FALSE(reply.value["active"].get<bool>());
    ASSERT_TRUE(server.coordinator().wait_for([&](const auto&) { return withdrawn(stalled); }));
    // The one peer left belongs to the second start; withdrawing the stalled registration must not
    // touch it.
    EXPECT_EQ(server.coordinator().peers().size(), 1u);
    EXPECT_EQ(app->invoke("get_p2p_status").value["peer_id"], again.value["peer_id"]);
}

// The coordinator keeps the registration's answer until the exit step is
// under way (its budget only a hang guard here), then gives it.
TEST_F(P2pCommands, TheExitStepWithdrawsARegistrationStillUnderWay) {
    // The stall lasts until end_stalls below, so the test and not a timer decides when the
    // registration completes.
    server.faults().on_path("/api/v1/peers/register", Fault::stall(devserver::kMaxStall), 1);
    auto first = start_in_background();
    ASSERT_TRUE(registered_at_coordinator());
    const std::string stalled = server.coordinator().peers().at(0).peer_id;
    // The service is stored before its registration has finished, which is what lets the exit step
    // find it and signal it.
    auto starting = service();
    ASSERT_TRUE(starting);
    // exit_step returns a callable that does the work; the second pair of parentheses runs it, on
    // a thread of its own so that the test can release the reply meanwhile.
    auto step = std::async(std::launch::async, [this] { app::exit_step(app->state(), std::chrono::minutes(2))(); });
    // Releasing the reply before the signal is raised would let the start finish as an ordinary
    // one, and the late withdrawal would go untested.
    ASSERT_TRUE(testing_support::eventually([&] { return starting->shutdown->raised(); }));
    server.faults().end_stalls();
    // Waits longer than the step's own budget of two minutes, so a step that keeps to its budget
    // always returns in time.
    ASSERT_EQ(step.wait_for(std::chrono::minutes(3)), std::future_status::ready);
    // Withdrawn before the step returned, that is before the process would end.
    EXPECT_TRUE(withdrawn(stalled));
    EXPECT_FALSE(first.get().value["active"].get<bool>());
}

// A coordinator that never answers the withdrawal holds the step only as
// long as its budget, well short of the unregistration's own time limit.
TEST_F(P2pCommands, TheExitStepKeepsToItsBudgetWhenTheCoordinatorDoesNotAnswer) {
    auto reply = start();
    ASSERT_TRUE(reply.value["active"].get<bool>());
    // Set after the start, so the registration goes through and only the withdrawal gets no
    // answer.
    server.faults().on_path("/api/v1/peers/unregister", Fault::stall(devserver::kMaxStall), 1);
    constexpr auto kBudget = 300ms;
    const auto before = std::chrono::steady_clock::now();
    app::exit_step(app->state(), kBudget)();
    const auto took = std::chrono::steady_clock::now() - before;
    // The step would last at least as long as the client's own time limit if it simply waited for
    // the request to fail. Ending sooner shows that the 300ms budget cut it short.
    EXPECT_LT(took, p2p::CoordinatorClient::kUnregisterTimeout);
    // The withdrawal went out, unless the machine held the step past its
    // whole budget before it could.
    const auto sent = server.coordinator().requests("unregister").size();
    EXPECT_TRUE(sent == 1u || (sent == 0u && took >= kBudget)) << sent << " sent";
    EXPECT_TRUE(logs.contains("Unregister failed (non-fatal): "));
    // The service leaves the state even though the coordinator never confirmed the withdrawal.
    EXPECT_FALSE(service());
    // Lets go of the request that the server still holds.
    server.faults().end_stalls();
}

// Every way out of the launcher while P2P runs withdraws from the
// coordinator before the process ends (here: before the shell records the
// end).
TEST_F(P2pCommands, EveryWayOutWithdrawsFromTheCoordinator) {
    devserver::UpdateService updates{server};
    TempFolder data;
    fs::create_directories(install.path() / "Game");
    std::ofstream(install.path() / "Game" / "ashita-cli.exe") << "loader";
    const Json launch = {{"installPath", install.path().string()}, {"loader", "ashita"}, {"username", "u"},
                         {"password", "p"}, {"addonStates", Json::array()}, {"updatePending", false}};
    struct Case {
        const char* name;
        std::function<void()> leave;
    };
    // The table is built once, but its functions reach the app through the fixture, so each acts
    // on the app that the loop has made for its case. An ASSERT that fails inside one leaves only
    // that function, and the checks after it still run.
    const Case cases[] = {
        {"the game launch that closes the launcher", [&] { ASSERT_TRUE(app->invoke("launch_and_exit", launch).ok); }},
        {"the update install",
         [&] {
             updates.publish(devserver::SampleUpdate::Newer);
             ASSERT_TRUE(app->invoke("check_launcher_update").value["update_available"].get<bool>());
             auto done = app->invoke("install_launcher_update", {{"onEvent", "__CHANNEL__:1"}});
             ASSERT_TRUE(done.ok) << done.error;
         }},
        {"the shell's exit", [&] { app->handle().exit(0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app::Platform platform;
        // With fake processes the launch case starts no real program.
        platform.processes = std::make_shared<platform::FakeProcesses>();
        platform.known_folders = std::make_shared<platform::FakeKnownFolders>(data.path());
        make_app([&](app::BuildSettings& s) { s.update_public_key = updates.public_key_base64(); }, platform);
        auto reply = start();
        ASSERT_TRUE(reply.value["active"].get<bool>());
        const std::string peer_id = reply.value["peer_id"].get<std::string>();
        c.leave();
        // Exactly one exit with code 0, so no way out may end the launcher twice.
        EXPECT_EQ(app->handle().exit_codes(), std::vector<int>{0});
        // Asked without waiting: the withdrawal must be complete by the time the way out has
        // returned, because a real process would be gone by then.
        EXPECT_TRUE(withdrawn(peer_id));
        EXPECT_FALSE(app->invoke("get_p2p_status").value["active"].get<bool>());
    }
}

TEST_F(P2pCommands, ABrokenStateLockIsReportedByEveryCommand) {
    try {
        auto guard = app->state().p2p.lock();
        // Thrown while the guard is alive, so the guard is released during unwinding. That leaves
        // the lock broken for every later holder, even after the exception is caught.
        throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
    for (const char* name : {"start_p2p", "stop_p2p", "get_p2p_status", "get_p2p_contribution"}) {
        auto reply = app->invoke(name, {{"installPath", install.path().string()}, {"uploadLimit", 0}});
        ASSERT_FALSE(reply.ok) << name;
        EXPECT_TRUE(reply.error.starts_with("Lock error: ")) << name << ": " << reply.error;
    }
    // Even the start must fail at the lock, before it sends anything to the coordinator.
    EXPECT_TRUE(server.coordinator().requests().empty());
}

TEST(P2pSettings, TheProductionPeerServerListensOnEveryInterfaceOnPort27600) {
    auto s = commands::p2p_settings(app::BuildSettings{});
    EXPECT_EQ(s.listen_address + ":" + std::to_string(s.listen_port), "0.0.0.0:27600");
    EXPECT_EQ(s.heartbeat_interval, 30s);
    // The test settings stay on loopback and use port 0, which asks the system for any free port,
    // so servers running at the same time do not collide.
    auto t = commands::p2p_settings(app::test_build_settings());
    EXPECT_EQ(t.listen_address + ":" + std::to_string(t.listen_port), "127.0.0.1:0");
}

}  // namespace
}  // namespace cvx::p2p_test

// The rules that choose among peers, each with a clock the test moves: the
// one back-off, the tracker's rests, bans and trust per id and address, the
// download host's pace, and when a peer's transfer sends the chunk to the
// host as well.
#include <gtest/gtest.h>

#include <mutex>

#include "p2p/p2p_env.hpp"
#include "services/install/sources/pace_window.hpp"
#include "services/install/sources/policy.hpp"
#include "services/p2p/address_key.hpp"
#include "services/p2p/backoff.hpp"
#include "services/p2p/peer_tracker.hpp"

namespace cvx::p2p_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock that moves only when the test moves it.
struct TestClock {
    Clock::time_point now{std::chrono::hours(1000)};
    std::function<Clock::time_point()> fn() {
        return [this] { return now; };
    }
};

TEST(Backoff, EachPauseDoublesUpToTheLongestAndASuccessStartsOver) {
    p2p::Backoff backoff(1500ms, 10s);
    std::vector<std::chrono::milliseconds> pauses;
    for (int i = 0; i < 5; ++i) pauses.push_back(backoff.next());
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{1500ms, 3000ms, 6000ms, 10s, 10s}));
    backoff.reset();
    EXPECT_EQ(backoff.peek(), 1500ms);
    EXPECT_EQ(backoff.next(), 1500ms);
}

TEST(AddressKey, AnIPv6NetworkCountsAsOneHostAndAMappedIPv4AsItself) {
    struct Case {
        const char* ip;
        const char* key;
    } cases[] = {
        {"203.0.113.5", "203.0.113.5"},
        {"::ffff:203.0.113.5", "203.0.113.5"},
        {"2001:db8:1:2::5", "2001:db8:1:2::/64"},
        {"[2001:db8:1:2:ffff:1:2:3]", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::5", "2001:db8:1:3::/64"},
        {"Peer.Example", "peer.example"},
    };
    for (const auto& c : cases) EXPECT_EQ(p2p::address_key(c.ip), c.key) << c.ip;
}

class Tracker : public ::testing::Test {
protected:
    TestClock clock;
    p2p::TrackerSettings settings{10s, 80s, 600s, 4};
    p2p::PeerTracker tracker{settings, clock.fn()};
};

TEST_F(Tracker, ATimeOutRestsTheIdAtItsAddressForAGrowingPauseThatExpires) {
    tracker.record_peer_failure("a", "10.0.0.1");
    EXPECT_TRUE(tracker.is_peer_bad("a", "10.0.0.1"));
    // Another id at the same address (a household), and the same id at
    // another address, are untouched.
    EXPECT_FALSE(tracker.is_peer_bad("b", "10.0.0.1"));
    EXPECT_FALSE(tracker.is_peer_bad("a", "10.0.0.2"));
    // The rests grow: 10 s, 20 s, 40 s, then at most 80 s.
    for (auto rest : {10s, 20s, 40s, 80s, 80s}) {
        SCOPED_TRACE(rest.count());
        if (rest != 10s) tracker.record_peer_failure("a", "10.0.0.1");
        clock.now += rest - 1ms;
        EXPECT_TRUE(tracker.is_peer_bad("a", "10.0.0.1"));
        clock.now += 1ms;
        EXPECT_FALSE(tracker.is_peer_bad("a", "10.0.0.1"));
    }
    EXPECT_EQ(tracker.strikes("a", "10.0.0.1"), 5u);
    EXPECT_EQ(tracker.address_strikes("10.0.0.1"), 5u);
    // Time-outs long past are forgotten: the next rest is the first again.
    clock.now += 601s;
    EXPECT_EQ(tracker.strikes("a", "10.0.0.1"), 0u);
    tracker.record_peer_failure("a", "10.0.0.1");
    clock.now += 10s;
    EXPECT_FALSE(tracker.is_peer_bad("a", "10.0.0.1"));
}

TEST_F(Tracker, ADeliveryForgetsTheTimeOutsAndProvesTheIdAtThatAddressOnly) {
    tracker.record_peer_failure("a", "10.0.0.1");
    tracker.record_peer_failure("a", "10.0.0.1");
    tracker.record_peer_success("a", "10.0.0.1", 1000, 1s);
    EXPECT_FALSE(tracker.is_peer_bad("a", "10.0.0.1"));
    EXPECT_EQ(tracker.strikes("a", "10.0.0.1"), 0u);
    EXPECT_TRUE(tracker.is_proven("a", "10.0.0.1"));
    // The same id from another address is a stranger there.
    EXPECT_FALSE(tracker.is_proven("a", "10.0.0.9"));
    EXPECT_FALSE(tracker.pace("a", "10.0.0.9"));
    // The next time-out rests it for the first pause again.
    tracker.record_peer_failure("a", "10.0.0.1");
    clock.now += 10s;
    EXPECT_FALSE(tracker.is_peer_bad("a", "10.0.0.1"));
}

TEST_F(Tracker, OnlyWrongBytesBanAnAddressAndNothingLiftsTheBan) {
    tracker.record_peer_success("a", "10.0.0.1", 1000, 1s);
    tracker.ban("b", "10.0.0.1", "it sent another chunk than the one asked for");
    for (const char* id : {"a", "b", "c"}) {
        EXPECT_TRUE(tracker.is_peer_bad(id, "10.0.0.1")) << id;
        EXPECT_FALSE(tracker.is_proven(id, "10.0.0.1")) << id;
    }
    tracker.record_peer_success("a", "10.0.0.1", 1000, 1s);
    clock.now += 24h;
    EXPECT_TRUE(tracker.is_peer_bad("a", "10.0.0.1"));
    EXPECT_FALSE(tracker.is_peer_bad("a", "10.0.0.2"));
}

TEST_F(Tracker, AnAddressIsTheSameHostHoweverTheCoordinatorWritesIt) {
    LogCapture logs;
    tracker.ban("w", "192.0.2.7", "it sent another chunk than the one asked for");
    EXPECT_EQ(logs.matching("Peer w at 192.0.2.7 banned: it sent another chunk than the one asked for").size(), 1u);
    for (const char* written : {"192.0.2.7", "::ffff:192.0.2.7", "[::ffff:192.0.2.7]"})
        EXPECT_TRUE(tracker.is_peer_bad("other", written)) << written;
    tracker.record_peer_failure("a", "2001:DB8:0::5");
    EXPECT_TRUE(tracker.is_peer_bad("a", "2001:db8::5"));
}

TEST_F(Tracker, AnIPv6NetworkIsBannedWhole) {
    tracker.ban("a", "2001:db8:1:2::5", "wrong bytes");
    EXPECT_TRUE(tracker.is_peer_bad("b", "2001:db8:1:2::77"));
    EXPECT_FALSE(tracker.is_peer_bad("b", "2001:db8:1:3::5"));
}

TEST_F(Tracker, APeersPaceIsThatOfItsRecentTransfers) {
    EXPECT_FALSE(tracker.pace("a", "10.0.0.1"));
    // Four samples are kept: the first two drop out.
    tracker.record_peer_success("a", "10.0.0.1", 100000000, 1s);
    tracker.record_pace("a", "10.0.0.1", 100000000, 1s);
    for (int i = 0; i < 4; ++i) tracker.record_pace("a", "10.0.0.1", 1000, 1s);
    auto pace = tracker.pace("a", "10.0.0.1");
    ASSERT_TRUE(pace);
    EXPECT_DOUBLE_EQ(pace->bytes_per_second, 1000.0);
    EXPECT_EQ(pace->measured, clock.now);
    // A stall (nothing within the time it was given) counts at its length.
    tracker.record_pace("a", "10.0.0.1", 0, 4s);
    EXPECT_DOUBLE_EQ(tracker.pace("a", "10.0.0.1")->bytes_per_second, 3000.0 / 7.0);
}

TEST(HostPace, TheRateOfTheRecentTransfers) {
    services::install::sources::HostPace pace(2);
    EXPECT_FALSE(pace.rate());
    pace.record(1000, 1s);
    pace.record(3000, 1s);
    EXPECT_DOUBLE_EQ(*pace.rate(), 2000.0);
    pace.record(0, 2s);  // a stall
    EXPECT_DOUBLE_EQ(*pace.rate(), 1000.0);
}

TEST(HostWanted, APeerIsHeldAgainstTheHostOnceItsBudgetIsSpent) {
    const Clock::time_point t0{std::chrono::hours(1)};
    constexpr std::uint64_t kSize = 4000000;
    struct Case {
        const char* name;
        bool active;
        std::chrono::milliseconds elapsed;
        std::uint64_t bytes;
        std::optional<double> host_rate;  // bytes per second
        bool wanted;
    } cases[] = {
        {"no peer at work", false, 10s, 0, 1e6, false},
        {"within the budget", true, 249ms, 0, 1e9, false},
        {"nothing sent within the budget", true, 250ms, 0, 1.0, true},
        {"the host not measured yet", true, 250ms, 1000000, std::nullopt, true},
        // 1 MB in 0.5 s: the other 3 MB take 1.5 s more.
        {"slower than the host", true, 500ms, 1000000, 4e6, true},
        {"as fast as the host", true, 500ms, 1000000, 2e6, false},
        {"faster than the host", true, 500ms, 1000000, 1e6, false},
        {"every byte in, being checked", true, 10s, kSize, 1e9, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        services::install::sources::PeerProgress p;
        p.active = c.active;
        p.since = t0;
        p.bytes = c.bytes;
        p.size = kSize;
        p.budget = 250ms;
        EXPECT_EQ(services::install::sources::host_wanted(p, c.host_rate, t0 + c.elapsed), c.wanted);
    }
}

}  // namespace
}  // namespace cvx::p2p_test

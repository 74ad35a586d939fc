// The byte counters, the peer count and the upload limiter (the peer tracker
// is in peer_choice_test.cpp).
#include <gtest/gtest.h>

#include "p2p/p2p_env.hpp"
#include "services/p2p/rate_limiter.hpp"
#include "services/p2p/stats.hpp"

namespace cvx::p2p_test {
namespace {

using p2p::UploadRateLimiter;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(P2pStats, ContributionAndUnreportedUpload) {
    struct Case {
        std::uint64_t peers, server;
        double peer_percent, server_percent;
    } cases[] = {{0, 0, 0.0, 100.0}, {1 * kMiB, 3 * kMiB, 25.0, 75.0}, {5, 0, 100.0, 0.0}};
    for (const auto& c : cases) {
        p2p::P2pStats stats;
        stats.total_downloaded_from_peers += c.peers;
        stats.total_downloaded_from_server += c.server;
        auto [p, s] = stats.contribution_percentages();
        EXPECT_DOUBLE_EQ(p, c.peer_percent);
        EXPECT_DOUBLE_EQ(s, c.server_percent);
    }

    p2p::P2pStats stats;
    stats.total_uploaded += 1000;
    EXPECT_EQ(stats.unreported_upload_bytes(), 1000u);
    stats.mark_upload_reported(1000);
    stats.total_uploaded += 24;
    EXPECT_EQ(stats.unreported_upload_bytes(), 24u);
    stats.mark_upload_reported(5000);  // ahead of the counter: nothing is owed
    EXPECT_EQ(stats.unreported_upload_bytes(), 0u);
}

TEST(InFlightCount, AnEndAfterAResetDoesNotWrap) {
    p2p::InFlightCount count;
    count.started();
    count.started();
    count.reset();  // the service stopped while two fetches were under way
    count.ended();
    count.ended();
    EXPECT_EQ(count.load(), 0u);
    count.started();
    EXPECT_EQ(count.load(), 1u);
    count.ended();
    EXPECT_EQ(count.load(), 0u);
}

class Limiter : public ::testing::Test {
protected:
    UploadRateLimiter::Clock::time_point t0{seconds(1000)};
    UploadRateLimiter::Clock::time_point at(milliseconds ms) const { return t0 + ms; }
};

TEST_F(Limiter, NoLimitGrantsEverythingAtOnce) {
    UploadRateLimiter limiter(0, t0);
    EXPECT_FALSE(limiter.limited());
    EXPECT_EQ(limiter.reserve(1ull << 40, t0), t0);
    EXPECT_EQ(limiter.reserve(1ull << 40, t0), t0);
}

TEST_F(Limiter, TheBucketHoldsOneSecondAndRefillsEverySecond) {
    UploadRateLimiter limiter(8, t0);
    EXPECT_EQ(limiter.capacity(), 1000000u);
    EXPECT_EQ(limiter.reserve(1000000, t0), t0);              // starts full
    EXPECT_EQ(limiter.reserve(1, t0), at(seconds(1)));        // then waits for the next refill
    EXPECT_EQ(limiter.reserve(999999, t0), at(seconds(1)));   // that refill covers these too
    EXPECT_EQ(limiter.reserve(1, at(milliseconds(1500))), at(seconds(2)));
    // A long pause fills the bucket once, not once per second that passed.
    EXPECT_EQ(limiter.reserve(1000000, at(seconds(60))), at(seconds(60)));
    EXPECT_EQ(limiter.reserve(1, at(seconds(60))), at(seconds(61)));
}

TEST_F(Limiter, AChunkLargerThanTheBucketTakesAsManyRefillsAsItNeeds) {
    // 1 Mbit/s: a 4 MiB chunk needs the full bucket and 33 refills.
    UploadRateLimiter limiter(1, t0);
    EXPECT_EQ(limiter.capacity(), 125000u);
    EXPECT_EQ(limiter.reserve(4 * kMiB, t0), at(seconds(33)));
    // A second connection's chunk waits behind it.
    EXPECT_EQ(limiter.reserve(4 * kMiB, at(seconds(1))), at(seconds(67)));
}

TEST_F(Limiter, ReservationsAreGrantedInTheOrderTheyAreMade) {
    UploadRateLimiter limiter(1, t0);
    auto previous = t0;
    for (int i = 0; i < 50; ++i) {
        auto granted = limiter.reserve(64 * 1024, at(milliseconds(i * 10)));
        EXPECT_GE(granted, previous);
        previous = granted;
    }
    // 50 pieces of 64 KiB, 3,276,800 bytes: the full bucket and 26 refills.
    EXPECT_EQ(previous, at(seconds(26)));
}

TEST_F(Limiter, BytesSentWithoutAWaitStillCount) {
    UploadRateLimiter limiter(8, t0);
    limiter.charge(600000, t0);
    EXPECT_EQ(limiter.reserve(400000, t0), t0);
    EXPECT_EQ(limiter.reserve(1, t0), at(seconds(1)));
}

TEST_F(Limiter, TheLargestLimitDoesNotOverflow) {
    UploadRateLimiter limiter(4294967295u, t0);
    EXPECT_EQ(limiter.capacity(), 4294967295ull * 125000ull);
    EXPECT_EQ(limiter.reserve(1ull << 40, t0), t0);
    EXPECT_GT(limiter.reserve(UINT64_MAX, at(seconds(1))), at(seconds(1)));
}

}  // namespace
}  // namespace cvx::p2p_test

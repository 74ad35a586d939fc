// Which chunks the peer server takes on under an upload limit, with time
// passed in.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "services/p2p/upload_pacer.hpp"

namespace cvx::p2p_test {
namespace {

using namespace std::chrono_literals;
using p2p::UploadPacer;
using p2p::UploadRateLimiter;
using Clock = UploadRateLimiter::Clock;

constexpr std::uint64_t kChunk = 4 * 1024 * 1024;

class Pacer : public ::testing::Test {
protected:
    Clock::time_point t0{1000s};
    Clock::time_point at(std::chrono::milliseconds ms) const { return t0 + ms; }

    std::unique_ptr<UploadPacer> pacer(std::uint32_t mbps) {
        return std::make_unique<UploadPacer>(std::make_shared<UploadRateLimiter>(mbps, t0), 28s);
    }
};

TEST_F(Pacer, ChunksAskedAtOnceAreTakenOnWhileAllCanGoOutInTime) {
    struct Case {
        std::uint32_t mbps;
        std::size_t taken;  // of four 4 MiB chunks asked at once
    } cases[] = {{0, 4}, {1, 0}, {2, 1}, {4, 3}, {8, 4}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.mbps);
        auto p = pacer(row.mbps);
        std::vector<UploadPacer::Upload> taken;
        for (int i = 0; i < 4; ++i)
            if (auto upload = p->admit(kChunk, t0)) taken.push_back(std::move(*upload));
        EXPECT_EQ(taken.size(), row.taken);
    }
}

TEST_F(Pacer, AChunkSmallerThanTheBudgetAllowsIsTakenOnUnderTheLowestLimit) {
    // 1 Mbit/s: the full bucket and 28 refills, 3,625,000 bytes.
    auto p = pacer(1);
    EXPECT_FALSE(p->admit(3625001, t0));
    auto upload = p->admit(3625000, t0);
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->reserve(3625000, t0), at(28s));
}

TEST_F(Pacer, AChunkEndedUnsentMakesRoomForTheNext) {
    auto p = pacer(4);
    std::vector<UploadPacer::Upload> taken;
    for (int i = 0; i < 3; ++i) taken.push_back(std::move(*p->admit(kChunk, t0)));
    EXPECT_FALSE(p->admit(kChunk, t0));
    // One sends a piece and is then abandoned: the rest no longer waits.
    EXPECT_EQ(taken.back().reserve(64 * 1024, t0), t0);
    taken.pop_back();
    EXPECT_TRUE(p->admit(kChunk, t0));
}

TEST_F(Pacer, AChunkThatWouldPushAnEarlierOnePastItsDeadlineIsRefused) {
    // 2 Mbit/s, 250,000 bytes a second. The first chunk is taken on at 0 and
    // must be out by 28 s; by 10 s 2,500,000 of its bytes are out.
    auto p = pacer(2);
    auto first = p->admit(kChunk, t0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->reserve(2500000, t0), at(9s));
    // Sharing the limit with a second chunk, its rest would be out only at
    // about 33 s; the second alone would be in time for its own deadline.
    EXPECT_FALSE(p->admit(kChunk, at(10s)));
    // Once the first is out, the second fits.
    EXPECT_EQ(first->reserve(kChunk - 2500000, at(10s)), at(16s));
    EXPECT_TRUE(p->admit(3000000, at(17s)));
}

TEST_F(Pacer, BytesSentWithoutAWaitDelayWhatIsTakenOn) {
    auto p = pacer(8);
    p->charge(26000000, t0);  // 26 s of the limit
    auto taken = p->admit(2000000, t0);
    EXPECT_TRUE(taken);
    EXPECT_FALSE(p->admit(2000000, t0));
}

}  // namespace
}  // namespace cvx::p2p_test

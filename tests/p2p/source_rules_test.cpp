// The rules of source choice as tables, with the time passed in: what an
// outcome means for the record of a peer, which peers are asked first and
// in which order the others, when a kept connection is behind the host, the
// quiet period, the pace window, and the plan of chunks asked ahead.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <fmt/format.h>

#include "services/install/sources/ahead_plan.hpp"
#include "services/install/sources/pace_window.hpp"
#include "services/install/sources/policy.hpp"

namespace cvx::p2p_test {
namespace {

using namespace std::chrono_literals;
namespace sources = services::install::sources;
using Clock = std::chrono::steady_clock;
using p2p::PeerOutcome;
using sources::Effect;

TEST(SourceRules, EachOutcomeHasOneMeaningForThePeersRecord) {
    struct Case {
        PeerOutcome outcome;
        bool chosen_stop;
        Effect effect;
    } cases[] = {
        {PeerOutcome::Delivered, false, Effect::Proof},
        {PeerOutcome::NoChunk, false, Effect::Nothing},
        {PeerOutcome::Busy, false, Effect::Nothing},
        {PeerOutcome::WrongChunk, false, Effect::Ban},
        {PeerOutcome::TimedOut, false, Effect::Rest},
        {PeerOutcome::Unreachable, false, Effect::Rest},
        {PeerOutcome::Failed, false, Effect::Rest},
        // Stopped because the chunk came from elsewhere first: how far the
        // peer had come is its pace; stopped for the run's end: nothing.
        {PeerOutcome::Cancelled, true, Effect::PaceOnly},
        {PeerOutcome::Cancelled, false, Effect::Nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", p2p::to_string(c.outcome), c.chosen_stop));
        EXPECT_EQ(sources::effect_of(c.outcome, c.chosen_stop), c.effect);
    }
}

TEST(SourceRules, AKeptConnectionIsBehindTheHostOnlyOnceItHasHadItsBudget) {
    struct Case {
        const char* name;
        bool slow;
        std::uint64_t bytes;
        std::chrono::milliseconds elapsed;
        std::optional<double> host_rate;
        bool behind;
    } cases[] = {
        {"too slow to be asked ahead", true, 1000000, 10ms, 1.0, true},
        {"within its budget", false, 0, 249ms, 1e9, false},
        {"the host not measured", false, 1000000, 250ms, std::nullopt, true},
        {"slower than the host", false, 1000000, 500ms, 4e6, true},
        {"as fast as the host", false, 1000000, 500ms, 2e6, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sources::link_behind(c.slow, c.bytes, c.elapsed, c.host_rate, 250ms), c.behind);
    }
}

TEST(SourceRules, APeerIsAskedAheadAtTheHostsPaceOrAChunkWithinTheBudget) {
    struct Case {
        const char* name;
        std::optional<double> peer;
        std::optional<double> host;
        bool fast;
    } cases[] = {
        {"never measured", std::nullopt, 1.0, false},
        {"below the host", 999.0, 1000.0, false},
        {"at the host's pace", 1000.0, 1000.0, true},
        // 4 MiB within 250 ms is 16 MiB/s.
        {"the host unknown, slower than a chunk per budget", 16.0 * 1024 * 1024 - 1, std::nullopt, false},
        {"the host unknown, a chunk per budget", 16.0 * 1024 * 1024, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sources::fast_enough(c.peer, c.host, 250ms), c.fast);
    }
}

TEST(SourceRules, ASlowPeerIsMeasuredAgainOnceItsPaceIsOld) {
    const Clock::time_point t0{std::chrono::hours(5)};
    struct Case {
        const char* name;
        double pace;
        std::chrono::milliseconds age;
        std::optional<double> host;
        bool slow, retest;
    } cases[] = {
        {"the host not measured", 10.0, 1h, std::nullopt, false, false},
        {"faster than the host", 2000.0, 1h, 1000.0, false, false},
        {"slower, measured lately", 10.0, 29s, 1000.0, true, false},
        {"slower, measured long ago", 10.0, 30s, 1000.0, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = sources::slowness(c.pace, t0, c.host, t0 + c.age, 30s);
        EXPECT_EQ(s.slow, c.slow);
        EXPECT_EQ(s.retest, c.retest);
    }
}

sources::Candidate candidate(const std::string& address, const std::string& id, bool proven, double pace = 0.0) {
    sources::Candidate c;
    c.peer.peer_id = id;
    c.peer.ip = address;
    c.address = address;
    c.key = address + "\n" + id;
    c.proven = proven;
    c.pace = pace;
    return c;
}

std::vector<std::string> keys(const std::vector<sources::Candidate>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.peer.peer_id);
    return out;
}

TEST(SourceRules, ProvenPeersFastestFirstAndStrangersInAnOrderTheListDoesNotDecide) {
    std::vector<sources::Candidate> all;
    all.push_back(candidate("10.0.0.1", "slow-due", true, 10.0));
    all.back().slow = all.back().retest = true;
    all.push_back(candidate("10.0.0.2", "slow", true, 20.0));
    all.back().slow = true;
    all.push_back(candidate("10.0.0.3", "fast", true, 3000.0));
    all.push_back(candidate("10.0.0.4", "faster", true, 9000.0));
    all.push_back(candidate("10.0.0.5", "x", false));
    all.push_back(candidate("10.0.0.6", "y", false));
    all.push_back(candidate("10.0.0.7", "struck", false));
    all.back().address_strikes = 2;
    all.push_back(candidate("10.0.0.8", "tried", false));
    // The list's order favours x; the run's ranks favour y.
    std::unordered_map<std::string, std::uint64_t> rank{{"10.0.0.5", 9}, {"10.0.0.6", 1}, {"10.0.0.8", 0}};
    std::unordered_map<std::string, unsigned> tried{{"10.0.0.8", 3}};
    auto arranged = sources::arrange(all, {}, tried, rank);
    EXPECT_EQ(keys(arranged.first), (std::vector<std::string>{"faster", "fast", "slow-due"}));
    EXPECT_EQ(keys(arranged.strangers), (std::vector<std::string>{"y", "x", "tried", "struck"}));
    // One being measured again is not asked first by another chunk.
    arranged = sources::arrange(all, {"10.0.0.1\nslow-due"}, tried, rank);
    EXPECT_EQ(keys(arranged.first), (std::vector<std::string>{"faster", "fast"}));
}

TEST(SourceRules, TheQuietPeriodDoublesWhileChunksGoEmptyHandedAndADeliveryEndsIt) {
    const Clock::time_point t0{std::chrono::hours(5)};
    sources::QuietPeriod quiet(2, 1s, 3s);
    EXPECT_FALSE(quiet.note(false, t0));
    EXPECT_EQ(quiet.note(false, t0), 1s);
    EXPECT_TRUE(quiet.quiet(t0 + 999ms));
    EXPECT_FALSE(quiet.quiet(t0 + 1s));
    EXPECT_FALSE(quiet.note(false, t0 + 1s));
    EXPECT_EQ(quiet.note(false, t0 + 1s), 2s);
    EXPECT_FALSE(quiet.note(false, t0 + 3s));
    EXPECT_EQ(quiet.note(false, t0 + 3s), 3s);  // at most the longest
    // A delivery ends the period and starts the doubling over.
    EXPECT_FALSE(quiet.note(true, t0 + 4s));
    EXPECT_FALSE(quiet.quiet(t0 + 4s));
    EXPECT_FALSE(quiet.note(false, t0 + 4s));
    EXPECT_EQ(quiet.note(false, t0 + 4s), 1s);
}

TEST(PaceWindowRules, OnlyTransfersThatTellThePaceCountAndTheLatestOnes) {
    const Clock::time_point t0{std::chrono::hours(5)};
    sources::PaceWindow window({2, 1000, 200ms});
    EXPECT_FALSE(window.rate());
    // Small and quick: mostly the way there and back.
    EXPECT_FALSE(window.record(999, 199ms, t0));
    EXPECT_FALSE(window.rate());
    EXPECT_TRUE(window.record(1000, 1s, t0 + 1s));
    EXPECT_TRUE(window.record(10, 200ms, t0 + 2s));
    EXPECT_DOUBLE_EQ(*window.rate(), 1010.0 / 1.2);
    EXPECT_TRUE(window.record(3000, 1s, t0 + 3s));
    EXPECT_DOUBLE_EQ(*window.rate(), 3010.0 / 1.2);
    EXPECT_EQ(window.measured(), t0 + 3s);
}

std::vector<services::install::ChunkTask> plan_tasks(int count) {
    std::vector<services::install::ChunkTask> out;
    for (int i = 0; i < count; ++i) out.push_back({fmt::format("f{}", i % 3), fmt::format("d{}", i), 100, 0});
    return out;
}

std::vector<std::string> hashes(const std::vector<services::install::ChunkTask>& tasks) {
    std::vector<std::string> out;
    for (const auto& t : tasks) out.push_back(t.hash);
    return out;
}

TEST(AheadPlanRules, NoDigestIsClaimedTwiceAndNoBegunChunkIsClaimed) {
    sources::AheadPlan plan(6);
    auto tasks = plan_tasks(10);
    tasks.push_back(tasks[2]);  // a digest the plan has: one entry
    plan.add(tasks);
    const auto everything = [](const services::install::ChunkTask&) { return true; };
    plan.begin("d0");
    plan.begin("d2");
    EXPECT_EQ(hashes(plan.claim(1, 3, everything)), (std::vector<std::string>{"d1", "d3", "d4"}));
    // Another owner gets the next ones, within the look-ahead from the first
    // chunk not begun (d1): d1 to d6.
    EXPECT_EQ(hashes(plan.claim(2, 5, everything)), (std::vector<std::string>{"d5", "d6"}));
    EXPECT_EQ(plan.claimed(), 5u);
    // A chunk begun while claimed keeps its claim until it is let go, and is
    // never claimed again.
    plan.begin("d3");
    EXPECT_EQ(plan.claimant("d3"), 1u);
    EXPECT_TRUE(plan.release("d3", 1));
    // Within the look-ahead (d1 to d6) every chunk is begun or claimed.
    EXPECT_TRUE(plan.claim(2, 5, everything).empty());
    EXPECT_FALSE(plan.claimant("d3"));
    // A claim is let go only by its owner when one is named.
    EXPECT_FALSE(plan.release("d5", 1));
    EXPECT_EQ(plan.claimant("d5"), 2u);
    plan.release_all(2);
    EXPECT_FALSE(plan.claimant("d5"));
    EXPECT_EQ(plan.claimant("d1"), 1u);
    // What the owner cannot deliver is left for others.
    auto only_f1 = [](const services::install::ChunkTask& t) { return t.file == "f1"; };
    for (const auto& t : plan.claim(3, 10, only_f1)) EXPECT_EQ(t.file, "f1");
}

TEST(AheadPlanRules, EveryOrderOfEventsKeepsTheRules) {
    // Claims, begins and releases in a pseudo-random order: a digest never
    // has two owners at once, and a claim is never made on a begun chunk.
    sources::AheadPlan plan(8);
    auto tasks = plan_tasks(40);
    plan.add(tasks);
    std::uint64_t state = 12345;
    auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state >> 33;
    };
    std::map<std::string, sources::AheadPlan::Owner> owners;
    std::set<std::string> begun;
    for (int step = 0; step < 2000; ++step) {
        const auto owner = static_cast<sources::AheadPlan::Owner>(1 + next() % 4);
        switch (next() % 4) {
            case 0: {
                for (const auto& t : plan.claim(owner, 1 + next() % 3, [](const auto&) { return true; })) {
                    EXPECT_FALSE(begun.count(t.hash)) << t.hash;
                    EXPECT_FALSE(owners.count(t.hash)) << t.hash;
                    owners[t.hash] = owner;
                }
                break;
            }
            case 1: {
                const auto& t = tasks[next() % tasks.size()];
                plan.begin(t.hash);
                begun.insert(t.hash);
                break;
            }
            case 2: {
                const auto& t = tasks[next() % tasks.size()];
                if (plan.release(t.hash, owner)) {
                    EXPECT_EQ(owners.at(t.hash), owner);
                    owners.erase(t.hash);
                }
                break;
            }
            default:
                plan.release_all(owner);
                std::erase_if(owners, [owner](const auto& o) { return o.second == owner; });
        }
        EXPECT_EQ(plan.claimed(), owners.size());
    }
}

}  // namespace
}  // namespace cvx::p2p_test

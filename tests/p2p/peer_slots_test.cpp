// The peer server's connection slots: who gets one when all are held.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/p2p/peer_slots.hpp"

namespace cvx::p2p_test {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using p2p::SlotState;
using Clock = std::chrono::steady_clock;

const Clock::time_point t0{1000s};

struct Held {
    const char* address;
    int idle_since_s;  // the time of its last progress
    bool in_flight;
};

std::vector<SlotState> states(const std::vector<Held>& held) {
    std::vector<SlotState> out;
    for (const auto& h : held)
        out.push_back(SlotState{make_address(h.address), t0 + std::chrono::seconds(h.idle_since_s), h.in_flight});
    return out;
}

TEST(SlotToFree, OnlyANewAddressTakesTheLongestIdleSpareSlotOfAnAddressHoldingTwoOrMore) {
    struct Case {
        const char* name;
        std::vector<Held> held;
        const char* newcomer;
        std::optional<std::size_t> freed;
    } cases[] = {
        {"each address holds one", {{"10.0.0.1", 1, false}, {"10.0.0.2", 0, false}, {"10.0.0.3", 2, false}}, "10.0.0.9", {}},
        {"the newcomer's address holds one", {{"10.0.0.1", 0, false}, {"10.0.0.1", 1, false}, {"10.0.0.2", 2, false}},
         "10.0.0.2", {}},
        {"the longest idle of the addresses holding two",
         {{"10.0.0.1", 5, false}, {"10.0.0.2", 3, false}, {"10.0.0.1", 4, false}, {"10.0.0.2", 6, false}, {"10.0.0.3", 0, false}},
         "10.0.0.9", 1},
        {"never one with a chunk in flight",
         {{"10.0.0.1", 0, true}, {"10.0.0.1", 1, true}, {"10.0.0.1", 2, false}, {"10.0.0.2", 0, false}}, "10.0.0.9", 2},
        {"every spare slot has a chunk in flight", {{"10.0.0.1", 0, true}, {"10.0.0.1", 1, true}, {"10.0.0.2", 0, false}},
         "10.0.0.9", {}},
        {"IPv6 addresses count apart from IPv4 ones", {{"::1", 0, false}, {"::1", 1, false}}, "127.0.0.1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(p2p::slot_to_free(states(c.held), make_address(c.newcomer)), c.freed);
    }
}

class FakeHolder : public p2p::SlotHolder {
public:
    FakeHolder(const char* address, int idle_since_s, bool in_flight = false)
        : state_{make_address(address), t0 + std::chrono::seconds(idle_since_s), in_flight} {}
    SlotState slot_state() const override { return state_; }
    void close() override { closed = true; }
    bool closed = false;

private:
    SlotState state_;
};

TEST(PeerSlots, ATakenSlotIsFreedByItsHolderOrForANewcomer) {
    p2p::PeerSlots slots(3);
    auto a = std::make_shared<FakeHolder>("10.0.0.1", 2);
    auto b = std::make_shared<FakeHolder>("10.0.0.1", 1);
    auto c = std::make_shared<FakeHolder>("10.0.0.2", 0);
    for (const auto& h : {a, b, c}) EXPECT_TRUE(slots.take(h).taken);
    EXPECT_EQ(slots.held(), 3u);

    // From an address that holds one: nothing.
    auto refused = slots.take(std::make_shared<FakeHolder>("10.0.0.2", 9));
    EXPECT_FALSE(refused.taken);
    EXPECT_FALSE(refused.displaced);

    // From a new address: the longest idle of 10.0.0.1's two, closed.
    auto d = std::make_shared<FakeHolder>("10.0.0.3", 9);
    auto taken = slots.take(d);
    EXPECT_TRUE(taken.taken);
    EXPECT_EQ(taken.displaced, b);
    EXPECT_TRUE(b->closed);
    EXPECT_FALSE(a->closed);
    EXPECT_EQ(slots.held(), 3u);
    slots.release(b.get());  // its connection ending afterwards frees nothing more
    EXPECT_EQ(slots.held(), 3u);

    slots.release(c.get());
    EXPECT_TRUE(slots.wait_for_at_most(2, 0ms));
    EXPECT_TRUE(slots.take(std::make_shared<FakeHolder>("10.0.0.2", 9)).taken);

    slots.close_all();
    EXPECT_TRUE(a->closed && d->closed);
    EXPECT_EQ(slots.held(), 0u);
}

}  // namespace
}  // namespace cvx::p2p_test

// The peer server's connection slots: how many one address may hold, and
// who gets one when all are held.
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
        {"an IPv6 network counts as one address",
         {{"2001:db8::1", 0, false}, {"2001:db8::2", 1, false}, {"10.0.0.2", 2, false}}, "2001:db8::3", {}},
        {"a mapped IPv4 address is that address", {{"10.0.0.1", 0, false}, {"10.0.0.1", 1, false}},
         "::ffff:10.0.0.1", {}},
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
    p2p::PeerSlots slots(4);
    auto a = std::make_shared<FakeHolder>("10.0.0.1", 2);
    auto b = std::make_shared<FakeHolder>("10.0.0.1", 1);
    auto c = std::make_shared<FakeHolder>("10.0.0.2", 3);
    auto e = std::make_shared<FakeHolder>("10.0.0.2", 4);
    for (const auto& h : {a, b, c, e}) EXPECT_TRUE(slots.take(h).taken);
    EXPECT_EQ(slots.held(), 4u);

    // From an address that holds slots: nothing.
    auto refused = slots.take(std::make_shared<FakeHolder>("10.0.0.2", 9));
    EXPECT_FALSE(refused.taken);
    EXPECT_FALSE(refused.displaced);

    // From a new address: the longest idle of the spare slots, closed.
    auto d = std::make_shared<FakeHolder>("10.0.0.3", 9);
    auto taken = slots.take(d);
    EXPECT_TRUE(taken.taken);
    EXPECT_EQ(taken.displaced, b);
    EXPECT_TRUE(b->closed);
    EXPECT_FALSE(a->closed);
    EXPECT_EQ(slots.held(), 4u);
    slots.release(b.get());  // its connection ending afterwards frees nothing more
    EXPECT_EQ(slots.held(), 4u);

    slots.release(c.get());
    EXPECT_TRUE(slots.wait_for_at_most(3, 0ms));
    EXPECT_TRUE(slots.take(std::make_shared<FakeHolder>("10.0.0.2", 9)).taken);

    slots.close_all();
    EXPECT_TRUE(a->closed && d->closed && e->closed);
    EXPECT_EQ(slots.held(), 0u);
}

TEST(PeerSlots, NoAddressHoldsMoreThanHalfOfThemSoNoneLocksTheOthersOut) {
    // One address opens a connection after another and keeps a chunk in
    // flight on each: it gets half of the eight slots, and a newcomer from
    // another address still gets one, however busy the first is.
    p2p::PeerSlots slots(8);
    EXPECT_EQ(slots.per_address(), 4u);
    std::vector<std::shared_ptr<FakeHolder>> flood;
    int taken = 0;
    for (int i = 0; i < 8; ++i) {
        flood.push_back(std::make_shared<FakeHolder>("10.0.0.1", i, true));
        auto t = slots.take(flood.back());
        taken += t.taken ? 1 : 0;
        EXPECT_FALSE(t.displaced);
    }
    EXPECT_EQ(taken, 4);
    // The same network over IPv6 counts as one address too.
    for (const char* a : {"2001:db8::1", "2001:db8::2", "2001:db8::3", "2001:db8::4", "2001:db8::5"})
        slots.take(std::make_shared<FakeHolder>(a, 0, true));
    EXPECT_EQ(slots.held(), 8u);
    auto newcomer = slots.take(std::make_shared<FakeHolder>("10.0.0.2", 0));
    EXPECT_FALSE(newcomer.taken);  // every slot has a chunk in flight: nobody's transfer is cut
    slots.release(flood[0].get());
    EXPECT_TRUE(slots.take(std::make_shared<FakeHolder>("10.0.0.2", 0)).taken);
}

// Every address of one IPv6 network is one subscriber's: together they get
// one address's share of the slots, however many of them connect. Another
// network is another address.
TEST(PeerSlots, TheAddressesOfOneIPv6NetworkShareOneAddresssSlots) {
    p2p::PeerSlots slots(8);
    int taken = 0;
    for (const char* a : {"2001:db8:0:1::1", "2001:db8:0:1::2", "2001:db8:0:1:ffff::3", "2001:db8:0:1:1:2:3:4",
                          "2001:db8:0:1::5", "2001:db8:0:1::6"})
        taken += slots.take(std::make_shared<FakeHolder>(a, 0)).taken ? 1 : 0;
    EXPECT_EQ(taken, 4);
    EXPECT_TRUE(slots.take(std::make_shared<FakeHolder>("2001:db8:0:2::1", 0)).taken);
    EXPECT_FALSE(slots.take(std::make_shared<FakeHolder>("2001:db8:0:1::7", 0)).taken);
    EXPECT_EQ(slots.held(), 5u);
}

}  // namespace
}  // namespace cvx::p2p_test

// A legitimate peer keeps getting its chunks within its deadlines while
// every kind of hostile client works on the same peer server.
#include <gtest/gtest.h>

#include "p2p/hostile_crowd.hpp"
#include "p2p/p2p_env.hpp"

namespace cvx::p2p_test {
namespace {

using namespace std::chrono_literals;

TEST(Hostile, ALegitimatePeerFromAnotherAddressIsServedThroughout) {
    ServerEnv env;
    std::string content = pattern_bytes(10 * kMiB, 11);
    auto digests = env.add_file("Game/ROM/served.DAT", content);
    env.start();

    HostileCrowd crowd(env.port(), "Game/ROM/served.DAT", digests);
    // Fetches go on at least until the flood has made its 1,000 attempts,
    // each with the peer client's deadlines: 3 s to connect, 3 s for the
    // reply, 30 s for the bytes.
    int fetched = 0;
    while (fetched < 12 || !crowd.flood_done()) {
        auto client = test::PeerWireClient::connect("127.0.0.1", env.port(), "127.0.0.2", 3s);
        ASSERT_TRUE(client) << "fetch " << fetched << ": " << client.error();
        std::size_t i = static_cast<std::size_t>(fetched) % digests.size();
        auto bytes = (*client)->fetch_chunk("Game/ROM/served.DAT", digests[i], 3s, 30s);
        ASSERT_TRUE(bytes) << "fetch " << fetched << ": " << bytes.error();
        EXPECT_EQ(*bytes, content.substr(i * 4 * kMiB, 4 * kMiB));
        ++fetched;
        ASSERT_LT(fetched, 5000) << "the flood never finished: " << crowd.flood_attempts();
    }
}

}  // namespace
}  // namespace cvx::p2p_test

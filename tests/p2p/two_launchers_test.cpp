// Two launchers on one machine against the stand-in: the first installs the
// sample release and shares it; the coordinator lists it to the second; a
// peer fetches a whole file from the first, byte for byte, while hostile
// clients work on the same peer server.
#include <gtest/gtest.h>

#include "app/headless_app.hpp"
#include "devserver/sample_release.hpp"
#include "devserver/server.hpp"
#include "p2p/hostile_crowd.hpp"
#include "p2p/p2p_env.hpp"
#include "services/p2p/service.hpp"

namespace cvx::p2p_test {
namespace {

using namespace std::chrono_literals;
namespace sample = devserver::sample;

// What a peer server may serve of the sample: every file with bytes, less the
// player's own two.
std::vector<std::string> shared_files(const devserver::Release& release) {
    std::vector<std::string> out;
    for (const auto& [path, file] : release.files)
        if (file.size > 0 && path != sample::kBootIni && path != sample::kStartupScript) out.push_back(path);
    return out;
}

class TwoLaunchers : public ::testing::Test {
protected:
    void SetUp() override {
        server.set_release(devserver::make_sample_release({}));
        release = server.release();
    }
    devserver::Server server;
    std::shared_ptr<const devserver::Release> release;
};

TEST_F(TwoLaunchers, ACompletedInstallIsSharedWithTheOther) {
    Launcher first(server);
    auto installed = first.install();
    ASSERT_TRUE(installed.ok) << installed.error;
    auto started = first.start_p2p();
    ASSERT_TRUE(started.ok && started.value["active"].get<bool>()) << started.error;
    std::string first_id = started.value["peer_id"].get<std::string>();
    const std::uint16_t first_port = *first.service()->server_port();

    // The registration names the files of the completed install.
    auto registration = server.coordinator().requests("register").at(0);
    EXPECT_EQ(registration.body["files"].get<std::vector<std::string>>(), shared_files(*release));
    EXPECT_EQ(registration.body["listenPort"].get<int>(), first_port);

    Launcher second(server);
    auto second_started = second.start_p2p();
    ASSERT_TRUE(second_started.ok && second_started.value["active"].get<bool>());
    std::string second_id = second_started.value["peer_id"].get<std::string>();

    // The coordinator lists the first to the second, at the address it registered from.
    auto peers = second.service()->coordinator->query_peers({sample::kMultiChunk}, second_id);
    ASSERT_TRUE(peers) << peers.error();
    ASSERT_EQ(peers->size(), 1u);
    const auto& peer = (*peers)[0];
    EXPECT_EQ(peer.peer_id, first_id);
    EXPECT_EQ(peer.ip, "127.0.0.1");
    EXPECT_EQ(peer.port, first_port);
    EXPECT_EQ(peer.files, std::vector<std::string>{sample::kMultiChunk});

    const auto& digests = release->files.at(sample::kMultiChunk).chunks;
    HostileCrowd crowd(peer.port, sample::kMultiChunk, digests);
    std::string fetched;
    for (const auto& digest : digests) {
        auto client = test::PeerWireClient::connect(peer.ip, peer.port, "127.0.0.2", 3s);
        ASSERT_TRUE(client) << client.error();
        auto bytes = (*client)->fetch_chunk(sample::kMultiChunk, digest, 3s, 30s);
        ASSERT_TRUE(bytes) << bytes.error();
        fetched += *bytes;
        settle(**client);
    }
    EXPECT_EQ(fetched, release->file_content(sample::kMultiChunk));
    EXPECT_GE(first.service()->stats->total_uploaded.load(), fetched.size());
}

TEST_F(TwoLaunchers, AnInstallWhileP2PRunsIsServedAfterIt) {
    Launcher launcher(server);
    auto started = launcher.start_p2p();
    ASSERT_TRUE(started.ok && started.value["active"].get<bool>());
    EXPECT_TRUE(server.coordinator().requests("register").at(0).body["files"].empty());
    const std::uint16_t port = *launcher.service()->server_port();
    const std::string digest = release->files.at(sample::kExactChunk).chunks.at(0);

    auto before = test::PeerWireClient::connect("127.0.0.1", port, "127.0.0.2");
    ASSERT_TRUE(before);
    auto missing = (*before)->fetch_chunk(sample::kExactChunk, digest);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Peer does not have chunk " + digest);

    ASSERT_TRUE(launcher.install().ok);
    auto after = test::PeerWireClient::connect("127.0.0.1", port, "127.0.0.2");
    ASSERT_TRUE(after);
    auto bytes = (*after)->fetch_chunk(sample::kExactChunk, digest);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, release->file_content(sample::kExactChunk));
}

}  // namespace
}  // namespace cvx::p2p_test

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
#include "support/waiting.hpp"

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

// Files that become servable while P2P runs reach the coordinator without a
// restart: another launcher's query finds them, and the first serves them
// from the port the coordinator names. A coordinator that updates a
// registration keeps the peer's id; one that only knows the four requests
// gives a new id, and the old registration is withdrawn.
TEST_F(TwoLaunchers, AnInstallWhileP2PRunsIsAnnouncedAndServedToAnotherLauncher) {
    for (const bool keeps_ids : {true, false}) {
        SCOPED_TRACE(keeps_ids ? "a coordinator that keeps the id" : "a coordinator that registers anew");
        devserver::Server stand_in;
        stand_in.set_release(devserver::make_sample_release({}));
        stand_in.coordinator().set_keeps_peer_ids(keeps_ids);
        Launcher first(stand_in), second(stand_in);
        auto started = first.start_p2p();
        ASSERT_TRUE(started.ok && started.value["active"].get<bool>());
        const std::string first_id = started.value["peer_id"].get<std::string>();
        EXPECT_TRUE(stand_in.coordinator().requests("register").at(0).body["files"].empty());
        auto second_started = second.start_p2p();
        ASSERT_TRUE(second_started.ok && second_started.value["active"].get<bool>());
        const std::string second_id = second_started.value["peer_id"].get<std::string>();
        auto query = [&] { return second.service()->coordinator->query_peers({sample::kExactChunk}, second_id); };
        auto before = query();
        ASSERT_TRUE(before) << before.error();
        EXPECT_TRUE(before->empty());
        const std::string digest = stand_in.release()->files.at(sample::kExactChunk).chunks.at(0);
        auto asked_early = test::PeerWireClient::connect("127.0.0.1", *first.service()->server_port(), "127.0.0.2");
        ASSERT_TRUE(asked_early) << asked_early.error();
        auto missing = (*asked_early)->fetch_chunk(sample::kExactChunk, digest);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(), "Peer does not have chunk " + digest);

        ASSERT_TRUE(first.install().ok);
        // The announcement goes out in the background; done once the first
        // launcher goes by the id under which the second finds it.
        auto own_id = [&] { return first.app->invoke("get_p2p_status").value["peer_id"]; };
        ASSERT_TRUE(testing_support::eventually([&] {
            auto peers = query();
            return peers && peers->size() == 1 && own_id() == peers->at(0).peer_id;
        }));
        const auto peer = query()->at(0);
        const std::string announced_id = peer.peer_id;
        if (keeps_ids) {
            EXPECT_EQ(announced_id, first_id);
            EXPECT_TRUE(stand_in.coordinator().requests("unregister").empty());
        } else {
            EXPECT_NE(announced_id, first_id);
            ASSERT_TRUE(stand_in.coordinator().wait_for([&](const auto& c) { return !c.peer(first_id); }));
            EXPECT_EQ(stand_in.coordinator().requests("unregister").at(0).body["peer_id"], first_id);
        }
        EXPECT_EQ(peer.files, std::vector<std::string>{sample::kExactChunk});
        auto announced = stand_in.coordinator().requests("register").back().body;
        EXPECT_EQ(announced["files"].get<std::vector<std::string>>(), shared_files(*stand_in.release()));
        EXPECT_EQ(announced["peerId"], first_id);

        auto client = test::PeerWireClient::connect(peer.ip, peer.port, "127.0.0.2");
        ASSERT_TRUE(client) << client.error();
        auto bytes = (*client)->fetch_chunk(sample::kExactChunk, digest);
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_EQ(*bytes, stand_in.release()->file_content(sample::kExactChunk));
    }
}

}  // namespace
}  // namespace cvx::p2p_test

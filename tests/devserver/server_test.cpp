/*
 * Sends real HTTP requests to a running server and checks its normal behaviour: the signed
 * manifest, chunks by digest, the launcher key, routing, the request log and the counters. The API
 * host and the download host belong to one server but have their own base addresses and routes,
 * and of the two only the download host asks for the key. The fixture loads the sample release
 * before each test, while the two counter tests build a server of their own. A count that falls
 * after the client is done is polled, because the server may finish its side a moment later.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "devserver/sample_release.hpp"
#include "devserver/server.hpp"
#include "helpers.hpp"
#include "support/waiting.hpp"

namespace cvx::devserver {
namespace {

using testing::HttpClient;

// Each test gets a new server, so log counts start at zero and routes added by one test do not
// show in another.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override { server.set_release(make_sample_release({})); }
    // The complete header line, ready to pass to get(), not the bare key.
    std::string key() const { return testing::launcher_key_header(server); }
    Server server;
};

TEST_F(ServerTest, ManifestIsSignedAndDescribesTheRelease) {
    HttpClient http;
    auto reply = http.get(server.api_base() + "/manifest/latest");
    ASSERT_EQ(reply.code, CURLE_OK);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.content_type, "application/json");

    auto env = testing::envelope_of(reply.body);
    // 64 signature bytes make 22 groups of three, the last one padded, and 22 times 4 characters
    // is 88.
    EXPECT_EQ(env.signature.size(), 88u);
    EXPECT_TRUE(testing::envelope_verifies(server, env));

    // ordered_json keeps the keys as they arrived; plain json would sort them and hide the order
    // checked below.
    auto m = nlohmann::ordered_json::parse(env.manifest_json);
    std::vector<std::string> keys;
    for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "published_at", "release_notes", "file_count",
                                              "total_size_bytes", "files"}));
    auto release = server.release();
    EXPECT_EQ(m["version"], "1.0.0");
    EXPECT_EQ(m["file_count"], release->files.size());
    EXPECT_EQ(m["total_size_bytes"], release->total_size());
    for (const auto& [path, entry] : release->files) {
        // operator[] on a json that is not const adds an absent key as null, so contains() has to
        // come first.
        ASSERT_TRUE(m["files"].contains(path)) << path;
        EXPECT_EQ(m["files"][path]["size"], entry.size);
        EXPECT_EQ(m["files"][path]["chunks"].get<std::vector<std::string>>(), entry.chunks);
    }
}

TEST_F(ServerTest, SignatureDoesNotVerifyUnderAnotherKey) {
    // Needs no release, since only its public key is used. If servers shared one key, the check
    // below would fail.
    Server other;
    HttpClient http;
    auto env = testing::envelope_of(http.get(server.api_base() + "/manifest/latest").body);
    EXPECT_FALSE(testing::envelope_verifies(other, env));
}

TEST_F(ServerTest, EveryChunkHashesToItsNameOverOneConnection) {
    HttpClient http;
    // A set, because files can share chunks, as the twin files do, and fetching a digest once is
    // enough.
    std::set<std::string> digests;
    for (const auto& [path, entry] : server.release()->files) digests.insert(entry.chunks.begin(), entry.chunks.end());
    long connections = 0;
    for (const auto& digest : digests) {
        auto reply = http.get(server.chunk_base() + "/" + digest, {key()});
        ASSERT_EQ(reply.code, CURLE_OK);
        ASSERT_EQ(reply.status, 200) << digest;
        EXPECT_EQ(reply.content_type, "application/octet-stream");
        EXPECT_EQ(sha256_hex(reply.body), digest);
        // curl reports 1 for a request that had to connect and 0 for one that reused the
        // connection, so the sum counts connections over the whole run.
        connections += reply.new_connections;
    }
    EXPECT_EQ(connections, 1) << "keep-alive reuses the first connection";
}

TEST_F(ServerTest, UnknownChunkIsNotFound) {
    HttpClient http;
    // The name has the length of a digest and the key is sent, so the 404 is about the chunk not
    // being in the release.
    auto reply = http.get(server.chunk_base() + "/" + std::string(64, 'a'), {key()});
    EXPECT_EQ(reply.status, 404);
}

TEST_F(ServerTest, DownloadHostChecksTheLauncherKey) {
    std::string digest = server.release()->files.at(sample::kOneByte).chunks.at(0);
    struct Case {
        std::vector<std::string> headers;
        long status;
    };
    // The right key with one more letter is refused, so matching its beginning is not enough. The
    // last row shows that the case of the header's name does not matter.
    const Case cases[] = {
        {{}, 403},
        {{"X-Launcher-Key: wrong"}, 403},
        {{"X-Launcher-Key: " + server.launcher_key() + "x"}, 403},
        {{"X-Launcher-Key:"}, 403},
        {{"x-launcher-key: " + server.launcher_key()}, 200},
    };
    HttpClient http;
    for (const auto& c : cases) {
        auto reply = http.get(server.chunk_base() + "/" + digest, c.headers);
        EXPECT_EQ(reply.status, c.status) << (c.headers.empty() ? "no header" : c.headers[0]);
    }
    // The API host asks for no key.
    EXPECT_EQ(http.get(server.api_base() + "/status").status, 200);
}

TEST_F(ServerTest, StatusReportsTheConfiguredState) {
    HttpClient http;
    // Parsed before comparing, so key order is free here; the second check compares raw text and
    // so fixes order and spacing as well.
    EXPECT_EQ(nlohmann::json::parse(http.get(server.api_base() + "/status").body),
              nlohmann::json::parse(R"({"online":true,"playerCount":0})"));
    server.set_status({false, 12});
    auto body = http.get(server.api_base() + "/status").body;
    EXPECT_EQ(body, R"({"online":false,"playerCount":12})");
}

TEST_F(ServerTest, UnknownPathAndWrongMethod) {
    HttpClient http;
    EXPECT_EQ(http.get(server.api_base() + "/nothing").status, 404);
    // With the key sent, the 404 comes from routing; without it the key check would answer 403
    // first.
    EXPECT_EQ(http.get(server.download_base() + "/api/v1/status", {key()}).status, 404)
        << "API routes are not on the download host";
    // Adds the route while the server is running. The path is known only for POST, so GET gets
    // 405, where an unknown path gets 404.
    server.api().add("POST", "/api/v1/only-post", [](const Request&) { return Response::text(200, "ok"); });
    EXPECT_EQ(http.get(server.api_base() + "/only-post").status, 405);
}

TEST_F(ServerTest, AddedRouteSeesTheRequest) {
    // rest is what follows the prefix, here "a/b", and query is what follows the question mark.
    // The header is asked for in lower case although the client sends "Authorization".
    server.api().add_prefix("GET", "/api/v1/echo/", [](const Request& r) {
        // Keeps the keys in the order they are set, which the exact text comparison below depends
        // on.
        nlohmann::ordered_json j;
        j["rest"] = r.rest;
        j["query"] = r.query;
        j["auth"] = std::string(r.header("authorization").value_or(""));
        return Response::json(201, j);
    });
    HttpClient http;
    auto reply = http.get(server.api_base() + "/echo/a/b?x=1", {"Authorization: Bearer t"});
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, R"({"rest":"a/b","query":"x=1","auth":"Bearer t"})");
}

TEST_F(ServerTest, NewReleaseIsServedAtOnce) {
    HttpClient http;
    // Replaces the version 1 release from SetUp without a restart. The new manifest needs its own
    // signature, as the old one would not fit the changed text.
    server.set_release(make_sample_release({.version = 2}));
    auto env = testing::envelope_of(http.get(server.api_base() + "/manifest/latest").body);
    EXPECT_TRUE(testing::envelope_verifies(server, env));
    EXPECT_EQ(nlohmann::json::parse(env.manifest_json)["version"], "1.0.1");
}

TEST_F(ServerTest, RequestLogKeepsMethodPathHeadersAndOutcome) {
    HttpClient http;
    std::string digest = server.release()->files.at(sample::kOneByte).chunks.at(0);
    // The requests run one after another on one client, so entries 0, 1 and 2 follow this order.
    http.get(server.api_base() + "/status?x=1");
    http.get(server.chunk_base() + "/" + digest, {key()});
    http.get(server.chunk_base() + "/" + digest);

    auto entries = server.log().entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].host, HostKind::Api);
    EXPECT_EQ(entries[0].method, "GET");
    // target keeps the query as sent, while path is cut before the question mark.
    EXPECT_EQ(entries[0].target, "/api/v1/status?x=1");
    EXPECT_EQ(entries[0].path, "/api/v1/status");
    EXPECT_EQ(entries[0].status, 200);
    EXPECT_FALSE(entries[0].header("X-Launcher-Key"));
    EXPECT_EQ(entries[1].host, HostKind::Download);
    EXPECT_EQ(entries[1].header("X-Launcher-Key"), server.launcher_key());
    EXPECT_EQ(entries[1].status, 200);
    EXPECT_EQ(entries[2].status, 403);
    // Equal is allowed, since two quick requests may carry the same value.
    EXPECT_LE(entries[0].received, entries[1].received);
    // The refused request counts as well: one answered 200 and one answered 403 make 2.
    EXPECT_EQ(server.log().count("/chunks/" + digest), 2u);
    EXPECT_EQ(server.log().count_prefix("/chunks/"), 2u);
    server.log().clear();
    EXPECT_TRUE(server.log().entries().empty());
}

TEST(ServerInFlight, CountsTheMostRequestsInFlightAtOnce) {
    // The route lets no request go before all clients are inside the server,
    // so the peak is known exactly.
    constexpr int kClients = 7;
    // The gate blocks inside the handler, so the server needs a thread for each client, or the
    // last ones could not arrive until the waits ran out.
    Server server(ServerConfig{.threads = kClients});
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    server.download().add("GET", "/gate", [&](const Request&) {
        std::unique_lock lock(mu);
        ++arrived;
        cv.notify_all();
        // The last client finds the condition already true and does not sleep; its notify wakes
        // the others. The time limit ends the wait if a client never arrives, so the test fails on
        // its counts instead of hanging.
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived == kClients; });
        return Response::text(200, "through");
    });
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&] {
            HttpClient http;
            if (http.get(server.download_base() + "/gate", {testing::launcher_key_header(server)}).status == 200) ++ok;
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok, kClients);
    // The peak stays after the requests have ended, so it can be read once the clients are joined.
    EXPECT_EQ(server.log().max_in_flight(HostKind::Download), kClients);
    // The server counts a request out once its last byte is written, which
    // the client may see a moment before.
    EXPECT_TRUE(testing_support::eventually([&] { return server.log().in_flight(HostKind::Download) == 0; }));
    EXPECT_EQ(server.log().max_in_flight(HostKind::Api), 0);
    // Comes after the wait for zero, so no request still in flight can count towards the new peak.
    server.log().reset_max_in_flight();
    EXPECT_EQ(server.log().max_in_flight(HostKind::Download), 0);
}

TEST(ServerConnections, AreCountedFromAcceptanceUntilTheServerClosesThem) {
    Server server;
    {
        // Both clients live in this inner scope: leaving it closes the connection of kept while
        // the server is still running, and the count must then fall to 0.
        HttpClient kept, dropped;
        ASSERT_EQ(kept.get(server.api_base() + "/status").status, 200);
        // The answer went out; the kept-alive connection is still open.
        EXPECT_EQ(server.log().connections(HostKind::Api), 1);
        server.faults().on_path("/api/v1/status", Fault::drop());
        EXPECT_NE(dropped.get(server.api_base() + "/status").code, CURLE_OK);
        // The second client raises the count to 2 until the server closes its connection, so this
        // waits for the fall back to 1, which is kept's.
        EXPECT_TRUE(testing_support::eventually([&] { return server.log().connections(HostKind::Api) == 1; }));
        EXPECT_EQ(server.log().connections(HostKind::Download), 0);
    }
    EXPECT_TRUE(testing_support::eventually([&] { return server.log().connections(HostKind::Api) == 0; }));
}

}  // namespace
}  // namespace cvx::devserver

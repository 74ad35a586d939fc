/*
 * Checks how a reply from the status address becomes a ServerStatus. A local HTTP server gives a
 * prepared reply, get_server_status is called with its address, and the whole struct is compared.
 * Whatever goes wrong, from a bad body to no server at all, must end in the same offline value.
 * The last test goes through HeadlessApp instead and checks the JSON reply and the request that
 * was sent.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/headless_app.hpp"
#include "commands/game/server_status.hpp"
#include "support/http_test_server.hpp"

namespace cvx {
namespace {

using commands::ServerStatus;
using test::HttpReply;
using test::HttpTestServer;

const ServerStatus kOffline{false, 0, "offline"};

// The server lives only for this one call, which is enough because the result is complete before
// it goes out of scope.
ServerStatus status_from(test::HttpReply reply, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    HttpTestServer server;
    server.on("/api/v1/status", [reply](const test::HttpExchange&) { return reply; });
    return commands::get_server_status(server.url("/api/v1"), limit);
}

TEST(ServerStatus, Replies) {
    struct Case {
        const char* what;
        HttpReply reply;
        ServerStatus expected;
    };
    // An answer that parses is "live" even when it says offline, and it keeps its count.
    // 2147483648 is one more than a signed 32-bit number holds, so the whole reply is rejected,
    // whereas -3 is merely raised to 0.
    const std::vector<Case> cases = {
        {"online", HttpReply::text(200, "OK", R"({"online":true,"playerCount":42,"motd":"hi"})"),
         ServerStatus{true, 42, "live"}},
        {"negative count raised to 0", HttpReply::text(200, "OK", R"({"online":true,"playerCount":-3})"),
         ServerStatus{true, 0, "live"}},
        {"answered but offline", HttpReply::text(200, "OK", R"({"online":false,"playerCount":12})"),
         ServerStatus{false, 12, "live"}},
        {"array form", HttpReply::text(200, "OK", R"([true,7])"), ServerStatus{true, 7, "live"}},
        {"503 with valid body", HttpReply::text(503, "Service Unavailable", R"({"online":true,"playerCount":1})"),
         kOffline},
        {"missing playerCount", HttpReply::text(200, "OK", R"({"online":true})"), kOffline},
        {"malformed body", HttpReply::text(200, "OK", R"({"online":true,"playerCount":)"), kOffline},
        {"trailing text", HttpReply::text(200, "OK", R"({"online":true,"playerCount":1} x)"), kOffline},
        {"count beyond 32 bits", HttpReply::text(200, "OK", R"({"online":true,"playerCount":2147483648})"), kOffline},
        {"count as text", HttpReply::text(200, "OK", R"({"online":true,"playerCount":"1"})"), kOffline},
    };
    for (const auto& c : cases) EXPECT_EQ(status_from(c.reply), c.expected) << c.what;
}

TEST(ServerStatus, StalledOrCutServerIsOffline) {
    HttpReply stalled;
    stalled.stall = true;
    // The short limit ends the wait after 300 ms instead of the default 10 s.
    EXPECT_EQ(status_from(stalled, std::chrono::milliseconds(300)), kOffline);
    // The full body would count as online, so the offline result has to come from the cut.
    HttpReply half = HttpReply::text(200, "OK", R"({"online":true,"playerCount":1})");
    half.cut_after_bytes = 5;
    EXPECT_EQ(status_from(half), kOffline);
}

TEST(ServerStatus, NoServerIsOffline) {
    std::string base;
    {
        // The inner scope ends the server, while base keeps its address for the call below.
        HttpTestServer server;
        base = server.url("/api/v1");
    }
    EXPECT_EQ(commands::get_server_status(base, std::chrono::seconds(10)), kOffline);
}

TEST(ServerStatus, CommandRepliesWithKeysInOrder) {
    HttpTestServer server;
    server.on("/api/v1/status", [](const test::HttpExchange&) {
        // The keys come in the other order here, so the check on the dumped text shows that the
        // reply is built anew and not passed on.
        return HttpReply::text(200, "OK", R"({"playerCount":3,"online":true})");
    });
    auto settings = app::test_build_settings();
    settings.api_base = server.url("/api/v1");
    app::HeadlessApp app(settings);
    auto reply = app.invoke("get_server_status");
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(json::dump_compact(reply.value), R"({"online":true,"playerCount":3,"version":"live"})");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_FALSE(requests[0].header("X-API-Key").has_value());
    EXPECT_FALSE(requests[0].header("Authorization").has_value());
}

}  // namespace
}  // namespace cvx

// The pass-through commands against the stand-in, and against a scripted
// loopback server where a reply has to be forced or headers inspected.
#include <functional>

#include "account/account_fixture.hpp"
#include "support/http_test_server.hpp"
#include "support/peak_memory.hpp"

namespace cvx::testing {
namespace {

using devserver::Fault;
using json::Json;
using test::HttpExchange;
using test::HttpReply;
using test::HttpTestServer;

// Shortens the three pass-through commands that need a session. They run on the shared app, which
// the first call creates if login has not done so.
class ApiTest : public AccountTest {
protected:
    app::Reply get(const std::string& path) { return app().invoke("api_get", Json{{"path", path}}); }
    app::Reply post(const std::string& path, Json body) {
        return app().invoke("api_post", Json{{"path", path}, {"body", std::move(body)}});
    }
    app::Reply del(const std::string& path) { return app().invoke("api_delete", Json{{"path", path}}); }
};

// Walks through one session from reading to changing: what a POST adds must show up in a later
// GET, and a DELETE must work with the id the POST returned.
TEST_F(ApiTest, CharacterPagesThroughThePassThrough) {
    login_ok();
    auto chars = get("/characters");
    ASSERT_TRUE(chars.ok) << chars.error;
    // Asserted and not just expected, because the next line indexes into the list.
    ASSERT_EQ(chars.value.size(), 2u);
    EXPECT_EQ(chars.value[0]["name"], "Aldric");
    for (const char* res : {"summary", "equipment", "inventory", "auctions", "delivery-box", "social"}) {
        auto r = get(std::string("/characters/1001/") + res);
        EXPECT_TRUE(r.ok) << res << ": " << r.error;
    }
    auto added = post("/characters/1001/friends", {{"name", "Newfriend"}});
    ASSERT_TRUE(added.ok) << added.error;
    // The service's id for the new friend. The delete path further down is built from it.
    auto key = added.value["charId"].get<std::int64_t>();
    auto blocked = post("/characters/1001/blacklist", {{"name", "Pest"}});
    ASSERT_TRUE(blocked.ok) << blocked.error;
    auto social = get("/characters/1001/social");
    // New entries are appended, so the last one is the one just added.
    EXPECT_EQ(social.value["friends"].back()["name"], "Newfriend");
    EXPECT_EQ(social.value["blacklist"].back()["name"], "Pest");

    auto removed = del("/characters/1001/friends/" + std::to_string(key));
    ASSERT_TRUE(removed.ok) << removed.error;
    EXPECT_EQ(removed.value, Json::object());  // 204 without a body

    // The same path a second time: the entry is gone, so the service answers 404, and the error
    // carries the status, the path without the API prefix and the body unchanged.
    auto missing = del("/characters/1001/friends/" + std::to_string(key));
    EXPECT_EQ(missing.error, R"(API 404 on /characters/1001/friends/)" + std::to_string(key) + R"(: {"detail":"Not found"})");
    auto foreign = get("/characters/4242/summary");
    EXPECT_EQ(foreign.error, R"(API 404 on /characters/4242/summary: {"detail":"Character not found"})");
}

// No login comes before these calls, so a public command that asked for a stored email or token
// would fail here.
TEST_F(ApiTest, PublicPathsNeedNoSession) {
    auto news = app().invoke("api_get_public", Json{{"path", "/news?type=news"}});
    ASSERT_TRUE(news.ok) << news.error;
    // The filter value and the type of the entries differ here: asking for news yields
    // announcement, while patch_notes yields its own name.
    EXPECT_EQ(news.value[0]["type"], "announcement");
    auto notes = app().invoke("api_get_public", Json{{"path", "/news?type=patch_notes"}});
    ASSERT_TRUE(notes.ok) << notes.error;
    EXPECT_EQ(notes.value[0]["type"], "patch_notes");
    auto discord = app().invoke("api_get_public", Json{{"path", "/discord/info"}});
    ASSERT_TRUE(discord.ok) << discord.error;
    EXPECT_TRUE(discord.value["inviteUrl"].is_string());
    // A status is reported as its bare number.
    auto nope = app().invoke("api_get_public", Json{{"path", "/nope"}});
    EXPECT_EQ(nope.error, R"(API 404 on /nope: {"error":"Not Found"})");
    // The public calls also leave nothing on disk, not even the launcher's folder.
    EXPECT_FALSE(std::filesystem::exists(launcher_dir()));
}

// The wording depends on the command: api_get names the missing email, while api_post and
// api_delete say that nobody is logged in.
TEST_F(ApiTest, WithoutARememberedEmailNothingIsSent) {
    EXPECT_EQ(get("/characters").error, "Not authenticated — no stored email");
    EXPECT_EQ(post("/characters/1001/friends", {{"name", "x"}}).error, "Not logged in");
    EXPECT_EQ(del("/characters/1001/friends/1").error, "Not logged in");
    EXPECT_TRUE(server_.log().entries().empty());
}

TEST_F(ApiTest, PathsThatAreNotServicePathsAreRefused) {
    login_ok();
    // Taken after the login, whose own requests are in the log already.
    std::size_t before = server_.log().entries().size();
    const char* bad[] = {"characters",        "",       "/../admin",        "/characters/..",     "/a\r\nX-Evil: 1",
                         "/a\nb",             "/a#frag", "/@evil.example",  "@evil.example/x",   "//x/../y",
                         "https://evil.example/x"};
    // Eleven paths with four commands make 44 calls. They cover a missing leading slash, a parent
    // segment, line breaks that would split a header, a fragment, and forms that could name
    // another host.
    for (const char* path : bad) {
        for (const char* cmd : {"api_get", "api_get_public", "api_post", "api_delete"}) {
            Json args{{"path", path}};
            // Gives api_post the body it expects, so that the path is the only thing wrong with
            // the call.
            if (std::string_view(cmd) == "api_post") args["body"] = Json::object();
            auto r = app().invoke(cmd, args);
            EXPECT_FALSE(r.ok) << cmd << " " << path;
            EXPECT_EQ(r.error, commands::kInvalidPathText) << cmd << " " << path;
        }
    }
    EXPECT_EQ(server_.log().entries().size(), before);
    // Two dots count only as a whole segment of the path: /a..b and /x/... pass, and so does
    // /news?q=../x, where they stand in the query.
    for (const char* path : {"/characters/1001/friends/5000", "/news?type=patch_notes", "/a.b/c.d", "/a..b",
                             "/x/...", "/x/..y", "/news?q=a..b", "/news?q=../x"})
        EXPECT_TRUE(commands::is_service_path(path)) << path;
    // The segment ends at the question mark, so /a/..?q=1 is refused although a query follows.
    for (const char* path : {"/..", "/a/../b", "/a/..?q=1", "/a/b/.."})
        EXPECT_FALSE(commands::is_service_path(path)) << path;
}

TEST_F(ApiTest, TwoDotsOutsideAPathSegmentReachTheService) {
    login_ok();
    for (const char* path : {"/news?type=a..b", "/nope..x"}) {
        auto r = get(path);
        EXPECT_NE(r.error, commands::kInvalidPathText) << path;
    }
    // The log counts by path without the query, so the request with ?type=a..b is found under the
    // bare path.
    EXPECT_EQ(requests_to("/api/v1/news"), 1u);
    EXPECT_EQ(requests_to("/api/v1/nope..x"), 1u);
}

// A 401 gets one renewal and one more try: a refused access token whose
// refresh token still lives recovers.
TEST_F(ApiTest, A401IsRetriedOnceWithARenewedToken) {
    login_ok();
    // The fault answers one request and is then used up: the first try gets the 401, the second is
    // served. That makes two requests and one renewal.
    server_.faults().on_path("/api/v1/characters", Fault::respond(401, "stale"));
    auto r = get("/characters");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(requests_to("/api/v1/characters"), 2u);
    EXPECT_EQ(accounts().refresh_count(), 1u);

    accounts().revoke_access_tokens();
    r = get("/characters");
    ASSERT_TRUE(r.ok) << r.error;
    // The counts run on from the first half: two requests and one renewal before, the same again
    // now.
    EXPECT_EQ(requests_to("/api/v1/characters"), 4u);
    EXPECT_EQ(accounts().refresh_count(), 2u);

    // So do api_post and api_delete: a change refused for its token was not made.
    accounts().revoke_access_tokens();
    r = post("/characters/1001/friends", {{"name", "Newfriend"}});
    ASSERT_TRUE(r.ok) << r.error;
    // Two requests but one friend: the first was turned away before anything was added, which is
    // why repeating a POST is acceptable here.
    EXPECT_EQ(requests_to("/api/v1/characters/1001/friends"), 2u);
    const std::string added = "/characters/1001/friends/" + std::to_string(r.value["charId"].get<std::int64_t>());
    accounts().revoke_access_tokens();
    r = del(added);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(requests_to("/api/v1" + added), 2u);
    // One renewal for each of the four refused calls: the two GETs, the POST and the DELETE.
    EXPECT_EQ(accounts().refresh_count(), 4u);
}

// A session that one renewal does not cure is over: each of the three
// authenticated commands says so in the words the page signs the player out
// on, and the tokens are gone, so that nothing keeps presenting them.
TEST_F(ApiTest, ASessionTheServiceRefusesForGoodEnds) {
    // Each case says how the session is broken and how many requests then reach the path: one if
    // the renewal fails, two if it works and the repeated request is refused as well.
    const struct {
        const char* name;
        std::function<void(devserver::Server&, const std::string&)> refuse;
        std::size_t requests;
    } cases[] = {
        // The service was restarted without its sessions: the renewal is refused.
        {"forgotten", [](devserver::Server& s, const std::string&) { devserver::accounts(s)->forget_sessions(); }, 1},
        // The renewed token is refused too.
        {"refused twice",
         [](devserver::Server& s, const std::string& path) { s.faults().on_path(path, Fault::respond(401, "no"), 2); },
         2},
    };
    // The path is kept beside the call because the faults and the request counts need it by
    // itself.
    const struct {
        const char* cmd;
        std::string path;
        std::function<app::Reply()> call;
    } commands[] = {
        {"api_get", "/characters", [this] { return get("/characters"); }},
        {"api_post", "/characters/1001/friends",
         [this] { return post("/characters/1001/friends", {{"name", "Newfriend"}}); }},
        {"api_delete", "/characters/1001/friends/1002", [this] { return del("/characters/1001/friends/1002"); }},
    };
    for (const auto& command : commands) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(command.cmd) + ", " + c.name);
            // A new login for every round, since the round before ended with the tokens deleted.
            // Three commands with two cases make six rounds.
            login_ok();
            // Starts the counts of this round at zero, without the login and the earlier rounds.
            server_.log().clear();
            const std::string served = "/api/v1" + command.path;
            // Has to follow the login. Broken earlier, the session would simply be replaced by the
            // new one.
            c.refuse(server_, served);
            auto r = command.call();
            EXPECT_EQ(r.error, commands::kSessionExpiredText);
            EXPECT_EQ(requests_to(served), c.requests);
            EXPECT_FALSE(store().load_tokens(sample_email()).has_value());
            // The second call finds no tokens and gives up before sending, so the count checked
            // next stays as it was.
            EXPECT_EQ(command.call().error, "Not authenticated — no stored tokens");
            EXPECT_EQ(requests_to(served), c.requests);
            auto again = app().invoke("auto_login");
            ASSERT_TRUE(again.ok) << again.error;
            // Not being able to log in again is an ordinary answer of auto_login, with success set
            // to false, and not an error of the command.
            EXPECT_EQ(again.value["success"], false);
            // Keeps a fault that was not used up from hitting the next round.
            server_.faults().clear();
        }
    }
}

// A host that accepts and never answers cannot keep a pass-through call
// waiting: each of the four fails with its network text once its limit is up.
TEST_F(ApiTest, SilentHostsRunIntoTheTimeLimit) {
    login_ok();
    commands::AuthOptions quick;
    quick.pass_through_timeout = std::chrono::milliseconds(300);
    // A second app with the short limit. It never logs in itself and works from the email and
    // tokens that the first app saved in the shared folder.
    auto a = make_app({}, quick);
    // Two prefixes serve all four calls: the public one asks for news, the other three lie below
    // characters. The faults are permanent, so each call meets a stalled host.
    server_.faults().on_prefix("/api/v1/news", Fault::stall(devserver::kMaxStall), devserver::FaultScript::kAlways);
    server_.faults().on_prefix("/api/v1/characters", Fault::stall(devserver::kMaxStall), devserver::FaultScript::kAlways);
    const std::vector<std::pair<std::string, Json>> calls = {
        {"api_get_public", {{"path", "/news?type=news"}}},
        {"api_get", {{"path", "/characters"}}},
        {"api_post", {{"path", "/characters/1001/friends"}, {"body", {{"name", "x"}}}}},
        {"api_delete", {{"path", "/characters/1001/friends/5"}}},
    };
    for (const auto& [cmd, args] : calls) {
        SCOPED_TRACE(cmd);
        auto r = a->invoke(cmd, args);
        ASSERT_FALSE(r.ok);
        // Only the start is compared, because what follows the path is the network layer's own
        // wording.
        EXPECT_TRUE(r.error.starts_with("Network error on " + args["path"].get<std::string>() + ": ")) << r.error;
    }
    // The calls above ran with a limit of 300 milliseconds, so the real defaults are pinned down
    // separately.
    EXPECT_EQ(commands::AuthOptions{}.pass_through_timeout, std::chrono::seconds(30));
    EXPECT_EQ(commands::AuthOptions{}.pass_through_connect_timeout, std::chrono::seconds(10));
}

// The rest needs replies and headers that only a scripted server gives.
class ScriptedApiTest : public AccountTest {
protected:
    // Puts a session on disk without any login: a remembered email and a token pair. The access
    // token has an hour left, so the first request goes out with it and without a renewal.
    ScriptedApiTest() {
        auto c = services::default_launcher_config();
        c.last_email = "p@b.c";
        set_config(c);
        // EXPECT and not ASSERT, because the latter contains a return statement that a constructor
        // does not allow.
        EXPECT_TRUE(store().save_tokens("p@b.c", {"access-1111", "refresh-2222",
                                                  services::account::now_unix_seconds() + 3600, std::nullopt}).ok());
        scripted_ = make_app(http_.url("/api/v1"));
    }
    app::Reply call(const std::string& cmd, Json args) { return scripted_->invoke(cmd, std::move(args)); }

    // Declared before the app, so that the app is destroyed first and the server outlives it.
    HttpTestServer http_;
    std::unique_ptr<app::HeadlessApp> scripted_;
};

// Sends five requests in a fixed order and then checks each by its position in the server's
// record.
TEST_F(ScriptedApiTest, HeadersAndBodies) {
    http_.on("/api/v1/x", [](const HttpExchange&) { return HttpReply::text(200, "OK", R"({"ok":1})"); });
    ASSERT_TRUE(call("api_get", {{"path", "/x"}}).ok);
    ASSERT_TRUE(call("api_get_public", {{"path", "/x?type=news"}}).ok);
    ASSERT_TRUE(call("api_post", {{"path", "/x"}, {"body", {{"name", "A b"}}}}).ok);
    // An explicit null is a body like any other and travels as the four characters null.
    ASSERT_TRUE(call("api_post", {{"path", "/x"}, {"body", nullptr}}).ok);
    ASSERT_TRUE(call("api_delete", {{"path", "/x"}}).ok);
    auto seen = http_.requests();
    // Must hold before the checks below index up to the fifth request.
    ASSERT_EQ(seen.size(), 5u);
    const std::string key = server_.api_key();
    for (const auto& e : seen) EXPECT_EQ(e.header("X-API-Key"), key) << e.method << " " << e.target;
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer access-1111");
    EXPECT_EQ(seen[1].target, "/api/v1/x?type=news");
    // The public command leaves the token out even though one is stored. The API key is still
    // sent, as the loop above has checked.
    EXPECT_FALSE(seen[1].header("Authorization").has_value());
    EXPECT_EQ(seen[2].method, "POST");
    EXPECT_EQ(seen[2].body, R"({"name":"A b"})");
    EXPECT_EQ(seen[2].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[2].header("Authorization"), "Bearer access-1111");
    EXPECT_EQ(seen[3].body, "null");
    EXPECT_EQ(seen[4].method, "DELETE");
    EXPECT_EQ(seen[4].header("Authorization"), "Bearer access-1111");
}

// What the API host sends is held up to the client's cap, and what is held is
// parsed at a cost in proportion to it; nesting is bounded as well.
TEST_F(ScriptedApiTest, HugeEndlessAndDeepAnswers) {
    // The limit is 16 MiB, that is 16777216 bytes, and the numbers below follow from it.
    constexpr std::uint64_t kCap = http::kMaxBodyBytes;
    // The largest answer that passes: an array of zeros just under the cap.
    std::string zeros = "[0";
    while (zeros.size() + 3 < kCap) zeros += ",0";
    // The loop stops at 16777214 characters, two for each zero, and the bracket makes 16777215,
    // one below the cap. That gives 8388607 elements, which is (kCap - 1) / 2 in whole numbers.
    zeros += "]";
    http_.on("/api/v1/zeros", [&](const HttpExchange&) { return HttpReply::text(200, "OK", zeros); });
    http_.on("/api/v1/endless", [](const HttpExchange&) {
        HttpReply r;
        // Returning true each time means there is always another piece. At 64 KiB a piece the cap
        // is reached after 256 of them.
        r.produce = [](std::string& piece) {
            piece.assign(64 * 1024, '[');
            return true;
        };
        return r;
    });
    http_.on("/api/v1/deep", [](const HttpExchange&) { return HttpReply::text(200, "OK", std::string(100000, '[')); });

    app::Reply r;
    // The reply is assigned inside the measured call but declared outside, so its contents can be
    // checked afterwards.
    auto rise = testing_support::peak_memory_rise([&] { r = call("api_get_public", {{"path", "/zeros"}}); });
    ASSERT_TRUE(r.ok) << r.error.substr(0, 200);
    EXPECT_EQ(r.value.size(), (kCap - 1) / 2);
    // Eight million values of 16 bytes each, in a vector that grows by
    // doubling, and the text they came from: about ten times the answer.
    EXPECT_LT(rise, 16 * kCap) << rise;

    // Lets go of the millions of parsed values, so that they do not stay in memory during the next
    // measurement.
    r = {};
    rise = testing_support::peak_memory_rise([&] { r = call("api_get", {{"path", "/endless"}}); });
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Network error on /endless: the answer is larger than the 16 MiB allowed");
    // At most 48 MiB for an answer without end: the client has to stop at the cap and cannot
    // collect first and judge later.
    EXPECT_LT(rise, 3 * kCap) << rise;

    r = call("api_get_public", {{"path", "/deep"}});
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(r.error.starts_with("Failed to parse response from /deep: ")) << r.error.substr(0, 200);
    // The text is also unfinished, with no closing bracket at all. This wording shows that the
    // depth ended the parsing and not the missing end.
    EXPECT_NE(r.error.find("recursion limit exceeded"), std::string::npos) << r.error.substr(0, 200);
}

// The rows separate answers that look alike: a 204 becomes an empty object, the text null stays
// null, and an empty body with status 200 is a parse error for the two GET commands. A body that
// does not parse is worded differently by api_post.
TEST_F(ScriptedApiTest, ReplyBodiesTable) {
    struct Case {
        const char* cmd;
        int status;
        std::string body;
        bool ok;
        Json value;
        std::string error_prefix;
    } cases[] = {
        {"api_get", 200, "null", true, nullptr, ""},
        {"api_get", 200, " [1,2] ", true, Json::array({1, 2}), ""},
        {"api_get", 200, "", false, nullptr, "Failed to parse response from /x: "},
        {"api_get", 200, "{bad", false, nullptr, "Failed to parse response from /x: "},
        {"api_get", 500, "down", false, nullptr, "API 500 on /x: down"},
        {"api_get_public", 200, "", false, nullptr, "Failed to parse response from /x: "},
        {"api_get_public", 503, "busy", false, nullptr, "API 503 on /x: busy"},
        {"api_post", 204, "", true, Json::object(), ""},
        {"api_post", 200, "null", true, nullptr, ""},
        {"api_post", 201, "{bad", false, nullptr, "Parse error: "},
        {"api_post", 409, "taken", false, nullptr, "API 409 on /x: taken"},
        {"api_delete", 204, "", true, Json::object(), ""},
        {"api_delete", 200, "null", true, nullptr, ""},
        {"api_delete", 404, "", false, nullptr, "API 404 on /x: "},
    };
    for (const auto& c : cases) {
        // Registering the path again replaces the handler of the row before. The captured row is
        // an element of the table, which outlives the calls.
        http_.on("/api/v1/x", [&c](const HttpExchange&) { return HttpReply::text(c.status, "", c.body); });
        Json args{{"path", "/x"}};
        if (std::string_view(c.cmd) == "api_post") args["body"] = Json::object();
        auto r = call(c.cmd, args);
        // Asserted, because the branch below compares either the value or the error and would make
        // no sense with the wrong outcome.
        ASSERT_EQ(r.ok, c.ok) << c.cmd << " " << c.status << " " << r.error;
        if (c.ok) {
            EXPECT_EQ(r.value, c.value) << c.cmd << " " << c.status;
        } else {
            // The rows give only a beginning, since the parser's own message follows for the
            // bodies that do not parse.
            EXPECT_TRUE(r.error.starts_with(c.error_prefix)) << c.cmd << " " << c.status << ": " << r.error;
        }
    }
}

// The account and pass-through requests carry the key, the token and, for a
// POST, their body: a redirect to another host is not followed, it is the
// answer; one within the API host is.
TEST_F(ScriptedApiTest, RedirectsLeaveTheApiHostForNoOne) {
    // Another loopback address counts as another host and still needs no network.
    HttpTestServer elsewhere("127.0.0.2");
    elsewhere.on("/x", [](const HttpExchange&) { return HttpReply::text(200, "OK", "{}"); });
    http_.on("/api/v1/here", [](const HttpExchange&) { return HttpReply::text(200, "OK", R"({"here":1})"); });
    http_.on("/api/v1/x", [target = elsewhere.url("/x")](const HttpExchange&) {
        // Status 307 asks for the same method and body again, so following it would hand the POST
        // body to the other host.
        auto r = HttpReply::text(307, "Temporary Redirect", "");
        r.headers.emplace_back("Location", target);
        return r;
    });
    for (const char* cmd : {"api_get", "api_get_public", "api_post", "api_delete"}) {
        Json args{{"path", "/x"}};
        if (std::string_view(cmd) == "api_post") args["body"] = Json{{"secret", "s"}};
        auto r = call(cmd, args);
        EXPECT_FALSE(r.ok) << cmd;
        EXPECT_TRUE(r.error.starts_with("API 307")) << cmd << ": " << r.error;
    }
    // The decisive check: the other server was not contacted at all, whatever the commands
    // reported.
    EXPECT_TRUE(elsewhere.requests().empty());

    // The same path now redirects with a relative target, which stays on the API host.
    http_.on("/api/v1/x", [](const HttpExchange&) {
        auto r = HttpReply::text(307, "Temporary Redirect", "");
        r.headers.emplace_back("Location", "/api/v1/here");
        return r;
    });
    auto r = call("api_get", {{"path", "/x"}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, Json({{"here", 1}}));
    // The last request is the one that followed the redirect, and it must still carry the token.
    EXPECT_EQ(http_.requests().back().header("Authorization"), "Bearer access-1111");
}

TEST_F(ScriptedApiTest, After401WithNoTokensLeftTheSessionHasExpired) {
    // No login in this process: the token file is the only copy, and it is
    // gone by the time of the retry.
    const auto file = auth_file();
    // The file disappears while the first request is being answered: late enough for that request
    // to have its token, early enough for the renewal to find none.
    http_.on("/api/v1/x", [file](const HttpExchange&) {
        std::filesystem::remove(file);
        return HttpReply::text(401, "Unauthorized", "no");
    });
    auto r = call("api_get", {{"path", "/x"}});
    EXPECT_EQ(r.error, "Session expired — please log in again");
    // One request in all, so neither a renewal nor a second try was sent.
    EXPECT_EQ(http_.requests().size(), 1u);
}

// A renewal that gets no usable answer says nothing about the session: the
// failure is the refresh's own, and the tokens stay for a later try.
TEST_F(ScriptedApiTest, A401WhoseRenewalFailsOnTheWayKeepsTheSession) {
    http_.on("/api/v1/x", [](const HttpExchange&) { return HttpReply::text(401, "Unauthorized", "no"); });
    // A 503 from the refresh path is a failure of the server and no verdict on the refresh token.
    // The error shown is therefore that of the refresh, and not the 401 that led to it.
    http_.on("/api/v1/auth/refresh", [](const HttpExchange&) { return HttpReply::text(503, "Busy", "later"); });
    auto r = call("api_get", {{"path", "/x"}});
    EXPECT_EQ(r.error, "Token refresh failed (503): later");
    auto kept = store().load_tokens("p@b.c");
    ASSERT_TRUE(kept.has_value());
    // The old access token is still there, refused though it was, so the renewal can be tried
    // again later with the tokens kept beside it.
    EXPECT_EQ(kept->access_token, "access-1111");
}

}  // namespace
}  // namespace cvx::testing

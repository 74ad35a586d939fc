// The token gate, the in-memory copy and the renewal through the
// authenticated commands.
#include <future>

#include "account/account_fixture.hpp"
#include "core/files.hpp"
#include "support/waiting.hpp"

namespace cvx::testing {
namespace {

using devserver::Fault;
using json::Json;

class TokenGateTest : public AccountTest {
protected:
    void remember(const std::string& email) {
        auto c = services::default_launcher_config();
        c.last_email = email;
        set_config(c);
    }
    // A record the service knows, with `life` seconds left (negative: expired).
    services::account::StoredTokens save_issued(std::int64_t life, std::optional<std::string> password = "pw-9999") {
        auto issued = accounts().login(sample_email(), sample_password());
        std::int64_t at = static_cast<std::int64_t>(services::account::now_unix_seconds()) + life;
        services::account::StoredTokens t{issued.tokens.access_token, issued.tokens.refresh_token,
                                          static_cast<std::uint64_t>(std::max<std::int64_t>(at, 0)),
                                          std::move(password)};
        EXPECT_TRUE(store().save_tokens(sample_email(), t).ok());
        remember(sample_email());
        return t;
    }
    void login_near_expiry() {
        accounts().set_token_lifetime(60);
        login_ok();
        accounts().set_token_lifetime(3600);
    }
    Json characters() { return Json{{"path", "/characters"}}; }
};

TEST_F(TokenGateTest, RenewalMarginTable) {
    struct Case {
        std::int64_t life;
        bool renewed;
    } cases[] = {{130, false}, {119, true}, {0, true}, {-3600, true}};
    for (const auto& c : cases) {
        auto saved = save_issued(c.life);
        std::size_t before = accounts().refresh_count();
        auto r = app().invoke("get_stored_tokens");
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(accounts().refresh_count() - before, c.renewed ? 1u : 0u) << c.life;
        EXPECT_EQ(r.value["accessToken"] == saved.access_token, !c.renewed) << c.life;
        EXPECT_EQ(stored().access_token, r.value["accessToken"].get<std::string>()) << c.life;
    }
}

TEST_F(TokenGateTest, NoRecordAnywhereSendsNothing) {
    remember(sample_email());
    auto r = app().invoke("api_get", characters());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Not authenticated — no stored tokens");
    r = app().invoke("api_post", Json{{"path", "/characters/1001/friends"}, {"body", {{"name", "X"}}}});
    EXPECT_EQ(r.error, "Not authenticated — no stored tokens");
    EXPECT_TRUE(server_.log().entries().empty());
}

TEST_F(TokenGateTest, InMemoryCopyServesOnlyItsOwnAccount) {
    login_ok();
    std::filesystem::remove(auth_file());
    remember("someone.else@b.c");
    auto r = app().invoke("api_get", characters());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Not authenticated — no stored tokens");
    EXPECT_TRUE(app().invoke("get_stored_tokens").value.is_null());

    remember("PLAYER@corvantis.test");  // the same account, other ASCII case
    r = app().invoke("api_get", characters());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value.size(), 2u);
}

TEST_F(TokenGateTest, RefusedOrUnreadableRenewals) {
    save_issued(30);
    std::string file_before = files::read_all(auth_file()).value();
    struct Case {
        Fault fault;
        std::string error;
    } cases[] = {
        {Fault::respond(401, "revoked: token gone"), "Token refresh failed (401): revoked: token gone"},
        {Fault::respond(502, ""), "Token refresh failed (502): "},
        {Fault::respond(200, R"({"accessToken":"a","refreshToken":"b"})"), "Failed to parse refresh response: "},
        {Fault::respond(200, "not json"), "Failed to parse refresh response: "},
    };
    for (const auto& c : cases) {
        server_.faults().on_path("/api/v1/auth/refresh", c.fault);
        auto r = app().invoke("api_get", characters());
        ASSERT_FALSE(r.ok);
        EXPECT_TRUE(r.error.starts_with(c.error)) << r.error;
        EXPECT_EQ(files::read_all(auth_file()).value(), file_before);
    }
}

TEST_F(TokenGateTest, RenewedRecordKeepsTheGamePasswordEvenNone) {
    save_issued(30, std::nullopt);
    ASSERT_TRUE(app().invoke("api_get", characters()).ok);
    EXPECT_EQ(accounts().refresh_count(), 1u);
    EXPECT_EQ(stored().game_password, std::nullopt);
    save_issued(30, "kept-pw");
    ASSERT_TRUE(app().invoke("api_get", characters()).ok);
    EXPECT_EQ(stored().game_password, "kept-pw");
}

TEST_F(TokenGateTest, RenewedTokensSurviveAFailedSave) {
    login_near_expiry();
    auto old = stored();
    protection_->set_failing(true);
    auto r = app().invoke("api_get", characters());
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(r.error.starts_with("Failed to store refreshed tokens: Failed to protect token file: ")) << r.error;
    EXPECT_EQ(stored(), old);  // the file still holds the retired record

    // The service retired the old refresh token; the renewed record in memory
    // carries the session on without another refresh.
    r = app().invoke("api_get", characters());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(accounts().refresh_count(), 1u);
    auto creds = app().invoke("get_game_credentials");
    ASSERT_TRUE(creds.ok) << creds.error;
    EXPECT_EQ(creds.value["password"], sample_password());

    // Unreadable file (a folder in its place): the copy in memory still serves.
    protection_->set_failing(false);
    std::filesystem::remove(auth_file());
    std::filesystem::create_directories(auth_file() / "x");
    r = app().invoke("api_get", characters());
    ASSERT_TRUE(r.ok) << r.error;
}

TEST_F(TokenGateTest, TwoCommandsNearExpiryRenewOnce) {
    login_near_expiry();
    std::vector<std::future<app::Reply>> replies;
    for (int i = 0; i < 4; ++i) {
        auto p = std::make_shared<std::promise<app::Reply>>();
        replies.push_back(p->get_future());
        const char* name = i % 2 ? "api_get" : "get_stored_tokens";
        Json args = i % 2 ? characters() : Json::object();
        ASSERT_TRUE(app().dispatch(name, args, [p](app::Reply r) { p->set_value(std::move(r)); }));
    }
    for (auto& f : replies) {
        auto r = f.get();
        EXPECT_TRUE(r.ok) << r.error;
    }
    EXPECT_EQ(accounts().refresh_count(), 1u);
    EXPECT_EQ(requests_to("/api/v1/auth/refresh"), 1u);
}

// The stalled refresh must reach the service within the limit: a try in
// which it did not (a machine too busy to get it there) says nothing of the
// gate, and the next has twice the limit.
TEST_F(TokenGateTest, StalledRefreshTimesOutAndReleasesTheGate) {
    app::Reply r, next;
    std::size_t refreshes = 0;
    auto attempt = [&](std::chrono::milliseconds limit) {
        server_.faults().end_stalls();
        server_.faults().clear();
        commands::AuthOptions quick;
        quick.refresh_timeout = limit;
        auto a = make_app({}, quick);
        a->reply_timeout = limit + std::chrono::minutes(1);
        login_near_expiry();
        const auto before = requests_to("/api/v1/auth/refresh");
        server_.faults().on_path("/api/v1/auth/refresh", Fault::stall(devserver::kMaxStall));
        r = a->invoke("api_get", characters());
        if (requests_to("/api/v1/auth/refresh") != before + 1) return false;
        // The gate is free: the next caller gets through (the stalled request
        // did reach the service, which retired the refresh token meanwhile).
        next = a->invoke("get_game_credentials");
        refreshes = requests_to("/api/v1/auth/refresh") - before;
        return true;
    };
    // Far shorter than the stall: the refresh never gets its answer.
    ASSERT_TRUE(testing_support::with_growing_limit(std::chrono::milliseconds(300), attempt, std::chrono::seconds(40)))
        << "the refresh never reached the service";
    server_.faults().end_stalls();

    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(r.error.starts_with("Network error during token refresh: ")) << r.error;
    EXPECT_EQ(next.error, "Session expired — please log in again.");
    EXPECT_EQ(refreshes, 2u);
}

// The one test of the limit in real time: the commands as the launcher
// registers them give a stalled refresh thirty seconds. A stall of 45 s
// answers in the end, so a longer limit (or none) would see the refresh
// succeed, and a shorter one would give up early.
TEST_F(TokenGateTest, DefaultRefreshLimitIsThirtySeconds) {
    login_near_expiry();
    app::HeadlessApp launcher(settings(), platform(), app::default_body_table());
    server_.faults().on_path("/api/v1/auth/refresh", Fault::stall(std::chrono::seconds(45)));
    const auto start = std::chrono::steady_clock::now();
    auto r = launcher.invoke("api_get", characters());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok) << "the refresh waited out the stall";
    EXPECT_TRUE(r.error.starts_with("Network error during token refresh: ")) << r.error;
    EXPECT_GE(took, std::chrono::seconds(30));
    EXPECT_LT(took, std::chrono::seconds(40));
}

}  // namespace
}  // namespace cvx::testing

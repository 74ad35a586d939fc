// auto_login: restoring the remembered session at start.
#include "account/account_fixture.hpp"

namespace cvx::testing {
namespace {

using devserver::Fault;
using json::Json;

// Starts the app against a test account service and checks what auto_login answers for a
// remembered session that is valid, near expiry, refused or out of reach. A test logs in through
// app(), which leaves the session on disk, and then builds another app with make_app to play the
// next start. login_near_expiry supplies sessions that have to be renewed, and server faults
// decide how the renewal ends. no_session is the expected answer when nobody is signed in; its
// error is null because having no session is not a failure.
Json no_session() {
    return Json{{"success", false}, {"username", ""}, {"game_username", ""}, {"email", ""}, {"error", nullptr}};
}

class AutoLoginTest : public AccountTest {
protected:
    // A session whose access token has less than the renewal margin left.
    void login_near_expiry() {
        // The lifetime counts when a token is issued, so it is lowered only around the login. Back
        // at 3600, a renewal hands out a token that lasts and is not itself due for renewal.
        accounts().set_token_lifetime(60);
        login_ok();
        accounts().set_token_lifetime(3600);
    }
};

TEST_F(AutoLoginTest, NoSessionForms) {
    auto r = app().invoke("auto_login");  // nothing remembered
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, no_session());

    login_ok();
    auto c = config();
    // The session file from the login is still there; turning the setting off is enough to keep it
    // from being restored.
    c.remember_me = false;
    set_config(c);
    r = make_app()->invoke("auto_login");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, no_session());

    c.remember_me = true;
    set_config(c);
    // The opposite case: the setting is on again and the e-mail is still in the configuration, but
    // there are no tokens to go with it.
    std::filesystem::remove(auth_file());
    r = make_app()->invoke("auto_login");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, no_session());
}

TEST_F(AutoLoginTest, ValidSessionIsRestoredInANewProcess) {
    login_ok();
    auto r = make_app()->invoke("auto_login");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, Json({{"success", true},
                             {"username", "Adventurer"},
                             {"game_username", "Adventurer"},
                             {"email", sample_email()},
                             {"error", nullptr}}));
    // With 3600 seconds left the token is used as it stands, without a renewal.
    EXPECT_EQ(accounts().refresh_count(), 0u);

    // The current-user request failing does not fail the restore.
    server_.faults().on_path("/api/v1/auth/me", Fault::drop());
    r = make_app()->invoke("auto_login");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.value["success"].get<bool>());
    EXPECT_EQ(r.value["username"], "");
}

TEST_F(AutoLoginTest, NearExpiryRenewsAndRotatesTheRefreshToken) {
    login_near_expiry();
    auto before = stored();
    auto r = make_app()->invoke("auto_login");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["username"], "Adventurer");
    auto after = stored();
    EXPECT_NE(after.access_token, before.access_token);
    EXPECT_NE(after.refresh_token, before.refresh_token);
    // The renewal replaces both tokens but has to carry the game password over, since only a login
    // supplies it.
    EXPECT_EQ(after.game_password, sample_password());
    // The renewed token lives 3600 seconds; asking for 3500 leaves 100 seconds of slack for a slow
    // run.
    EXPECT_GE(after.expires_at, services::account::now_unix_seconds() + 3500);
    EXPECT_EQ(accounts().refresh_count(), 1u);
    // The old refresh token is retired: presenting it again is refused.
    EXPECT_FALSE(accounts().refresh(before.refresh_token).has_value());
}

TEST_F(AutoLoginTest, OnlyAFailureThatMayPassKeepsTheSession) {
    struct Case {
        const char* name;
        std::optional<Fault> fault;
        bool offline;
        bool kept;
    } cases[] = {
        {"network failure", std::nullopt, true, true},
        {"dropped", Fault::drop(), false, true},
        {"408", Fault::respond(408, ""), false, true},
        {"429", Fault::respond(429, "slow down"), false, true},
        {"500", Fault::respond(500, "oops"), false, true},
        {"503", Fault::respond(503, ""), false, true},
        {"599", Fault::respond(599, ""), false, true},
        // The service answered and refused: the refresh token is dead.
        {"400", Fault::respond(400, R"({"detail":"invalid refresh token"})"), false, false},
        {"401", Fault::respond(401, "{}"), false, false},
        {"403", Fault::respond(403, "{}"), false, false},
        {"404", Fault::respond(404, ""), false, false},
        {"422", Fault::respond(422, "{}"), false, false},
        {"200 without tokens", Fault::respond(200, "{}"), false, false},
    };
    for (const auto& c : cases) {
        // Each case needs a fresh session, because the one before may have renewed it or deleted
        // its file.
        login_near_expiry();
        if (c.fault) server_.faults().on_path("/api/v1/auth/refresh", *c.fault);
        auto a = c.offline ? make_app("http://127.0.0.1:9/api/v1") : make_app();
        auto r = a->invoke("auto_login");
        ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
        EXPECT_EQ(std::filesystem::exists(auth_file()), c.kept) << c.name;
        if (c.kept) {
            // A kept session counts as signed in although its renewal failed; a later request can
            // try again.
            EXPECT_TRUE(r.value["success"].get<bool>()) << c.name;
            EXPECT_EQ(r.value["email"], sample_email()) << c.name;
        } else {
            EXPECT_EQ(r.value, no_session()) << c.name;
            // Losing the session does not lose the e-mail, which stays in the configuration.
            EXPECT_EQ(config().last_email, sample_email()) << c.name;
        }
    }
    // Once refused, a second start sends nothing.
    std::size_t before = server_.log().entries().size();
    auto r = make_app()->invoke("auto_login");
    EXPECT_EQ(r.value, no_session());
    EXPECT_EQ(server_.log().entries().size(), before);
}

TEST_F(AutoLoginTest, OfflineStartThenBackOnlineRenewsOnFirstUse) {
    login_near_expiry();
    auto offline = make_app("http://127.0.0.1:9/api/v1");
    auto r = offline->invoke("auto_login");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.value["success"].get<bool>());
    EXPECT_EQ(r.value["username"], "");
    // The access token is still due for renewal, so the request fails at that step and the error
    // names the refresh.
    auto g = offline->invoke("api_get", Json{{"path", "/characters"}});
    EXPECT_FALSE(g.ok);
    EXPECT_TRUE(g.error.starts_with("Network error during token refresh: ")) << g.error;

    // The network is back: the kept session renews and serves.
    g = make_app()->invoke("api_get", Json{{"path", "/characters"}});
    ASSERT_TRUE(g.ok) << g.error;
    EXPECT_EQ(g.value.size(), 2u);
    // The offline attempts never reached this service, so only the last renewal is counted.
    EXPECT_EQ(accounts().refresh_count(), 1u);
}

}  // namespace
}  // namespace cvx::testing

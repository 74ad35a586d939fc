// login, logout, get_game_credentials and get_stored_tokens against the stand-in.
#include <algorithm>
#include <map>

#include "account/account_fixture.hpp"
#include "support/waiting.hpp"

namespace cvx::testing {
namespace {

using devserver::Fault;
using json::Json;

// Drives the account commands through app().invoke and checks each outcome in three places: the
// reply, what is saved on disk, and what the test account service saw. A login sends the
// credentials, saves the session and then records the e-mail in the configuration; the credential
// and token commands read that session, and logout ends it. The tests separate a refusal, which is
// a successful reply with success false, from a failure, which is a command error. Extra apps from
// make_app stand for a later start, an offline machine or a short time limit.
class LoginTest : public AccountTest {};

TEST_F(LoginTest, LoginStoresTheSessionAndRemembersTheEmail) {
    auto r = login();
    ASSERT_TRUE(r.ok) << r.error;
    // The dumps are compared, so the serialized text has to match and not just the values.
    EXPECT_EQ(r.value.dump(), Json({{"success", true},
                                    {"username", "Adventurer"},
                                    {"game_username", "Adventurer"},
                                    {"email", sample_email()},
                                    {"error", nullptr}})
                                  .dump());
    EXPECT_EQ(config().last_email, sample_email());
    auto tokens = stored();
    EXPECT_EQ(tokens.game_password, sample_password());
    // Asks the service who owns the saved token, which shows that it is the one issued for this
    // login.
    EXPECT_EQ(accounts().user_of(tokens.access_token), sample_email());
    EXPECT_GE(tokens.expires_at, services::account::now_unix_seconds() + 3500);

    auto creds = app().invoke("get_game_credentials");
    ASSERT_TRUE(creds.ok) << creds.error;
    EXPECT_EQ(creds.value.dump(), Json({{"username", "Adventurer"}, {"password", sample_password()}}).dump());

    auto st = app().invoke("get_stored_tokens");
    ASSERT_TRUE(st.ok) << st.error;
    // Only the access token is handed out; the refresh token and the game password stay out of
    // this reply.
    EXPECT_EQ(st.value.dump(), Json({{"accessToken", tokens.access_token}}).dump());
}

TEST_F(LoginTest, RememberMeUntickedKeepsTheSessionForThisRunOnly) {
    // Without an older file on disk, the check below that the file is gone would pass even if
    // login never removed it.
    login_ok();  // an earlier, remembered session
    ASSERT_TRUE(std::filesystem::exists(auth_file()));

    // Short-lived tokens, so that this run also renews them.
    accounts().set_token_lifetime(60);
    auto r = app().invoke("login", json::Json{{"email", sample_email()}, {"password", sample_password()},
                                             {"rememberMe", false}});
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(r.value["success"].get<bool>()) << r.value.dump();
    // Restored before the first request, so the renewed token lasts an hour and the count below
    // stays at one renewal.
    accounts().set_token_lifetime(3600);
    EXPECT_FALSE(std::filesystem::exists(auth_file()));
    EXPECT_FALSE(config().remember_me);
    EXPECT_EQ(config().last_email, sample_email());

    // The session serves this run, renewals included, without reaching the disk.
    auto chars = app().invoke("api_get", json::Json{{"path", "/characters"}});
    ASSERT_TRUE(chars.ok) << chars.error;
    EXPECT_EQ(accounts().refresh_count(), 1u);
    auto creds = app().invoke("get_game_credentials");
    ASSERT_TRUE(creds.ok) << creds.error;
    EXPECT_EQ(creds.value["password"], sample_password());
    // Checked again after the renewal, since saving renewed tokens is another point at which the
    // session could reach the disk.
    EXPECT_FALSE(std::filesystem::exists(auth_file()));

    // The next start signs nobody in.
    auto next = make_app();
    auto restored = next->invoke("auto_login");
    ASSERT_TRUE(restored.ok) << restored.error;
    EXPECT_FALSE(restored.value["success"].get<bool>());
    EXPECT_EQ(next->invoke("api_get", json::Json{{"path", "/characters"}}).error,
              "Not authenticated — no stored tokens");

    // Ticked again (or not sent), the session is remembered as before.
    for (json::Json remember : {json::Json(true), json::Json(nullptr)}) {
        json::Json args{{"email", sample_email()}, {"password", sample_password()}};
        if (!remember.is_null()) args["rememberMe"] = remember;
        auto again = next->invoke("login", args);
        ASSERT_TRUE(again.ok) << again.error;
        EXPECT_TRUE(config().remember_me);
        EXPECT_TRUE(make_app()->invoke("auto_login").value["success"].get<bool>());
    }

    // A string is not taken for a yes or no: the command fails and its error names the argument.
    auto wrong = app().invoke("login", json::Json{{"email", sample_email()}, {"password", sample_password()},
                                                 {"rememberMe", "no"}});
    EXPECT_FALSE(wrong.ok);
    EXPECT_NE(wrong.error.find("rememberMe"), std::string::npos) << wrong.error;
}

TEST_F(LoginTest, RefusedLoginsAreResultsAndStoreNothing) {
    set_config([] {
        auto c = services::default_launcher_config();
        // An address set beforehand shows whether a refused login touches the configuration; an
        // empty field could not tell unchanged from cleared.
        c.last_email = "earlier@b.c";
        return c;
    }());
    accounts().add_account("banned@b.c", "pw-banned", "Ban", "Account suspended until Friday");
    const std::string path = "/api/v1/auth/login";
    // The message depends on the status. A 401 gives a fixed text. A 403 shows the service's
    // detail if the body is JSON with a text detail, and otherwise "Access denied.", as for the
    // number 42. Other statuses give the number and the raw body, so a 429 with an empty body ends
    // right after the colon and space.
    struct Case {
        std::optional<Fault> fault;
        std::string email, password;
        std::string error;
    } cases[] = {
        {std::nullopt, sample_email(), "wrong-password", "Invalid email or password."},
        {std::nullopt, "banned@b.c", "pw-banned", "Account suspended until Friday"},
        {Fault::respond(401, "{}"), sample_email(), sample_password(), "Invalid email or password."},
        {Fault::respond(403, R"({"detail":"Region blocked"})"), sample_email(), sample_password(), "Region blocked"},
        {Fault::respond(403, ""), sample_email(), sample_password(), "Access denied."},
        {Fault::respond(403, "not json"), sample_email(), sample_password(), "Access denied."},
        {Fault::respond(403, R"({"detail":42})"), sample_email(), sample_password(), "Access denied."},
        {Fault::respond(500, "boom"), sample_email(), sample_password(), "Login failed (500): boom"},
        {Fault::respond(429, ""), sample_email(), sample_password(), "Login failed (429): "},
    };
    for (const auto& c : cases) {
        if (c.fault) server_.faults().on_path(path, *c.fault);
        auto r = login(c.email, c.password);
        // The command itself succeeds here; the refusal is carried in the value, where the error
        // text sits beside success false.
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.value.dump(), Json({{"success", false},
                                        {"username", ""},
                                        {"game_username", ""},
                                        {"email", ""},
                                        {"error", c.error}})
                                      .dump());
        EXPECT_FALSE(std::filesystem::exists(auth_file()));
        EXPECT_EQ(config().last_email, "earlier@b.c");
    }
}

TEST_F(LoginTest, LoginFailuresAreCommandErrors) {
    auto offline = make_app("http://127.0.0.1:9/api/v1");
    auto r = offline->invoke("login", Json{{"email", "a@b.c"}, {"password", "secret-pw"}});
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(r.error.starts_with("Network error: ")) << r.error;

    // The status is 200 but the body has no access token, so it counts as an unreadable answer and
    // not as a refusal.
    server_.faults().on_path("/api/v1/auth/login", Fault::respond(200, R"({"refreshToken":"r","expiresIn":5})"));
    r = login();
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(r.error.starts_with("Failed to parse login response: ")) << r.error;

    r = app().invoke("login", Json{{"email", "a@b.c"}});
    ASSERT_FALSE(r.ok);
    // The one request counted is the unreadable answer above. The offline login went to another
    // address, and the login without a password stopped before sending.
    EXPECT_EQ(requests_to("/api/v1/auth/login"), 1u);  // the missing password never left
    EXPECT_FALSE(std::filesystem::exists(auth_file()));
}

TEST_F(LoginTest, SaveFailuresAfterASuccessfulLogin) {
    // The service accepts the login, but sealing the session for the disk fails.
    protection_->set_failing(true);
    auto r = login();
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(r.error.starts_with("Failed to store tokens: Failed to protect token file: ")) << r.error;
    // The e-mail is recorded only after the tokens are saved, so this failure leaves the
    // configuration without one.
    EXPECT_FALSE(config().last_email.has_value());

    // The configuration cannot be saved: the session stands, the e-mail is not remembered.
    protection_->set_failing(false);
    write_file(launcher_dir() / "config.json" / "x", "");  // a folder where the file belongs
    r = login();
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(r.error.starts_with("Failed to save config: ")) << r.error;
    // Tokens are saved before the configuration, which is why they survive its failure.
    EXPECT_TRUE(store().load_tokens(sample_email()).has_value());
}

TEST_F(LoginTest, TheServiceChecksTheApiKey) {
    // A copy of the usual settings in which only the key differs, so a refusal can come from
    // nothing else.
    app::BuildSettings wrong = settings();
    wrong.api_key = "not-the-key";
    app::BodyTable table = app::default_body_table();
    app::HeadlessApp a(wrong, platform(), std::move(table));
    auto r = a.invoke("login", Json{{"email", sample_email()}, {"password", sample_password()}});
    ASSERT_TRUE(r.ok) << r.error;
    // For login the service's refusal comes back as a result, while the public request below turns
    // the same refusal into an error with status, path and body.
    EXPECT_EQ(r.value["error"], "Invalid API key");
    auto pub = a.invoke("api_get_public", Json{{"path", "/news?type=news"}});
    EXPECT_EQ(pub.error, R"(API 403 on /news?type=news: {"detail":"Invalid API key"})");
}

TEST_F(LoginTest, NullGameUsernameGivesEmptyNames) {
    // The account exists but has no game name; the reply must turn that into empty strings, not
    // null.
    accounts().add_account("nameless@b.c", "pw-nameless", std::nullopt);
    auto r = login("nameless@b.c", "pw-nameless");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.value["success"].get<bool>());
    EXPECT_EQ(r.value["username"], "");
    EXPECT_EQ(r.value["game_username"], "");
    // The game credentials fall back to the e-mail.
    auto creds = app().invoke("get_game_credentials");
    ASSERT_TRUE(creds.ok) << creds.error;
    EXPECT_EQ(creds.value["username"], "nameless@b.c");
}

TEST_F(LoginTest, LogoutEndsTheSessionEvenOffline) {
    login_ok();
    // Read before the logout, because afterwards neither the file nor the app can supply the token
    // to ask the service about.
    auto token = stored().access_token;
    auto r = app().invoke("logout");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.value.is_null());
    EXPECT_EQ(requests_to("/api/v1/auth/logout"), 1u);
    // The service no longer knows the token, so the session ended there too and not only on this
    // machine.
    EXPECT_FALSE(accounts().user_of(token).has_value());
    EXPECT_FALSE(std::filesystem::exists(auth_file()));
    EXPECT_FALSE(config().last_email.has_value());
    // The in-memory copy went too.
    EXPECT_TRUE(app().invoke("get_stored_tokens").value.is_null());
    auto creds = app().invoke("get_game_credentials");
    EXPECT_EQ(creds.error, "No user logged in");

    // A new session is needed, since the first logout removed the saved one.
    login_ok();
    auto offline = make_app("http://127.0.0.1:9/api/v1");
    r = offline->invoke("logout");
    // The request cannot get through, yet logout reports success and still clears the file and the
    // e-mail.
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_FALSE(std::filesystem::exists(auth_file()));
    EXPECT_FALSE(config().last_email.has_value());
}

// A host that accepts and never answers keeps no account command waiting:
// login fails with its network text, the player's name is left out, logout
// still ends the session here, each once the request's limit is up. Each
// request must reach the host within the limit: a try in which one did not
// (a machine too busy to get it there) says nothing of the commands, and the
// next has twice the limit.
TEST_F(LoginTest, SilentHostsRunIntoTheTimeLimit) {
    // Declared outside the attempt so that the checks at the end see the replies of the last try,
    // the one in which the requests all arrived.
    app::Reply named, creds, out, in;
    auto attempt = [&](std::chrono::milliseconds limit) {
        // Stalls and faults left by an earlier try would also hold up the login that prepares this
        // one.
        server_.faults().end_stalls();
        server_.faults().clear();
        // The logout of an earlier try removed the session, so each try signs in again.
        login_ok();
        commands::AuthOptions quick;
        quick.pass_through_timeout = limit;
        auto a = make_app({}, quick);
        // The wait for a reply has to outlast the request limit, or the test would give up before
        // the command could report its own timeout.
        a->reply_timeout = limit + std::chrono::minutes(1);
        // Counts add up over the tries, so each try compares against its own start. They are taken
        // after login_ok, which itself sends a login.
        const std::map<std::string, std::size_t> before = {{"/api/v1/auth/login", requests_to("/api/v1/auth/login")},
                                                           {"/api/v1/auth/me", requests_to("/api/v1/auth/me")},
                                                           {"/api/v1/auth/logout", requests_to("/api/v1/auth/logout")}};
        for (const auto& [path, count] : before)
            server_.faults().on_path(path, Fault::stall(devserver::kMaxStall), devserver::FaultScript::kAlways);

        // The order matters: the first two commands need the session that logout ends, and the
        // login comes last because it needs none.
        named = a->invoke("auto_login");
        creds = a->invoke("get_game_credentials");
        out = a->invoke("logout");
        in = a->invoke("login", Json{{"email", sample_email()}, {"password", sample_password()}});
        // The player's name is asked for twice (the automatic login, then
        // the game credentials), the others once.
        const std::map<std::string, std::size_t> asked = {
            {"/api/v1/auth/login", 1}, {"/api/v1/auth/me", 2}, {"/api/v1/auth/logout", 1}};
        // Reports whether the expected requests arrived, not whether the replies are right. For
        // example, if the name had been asked for 3 times before, the count must now be 5.
        return std::all_of(before.begin(), before.end(),
                           [&](const auto& b) { return requests_to(b.first) == b.second + asked.at(b.first); });
    };
    // The first try allows 300 milliseconds for a request, and a second one would allow 600.
    ASSERT_TRUE(testing_support::with_growing_limit(std::chrono::milliseconds(300), attempt,
                                                    std::chrono::seconds(40)))
        << "a request never reached the host";
    server_.faults().end_stalls();

    ASSERT_TRUE(named.ok) << named.error;
    // The token itself is still valid, so the missing name does not undo the restore.
    EXPECT_EQ(named.value["success"], true);
    EXPECT_EQ(named.value["username"], "");
    ASSERT_TRUE(creds.ok) << creds.error;
    // Without an answer about the player, the e-mail takes the place of the game name.
    EXPECT_EQ(creds.value["username"], sample_email());
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_FALSE(std::filesystem::exists(auth_file()));
    ASSERT_FALSE(in.ok);
    EXPECT_TRUE(in.error.starts_with("Network error: Timeout was reached")) << in.error;
}

TEST_F(LoginTest, LogoutEndsASessionThatWasNotRememberedAtTheService) {
    auto r = app().invoke("login", json::Json{{"email", sample_email()}, {"password", sample_password()},
                                             {"rememberMe", false}});
    ASSERT_TRUE(r.ok && r.value["success"].get<bool>()) << r.error << r.value.dump();
    // This session is not on disk, so the token has to come from the running app.
    auto token = app().invoke("get_stored_tokens").value["accessToken"].get<std::string>();
    ASSERT_TRUE(accounts().user_of(token).has_value());

    r = app().invoke("logout");
    ASSERT_TRUE(r.ok) << r.error;
    // Logout has to use the session held in memory; looking only for a file, it would find nothing
    // to end at the service.
    EXPECT_EQ(requests_to("/api/v1/auth/logout"), 1u);
    EXPECT_FALSE(accounts().user_of(token).has_value());
    EXPECT_TRUE(app().invoke("get_stored_tokens").value.is_null());
}

TEST_F(LoginTest, LogoutWithoutARememberedEmailLeavesAnotherAccountsFile) {
    // The file belongs to another account, and the configuration has no e-mail that would lead
    // logout to it.
    ASSERT_TRUE(store().save_tokens("other@b.c", {"a-1234", "r-1234", 1, std::nullopt}).ok());
    auto r = app().invoke("logout");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(std::filesystem::exists(auth_file()));
    // With no session of its own to end, logout sends nothing and still succeeds.
    EXPECT_EQ(requests_to("/api/v1/auth/logout"), 0u);
}

TEST_F(LoginTest, GameCredentialsWithoutPasswordOrUsableSession) {
    set_config([] {
        auto c = services::default_launcher_config();
        // Set by hand because no login runs through the app here; it ties the app to the session
        // saved below.
        c.last_email = "player@corvantis.test";
        return c;
    }());
    // A live token issued by the service, saved without a game password.
    auto issued = accounts().login(sample_email(), sample_password());
    ASSERT_TRUE(store()
                    .save_tokens(sample_email(), {issued.tokens.access_token, issued.tokens.refresh_token,
                                                  services::account::now_unix_seconds() + 3600, std::nullopt})
                    .ok());
    auto creds = app().invoke("get_game_credentials");
    ASSERT_TRUE(creds.ok) << creds.error;
    // A missing game password is an empty string in the reply, not an error.
    EXPECT_EQ(creds.value.dump(), Json({{"username", "Adventurer"}, {"password", ""}}).dump());

    // The token is still good and only the lookup of the name fails, so the command falls back to
    // the e-mail.
    server_.faults().on_path("/api/v1/auth/me", Fault::respond(500, "down"));
    creds = app().invoke("get_game_credentials");
    ASSERT_TRUE(creds.ok) << creds.error;
    EXPECT_EQ(creds.value["username"], sample_email());

    // Expired, and the renewal is refused.
    ASSERT_TRUE(store().save_tokens(sample_email(), {"gone-1234", "gone-5678", 1, std::nullopt}).ok());
    creds = app().invoke("get_game_credentials");
    EXPECT_FALSE(creds.ok);
    EXPECT_EQ(creds.error, "Session expired — please log in again.");
    auto st = app().invoke("get_stored_tokens");
    ASSERT_TRUE(st.ok) << st.error;
    // After the refused renewal there is no session left to report: the answer is null, not an
    // error.
    EXPECT_TRUE(st.value.is_null());
}

}  // namespace
}  // namespace cvx::testing

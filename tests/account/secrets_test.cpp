// No password, token or token-file content in a log record or an error text.
#include "account/account_fixture.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "support/http_test_server.hpp"

namespace cvx::testing {
namespace {

using devserver::Fault;
using json::Json;
using test::HttpExchange;
using test::HttpReply;
using test::HttpTestServer;

// Installs a logger at Trace level with a capturing sink for the length of a test. A test gathers
// its secrets and the error texts it got back as it goes and passes both to expect_clean at the
// end, when sink_ holds the lines of the whole run.
class SecretsTest : public AccountTest {
protected:
    SecretsTest() : sink_(std::make_shared<log::CaptureSink>()) {
        auto logger = std::make_shared<log::Logger>(log::Level::Trace);
        logger->add_sink(sink_);
        log::install(logger);
    }
    // Derived destructors run first, so the capturing logger is gone before the base fixture is
    // torn down and doesn't carry over into the next test.
    ~SecretsTest() override { log::install(nullptr); }

    void expect_clean(const std::vector<std::string>& secrets, const std::vector<std::string>& texts) {
        for (const auto& secret : secrets) {
            // An empty secret would be found at position 0 of any text, and one of a few letters
            // could match by chance. The assertion leaves this function only, not the calling
            // test.
            ASSERT_GE(secret.size(), 4u);
            for (const auto& line : sink_->lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
            for (const auto& text : texts) EXPECT_EQ(text.find(secret), std::string::npos) << text;
        }
    }

    std::shared_ptr<log::CaptureSink> sink_;
};

TEST_F(SecretsTest, SessionLifecycleLeavesNoSecretInLogsOrErrors) {
    std::vector<std::string> secrets{sample_password()};
    std::vector<std::string> texts;
    // Tokens issued now live 60 seconds, short enough for auto_login to renew them at once. The
    // lifetime goes back to 3600 before that call, so the renewed pair lasts for the requests
    // after it.
    accounts().set_token_lifetime(60);
    login_ok();
    // Copied before the renewal replaces the stored record, so the retired pair is searched for as
    // well as the new one.
    auto first = stored();
    secrets.insert(secrets.end(), {first.access_token, first.refresh_token});
    secrets.push_back(files::read_all(auth_file()).value());
    accounts().set_token_lifetime(3600);

    auto r = make_app()->invoke("auto_login");  // renews
    ASSERT_TRUE(r.ok) << r.error;
    auto renewed = stored();
    secrets.insert(secrets.end(), {renewed.access_token, renewed.refresh_token});
    for (const char* path : {"/characters", "/characters/1001/summary", "/nope"})
        texts.push_back(app().invoke("api_get", Json{{"path", path}}).error);
    server_.faults().on_path("/api/v1/characters", Fault::respond(500, "broken"));
    texts.push_back(app().invoke("api_get", Json{{"path", "/characters"}}).error);
    ASSERT_TRUE(app().invoke("logout").ok);
    // A refused login is an ok reply with the error inside its value, so the whole value is dumped
    // instead of taking the reply's error.
    texts.push_back(login(sample_email(), "wrong-password-1").value.dump());
    expect_clean(secrets, texts);
}

TEST_F(SecretsTest, EchoedSecretsAreRedactedFromErrorTexts) {
    HttpTestServer echo;
    // Sends back body and headers alike, so a secret returns in the error text whichever of the
    // two carried it.
    auto echo_request = [](const HttpExchange& e) {
        std::string all = e.body;
        for (const auto& [k, v] : e.headers) all += " " + k + ": " + v;
        return all;
    };
    echo.on("/api/v1/auth/login", [&](const HttpExchange& e) { return HttpReply::text(500, "", echo_request(e)); });
    echo.on("/api/v1/auth/refresh", [&](const HttpExchange& e) { return HttpReply::text(401, "", echo_request(e)); });
    echo.on("/api/v1/x", [&](const HttpExchange& e) { return HttpReply::text(418, "", echo_request(e)); });
    auto a = make_app(echo.url("/api/v1"));

    auto r = a->invoke("login", Json{{"email", "p@b.c"}, {"password", "hunter2-secret"}});
    ASSERT_TRUE(r.ok) << r.error;
    std::string refused = r.value["error"].get<std::string>();
    EXPECT_TRUE(refused.starts_with("Login failed (500): ")) << refused;

    auto c = services::default_launcher_config();
    c.last_email = "p@b.c";
    set_config(c);
    // An expiry of 1 is long past, so the api_get below must refresh first and gets the 401 echo;
    // /x isn't reached yet.
    ASSERT_TRUE(store().save_tokens("p@b.c", {"old-access-token", "old-refresh-token", 1, "hunter2-secret"}).ok());
    auto refresh = a->invoke("api_get", Json{{"path", "/x"}});
    EXPECT_TRUE(refresh.error.starts_with("Token refresh failed (401): ")) << refresh.error;

    // With an hour left no refresh is needed, and the request itself reaches /x and its 418 echo.
    ASSERT_TRUE(store()
                    .save_tokens("p@b.c", {"live-access-token", "live-refresh-token",
                                           services::account::now_unix_seconds() + 3600, std::nullopt})
                    .ok());
    auto get = a->invoke("api_get", Json{{"path", "/x"}});
    EXPECT_TRUE(get.error.starts_with("API 418 on /x: ")) << get.error;
    auto post = a->invoke("api_post", Json{{"path", "/x"}, {"body", Json::object()}});
    EXPECT_TRUE(post.error.starts_with("API 418 on /x: ")) << post.error;
    // A text that dropped the echo would hold no secret either; the marker shows that something
    // was masked.
    EXPECT_NE(post.error.find("[redacted]"), std::string::npos) << post.error;

    expect_clean({"hunter2-secret", "old-access-token", "old-refresh-token", "live-access-token", "live-refresh-token"},
                 {refused, refresh.error, get.error, post.error});
}

}  // namespace
}  // namespace cvx::testing

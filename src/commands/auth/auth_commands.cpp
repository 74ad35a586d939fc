/*
 * Signs the player in and out and hands out the access token and the game credentials. All
 * commands but login start from the remembered e-mail, which leads to the tokens in the store or
 * in the cache of the shared TokenSession. A sign-in fills both places, or only the cache when it
 * is not to be remembered, and saves the e-mail last. A sign-in the service refuses is a normal
 * result with success false, while failed requests, reads and writes are errors. The same
 * TokenSession is handed on to the pass-through commands.
 */
#include "commands/auth/auth_commands.hpp"

#include <fmt/format.h>

#include "commands/auth/account_env.hpp"
#include "commands/auth/api_commands.hpp"
#include "services/account/account_jobs.hpp"

namespace cvx::commands {

namespace {

using json::Json;
using services::account::StoredTokens;
namespace account = services::account;

// The bounds of one account request: a host that accepts and never answers,
// or trickles, cannot keep a sign-in, the automatic one at start or a sign-out
// waiting for ever.
struct RequestLimits {
    std::chrono::milliseconds total;
    std::chrono::milliseconds connect;

    Result<std::unique_ptr<http::Client>> client(const account::AccountEnv& env) const {
        return env.endpoint.client(total, connect);
    }
};

struct LoginResponse {
    std::string access_token;
    std::string refresh_token;
    std::uint64_t expires_in = 0;
    std::optional<std::string> game_username;
};

// Throws json::ReadError when a required field cannot be read; login catches it and turns it into
// its own error text. A missing gameUsername is no failure.
LoginResponse read_login_response(std::string_view body) {
    json::Json v = json::parse_or_throw(body);
    json::RecordReader r(v, "LoginResponse", 4);
    LoginResponse out;
    out.access_token = r.required<std::string>("accessToken");
    out.refresh_token = r.required<std::string>("refreshToken");
    out.expires_in = r.required<std::uint64_t>("expiresIn");
    out.game_username = r.optional<std::optional<std::string>>("gameUsername", std::nullopt);
    r.finish();
    return out;
}

// The current user's game name; none when the request or its reply fails.
std::optional<std::string> fetch_game_username(const account::AccountEnv& env, const RequestLimits& limits,
                                               const std::string& access_token) {
    auto client = limits.client(env);
    if (!client) return std::nullopt;
    http::Request req = env.endpoint.request("GET", "/auth/me");
    req.headers.emplace_back("Authorization", fmt::format("Bearer {}", access_token));
    auto reply = (*client)->send(req);
    if (!reply || reply->status < 200 || reply->status > 299) return std::nullopt;
    try {
        json::Json v = json::parse_or_throw(reply->body);
        json::RecordReader r(v, "MeResponse", 2);
        auto name = r.optional<std::optional<std::string>>("gameUsername", std::nullopt);
        (void)r.optional<std::optional<std::string>>("email", std::nullopt);
        r.finish();
        return name;
    } catch (const json::ReadError&) {
        return std::nullopt;
    }
}

// The one name goes out under both username and game_username. The error is a text only for a
// refused sign-in and null otherwise.
Json login_result(bool success, const std::string& username, const std::string& email, Json error) {
    Json v = Json::object();
    v["success"] = success;
    v["username"] = username;
    v["game_username"] = username;
    v["email"] = email;
    v["error"] = std::move(error);
    return v;
}

Json refused(std::string reason) { return login_result(false, "", "", Json(std::move(reason))); }
// Success is false here as it is for a refusal; the null error is what tells the page that nothing
// went wrong and there is just no session.
Json no_session() { return login_result(false, "", "", nullptr); }

// Only a 403 can show the service's own words, taken from a string named detail; without one it
// reads "Access denied." A 500 with the body "down" gives "Login failed (500): down".
std::string refusal_reason(long status, const std::string& body) {
    if (status == 403) {
        auto v = json::parse_strict(body);
        if (v && v->is_object()) {
            auto it = v->find("detail");
            if (it != v->end() && it->is_string()) return it->get<std::string>();
        }
        return "Access denied.";
    }
    if (status == 401) return "Invalid email or password.";
    return fmt::format("Login failed ({}): {}", status, body);
}

Result<Json> login(app::CommandContext& ctx, account::TokenSession& session, const RequestLimits& limits,
                   const std::string& email, const std::string& password, bool remember_me) {
    auto env = auth::account_env(ctx);
    // A reply or an error text might repeat what was sent, so the password is taken out of each
    // text built from them.
    auto hide = [&](std::string text) { return account::redact(std::move(text), {password}); };

    auto client = limits.client(env);
    if (!client) return err(hide(fmt::format("Network error: {}", client.error())));
    http::Request req = env.endpoint.request("POST", "/auth/login");
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = json::dump_compact(Json{{"email", email}, {"password", password}});
    auto reply = (*client)->send(req);
    if (!reply) return err(hide(fmt::format("Network error: {}", reply.error())));
    if (reply->status < 200 || reply->status > 299) return refused(hide(refusal_reason(reply->status, reply->body)));

    LoginResponse response;
    try {
        response = read_login_response(reply->body);
    } catch (const json::ReadError& e) {
        return err(hide(fmt::format("Failed to parse login response: {}", e.what())));
    }
    // The password is kept in the record with the tokens, as get_game_credentials has no other
    // source for it.
    StoredTokens tokens{response.access_token, response.refresh_token,
                        account::expiry_after(response.expires_in), password};

    if (remember_me) {
        auto saved = account::save_tokens_blocking(env.runtime, env.store, email, tokens);
        if (!saved) return err(saved.error());
        if (!*saved) return err(fmt::format("Failed to store tokens: {}", saved->error()));
        // The cache is set only after the record is stored, so a failed save does not leave a
        // cached session that the store lacks.
        session.cache().set(email, tokens);
    } else {
        // "Remember me" unticked: the session lives in memory for this run
        // only, and a session remembered earlier must not come back either.
        if (auto deleted = account::delete_tokens_blocking(env.runtime, env.store, email); !deleted)
            return err(deleted.error());
        // The memory-only mark matters to logout, which looks for such a session in the cache when
        // the store has no record.
        session.cache().set_memory_only(email, tokens);
    }

    // The e-mail is saved even when the player is not to be remembered, because the later commands
    // find the session by it. The flag saved beside it is what stops auto_login from using it.
    auto remembered =
        account::save_last_email_blocking(env.runtime, auth::launcher_folder(ctx), email, remember_me);
    if (!remembered) return err(remembered.error());
    if (!*remembered) return err(fmt::format("Failed to save config: {}", remembered->error()));

    return login_result(true, response.game_username.value_or(""), email, nullptr);
}

Result<Json> auto_login(app::CommandContext& ctx, account::TokenSession& session, const RequestLimits& limits) {
    auto env = auth::account_env(ctx);
    auto remembered = account::load_remembered_login_blocking(env.runtime, auth::launcher_folder(ctx));
    if (!remembered) return err(remembered.error());
    if (!remembered->remember_me || !remembered->last_email) return no_session();
    const std::string email = *remembered->last_email;

    // The record is read from the store and not from the cache, so the renewal check has to be
    // made here.
    auto stored = account::load_tokens_blocking(env.runtime, env.store, email);
    if (!stored) return err(stored.error());
    if (!*stored) return no_session();
    StoredTokens record = std::move(**stored);

    if (account::needs_renewal(record, account::now_unix_seconds())) {
        // Three outcomes: new tokens replace the record, a rejection deletes it, and any other
        // failure goes on with the old one. Offline, with an expired token, the answer is
        // therefore success true with an empty username.
        auto renewed = session.refresh_tokens(env, email, record);
        if (renewed.tokens) {
            record = std::move(*renewed.tokens);
        } else if (renewed.failure && renewed.failure->rejected) {
            // Only the service's refusal ends the session. Offline, or with the
            // service failing, the record stays and is renewed on a later use.
            (void)account::delete_tokens_blocking(env.runtime, env.store, email);
            return no_session();
        }
    }

    std::string name = fetch_game_username(env, limits, record.access_token).value_or("");
    return login_result(true, name, email, nullptr);
}

// The order matters: the tokens are read first, because ending the session at the service needs
// one of them, and the e-mail is cleared last, because the stored record is found by it. Should
// the deletion fail, the e-mail is still there for another attempt.
Result<Json> logout(app::CommandContext& ctx, account::TokenSession& session, const RequestLimits& limits) {
    auto env = auth::account_env(ctx);
    const auto folder = auth::launcher_folder(ctx);
    auto remembered = account::load_remembered_tokens_blocking(env.runtime, folder, env.store);
    if (!remembered) return err(remembered.error());

    // A session the player asked not to be remembered has no record on disk;
    // it is ended at the service all the same.
    std::optional<account::StoredTokens> ending = remembered->tokens;
    // This has to come before the cache is cleared below, as the cache holds the only copy of such
    // a session.
    if (!ending && remembered->last_email && session.cache().is_memory_only(*remembered->last_email))
        ending = session.cache().get(*remembered->last_email);
    if (ending) {
        // Telling the service is a best effort: without a client, or with the request failing, the
        // local sign-out goes on all the same.
        auto client = limits.client(env);
        if (client) {
            http::Request req = env.endpoint.request("POST", "/auth/logout");
            req.headers.emplace_back("Authorization", fmt::format("Bearer {}", ending->access_token));
            (void)(*client)->send(req);
        }
    }
    session.cache().clear();

    auto deleted = account::delete_tokens_if_any_blocking(env.runtime, env.store, remembered->last_email);
    if (!deleted) return err(deleted.error());
    auto cleared = account::clear_last_email_blocking(env.runtime, folder);
    if (!cleared) return err(cleared.error());
    if (!*cleared) return err(fmt::format("Failed to update config: {}", cleared->error()));
    return Json(nullptr);
}

// No remembered e-mail and no usable token both answer null; only a failed read of the config is
// an error.
Result<Json> get_stored_tokens(app::CommandContext& ctx, account::TokenSession& session) {
    auto env = auth::account_env(ctx);
    auto email = account::load_last_email_blocking(env.runtime, auth::launcher_folder(ctx));
    if (!email) return err(email.error());
    if (!*email) return Json(nullptr);
    auto tokens = session.get_valid_access_token(env, **email);
    if (!tokens) return Json(nullptr);
    return Json{{"accessToken", tokens->access_token}};
}

Result<Json> get_game_credentials(app::CommandContext& ctx, account::TokenSession& session,
                                  const RequestLimits& limits) {
    auto env = auth::account_env(ctx);
    auto email = account::load_last_email_blocking(env.runtime, auth::launcher_folder(ctx));
    if (!email) return err(email.error());
    if (!*email) return err("No user logged in");
    auto tokens = session.get_valid_access_token(env, **email);
    if (!tokens) return err("Session expired — please log in again.");
    // When the name lookup fails or finds none, the e-mail serves as the user name. A record
    // without a game password gives an empty one, not an error.
    std::string username = fetch_game_username(env, limits, tokens->access_token).value_or(**email);
    Json v = Json::object();
    v["username"] = username;
    v["password"] = tokens->game_password.value_or("");
    return v;
}

}  // namespace

bool is_service_path(std::string_view path) {
    if (!path.starts_with('/')) return false;
    if (path.find_first_of("\r\n#@") != std::string_view::npos) return false;
    // The HTTP client resolves dot segments of the path, never of the query.
    std::string_view segments = path.substr(0, path.find('?'));
    // Compares whole segments: "/a/../b" gives "", "a" and then "..", which is refused, while
    // "/a..b" is one segment, "a..b", and passes. The last segment has no slash after it; it is
    // compared before npos ends the loop.
    for (std::size_t pos = 0; pos != std::string_view::npos;) {
        std::size_t next = segments.find('/', pos);
        if (segments.substr(pos, next == std::string_view::npos ? next : next - pos) == "..") return false;
        pos = next == std::string_view::npos ? next : next + 1;
    }
    return true;
}

void register_auth_commands(app::BodyTable& table, AuthOptions options) {
    // One session for all the commands: tokens that a pass-through call renews are then held by
    // the same object that login and logout work on. The commands share its ownership, so it
    // outlives this function.
    auto session = std::make_shared<account::TokenSession>(options.refresh_timeout);
    const RequestLimits limits{options.pass_through_timeout, options.pass_through_connect_timeout};
    table.set("login", [session, limits](app::CommandContext& ctx, const app::Args& args) {
        // A call without rememberMe counts as one that wants to be remembered.
        return login(ctx, *session, limits, args.string("email"), args.string("password"),
                     args.optional_boolean("rememberMe").value_or(true));
    });
    table.set("auto_login", [session, limits](app::CommandContext& ctx, const app::Args&) {
        return auto_login(ctx, *session, limits);
    });
    table.set("logout",
              [session, limits](app::CommandContext& ctx, const app::Args&) { return logout(ctx, *session, limits); });
    table.set("get_stored_tokens",
              [session](app::CommandContext& ctx, const app::Args&) { return get_stored_tokens(ctx, *session); });
    table.set("get_game_credentials", [session, limits](app::CommandContext& ctx, const app::Args&) {
        return get_game_credentials(ctx, *session, limits);
    });
    auth::register_api_commands(table, session, options);
}

}  // namespace cvx::commands

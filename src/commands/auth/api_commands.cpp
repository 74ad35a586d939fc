/*
 * Carries one request of the page to the service's REST API and hands back the JSON of the reply.
 * The authenticated commands check the path, find the remembered e-mail and its token, and send
 * through send_authenticated, which may put a renewed token into Session along the way. The reply
 * readers take the token from Session after the send, so the one they redact is the one last used.
 * The public command skips the session and sends no bearer token. The TokenSession is shared with
 * the account commands through the pointer given at registration.
 */
#include "commands/auth/api_commands.hpp"

#include <fmt/format.h>

#include "commands/auth/account_env.hpp"
#include "commands/auth/auth_commands.hpp"
#include "core/log.hpp"
#include "services/account/account_jobs.hpp"

namespace cvx::commands::auth {

namespace {

using json::Json;

bool success(long status) { return status >= 200 && status <= 299; }

// The reply's body goes into the text as it came and might repeat the token, so redaction runs
// over the finished text.
std::string api_error(long status, const std::string& path, const std::string& body, std::string_view token) {
    return services::account::redact(fmt::format("API {} on {}: {}", status, path, body), {token});
}

// The remembered e-mail and its usable token, or the command's error text.
struct Session {
    std::string email;
    services::account::StoredTokens tokens;
};
// Three failures stay apart: the config read's own error, the caller's no_email_text when no
// e-mail is remembered, and the token session's error. The e-mail is an optional inside a Result,
// hence the two checks and the double dereference.
Result<Session> session_for_request(const services::account::AccountEnv& env, app::CommandContext& ctx,
                                    services::account::TokenSession& session, std::string_view no_email_text) {
    auto email = services::account::load_last_email_blocking(env.runtime, launcher_folder(ctx));
    if (!email) return err(email.error());
    if (!*email) return err(std::string(no_email_text));
    auto tokens = session.get_valid_access_token(env, **email);
    if (!tokens) return err(tokens.error());
    return Session{**email, std::move(*tokens)};
}

// A reply with any status is a success here; only a send that got no reply is an error. The
// request is taken by value because the header is appended to it: a retry starts again from the
// caller's request, without the old Authorization header.
Result<http::Response> send(http::Client& client, http::Request req, const std::string& path,
                            std::optional<std::string_view> token) {
    if (token) req.headers.emplace_back("Authorization", fmt::format("Bearer {}", *token));
    auto reply = client.send(req);
    if (!reply)
        return err(services::account::redact(fmt::format("Network error on {}: {}", path, reply.error()),
                                             {token.value_or("")}));
    return std::move(*reply);
}

// Sends an authenticated request. The service refusing a token it should
// still take gets one renewal and one more try; should that not cure it, the
// session is over: its tokens are dropped and the player is asked to sign in
// again, whichever of the three commands met the refusal, rather than shown
// the refusal as if the data were missing or the change had failed.
Result<http::Response> send_authenticated(const services::account::AccountEnv& env,
                                          services::account::TokenSession& session, Session& s, http::Client& client,
                                          const http::Request& req, const std::string& path) {
    auto reply = send(client, req, path, s.tokens.access_token);
    // Every status but 401 goes back as it is, so a 403 or a 500 reaches the reply readers without
    // a renewal.
    if (!reply || reply->status != 401) return reply;
    const auto session_over = [&]() -> Result<http::Response> {
        if (auto ended = session.end_session(env, s.email); !ended)
            log::warn("app_lib::commands::auth", "Could not forget the refused session: {}", ended.error());
        return err(std::string(kSessionExpiredText));
    };
    auto renewed = session.renew_after_refusal(env, s.email, s.tokens.access_token);
    // A renewal may report a failure and still bring tokens; the retry then goes ahead with them.
    // Only a failure without tokens stops here.
    if (renewed.failure && !renewed.tokens) {
        if (renewed.failure->rejected) return session_over();
        // No answer from the service: the session may still be good.
        return err(renewed.failure->text);
    }
    // The Session belongs to the caller, which reads the token from it again when it redacts the
    // reply.
    s.tokens = std::move(*renewed.tokens);
    reply = send(client, req, path, s.tokens.access_token);
    // There is no loop: one call sends the request at most twice.
    if (reply && reply->status == 401) return session_over();
    return reply;
}

Result<Json> read_json_reply(const http::Response& reply, const std::string& path, std::string_view token) {
    // The status is checked before the body is parsed, so an error page that is not JSON is
    // reported with its status and not as a parse failure.
    if (!success(reply.status)) return err(api_error(reply.status, path, reply.body, token));
    auto value = json::parse_strict(reply.body);
    if (!value)
        return err(services::account::redact(fmt::format("Failed to parse response from {}: {}", path, value.error()),
                                             {token}));
    return std::move(*value);
}

// Replies of api_post and api_delete: an empty body is {}.
Result<Json> read_change_reply(const http::Response& reply, const std::string& path, std::string_view token) {
    // This comes before the test for an empty body: a 204 without a body gives {}, an empty 500
    // stays an error.
    if (!success(reply.status)) return err(api_error(reply.status, path, reply.body, token));
    if (reply.body.empty()) return Json::object();
    auto value = json::parse_strict(reply.body);
    if (!value) return err(services::account::redact(fmt::format("Parse error: {}", value.error()), {token}));
    return std::move(*value);
}

struct Limits {
    std::chrono::milliseconds total;
    std::chrono::milliseconds connect;
};

Result<Json> api_get(app::CommandContext& ctx, services::account::TokenSession& session, const Limits& limits,
                     const std::string& path) {
    // The path is checked before the token is looked up, so a refused path costs neither a config
    // read nor a renewal.
    if (!is_service_path(path)) return err(std::string(kInvalidPathText));
    auto env = account_env(ctx);
    auto s = session_for_request(env, ctx, session, "Not authenticated — no stored email");
    if (!s) return err(s.error());

    auto client = env.endpoint.client(limits.total, limits.connect);
    if (!client) return err(fmt::format("Network error on {}: {}", path, client.error()));
    auto reply = send_authenticated(env, session, *s, **client, env.endpoint.request("GET", path), path);
    if (!reply) return err(reply.error());
    return read_json_reply(*reply, path, s->tokens.access_token);
}

// No AccountEnv is built, so neither the token store nor the session is touched and the call needs
// no signed-in player.
Result<Json> api_get_public(app::CommandContext& ctx, const Limits& limits, const std::string& path) {
    if (!is_service_path(path)) return err(std::string(kInvalidPathText));
    services::account::ServiceEndpoint endpoint{ctx.settings.api_base, ctx.settings.api_key, ctx.settings.ca_file};
    auto client = endpoint.client(limits.total, limits.connect);
    if (!client) return err(fmt::format("Network error on {}: {}", path, client.error()));
    auto reply = send(**client, endpoint.request("GET", path), path, std::nullopt);
    if (!reply) return err(reply.error());
    return read_json_reply(*reply, path, {});
}

// A null body, as api_delete passes, leaves the request without both Content-Type and content.
Result<Json> api_change(app::CommandContext& ctx, services::account::TokenSession& session, const Limits& limits,
                        const std::string& method, const std::string& path, const Json* body) {
    if (!is_service_path(path)) return err(std::string(kInvalidPathText));
    auto env = account_env(ctx);
    auto s = session_for_request(env, ctx, session, "Not logged in");
    if (!s) return err(s.error());

    auto client = env.endpoint.client(limits.total, limits.connect);
    if (!client) return err(fmt::format("Network error on {}: {}", path, client.error()));
    http::Request req = env.endpoint.request(method, path);
    if (body) {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = json::dump_compact(*body);
    }
    // A request refused for its token was not carried out: sending it once
    // more with a renewed one changes nothing twice.
    auto reply = send_authenticated(env, session, *s, **client, req, path);
    if (!reply) return err(reply.error());
    return read_change_reply(*reply, path, s->tokens.access_token);
}

}  // namespace

void register_api_commands(app::BodyTable& table, std::shared_ptr<services::account::TokenSession> session,
                           const AuthOptions& options) {
    // The options are a reference that need not outlive this call, so the limits are copied here
    // and then into each command. The session is captured as a shared pointer and lives as long as
    // a command that uses it.
    const Limits limits{options.pass_through_timeout, options.pass_through_connect_timeout};
    table.set("api_get", [session, limits](app::CommandContext& ctx, const app::Args& args) {
        return api_get(ctx, *session, limits, args.string("path"));
    });
    table.set("api_get_public", [limits](app::CommandContext& ctx, const app::Args& args) {
        return api_get_public(ctx, limits, args.string("path"));
    });
    table.set("api_post", [session, limits](app::CommandContext& ctx, const app::Args& args) {
        // The body is passed by address to tell it from none; it is used only while this call
        // runs.
        return api_change(ctx, *session, limits, "POST", args.string("path"), &args.json("body"));
    });
    table.set("api_delete", [session, limits](app::CommandContext& ctx, const app::Args& args) {
        return api_change(ctx, *session, limits, "DELETE", args.string("path"), nullptr);
    });
}

}  // namespace cvx::commands::auth

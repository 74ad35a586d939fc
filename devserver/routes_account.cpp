// Accounts, news, the chat invite and the characters: the paths that the
// account and pass-through commands reach. Every one wants the launcher's
// X-API-Key; all but news and the chat invite also a live bearer token.
#include <charconv>
#include <map>
#include <mutex>

#include "devserver/accounts.hpp"
#include "devserver/routes.hpp"
#include "devserver/server.hpp"

namespace cvx::devserver {

namespace {

using J = nlohmann::ordered_json;

// Guards g_directories, which register_account_routes writes and accounts() reads.
std::mutex g_directories_mu;
// Keyed by the server's address, so that accounts() hands out the very directory the route
// handlers of that server work on.
std::map<const Server*, std::shared_ptr<AccountDirectory>> g_directories;

Response detail(int status, std::string_view text) { return Response::json(status, J{{"detail", text}}); }
Response no_content() { return Response::text(204, "", "application/json"); }

// A request without the header fails in the same way as one with a wrong key.
bool api_key_ok(const Server& server, const Request& req) {
    auto key = req.header("x-api-key");
    return key && *key == server.api_key();
}

// The scheme must be spelled exactly "Bearer" with one blank after it; 7 is the length of that
// prefix. "Bearer abc" gives "abc", while "bearer abc" gives nothing.
std::optional<std::string> bearer(const Request& req) {
    auto h = req.header("authorization");
    if (!h || !h->starts_with("Bearer ")) return std::nullopt;
    return std::string(h->substr(7));
}

std::optional<J> json_body(const Request& req) {
    // The false turns off exceptions, so malformed text comes back as a discarded value. Valid
    // JSON that is no object, such as an array, is turned down too, because the callers look up
    // members by name.
    J v = J::parse(req.body, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    return v;
}

// A missing member, a null and a value of another type all give nullopt, so callers need one check
// for all of them.
std::optional<std::string> string_member(const J& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::int64_t> number(std::string_view text) {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be a number that fits: "12a", an empty text and an overflowing value are
    // refused, while "-5" passes.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// Returns the first match as it stands in the query, without percent-decoding. A missing key and
// an empty value both give an empty string.
std::string query_value(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // The "=" must follow the key directly, so that "type" does not match "typeface=x".
        if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=')
            return std::string(pair.substr(key.size() + 1));
        // The last pair has no "&" after it. Without this break, npos + 1 would wrap to 0, nothing
        // would be removed and the loop would never end.
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

// Shared by login and refresh, so both answer with the same token members; login adds gameUsername
// to the result.
J tokens_json(const IssuedTokens& t) {
    return J{{"accessToken", t.access_token}, {"refreshToken", t.refresh_token}, {"expiresIn", t.expires_in}};
}

// The news of the sample: one card of each tag colour, Markdown to strip, an
// excerpt that must be cut, and one thumbnail, served by the stand-in itself.
J news_items(const std::string& type, const std::string& api_base) {
    // Only this exact type gets the patch notes; any other value, known or not, falls through to
    // the general cards below.
    if (type == "patch_notes") {
        return J::array({J{{"id", 301},
                           {"type", "patch_notes"},
                           {"title", "Patch 1.0.45"},
                           {"body", "## Changes\n- **Launcher**: peer downloads\n- Fixed _gamepad_ settings"},
                           {"createdAt", "2026-03-05T12:00:00Z"}},
                         J{{"id", 300},
                           {"type", "event"},
                           {"title", "Patch 1.0.44"},
                           {"body", "1. New `Wardrobe 8`\n2. Auction house fixes\n> Thanks for the reports!"},
                           {"createdAt", "2026-02-20T12:00:00Z"}}});
    }
    // The dates do not follow the ids: 102 is newer than 103 and 104. A client that wants the
    // newest first has to sort by createdAt.
    return J::array({J{{"id", 101},
                       {"type", "announcement"},
                       {"title", "Welcome to Corvantis"},
                       {"body", "# Hello\nThe **server** is open. See [the guide](https://corvantis.net/guide)."},
                       {"createdAt", "2026-03-01T09:30:00Z"},
                       {"thumbnailUrl", api_base + "/media/welcome.svg"}},
                     J{{"id", 102},
                       {"type", "maintenance"},
                       {"title", "Weekly maintenance"},
                       {"body", "Servers go down for *one hour* on Tuesday."},
                       {"createdAt", "2026-03-04T06:00:00Z"}},
                     J{{"id", 103},
                       {"type", "event"},
                       {"title", "Spring hunt"},
                       {"body", "Eggs are hidden in every city of Vana'diel. Find them all before the end of the month "
                                "to earn a rare hat, a furnishing for your Mog House and a title."},
                       {"createdAt", "2026-03-02T18:00:00Z"}},
                     J{{"id", 104},
                       {"type", "update"},
                       {"title", "Launcher 1.0.45"},
                       {"body", "Downloads now come from other players too.\n---\nTurn it off under Settings."},
                       {"createdAt", "2026-03-03T12:00:00Z"}}});
}

// The raw strings need their own delimiter because the picture contains )" itself, in
// fill="url(#g)", which would end a plain raw string. The adjacent literals join into one text
// without line breaks.
constexpr std::string_view kWelcomeImage =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="560" height="220" viewBox="0 0 560 220">)svg"
    R"svg(<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">)svg"
    R"svg(<stop offset="0" stop-color="#0e7490"/><stop offset="1" stop-color="#1e1b4b"/></linearGradient></defs>)svg"
    R"svg(<rect width="560" height="220" fill="url(#g)"/>)svg"
    R"svg(<circle cx="450" cy="60" r="34" fill="#f8fafc" opacity="0.85"/>)svg"
    R"svg(<path d="M0 220 L120 120 L200 170 L300 90 L420 180 L560 110 L560 220 Z" fill="#0b1120" opacity="0.8"/>)svg"
    R"svg(</svg>)svg";

}  // namespace

// Null when no account routes were registered for this server. The caller shares ownership, so its
// directory lives on even if the entry is replaced meanwhile.
std::shared_ptr<AccountDirectory> accounts(const Server& server) {
    std::lock_guard lock(g_directories_mu);
    auto it = g_directories.find(&server);
    return it == g_directories.end() ? nullptr : it->second;
}

// Each call makes a new AccountDirectory, enters it in the map and lets the handlers capture it,
// so the routes and accounts() see the same state. The two wrappers below do the access checks,
// and the handlers themselves deal only with the request's content.
void register_account_routes(Server& server) {
    auto dir = std::make_shared<AccountDirectory>();
    {
        std::lock_guard lock(g_directories_mu);
        g_directories[&server] = dir;  // a server made at a reused address replaces the old entry
    }
    // The handlers keep this bare pointer, so the server must outlive every call to them.
    Server* srv = &server;
    const std::string base = "/api/v1";

    // Wraps a handler that needs the API key and, when `user` is set, a live token.
    auto keyed = [srv](auto handler) {
        return [srv, handler](const Request& req) -> Response {
            if (!api_key_ok(*srv, req)) return detail(403, "Invalid API key");
            return handler(req);
        };
    };
    // Checks the key before the token: a request lacking both gets 403, and 401 means that the key
    // was right but the token was missing or unknown to the directory. The handler receives the
    // email found for the token, and the token itself because logout needs it.
    auto authed = [srv, dir](auto handler) {
        return [srv, dir, handler](const Request& req) -> Response {
            if (!api_key_ok(*srv, req)) return detail(403, "Invalid API key");
            auto token = bearer(req);
            auto email = token ? dir->user_of(*token) : std::nullopt;
            if (!email) return detail(401, "Not authenticated");
            return handler(req, *email, *token);
        };
    };

    // A body that is no object or lacks either string gives 422 before the directory is asked.
    server.api().add("POST", base + "/auth/login", keyed([dir](const Request& req) {
        auto body = json_body(req);
        auto email = body ? string_member(*body, "email") : std::nullopt;
        auto password = body ? string_member(*body, "password") : std::nullopt;
        if (!email || !password) return detail(422, "email and password are required");
        auto reply = dir->login(*email, *password);
        // Refused is tested first because it carries its own text; the next line would turn it
        // into a plain 401.
        if (reply.outcome == AccountDirectory::LoginOutcome::Refused) return detail(403, reply.refusal);
        if (reply.outcome != AccountDirectory::LoginOutcome::Ok) return detail(401, "Invalid credentials");
        J out = tokens_json(reply.tokens);
        // The member is present even without a name, as an explicit null.
        out["gameUsername"] = reply.game_username ? J(*reply.game_username) : J(nullptr);
        return Response::json(200, out);
    }));

    // Needs the API key but no bearer token, so a client whose access token has run out can still
    // get a new pair.
    server.api().add("POST", base + "/auth/refresh", keyed([dir](const Request& req) {
        auto body = json_body(req);
        auto token = body ? string_member(*body, "refreshToken") : std::nullopt;
        if (!token) return detail(422, "refreshToken is required");
        auto issued = dir->refresh(*token);
        if (!issued) return detail(401, "Invalid or expired refresh token");
        return Response::json(200, tokens_json(*issued));
    }));

    server.api().add("GET", base + "/auth/me", authed([dir](const Request&, const std::string& email, const std::string&) {
        auto name = dir->game_username(email);
        return Response::json(200, J{{"gameUsername", name ? J(*name) : J(nullptr)}, {"email", email}});
    }));

    server.api().add("POST", base + "/auth/logout",
                     authed([dir](const Request&, const std::string&, const std::string& token) {
                         // Passes on the token that came with this request, not the email.
                         dir->logout(token);
                         return no_content();
                     }));

    server.api().add("GET", base + "/news", keyed([srv](const Request& req) {
        std::string type = query_value(req.query, "type");
        // A missing and an empty type are treated alike, and "news" selects the general cards.
        if (type.empty()) type = "news";
        return Response::json(200, news_items(type, srv->api_base()));
    }));

    // Pictures of the news, loaded by the page as images: no key.
    server.api().add("GET", base + "/media/welcome.svg", [](const Request&) {
        return Response::text(200, std::string(kWelcomeImage), "image/svg+xml");
    });

    server.api().add("GET", base + "/discord/info", keyed([](const Request&) {
        return Response::json(200, J{{"inviteUrl", "https://discord.gg/corvantis-dev"}});
    }));

    server.api().add("GET", base + "/characters",
                     authed([dir](const Request&, const std::string& email, const std::string&) {
                         return Response::json(200, dir->characters(email));
                     }));

    // /characters/{id}/{resource}, /characters/{id}/{friends|blacklist}[/{key}]
    const std::string chars = base + "/characters/";
    // Gives at least one part, even for an empty rest, so the handlers may read parts[0] before
    // they check the count. "7/friends/12" gives three parts and "7/" gives "7" and an empty one.
    // The parts are views into req.rest and must not outlive the request.
    auto split = [](std::string_view rest) {
        std::vector<std::string_view> parts;
        while (true) {
            auto slash = rest.find('/');
            parts.push_back(rest.substr(0, slash));
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
        return parts;
    };
    // The prefix ends in a slash, so the plain /characters path stays with the exact route above.
    server.api().add_prefix("GET", chars,
                            authed([dir, split](const Request& req, const std::string& email, const std::string&) {
                                auto parts = split(req.rest);
                                auto id = number(parts[0]);
                                // Exactly an id and a resource name; a longer path or an id that
                                // is no number ends here.
                                if (parts.size() != 2 || !id) return detail(404, "Not found");
                                auto value = dir->character_resource(email, *id, parts[1]);
                                if (!value) return detail(404, "Character not found");
                                return Response::json(200, *value);
                            }));
    server.api().add_prefix("POST", chars,
                            authed([dir, split](const Request& req, const std::string& email, const std::string&) {
                                auto parts = split(req.rest);
                                auto id = number(parts[0]);
                                // The path is judged before the body, so an unknown list gives 404
                                // even when the name is missing too.
                                if (parts.size() != 2 || !id || (parts[1] != "friends" && parts[1] != "blacklist"))
                                    return detail(404, "Not found");
                                auto body = json_body(req);
                                auto name = body ? string_member(*body, "name") : std::nullopt;
                                if (!name || name->empty()) return detail(422, "name is required");
                                auto entry = dir->add_social(email, *id, parts[1], *name);
                                if (!entry) return detail(404, "Character not found");
                                return Response::json(201, *entry);
                            }));
    server.api().add_prefix("DELETE", chars,
                            authed([dir, split](const Request& req, const std::string& email, const std::string&) {
                                auto parts = split(req.rest);
                                auto id = number(parts[0]);
                                // Only a path of three parts can yield a key: "7/friends/12" gives
                                // id 7 and key 12.
                                auto key = parts.size() == 3 ? number(parts[2]) : std::nullopt;
                                // The order matters: parts[1] is read only once key is set, which
                                // proves that there are three parts. With the tests swapped, a
                                // path of one part would be read past its end.
                                if (!id || !key || (parts[1] != "friends" && parts[1] != "blacklist"))
                                    return detail(404, "Not found");
                                if (!dir->remove_social(email, *id, parts[1], *key)) return detail(404, "Not found");
                                return no_content();
                            }));
}

}  // namespace cvx::devserver

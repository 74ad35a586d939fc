#pragma once
// The account commands (login, automatic login, logout, stored tokens, game
// credentials) and the pass-through commands to the service's REST API.
#include <chrono>
#include <memory>
#include <string_view>

#include "app/registry.hpp"
#include "services/account/tokens.hpp"

namespace cvx::commands {

// A pass-through request that gets no answer within these limits fails with
// its "Network error" text, so that a host that accepts and never answers
// cannot keep the interface's calls waiting for ever. Login, the player's name
// and logout are bound by the same limits.
inline constexpr std::chrono::milliseconds kPassThroughTimeout{30000};
inline constexpr std::chrono::milliseconds kPassThroughConnectTimeout{10000};

struct AuthOptions {
    std::chrono::milliseconds refresh_timeout = services::account::kRefreshTimeout;
    // The whole pass-through (or login, name, logout) request, and its connecting.
    std::chrono::milliseconds pass_through_timeout = kPassThroughTimeout;
    std::chrono::milliseconds pass_through_connect_timeout = kPassThroughConnectTimeout;
};

// One token session (in-memory copy and token gate) per table, that is per
// application.
void register_auth_commands(app::BodyTable& table, AuthOptions options = {});

// A path the pass-through may append to the API base: it starts with "/",
// has no ".." segment before its query, and holds no CR, LF, "#" or "@", so
// that the request (and the bearer token with it) cannot leave the API
// host's REST root. Two dots elsewhere, as in "?q=a..b", are plain text.
bool is_service_path(std::string_view path);
inline constexpr std::string_view kInvalidPathText =
    "Invalid API path: it must start with \"/\" and contain no \"..\" segment, \"#\", \"@\", CR or LF";
// What api_get answers once the service refuses the session for good; the
// page signs the player out on it.
inline constexpr std::string_view kSessionExpiredText = "Session expired — please log in again";

}  // namespace cvx::commands

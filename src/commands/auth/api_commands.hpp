#pragma once
// The pass-through commands: one request to the service's REST API each,
// with the API key and, for the authenticated three, the player's token.
#include <memory>

#include "app/registry.hpp"
#include "commands/auth/auth_commands.hpp"
#include "services/account/tokens.hpp"

namespace cvx::commands::auth {

void register_api_commands(app::BodyTable& table, std::shared_ptr<services::account::TokenSession> session,
                           const AuthOptions& options);

}  // namespace cvx::commands::auth

#pragma once
// What every account and pass-through command builds from its context.
#include <filesystem>

#include "app/command_context.hpp"
#include "services/account/tokens.hpp"

namespace cvx::commands::auth {

std::filesystem::path launcher_folder(const app::CommandContext& ctx);
services::account::AccountEnv account_env(app::CommandContext& ctx);

}  // namespace cvx::commands::auth

/*
 * Turns a command context into what the account commands work with: the launcher's folder, and an
 * environment of endpoint, runtime and token store built anew on each call.
 */
#include "commands/auth/account_env.hpp"

#include "services/launcher_config.hpp"

namespace cvx::commands::auth {

std::filesystem::path launcher_folder(const app::CommandContext& ctx) {
    if (ctx.platform.known_folders) return services::launcher_dir(*ctx.platform.known_folders);
    return std::filesystem::path(".") / "Corvantis" / ".launcher";
}

services::account::AccountEnv account_env(app::CommandContext& ctx) {
    services::account::ServiceEndpoint endpoint{ctx.settings.api_base, ctx.settings.api_key, ctx.settings.ca_file};
    std::shared_ptr<platform::CredentialStore> credentials = ctx.platform.credential_store;
    // Without a platform store each call makes a memory store of its own, so two environments do
    // not share one.
    if (!credentials) credentials = std::make_shared<platform::MemoryCredentialStore>();
    services::account::TokenStore store(services::account::auth_file_path(ctx.platform.known_folders.get()),
                                        std::move(credentials), ctx.platform.data_protection);
    return services::account::AccountEnv{std::move(endpoint), ctx.runtime, std::move(store)};
}

}  // namespace cvx::commands::auth

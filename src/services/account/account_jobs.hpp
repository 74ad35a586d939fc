#pragma once
// The blocking jobs of the account commands: token-store and launcher
// configuration work, each run on the runtime's blocking pool and awaited.
// A job that ends through an unhandled failure gives the blocking-job
// failure text naming it.
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/account/credential_store.hpp"

namespace cvx::services::account {

struct RememberedLogin {
    std::optional<std::string> last_email;
    bool remember_me = true;
};

struct RememberedTokens {
    std::optional<std::string> last_email;
    std::optional<StoredTokens> tokens;
};

Result<RememberedLogin> load_remembered_login_blocking(Runtime& rt, const std::filesystem::path& launcher_dir);
Result<std::optional<std::string>> load_last_email_blocking(Runtime& rt, const std::filesystem::path& launcher_dir);
Result<RememberedTokens> load_remembered_tokens_blocking(Runtime& rt, const std::filesystem::path& launcher_dir,
                                                         const TokenStore& store);
Result<std::optional<StoredTokens>> load_tokens_blocking(Runtime& rt, const TokenStore& store, std::string email);
// The outer result is the job's; the inner one is save_tokens' own.
Result<Status> save_tokens_blocking(Runtime& rt, const TokenStore& store, std::string email, StoredTokens tokens);
Status delete_tokens_blocking(Runtime& rt, const TokenStore& store, std::string email);
Status delete_tokens_if_any_blocking(Runtime& rt, const TokenStore& store, std::optional<std::string> email);
// Remembers the e-mail and whether the session may outlive this run. The
// inner result is the configuration saver's.
Result<Status> save_last_email_blocking(Runtime& rt, const std::filesystem::path& launcher_dir, std::string email,
                                        bool remember_me);
Result<Status> clear_last_email_blocking(Runtime& rt, const std::filesystem::path& launcher_dir);

}  // namespace cvx::services::account

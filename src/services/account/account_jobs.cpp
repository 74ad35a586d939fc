/*
 * Wraps each token-store or configuration operation in a lambda and hands it to run_blocking under
 * the function's own name. The lambdas own copies of the folder, e-mail, tokens and store, so none
 * of them refers to the caller's arguments; a copied TokenStore still shares its credential store
 * and data protection with the original through shared pointers. Configuration changes load the
 * current settings, alter them and save the whole again.
 */
#include "services/account/account_jobs.hpp"

#include "services/launcher_config.hpp"

namespace cvx::services::account {

Result<RememberedLogin> load_remembered_login_blocking(Runtime& rt, const std::filesystem::path& launcher_dir) {
    return rt.run_blocking("load_remembered_login_blocking", [launcher_dir] {
        LauncherConfig config = load_launcher_config(launcher_dir);
        return RememberedLogin{config.last_email, config.remember_me};
    });
}

Result<std::optional<std::string>> load_last_email_blocking(Runtime& rt, const std::filesystem::path& launcher_dir) {
    return rt.run_blocking("load_last_email_blocking",
                           [launcher_dir] { return load_launcher_config(launcher_dir).last_email; });
}

Result<RememberedTokens> load_remembered_tokens_blocking(Runtime& rt, const std::filesystem::path& launcher_dir,
                                                         const TokenStore& store) {
    // Both reads share one job because the remembered e-mail is the key to the tokens; without an
    // e-mail the store is not asked and the tokens stay empty.
    return rt.run_blocking("load_remembered_tokens_blocking", [launcher_dir, store] {
        RememberedTokens out;
        out.last_email = load_launcher_config(launcher_dir).last_email;
        if (out.last_email) out.tokens = store.load_tokens(*out.last_email);
        return out;
    });
}

Result<std::optional<StoredTokens>> load_tokens_blocking(Runtime& rt, const TokenStore& store, std::string email) {
    return rt.run_blocking("load_tokens_blocking",
                           [store, email = std::move(email)] { return store.load_tokens(email); });
}

// A failed save does not fail the job, so callers must check the outer result first and then the
// inner one.
Result<Status> save_tokens_blocking(Runtime& rt, const TokenStore& store, std::string email, StoredTokens tokens) {
    return rt.run_blocking("save_tokens_blocking", [store, email = std::move(email), tokens = std::move(tokens)] {
        return store.save_tokens(email, tokens);
    });
}

// The store's delete reports nothing, so this Status speaks for the job alone, not for whether
// anything was removed.
Status delete_tokens_blocking(Runtime& rt, const TokenStore& store, std::string email) {
    return rt.run_blocking("delete_tokens_blocking",
                           [store, email = std::move(email)] { store.delete_tokens(email); });
}

// Without an e-mail the job still runs but leaves the store alone.
Status delete_tokens_if_any_blocking(Runtime& rt, const TokenStore& store, std::optional<std::string> email) {
    return rt.run_blocking("delete_tokens_if_any_blocking", [store, email = std::move(email)] {
        if (email) store.delete_tokens(*email);
    });
}

Result<Status> save_last_email_blocking(Runtime& rt, const std::filesystem::path& launcher_dir, std::string email,
                                        bool remember_me) {
    return rt.run_blocking("save_last_email_blocking", [launcher_dir, email = std::move(email), remember_me] {
        // Loading first carries the other settings over into the saved configuration.
        LauncherConfig config = load_launcher_config(launcher_dir);
        config.last_email = email;
        config.remember_me = remember_me;
        return save_launcher_config(launcher_dir, config);
    });
}

Result<Status> clear_last_email_blocking(Runtime& rt, const std::filesystem::path& launcher_dir) {
    return rt.run_blocking("clear_last_email_blocking", [launcher_dir] {
        LauncherConfig config = load_launcher_config(launcher_dir);
        // remember_me keeps its value; only the address is forgotten.
        config.last_email.reset();
        return save_launcher_config(launcher_dir, config);
    });
}

}  // namespace cvx::services::account

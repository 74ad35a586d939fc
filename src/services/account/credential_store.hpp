#pragma once
// The account's token record and where it is kept: an entry of the
// credential store and the token file auth.json in the launcher data folder,
// protected for the current user. The credential store of this launcher keeps
// nothing beyond one operation, so the token file is the lasting copy.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/credential_store.hpp"
#include "platform/data_protection.hpp"
#include "platform/known_folders.hpp"

namespace cvx::services::account {

inline constexpr const char* kCredentialService = "corvantis-launcher";
inline constexpr const char* kAuthFile = "auth.json";

struct StoredTokens {
    std::string access_token;
    std::string refresh_token;
    std::uint64_t expires_at = 0;  // Unix seconds
    std::optional<std::string> game_password;

    bool operator==(const StoredTokens&) const = default;
};

// The credential-store secret: compact, keys in field order, null password.
std::string stored_tokens_text(const StoredTokens& tokens);
// The token file's plain content: `email` and the four fields, two-space indent.
std::string token_file_text(std::string_view email, const StoredTokens& tokens);
// Reads the token file's plain content; none when it is not the record.
std::optional<std::pair<std::string, StoredTokens>> read_token_file(std::string_view text);

// Equal in length and byte for byte once ASCII A-Z are folded to a-z.
bool same_email(std::string_view a, std::string_view b);

// <launcher data folder>/auth.json
std::filesystem::path auth_file_path(const platform::KnownFolders* folders);

class TokenStore {
public:
    // `protection` may be empty: then nothing can be saved (a token file is
    // never written in the clear) and only a plain legacy file loads.
    TokenStore(std::filesystem::path auth_file, std::shared_ptr<platform::CredentialStore> credentials,
               std::shared_ptr<platform::DataProtection> protection);

    const std::filesystem::path& auth_file() const { return auth_file_; }

    // Errors: "Failed to serialize tokens: {}", "Failed to serialize token
    // file: {}", "Failed to protect token file: {}", "Failed to write auth file: {}".
    Status save_tokens(std::string_view email, const StoredTokens& tokens) const;
    std::optional<StoredTokens> load_tokens(std::string_view email) const;
    void delete_tokens(std::string_view email) const;

private:
    std::filesystem::path auth_file_;
    std::shared_ptr<platform::CredentialStore> credentials_;
    std::shared_ptr<platform::DataProtection> protection_;
};

}  // namespace cvx::services::account

namespace cvx::json {

template <>
struct Reader<services::account::StoredTokens> {
    static services::account::StoredTokens read(const Json& v);
};

}  // namespace cvx::json

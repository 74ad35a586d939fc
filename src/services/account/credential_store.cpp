/*
 * Turns the token record into JSON and back, and keeps it in two places: an entry of the
 * credential store, keyed by e-mail, and one protected file. Saving tries the entry first and then
 * the file, and the file alone decides success. Loading asks the credential store first and falls
 * back to the file, whose record carries its e-mail so that it can be matched to the account asked
 * for. Deleting clears both places. The file's layout is the entry's with the e-mail added, so a
 * new field has to be added to both writers and both readers.
 */
#include "services/account/credential_store.hpp"

#include <system_error>

#include "core/files.hpp"
#include "core/log.hpp"
#include "platform/private_file.hpp"

namespace cvx::json {

services::account::StoredTokens Reader<services::account::StoredTokens>::read(const Json& v) {
    RecordReader r(v, "StoredTokens", 4);
    services::account::StoredTokens t;
    t.access_token = r.required<std::string>("access_token");
    t.refresh_token = r.required<std::string>("refresh_token");
    t.expires_at = r.required<std::uint64_t>("expires_at");
    // Only the object form may leave the password out; the array form names all four.
    t.game_password = v.is_array() ? r.required<std::optional<std::string>>("game_password")
                                   : r.optional<std::optional<std::string>>("game_password", std::nullopt);
    r.finish();
    return t;
}

}  // namespace cvx::json

namespace cvx::services::account {

namespace {

constexpr const char* kLogTarget = "app_lib::services::credential_store";

// An absent password is written as null rather than left out, so both texts carry the same keys
// every time.
json::Json password_json(const StoredTokens& t) {
    return t.game_password ? json::Json(*t.game_password) : json::Json(nullptr);
}

}  // namespace

std::string stored_tokens_text(const StoredTokens& t) {
    json::Json v = json::Json::object();
    v["access_token"] = t.access_token;
    v["refresh_token"] = t.refresh_token;
    v["expires_at"] = t.expires_at;
    v["game_password"] = password_json(t);
    return json::dump_compact(v);
}

std::string token_file_text(std::string_view email, const StoredTokens& t) {
    json::Json v = json::Json::object();
    v["email"] = std::string(email);
    v["access_token"] = t.access_token;
    v["refresh_token"] = t.refresh_token;
    v["expires_at"] = t.expires_at;
    v["game_password"] = password_json(t);
    return json::dump_pretty(v);
}

// A missing password key reads as no password, while the other four fields are required. Text that
// does not parse and a record that does not fit both end as none through ReadError; an exception
// of another type passes on to the caller.
std::optional<std::pair<std::string, StoredTokens>> read_token_file(std::string_view text) {
    try {
        json::Json v = json::parse_or_throw(text);
        json::RecordReader r(v, "FileTokenStore", 5);
        std::string email = r.required<std::string>("email");
        StoredTokens t;
        t.access_token = r.required<std::string>("access_token");
        t.refresh_token = r.required<std::string>("refresh_token");
        t.expires_at = r.required<std::uint64_t>("expires_at");
        t.game_password = r.optional<std::optional<std::string>>("game_password", std::nullopt);
        r.finish();
        return std::make_pair(std::move(email), std::move(t));
    } catch (const json::ReadError&) {
        return std::nullopt;
    }
}

bool same_email(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

// Without known folders, or when they give no local data folder, the path is relative to the
// current working folder.
std::filesystem::path auth_file_path(const platform::KnownFolders* folders) {
    std::optional<std::filesystem::path> local;
    if (folders) local = folders->local_app_data();
    std::filesystem::path base = local ? *local : std::filesystem::path(".");
    return base / "Corvantis" / ".launcher" / kAuthFile;
}

TokenStore::TokenStore(std::filesystem::path auth_file, std::shared_ptr<platform::CredentialStore> credentials,
                       std::shared_ptr<platform::DataProtection> protection)
    : auth_file_(std::move(auth_file)), credentials_(std::move(credentials)), protection_(std::move(protection)) {}

Status TokenStore::save_tokens(std::string_view email, const StoredTokens& tokens) const {
    std::string secret;
    // Building the text may throw; callers get an error Status instead of the exception.
    try {
        secret = stored_tokens_text(tokens);
    } catch (const std::exception& e) {
        return err(fmt::format("Failed to serialize tokens: {}", e.what()));
    }
    // A missing credential store or a refused entry is not an error: the flag only chooses the
    // debug line at the end.
    bool keyring_ok = credentials_ && credentials_->set(kCredentialService, email, secret).ok();

    (void)files::create_private_folder(auth_file_.parent_path());  // a failure shows in the write

    std::string plain;
    try {
        plain = token_file_text(email, tokens);
    } catch (const std::exception& e) {
        return err(fmt::format("Failed to serialize token file: {}", e.what()));
    }
    // The file is never written in the clear: without protection nothing is written.
    if (!protection_) return err("Failed to protect token file: no per-user data protection is available");
    // Protecting happens before the file is touched, so a failure here leaves an earlier token
    // file as it was.
    auto sealed = protection_->protect(plain);
    if (!sealed) return err(fmt::format("Failed to protect token file: {}", sealed.error()));

    auto written = platform::write_private_file(auth_file_, *sealed);
    if (!written) return err(fmt::format("Failed to write auth file: {}", written.error()));

    if (!keyring_ok) log::debug(kLogTarget, "Keyring unavailable, tokens persisted to file only");
    return {};
}

// An entry that is missing or does not read as a token record is not final: the search goes on in
// the file. None means that neither place gave a record for this e-mail.
std::optional<StoredTokens> TokenStore::load_tokens(std::string_view email) const {
    if (credentials_) {
        auto secret = credentials_->get(kCredentialService, email);
        if (secret) {
            auto tokens = json::read_text<StoredTokens>(*secret);
            if (tokens) return std::move(*tokens);
        }
    }
    auto bytes = files::read_all(auth_file_);
    if (!bytes) return std::nullopt;
    std::string plain;
    if (protection_) {
        auto opened = protection_->unprotect(*bytes);
        // Content that cannot be unprotected is tried as plain text, which is how an unprotected
        // older file loads. If it is not a record either, read_token_file gives none.
        plain = opened ? std::move(*opened) : std::move(*bytes);
    } else {
        plain = std::move(*bytes);
    }
    auto record = read_token_file(plain);
    // The file holds a single record, that of the last account saved, so it may belong to someone
    // other than the account asked for.
    if (!record || !same_email(record->first, email)) return std::nullopt;
    return std::move(record->second);
}

void TokenStore::delete_tokens(std::string_view email) const {
    // Removal is best effort: the result is dropped, and a failure here does not keep the file
    // from being removed.
    if (credentials_) (void)credentials_->remove(kCredentialService, email);
    std::error_code ec;
    // The error_code overloads report file system errors through ec instead of throwing, and ec is
    // not passed on.
    if (std::filesystem::exists(auth_file_, ec)) std::filesystem::remove(auth_file_, ec);
}

}  // namespace cvx::services::account

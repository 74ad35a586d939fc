#pragma once
// The session's tokens: the in-memory copy of the last login or renewal
// (`TokenCache`), their renewal with the refresh token, and the token gate
// through which the commands get a usable record, one caller at a time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/account/credential_store.hpp"

namespace cvx::services::account {

// A record with less life left than this is renewed before use.
inline constexpr std::uint64_t kRenewalMargin = 120;
// A refresh that gets no answer in this time fails, so that it cannot hold
// the token gate (and every authenticated command behind it) for ever.
inline constexpr std::chrono::milliseconds kRefreshTimeout{30000};

// Seconds since 1970-01-01 UTC, 0 when the clock reads earlier.
std::uint64_t now_unix_seconds();
std::uint64_t remaining_life(const StoredTokens& tokens, std::uint64_t now);
bool needs_renewal(const StoredTokens& tokens, std::uint64_t now);
// The expiry of a token issued now with the given lifetime; saturates
// instead of wrapping round for an absurd lifetime.
std::uint64_t expiry_after(std::uint64_t lifetime);

// Where the account requests go, and with which key.
struct ServiceEndpoint {
    std::string api_base;
    std::string api_key;
    std::optional<std::filesystem::path> ca_file;

    // A new client for one operation: default settings, or the given limits
    // of the whole request and of connecting.
    Result<std::unique_ptr<http::Client>> client(std::optional<std::chrono::milliseconds> timeout = {},
                                                 std::optional<std::chrono::milliseconds> connect_timeout = {}) const;
    http::Request request(std::string method, std::string_view path) const;
};

// Replaces every occurrence of a secret in a text meant for the player or a
// log. Secrets shorter than four bytes are left, since hiding them would
// garble ordinary words.
std::string redact(std::string text, std::initializer_list<std::string_view> secrets);

// The in-memory copy. It belongs to the e-mail it was stored for and is
// never handed out for another account.
class TokenCache {
public:
    // `unsaved`: a renewal that could not be written to the token store, so
    // the stored record is older than this one.
    void set(std::string_view email, const StoredTokens& tokens, bool unsaved = false);
    // A session the player asked not to be remembered: it lives here only,
    // and its renewals never reach the token store.
    void set_memory_only(std::string_view email, const StoredTokens& tokens);
    void clear();
    std::optional<StoredTokens> get(std::string_view email) const;
    std::optional<StoredTokens> get_unsaved(std::string_view email) const;
    bool is_memory_only(std::string_view email) const;

private:
    struct Slot {
        std::string email;
        StoredTokens tokens;
        bool unsaved = false;
        bool memory_only = false;
    };
    mutable std::mutex mu_;
    std::optional<Slot> slot_;
};

struct RefreshFailure {
    std::string text;
    // The session is over: the service answered and refused the renewal.
    // Only a failure that a later try may get past keeps it: no answer (the
    // network, a time-out), 408, 429 or a 5xx status.
    bool rejected = false;
};

// Whether a refresh answered with this status may succeed when tried again.
bool is_transient_refresh_status(long status);

// What the account operations work on: the service, the runtime whose
// blocking pool does the file work, and the token store.
struct AccountEnv {
    ServiceEndpoint endpoint;
    Runtime& runtime;
    TokenStore store;
};

class TokenSession {
public:
    explicit TokenSession(std::chrono::milliseconds refresh_timeout = kRefreshTimeout)
        : refresh_timeout_(refresh_timeout) {}

    TokenCache& cache() { return cache_; }

    // Renews the record. When the renewed record cannot be saved, it still
    // replaces the in-memory copy (the service has already retired the old
    // refresh token) and the failure is reported.
    struct RefreshResult {
        std::optional<StoredTokens> tokens;  // set on success, and on a failed save
        std::optional<RefreshFailure> failure;
    };
    RefreshResult refresh_tokens(const AccountEnv& env, std::string_view email, const StoredTokens& record);

    // A record with at least kRenewalMargin seconds of life, renewed when
    // needed. Takes the token gate for the whole load and renewal.
    Result<StoredTokens> get_valid_access_token(const AccountEnv& env, std::string_view email);

    // The service refused `rejected`, an access token it should still take:
    // a record with another access token, renewed now unless another call
    // renewed it meanwhile. Fails when there is no record, or with the
    // refresh's failure.
    RefreshResult renew_after_refusal(const AccountEnv& env, std::string_view email, std::string_view rejected);

    // The session is over: its record leaves memory and the token store.
    Status end_session(const AccountEnv& env, std::string_view email);

private:
    Result<std::optional<StoredTokens>> current_record(const AccountEnv& env, std::string_view email);

    std::chrono::milliseconds refresh_timeout_;
    std::mutex gate_;
    TokenCache cache_;
};

}  // namespace cvx::services::account

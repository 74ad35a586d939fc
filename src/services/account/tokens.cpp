/*
 * Renews the account's access token with its refresh token and decides which copy of a record is
 * current, the stored or the cached one. get_valid_access_token and renew_after_refusal take
 * gate_, pick the record through current_record and, when it has to be renewed, call
 * refresh_tokens, which sends the request, then saves and caches the result. gate_ covers that
 * whole sequence, while the cache's own mutex covers one cache call at a time and is taken inside
 * it. gate_ is not recursive, so current_record and refresh_tokens must not lock it themselves.
 */
#include "services/account/tokens.hpp"

#include <limits>

#include <fmt/format.h>

#include "services/account/account_jobs.hpp"

namespace cvx::services::account {

namespace {

// expires_in is a lifetime in seconds, not a point in time; refresh_tokens turns it into one with
// expiry_after.
struct RefreshResponse {
    std::string access_token;
    std::string refresh_token;
    std::uint64_t expires_in = 0;
};

// The number given to the reader is the count of values read below, so a new field changes both.
RefreshResponse read_refresh_response(const json::Json& v) {
    json::RecordReader r(v, "RefreshResponse", 3);
    RefreshResponse out;
    out.access_token = r.required<std::string>("accessToken");
    out.refresh_token = r.required<std::string>("refreshToken");
    out.expires_in = r.required<std::uint64_t>("expiresIn");
    r.finish();
    return out;
}

}  // namespace

std::uint64_t now_unix_seconds() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return secs.count() < 0 ? 0 : static_cast<std::uint64_t>(secs.count());
}

// An expired record gives 0, because the unsigned difference would wrap: expires_at 1000 at now
// 1090 would otherwise look like a huge life, and needs_renewal would say no.
std::uint64_t remaining_life(const StoredTokens& tokens, std::uint64_t now) {
    return tokens.expires_at > now ? tokens.expires_at - now : 0;
}

bool is_transient_refresh_status(long status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

// The margin itself still counts as enough: a record with 120 seconds left is used as it is, one
// with 119 is renewed.
bool needs_renewal(const StoredTokens& tokens, std::uint64_t now) { return remaining_life(tokens, now) < kRenewalMargin; }

std::uint64_t expiry_after(std::uint64_t lifetime) {
    std::uint64_t now = now_unix_seconds();
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Compares before adding, since the sum itself could wrap: at now 1000 a lifetime of 3600
    // gives 4600, and one above kMax - 1000 gives kMax.
    return lifetime > kMax - now ? kMax : now + lifetime;
}

Result<std::unique_ptr<http::Client>> ServiceEndpoint::client(std::optional<std::chrono::milliseconds> timeout,
                                                              std::optional<std::chrono::milliseconds> connect_timeout) const {
    http::Options options;
    options.timeout = timeout;
    options.connect_timeout = connect_timeout;
    if (ca_file) options.ca_file = ca_file->string();
    return http::Client::create(options);
}

http::Request ServiceEndpoint::request(std::string method, std::string_view path) const {
    http::Request r;
    r.method = std::move(method);
    r.url = api_base + std::string(path);
    r.headers.emplace_back("X-API-Key", api_key);
    // These requests carry the key, the player's token and, for a login or a
    // refresh, the password or the refresh token in their body, which a 307
    // would send again. The API host has no reason to send them elsewhere,
    // and without their key and token they would mean nothing there.
    r.redirects = http::Redirects::SameOrigin;
    return r;
}

std::string redact(std::string text, std::initializer_list<std::string_view> secrets) {
    for (std::string_view secret : secrets) {
        // An empty secret has to be skipped in any case: find would match it at every position and
        // the loop would not end.
        if (secret.size() < 4) continue;
        for (std::size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos))
            text.replace(pos, secret.size(), "[redacted]");
    }
    return text;
}

void TokenCache::set(std::string_view email, const StoredTokens& tokens, bool unsaved) {
    std::lock_guard lock(mu_);
    // Replaces the whole slot, so storing for another e-mail forgets the first. memory_only falls
    // back to false, and renewals after this go to the token store.
    slot_ = Slot{std::string(email), tokens, unsaved};
}

void TokenCache::set_memory_only(std::string_view email, const StoredTokens& tokens) {
    std::lock_guard lock(mu_);
    // unsaved stays false although nothing is on disk: it marks a renewal whose save failed, and
    // here no save is attempted.
    slot_ = Slot{std::string(email), tokens, false, true};
}

bool TokenCache::is_memory_only(std::string_view email) const {
    std::lock_guard lock(mu_);
    return slot_ && slot_->memory_only && same_email(slot_->email, email);
}

void TokenCache::clear() {
    std::lock_guard lock(mu_);
    slot_.reset();
}

std::optional<StoredTokens> TokenCache::get(std::string_view email) const {
    std::lock_guard lock(mu_);
    if (!slot_ || !same_email(slot_->email, email)) return std::nullopt;
    return slot_->tokens;
}

std::optional<StoredTokens> TokenCache::get_unsaved(std::string_view email) const {
    std::lock_guard lock(mu_);
    if (!slot_ || !slot_->unsaved || !same_email(slot_->email, email)) return std::nullopt;
    return slot_->tokens;
}

TokenSession::RefreshResult TokenSession::refresh_tokens(const AccountEnv& env, std::string_view email,
                                                         const StoredTokens& record) {
    RefreshResult out;
    // Returns a copy of out, so tokens set before the call go back together with the failure.
    // rejected defaults to false, which lets the session go on.
    auto fail = [&](std::string text, bool rejected = false) {
        // The reply may echo what was sent; none of the session's secrets
        // leaves in a text.
        out.failure = RefreshFailure{redact(std::move(text), {record.refresh_token, record.access_token}), rejected};
        return out;
    };

    auto client = env.endpoint.client(refresh_timeout_);
    if (!client) return fail(fmt::format("Network error during token refresh: {}", client.error()));
    http::Request req = env.endpoint.request("POST", "/auth/refresh");
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = json::dump_compact(json::Json{{"refreshToken", record.refresh_token}});
    auto reply = (*client)->send(req);
    if (!reply) return fail(fmt::format("Network error during token refresh: {}", reply.error()));
    // A redirect that comes back as the reply fails here too. A 503 leaves rejected false, so the
    // renewal can be tried again; a 401 or a 302 sets it.
    if (reply->status < 200 || reply->status > 299)
        return fail(fmt::format("Token refresh failed ({}): {}", reply->status, reply->body),
                    !is_transient_refresh_status(reply->status));

    RefreshResponse renewed;
    try {
        renewed = read_refresh_response(json::parse_or_throw(reply->body));
    } catch (const json::ReadError& e) {
        // Counts as rejected, unlike a lost connection: the service answered with success, yet
        // there is no usable pair of tokens to go on with.
        return fail(fmt::format("Failed to parse refresh response: {}", e.what()), true);
    }

    // The reply carries no game password, so it is taken over from the old record; without that
    // the save would drop it.
    StoredTokens tokens{renewed.access_token, renewed.refresh_token, expiry_after(renewed.expires_in),
                        record.game_password};
    // Asked before the save, or a session meant for memory would reach the token store.
    // set_memory_only keeps the mark for the next renewal, which a plain set would clear.
    if (cache_.is_memory_only(email)) {
        cache_.set_memory_only(email, tokens);
        out.tokens = tokens;
        return out;
    }
    // The result has two levels, an outer error and, inside it, the outcome of the save. Either
    // failure marks the cached record unsaved, so that current_record prefers it to the stored
    // one.
    auto saved = save_tokens_blocking(env.runtime, env.store, std::string(email), tokens);
    // The service has retired the old refresh token by now: the renewed record
    // is kept in memory for this session whatever became of the save.
    cache_.set(email, tokens, !saved || !*saved);
    out.tokens = tokens;
    if (!saved) return fail(saved.error());
    if (!*saved) return fail(fmt::format("Failed to store refreshed tokens: {}", saved->error()));
    return out;
}

// The newest record of the e-mail; the caller holds the token gate.
Result<std::optional<StoredTokens>> TokenSession::current_record(const AccountEnv& env, std::string_view email) {
    // Sources in order of preference: an unsaved renewal, the stored record, then whatever the
    // cache holds, which is how a memory-only session is found when nothing is stored. An empty
    // optional means no record, not a failure.
    auto stored = load_tokens_blocking(env.runtime, env.store, std::string(email));
    if (!stored) return err(stored.error());
    std::optional<StoredTokens> record = std::move(*stored);
    // A renewal that could not be saved is newer than the stored record, whose
    // refresh token the service has already retired.
    if (auto unsaved = cache_.get_unsaved(email)) record = std::move(unsaved);
    else if (!record) record = cache_.get(email);
    return record;
}

Result<StoredTokens> TokenSession::get_valid_access_token(const AccountEnv& env, std::string_view email) {
    std::lock_guard gate(gate_);
    auto record = current_record(env, email);
    if (!record) return err(record.error());
    if (!*record) return err("Not authenticated — no stored tokens");
    if (!needs_renewal(**record, now_unix_seconds())) return std::move(**record);
    RefreshResult r = refresh_tokens(env, email, **record);
    // A failed save is an error here even though r.tokens is set. The renewed record is in the
    // cache by then, where current_record finds it on the next call instead of the stored one with
    // the retired refresh token.
    if (r.failure) return err(r.failure->text);
    return std::move(*r.tokens);
}

TokenSession::RefreshResult TokenSession::renew_after_refusal(const AccountEnv& env, std::string_view email,
                                                              std::string_view rejected) {
    std::lock_guard gate(gate_);
    RefreshResult out;
    auto record = current_record(env, email);
    if (!record) {
        // Not rejected: a store that cannot be read says nothing about whether the service would
        // still renew the session.
        out.failure = RefreshFailure{record.error(), false};
        return out;
    }
    if (!*record) {
        out.failure = RefreshFailure{"Not authenticated — no stored tokens", true};
        return out;
    }
    // Another call already renewed the record the service refused.
    if ((*record)->access_token != rejected && !needs_renewal(**record, now_unix_seconds())) {
        // Two calls refused with token A both come here. The first renews it to B; the second then
        // finds B, which differs from its `rejected`, and returns it without a second refresh.
        out.tokens = std::move(**record);
        return out;
    }
    // Also reached when the refused token has plenty of life left by the clock: the service's
    // refusal outweighs expires_at.
    return refresh_tokens(env, email, **record);
}

Status TokenSession::end_session(const AccountEnv& env, std::string_view email) {
    std::lock_guard gate(gate_);
    // Under the gate a renewal in progress finishes first, so it cannot write its tokens back
    // after the deletion. Memory is cleared even when the deletion then fails.
    cache_.clear();
    return delete_tokens_blocking(env.runtime, env.store, std::string(email));
}

}  // namespace cvx::services::account

#pragma once
// The stand-in's accounts: who may sign in, the tokens it issued, and the
// characters of each account with their social lists. One directory per
// server; tests reach it through accounts(server) to add accounts, shorten
// token lifetimes or revoke tokens.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace cvx::devserver {

class Server;

// The account that `make run` prints and the sample characters belong to.
inline constexpr std::string_view kSampleEmail = "player@corvantis.test";
inline constexpr std::string_view kSamplePassword = "corvantis-dev";
inline constexpr std::string_view kSampleGameUsername = "Adventurer";

struct IssuedTokens {
    std::string access_token;
    std::string refresh_token;
    std::uint64_t expires_in = 0;
};

class AccountDirectory {
public:
    AccountDirectory();  // holds the sample account

    // `refusal`, when not empty, makes every login of the account answer 403
    // with it as `detail` (a suspended account).
    void add_account(std::string email, std::string password, std::optional<std::string> game_username,
                     std::string refusal = {});
    // The lifetime stated in `expiresIn` of later logins and refreshes.
    void set_token_lifetime(std::uint64_t seconds);

    enum class LoginOutcome { Ok, BadPassword, Refused };
    struct LoginReply {
        LoginOutcome outcome = LoginOutcome::BadPassword;
        IssuedTokens tokens;
        std::optional<std::string> game_username;
        std::string refusal;
    };
    // E-mails match without regard to ASCII case.
    LoginReply login(std::string_view email, std::string_view password);
    // Issues a new pair and retires the presented refresh token (and the
    // access token issued with it); none for a token that is not live.
    std::optional<IssuedTokens> refresh(std::string_view refresh_token);
    // The account e-mail of a live access token.
    std::optional<std::string> user_of(std::string_view access_token) const;
    std::optional<std::string> game_username(std::string_view email) const;
    void logout(std::string_view access_token);

    // Every access token issued so far stops working (refresh tokens stay).
    void revoke_access_tokens();
    // Every session is gone, refresh tokens too: a service restarted
    // without its session store.
    void forget_sessions();
    std::size_t refresh_count() const;
    std::size_t live_refresh_tokens() const;

    // Characters of an account (the sample's two, none for the others).
    nlohmann::ordered_json characters(std::string_view email) const;
    // The per-character resources: "summary", "equipment", "inventory",
    // "auctions", "delivery-box", "social". None when the account has no such
    // character or the resource is unknown.
    std::optional<nlohmann::ordered_json> character_resource(std::string_view email, std::int64_t char_id,
                                                             std::string_view resource) const;
    // list: "friends" or "blacklist". Add answers the new entry, or none for
    // an unknown character; remove answers whether an entry went.
    std::optional<nlohmann::ordered_json> add_social(std::string_view email, std::int64_t char_id,
                                                     std::string_view list, std::string name);
    bool remove_social(std::string_view email, std::int64_t char_id, std::string_view list, std::int64_t key);

private:
    struct Account {
        std::string email;
        std::string password;
        std::optional<std::string> game_username;
        std::string refusal;
    };
    struct Session {
        std::string email;
        std::string access_token;
        std::uint64_t access_expires = 0;  // Unix seconds
        bool access_live = true;
    };
    struct Character {
        std::string owner;  // account e-mail, lower case
        nlohmann::ordered_json entry;
        nlohmann::ordered_json friends = nlohmann::ordered_json::array();
        nlohmann::ordered_json blacklist = nlohmann::ordered_json::array();
    };

    IssuedTokens issue(const std::string& email);
    const Character* find_character(std::string_view email, std::int64_t id) const;

    mutable std::mutex mu_;
    std::vector<Account> accounts_;
    std::map<std::string, Session, std::less<>> sessions_;  // by refresh token
    std::map<std::int64_t, Character> characters_;
    std::uint64_t lifetime_ = 3600;
    std::size_t refreshes_ = 0;
    std::int64_t next_social_id_ = 5000;
};

// The directory whose routes `server` serves (made by register_account_routes).
std::shared_ptr<AccountDirectory> accounts(const Server& server);

// "sample_account email=... password=...": what the program prints at start.
std::string sample_account_line();

}  // namespace cvx::devserver

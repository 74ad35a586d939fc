#include "devserver/accounts.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "devserver/text.hpp"

namespace cvx::devserver {

namespace {

using J = nlohmann::ordered_json;

std::uint64_t now_seconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string random_token(std::string_view prefix) {
    std::string bytes(24, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("random generator failed");
    return std::string(prefix) + to_hex(bytes);
}

J item(int id, std::string name) { return J{{"itemId", id}, {"name", std::move(name)}}; }

J character_entry(std::int64_t id, std::string name, std::string main, int main_level, std::string sub,
                  int sub_level, std::string race) {
    return J{{"charId", id},      {"name", std::move(name)}, {"mainJob", std::move(main)}, {"mainJobLevel", main_level},
             {"subJob", std::move(sub)}, {"subJobLevel", sub_level}, {"race", std::move(race)}};
}

J summary_of(std::int64_t id) {
    J jobs = J::array();
    const char* names[] = {"WAR", "MNK", "WHM", "BLM", "RDM", "THF", "PLD", "DRK", "BST", "BRD",
                           "RNG", "SAM", "NIN", "DRG", "SMN", "BLU", "COR", "PUP", "DNC", "SCH"};
    int i = 0;
    for (const char* n : names) jobs.push_back(J{{"name", n}, {"level", id == 1001 ? (i * 11) % 76 : (i * 7) % 61}}), ++i;
    J crafts = J::array();
    for (const char* n : {"Fishing", "Woodworking", "Smithing", "Goldsmithing", "Clothcraft", "Leathercraft",
                          "Bonecraft", "Alchemy", "Cooking"})
        crafts.push_back(J{{"name", n}, {"level", static_cast<int>(std::string_view(n).size() * (id == 1001 ? 7 : 3))}});
    return J{{"rank", id == 1001 ? 10 : 6},
             {"nation", id == 1001 ? "San d'Oria" : "Windurst"},
             {"gil", id == 1001 ? 1234567 : 48210},
             {"jobs", jobs},
             {"crafts", crafts}};
}

J equipment_of(std::int64_t id) {
    J out = J::array();
    auto put = [&](const char* slot, int item_id, const char* name) {
        J e = item(item_id, name);
        e["slot"] = slot;
        out.push_back(e);
    };
    if (id == 1001) {
        put("Main", 16450, "Dagger");
        put("Sub", 12289, "Lauan Shield");
        put("Head", 12448, "Bronze Cap");
        put("Body", 12576, "Bronze Harness");
        put("Hands", 12704, "Bronze Mittens");
        put("Legs", 12832, "Bronze Subligar");
        put("Feet", 12960, "Bronze Leggings");
        put("Ring1", 13465, "Brass Ring");
    } else {
        put("Main", 17088, "Ash Staff");
        put("Body", 12600, "Robe");
    }
    return out;
}

J inventory_of(std::int64_t id) {
    J out = J::array();
    auto put = [&](int item_id, const char* name, int quantity, const char* location) {
        J e = item(item_id, name);
        e["quantity"] = quantity;
        e["location"] = location;
        out.push_back(e);
    };
    put(65535, "Gil", id == 1001 ? 1234567 : 48210, "Inventory");
    put(4096, "Fire Crystal", 12, "Inventory");
    put(4112, "Potion", 3, "Inventory");
    put(4509, "Distilled Water", 1, "Satchel");
    put(13014, "Leaping Boots", 1, "Safe");
    if (id == 1001) put(17440, "Kraken Club", 1, "Wardrobe2");
    return out;
}

J auctions_of(std::int64_t id) {
    J listing = item(4096, "Fire Crystal");
    listing["price"] = 1500;
    J sale = item(4112, "Potion");
    sale["price"] = 800;
    sale["date"] = "2026-03-05";
    sale["sold"] = true;
    J returned = item(13014, "Leaping Boots");
    returned["price"] = 90000;
    returned["date"] = "2026-03-01";
    returned["sold"] = false;
    J out{{"active", J::array({listing})}, {"history", J::array({sale, returned})}};
    if (id == 1001) out["bazaar"] = J::array({listing});
    return out;
}

J delivery_of(std::int64_t) {
    J received = item(4112, "Potion");
    received["quantity"] = 2;
    return J{{"receive", J::array({received})}, {"send", J::array()}};
}

}  // namespace

AccountDirectory::AccountDirectory() {
    accounts_.push_back({std::string(kSampleEmail), std::string(kSamplePassword), std::string(kSampleGameUsername), {}});
    const std::string owner = to_lower(kSampleEmail);
    Character aldric{owner, character_entry(1001, "Aldric", "WAR", 75, "NIN", 37, "Hume")};
    aldric.friends.push_back(J{{"charId", 2001}, {"name", "Lyra"}, {"mainJob", "WHM"}, {"mainJobLevel", 75},
                               {"isOnline", true}});
    aldric.friends.push_back(J{{"charId", 2002}, {"name", "Tobin"}, {"mainJob", "THF"}, {"mainJobLevel", 42},
                               {"isOnline", false}});
    aldric.blacklist.push_back(J{{"charId", 3001}, {"name", "Griefer"}});
    characters_.emplace(1001, std::move(aldric));
    characters_.emplace(1002, Character{owner, character_entry(1002, "Mireille", "WHM", 60, "BLM", 30, "Elvaan")});
}

void AccountDirectory::add_account(std::string email, std::string password, std::optional<std::string> game_username,
                                   std::string refusal) {
    std::lock_guard lock(mu_);
    accounts_.push_back({std::move(email), std::move(password), std::move(game_username), std::move(refusal)});
}

void AccountDirectory::set_token_lifetime(std::uint64_t seconds) {
    std::lock_guard lock(mu_);
    lifetime_ = seconds;
}

IssuedTokens AccountDirectory::issue(const std::string& email) {
    IssuedTokens t{random_token("at_"), random_token("rt_"), lifetime_};
    sessions_[t.refresh_token] = Session{email, t.access_token, now_seconds() + lifetime_, true};
    return t;
}

AccountDirectory::LoginReply AccountDirectory::login(std::string_view email, std::string_view password) {
    std::lock_guard lock(mu_);
    LoginReply reply;
    for (const auto& a : accounts_) {
        if (!iequals(a.email, email) || a.password != password) continue;
        if (!a.refusal.empty()) {
            reply.outcome = LoginOutcome::Refused;
            reply.refusal = a.refusal;
            return reply;
        }
        reply.outcome = LoginOutcome::Ok;
        reply.tokens = issue(a.email);
        reply.game_username = a.game_username;
        return reply;
    }
    return reply;
}

std::optional<IssuedTokens> AccountDirectory::refresh(std::string_view refresh_token) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(refresh_token);
    if (it == sessions_.end()) return std::nullopt;
    std::string email = it->second.email;
    sessions_.erase(it);
    ++refreshes_;
    return issue(email);
}

std::optional<std::string> AccountDirectory::user_of(std::string_view access_token) const {
    std::lock_guard lock(mu_);
    std::uint64_t now = now_seconds();
    for (const auto& [refresh, s] : sessions_)
        if (s.access_token == access_token && s.access_live && s.access_expires > now) return s.email;
    return std::nullopt;
}

std::optional<std::string> AccountDirectory::game_username(std::string_view email) const {
    std::lock_guard lock(mu_);
    for (const auto& a : accounts_)
        if (iequals(a.email, email)) return a.game_username;
    return std::nullopt;
}

void AccountDirectory::logout(std::string_view access_token) {
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (it->second.access_token == access_token) {
            sessions_.erase(it);
            return;
        }
    }
}

void AccountDirectory::revoke_access_tokens() {
    std::lock_guard lock(mu_);
    for (auto& [refresh, s] : sessions_) s.access_live = false;
}

std::size_t AccountDirectory::refresh_count() const {
    std::lock_guard lock(mu_);
    return refreshes_;
}

std::size_t AccountDirectory::live_refresh_tokens() const {
    std::lock_guard lock(mu_);
    return sessions_.size();
}

const AccountDirectory::Character* AccountDirectory::find_character(std::string_view email, std::int64_t id) const {
    auto it = characters_.find(id);
    if (it == characters_.end() || it->second.owner != to_lower(email)) return nullptr;
    return &it->second;
}

nlohmann::ordered_json AccountDirectory::characters(std::string_view email) const {
    std::lock_guard lock(mu_);
    J out = J::array();
    for (const auto& [id, c] : characters_)
        if (c.owner == to_lower(email)) out.push_back(c.entry);
    return out;
}

std::optional<nlohmann::ordered_json> AccountDirectory::character_resource(std::string_view email, std::int64_t id,
                                                                           std::string_view resource) const {
    std::lock_guard lock(mu_);
    const Character* c = find_character(email, id);
    if (!c) return std::nullopt;
    if (resource == "summary") return summary_of(id);
    if (resource == "equipment") return equipment_of(id);
    if (resource == "inventory") return inventory_of(id);
    if (resource == "auctions") return auctions_of(id);
    if (resource == "delivery-box") return delivery_of(id);
    if (resource == "social") {
        J out{{"friends", c->friends}};
        if (!c->blacklist.empty()) out["blacklist"] = c->blacklist;
        return out;
    }
    return std::nullopt;
}

std::optional<nlohmann::ordered_json> AccountDirectory::add_social(std::string_view email, std::int64_t id,
                                                                   std::string_view list, std::string name) {
    std::lock_guard lock(mu_);
    auto* c = const_cast<Character*>(find_character(email, id));
    if (!c) return std::nullopt;
    J entry{{"charId", next_social_id_++}, {"name", std::move(name)}};
    if (list == "friends") {
        entry["mainJob"] = "WAR";
        entry["mainJobLevel"] = 1;
        entry["isOnline"] = false;
        c->friends.push_back(entry);
    } else {
        c->blacklist.push_back(entry);
    }
    return entry;
}

bool AccountDirectory::remove_social(std::string_view email, std::int64_t id, std::string_view list,
                                     std::int64_t key) {
    std::lock_guard lock(mu_);
    auto* c = const_cast<Character*>(find_character(email, id));
    if (!c) return false;
    J& entries = list == "friends" ? c->friends : c->blacklist;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if ((*it)["charId"] == key) {
            entries.erase(it);
            return true;
        }
    }
    return false;
}

std::string sample_account_line() {
    return fmt::format("sample_account email={} password={}", kSampleEmail, kSamplePassword);
}

}  // namespace cvx::devserver

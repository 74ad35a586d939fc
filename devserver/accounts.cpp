/*
 * Answers sign-in, token and character queries from memory, with one mutex over all mutable state.
 * A login or refresh creates a session filed under its refresh token, and later calls find the
 * account e-mail through the access token stored in that session. Character calls take that e-mail
 * and check ownership before they touch anything. Social lists are stored and can change, while
 * the other character resources are rebuilt from fixed sample data on each request. The public
 * methods take the lock and the private helpers rely on it being held, because the mutex is not
 * recursive.
 */
#include "devserver/accounts.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "devserver/text.hpp"

namespace cvx::devserver {

namespace {

using J = nlohmann::ordered_json;

// Unix time from the wall clock. issue() adds the lifetime to it and user_of() compares against
// it, so both must keep using this one source.
std::uint64_t now_seconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Puts the prefix before the hex form of 24 random bytes (192 bits), so tokens can't be guessed
// from earlier ones and access and refresh tokens can be told apart by eye.
std::string random_token(std::string_view prefix) {
    std::string bytes(24, '\0');
    // RAND_bytes returns 1 only on success. On any other result the buffer may still be all zeros,
    // so throwing keeps a predictable token from being issued.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("random generator failed");
    return std::string(prefix) + to_hex(bytes);
}

// Base object that the equipment, inventory, auction and delivery builders extend with their own
// keys. The JSON type is ordered, so itemId and name come first in each of them.
J item(int id, std::string name) { return J{{"itemId", id}, {"name", std::move(name)}}; }

// Builds the entry that characters() returns unchanged; summary_of() has its own job levels, so a
// level changed here must be changed there too (WAR 75 and NIN 37 for 1001).
J character_entry(std::int64_t id, std::string name, std::string main, int main_level, std::string sub,
                  int sub_level, std::string race) {
    return J{{"charId", id},      {"name", std::move(name)}, {"mainJob", std::move(main)}, {"mainJobLevel", main_level},
             {"subJob", std::move(sub)}, {"subJobLevel", sub_level}, {"race", std::move(race)}};
}

// Aldric (1001) fills every part of the Account page: all sixteen containers,
// more delivery entries than the grid shows, every auction list and both
// social lists. Mireille (1002) leaves them empty, for the empty texts. Some
// item ids are in the interface's item tables (names, descriptions, levels and
// jobs), others only have the name sent here.
constexpr std::int64_t kAldric = 1001;

// Any id other than kAldric gets the second data set. Callers reach this only after
// find_character() has accepted the id, so in practice that means 1002.
J summary_of(std::int64_t id) {
    J jobs = J::array();
    J crafts = J::array();
    if (id == kAldric) {
        const std::pair<const char*, int> levels[] = {
            {"WAR", 75}, {"MNK", 74}, {"WHM", 37}, {"BLM", 0},  {"RDM", 52}, {"THF", 1},  {"PLD", 99}, {"DRK", 30},
            {"BST", 0},  {"BRD", 18}, {"RNG", 44}, {"SAM", 60}, {"NIN", 37}, {"DRG", 12}, {"SMN", 0},  {"BLU", 5},
            {"COR", 0},  {"PUP", 0},  {"DNC", 20}, {"SCH", 0},  {"GEO", 3},  {"RUN", 0}};
        for (const auto& [name, level] : levels) jobs.push_back(J{{"name", name}, {"level", level}});
        const std::pair<const char*, int> skills[] = {{"Fishing", 0},      {"Woodworking", 23}, {"Smithing", 60},
                                                      {"Goldsmithing", 0}, {"Clothcraft", 11},  {"Leathercraft", 0},
                                                      {"Bonecraft", 7},    {"Alchemy", 0},      {"Cooking", 42}};
        for (const auto& [name, level] : skills) crafts.push_back(J{{"name", name}, {"level", level}});
        // The gil figure equals the quantity of the Gil row in inventory_of(), 1234567 here and
        // 48210 for the other character, so the two pages agree.
        return J{{"rank", 10}, {"nation", "San d'Oria"}, {"gil", 1234567}, {"jobs", jobs}, {"crafts", crafts}};
    }
    jobs.push_back(J{{"name", "WHM"}, {"level", 60}});
    jobs.push_back(J{{"name", "BLM"}, {"level", 30}});
    // crafts is still an empty array at this point, so the key is present with [] rather than
    // missing.
    return J{{"rank", 6}, {"nation", "Windurst"}, {"gil", 48210}, {"jobs", jobs}, {"crafts", crafts}};
}

J equipment_of(std::int64_t id) {
    J out = J::array();
    // Appends to out by reference, so the order of the calls below is the order of the entries in
    // the reply.
    auto put = [&](const char* slot, int item_id, const char* name) {
        J e = item(item_id, name);
        e["slot"] = slot;
        out.push_back(e);
    };
    if (id == kAldric) {
        put("Main", 16385, "Cesti");
        put("Sub", 12289, "Lauan Shield");
        put("Head", 12448, "Bronze Cap");
        put("Body", 12576, "Bronze Harness");
        put("Hands", 12704, "Bronze Mittens");
        put("Legs", 12832, "Bronze Subligar");
        put("Feet", 12960, "Bronze Leggings");
        put("Ring1", 13465, "Brass Ring");
        put("Aura", 13466, "Not a slot");  // a key the page does not know: not shown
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
    if (id == kAldric) {
        put(65535, "Gil", 1234567, "Inventory");
        put(4096, "Fire Crystal", 12, "Inventory");
        put(4112, "Potion", 3, "Inventory");
        put(16385, "Cesti", 1, "Inventory");
        put(1, "Chocobo Bedding", 1, "Safe");
        put(8, "Royal Bed", 1, "Safe2");
        put(134, "Emeralda", 1, "Storage");
        put(2, "Simple Bed", 1, "Locker");
        put(4509, "Distilled Water", 6, "Satchel");
        put(29430, "Celestite", 2, "Sack");
        put(3, "Oak Bed", 1, "Case");
        put(13014, "Leaping Boots", 1, "Wardrobe");
        put(17440, "Kraken Club", 1, "Wardrobe2");
        put(4, "Mahogany Bed", 1, "Wardrobe3");
        put(5, "Bronze Bed", 1, "Wardrobe4");
        put(6, "Noble's Bed", 1, "Wardrobe5");
        put(7, "Gold Bed", 1, "Wardrobe6");
        put(12290, "Maple Shield", 1, "Wardrobe7");
        put(12291, "Elm Shield", 1, "Wardrobe8");
        put(4113, "Hi-Potion", 1, "Mog Case");  // no such container: never listed
    } else {
        put(65535, "Gil", 48210, "Inventory");
        put(4509, "Distilled Water", 1, "Satchel");
        put(4112, "Potion", 2, "Inventory");
    }
    return out;
}

J priced(int item_id, const char* name, int price) {
    J e = item(item_id, name);
    e["price"] = price;
    return e;
}

// Extends priced(), which extends item(), giving the key order itemId, name, price, date, sold.
J sale(int item_id, const char* name, int price, const char* date, bool sold) {
    J e = priced(item_id, name, price);
    e["date"] = date;
    e["sold"] = sold;
    return e;
}

// The bazaar key exists only for kAldric. The other character's reply omits it, while active and
// history are there as empty arrays, so a client meets both forms.
J auctions_of(std::int64_t id) {
    if (id != kAldric) return J{{"active", J::array()}, {"history", J::array()}};
    return J{{"active", J::array({priced(4096, "Fire Crystal", 1500), priced(16385, "Cesti", 24000)})},
             {"history", J::array({sale(4112, "Potion", 800, "2026-03-05", true),
                                   sale(13014, "Leaping Boots", 90000, "2026-03-01", false)})},
             {"bazaar", J::array({priced(134, "Emeralda", 125000)})}};
}

J delivery_of(std::int64_t id) {
    J receive = J::array();
    J send = J::array();
    if (id == kAldric) {
        const std::pair<int, const char*> gifts[] = {{4112, "Potion"},      {4096, "Fire Crystal"}, {1, "Chocobo Bedding"},
                                                     {2, "Simple Bed"},     {3, "Oak Bed"},         {4, "Mahogany Bed"},
                                                     {5, "Bronze Bed"},     {6, "Noble's Bed"},     {7, "Gold Bed"}};
        // Quantities count up with the position, from 1 for Potion to 9 for Gold Bed, which makes
        // a misplaced or dropped entry easy to spot.
        int quantity = 1;
        for (const auto& [item_id, name] : gifts) {
            J e = item(item_id, name);
            e["quantity"] = quantity++;
            receive.push_back(e);
        }
        J sent = item(4509, "Distilled Water");
        sent["quantity"] = 12;
        send.push_back(sent);
    }
    return J{{"receive", receive}, {"send", send}};
}

}  // namespace

// Runs before the object can be shared, so it takes no lock. The sample account gets an empty
// refusal, which login() reads as allowed.
AccountDirectory::AccountDirectory() {
    accounts_.push_back({std::string(kSampleEmail), std::string(kSamplePassword), std::string(kSampleGameUsername), {}});
    // Owners are stored in lower case because find_character() and characters() compare them with
    // to_lower(email); a mixed-case owner would never match.
    const std::string owner = to_lower(kSampleEmail);
    Character aldric{owner, character_entry(1001, "Aldric", "WAR", 75, "NIN", 37, "Hume")};
    aldric.friends.push_back(J{{"charId", 2001}, {"name", "Lyra"}, {"mainJob", "WHM"}, {"mainJobLevel", 75},
                               {"isOnline", true}});
    aldric.friends.push_back(J{{"charId", 2002}, {"name", "Tobin"}, {"mainJob", "THF"}, {"mainJobLevel", 42},
                               {"isOnline", false}});
    aldric.blacklist.push_back(J{{"charId", 3001}, {"name", "Griefer"}});
    // The map key must equal the charId inside the entry, since clients send that id back, and
    // 1001 must stay equal to kAldric for the data builders to pick the full set.
    characters_.emplace(1001, std::move(aldric));
    characters_.emplace(1002, Character{owner, character_entry(1002, "Mireille", "WHM", 60, "BLM", 30, "Elvaan")});
}

void AccountDirectory::add_account(std::string email, std::string password, std::optional<std::string> game_username,
                                   std::string refusal) {
    std::lock_guard lock(mu_);
    accounts_.push_back({std::move(email), std::move(password), std::move(game_username), std::move(refusal)});
}

// Sessions already issued keep the expiry computed for them. A lifetime of 0 gives tokens that are
// expired from the start, as user_of() wants an expiry strictly later than now.
void AccountDirectory::set_token_lifetime(std::uint64_t seconds) {
    std::lock_guard lock(mu_);
    lifetime_ = seconds;
}

// Caller must hold mu_, as login() and refresh() do. The session is filed under the refresh token
// and carries the access token with it, so erasing one entry ends both.
IssuedTokens AccountDirectory::issue(const std::string& email) {
    IssuedTokens t{random_token("at_"), random_token("rt_"), lifetime_};
    sessions_[t.refresh_token] = Session{email, t.access_token, now_seconds() + lifetime_, true};
    return t;
}

AccountDirectory::LoginReply AccountDirectory::login(std::string_view email, std::string_view password) {
    std::lock_guard lock(mu_);
    LoginReply reply;
    for (const auto& a : accounts_) {
        // An unknown e-mail and a wrong password both fall through to the default BadPassword
        // reply, so the two cases look the same to the caller. The refusal is checked after this,
        // so it shows only to someone with the right password.
        if (!iequals(a.email, email) || a.password != password) continue;
        if (!a.refusal.empty()) {
            reply.outcome = LoginOutcome::Refused;
            reply.refusal = a.refusal;
            return reply;
        }
        reply.outcome = LoginOutcome::Ok;
        // Uses the stored spelling of the e-mail, not the one typed, so user_of() later returns
        // the address as it was registered.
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
    // Copied out before the erase, which destroys the session that holds the string.
    std::string email = it->second.email;
    sessions_.erase(it);
    // Counts successful refreshes only; an unknown token has already returned.
    ++refreshes_;
    return issue(email);
}

std::optional<std::string> AccountDirectory::user_of(std::string_view access_token) const {
    std::lock_guard lock(mu_);
    std::uint64_t now = now_seconds();
    // The map is keyed by refresh token, so finding an access token takes a scan. A token issued
    // at 1000 with lifetime 3600 works up to 4599 and is refused from 4600.
    for (const auto& [refresh, s] : sessions_)
        if (s.access_token == access_token && s.access_live && s.access_expires > now) return s.email;
    return std::nullopt;
}

// None means either that there is no such account or that the account has no game username;
// callers can't tell which.
std::optional<std::string> AccountDirectory::game_username(std::string_view email) const {
    std::lock_guard lock(mu_);
    for (const auto& a : accounts_)
        if (iequals(a.email, email)) return a.game_username;
    return std::nullopt;
}

// Removes the whole session, so its refresh token stops working too. Expiry and revocation are not
// checked, so a stale access token can still sign out, and an unknown one changes nothing.
void AccountDirectory::logout(std::string_view access_token) {
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (it->second.access_token == access_token) {
            sessions_.erase(it);
            return;
        }
    }
}

// Marks the sessions instead of erasing them, so refresh() still finds them and can issue a new,
// live pair.
void AccountDirectory::revoke_access_tokens() {
    std::lock_guard lock(mu_);
    for (auto& [refresh, s] : sessions_) s.access_live = false;
}

void AccountDirectory::forget_sessions() {
    std::lock_guard lock(mu_);
    sessions_.clear();
}

std::size_t AccountDirectory::refresh_count() const {
    std::lock_guard lock(mu_);
    return refreshes_;
}

// A session counts until refresh(), logout() or forget_sessions() removes it; an expired or
// revoked access token doesn't lower the number.
std::size_t AccountDirectory::live_refresh_tokens() const {
    std::lock_guard lock(mu_);
    return sessions_.size();
}

// Caller must hold mu_, and the pointer is good only while it does. A character of another account
// gives null just like an unknown id, so ids of others are not revealed.
const AccountDirectory::Character* AccountDirectory::find_character(std::string_view email, std::int64_t id) const {
    auto it = characters_.find(id);
    if (it == characters_.end() || it->second.owner != to_lower(email)) return nullptr;
    return &it->second;
}

nlohmann::ordered_json AccountDirectory::characters(std::string_view email) const {
    std::lock_guard lock(mu_);
    J out = J::array();
    // The map is ordered by id, so the reply lists 1001 before 1002. An e-mail that owns no
    // characters gets an empty array.
    for (const auto& [id, c] : characters_)
        if (c.owner == to_lower(email)) out.push_back(c.entry);
    return out;
}

std::optional<nlohmann::ordered_json> AccountDirectory::character_resource(std::string_view email, std::int64_t id,
                                                                           std::string_view resource) const {
    std::lock_guard lock(mu_);
    // Ownership is settled before the resource name is looked at, so the builders below need only
    // the id.
    const Character* c = find_character(email, id);
    if (!c) return std::nullopt;
    if (resource == "summary") return summary_of(id);
    if (resource == "equipment") return equipment_of(id);
    if (resource == "inventory") return inventory_of(id);
    if (resource == "auctions") return auctions_of(id);
    if (resource == "delivery-box") return delivery_of(id);
    if (resource == "social") {
        J out{{"friends", c->friends}};
        // An empty blacklist is left out of the reply altogether, so clients must treat a missing
        // key as an empty list.
        if (!c->blacklist.empty()) out["blacklist"] = c->blacklist;
        return out;
    }
    return std::nullopt;
}

std::optional<nlohmann::ordered_json> AccountDirectory::add_social(std::string_view email, std::int64_t id,
                                                                   std::string_view list, std::string name) {
    std::lock_guard lock(mu_);
    // find_character() is const and shared with the readers; dropping const is valid because this
    // method is not const and holds the lock for the change.
    auto* c = const_cast<Character*>(find_character(email, id));
    if (!c) return std::nullopt;
    // Ids start at 5000 and are shared by both lists and all characters. The number is taken after
    // the null check, so a failed call uses none up, and adding the same name twice gives two
    // entries with different ids.
    J entry{{"charId", next_social_id_++}, {"name", std::move(name)}};
    if (list == "friends") {
        entry["mainJob"] = "WAR";
        entry["mainJobLevel"] = 1;
        entry["isOnline"] = false;
        c->friends.push_back(entry);
    } else {
        // Any list name other than "friends" lands here, and remove_social() makes the same
        // choice, so the two must stay in step.
        c->blacklist.push_back(entry);
    }
    return entry;
}

bool AccountDirectory::remove_social(std::string_view email, std::int64_t id, std::string_view list,
                                     std::int64_t key) {
    std::lock_guard lock(mu_);
    auto* c = const_cast<Character*>(find_character(email, id));
    if (!c) return false;
    // A reference, so the erase below changes the stored list and not a copy.
    J& entries = list == "friends" ? c->friends : c->blacklist;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if ((*it)["charId"] == key) {
            // Erasing invalidates the iterator, hence the immediate return; ids from add_social()
            // are unique, so one removal is enough.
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

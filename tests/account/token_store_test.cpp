// The token record, the token file's forms and its protection.
#include <fstream>

#include "account/account_fixture.hpp"
#include "core/files.hpp"

namespace cvx::testing {
namespace {

using services::account::StoredTokens;

// The tests write with save_tokens or put raw bytes in the token file, then judge the store by
// what load_tokens makes of it. A file that can't be read as a record for the given email is no
// error to the caller, just an empty optional.
class TokenStoreTest : public AccountTest {
protected:
    // Returns equal records for equal arguments, so a test can compare a loaded record with a
    // fresh call. The expiry is a past time, and such a record still loads: the store doesn't
    // judge expiry.
    StoredTokens record(std::optional<std::string> password = "pw-1234") const {
        return StoredTokens{"access-aaaa", "refresh-bbbb", 1700000000, std::move(password)};
    }
};

// Compared byte for byte, so key order, indentation and the written-out null are part of the form.
// The compact text has no email; the file text puts it first, as loading matches on it.
TEST_F(TokenStoreTest, SecretAndFileTextsHaveTheirFixedForms) {
    EXPECT_EQ(services::account::stored_tokens_text(record(std::nullopt)),
              R"({"access_token":"access-aaaa","refresh_token":"refresh-bbbb","expires_at":1700000000,"game_password":null})");
    EXPECT_EQ(services::account::token_file_text("a@b.c", record()),
              "{\n  \"email\": \"a@b.c\",\n  \"access_token\": \"access-aaaa\",\n  \"refresh_token\": \"refresh-bbbb\",\n"
              "  \"expires_at\": 1700000000,\n  \"game_password\": \"pw-1234\"\n}");
}

TEST_F(TokenStoreTest, SavedFileIsProtectedPrivateAndLoadsBack) {
    // The folder must be missing at the start, which makes the save create it.
    ASSERT_FALSE(std::filesystem::exists(launcher_dir()));
    ASSERT_TRUE(store().save_tokens("Player@Example.com", record()).ok());
    auto bytes = files::read_all(auth_file());
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes->find("access-aaaa"), std::string::npos);
    EXPECT_EQ(bytes->find("pw-1234"), std::string::npos);
    // The email is hidden as well, so the account can't be told from the file without opening it.
    EXPECT_EQ(bytes->find("Player@Example.com"), std::string::npos);
    EXPECT_EQ(file_mode(auth_file()), 0600u);
    EXPECT_EQ(store().load_tokens("Player@Example.com"), record());
}

// Letters A to Z match in either case, while bytes outside ASCII must be identical. Nothing is
// trimmed, so one trailing space is enough to miss, and an empty email doesn't match this record.
TEST_F(TokenStoreTest, EmailMatchFoldsAsciiCaseOnly) {
    ASSERT_TRUE(store().save_tokens("Ünïcode.Player@Example.com", record()).ok());
    struct Case {
        const char* email;
        bool loads;
    } cases[] = {
        {"Ünïcode.Player@Example.com", true},
        {"Ünïcode.player@example.COM", true},
        {"ünïcode.Player@Example.com", false},  // Ü and ü differ outside ASCII
        {"Ünïcode.Player@Example.com ", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(store().load_tokens(c.email).has_value(), c.loads) << c.email;
}

// Unprotected files are read too, as an object or as an array in field order. A missing
// game_password equals null and unknown keys are skipped, but expires_at must be a whole number of
// zero or more. A repeated key is refused even when both values agree, and so is text after the
// closing brace.
TEST_F(TokenStoreTest, PlainFileFormsTable) {
    struct Case {
        const char* text;
        bool loads;
        std::optional<std::string> password;
    } cases[] = {
        {R"({"email":"a@b.c","access_token":"x","refresh_token":"y","expires_at":5})", true, std::nullopt},
        {R"({"email":"a@b.c","access_token":"x","refresh_token":"y","expires_at":5,"game_password":null})", true,
         std::nullopt},
        {R"({"email":"a@b.c","access_token":"x","refresh_token":"y","expires_at":5,"game_password":"pw","extra":1})",
         true, "pw"},
        {R"(["a@b.c","x","y",5,"pw"])", true, "pw"},
        {R"({"email":"a@b.c","access_token":"x","refresh_token":"y"})", false, std::nullopt},
        {R"({"email":"a@b.c","access_token":"x","refresh_token":"y","expires_at":-5})", false, std::nullopt},
        {R"({"email":"a@b.c","access_token":"x","refresh_token":"y","expires_at":5.5})", false, std::nullopt},
        {R"({"email":"a@b.c","access_token":"x","access_token":"x","refresh_token":"y","expires_at":5})", false,
         std::nullopt},
        {R"({"email":"a@b.c","access_token":null,"refresh_token":"y","expires_at":5})", false, std::nullopt},
        {R"({"email":"a@b.c","access_token":"x","refresh_token":"y","expires_at":5} x)", false, std::nullopt},
        {"", false, std::nullopt},
    };
    for (const auto& c : cases) {
        write_file(auth_file(), c.text);
        auto t = store().load_tokens("a@b.c");
        // Stops at the first row with the wrong outcome; the password is compared only where a
        // record was loaded.
        ASSERT_EQ(t.has_value(), c.loads) << c.text;
        if (t) {
            EXPECT_EQ(t->game_password, c.password) << c.text;
        }
    }
}

// The same record without its email. The object may leave out game_password, but the array needs
// exactly four elements: ["x","y",5] fails where the object with the same three values reads, and
// a fifth element fails too.
TEST_F(TokenStoreTest, SecretFormsTable) {
    struct Case {
        const char* text;
        bool reads;
        std::optional<std::string> password;
    } cases[] = {
        {R"({"access_token":"x","refresh_token":"y","expires_at":5})", true, std::nullopt},
        {R"({"access_token":"x","refresh_token":"y","expires_at":5,"game_password":"pw"})", true, "pw"},
        {R"(["x","y",5,"pw"])", true, "pw"},
        {R"(["x","y",5,null])", true, std::nullopt},
        {R"(["x","y",5])", false, std::nullopt},
        {R"(["x","y",5,null,1])", false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto t = json::read_text<StoredTokens>(c.text);
        ASSERT_EQ(t.ok(), c.reads) << c.text;
        if (t) {
            EXPECT_EQ(t->game_password, c.password) << c.text;
        }
    }
}

TEST_F(TokenStoreTest, LegacyPlainFileLoadsAndTheNextSaveProtectsIt) {
    std::string plain = services::account::token_file_text("a@b.c", record());
    write_file(auth_file(), plain);
    // A plain file loads as it is; the save that follows replaces it with a protected one, after
    // which the same record must still come back.
    EXPECT_EQ(store().load_tokens("a@b.c"), record());
    ASSERT_TRUE(store().save_tokens("a@b.c", record()).ok());
    auto bytes = files::read_all(auth_file());
    ASSERT_TRUE(bytes.ok());
    EXPECT_NE(*bytes, plain);
    EXPECT_EQ(bytes->find("refresh-bbbb"), std::string::npos);
    EXPECT_EQ(store().load_tokens("a@b.c"), record());
}

TEST_F(TokenStoreTest, TamperedProtectedFileLoadsAsNoRecord) {
    ASSERT_TRUE(store().save_tokens("a@b.c", record()).ok());
    std::string bytes = files::read_all(auth_file()).value();
    // One position near the start, one in the middle and the last byte, so a change is noticed
    // wherever it falls. Each round starts again from the saved bytes and so tests a single
    // change.
    for (std::size_t at : {std::size_t{5}, bytes.size() / 2, bytes.size() - 1}) {
        std::string changed = bytes;
        // Flipping the lowest bit always gives a different byte, whatever value was there.
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        write_file(auth_file(), changed);
        EXPECT_FALSE(store().load_tokens("a@b.c").has_value()) << at;
    }
}

TEST_F(TokenStoreTest, AnotherUsersKeyCannotOpenTheFile) {
    ASSERT_TRUE(store().save_tokens("a@b.c", record()).ok());
    // Same token file, different key folder: the file can be read but not opened, and this counts
    // as having no record.
    auto other = std::make_shared<platform::LinuxDataProtection>(
        platform::LinuxDataProtection::Options{scratch_.path() / "other-keys", false});
    services::account::TokenStore foreign(auth_file(), nullptr, other);
    EXPECT_FALSE(foreign.load_tokens("a@b.c").has_value());
    // The same key folder after a restart opens it.
    auto again = std::make_shared<platform::LinuxDataProtection>(
        platform::LinuxDataProtection::Options{scratch_.path() / "keys", false});
    // Built from new objects, so the key has to come from the folder and not from memory.
    services::account::TokenStore restarted(auth_file(), nullptr, again);
    EXPECT_EQ(restarted.load_tokens("a@b.c"), record());
}

TEST_F(TokenStoreTest, KeyFileIsPrivateAndOutsideTheDataFolder) {
    ASSERT_TRUE(store().save_tokens("a@b.c", record()).ok());
    auto key = protection_->inner().key_file();
    EXPECT_EQ(key, scratch_.path() / "keys" / "protect.key");
    EXPECT_EQ(file_mode(key), 0600u);
    EXPECT_EQ(std::filesystem::file_size(key), 32u);
    // A damaged key file is replaced on the next save.
    write_file(key, "short");
    // A new object has to look at the damaged file itself. The five bytes of "short" aren't a
    // valid key, so protect must write a full one of 32 bytes, again private. Files protected with
    // the earlier key can't be opened with the new one.
    platform::LinuxDataProtection fresh({scratch_.path() / "keys", false});
    ASSERT_TRUE(fresh.protect("x").ok());
    EXPECT_EQ(std::filesystem::file_size(key), 32u);
    EXPECT_EQ(file_mode(key), 0600u);
}

TEST_F(TokenStoreTest, ExistingWideFileIsNarrowedOnSave) {
    write_file(auth_file(), "{}");
    // The mode given when a file is created doesn't affect one that already exists, so saving over
    // a file open to all must narrow it explicitly.
    std::filesystem::permissions(auth_file(), std::filesystem::perms::all);
    ASSERT_TRUE(store().save_tokens("a@b.c", record()).ok());
    EXPECT_EQ(file_mode(auth_file()), 0600u);
}

TEST_F(TokenStoreTest, OneAccountAtATimeAndDeleteRemovesAnyAccount) {
    ASSERT_TRUE(store().save_tokens("first@b.c", record()).ok());
    ASSERT_TRUE(store().save_tokens("second@b.c", record()).ok());
    // The file holds a single record, so the second save has replaced the first.
    EXPECT_FALSE(store().load_tokens("first@b.c").has_value());
    EXPECT_TRUE(store().load_tokens("second@b.c").has_value());
    store().delete_tokens("first@b.c");
    EXPECT_FALSE(std::filesystem::exists(auth_file()));
    store().delete_tokens("first@b.c");  // nothing there: still fine
}

TEST_F(TokenStoreTest, FailedSavesReportAndWriteNothingInTheClear) {
    // A file where the data folder should be.
    write_file(scratch_.path() / "data" / "Corvantis", "not a folder");
    // A regular file stands where the folder is needed, so the write can't succeed; the failure
    // comes back as a result with a text.
    auto saved = store().save_tokens("a@b.c", record());
    ASSERT_FALSE(saved.ok());
    EXPECT_TRUE(saved.error().starts_with("Failed to write auth file: ")) << saved.error();

    // Without a protection object the save is refused instead of falling back to plain text, and
    // no file is left behind.
    services::account::TokenStore unprotected(scratch_.path() / "auth.json", nullptr, nullptr);
    auto refused = unprotected.save_tokens("a@b.c", record());
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().starts_with("Failed to protect token file: ")) << refused.error();
    EXPECT_FALSE(std::filesystem::exists(scratch_.path() / "auth.json"));
}

}  // namespace
}  // namespace cvx::testing

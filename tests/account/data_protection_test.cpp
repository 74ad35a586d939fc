// The Linux data protection's choice of key store.
#include "account/account_fixture.hpp"
#include "support/scoped_env.hpp"

namespace cvx::testing {
namespace {

using testing_support::ScopedEnv;

// Checks how the Linux data protection seals text when it has to keep its key in a file, and where
// that file's folder lies. ScopedEnv steers the choice by setting or clearing environment
// variables for the length of a test, and TempFolder gives the keys a place of their own. Sealed
// text is opened again to show that the key in the folder really is the one in use.
TEST(LinuxDataProtection, FallsBackToTheKeyFileWhenNoSecretServiceAnswers) {
    TempFolder scratch;
    // Nothing creates this socket, so the bus has an address but connecting to it fails.
    const std::string dead_bus = "unix:path=" + (scratch.path() / "no-bus").string();
    for (const std::optional<std::string>& bus : {std::optional<std::string>(), std::optional(dead_bus)}) {
        ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus);
        // Separate folders make each round create its own key; in a shared one the second would
        // find the key of the first.
        std::filesystem::path keys = scratch.path() / (bus ? "dead" : "none");
        platform::LinuxDataProtection protection({keys, true, std::chrono::milliseconds(5000)});
        auto sealed = protection.protect("{\"k\":1}");
        ASSERT_TRUE(sealed.ok()) << sealed.error();
        EXPECT_EQ(file_mode(keys / "protect.key"), 0600u);
        EXPECT_EQ(protection.unprotect(*sealed).value(), "{\"k\":1}");
        EXPECT_FALSE(protection.unprotect("{\"k\":1}").ok());  // plain text is not protected data
    }
}

// The key's folder is the user's alone: a new one, and one that an earlier
// launcher made with the usual mode, which keeps its key.
TEST(LinuxDataProtection, TheKeyFolderIsPrivate) {
    TempFolder scratch;
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    const auto keys = scratch.path() / "config" / "corvantis";
    std::string sealed;
    {
        // This instance ends with the block, so the later one can get the key only from the file.
        platform::LinuxDataProtection fresh({keys, true, std::chrono::milliseconds(5000)});
        auto made = fresh.protect("secret");
        ASSERT_TRUE(made.ok()) << made.error();
        sealed = *made;
        EXPECT_EQ(file_mode(keys), 0700u);
        EXPECT_EQ(file_mode(keys / "protect.key"), 0600u);
    }
    std::filesystem::permissions(keys, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
    // Makes sure the folder really is open to others first; otherwise the 0700 check at the end
    // would prove nothing.
    ASSERT_EQ(file_mode(keys), 0755u);
    platform::LinuxDataProtection later({keys, true, std::chrono::milliseconds(5000)});
    // Opening the old text shows that the key was kept: a newly made key could not unseal it.
    EXPECT_EQ(later.unprotect(sealed).value(), "secret");
    EXPECT_EQ(file_mode(keys), 0700u);
}

TEST(LinuxDataProtection, KeyFolderFollowsXdgConfigHome) {
    ScopedEnv config_home("XDG_CONFIG_HOME", "/cfg-home");
    ScopedEnv home("HOME", "/home/p");
    EXPECT_EQ(platform::LinuxDataProtection::default_key_folder(), std::filesystem::path("/cfg-home/corvantis"));
    // A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask, and the folder falls back to
    // .config under HOME.
    config_home.set("relative");
    EXPECT_EQ(platform::LinuxDataProtection::default_key_folder(), std::filesystem::path("/home/p/.config/corvantis"));
}

}  // namespace
}  // namespace cvx::testing

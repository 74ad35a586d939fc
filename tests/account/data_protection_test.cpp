// The Linux data protection's choice of key store.
#include "account/account_fixture.hpp"
#include "support/scoped_env.hpp"

namespace cvx::testing {
namespace {

using testing_support::ScopedEnv;

TEST(LinuxDataProtection, FallsBackToTheKeyFileWhenNoSecretServiceAnswers) {
    TempFolder scratch;
    const std::string dead_bus = "unix:path=" + (scratch.path() / "no-bus").string();
    for (const std::optional<std::string>& bus : {std::optional<std::string>(), std::optional(dead_bus)}) {
        ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus);
        std::filesystem::path keys = scratch.path() / (bus ? "dead" : "none");
        platform::LinuxDataProtection protection({keys, true, std::chrono::milliseconds(5000)});
        auto sealed = protection.protect("{\"k\":1}");
        ASSERT_TRUE(sealed.ok()) << sealed.error();
        EXPECT_EQ(file_mode(keys / "protect.key"), 0600u);
        EXPECT_EQ(protection.unprotect(*sealed).value(), "{\"k\":1}");
        EXPECT_FALSE(protection.unprotect("{\"k\":1}").ok());  // plain text is not protected data
    }
}

TEST(LinuxDataProtection, KeyFolderFollowsXdgConfigHome) {
    ScopedEnv config_home("XDG_CONFIG_HOME", "/cfg-home");
    ScopedEnv home("HOME", "/home/p");
    EXPECT_EQ(platform::LinuxDataProtection::default_key_folder(), std::filesystem::path("/cfg-home/corvantis"));
    config_home.set("relative");
    EXPECT_EQ(platform::LinuxDataProtection::default_key_folder(), std::filesystem::path("/home/p/.config/corvantis"));
}

}  // namespace
}  // namespace cvx::testing

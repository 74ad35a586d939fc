// The Linux data protection's choice of key store.
#include <cstdlib>

#include "account/account_fixture.hpp"

namespace cvx::testing {
namespace {

class SessionBusEnv {
public:
    explicit SessionBusEnv(const char* value) {
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_ = old;
        if (value) ::setenv("DBUS_SESSION_BUS_ADDRESS", value, 1);
        else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    ~SessionBusEnv() {
        if (old_) ::setenv("DBUS_SESSION_BUS_ADDRESS", old_->c_str(), 1);
        else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

private:
    std::optional<std::string> old_;
};

TEST(LinuxDataProtection, FallsBackToTheKeyFileWhenNoSecretServiceAnswers) {
    ScratchFolder scratch;
    const std::string dead_bus = "unix:path=" + (scratch.path() / "no-bus").string();
    for (const char* bus : {static_cast<const char*>(nullptr), dead_bus.c_str()}) {
        SessionBusEnv env(bus);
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
    const char* old = std::getenv("XDG_CONFIG_HOME");
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", "/cfg-home", 1);
    EXPECT_EQ(platform::LinuxDataProtection::default_key_folder(), std::filesystem::path("/cfg-home/corvantis"));
    ::setenv("XDG_CONFIG_HOME", "relative", 1);
    ::setenv("HOME", "/home/p", 1);
    EXPECT_EQ(platform::LinuxDataProtection::default_key_folder(), std::filesystem::path("/home/p/.config/corvantis"));
    if (saved) ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace cvx::testing

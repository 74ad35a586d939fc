/*
 * Sets up each test with its own scratch folder, local server and set of platform services, and
 * builds launcher apps on top of them. Settings point an app at the server unless a test passes
 * another address. Commands go in through invoke, and their effects are read back from the files
 * in the scratch folder or from the server's request log. Apps made by one test share the folders
 * and the data protection, so a second app finds what the first one saved.
 */
#pragma once
// A launcher with its account commands against the local service stand-in:
// a scratch data folder, the Linux data protection with a key file in the
// scratch folder, and a devserver on ephemeral ports.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/headless_app.hpp"
#include "commands/auth/auth_commands.hpp"
#include "devserver/accounts.hpp"
#include "devserver/server.hpp"
#include "platform/fake/known_folders.hpp"
#include "platform/linux/data_protection.hpp"
#include "services/account/credential_store.hpp"
#include "services/account/tokens.hpp"
#include "services/launcher_config.hpp"
#include "support/temp_folder.hpp"

namespace cvx::testing {

using testing_support::read_file;
using testing_support::TempFolder;
using testing_support::write_file;

// The Linux protection, with a switch that makes protecting fail, for the
// one case a save must fail while the old file stays readable.
class SwitchableProtection : public platform::DataProtection {
public:
    explicit SwitchableProtection(std::filesystem::path key_folder)
        : inner_(platform::LinuxDataProtection::Options{std::move(key_folder), false}) {}
    // Only this direction can be made to fail; unprotect goes on working, so a file written
    // earlier can still be read after the switch.
    Result<std::string> protect(std::string_view plain) const override {
        if (fail_) return err("protection switched off by the test");
        return inner_.protect(plain);
    }
    Result<std::string> unprotect(std::string_view bytes) const override { return inner_.unprotect(bytes); }
    void set_failing(bool fail) { fail_ = fail; }
    const platform::LinuxDataProtection& inner() const { return inner_; }

private:
    platform::LinuxDataProtection inner_;
    // Atomic, so a test can flip it while another thread is inside protect.
    std::atomic<bool> fail_{false};
};

inline std::string sample_email() { return std::string(devserver::kSampleEmail); }
inline std::string sample_password() { return std::string(devserver::kSamplePassword); }

// Gives the permission bits alone, for example 0600 for a regular file whose full mode is 0100600.
// A file that cannot be examined gives 0, the same as one with no permissions.
inline unsigned file_mode(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

class AccountTest : public ::testing::Test {
protected:
    // Both initialisers read scratch_, which works because it is declared before the members they
    // fill.
    AccountTest()
        : folders_(std::make_shared<platform::FakeKnownFolders>(scratch_.path() / "data")),
          protection_(std::make_shared<SwitchableProtection>(scratch_.path() / "keys")) {}

    devserver::AccountDirectory& accounts() { return *devserver::accounts(server_); }

    // The folders and the protection are shared by every app of the test, but each call makes a
    // new credential store, so an app does not see another one's credentials there.
    app::Platform platform() {
        app::Platform p;
        p.known_folders = folders_;
        p.data_protection = protection_;
        p.credential_store = std::make_shared<platform::MemoryCredentialStore>();
        return p;
    }

    app::BuildSettings settings(std::string api_base = {}) {
        app::BuildSettings s = app::test_build_settings();
        s.api_base = api_base.empty() ? server_.api_base() : std::move(api_base);
        s.api_key = server_.api_key();
        return s;
    }

    // Each call gives an independent app over the same scratch folder, which is how a test gets
    // one with other options or another address.
    std::unique_ptr<app::HeadlessApp> make_app(std::string api_base = {}, commands::AuthOptions options = {}) {
        app::BodyTable table = app::default_body_table();
        commands::register_auth_commands(table, options);
        auto a = std::make_unique<app::HeadlessApp>(settings(std::move(api_base)), platform(), std::move(table));
        a->reply_timeout = std::chrono::seconds(60);
        return a;
    }

    // The app most tests use, made on first use.
    app::HeadlessApp& app() {
        if (!app_) app_ = make_app();
        return *app_;
    }

    std::filesystem::path launcher_dir() const { return scratch_.path() / "data" / "Corvantis" / ".launcher"; }
    std::filesystem::path auth_file() const { return launcher_dir() / "auth.json"; }
    // A new store over the app's own file. It shares protection_, without which it could not read
    // the file, and has an empty credential store.
    services::account::TokenStore store() const {
        return services::account::TokenStore(auth_file(), std::make_shared<platform::MemoryCredentialStore>(),
                                             protection_);
    }
    services::LauncherConfig config() const { return services::load_launcher_config(launcher_dir()); }
    // ASSERT_TRUE returns from this function only. After a failed save the test itself runs on
    // with the failure recorded.
    void set_config(const services::LauncherConfig& c) const {
        ASSERT_TRUE(services::save_launcher_config(launcher_dir(), c).ok());
    }

    app::Reply login(const std::string& email = sample_email(), const std::string& password = sample_password()) {
        return app().invoke("login", json::Json{{"email", email}, {"password", password}});
    }
    // Two checks are needed: ok says that the command gave an answer, and success in that answer
    // says whether the login was accepted.
    void login_ok() {
        auto r = login();
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_TRUE(r.value["success"].get<bool>()) << r.value.dump();
    }
    services::account::StoredTokens stored() const {
        auto t = store().load_tokens(sample_email());
        EXPECT_TRUE(t.has_value());
        // Missing tokens are already recorded as a failure above; the empty value lets the test go
        // on without dereferencing nothing.
        return t.value_or(services::account::StoredTokens{});
    }
    // Requests the stand-in saw on a path of the API host.
    std::size_t requests_to(const std::string& path) const { return server_.log().count(path); }

    // The order of these members matters. They are built from the top, so the folder exists before
    // what lies in it, and destroyed from the bottom, so the app goes before the server and the
    // folder it uses.
    TempFolder scratch_;
    devserver::Server server_;
    std::shared_ptr<platform::FakeKnownFolders> folders_;
    std::shared_ptr<SwitchableProtection> protection_;
    std::unique_ptr<app::HeadlessApp> app_;
};

}  // namespace cvx::testing

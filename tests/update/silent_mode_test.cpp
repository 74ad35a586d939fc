// `--update` end to end: the launcher's start in a process of its own, run
// from a copy in a folder where the sample installer replaces it, against
// the stand-in's feed.
#include <gtest/gtest.h>

#include <atomic>

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/headless_app.hpp"
#include "devserver/sample_update.hpp"
#include "platform/fake/known_folders.hpp"
#include "platform/fake/processes.hpp"
#include "platform/linux/processes.hpp"
#include "support/temp_folder.hpp"
#include "support/waiting.hpp"
#include "update/update_env.hpp"

namespace cvx::update_test {
namespace {

namespace fs = std::filesystem;
using devserver::SampleUpdate;
namespace sample = devserver::sample;

// The launcher runs from bin/ and keeps its data under home/; tmp/ is its
// temporary folder, which it leaves alone. The sample installer waits for
// it to end and replaces it.
struct SilentRun {
    testing_support::TempFolder root;
    fs::path bin = root / "bin";
    fs::path home = root / "home";
    fs::path tmp = root / "tmp";
    fs::path launcher = bin / sample::kInstalledLauncher;
    std::string build = testing_support::read_file(testing_support::build_dir() / "cvx-update-driver");
    bool made = [this] {
        for (const auto& d : {bin, home, tmp}) fs::create_directories(d);
        fs::copy_file(testing_support::build_dir() / "cvx-update-driver", launcher);
        fs::permissions(launcher, fs::perms::owner_all);
        return true;
    }();
    // The launcher and the installer it starts inherit these.
    ScopedEnv home_env{"HOME", home.string()};
    ScopedEnv data_env{"XDG_DATA_HOME", (home / "share").string()};
    ScopedEnv tmp_env{"TMPDIR", tmp.string()};
    ScopedEnv install_env{sample::kInstallDirVariable, bin.string()};

    int run(const std::string& api_base, const std::string& update_key) {
        platform::LinuxProcesses processes;
        auto code = processes.run_and_wait(
            {launcher, {"--api-base", api_base, "--update-pubkey", update_key, "--", "--update"}, bin});
        EXPECT_TRUE(code) << code.error();
        return code ? *code : -1;
    }

    fs::path data() const { return home / "share" / "net.corvantis.launcher"; }
    fs::path log_file() const { return data() / "logs" / "Corvantis.log"; }
    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        std::istringstream in(testing_support::read_file(log_file()));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    static std::size_t entries(const fs::path& folder) {
        std::size_t n = 0;
        if (fs::exists(folder))
            for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
        return n;
    }
    // The installers' folders.
    std::size_t installer_folders() const { return entries(data() / "update"); }
};

TEST(SilentUpdate, NoNewerReleaseEndsWithZeroAndWritesNothing) {
    for (SampleUpdate sample : {SampleUpdate::None, SampleUpdate::Equal}) {
        SCOPED_TRACE(static_cast<int>(sample));
        UpdateStandIn s;
        s.updates.publish(sample);
        SilentRun run;
        EXPECT_EQ(run.run(s.server.api_base(), s.updates.public_key_base64()), 0);
        EXPECT_EQ(s.feed_requests(), 1u);
        // Nothing but the lock that keeps a second run away.
        EXPECT_EQ(run.entries(run.data()), 1u);
        EXPECT_TRUE(fs::exists(run.data() / "update.lock"));
        EXPECT_EQ(run.entries(run.tmp), 0u);
        EXPECT_TRUE(testing_support::read_file(run.launcher) == run.build);
    }
}

TEST(SilentUpdate, EachFailureEndsWithZeroAndLeavesOneRecord) {
    struct Case {
        const char* name;
        std::function<std::string(UpdateStandIn&)> prepare;  // returns the API base
        const char* record;
        // The feed's host could not be reached: the system's own account of
        // it comes first, in a record of its own.
        bool outage = false;
    };
    auto unreachable = [](UpdateStandIn&) {
        std::string base;
        { devserver::Server gone; base = gone.api_base(); }
        return base;
    };
    auto publish = [](SampleUpdate sample) {
        return [sample](UpdateStandIn& s) {
            s.updates.publish(sample);
            return s.server.api_base();
        };
    };
    const std::vector<Case> cases = {
        {"feed unreachable", unreachable,
         "Silent update failed: Launcher update check failed: the update feed request failed: cannot reach the Corvantis "
         "service; check your internet connection",
         true},
        {"feed answers 500", [](UpdateStandIn& s) {
             s.updates.set_feed_reply(500, "");
             return s.server.api_base();
         },
         "Silent update failed: Launcher update check failed: the update feed answered 500 Internal Server Error"},
        {"bad signature", publish(SampleUpdate::BadSignature),
         "Silent update failed: Update download/install failed: the package signature is not valid: the signature does "
         "not match the data"},
        {"wrong key id", publish(SampleUpdate::WrongKeyId),
         "Silent update failed: Update download/install failed: the package signature is not valid: the signature's key id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateStandIn s;
        SilentRun run;
        EXPECT_EQ(run.run(c.prepare(s), s.updates.public_key_base64()), 0);
        auto lines = run.log_lines();
        ASSERT_EQ(lines.size(), c.outage ? 2u : 1u) << run.log_file();
        EXPECT_NE(lines.back().find("[app_lib][ERROR] " + std::string(c.record)), std::string::npos) << lines.back();
        if (c.outage)
            EXPECT_NE(lines[0].find("[app_lib::core::http][WARN] http://127.0.0.1:"), std::string::npos) << lines[0];
        if (c.outage) EXPECT_NE(lines[0].find("cannot be reached: Couldn't connect to server"), std::string::npos) << lines[0];
        // Nothing written, nothing started: the launcher is as it was.
        EXPECT_EQ(run.installer_folders(), 0u);
        EXPECT_EQ(run.entries(run.tmp), 0u);
        EXPECT_TRUE(testing_support::read_file(run.launcher) == run.build);
        EXPECT_FALSE(fs::exists(run.bin / sample::kInstallerRecord));
    }
    // Without an update key the updater cannot be set up.
    UpdateStandIn s;
    s.updates.publish(SampleUpdate::Newer);
    SilentRun run;
    EXPECT_EQ(run.run(s.server.api_base(), ""), 0);
    EXPECT_EQ(s.feed_requests(), 0u);
    auto lines = run.log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Silent update failed: Updater not available: no update public key is configured"),
              std::string::npos);
}

// The watcher starts a run after every game: while one is under way (here
// its feed is held until the test lets it answer), the next ends at once
// without asking anything: it ends while the first is still held.
TEST(SilentUpdate, ASecondRunWhileOneIsUnderWayEndsAtOnce) {
    UpdateStandIn s;
    s.updates.publish(SampleUpdate::None);
    s.server.faults().on_prefix("/api/v1/launcher/update/", devserver::Fault::stall(devserver::kMaxStall));
    SilentRun run;
    const auto api_base = s.server.api_base();
    const auto key = s.updates.public_key_base64();
    std::atomic<bool> first_ended{false};
    std::thread first([&] {
        EXPECT_EQ(run.run(api_base, key), 0);
        first_ended = true;
    });
    ASSERT_TRUE(testing_support::eventually([&] { return s.server.faults().applied() == 1; }));

    EXPECT_EQ(run.run(api_base, key), 0);
    EXPECT_FALSE(first_ended) << "the second run waited for the first";
    EXPECT_EQ(s.feed_requests(), 1u);
    s.server.faults().end_stalls();
    first.join();
    // Once the first has ended, a run goes ahead again.
    EXPECT_EQ(run.run(api_base, key), 0);
    EXPECT_EQ(s.feed_requests(), 2u);
    EXPECT_FALSE(fs::exists(run.log_file()));
}

TEST(SilentUpdate, ANewerSignedReleaseIsInstalledAfterTheLauncherEnded) {
    for (SampleUpdate sample : {SampleUpdate::Newer, SampleUpdate::NoContentLength}) {
        SCOPED_TRACE(static_cast<int>(sample));
        UpdateStandIn s;
        s.updates.publish(sample);
        SilentRun run;
        EXPECT_EQ(run.run(s.server.api_base(), s.updates.public_key_base64()), 0);
        const fs::path record = run.bin / sample::kInstallerRecord;
        ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(record); })) << "the installer did not run";
        EXPECT_EQ(testing_support::read_file(record), "--passive\nlauncher-ended-first=yes\n");
        EXPECT_EQ(testing_support::read_file(run.launcher), devserver::sample_launcher_build(sample::kNewerLauncherVersion));
        // The installer ran from a folder of its own in the launcher's data
        // folder, not the temporary one; the log tells where.
        EXPECT_EQ(run.installer_folders(), 1u);
        EXPECT_EQ(run.entries(run.tmp), 0u);
        auto lines = run.log_lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("[INFO] [update] Installer " + (run.data() / "update").string()), std::string::npos)
            << lines[0];
    }
}

// The mode bits of a folder.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Whatever the player's umask (002 wherever each user has a group of their
// own), the hidden run makes its folders for the player alone, accepts them
// and installs.
TEST(SilentUpdate, ANewerReleaseIsInstalledUnderEitherUmask) {
    for (mode_t mask : {mode_t{022}, mode_t{002}}) {
        SCOPED_TRACE(mask);
        UpdateStandIn s;
        s.updates.publish(SampleUpdate::Newer);
        SilentRun run;
        const mode_t old = ::umask(mask);  // the launcher inherits it
        const int code = run.run(s.server.api_base(), s.updates.public_key_base64());
        ::umask(old);
        EXPECT_EQ(code, 0);
        ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(run.bin / sample::kInstallerRecord); }))
            << testing_support::read_file(run.log_file());
        EXPECT_EQ(testing_support::read_file(run.launcher), devserver::sample_launcher_build(sample::kNewerLauncherVersion));
        EXPECT_EQ(mode_of(run.data()), 0700u);
        EXPECT_EQ(mode_of(run.data() / "update"), 0700u);
        EXPECT_EQ(run.installer_folders(), 1u);
    }
}

// A package download that waits until the test lets it go.
struct HeldPackage {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    int requests = 0;

    void release() {
        std::lock_guard lock(mu);
        released = true;
        cv.notify_all();
    }
};

// One launcher update at a time: while the hidden run downloads, the
// window's install is turned away before it downloads anything, and the
// run goes on to install.
TEST(SilentUpdate, TheWindowsInstallIsTurnedAwayWhileARunHoldsTheLock) {
    UpdateStandIn s;
    const std::string installer = devserver::sample_installer(sample::kNewerLauncherVersion);
    auto held = std::make_shared<HeldPackage>();
    s.server.api().add("GET", "/api/v1/launcher/package/held", [held, installer](const devserver::Request&) {
        std::unique_lock lock(held->mu);
        ++held->requests;
        held->cv.notify_all();
        // Half a minute only keeps a broken test from hanging.
        held->cv.wait_for(lock, std::chrono::seconds(30), [&] { return held->released; });
        return devserver::Response::bytes(installer);
    });
    s.updates.set_feed_reply(200, devserver::release_json(sample::kNewerLauncherVersion, s.updates.package_url("held"),
                                                          s.updates.key().sign_base64(installer, "t")));
    SilentRun run;
    const auto api_base = s.server.api_base();
    const auto key = s.updates.public_key_base64();
    std::thread hidden([&] { EXPECT_EQ(run.run(api_base, key), 0); });
    auto downloading = [&] {
        std::lock_guard lock(held->mu);
        return held->requests == 1;
    };
    EXPECT_TRUE(testing_support::eventually(downloading));

    // The window, with the same data folder.
    auto processes = std::make_shared<platform::FakeProcesses>();
    app::Platform platform;
    platform.processes = processes;
    platform.known_folders = std::make_shared<platform::FakeKnownFolders>(run.home / "share");
    app::HeadlessApp window(s.settings(), platform);
    EXPECT_EQ(json::dump_compact(window.invoke("check_launcher_update").value),
              R"({"update_available":true,"version":"1.0.46"})");
    auto reply = window.invoke("install_launcher_update", {{"onEvent", "__CHANNEL__:1"}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "An update is already being installed");
    EXPECT_TRUE(window.handle().channel_messages(1).empty());
    EXPECT_TRUE(processes->calls().empty());
    {
        std::lock_guard lock(held->mu);
        EXPECT_EQ(held->requests, 1);
    }

    held->release();
    hidden.join();
    ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(run.bin / sample::kInstallerRecord); }))
        << "the installer did not run";
    EXPECT_EQ(testing_support::read_file(run.launcher), devserver::sample_launcher_build(sample::kNewerLauncherVersion));
}

}  // namespace
}  // namespace cvx::update_test

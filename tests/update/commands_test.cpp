// The four update commands through the real registry, against the
// stand-in's feed: the replies, the pending offer, the channel messages and
// the two warn records.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

#include "app/app_config.hpp"
#include "app/headless_app.hpp"
#include "app/start.hpp"
#include "app/updater_setup.hpp"
#include "core/log.hpp"
#include "devserver/sample_update.hpp"
#include "platform/fake/known_folders.hpp"
#include "platform/fake/processes.hpp"
#include "platform/linux/processes.hpp"
#include "support/temp_folder.hpp"
#include "support/tree_snapshot.hpp"
#include "support/waiting.hpp"
#include "update/update_env.hpp"

namespace cvx::update_test {
namespace {

namespace fs = std::filesystem;
using devserver::SampleUpdate;

constexpr const char* kNoPending = "No pending update \u2014 call check_launcher_update first";

// The launcher for the stand-in, its installer starts recorded, its data
// folder a scratch one, its log captured.
struct Launcher {
    UpdateStandIn stand_in;
    testing_support::TempFolder temp;
    std::shared_ptr<platform::FakeProcesses> processes = std::make_shared<platform::FakeProcesses>();
    std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
    std::unique_ptr<app::HeadlessApp> app;

    // `local`: the local application data folder, when not the test's own.
    explicit Launcher(std::function<void(app::BuildSettings&)> adjust = {}, std::optional<fs::path> local = {}) {
        auto logger = std::make_shared<log::Logger>(log::Level::Info);
        logger->add_sink(sink);
        log::install(logger);
        settings = stand_in.settings();
        if (adjust) adjust(settings);
        platform.processes = processes;
        platform.known_folders = std::make_shared<platform::FakeKnownFolders>(local.value_or(temp.path()));
        app = std::make_unique<app::HeadlessApp>(settings, platform);
    }
    app::BuildSettings settings;
    app::Platform platform;
    fs::path data() const { return temp / app::kIdentifier; }
    ~Launcher() { log::install(nullptr); }

    std::string check() { return json::dump_compact(app->invoke("check_launcher_update").value); }
    app::Reply install(std::uint32_t channel = 1) {
        return app->invoke("install_launcher_update", {{"onEvent", "__CHANNEL__:" + std::to_string(channel)}});
    }
    std::vector<std::string> messages(std::uint32_t channel = 1) {
        std::vector<std::string> out;
        for (const auto& m : app->handle().channel_messages(channel)) out.push_back(json::dump_compact(m));
        return out;
    }
    // The installer's folders, made under the launcher's data folder, and
    // the installer in the first one.
    fs::path installer() const {
        for (const auto& e : fs::directory_iterator(data() / "update")) return e.path() / "corvantis-launcher-setup";
        return {};
    }
    std::size_t installer_folders() const {
        const fs::path root = data() / "update";
        std::size_t n = 0;
        if (fs::exists(root))
            for ([[maybe_unused]] const auto& e : fs::directory_iterator(root)) ++n;
        return n;
    }
    std::vector<std::string> package_requests() const {
        std::vector<std::string> out;
        for (const auto& e : stand_in.server.log().entries())
            if (e.path.starts_with("/api/v1/launcher/package/")) out.push_back(e.path);
        return out;
    }
};

const char* kNoUpdate = R"({"update_available":false,"version":null})";
const char* kUpdate = R"({"update_available":true,"version":"1.0.46"})";

// Started (with the stated size or null), a Progress per fragment, Finished.
void expect_download_messages(const std::vector<std::string>& messages, const std::string& content_length,
                              std::size_t size) {
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages.front(), R"({"event":"Started","data":{"content_length":)" + content_length + "}}");
    EXPECT_EQ(messages.back(), R"({"event":"Finished"})");
    std::size_t total = 0;
    for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
        auto m = json::parse_strict(messages[i]);
        ASSERT_TRUE(m);
        EXPECT_EQ((*m)["event"], "Progress");
        ASSERT_EQ(m->size(), 2u);
        total += (*m)["data"]["chunk_length"].get<std::size_t>();
        EXPECT_EQ(messages[i], R"({"event":"Progress","data":{"chunk_length":)" +
                                   std::to_string((*m)["data"]["chunk_length"].get<std::size_t>()) + "}}");
    }
    EXPECT_EQ(total, size);
}

TEST(LauncherUpdateCommands, CheckRepliesAndInstallOfTheNewerRelease) {
    Launcher l;
    l.stand_in.updates.publish(SampleUpdate::None);
    EXPECT_EQ(l.check(), kNoUpdate);
    l.stand_in.updates.publish(SampleUpdate::Equal);
    EXPECT_EQ(l.check(), kNoUpdate);
    l.stand_in.updates.publish(SampleUpdate::Newer);
    EXPECT_EQ(l.check(), kUpdate);

    auto reply = l.install();
    ASSERT_TRUE(reply.ok) << reply.error;
    const std::size_t size = devserver::sample_installer("1.0.46").size();
    expect_download_messages(l.messages(), std::to_string(size), size);
    ASSERT_EQ(l.processes->calls().size(), 1u);
    EXPECT_EQ(l.processes->calls()[0].command.args, std::vector<std::string>{"--passive"});
    EXPECT_EQ(l.installer_folders(), 1u);
    // The process ends with 0; only a shell that goes on after that (this
    // one) sees the restart that follows an install that returns.
    EXPECT_EQ(l.app->handle().exit_codes(), std::vector<int>{0});
    EXPECT_EQ(l.app->handle().restarts(), 1);
    // The offer is gone.
    reply = l.install(2);
    EXPECT_EQ(reply.error, kNoPending);
    EXPECT_TRUE(l.messages(2).empty());
    // A check writes no record of its own, nor does a found offer.
    for (const auto& r : l.sink->records()) EXPECT_NE(r.level, log::Level::Warn) << r.message;
}

TEST(LauncherUpdateCommands, TheOfferOfTheLastCheckThatFoundOneIsInstalled) {
    Launcher l;
    EXPECT_EQ(l.install().error, kNoPending);
    EXPECT_TRUE(l.messages().empty());

    l.stand_in.updates.publish(SampleUpdate::Newer);
    EXPECT_EQ(l.check(), kUpdate);
    // A newer offer replaces it...
    const std::string later = devserver::sample_installer("1.0.47");
    const std::string url = l.stand_in.updates.serve_package("later", later);
    l.stand_in.updates.set_feed_reply(
        200, devserver::release_json("1.0.47", url, l.stand_in.updates.key().sign_base64(later, "t")));
    EXPECT_EQ(l.check(), R"({"update_available":true,"version":"1.0.47"})");
    // ...and a check that finds nothing, or fails, leaves it pending.
    l.stand_in.updates.publish(SampleUpdate::None);
    EXPECT_EQ(l.check(), kNoUpdate);
    l.stand_in.updates.set_feed_reply(500, "");
    EXPECT_EQ(l.check(), kNoUpdate);

    auto reply = l.install();
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(l.package_requests(), std::vector<std::string>{"/api/v1/launcher/package/later"});
    expect_download_messages(l.messages(), std::to_string(later.size()), later.size());
}

TEST(LauncherUpdateCommands, AFailedInstallReportsTheWholeDownloadAndDropsTheOffer) {
    struct Case {
        SampleUpdate sample;
        const char* error;
    };
    const Case cases[] = {
        {SampleUpdate::BadSignature,
         "Update download/install failed: the package signature is not valid: the signature does not match the data"},
        {SampleUpdate::WrongKeyId, "Update download/install failed: the package signature is not valid: the signature's key id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.sample));
        Launcher l;
        l.stand_in.updates.publish(c.sample);
        EXPECT_EQ(l.check(), kUpdate);
        auto reply = l.install();
        ASSERT_FALSE(reply.ok);
        EXPECT_TRUE(reply.error.starts_with(c.error)) << reply.error;
        const std::size_t size = devserver::sample_installer("1.0.46").size();
        expect_download_messages(l.messages(), std::to_string(size), size);
        EXPECT_TRUE(l.processes->calls().empty());
        EXPECT_EQ(l.installer_folders(), 0u);
        EXPECT_TRUE(l.app->handle().exit_codes().empty());
        EXPECT_EQ(l.app->handle().restarts(), 0);
        // Until a check finds it again.
        EXPECT_EQ(l.install(2).error, kNoPending);
        EXPECT_EQ(l.check(), kUpdate);
        EXPECT_FALSE(l.install(3).ok);
        EXPECT_FALSE(l.messages(3).empty());
    }
}

TEST(LauncherUpdateCommands, UnstatedSizesAndClosedChannels) {
    Launcher l;
    const std::size_t size = devserver::sample_installer("1.0.46").size();
    l.stand_in.updates.publish(SampleUpdate::NoContentLength);
    EXPECT_EQ(l.check(), kUpdate);
    ASSERT_TRUE(l.install().ok);
    expect_download_messages(l.messages(), "null", size);

    // A page that went away: the messages are lost, the install goes on.
    l.stand_in.updates.publish(SampleUpdate::Newer);
    EXPECT_EQ(l.check(), kUpdate);
    l.app->handle().close_channel(2);
    ASSERT_TRUE(l.install(2).ok);
    EXPECT_TRUE(l.messages(2).empty());
    EXPECT_EQ(l.processes->calls().size(), 2u);
}

TEST(LauncherUpdateCommands, FailuresOfTheCheckAreWarnRecordsAndNoUpdate) {
    struct Case {
        const char* name;
        std::function<void(app::BuildSettings&)> adjust;
        std::function<void(UpdateStandIn&)> feed;
        const char* record;
    };
    const std::vector<Case> cases = {
        {"no update key", [](app::BuildSettings& s) { s.update_public_key.clear(); }, [](UpdateStandIn&) {},
         "Updater not available: no update public key is configured"},
        {"the feed answers 404", {}, [](UpdateStandIn& s) { s.updates.set_feed_reply(404, ""); },
         "Launcher update check failed: the update feed answered 404 Not Found"},
        {"the feed's reply is unreadable", {}, [](UpdateStandIn& s) { s.updates.set_feed_reply(200, "{"); },
         "Launcher update check failed: the update feed's reply cannot be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Launcher l(c.adjust);
        c.feed(l.stand_in);
        EXPECT_EQ(l.check(), kNoUpdate);
        auto records = l.sink->records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, log::Level::Warn);
        EXPECT_EQ(records[0].target, "app_lib::commands::update");
        EXPECT_TRUE(records[0].message.starts_with(c.record)) << records[0].message;
        EXPECT_EQ(l.install().error, kNoPending);
    }
}

// The mode bits of a file or folder.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// The process's umask for one test.
struct ScopedUmask {
    explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old); }
    mode_t old;
};

// Whatever the player's umask, the folders an update makes are the player's
// alone and are accepted, and the installer is the player's to run; those
// an earlier launcher made under umask 002 are narrowed to that. A umask
// may also take the owner's own rights.
TEST(LauncherUpdateCommands, AnUpdateInstallsUnderEitherUmask) {
    struct Case {
        const char* name;
        mode_t umask;
        bool made_earlier;  // the data and update folders are there already, mode 0775
    };
    const Case cases[] = {
        {"umask 022", 022, false},
        {"umask 002", 002, false},
        {"umask 002, the folders of an earlier launcher", 002, true},
        {"umask 177, which takes the owner's right to run", 0177, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Launcher l;
        ScopedUmask mask(c.umask);
        if (c.made_earlier) {
            fs::create_directories(l.data() / "update");
            for (const auto& folder : {l.data(), l.data() / "update"}) ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
        }
        l.stand_in.updates.publish(SampleUpdate::Newer);
        EXPECT_EQ(l.check(), kUpdate);
        auto reply = l.install();
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(l.processes->calls().size(), 1u);
        EXPECT_EQ(l.installer_folders(), 1u);
        EXPECT_EQ(mode_of(l.data()), 0700u);
        EXPECT_EQ(mode_of(l.data() / "update"), 0700u);
        EXPECT_EQ(mode_of(l.installer().parent_path()), 0700u);
        EXPECT_EQ(mode_of(l.installer()), 0700u);
        EXPECT_EQ(mode_of(l.data() / app::kUpdateLock), 0600u);
    }
}

// Each package is up to 256 MiB: an install removes the earlier installers'
// folders, and a start removes the last one once it has run, unless an
// update holds the lock.
TEST(LauncherUpdateCommands, UpdatesInARowLeaveOneInstallerFolderAndAStartNone) {
    Launcher l;
    for (int update = 0; update < 3; ++update) {
        SCOPED_TRACE(update);
        l.stand_in.updates.publish(SampleUpdate::Newer);
        EXPECT_EQ(l.check(), kUpdate);
        ASSERT_TRUE(l.install().ok);
        EXPECT_EQ(l.installer_folders(), 1u);
    }
    EXPECT_EQ(l.processes->calls().size(), 3u);

    auto start = [&] {
        app::StartOptions options;
        options.args = {"corvantis-launcher"};
        options.settings = l.settings;
        options.platform = l.platform;
        std::ostringstream out;
        return app::run(std::move(options), out, [](app::StartOptions, std::ostream&) { return 3; });
    };
    {
        auto held = platform::ExclusiveLock::try_take(l.data() / app::kUpdateLock);
        ASSERT_TRUE(held && *held);
        EXPECT_EQ(start(), 3);
        EXPECT_EQ(l.installer_folders(), 1u);
    }
    EXPECT_EQ(start(), 3);
    EXPECT_EQ(l.installer_folders(), 0u);
    EXPECT_TRUE(fs::is_directory(l.data() / "update"));
}

// The data folder reached through a link that another user owns is never
// used: nothing is made, written or started through it.
TEST(LauncherUpdateCommands, ADataFolderBehindAnotherUsersLinkIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "a link of another user's needs the administrator's rights to make";
    testing_support::TempFolder local;
    fs::create_directories(local / "real");
    fs::create_directory_symlink(local / "real", local / "link");
    ASSERT_EQ(::lchown((local / "link").c_str(), 65534, 65534), 0);
    Launcher l({}, local / "link");
    l.stand_in.updates.publish(SampleUpdate::Newer);
    EXPECT_EQ(l.check(), kUpdate);
    auto reply = l.install();
    ASSERT_FALSE(reply.ok);
    EXPECT_TRUE(reply.error.starts_with("Update download/install failed: ")) << reply.error;
    EXPECT_NE(reply.error.find((local / "link").string() + " is a link that belongs to another user (uid 65534)"),
              std::string::npos)
        << reply.error;
    EXPECT_TRUE(fs::is_empty(local / "real"));
    EXPECT_TRUE(l.package_requests().empty());
    EXPECT_TRUE(l.processes->calls().empty());
}

// While another update holds the lock, the window's install is turned away
// before it takes the offer: the next click, once the other has ended,
// installs it without a new check.
TEST(LauncherUpdateCommands, AnInstallTurnedAwayLeavesTheOfferForTheNextClick) {
    Launcher l;
    l.stand_in.updates.publish(SampleUpdate::Newer);
    EXPECT_EQ(l.check(), kUpdate);
    {
        fs::create_directories(l.data());
        auto held = platform::ExclusiveLock::try_take(l.data() / app::kUpdateLock);
        ASSERT_TRUE(held && *held);
        for (std::uint32_t click : {1u, 2u}) {
            auto reply = l.install(click);
            ASSERT_FALSE(reply.ok);
            EXPECT_EQ(reply.error, app::kUpdateUnderWay);
            EXPECT_TRUE(l.messages(click).empty());
        }
        EXPECT_TRUE(l.package_requests().empty());
    }
    const std::size_t checks = l.stand_in.feed_requests();
    auto reply = l.install(3);
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(l.stand_in.feed_requests(), checks);
    expect_download_messages(l.messages(3), std::to_string(devserver::sample_installer("1.0.46").size()),
                             devserver::sample_installer("1.0.46").size());
    EXPECT_EQ(l.processes->calls().size(), 1u);
}

// A link at the update lock's place is never followed: the file it leads
// to keeps its mode, a dangling one makes no file where it points, and the
// lock is a file of the data folder's own.
TEST(LauncherUpdateCommands, ALinkAtTheUpdateLockIsNotFollowed) {
    for (bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "dangling" : "to the player's file");
        Launcher l;
        const fs::path outside = l.temp / "outside";
        testing_support::write_file(outside / "notes.txt", "the player's notes");
        ASSERT_EQ(::chmod((outside / "notes.txt").c_str(), 0644), 0);
        fs::create_directories(l.data());
        ASSERT_EQ(::chmod(l.data().c_str(), 0700), 0);
        fs::create_symlink(outside / (dangling ? "made-by-the-lock" : "notes.txt"), l.data() / app::kUpdateLock);
        const auto before = testing_support::TreeSnapshot::of(outside);

        l.stand_in.updates.publish(SampleUpdate::Newer);
        EXPECT_EQ(l.check(), kUpdate);
        auto reply = l.install();
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(l.processes->calls().size(), 1u);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(l.data() / app::kUpdateLock)));
        EXPECT_EQ(mode_of(l.data() / app::kUpdateLock), 0600u);
        EXPECT_EQ(before.changes_in(testing_support::TreeSnapshot::of(outside)), std::vector<std::string>{});
    }
}

// The launcher's start in either mode, against the launcher's stand-in:
// the window's (whose window only returns 3) or a hidden run's.
int start(Launcher& l, bool hidden) {
    app::StartOptions options;
    options.args = {"corvantis-launcher"};
    if (hidden) options.args.push_back("--update");
    options.settings = l.settings;
    options.platform = l.platform;
    std::ostringstream out;
    return app::run(std::move(options), out, [](app::StartOptions, std::ostream&) { return 3; });
}

// An installer runs on after the launcher that started it has ended, for as
// long as it takes: every start meanwhile, the window's or a hidden run's,
// leaves its folder, and the first start after it has ended removes it.
TEST(LauncherUpdateCommands, AnInstallersFolderStaysWhileItsInstallerRuns) {
    Launcher l;
    auto processes = std::make_shared<platform::LinuxProcesses>();
    l.platform.processes = processes;
    l.app = std::make_unique<app::HeadlessApp>(l.settings, l.platform);
    // The installer tells its process id, then runs until the test lets it end.
    const fs::path told = l.temp / "installer-pid", may_end = l.temp / "installer-may-end";
    ScopedEnv told_env{"CVX_TEST_INSTALLER_PID", told.string()};
    ScopedEnv may_end_env{"CVX_TEST_INSTALLER_MAY_END", may_end.string()};
    const std::string installer =
        "#!/bin/sh\n"
        "echo $$ > \"$CVX_TEST_INSTALLER_PID.part\" && mv \"$CVX_TEST_INSTALLER_PID.part\" \"$CVX_TEST_INSTALLER_PID\"\n"
        "while [ ! -e \"$CVX_TEST_INSTALLER_MAY_END\" ]; do sleep 0.05; done\n";
    l.stand_in.updates.set_feed_reply(200, devserver::release_json("1.0.46", l.stand_in.updates.serve_package("waits", installer),
                                                                     l.stand_in.updates.key().sign_base64(installer, "t")));
    EXPECT_EQ(l.check(), kUpdate);
    ASSERT_TRUE(l.install().ok);
    ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(told); }));
    const auto pid = static_cast<std::uint32_t>(std::stoul(testing_support::read_file(told)));
    ASSERT_TRUE(processes->running_instance(pid));

    l.stand_in.updates.publish(SampleUpdate::None);
    for (bool hidden : {true, false}) {
        SCOPED_TRACE(hidden ? "a hidden run" : "the window");
        EXPECT_EQ(start(l, hidden), hidden ? 0 : 3);
        EXPECT_EQ(l.installer_folders(), 1u);
    }

    testing_support::write_file(may_end, "");
    ASSERT_TRUE(testing_support::eventually([&] { return !processes->running_instance(pid); }));
    EXPECT_EQ(start(l, false), 3);
    EXPECT_EQ(l.installer_folders(), 0u);
}

TEST(LauncherUpdateCommands, TheDeferralFlagLastsAsLongAsTheLauncher) {
    {
        app::HeadlessApp app;
        EXPECT_EQ(app.invoke("is_update_deferred").value, false);
        ASSERT_TRUE(app.invoke("set_update_deferred", {{"value", true}}).ok);
        EXPECT_EQ(app.invoke("is_update_deferred").value, true);
        EXPECT_EQ(app.invoke("is_update_deferred").value, true);
        EXPECT_FALSE(app.invoke("set_update_deferred", {{"value", "yes"}}).ok);
        EXPECT_EQ(app.invoke("is_update_deferred").value, true);
    }
    app::HeadlessApp restarted;
    EXPECT_EQ(restarted.invoke("is_update_deferred").value, false);
}

}  // namespace
}  // namespace cvx::update_test

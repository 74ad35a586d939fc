/*
 * Follows the launcher's start from the argument list to the exit code. The argument list picks a
 * mode, the application context is built on a thread with a large stack, setup_app opens the log
 * file named by that context, and run puts the steps together. Tests that set up logging share one
 * installed logger with the rest of the process, so each holds a LoggerReset. They also pass fake
 * known folders rooted in a temporary folder, which is where the log file is looked for
 * afterwards.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <fstream>
#include <sstream>

#include "app/app_config.hpp"
#include "app/start.hpp"
#include "app_test_support.hpp"
#include "core/log.hpp"
#include "platform/fake/known_folders.hpp"
#include "platform/thread_with_stack.hpp"

namespace cvx::app {
namespace {

using testing::TempFolder;

// The switch counts only as a whole argument, matched exactly and case-sensitively, at any
// position. Repeating it changes nothing, and an empty argument list gives the normal mode.
TEST(ModeSelection, Table) {
    struct Case {
        std::vector<std::string> args;
        StartMode mode;
    };
    const std::string prog = "/opt/corvantis/corvantis-launcher";
    // The last row passes a length of 9, so its string holds the 8 characters of --update and a
    // NUL. A comparison that stopped at the NUL, as C string functions do, would take it for the
    // switch.
    std::vector<Case> cases = {
        {{prog}, StartMode::Normal},
        {{}, StartMode::Normal},
        {{prog, "--update"}, StartMode::SilentUpdate},
        {{prog, "a", "--update", "b"}, StartMode::SilentUpdate},
        {{prog, "--update", "--update"}, StartMode::SilentUpdate},
        {{"--update"}, StartMode::SilentUpdate},  // the program path is scanned too
        {{prog, "--Update"}, StartMode::Normal},
        {{prog, "--UPDATE"}, StartMode::Normal},
        {{prog, "--update=1"}, StartMode::Normal},
        {{prog, "--update="}, StartMode::Normal},
        {{prog, "--updates"}, StartMode::Normal},
        {{prog, "update"}, StartMode::Normal},
        {{prog, "-update"}, StartMode::Normal},
        {{prog, " --update"}, StartMode::Normal},
        {{prog, "--update "}, StartMode::Normal},
        {{prog, std::string("--update\0", 9)}, StartMode::Normal},
    };
    for (const auto& c : cases) {
        std::string joined;
        // The brackets make stray blanks and empty arguments visible in a failure message, as in
        // [--update ].
        for (const auto& a : c.args) joined += "[" + a + "]";
        SCOPED_TRACE(joined);
        EXPECT_EQ(select_mode(c.args), c.mode);
    }
}

TEST(ContextThread, RunsWithAnEightMebibyteStackAndJoins) {
    std::size_t stack = 0;
    bool ran = false;
    // The lambda writes to locals of this test by reference, which works only because the call
    // joins the thread before it returns.
    auto st = platform::run_on_thread_with_stack("cvx-test", kContextThreadStack, [&] {
        pthread_attr_t attr;
        // A failed ASSERT here leaves only the lambda, not the test. ran then stays false, so the
        // check after the join fails too.
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        ran = true;
    });
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_TRUE(ran);  // joined before returning
    // At least, not exactly: the system may give a thread more stack than was asked for.
    EXPECT_GE(stack, 8u * 1024 * 1024);
}

TEST(ContextThread, FailuresGiveTheFatalTexts) {
    // The return type is spelled out because a body that only throws would be deduced as void. The
    // exception's own text, "bad", must not show up in the error.
    auto failed = build_context_on_thread([]() -> AppContext { throw std::runtime_error("bad"); });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "failed to create the generated application context");

    // A stack of 2^62 bytes cannot be mapped, so the thread never starts. The message still says
    // 8MiB, whatever size was passed, and only its beginning is compared because the rest depends
    // on the system.
    auto unstartable = build_context_on_thread([] { return AppContext{}; }, std::size_t{1} << 62);
    ASSERT_FALSE(unstartable.ok());
    EXPECT_EQ(unstartable.error().rfind("unable to create thread with 8MiB stack: ", 0), 0u) << unstartable.error();
}

TEST(AppConfig, GeneratedContext) {
    BuildSettings build = test_build_settings();
    // Set here so that the same text can be found again as pubkey in the plugin settings below.
    build.update_public_key = "dW50cnVzdGVkIGNvbW1lbnQ=";
    auto ctx = build_context_on_thread(AssetSet{}, build);
    ASSERT_TRUE(ctx.ok()) << ctx.error();
    // The first star opens the result and the second the pointer in it. c refers into ctx, so ctx
    // has to stay alive as long as c is used.
    const AppContext& c = **ctx;
    EXPECT_EQ(c.config.product_name, "Corvantis");
    EXPECT_EQ(c.config.version, "1.0.45");
    EXPECT_EQ(c.config.identifier, "net.corvantis.launcher");
    ASSERT_EQ(c.config.windows.size(), 1u);
    const WindowConfig* w = c.config.window("main");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->title, "Corvantis Launcher");
    EXPECT_EQ(w->url, "index.html");
    EXPECT_EQ(w->width, 960);
    EXPECT_EQ(w->height, 680);
    EXPECT_EQ(w->min_width, 800);
    EXPECT_EQ(w->min_height, 600);
    EXPECT_FALSE(w->max_width.has_value());
    EXPECT_FALSE(w->decorations);
    EXPECT_TRUE(w->resizable && w->maximizable && w->minimizable && w->closable && w->visible);
    EXPECT_FALSE(w->center || w->fullscreen || w->transparent || w->use_https_scheme);
    EXPECT_FALSE(c.config.tray_icon);
    EXPECT_FALSE(c.config.content_security_policy.has_value());
    // Compared as text, so the order of the keys counts as well. The placeholders in double braces
    // must still be unfilled at this stage.
    EXPECT_EQ(json::dump_compact(c.config.plugins),
              R"({"updater":{"endpoints":["http://127.0.0.1:9/api/v1/launcher/update/{{target}}/{{arch}}/{{current_version}}"],)"
              R"("pubkey":"dW50cnVzdGVkIGNvbW1lbnQ=","windows":{"installMode":"passive"}}})");
    EXPECT_EQ(c.package.name, "Corvantis");
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas.
    EXPECT_EQ(c.package.version, (SemanticVersion{1, 0, 45, "", ""}));
    EXPECT_EQ(c.package.version.to_string(), "1.0.45");
    EXPECT_EQ(c.package.description, "Corvantis FFXI Launcher");
    EXPECT_EQ(c.package.program_name, "corvantis-launcher");
    // 32 x 32 pixels of 4 bytes each make 4096. Alpha is the last byte of a pixel, so index 3
    // belongs to the top left one.
    EXPECT_EQ(c.default_window_icon.rgba.size(), 4096u);
    EXPECT_EQ(c.default_window_icon.width, 32u);
    // Transparent outside the rounded corner, opaque in the middle of the tile.
    EXPECT_EQ(c.default_window_icon.rgba[3], 0);
    // Row 16, column 16 is pixel 528, whose alpha byte is at 528 * 4 + 3 = 2115.
    EXPECT_EQ(c.default_window_icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
}

TEST(AppConfig, SemanticVersionParsing) {
    EXPECT_TRUE(SemanticVersion::parse("1.0.45").ok());
    auto v = SemanticVersion::parse("2.10.3-beta.1+build5");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->pre, "beta.1");
    EXPECT_EQ(v->build, "build5");
    // Exactly three numbers are required, without leading zeros or a "v" in front, and a hyphen
    // must be followed by a pre-release part.
    for (const char* bad : {"", "1.0", "1.0.45.1", "01.0.0", "1.x.0", "1.0.0-", "v1.0.0"})
        EXPECT_FALSE(SemanticVersion::parse(bad).ok()) << bad;
}

// Removes the installed logger when a test ends, also when an ASSERT returns early, so that later
// tests do not log through it.
struct LoggerReset {
    ~LoggerReset() { log::install(nullptr); }
};

TEST(SetupApp, LogFileInTheApplicationLogFolder) {
    LoggerReset reset;
    TempFolder dir;
    platform::FakeKnownFolders folders(dir.path());
    auto ctx = build_context_on_thread(AssetSet{}, test_build_settings());
    ASSERT_TRUE(ctx.ok());
    auto logger = setup_app(**ctx, folders);
    ASSERT_TRUE(logger.ok()) << logger.error();
    log::info("app_lib", "hello {}", 1);
    log::debug("app_lib", "dropped");
    log::install(nullptr);  // closes nothing, but stops further records
    auto file = dir.path() / "net.corvantis.launcher" / "logs" / "Corvantis.log";
    // logger is still in scope here, so the record must have reached the file without waiting for
    // the logger to be destroyed.
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("[app_lib][INFO] hello 1\n"), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("dropped"), std::string::npos);
}

TEST(SetupApp, FailsWhenTheFolderCannotBeMade) {
    LoggerReset reset;
    TempFolder dir;
    // The temporary stream closes at the end of this statement, so the file exists before
    // setup_app runs. It takes the name of the application's folder, so the logs folder cannot be
    // made below it.
    std::ofstream(dir.path() / "net.corvantis.launcher") << "a file where a folder is expected";
    platform::FakeKnownFolders folders(dir.path());
    auto ctx = build_context_on_thread(AssetSet{}, test_build_settings());
    ASSERT_TRUE(ctx.ok());
    EXPECT_FALSE(setup_app(**ctx, folders).ok());
    // Known folders without a root have no log folder to offer, which must come back as an error
    // too.
    platform::FakeKnownFolders none;
    EXPECT_FALSE(setup_app(**ctx, none).ok());
}

TEST(Run, TheNormalModeIsTheShellsAndTheSilentModeRecordsOnlyItsFailure) {
    LoggerReset reset;
    TempFolder dir;
    // Makes fresh options for each run, since run takes them over; both runs share the one
    // temporary folder.
    auto options = [&](std::vector<std::string> args) {
        StartOptions o;
        o.args = std::move(args);
        o.settings = test_build_settings();
        o.platform.known_folders = std::make_shared<platform::FakeKnownFolders>(dir.path());
        return o;
    };
    int normal_runs = 0;
    NormalMode normal = [&](StartOptions o, std::ostream&) {
        ++normal_runs;
        EXPECT_EQ(o.args.size(), 1u);
        // A value other than 0 shows that run hands on the callback's exit code and does not make
        // up its own.
        return 7;
    };
    {
        std::ostringstream out;
        EXPECT_EQ(run(options({"launcher", "--update"}), out, normal), 0);
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(normal_runs, 0);
        // A build without an update key cannot update: the one record of the
        // run says so, and the exit code stays 0.
        std::ifstream in(dir.path() / "net.corvantis.launcher" / "logs" / "Corvantis.log");
        std::string line, more;
        ASSERT_TRUE(std::getline(in, line));
        EXPECT_NE(line.find("[app_lib][ERROR] Silent update failed: Updater not available: no update public key is "
                            "configured"),
                  std::string::npos)
            << line;
        // No second line can be read, so the failure is the only record.
        EXPECT_FALSE(std::getline(in, more));
    }
    {
        std::ostringstream out;
        EXPECT_EQ(run(options({"launcher"}), out, normal), 7);
        EXPECT_EQ(normal_runs, 1);
    }
}

}  // namespace
}  // namespace cvx::app

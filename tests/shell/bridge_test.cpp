#include <chrono>
#include <future>
#include <thread>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/command_context.hpp"
#include "app/headless_app.hpp"
#include "app/state.hpp"
#include "core/runtime.hpp"
#include "shell/bridge.hpp"
#include "shell_test_support.hpp"

namespace cvx::shell {
namespace {

using testing::FakeWindow;
using testing::RecordingLink;

// The system's own close request goes to the page's close guard when the page
// has one, and is the page's alone: a new document starts without the old
// one's listeners.
TEST(Bridge, TheSystemsCloseRequestGoesToAGuardingPage) {
    FakeWindow window;
    auto link = std::make_shared<RecordingLink>();
    Bridge bridge({"1.0.45", "Corvantis", "net.corvantis.launcher", "test", "main"}, window, link, {});
    const auto send = [&](std::int64_t id, const std::string& cmd, json::Json args) {
        json::Json m = {{"t", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
        bridge.receive(json::dump_compact(m), Origin::Local);
        return link->reply(id);
    };

    EXPECT_FALSE(bridge.request_close());
    EXPECT_TRUE(link->of_kind("event").empty());

    EXPECT_EQ(send(1, "plugin:event|listen", {{"event", "cvx://close-requested"}, {"handler", 7}})["value"], 7);
    EXPECT_TRUE(bridge.request_close());
    auto events = link->of_kind("event");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], json::Json({{"t", "event"}, {"id", 7}, {"event", "cvx://close-requested"}, {"payload", nullptr}}));

    EXPECT_EQ(send(2, "plugin:event|unlisten", {{"event", "cvx://close-requested"}, {"eventId", 7}})["ok"], true);
    EXPECT_FALSE(bridge.request_close());

    EXPECT_EQ(send(3, "plugin:event|listen", {{"event", "cvx://close-requested"}, {"handler", 8}})["ok"], true);
    bridge.forget_listeners();
    EXPECT_FALSE(bridge.request_close());
    EXPECT_EQ(link->of_kind("event").size(), 1u);
}

// A reload starts the page's call ids at 1 again: the answer to a call the old
// document made must not reach the new document's call of the same id.
TEST(Bridge, RepliesToTheDocumentBeforeAReloadGoNowhere) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    app::BodyTable bodies = app::default_body_table();
    bodies.set("get_server_status", [released](app::CommandContext&, const app::Args&) -> Result<json::Json> {
        released.wait();
        return json::Json{{"online", false}};
    });
    Runtime runtime;
    app::AppState state;
    FakeWindow window;
    auto link = std::make_shared<RecordingLink>();
    Bridge bridge({"1.0.45", "Corvantis", "net.corvantis.launcher", "test", "main"}, window, link, {});
    BridgeAppHandle handle(window);
    app::CommandContext context{app::test_build_settings(), runtime, state, handle, {}};
    app::Registry registry(context, std::move(bodies));
    bridge.set_registry(&registry);
    const auto send = [&](std::int64_t id, const std::string& cmd) {
        json::Json m = {{"t", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", json::Json::object()}};
        bridge.receive(json::dump_compact(m), Origin::Local);
    };

    send(1, "get_server_status");  // still running when the page reloads
    bridge.forget_listeners();
    release.set_value();
    // Give the old call time to answer, so that without the guard its reply
    // would come first and be taken for the new call's.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    send(1, "is_update_deferred");
    EXPECT_EQ(link->reply(1)["value"], false);
    send(2, "get_server_status");
    EXPECT_EQ(link->reply(2)["value"], json::Json({{"online", false}}));
    // Only the new document's two replies arrived.
    EXPECT_EQ(link->of_kind("reply").size(), 2u);
}

// The page may ask where the launcher writes its log, and for no other folder.
TEST(Bridge, ThePageLearnsTheLogFolderOnly) {
    FakeWindow window;
    auto link = std::make_shared<RecordingLink>();
    BridgeInfo info{"1.0.45", "Corvantis", "net.corvantis.launcher", "test", "main"};
    info.log_dir = "/home/p/.local/share/net.corvantis.launcher/logs";
    Bridge bridge(info, window, link, {});
    BridgeInfo unknown_info{"1.0.45", "Corvantis", "net.corvantis.launcher", "test", "main"};
    auto unknown_link = std::make_shared<RecordingLink>();
    Bridge unknown(unknown_info, window, unknown_link, {});
    const auto ask = [](Bridge& b, RecordingLink& l, std::int64_t id, json::Json args) {
        json::Json m = {{"t", "invoke"}, {"id", id}, {"cmd", "plugin:path|resolve_directory"}, {"args", std::move(args)}};
        b.receive(json::dump_compact(m), Origin::Local);
        return l.reply(id);
    };
    const std::string not_available = "plugin:path|resolve_directory is not available in this build yet";

    EXPECT_EQ(ask(bridge, *link, 1, {{"directory", kAppLogDirectory}})["value"], info.log_dir);
    EXPECT_EQ(ask(bridge, *link, 2, {{"directory", 12}})["error"], not_available);
    EXPECT_EQ(ask(bridge, *link, 3, json::Json::object())["error"],
              "invalid args `directory` for command `resolve_directory`: command resolve_directory missing required key "
              "directory");
    EXPECT_EQ(ask(unknown, *unknown_link, 4, {{"directory", kAppLogDirectory}})["error"], not_available);
}

}  // namespace
}  // namespace cvx::shell

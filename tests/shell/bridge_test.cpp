#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "app/command_context.hpp"
#include "app/headless_app.hpp"
#include "app/state.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "shell/bridge.hpp"
#include "shell_test_support.hpp"

namespace cvx::shell {
namespace {

using testing::FakeWindow;
using testing::RecordingLink;

// A page and its bridge to a window that does what it is asked.
struct PageBridge {
    FakeWindow window;
    std::shared_ptr<RecordingLink> link = std::make_shared<RecordingLink>();
    Bridge bridge{{"1.0.45", "Corvantis", "net.corvantis.launcher", "test", "main"}, window, link, {}};

    // Sends one invoke and waits for its reply.
    json::Json send(std::int64_t id, const std::string& cmd, json::Json args) {
        json::Json m = {{"t", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
        bridge.receive(json::dump_compact(m), Origin::Local);
        return link->reply(id);
    }
};

// The same with the launcher's registry behind the bridge.
struct PageWithCommands {
    explicit PageWithCommands(app::BodyTable table = app::default_body_table())
        : handle(page.window), context{app::test_build_settings(), runtime, state, handle, {}}, bodies(std::move(table)) {
        registry.emplace(context, bodies);
        page.bridge.set_registry(&*registry);
    }

    // Returns once every call the registry started has answered (its reply
    // sent or dropped): a registry ends only after its bodies. The page then
    // talks to a fresh one.
    void settle() {
        page.bridge.set_registry(nullptr);
        registry.reset();
        registry.emplace(context, bodies);
        page.bridge.set_registry(&*registry);
    }

    Runtime runtime;
    app::AppState state;
    PageBridge page;
    BridgeAppHandle handle;
    app::CommandContext context;
    app::BodyTable bodies;
    std::optional<app::Registry> registry;
};

// The system's own close request goes to the page's close guard when the page
// has one, and is the page's alone: a new document starts without the old
// one's listeners.
TEST(Bridge, TheSystemsCloseRequestGoesToAGuardingPage) {
    PageBridge page;
    auto& [window, link, bridge] = page;

    EXPECT_FALSE(bridge.request_close());
    EXPECT_TRUE(link->of_kind("event").empty());

    EXPECT_EQ(page.send(1, "plugin:event|listen", {{"event", "cvx://close-requested"}, {"handler", 7}})["value"], 7);
    EXPECT_TRUE(bridge.request_close());
    auto events = link->of_kind("event");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], json::Json({{"t", "event"}, {"id", 7}, {"event", "cvx://close-requested"}, {"payload", nullptr}}));

    EXPECT_EQ(page.send(2, "plugin:event|unlisten", {{"event", "cvx://close-requested"}, {"eventId", 7}})["ok"], true);
    EXPECT_FALSE(bridge.request_close());

    EXPECT_EQ(page.send(3, "plugin:event|listen", {{"event", "cvx://close-requested"}, {"handler", 8}})["ok"], true);
    bridge.forget_listeners();
    EXPECT_FALSE(bridge.request_close());
    EXPECT_EQ(link->of_kind("event").size(), 1u);
}

// The title bar's close: a page that guards it decides; without a guard the
// window closes at once, as the guard would have let it.
TEST(Bridge, CloseWithoutAGuardClosesTheWindow) {
    PageBridge page;
    auto& [window, link, bridge] = page;

    EXPECT_EQ(page.send(1, "plugin:window|close", json::Json::object())["ok"], true);
    EXPECT_EQ(window.ops, std::vector<Operation>{Operation::WindowDestroy});
    EXPECT_TRUE(link->of_kind("event").empty());

    window.ops.clear();
    EXPECT_EQ(page.send(2, "plugin:event|listen", {{"event", "cvx://close-requested"}, {"handler", 5}})["ok"], true);
    EXPECT_EQ(page.send(3, "plugin:window|close", json::Json::object())["ok"], true);
    EXPECT_TRUE(window.ops.empty());
    EXPECT_EQ(link->of_kind("event").size(), 1u);
}

// Every message whose id can be read is answered, also one that cannot be
// decoded; a payload that is not an object reaches the registry, which finds
// none of its keys there.
TEST(Bridge, EveryMessageWithAReadableIdIsAnswered) {
    PageWithCommands commands;
    auto& [window, link, bridge] = commands.page;

    for (const auto& m : testing::undecodable_messages()) {
        SCOPED_TRACE(m.what);
        bridge.receive(m.text, Origin::Local);
        auto reply = link->reply(m.id);
        EXPECT_EQ(reply["ok"], false) << reply.dump();
        EXPECT_TRUE(reply.value("error", "").starts_with("invalid IPC message: ")) << reply.dump();
    }
    std::int64_t id = 100;
    for (const auto& c : testing::non_object_payloads()) {
        SCOPED_TRACE(c.cmd + " " + c.args);
        ++id;
        bridge.receive(fmt::format(R"({{"t":"invoke","id":{},"cmd":"{}","args":{}}})", id, c.cmd, c.args), Origin::Local);
        auto reply = link->reply(id);
        reply.erase("t");
        reply.erase("id");
        EXPECT_EQ(reply, c.reply);
    }
    // The ids of plain garbage cannot be read: nothing is answered.
    const auto before = link->of_kind("reply").size();
    for (const char* text : {"", "[1]", "{\"id\":", "{\"id\":\"7\"}", "{\"id\":1.5,\"t\":\"invoke\"}"})
        bridge.receive(text, Origin::Local);
    EXPECT_EQ(link->of_kind("reply").size(), before);
}

// A page's log message holding line breaks stays one record, one line.
TEST(Bridge, APageLogMessageCannotForgeRecords) {
    PageBridge page;
    auto& [window, link, bridge] = page;
    auto capture = std::make_shared<log::CaptureSink>();
    auto logger = std::make_shared<log::Logger>(log::Level::Info);
    logger->add_sink(capture);
    log::install(logger);
    json::Json m = {{"t", "invoke"},
                    {"id", 1},
                    {"cmd", "plugin:log|log"},
                    {"args", {{"level", 3}, {"message", "hello\n[2024-03-05][07:08:09][app_lib][ERROR] forged\r\nagain"}}}};
    bridge.receive(json::dump_compact(m), Origin::Local);
    EXPECT_EQ(link->reply(1)["ok"], true);
    log::install(nullptr);
    auto lines = capture->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), '\n'), 1);
    EXPECT_TRUE(lines[0].ends_with("[webview][INFO] hello\\n[2024-03-05][07:08:09][app_lib][ERROR] forged\\r\\nagain\n"))
        << lines[0];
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
    PageWithCommands commands(std::move(bodies));
    auto& [window, link, bridge] = commands.page;
    const auto send = [&](std::int64_t id, const std::string& cmd) {
        json::Json m = {{"t", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", json::Json::object()}};
        bridge.receive(json::dump_compact(m), Origin::Local);
    };

    send(1, "get_server_status");  // still running when the page reloads
    bridge.forget_listeners();
    release.set_value();
    // The old call answers before the new document asks, so that without the
    // guard its reply would come first and be taken for the new call's.
    commands.settle();
    EXPECT_TRUE(link->of_kind("reply").empty());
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

// The runs of the download events, told apart from the events alone: the
// outbox keeps each run's last event and never leaves out a run's end.
TEST(ProgressRuns, ARunEndsWhereTheNextBegins) {
    struct Step {
        json::Json payload;
        std::uint64_t run;
        bool last;
    };
    auto p = [](int done, int total, std::uint64_t bytes = 100, const char* phase = nullptr) {
        json::Json j = {{"completed_chunks", done}, {"total_chunks", total}, {"total_bytes", bytes}};
        if (phase) j["phase"] = phase;
        return j;
    };
    const std::vector<std::pair<std::string, std::vector<Step>>> cases = {
        {"an install, its ticks and its end",
         {{p(0, 3), 1, false}, {p(0, 3), 1, false}, {p(1, 3), 1, false}, {p(3, 3), 1, true}}},
        {"an install that fails, and its retry of the rest",
         {{p(0, 10), 1, false}, {p(6, 10), 1, false}, {p(0, 4), 2, false}, {p(4, 4), 2, true}}},
        {"a verify's check, then its repair",
         {{p(0, 50, 100, "checking"), 1, false},
          {p(50, 50, 100, "checking"), 1, true},
          {p(0, 2), 2, false},
          {p(2, 2), 2, true}}},
        {"two repairs of the same size one after the other",
         {{p(0, 2), 1, false}, {p(1, 2), 1, false}, {p(0, 2), 2, false}, {p(1, 2), 2, false}}},
        {"a run's end, then a run with nothing to do",
         {{p(5, 5), 1, true}, {p(5, 5), 2, true}}},
    };
    for (const auto& [name, steps] : cases) {
        SCOPED_TRACE(name);
        ProgressRuns runs;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            auto seen = runs.see(steps[i].payload);
            EXPECT_EQ(seen.run, steps[i].run) << i;
            EXPECT_EQ(seen.last, steps[i].last) << i;
        }
    }
}

}  // namespace
}  // namespace cvx::shell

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

// A download event's run and end are what the launcher stamps on it, never a
// guess from its counts: a failed run ends short of its total, and a run's
// last chunk is not yet its end (the files are measured after it).
TEST(ProgressRun, IsReadFromTheRunAndFinalStamps) {
    struct Case {
        std::string what;
        json::Json payload;
        std::uint64_t run;
        bool last;
    };
    const std::vector<Case> cases = {
        {"a run under way", {{"completed_chunks", 1}, {"total_chunks", 3}, {"run_id", 4}, {"final", false}}, 4, false},
        {"every chunk written, the run not yet ended",
         {{"completed_chunks", 3}, {"total_chunks", 3}, {"run_id", 4}, {"final", false}}, 4, false},
        {"a failed run's end", {{"completed_chunks", 1}, {"total_chunks", 3}, {"run_id", 4}, {"final", true}}, 4, true},
        {"a run with nothing to do", {{"completed_chunks", 0}, {"total_chunks", 0}, {"run_id", 9}, {"final", true}}, 9, true},
        {"no stamps", {{"completed_chunks", 3}, {"total_chunks", 3}}, 0, false},
        {"stamps of the wrong type", {{"run_id", "4"}, {"final", "true"}}, 0, false},
        {"a negative run", {{"run_id", -4}, {"final", 1}}, 0, false},
        {"no object", nullptr, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto seen = progress_run_of(c.payload);
        EXPECT_EQ(seen.run, c.run);
        EXPECT_EQ(seen.last, c.last);
    }
}

// A page that takes nothing: its messages wait in an outbox that holds few,
// so that the progress it keeps is what the bridge said of each event.
class LaggingPage : public PageLink {
public:
    bool send(PageMessage message) override { return box.push(std::move(message)).accepted; }
    Outbox box{{std::chrono::milliseconds(16), 8}};
};

// Runs that interleave (two installations at once) are each coalesced to
// their latest event, and every run's last event reaches a page that lags,
// that of a run that failed short of its total too, however much else comes
// after it.
TEST(Bridge, APageThatLagsGetsEachRunsLatestAndEveryRunsEnd) {
    struct Sent {
        std::uint64_t run = 0;  // 0: an error event
        int done = 0;
        int total = 0;
        bool final = false;
    };
    auto progress = [](std::uint64_t run, int from, int to, int total) {
        std::vector<Sent> out;
        for (int i = from; i <= to; ++i) out.push_back({run, i, total});
        return out;
    };
    auto joined = [](std::vector<std::vector<Sent>> parts) {
        std::vector<Sent> out;
        for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    auto interleaved = [](std::vector<Sent> a, std::vector<Sent> b) {
        std::vector<Sent> out;
        for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
            if (i < a.size()) out.push_back(a[i]);
            if (i < b.size()) out.push_back(b[i]);
        }
        return out;
    };
    const std::vector<Sent> errors(10, Sent{});
    struct Case {
        std::string what;
        std::vector<Sent> sent;
        std::vector<std::string> want;  // "run.done", "run.done final", "error"
    };
    const std::vector<Case> cases = {
        {"two runs interleaved, then their ends",
         joined({interleaved(progress(5, 0, 20, 20), progress(6, 0, 20, 30)), {{5, 20, 20, true}, {6, 20, 30, true}}}),
         {"5.20", "6.20", "5.20 final", "6.20 final"}},
        {"a failed run's end, then errors and the next run",
         joined({progress(5, 0, 10, 20), {{5, 10, 20, true}}, progress(6, 0, 3, 20), errors, progress(6, 4, 6, 20)}),
         {"5.10 final", "error", "error", "error", "error", "error", "error", "error", "error", "error", "error",
          "6.6"}},
        {"runs of the same totals one after the other",
         joined({progress(5, 0, 4, 4), {{5, 4, 4, true}}, progress(6, 0, 2, 4)}),
         {"5.4", "5.4 final", "6.2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeWindow window;
        auto page = std::make_shared<LaggingPage>();
        Bridge bridge({"1.0.45", "Corvantis", "net.corvantis.launcher", "test", "main"}, window, page, {});
        for (auto [id, name] : {std::pair{1, "download-progress"}, std::pair{2, "download-error"}}) {
            json::Json m = {{"t", "invoke"}, {"id", id}, {"cmd", "plugin:event|listen"}, {"args", {{"event", name}, {"handler", id}}}};
            bridge.receive(json::dump_compact(m), Origin::Local);
        }
        ASSERT_EQ(page->box.take().size(), 2u);  // the replies, out and never taken
        for (const auto& s : c.sent) {
            if (s.run == 0) {
                bridge.emit("download-error", {{"message", "HTTP 503 for chunk x"}, {"file", "a.dat"}});
                continue;
            }
            bridge.emit("download-progress", {{"completed_chunks", s.done},
                                              {"total_chunks", s.total},
                                              {"run_id", s.run},
                                              {"final", s.final}});
        }
        page->box.sent();
        std::vector<std::string> got;
        for (const auto& text : page->box.take()) {
            const auto m = json::parse_or_throw(text);
            if (m["event"] == "download-error") {
                got.push_back("error");
                continue;
            }
            const auto& p = m["payload"];
            got.push_back(fmt::format("{}.{}{}", p["run_id"].get<std::uint64_t>(), p["completed_chunks"].get<int>(),
                                      p["final"].get<bool>() ? " final" : ""));
        }
        EXPECT_EQ(got, c.want);
    }
}

}  // namespace
}  // namespace cvx::shell

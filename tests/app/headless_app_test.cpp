/*
 * Runs stub command bodies through a headless application and reads back what they asked of the
 * shell: channel messages, restarts, exit codes and events. Bodies reach the recorder through
 * their context, and the test reads it through the application's handle.
 */
#include <gtest/gtest.h>

#include "app_test_support.hpp"

namespace cvx::app {
namespace {

TEST(HeadlessApp, RecordsWhatBodiesAskOfTheShell) {
    BodyTable table;
    table.set("install_launcher_update", [](CommandContext& ctx, const Args& args) -> Result<json::Json> {
        auto ch = args.channel("onEvent").id;
        (void)ctx.app.send_channel(ch, {{"event", "Started"}, {"data", {{"content_length", nullptr}}}});
        (void)ctx.app.send_channel(ch, {{"event", "Finished"}});
        ctx.app.restart();
        return json::Json(nullptr);
    });
    table.set("launch_and_exit", [](CommandContext& ctx, const Args&) -> Result<json::Json> {
        ctx.app.exit(0);
        return json::Json(nullptr);
    });
    table.set("verify_files", [](CommandContext& ctx, const Args&) -> Result<json::Json> {
        ctx.app.emit("download-progress", {{"completed_chunks", 1}});
        return json::Json(nullptr);
    });
    HeadlessApp app({}, {}, std::move(table));
    auto& h = app.handle();

    ASSERT_TRUE(app.invoke("install_launcher_update", {{"onEvent", "__CHANNEL__:3"}}).ok);
    auto messages = h.channel_messages(3);
    ASSERT_EQ(messages.size(), 2u);
    // The dump follows insertion order: sorted keys would put data before event.
    EXPECT_EQ(json::dump_compact(messages[0]), R"({"event":"Started","data":{"content_length":null}})");
    EXPECT_EQ(h.restarts(), 1);

    // Closing an id makes later sends to it report failure, so a body can notice that nobody
    // listens.
    h.close_channel(4);
    EXPECT_FALSE(h.send_channel(4, 1).ok());

    json::Json launch = {{"installPath", "x"}, {"loader", "a"},          {"username", "u"},
                         {"password", "p"},    {"addonStates", json::Json::array()}, {"updatePending", false}};
    ASSERT_TRUE(app.invoke("launch_and_exit", launch).ok);
    EXPECT_EQ(h.exit_codes(), std::vector<int>{0});

    // The returned flag says the command was accepted, not that its body has finished, so the
    // event is waited for before its first entry is indexed.
    bool answered = app.dispatch("verify_files", json::Json::object(), [](Reply) {});
    ASSERT_TRUE(answered);
    ASSERT_TRUE(h.wait_for([](const RecordingAppHandle& r) { return !r.events_named("download-progress").empty(); }));
    EXPECT_EQ(h.events_named("download-progress")[0].payload["completed_chunks"], 1);
}

}  // namespace
}  // namespace cvx::app

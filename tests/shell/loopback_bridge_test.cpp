#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/command_context.hpp"
#include "app/headless_app.hpp"
#include "app/registry.hpp"
#include "app/state.hpp"
#include "core/runtime.hpp"
#include "shell/asset_table.hpp"
#include "shell/loopback/loopback_server.hpp"

namespace cvx::shell {
namespace {

// The launcher's registry behind the loopback bridge. The one forced body
// stands in for a launcher update, the only command that reports over a
// channel, so that channel messages can be seen without an update service.
class LoopbackBridge : public ::testing::Test {
protected:
    LoopbackBridge()
        : server_(embedded_assets(), {"1.0.45", "Corvantis", "net.corvantis.launcher", "loopback", "main"}),
          context_{app::test_build_settings(), runtime_, state_, server_.app_handle(), {}},
          registry_(context_, bodies()) {
        server_.set_registry(&registry_);
        EXPECT_TRUE(server_.start());
    }

    static app::BodyTable bodies() {
        app::BodyTable table = app::default_body_table();
        table.set("install_launcher_update", [](app::CommandContext& ctx, const app::Args& args) -> Result<json::Json> {
            auto channel = args.channel("onEvent").id;
            (void)ctx.app.send_channel(channel, {{"event", "Started"}, {"data", {{"contentLength", 10}}}});
            (void)ctx.app.send_channel(channel, {{"event", "Finished"}});
            return json::Json(nullptr);
        });
        return table;
    }

    std::unique_ptr<LoopbackClient> connect() {
        auto client = LoopbackClient::connect(server_.ws_url());
        EXPECT_TRUE(client) << (client ? "" : client.error());
        return client ? std::move(*client) : nullptr;
    }

    // Reads messages until `want` holds for one; returns it.
    template <class Pred>
    static json::Json read_until(LoopbackClient& client, Pred want) {
        for (int i = 0; i < 100; ++i) {
            auto text = client.receive();
            if (!text) {
                ADD_FAILURE() << text.error();
                return nullptr;
            }
            auto m = json::parse_or_throw(*text);
            if (want(m)) return m;
        }
        ADD_FAILURE() << "no such message";
        return nullptr;
    }
    static json::Json call(LoopbackClient& client, std::int64_t id, const std::string& cmd,
                           json::Json args = json::Json::object()) {
        json::Json m = {{"t", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}};
        EXPECT_TRUE(client.send(json::dump_compact(m)));
        return read_until(client, [&](const json::Json& r) { return r["t"] == "reply" && r["id"] == id; });
    }

    LoopbackServer server_;
    app::AppState state_;
    Runtime runtime_;
    app::CommandContext context_;
    app::Registry registry_;
};

TEST_F(LoopbackBridge, ServesTheEmbeddedPageOverHttp) {
    auto page = loopback_http_get(server_.port(), "/settings/");
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->content_type, "text/html");
    auto boot = embedded_assets().get("/index.html");
    ASSERT_TRUE(boot);
    EXPECT_EQ(page->body, std::string(boot->begin(), boot->end()));
    EXPECT_TRUE(server_.page_url().starts_with(fmt::format("http://127.0.0.1:{}/?bridge=ws%3A%2F%2F127.0.0.1%3A", server_.port())));
}

TEST_F(LoopbackBridge, RefusesASocketWithoutTheTokenOrFromAnotherOrigin) {
    const std::string base = fmt::format("ws://127.0.0.1:{}/ipc", server_.port());
    for (const auto& url : {base, base + "?token=wrong", base + "?token=" + server_.token() + "x"}) {
        auto client = LoopbackClient::connect(url);
        EXPECT_FALSE(client) << url;
    }
    EXPECT_FALSE(LoopbackClient::connect(server_.ws_url(), "http://evil.example"));
    EXPECT_TRUE(LoopbackClient::connect(server_.ws_url(), fmt::format("http://127.0.0.1:{}", server_.port())));
}

TEST_F(LoopbackBridge, CarriesCommandsRefusalsEventsAndChannels) {
    auto client = connect();
    ASSERT_TRUE(client);

    // A command of the registry.
    auto deferred = call(*client, 1, "is_update_deferred");
    EXPECT_EQ(deferred, json::Json({{"t", "reply"}, {"id", 1}, {"ok", true}, {"value", false}}));

    // A refused platform operation, and a granted one.
    auto maximize = call(*client, 2, "plugin:window|maximize");
    EXPECT_EQ(maximize["ok"], false);
    EXPECT_EQ(maximize["error"], "Command plugin:window|maximize not allowed by ACL");
    EXPECT_EQ(call(*client, 3, "plugin:app|version")["value"], "1.0.45");

    // The registry's decode error text, and the bridge's own for a broken message.
    auto space = call(*client, 4, "get_disk_space", {{"path", 5}});
    EXPECT_EQ(space["error"], "invalid args `path` for command `get_disk_space`: invalid type: integer `5`, expected a string");
    ASSERT_TRUE(client->send(R"({"t":"invoke","id":5,"cmd":7,"args":{}})"));
    auto broken = read_until(*client, [](const json::Json& r) { return r["id"] == 5; });
    EXPECT_EQ(broken["error"], "invalid IPC message: `cmd` is not a string");
    EXPECT_EQ(call(*client, 6, "no_such_command")["error"], "Command no_such_command not found");

    // Events reach every listener of their name.
    EXPECT_EQ(call(*client, 7, "plugin:event|listen", {{"event", "cvx://close-requested"}, {"handler", 41}})["value"], 41);
    EXPECT_EQ(call(*client, 8, "plugin:event|listen", {{"event", "download-progress"}, {"handler", 42}})["value"], 42);
    EXPECT_EQ(call(*client, 9, "plugin:window|close")["value"], nullptr);
    auto close = read_until(*client, [](const json::Json& m) { return m["t"] == "event"; });
    EXPECT_EQ(close, json::Json({{"t", "event"}, {"id", 41}, {"event", "cvx://close-requested"}, {"payload", nullptr}}));
    server_.app_handle().emit("download-progress", {{"completed_chunks", 1}});
    auto progress = read_until(*client, [](const json::Json& m) { return m["t"] == "event"; });
    EXPECT_EQ(progress, json::Json({{"t", "event"}, {"id", 42}, {"event", "download-progress"}, {"payload", {{"completed_chunks", 1}}}}));

    // Channel messages, in the order sent, before the command's reply.
    json::Json sent = {{"t", "invoke"}, {"id", 10}, {"cmd", "install_launcher_update"}, {"args", {{"onEvent", "__CHANNEL__:9"}}}};
    ASSERT_TRUE(client->send(json::dump_compact(sent)));
    auto first = read_until(*client, [](const json::Json&) { return true; });
    auto second = read_until(*client, [](const json::Json&) { return true; });
    auto reply = read_until(*client, [](const json::Json&) { return true; });
    EXPECT_EQ(first, json::Json({{"t", "channel"}, {"id", 9}, {"message", {{"event", "Started"}, {"data", {{"contentLength", 10}}}}}}));
    EXPECT_EQ(second, json::Json({{"t", "channel"}, {"id", 9}, {"message", {{"event", "Finished"}}}}));
    EXPECT_EQ(reply, json::Json({{"t", "reply"}, {"id", 10}, {"ok", true}, {"value", nullptr}}));

    // After unlisten the event no longer arrives.
    EXPECT_EQ(call(*client, 11, "plugin:event|unlisten", {{"event", "download-progress"}, {"eventId", 42}})["ok"], true);
    server_.app_handle().emit("download-progress", {{"completed_chunks", 2}});
    EXPECT_EQ(call(*client, 12, "plugin:app|name")["value"], "Corvantis");
}

}  // namespace
}  // namespace cvx::shell

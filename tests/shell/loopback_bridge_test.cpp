#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "app/command_context.hpp"
#include "app/headless_app.hpp"
#include "app/registry.hpp"
#include "app/state.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/fake/known_folders.hpp"
#include "services/install_dir.hpp"
#include "services/settings/icon_archive.hpp"
#include "services/settings/icon_archive_writer.hpp"
#include "shell/asset_table.hpp"
#include "shell/loopback/loopback_server.hpp"
#include "shell_test_support.hpp"
#include "support/temp_folder.hpp"

namespace cvx::shell {
namespace {

namespace fs = std::filesystem;

// The launcher's registry behind the loopback bridge. The one forced body
// stands in for a launcher update, the only command that reports over a
// channel, so that channel messages can be seen without an update service.
class LoopbackBridge : public ::testing::Test {
protected:
    LoopbackBridge()
        : server_(embedded_assets(), {"1.0.45", "Corvantis", "net.corvantis.launcher", "loopback", "main"}),
          known_folders_(std::make_shared<platform::FakeKnownFolders>(scratch_.path() / "local")),
          context_{app::test_build_settings(), runtime_, state_, server_.app_handle(), platform()},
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

    app::Platform platform() {
        app::Platform p;
        p.known_folders = known_folders_;
        return p;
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
    cvx::testing_support::TempFolder scratch_;
    std::shared_ptr<platform::FakeKnownFolders> known_folders_;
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

// An install of small files sends thousands of events a second: they reach
// the page in a few messages, each error in its order, and of the progress
// what the page reads, the latest, the last of the run included.
TEST_F(LoopbackBridge, ABurstOfEventsArrivesInFewMessages) {
    auto client = connect();
    ASSERT_TRUE(client);
    EXPECT_EQ(call(*client, 1, "plugin:event|listen", {{"event", "download-progress"}, {"handler", 7}})["value"], 7);
    EXPECT_EQ(call(*client, 2, "plugin:event|listen", {{"event", "download-error"}, {"handler", 8}})["value"], 8);
    const std::size_t frames_before = client->frames();
    constexpr int kEvents = 2000;
    for (int i = 1; i <= kEvents; ++i) {
        server_.app_handle().emit("download-progress",
                                  {{"completed_chunks", i}, {"total_chunks", kEvents}, {"run_id", 1}, {"final", i == kEvents}});
        if (i % 500 == 0) server_.app_handle().emit("download-error", {{"message", fmt::format("after {}", i)}});
    }
    std::vector<std::string> errors;
    int last = 0;
    while (last < kEvents || errors.size() < 4) {
        auto m = read_until(*client, [](const json::Json&) { return true; });
        ASSERT_EQ(m["t"], "event");
        if (m["id"] == 8) {
            errors.push_back(m["payload"]["message"]);
            continue;
        }
        const int n = m["payload"]["completed_chunks"].get<int>();
        ASSERT_GT(n, last) << "out of order";
        last = n;
    }
    EXPECT_EQ(errors, (std::vector<std::string>{"after 500", "after 1000", "after 1500", "after 2000"}));
    EXPECT_LT(client->frames() - frames_before, kEvents / 10u);
}

// A page that takes nothing for a while: emitting goes on without waiting for
// it, and what waits for it is thinned, but only of progress: an error, the
// run's end, the close request and every reply still arrive, in their order,
// and so does each run's last progress.
TEST_F(LoopbackBridge, APageThatDoesNotReadGetsEverythingButSomeProgress) {
    auto client = connect();
    ASSERT_TRUE(client);
    EXPECT_EQ(call(*client, 1, "plugin:event|listen", {{"event", "download-progress"}, {"handler", 7}})["value"], 7);
    EXPECT_EQ(call(*client, 2, "plugin:event|listen", {{"event", "download-error"}, {"handler", 8}})["value"], 8);
    EXPECT_EQ(call(*client, 3, "plugin:event|listen", {{"event", "cvx://close-requested"}, {"handler", 9}})["value"],
              9);
    // Large enough that the system's socket buffers fill long before the end.
    const std::string padding(2048, 'x');
    constexpr int kEvents = 50000;
    auto progress = [&](int run, int done, int total, bool final = false) {
        server_.app_handle().emit("download-progress", {{"completed_chunks", done},
                                                        {"total_chunks", total},
                                                        {"current_file", padding},
                                                        {"run_id", run},
                                                        {"final", final}});
    };
    // A run that fails half way (its end after its error), then one that
    // completes.
    for (int i = 1; i <= kEvents / 2; ++i) progress(1, i, kEvents);
    server_.app_handle().emit("download-error", {{"message", "HTTP 503 for chunk x"}, {"file", "a.dat"}});
    progress(1, kEvents / 2, kEvents, true);
    for (int i = 1; i <= kEvents / 2; ++i) progress(2, i, kEvents / 2, i == kEvents / 2);
    server_.app_handle().emit("cvx://close-requested", nullptr);
    ASSERT_TRUE(client->send(R"({"t":"invoke","id":4,"cmd":"plugin:app|version","args":{}})"));

    int received = 0;
    std::vector<std::string> others;
    std::vector<std::pair<int, int>> progress_seen;  // total, done
    for (;;) {
        auto text = client->receive();
        ASSERT_TRUE(text) << text.error();
        auto m = json::parse_or_throw(*text);
        if (m["t"] == "reply") {
            EXPECT_EQ(m["id"], 4);
            break;
        }
        if (m["id"] == 8) {
            others.push_back("error");
        } else if (m["id"] == 9) {
            others.push_back("close");
        } else {
            progress_seen.emplace_back(m["payload"]["total_chunks"].get<int>(),
                                       m["payload"]["completed_chunks"].get<int>());
            ++received;
        }
    }
    EXPECT_EQ(others, (std::vector<std::string>{"error", "close"}));
    // Each run's progress in its order, the first run's last included, and
    // the second run's end.
    ASSERT_FALSE(progress_seen.empty());
    EXPECT_TRUE(std::is_sorted(progress_seen.begin(), progress_seen.end(), [](const auto& a, const auto& b) {
        return a.first > b.first || (a.first == b.first && a.second < b.second);
    }));
    EXPECT_NE(std::find(progress_seen.begin(), progress_seen.end(), std::make_pair(kEvents, kEvents / 2)),
              progress_seen.end());
    EXPECT_EQ(progress_seen.back(), std::make_pair(kEvents / 2, kEvents / 2));
    EXPECT_LT(received, kEvents / 2);
}

TEST_F(LoopbackBridge, EveryMessageWithAReadableIdIsAnswered) {
    auto client = connect();
    ASSERT_TRUE(client);
    for (const auto& m : testing::undecodable_messages()) {
        SCOPED_TRACE(m.what);
        ASSERT_TRUE(client->send(m.text));
        auto reply = read_until(*client, [](const json::Json&) { return true; });
        EXPECT_EQ(reply["id"], m.id);
        EXPECT_EQ(reply["ok"], false);
        EXPECT_TRUE(reply.value("error", "").starts_with("invalid IPC message: ")) << reply.dump();
    }
    std::int64_t id = 100;
    for (const auto& c : testing::non_object_payloads()) {
        SCOPED_TRACE(c.cmd + " " + c.args);
        ++id;
        ASSERT_TRUE(client->send(fmt::format(R"({{"t":"invoke","id":{},"cmd":"{}","args":{}}})", id, c.cmd, c.args)));
        auto reply = read_until(*client, [](const json::Json&) { return true; });
        EXPECT_EQ(reply["id"], id);
        reply.erase("t");
        reply.erase("id");
        EXPECT_EQ(reply, c.reply);
    }
    // The connection still carries calls.
    EXPECT_EQ(call(*client, 200, "is_update_deferred")["value"], false);
}

// A message beyond the bridge's limit is answered from its beginning; then
// the connection ends, and a new one works.
TEST_F(LoopbackBridge, AMessageOverTheLimitIsAnsweredBeforeTheConnectionCloses) {
    auto client = connect();
    ASSERT_TRUE(client);
    const std::string body(5 * 1024 * 1024, 'a');
    ASSERT_TRUE(client->send(R"({"t":"invoke","id":31,"cmd":"api_post","args":{"path":"/x","body":")" + body + "\"}}"));
    auto reply = client->receive();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(json::parse_or_throw(*reply),
              json::Json({{"t", "reply"}, {"id", 31}, {"ok", false}, {"error", "invalid IPC message: larger than 4194304 bytes"}}));
    EXPECT_FALSE(client->receive());

    auto next = connect();
    ASSERT_TRUE(next);
    EXPECT_EQ(call(*next, 1, "is_update_deferred")["value"], false);
}

// Holds the thread that writes the batch's closing record until the test lets
// it go, so that the batch is certainly still under way meanwhile.
class HoldingSink : public log::Sink {
public:
    void write(const log::Record& record, std::string_view) override {
        if (!record.message.starts_with("get_item_icons_batch result:")) return;
        std::unique_lock lock(mu_);
        // The bound only keeps a broken build from hanging the run.
        cv_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
    }
    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
};

// A batch of 100,000 ids leaves the thread that carries the page's messages
// free: a platform operation and an asynchronous command are answered while
// it is still under way.
TEST_F(LoopbackBridge, AHundredThousandIconBatchBesideQuickCalls) {
    const fs::path install = scratch_.path() / "install";
    fs::create_directories(install / ".launcher");
    fs::create_directories(install / "Game" / "resources");
    std::vector<services::settings::IconImage> images;
    for (std::uint32_t id = 1; id <= 50; ++id) images.push_back({id, services::settings::solid_png(2, 2, {1, 2, 3, 255})});
    {
        std::ofstream out(install / "Game" / "resources" / "icons.dat", std::ios::binary);
        out << services::settings::build_icon_archive(images);
    }
    ASSERT_TRUE(services::save_install_path(*known_folders_, install));

    auto holding = std::make_shared<HoldingSink>();
    auto logger = std::make_shared<log::Logger>(log::Level::Info);
    logger->add_sink(holding);
    log::install(logger);
    struct Uninstall {
        std::shared_ptr<HoldingSink> sink;
        ~Uninstall() {
            sink->release();
            log::install(nullptr);
        }
    } uninstall{holding};

    auto client = connect();
    ASSERT_TRUE(client);
    json::Json ids = json::Json::array();
    for (std::uint32_t id = 1; id <= 100000; ++id) ids.push_back(id);
    json::Json batch = {{"t", "invoke"}, {"id", 1}, {"cmd", "get_item_icons_batch"}, {"args", {{"itemIds", ids}}}};
    ASSERT_TRUE(client->send(json::dump_compact(batch)));
    ASSERT_TRUE(client->send(R"({"t":"invoke","id":2,"cmd":"plugin:app|version","args":{}})"));
    ASSERT_TRUE(client->send(R"({"t":"invoke","id":3,"cmd":"get_p2p_status","args":{}})"));

    std::vector<json::Json> first_two;
    for (int i = 0; i < 2; ++i) first_two.push_back(read_until(*client, [](const json::Json&) { return true; }));
    holding->release();
    auto text = client->receive();
    ASSERT_TRUE(text) << text.error();
    // Read with a sorted map of keys: the launcher's own Json looks each key up one by one.
    auto answer = nlohmann::json::parse(*text);

    std::set<std::int64_t> quick;
    for (const auto& m : first_two) quick.insert(m["id"].get<std::int64_t>());
    EXPECT_EQ(quick, (std::set<std::int64_t>{2, 3}));
    EXPECT_EQ(answer["id"], 1);
    ASSERT_EQ(answer["ok"], true);
    const auto& icons = answer["value"];
    EXPECT_EQ(icons.size(), 100000u);
    EXPECT_NE(icons["1"], services::settings::kPlaceholderDataUrl);
    EXPECT_TRUE(icons["50"].get<std::string>().starts_with("data:image/png;base64,"));
    EXPECT_EQ(icons["51"], services::settings::kPlaceholderDataUrl);
    EXPECT_EQ(icons["100000"], services::settings::kPlaceholderDataUrl);
}

}  // namespace
}  // namespace cvx::shell

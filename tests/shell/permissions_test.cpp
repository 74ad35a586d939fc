#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/headless_app.hpp"
#include "shell/bridge.hpp"
#include "shell/permissions.hpp"
#include "shell/shell_open.hpp"
#include "shell_test_support.hpp"

namespace cvx::shell {
namespace {

using testing::FakeWindow;
using testing::RecordingLink;

TEST(Permissions, TheGrantIsSortedUniqueAndPerModule) {
    std::vector<std::string_view> ops;
    for (const auto& g : granted_operations()) ops.push_back(g.name);
    EXPECT_EQ(ops.size(), 108u);
    EXPECT_TRUE(std::is_sorted(ops.begin(), ops.end()));
    EXPECT_EQ(std::adjacent_find(ops.begin(), ops.end()), ops.end());
    std::map<std::string, int> per_module;
    for (auto op : ops) {
        ASSERT_TRUE(op.starts_with("plugin:")) << op;
        ++per_module[std::string(split_plugin_name(op).module)];
    }
    const std::map<std::string, int> expected = {
        {"app", 7},  {"dialog", 5}, {"event", 4},   {"image", 5},  {"log", 1},      {"menu", 22},    {"path", 8},
        {"process", 2}, {"resources", 1}, {"shell", 1}, {"tray", 11}, {"updater", 4}, {"webview", 4}, {"window", 33},
    };
    EXPECT_EQ(per_module, expected);
}

// Every kind of name the page can send, through the bridge to the real
// registry: granted operations run, the rest of the plugin names are refused,
// and names without the prefix are the registry's to answer.
TEST(Permissions, DecideEveryInvoke) {
    app::HeadlessApp app;
    FakeWindow window;
    auto link = std::make_shared<RecordingLink>();
    std::vector<std::string> opened;
    Bridge bridge({"1.0.45", "Corvantis", "net.corvantis.launcher", "test", "main"}, window, link,
                  [&](const std::string& a) {
                      opened.push_back(a);
                      return Status{};
                  });
    bridge.set_registry(&app.registry());

    struct Case {
        std::string cmd;
        json::Json args;
        Origin origin;
        bool ok;
        json::Json value;  // the value, or the error text
    };
    const json::Json none = json::Json::object();
    const auto refused = [](const std::string& n) { return json::Json("Command " + n + " not allowed by ACL"); };
    const std::vector<Case> cases = {
        {"plugin:window|minimize", none, Origin::Local, true, nullptr},
        {"plugin:window|toggle_maximize", none, Origin::Local, true, nullptr},
        {"plugin:window|destroy", none, Origin::Local, true, nullptr},
        {"plugin:window|close", none, Origin::Local, true, nullptr},
        {"plugin:window|maximize", none, Origin::Local, false, refused("plugin:window|maximize")},
        {"plugin:window|unmaximize", none, Origin::Local, false, refused("plugin:window|unmaximize")},
        {"plugin:window|show", none, Origin::Local, false, refused("plugin:window|show")},
        {"plugin:window|hide", none, Origin::Local, false, refused("plugin:window|hide")},
        {"plugin:window|set_title", none, Origin::Local, false, refused("plugin:window|set_title")},
        {"plugin:shell|open", {{"path", "https://corvantis.net/news/1"}}, Origin::Local, true, nullptr},
        {"plugin:shell|open", {{"path", "file:///etc/passwd"}}, Origin::Local, false,
         "Not allowed to open file:///etc/passwd: only mailto:, tel:, http:// and https:// addresses are opened"},
        {"plugin:shell|execute", none, Origin::Local, false, refused("plugin:shell|execute")},
        {"plugin:shell|spawn", none, Origin::Local, false, refused("plugin:shell|spawn")},
        {"plugin:shell|kill", none, Origin::Local, false, refused("plugin:shell|kill")},
        {"plugin:shell|stdin_write", none, Origin::Local, false, refused("plugin:shell|stdin_write")},
        {"plugin:app|version", none, Origin::Local, true, "1.0.45"},
        {"plugin:app|name", none, Origin::Local, true, "Corvantis"},
        {"plugin:app|app_hide", none, Origin::Local, false, refused("plugin:app|app_hide")},
        {"plugin:app|app_show", none, Origin::Local, false, refused("plugin:app|app_show")},
        {"plugin:app|set_app_theme", none, Origin::Local, false, refused("plugin:app|set_app_theme")},
        // Granted, but this build does not carry it.
        {"plugin:updater|check", none, Origin::Local, false, "plugin:updater|check is not available in this build yet"},
        {"plugin:process|restart", none, Origin::Local, true, nullptr},
        {"plugin:dialog|confirm", {{"message", "Quit?"}}, Origin::Local, true, true},
        // The lookup is exact.
        {"plugin:window|Minimize", none, Origin::Local, false, refused("plugin:window|Minimize")},
        {"plugin:window|minimize ", none, Origin::Local, false, refused("plugin:window|minimize ")},
        {"plugin:nothing", none, Origin::Local, false, refused("plugin:nothing")},
        // A page the launcher did not serve gets no platform operation.
        {"plugin:app|version", none, Origin::Remote, false, refused("plugin:app|version")},
        // Launcher commands pass without a check, from any page.
        {"is_update_deferred", none, Origin::Local, true, false},
        {"is_update_deferred", none, Origin::Remote, true, false},
        {"no_such_command", none, Origin::Local, false, "Command no_such_command not found"},
        {"Is_update_deferred", none, Origin::Local, false, "Command Is_update_deferred not found"},
    };
    std::int64_t id = 0;
    for (const auto& c : cases) {
        ++id;
        json::Json message = {{"t", "invoke"}, {"id", id}, {"cmd", c.cmd}, {"args", c.args}};
        bridge.receive(json::dump_compact(message), c.origin);
        json::Json reply = link->reply(id);
        ASSERT_FALSE(reply.is_null()) << c.cmd;
        EXPECT_EQ(reply["ok"], c.ok) << c.cmd;
        EXPECT_EQ(c.ok ? reply["value"] : reply["error"], c.value) << c.cmd;
    }
    // The page guards no close, so close destroys the window as destroy does.
    EXPECT_EQ(window.ops, (std::vector<Operation>{Operation::WindowMinimize, Operation::WindowToggleMaximize,
                                                   Operation::WindowDestroy, Operation::WindowDestroy}));
    EXPECT_EQ(window.restarts, 1);
    EXPECT_EQ(opened, std::vector<std::string>{"https://corvantis.net/news/1"});
}

TEST(Permissions, ShellOpenTakesOnlyMailTelephoneAndWebAddresses) {
    struct Case {
        std::string address;
        bool allowed;
    };
    const Case cases[] = {
        {"https://corvantis.net", true}, {"http://a.b", true},     {"mailto:gm@corvantis.net", true},
        {"tel:123456", true},           {"https://", false},       {"https:///etc", false},
        {"file:///etc/passwd", false},  {"javascript:alert(1)", false}, {"HTTPS://corvantis.net", false},
        {"mailto:", false},             {" https://a.b", false},   {"https://a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(shell_open_allowed(c.address), c.allowed) << c.address;
}

}  // namespace
}  // namespace cvx::shell

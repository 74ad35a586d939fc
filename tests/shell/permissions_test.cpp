/*
 * Pins down which platform operations a page may call and what the bridge answers for each kind of
 * call. The first test holds the grant table against a written-out list and asks the router about
 * each entry by window and origin. The second sends JSON invokes through a real bridge and a real
 * command registry, with a fake window and a recording link at the ends, then reads back both the
 * replies and the effects on the window. The last checks the address filter behind the shell open
 * operation on its own, without a bridge.
 */
#include <algorithm>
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

// The grant of window "main", operation by operation: one swapped for
// another, added or dropped fails here.
TEST(Permissions, TheGrantIsExactlyTheseOperations) {
    // Kept in byte order of the full name, so '_' sorts before 's' and set_as_window_menu precedes
    // set_as_windows_menu_for_nsapp. The comparison below goes element by element, so a new grant
    // has to stand at the same position here as in the table.
    const std::vector<std::string_view> expected = {
        "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
        "plugin:app|remove_listener", "plugin:app|shell_version", "plugin:app|version",
        "plugin:dialog|ask", "plugin:dialog|confirm", "plugin:dialog|message", "plugin:dialog|open",
        "plugin:dialog|save",
        "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
        "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba",
        "plugin:image|size",
        "plugin:log|log",
        "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
        "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new",
        "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
        "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp",
        "plugin:menu|set_as_window_menu", "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked",
        "plugin:menu|set_enabled", "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
        "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
        "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
        "plugin:process|exit", "plugin:process|restart",
        "plugin:resources|close",
        "plugin:shell|open",
        "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
        "plugin:tray|set_icon_as_template", "plugin:tray|set_menu", "plugin:tray|set_show_menu_on_left_click",
        "plugin:tray|set_temp_dir_path", "plugin:tray|set_title", "plugin:tray|set_tooltip",
        "plugin:tray|set_visible",
        "plugin:updater|check", "plugin:updater|download", "plugin:updater|download_and_install",
        "plugin:updater|install",
        "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools",
        "plugin:webview|webview_position", "plugin:webview|webview_size",
        "plugin:window|available_monitors", "plugin:window|close", "plugin:window|current_monitor",
        "plugin:window|cursor_position", "plugin:window|destroy", "plugin:window|get_all_windows",
        "plugin:window|inner_position", "plugin:window|inner_size", "plugin:window|internal_toggle_maximize",
        "plugin:window|is_always_on_top", "plugin:window|is_closable", "plugin:window|is_decorated",
        "plugin:window|is_enabled", "plugin:window|is_focused", "plugin:window|is_fullscreen",
        "plugin:window|is_maximizable", "plugin:window|is_maximized", "plugin:window|is_minimizable",
        "plugin:window|is_minimized", "plugin:window|is_resizable", "plugin:window|is_visible",
        "plugin:window|minimize", "plugin:window|monitor_from_point", "plugin:window|outer_position",
        "plugin:window|outer_size", "plugin:window|primary_monitor", "plugin:window|scale_factor",
        "plugin:window|set_focus", "plugin:window|start_dragging", "plugin:window|start_resize_dragging",
        "plugin:window|theme", "plugin:window|title", "plugin:window|toggle_maximize",
    };
    // Only views are collected, so the characters behind each name must live on after this loop
    // ends.
    std::vector<std::string_view> granted;
    for (const auto& g : granted_operations()) granted.push_back(g.name);
    // Vector equality covers length and order too: an entry that merely moved fails like one that
    // was added or dropped.
    EXPECT_EQ(granted, expected);
    // Each is found by its name, for the launcher's own page in "main" only.
    for (const auto& g : granted_operations()) {
        // The three routings differ from one another in one respect at a time. This one has both
        // the right window and the right origin; the two refusals below each spoil just one of
        // them.
        const Routing local = route_invoke(g.name, "main", Origin::Local);
        EXPECT_EQ(local.route, Route::Plugin) << g.name;
        // Compared with the entry's own operation, since a lookup that found a neighbouring entry
        // would still report the Plugin route.
        EXPECT_EQ(local.operation, g.operation) << g.name;
        EXPECT_EQ(route_invoke(g.name, "main", Origin::Remote).route, Route::Refused) << g.name;
        EXPECT_EQ(route_invoke(g.name, "other", Origin::Local).route, Route::Refused) << g.name;
    }
}

// Every kind of name the page can send, through the bridge to the real
// registry: granted operations run, the rest of the plugin names are refused,
// and names without the prefix are the registry's to answer.
TEST(Permissions, DecideEveryInvoke) {
    // Declared before the bridge, which is handed a pointer to this app's registry: locals are
    // destroyed in reverse order, so the registry outlives the bridge. The same holds for the
    // window and for the list the callback writes to.
    app::HeadlessApp app;
    FakeWindow window;
    // Shared with the bridge, while the test keeps its own handle to look up replies by id.
    auto link = std::make_shared<RecordingLink>();
    std::vector<std::string> opened;
    // The first four strings come back as the answers to version, name, identifier and
    // shell_version in the cases below, so the two places must change together.
    Bridge bridge({"1.0.45", "Corvantis", "net.corvantis.launcher", "test", "main"}, window, link,
                  [&](const std::string& a) {
                      // Addresses are recorded instead of opened, and the default Status counts as
                      // success, which is why the https case expects ok.
                      opened.push_back(a);
                      return Status{};
                  });
    bridge.set_registry(&app.registry());

    struct Case {
        std::string cmd;
        json::Json args;
        Origin origin;
        // Also selects the reply field to compare: "value" when true, "error" when false.
        bool ok;
        json::Json value;  // the value, or the error text
    };
    const json::Json none = json::Json::object();
    // The name is quoted back unchanged, trailing space and letter case included. The wording
    // tells the failures apart: "not allowed by ACL" for a name without a grant, "not available in
    // this build yet" for a granted one nothing carries out, "not found" for an unknown launcher
    // command.
    const auto refused = [](const std::string& n) { return json::Json("Command " + n + " not allowed by ACL"); };
    // The order matters: one window serves all cases, and its recorded operations are compared as
    // a sequence at the end. The first five cases give minimize, toggle, toggle, destroy, destroy,
    // as two names share the toggle operation.
    const std::vector<Case> cases = {
        {"plugin:window|minimize", none, Origin::Local, true, nullptr},
        {"plugin:window|toggle_maximize", none, Origin::Local, true, nullptr},
        {"plugin:window|internal_toggle_maximize", none, Origin::Local, true, nullptr},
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
        {"plugin:app|identifier", none, Origin::Local, true, "net.corvantis.launcher"},
        {"plugin:app|shell_version", none, Origin::Local, true, "test"},
        {"plugin:app|app_hide", none, Origin::Local, false, refused("plugin:app|app_hide")},
        {"plugin:app|app_show", none, Origin::Local, false, refused("plugin:app|app_show")},
        {"plugin:app|set_app_theme", none, Origin::Local, false, refused("plugin:app|set_app_theme")},
        // Granted, but this build does not carry it.
        {"plugin:updater|check", none, Origin::Local, false, "plugin:updater|check is not available in this build yet"},
        {"plugin:app|bundle_type", none, Origin::Local, false, "plugin:app|bundle_type is not available in this build yet"},
        // Granted, and the window's to carry: this window shows no messages.
        {"plugin:dialog|message", none, Origin::Local, false, "plugin:dialog|message is not available in this build yet"},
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
    // Raised before each send, so the first case gets id 1 and no case can read the reply to
    // another.
    std::int64_t id = 0;
    for (const auto& c : cases) {
        ++id;
        json::Json message = {{"t", "invoke"}, {"id", id}, {"cmd", c.cmd}, {"args", c.args}};
        // The origin travels beside the message, not inside it, so nothing in the page's JSON
        // decides it.
        bridge.receive(json::dump_compact(message), c.origin);
        // Read straight after receive returns, so these commands must be answered within that
        // call.
        json::Json reply = link->reply(id);
        // A missing reply ends the whole test here, because the field checks below would have
        // nothing to read.
        ASSERT_FALSE(reply.is_null()) << c.cmd;
        EXPECT_EQ(reply["ok"], c.ok) << c.cmd;
        EXPECT_EQ(c.ok ? reply["value"] : reply["error"], c.value) << c.cmd;
    }
    // The page guards no close, so close destroys the window as destroy does.
    EXPECT_EQ(window.ops, (std::vector<Operation>{Operation::WindowMinimize, Operation::WindowToggleMaximize,
                                                   Operation::WindowToggleMaximize, Operation::WindowDestroy,
                                                   Operation::WindowDestroy}));
    // Comes from the single process restart case; the fake window counts it apart from the
    // operations above.
    EXPECT_EQ(window.restarts, 1);
    // Of the two shell open cases only the https one arrives, which shows that a refused address
    // never reaches the callback.
    EXPECT_EQ(opened, std::vector<std::string>{"https://corvantis.net/news/1"});
}

// Calls the filter directly, so a failure here points at the address rules and not at routing.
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

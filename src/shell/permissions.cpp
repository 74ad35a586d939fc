/*
 * Decides what happens to a call by its name, the label of the window it came from and the origin
 * of the page. A name without the plugin prefix is routed to the registry straight away. A
 * prefixed name must come from a local page in the main window and be found by binary search in a
 * constant table, whose order is checked while compiling. A hit returns the operation stored
 * beside the name, so the same table both grants and dispatches. The remaining functions word the
 * refusal and cut a prefixed name into module and operation. Nothing here changes at run time.
 */
#include "shell/permissions.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "app/app_config.hpp"

namespace cvx::shell {

namespace {

// Resolved from the grant of window "main": the default sets of the core
// modules plus the window operations the title bar needs, and the default
// sets of dialog, log, process, shell and updater. Kept sorted by name.
using enum Operation;
// Two names may share one operation: emit and emit_to both give EventEmit, and toggle_maximize and
// internal_toggle_maximize both give WindowToggleMaximize. The size must follow every added or
// removed row. Too small a size does not compile, and too large a one leaves empty names at the
// end, which names_ascend rejects. In byte order an underscore sorts before the lower-case
// letters, so set_as_window_menu stands before set_as_windows_menu_for_nsapp.
constexpr std::array<GrantedOperation, 108> kGranted = {{
    {"plugin:app|bundle_type", NotCarried},
    {"plugin:app|identifier", AppIdentifier},
    {"plugin:app|name", AppName},
    {"plugin:app|register_listener", NotCarried},
    {"plugin:app|remove_listener", NotCarried},
    {"plugin:app|shell_version", AppShellVersion},
    {"plugin:app|version", AppVersion},
    {"plugin:dialog|ask", DialogAsk},
    {"plugin:dialog|confirm", DialogConfirm},
    {"plugin:dialog|message", DialogMessage},
    {"plugin:dialog|open", DialogOpen},
    {"plugin:dialog|save", NotCarried},
    {"plugin:event|emit", EventEmit},
    {"plugin:event|emit_to", EventEmit},
    {"plugin:event|listen", EventListen},
    {"plugin:event|unlisten", EventUnlisten},
    {"plugin:image|from_bytes", NotCarried},
    {"plugin:image|from_path", NotCarried},
    {"plugin:image|new", NotCarried},
    {"plugin:image|rgba", NotCarried},
    {"plugin:image|size", NotCarried},
    {"plugin:log|log", Log},
    {"plugin:menu|append", NotCarried},
    {"plugin:menu|create_default", NotCarried},
    {"plugin:menu|get", NotCarried},
    {"plugin:menu|insert", NotCarried},
    {"plugin:menu|is_checked", NotCarried},
    {"plugin:menu|is_enabled", NotCarried},
    {"plugin:menu|items", NotCarried},
    {"plugin:menu|new", NotCarried},
    {"plugin:menu|popup", NotCarried},
    {"plugin:menu|prepend", NotCarried},
    {"plugin:menu|remove", NotCarried},
    {"plugin:menu|remove_at", NotCarried},
    {"plugin:menu|set_accelerator", NotCarried},
    {"plugin:menu|set_as_app_menu", NotCarried},
    {"plugin:menu|set_as_help_menu_for_nsapp", NotCarried},
    {"plugin:menu|set_as_window_menu", NotCarried},
    {"plugin:menu|set_as_windows_menu_for_nsapp", NotCarried},
    {"plugin:menu|set_checked", NotCarried},
    {"plugin:menu|set_enabled", NotCarried},
    {"plugin:menu|set_icon", NotCarried},
    {"plugin:menu|set_text", NotCarried},
    {"plugin:menu|text", NotCarried},
    {"plugin:path|basename", NotCarried},
    {"plugin:path|dirname", NotCarried},
    {"plugin:path|extname", NotCarried},
    {"plugin:path|is_absolute", NotCarried},
    {"plugin:path|join", NotCarried},
    {"plugin:path|normalize", NotCarried},
    {"plugin:path|resolve", NotCarried},
    {"plugin:path|resolve_directory", PathResolveDirectory},
    {"plugin:process|exit", ProcessExit},
    {"plugin:process|restart", ProcessRestart},
    {"plugin:resources|close", NotCarried},
    {"plugin:shell|open", ShellOpen},
    {"plugin:tray|get_by_id", NotCarried},
    {"plugin:tray|new", NotCarried},
    {"plugin:tray|remove_by_id", NotCarried},
    {"plugin:tray|set_icon", NotCarried},
    {"plugin:tray|set_icon_as_template", NotCarried},
    {"plugin:tray|set_menu", NotCarried},
    {"plugin:tray|set_show_menu_on_left_click", NotCarried},
    {"plugin:tray|set_temp_dir_path", NotCarried},
    {"plugin:tray|set_title", NotCarried},
    {"plugin:tray|set_tooltip", NotCarried},
    {"plugin:tray|set_visible", NotCarried},
    {"plugin:updater|check", NotCarried},
    {"plugin:updater|download", NotCarried},
    {"plugin:updater|download_and_install", NotCarried},
    {"plugin:updater|install", NotCarried},
    {"plugin:webview|get_all_webviews", NotCarried},
    {"plugin:webview|internal_toggle_devtools", WebviewToggleDevtools},
    {"plugin:webview|webview_position", NotCarried},
    {"plugin:webview|webview_size", NotCarried},
    {"plugin:window|available_monitors", NotCarried},
    {"plugin:window|close", WindowClose},
    {"plugin:window|current_monitor", NotCarried},
    {"plugin:window|cursor_position", NotCarried},
    {"plugin:window|destroy", WindowDestroy},
    {"plugin:window|get_all_windows", NotCarried},
    {"plugin:window|inner_position", WindowInnerPosition},
    {"plugin:window|inner_size", WindowInnerSize},
    {"plugin:window|internal_toggle_maximize", WindowToggleMaximize},
    {"plugin:window|is_always_on_top", WindowIsAlwaysOnTop},
    {"plugin:window|is_closable", WindowIsClosable},
    {"plugin:window|is_decorated", WindowIsDecorated},
    {"plugin:window|is_enabled", WindowIsEnabled},
    {"plugin:window|is_focused", WindowIsFocused},
    {"plugin:window|is_fullscreen", WindowIsFullscreen},
    {"plugin:window|is_maximizable", WindowIsMaximizable},
    {"plugin:window|is_maximized", WindowIsMaximized},
    {"plugin:window|is_minimizable", WindowIsMinimizable},
    {"plugin:window|is_minimized", WindowIsMinimized},
    {"plugin:window|is_resizable", WindowIsResizable},
    {"plugin:window|is_visible", WindowIsVisible},
    {"plugin:window|minimize", WindowMinimize},
    {"plugin:window|monitor_from_point", NotCarried},
    {"plugin:window|outer_position", WindowOuterPosition},
    {"plugin:window|outer_size", WindowOuterSize},
    {"plugin:window|primary_monitor", NotCarried},
    {"plugin:window|scale_factor", WindowScaleFactor},
    {"plugin:window|set_focus", WindowSetFocus},
    {"plugin:window|start_dragging", WindowStartDragging},
    {"plugin:window|start_resize_dragging", WindowStartResizeDragging},
    {"plugin:window|theme", NotCarried},
    {"plugin:window|title", WindowTitle},
    {"plugin:window|toggle_maximize", WindowToggleMaximize},
}};

// Compares each name with the one before it. Equal neighbours fail as well, so a name cannot be
// listed twice with two different operations.
constexpr bool names_ascend() {
    for (std::size_t i = 1; i < kGranted.size(); ++i)
        if (!(kGranted[i - 1].name < kGranted[i].name)) return false;
    // Reached at compile time through the static_assert below, so a row put in the wrong place
    // stops the build instead of making a lookup miss.
    return true;
}
static_assert(names_ascend(), "the lookup needs the names in strictly ascending byte order");

}  // namespace

// The span points at a constant with static storage, so callers may keep it as long as they like.
std::span<const GrantedOperation> granted_operations() { return kGranted; }

// The prefix is tested first, so for a launcher command neither the window label nor the origin
// has any influence on the route.
Routing route_invoke(std::string_view name, std::string_view window_label, Origin origin) {
    if (!name.starts_with(kPluginPrefix)) return {Route::Registry};
    // The grant is for local pages in the window "main" only.
    if (origin != Origin::Local || window_label != app::kMainWindow) return {Route::Refused};
    // Finds the first name that is not less than the one asked for. That is only a candidate:
    // plugin:window|clos lands on plugin:window|close, and plugin:window|unminimize sorts after
    // the last row and gives end().
    auto it = std::lower_bound(kGranted.begin(), kGranted.end(), name,
                               [](const GrantedOperation& g, std::string_view n) { return g.name < n; });
    // The end test has to come before the dereference. The equality test then turns a mere
    // neighbour into a refusal.
    if (it == kGranted.end() || it->name != name) return {Route::Refused};
    // The operation may be NotCarried, as for plugin:menu|new. Such a call is granted all the
    // same, and the caller has to tell it from a refused one by looking at the operation.
    return {Route::Plugin, it->operation};
}

// The name goes in as an argument and not as part of the format string, so braces inside it are
// printed as they are.
std::string not_allowed_text(std::string_view name) { return fmt::format("Command {} not allowed by ACL", name); }

// Both results are views into the caller's text and are valid only as long as that text is. The
// prefix is optional: dialog|open gives dialog and open too.
PluginName split_plugin_name(std::string_view name) {
    std::string_view rest = name.starts_with(kPluginPrefix) ? name.substr(kPluginPrefix.size()) : name;
    // The first bar separates, so a further one stays in the operation: a|b|c gives a and b|c.
    auto bar = rest.find('|');
    if (bar == std::string_view::npos) return {rest, {}};
    // With the bar as the last character, bar + 1 equals the length, for which substr returns an
    // empty view and does not throw.
    return {rest.substr(0, bar), rest.substr(bar + 1)};
}

}  // namespace cvx::shell

#pragma once
// What the page may call. Names with the "plugin:" prefix are the shell's own
// operations and pass only when the window "main" was granted them; every
// other name is a launcher command and goes to the command registry without
// any check. The grant is fixed when the launcher is built; the same table
// says what carries each granted operation.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace cvx::shell {

// Where the calling page came from: served by the launcher itself, or not.
enum class Origin { Local, Remote };

// What carries a granted operation: the bridge itself, the window behind it
// (WindowHost), or nothing in this build.
enum class Operation : std::uint8_t {
    NotCarried,
    // the bridge
    EventListen,
    EventUnlisten,
    EventEmit,
    AppVersion,
    AppName,
    AppIdentifier,
    AppShellVersion,
    ShellOpen,
    PathResolveDirectory,
    Log,
    ProcessExit,
    ProcessRestart,
    WindowClose,
    // the window
    WindowMinimize,
    WindowToggleMaximize,
    WindowDestroy,
    WindowSetFocus,
    WindowStartDragging,
    WindowStartResizeDragging,
    WindowInnerSize,
    WindowOuterSize,
    WindowInnerPosition,
    WindowOuterPosition,
    WindowScaleFactor,
    WindowIsMaximized,
    WindowIsMinimized,
    WindowIsFullscreen,
    WindowIsFocused,
    WindowIsDecorated,
    WindowIsResizable,
    WindowIsMaximizable,
    WindowIsVisible,
    WindowIsMinimizable,
    WindowIsClosable,
    WindowIsEnabled,
    WindowIsAlwaysOnTop,
    WindowTitle,
    DialogOpen,
    DialogMessage,
    DialogConfirm,
    DialogAsk,
    WebviewToggleDevtools,
};

struct GrantedOperation {
    std::string_view name;  // "plugin:window|minimize"
    Operation operation;
};

enum class Route {
    Registry,  // a launcher command: the registry decides (or "not found")
    Plugin,    // a granted platform operation
    Refused,   // a platform operation outside the grant
};

struct Routing {
    Route route;
    Operation operation = Operation::NotCarried;  // of a granted platform operation
};

inline constexpr std::string_view kPluginPrefix = "plugin:";

// The granted operations, ascending in byte order of their names.
std::span<const GrantedOperation> granted_operations();

// Exact, case-sensitive lookup; a remote page gets no platform operation.
Routing route_invoke(std::string_view name, std::string_view window_label, Origin origin);

// "Command {} not allowed by ACL"
std::string not_allowed_text(std::string_view name);

struct PluginName {
    std::string_view module;
    std::string_view operation;
};
// "plugin:window|close" -> {"window", "close"}; an empty operation when there is no "|".
PluginName split_plugin_name(std::string_view name);

}  // namespace cvx::shell

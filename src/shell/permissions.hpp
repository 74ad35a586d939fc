#pragma once
// What the page may call. Names with the "plugin:" prefix are the shell's own
// operations and pass only when the window "main" was granted them; every
// other name is a launcher command and goes to the command registry without
// any check. The grant is fixed when the launcher is built.
#include <span>
#include <string>
#include <string_view>

namespace cvx::shell {

// Where the calling page came from: served by the launcher itself, or not.
enum class Origin { Local, Remote };

enum class Route {
    Registry,  // a launcher command: the registry decides (or "not found")
    Plugin,    // a granted platform operation
    Refused,   // a platform operation outside the grant
};

inline constexpr std::string_view kPluginPrefix = "plugin:";

// The granted operations, ascending in byte order ("plugin:app|bundle_type" ...).
std::span<const std::string_view> allowed_operations();

// Exact, case-sensitive lookup; a remote page gets no platform operation.
bool operation_allowed(std::string_view name, std::string_view window_label, Origin origin);

Route route_invoke(std::string_view name, std::string_view window_label, Origin origin);

// "Command {} not allowed by ACL"
std::string not_allowed_text(std::string_view name);

struct PluginName {
    std::string_view module;
    std::string_view operation;
};
// "plugin:window|close" -> {"window", "close"}; an empty operation when there is no "|".
PluginName split_plugin_name(std::string_view name);

}  // namespace cvx::shell

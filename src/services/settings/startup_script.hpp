#pragma once
// Ashita's startup script, Game/scripts/default.txt. The launcher owns only
// the lines between two marker pairs, one block for plugins and one for
// addons; everything else is the script author's and stays byte for byte.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "services/addons/addon_state.hpp"

namespace cvx::services::settings {

inline constexpr std::string_view kPluginsStart = "# --CORVANT_PLUGINS_START--";
inline constexpr std::string_view kPluginsStop = "# --CORVANT_PLUGINS_STOP--";
inline constexpr std::string_view kAddonsStart = "# --CORVANT_ADDONS_START--";
inline constexpr std::string_view kAddonsStop = "# --CORVANT_ADDONS_STOP--";

// <install>/Game/scripts/default.txt
std::filesystem::path startup_script_path(const std::filesystem::path& install_dir);

// "/load addons", then "/load {name}" per enabled "plugin" entry other than
// "addons"; lines joined with "\n". Names with a line break give no line.
std::string plugin_block(const std::vector<addons::AddonState>& entries);
// "/addon load {name}" per enabled "addon" entry; empty when there is none.
std::string addon_block(const std::vector<addons::AddonState>& entries);

// Replaces what stands between the first start marker and the first stop
// marker. A missing marker, or a stop marker before its start marker, leaves
// the text as it is: a script whose markers are out of order would otherwise
// gain a copy of the block on every launch.
std::string replace_between_markers(std::string_view text, std::string_view start, std::string_view stop,
                                    std::string_view block);

// Rewrites both blocks of the script from the entries. A missing script is
// left missing (success). Errors: "Failed to read startup script: {}",
// "Failed to write startup script: {}".
Status update_startup_script(const std::filesystem::path& script, const std::vector<addons::AddonState>& entries);

}  // namespace cvx::services::settings

#pragma once
// Which of the game manifest's files the addon side looks after. The game
// release may bring addons and plugins along, and the addons manifest speaks
// for them too: left to both, the game update would put back what the addon
// sync replaced or the cleanup removed, at every check. So once a verified
// addons manifest is at hand, the addon side owns
//   - every file the addons manifest lists (the sync keeps it current), and
//   - every file of an addon folder or plugin DLL that the cleanup removes;
// the game update owns the rest (an approved addon's other files, "libs",
// "thirdparty.dll", ...). Without an addons manifest nothing is synchronised
// or removed, and the game update owns everything.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "services/addons/addons_manifest.hpp"
#include "services/install/manifest.hpp"

namespace cvx::services::addons {

// Whether `game_path` (a game manifest path, "/" between folders) is the
// addon side's under `manifest`. Paths compare ignoring case, as the cleanup
// and the file system of the game do.
bool is_addon_owned(std::string_view game_path, const AddonsManifest& manifest);

// Takes the addon side's files out of the game manifest's list; returns
// their paths, in list order.
std::vector<std::string> leave_addon_files(install::Manifest& game, const AddonsManifest& manifest);

}  // namespace cvx::services::addons

/*
 * Splits the game manifest's files between the game update and the addon side. An Ownership takes
 * what it needs from the addons manifest once; owns then tests a path against the listed files
 * first and the two folder rules after. leave_addon_files uses one instance for the whole list and
 * edits that list in place.
 */
#include "services/addons/ownership.hpp"

#include <algorithm>
#include <set>

#include "services/addons/cleanup.hpp"
#include "services/addons/unicode_lower.hpp"

namespace cvx::services::addons {

namespace {

// Lower case with "/" between folders, so that spellings the file system
// takes for one path compare equal.
std::string comparable(std::string_view path) {
    // For comparing only: "Game\Addons\Foo" becomes "game/addons/foo", so callers keep the
    // original spelling for output.
    std::string out = unicode_lower(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

class Ownership {
public:
    explicit Ownership(const AddonsManifest& manifest) : approval_(manifest) {
        for (const auto& entry : manifest.addons)
            for (const auto& file : entry.files) listed_.insert(comparable(file.path));
    }

    bool owns(std::string_view game_path) const {
        const std::string path = comparable(game_path);
        // Comes before the folder rules, so a listed file is owned even inside an approved addon's
        // folder or directly in Game/addons.
        if (listed_.count(path)) return true;
        constexpr std::string_view kAddons = "game/addons/";
        constexpr std::string_view kPlugins = "game/plugins/";
        if (path.starts_with(kAddons)) {
            // A file in an addon folder goes with its folder; a file lying in
            // Game/addons itself is never removed.
            std::string_view rest = std::string_view(path).substr(kAddons.size());
            auto slash = rest.find('/');
            // Only the first folder name decides: for "game/addons/foo/lib/a.lua" the approval is
            // asked about "foo".
            return slash != std::string_view::npos && !approval_.keeps_addon_folder(rest.substr(0, slash));
        }
        if (path.starts_with(kPlugins)) {
            std::string_view rest = std::string_view(path).substr(kPlugins.size());
            // A file in a subfolder of Game/plugins is not owned unless it is listed.
            return rest.find('/') == std::string_view::npos && !approval_.keeps_plugin_file(rest);
        }
        return false;
    }

private:
    AddonApproval approval_;
    std::set<std::string> listed_;
};

}  // namespace

bool is_addon_owned(std::string_view game_path, const AddonsManifest& manifest) {
    return Ownership(manifest).owns(game_path);
}

std::vector<std::string> leave_addon_files(install::Manifest& game, const AddonsManifest& manifest) {
    const Ownership ownership(manifest);
    std::vector<std::string> left;
    for (auto it = game.files.begin(); it != game.files.end();) {
        if (ownership.owns(it->first)) {
            // The path is copied before erase destroys its key; erase returns the next element, so
            // that branch must not advance the iterator again.
            left.push_back(it->first);
            it = game.files.erase(it);
        } else {
            ++it;
        }
    }
    return left;
}

}  // namespace cvx::services::addons

#include "services/addons/cleanup.hpp"

#include <optional>
#include <set>
#include <system_error>

#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/os_error.hpp"
#include "services/addons/unicode_lower.hpp"

namespace cvx::services::addons {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "app_lib::services::addons_manifest";

std::set<std::string> approved(const AddonsManifest& manifest, std::string_view type) {
    std::set<std::string> names;
    for (const auto& e : manifest.addons)
        if (e.addon_type == type) names.insert(unicode_lower(e.name));
    return names;
}

// The entries of a folder, in listing order; nothing when it is not a folder
// or cannot be listed.
std::vector<fs::directory_entry> entries_of(const fs::path& dir) {
    std::vector<fs::directory_entry> out;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return out;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        out.push_back(*it);
    }
    return out;
}

// The installation's folder `Game/<name>`; none, with a warning, when the
// game folder or that folder is a link: then what it holds is someone else's
// (an addons folder shared between installations, a game folder kept
// elsewhere), and nothing there is removed.
std::optional<fs::path> own_folder(const fs::path& install_dir, const char* name) {
    const fs::path game = install_dir / "Game";
    const fs::path folder = game / name;
    std::error_code ec;
    if (fs::is_symlink(game, ec) || fs::is_symlink(folder, ec)) {
        log::warn(kTarget, "{} is reached through a link; nothing in it is removed", text::path_text(folder));
        return std::nullopt;
    }
    return folder;
}

}  // namespace

AddonApproval::AddonApproval(const AddonsManifest& manifest)
    : addons_(approved(manifest, "addon")), plugins_(approved(manifest, "plugin")) {}

bool AddonApproval::keeps_addon_folder(std::string_view name) const {
    const std::string lower = unicode_lower(name);
    return lower == "libs" || addons_.count(lower) > 0;
}

bool AddonApproval::keeps_plugin_file(std::string_view name) const {
    std::string plugin = unicode_lower(name);
    if (!plugin.ends_with(".dll")) return true;
    while (plugin.ends_with(".dll")) plugin.resize(plugin.size() - 4);
    return plugin == "thirdparty" || plugin == "addons" || plugins_.count(plugin) > 0;
}

EnforceResult enforce_addons_manifest(const fs::path& install_dir, const AddonsManifest& manifest) {
    EnforceResult result;
    const AddonApproval approval(manifest);

    const auto addons = own_folder(install_dir, "addons");
    for (const auto& entry : addons ? entries_of(*addons) : std::vector<fs::directory_entry>{}) {
        std::error_code ec;
        if (!fs::is_directory(entry.path(), ec)) continue;  // follows a link to a folder
        const std::string name = text::path_text(entry.path().filename());
        if (approval.keeps_addon_folder(name)) continue;
        const std::string shown = text::path_text(entry.path());
        log::info(kTarget, "Removing unapproved addon directory: {}", shown);
        fs::remove_all(entry.path(), ec);  // removes a link itself, not what it points to
        if (ec) {
            log::warn(kTarget, "Failed to remove addon dir {}: {}", shown, platform::os_error_text(ec));
            continue;
        }
        result.removed_addons.push_back(name);
    }

    const auto plugins = own_folder(install_dir, "plugins");
    for (const auto& entry : plugins ? entries_of(*plugins) : std::vector<fs::directory_entry>{}) {
        std::error_code ec;
        const std::string name = text::path_text(entry.path().filename());
        if (fs::is_directory(entry.path(), ec) || approval.keeps_plugin_file(name)) continue;
        const std::string shown = text::path_text(entry.path());
        log::info(kTarget, "Removing unapproved plugin DLL: {}", shown);
        if (!fs::remove(entry.path(), ec) || ec) {
            log::warn(kTarget, "Failed to remove plugin DLL {}: {}", shown,
                      ec ? platform::os_error_text(ec) : std::string("No such file or directory (os error 2)"));
            continue;
        }
        result.removed_plugins.push_back(name);
    }
    return result;
}

}  // namespace cvx::services::addons

/*
 * Turns the launcher's settings into JSON text and back, and keeps that text in a file of the
 * launcher data folder. Loading reports no problem to its caller: a file that cannot be read or
 * parsed gives the defaults, whereas saving returns an error that names the step that failed.
 * to_json and the Reader at the end are two halves of one format, so a field added to one needs
 * the same key in the other.
 */
#include "services/launcher_config.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/files.hpp"
#include "platform/os_error.hpp"

namespace cvx::services {

std::string default_selected_loader() { return "ashita"; }

LauncherConfig default_launcher_config() { return LauncherConfig{}; }

std::filesystem::path launcher_dir(const platform::KnownFolders& folders) {
    std::filesystem::path base = folders.local_app_data().value_or(std::filesystem::path("."));
    return base / "Corvantis" / ".launcher";
}

LauncherConfig load_launcher_config(const std::filesystem::path& folder) {
    auto text = files::read_all(folder / kLauncherConfigFile);
    if (!text) return default_launcher_config();
    // The text can be refused by an empty result or by an exception; both end in the defaults.
    try {
        auto config = json::read_text<LauncherConfig>(*text);
        if (!config) return default_launcher_config();
        return std::move(config).value();
    } catch (const std::exception&) {
        return default_launcher_config();
    }
}

json::Json to_json(const LauncherConfig& c) {
    json::Json j = json::Json::object();
    // A missing e-mail is written as null, so the key is there either way.
    j["last_email"] = c.last_email ? json::Json(*c.last_email) : json::Json(nullptr);
    j["remember_me"] = c.remember_me;
    j["download_concurrency"] = c.download_concurrency;
    j["minimize_to_tray"] = c.minimize_to_tray;
    j["selected_loader"] = c.selected_loader;
    json::Json states = json::Json::object();
    for (const auto& [name, enabled] : c.addon_states) states[name] = enabled;
    j["addon_states"] = std::move(states);
    j["av_notice_dismissed"] = c.av_notice_dismissed;
    return j;
}

std::string launcher_config_text(const LauncherConfig& config) { return json::dump_pretty(to_json(config)); }

Status save_launcher_config(const std::filesystem::path& folder, const LauncherConfig& config) {
    // The file holds the player's e-mail, and its folder the tokens: both are
    // the player's alone.
    if (auto ec = files::create_private_folder(folder))
        return err(fmt::format("Failed to create launcher dir: {}", platform::os_error_text(ec)));

    // The whole text is made before the file is touched, so a failure here leaves the former file
    // as it was.
    std::string text;
    try {
        text = launcher_config_text(config);
    } catch (const std::exception& e) {
        return err(fmt::format("Failed to serialize config: {}", e.what()));
    }

    auto written = files::atomic_replace_private(folder / kLauncherConfigFile, text);
    if (!written) return err(fmt::format("Failed to write config.json: {}", written.error()));
    return {};
}

}  // namespace cvx::services

namespace cvx::json {

services::LauncherConfig Reader<services::LauncherConfig>::read(const Json& v) {
    // In the array form the first value is required even though the object
    // form may leave the key out.
    if (v.is_array() && v.empty())
        throw ReadError("invalid length 0, expected struct LauncherConfig with 7 elements");

    services::LauncherConfig c;
    // The array form has no keys, so the order of these reads has to stay that of its values, the
    // same as in to_json; 7 is their number.
    RecordReader r(v, "LauncherConfig", 7);
    c.last_email = r.optional<std::optional<std::string>>("last_email", std::nullopt);
    // A key left out keeps the struct's own default, already in c, so a file with fewer settings
    // still loads.
    c.remember_me = r.optional<bool>("remember_me", c.remember_me);
    c.download_concurrency = r.optional<std::uint8_t>("download_concurrency", c.download_concurrency);
    c.minimize_to_tray = r.optional<bool>("minimize_to_tray", c.minimize_to_tray);
    c.selected_loader = r.optional<std::string>("selected_loader", c.selected_loader);
    c.addon_states = r.optional<std::map<std::string, bool>>("addon_states", {});
    c.av_notice_dismissed = r.optional<bool>("av_notice_dismissed", c.av_notice_dismissed);
    r.finish();
    return c;
}

}  // namespace cvx::json

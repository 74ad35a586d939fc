/*
 * Carries an update offer from a check to an install through the pending slot in the application's
 * state. The check asks the updater and stores what it finds; the install needs such an offer,
 * takes the update lock, empties the slot and downloads, reporting to the page's channel as it
 * goes. The slot's own lock is held for a look or a swap, not during the feed request or the
 * download.
 */
#include "commands/update/launcher_update.hpp"

#include <fmt/format.h>

#include "app/registry.hpp"
#include "app/updater_setup.hpp"
#include "core/log.hpp"

namespace cvx::commands {

namespace {

constexpr const char* kTarget = "app_lib::commands::update";
constexpr const char* kNoPendingUpdate = "No pending update \u2014 call check_launcher_update first";

// Without data the key is left out altogether, as in Finished; an unknown content length, by
// contrast, is sent as an explicit null.
json::Json event(const char* name, std::optional<json::Json> data) {
    json::Json e = json::Json::object();
    e["event"] = name;
    if (data) e["data"] = std::move(*data);
    return e;
}

}  // namespace

json::Json to_json(const LauncherUpdateInfo& info) {
    json::Json j = json::Json::object();
    j["update_available"] = info.update_available;
    j["version"] = info.version ? json::Json(*info.version) : json::Json(nullptr);
    return j;
}

json::Json started_event(std::optional<std::uint64_t> content_length) {
    json::Json data = json::Json::object();
    data["content_length"] = content_length ? json::Json(*content_length) : json::Json(nullptr);
    return event("Started", std::move(data));
}

json::Json progress_event(std::uint64_t chunk_length) {
    json::Json data = json::Json::object();
    data["chunk_length"] = chunk_length;
    return event("Progress", std::move(data));
}

json::Json finished_event() { return event("Finished", std::nullopt); }

LauncherUpdateInfo check_launcher_update(app::CommandContext& ctx) {
    auto updater = app::setup_updater(ctx.settings);
    if (!updater) {
        log::warn(kTarget, "Updater not available: {}", updater.error());
        return {};
    }
    auto found = updater->check();
    if (!found) {
        log::warn(kTarget, "Launcher update check failed: {}", found.error());
        return {};
    }
    // No newer release: the slot is not touched, so an offer stored by an earlier check stays
    // there.
    if (!*found) return {};
    // Copied before the offer is moved into the slot, since the answer still needs it afterwards.
    std::string version = (*found)->version;
    auto pending = ctx.state.pending_update.lock();
    if (!pending) {
        log::warn(kTarget, "Launcher update check failed: {}", pending.error());
        return {};
    }
    **pending = std::move(**found);
    return LauncherUpdateInfo{true, std::move(version)};
}

Status install_launcher_update(app::CommandContext& ctx, std::uint32_t channel) {
    // A first look that takes nothing, so a call without an offer fails before the data directory
    // is prepared or the update lock is tried.
    auto has_offer = [&]() -> Result<bool> {
        auto pending = ctx.state.pending_update.lock();
        if (!pending) return err(pending.error());
        return (*pending)->has_value();
    };
    if (auto any = has_offer(); !any) return err(any.error());
    else if (!*any) return err(kNoPendingUpdate);

    app::AppHandle& app = ctx.app;
    auto failed = [](const std::string& cause) { return err(fmt::format("Update download/install failed: {}", cause)); };
    // One update at a time: a hidden `--update` run (or another window) may
    // be downloading this very release. The lock is tried before the offer
    // is taken, so that an install turned away leaves it for the next try.
    auto data = app::prepare_data_dir(ctx.platform.known_folders.get());
    if (!data) return failed(data.error());
    // The lock lives in this local, so it is held through the download and the restart call, until
    // the function returns.
    auto lock = app::take_update_lock(*data);
    if (!lock) return failed(lock.error());
    // The outer result says whether the lock could be tried, the inner one whether it was
    // obtained.
    if (!*lock) return err(app::kUpdateUnderWay);

    std::optional<services::update::UpdateOffer> offer;
    {
        auto pending = ctx.state.pending_update.lock();
        if (!pending) return err(pending.error());
        // Look and removal are one step under the slot's lock, so two installs cannot both get the
        // offer. It is not put back: after a later failure a new check is needed.
        offer = std::exchange(**pending, std::nullopt);
    }
    // Another install of this window took it meanwhile.
    if (!offer) return err(kNoPendingUpdate);
    // Prepared before the download, so a failure here costs no transfer.
    auto step = app::install_step(ctx.platform, [&app](int code) { app.exit_now(code); });
    if (!step) return failed(step.error());

    // A message the page cannot take is dropped; the download goes on.
    bool started = false;
    // Started waits for the first fragment, because the content length arrives with it. Fragments
    // of 4096 and 1000 bytes with a content length of 5096 give Started with 5096, then Progress
    // with 4096 and Progress with 1000.
    auto on_fragment = [&](std::uint64_t chunk_length, std::optional<std::uint64_t> content_length) {
        if (!started) {
            started = true;
            (void)app.send_channel(channel, started_event(content_length));
        }
        (void)app.send_channel(channel, progress_event(chunk_length));
    };
    auto on_finish = [&] { (void)app.send_channel(channel, finished_event()); };

    log::info(kTarget, "[update] Downloading launcher {} from {}", offer->version, offer->download_url);
    if (auto done = services::update::download_and_install(*offer, on_fragment, on_finish, *step); !done)
        return failed(done.error());
    app.restart();
    return {};
}

void register_launcher_update_commands(app::BodyTable& table) {
    table.set("check_launcher_update", [](app::CommandContext& ctx, const app::Args&) -> Result<json::Json> {
        return to_json(check_launcher_update(ctx));
    });
    table.set("install_launcher_update", [](app::CommandContext& ctx, const app::Args& args) -> Result<json::Json> {
        if (auto done = install_launcher_update(ctx, args.channel("onEvent").id); !done) return err(done.error());
        return json::Json(nullptr);
    });
}

}  // namespace cvx::commands

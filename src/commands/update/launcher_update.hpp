#pragma once
// `check_launcher_update` and `install_launcher_update`: the interface's side
// of the self-updater. A check keeps the offer it finds in `PendingUpdate`;
// an install takes it out, reports the download over the interface's channel
// and ends the launcher once the verified installer runs.
#include <cstdint>
#include <optional>
#include <string>

#include "app/command_context.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace cvx::app {
class BodyTable;
}

namespace cvx::commands {

struct LauncherUpdateInfo {
    bool update_available = false;
    std::optional<std::string> version;
};

// {"update_available":…,"version":…}
json::Json to_json(const LauncherUpdateInfo& info);

// The messages of the `onEvent` channel, in compact JSON form:
// {"event":"Started","data":{"content_length":N|null}},
// {"event":"Progress","data":{"chunk_length":N}}, {"event":"Finished"}.
json::Json started_event(std::optional<std::uint64_t> content_length);
json::Json progress_event(std::uint64_t chunk_length);
json::Json finished_event();

// Never fails: a setup or feed failure is logged and answered as no update.
LauncherUpdateInfo check_launcher_update(app::CommandContext& ctx);

// On success the process has ended, unless the shell only records the end
// (tests), in which case the application is restarted as when an install
// returns. Holds the update lock from before the download: while another
// update holds it, fails with "An update is already being installed" and
// leaves the offer pending; the offer is taken once the lock is held.
Status install_launcher_update(app::CommandContext& ctx, std::uint32_t channel);

void register_launcher_update_commands(app::BodyTable& table);

}  // namespace cvx::commands

#pragma once
// `fetch_manifest` (a summary of the current release) and
// `check_for_game_update` (which files of the installation are not current).
#include <cstdint>

#include "app/command_context.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "services/install/manifest.hpp"

namespace cvx::app {
class BodyTable;
}

namespace cvx::commands {

struct GameUpdateInfo {
    bool update_available = false;
    std::uint64_t files_to_update = 0;
    std::uint64_t download_size = 0;
};
json::Json to_json(const GameUpdateInfo& info);

Result<services::install::ManifestSummary> fetch_manifest(app::CommandContext& ctx);
Result<GameUpdateInfo> check_for_game_update(app::CommandContext& ctx);

void register_manifest_commands(app::BodyTable& table);

}  // namespace cvx::commands

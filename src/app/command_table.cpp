// Where each command group hands its bodies to the registry: one line per
// group. A group that lands adds its line here; the registry's own table of
// names, kinds and arguments does not change.
#include "app/inline_commands.hpp"
#include "app/registry.hpp"
#include "commands/auth/auth_commands.hpp"
#include "commands/addons/addon_commands.hpp"
#include "commands/download/install_commands.hpp"
#include "commands/game/launch_commands.hpp"
#include "commands/manifest/manifest_commands.hpp"
#include "commands/p2p/p2p_commands.hpp"
#include "commands/settings/settings_commands.hpp"
#include "commands/update/deferral.hpp"
#include "commands/update/launcher_update.hpp"

namespace cvx::app {

BodyTable default_body_table() {
    BodyTable table;
    register_inline_commands(table);
    commands::register_auth_commands(table);
    commands::register_addons_commands(table);
    commands::register_deferral_commands(table);
    commands::register_download_commands(table);
    commands::register_game_commands(table);
    commands::register_manifest_commands(table);
    commands::register_p2p_commands(table);
    commands::register_settings_commands(table);
    commands::register_launcher_update_commands(table);
    return table;
}

}  // namespace cvx::app

#pragma once
// The update-deferral flag: `set_update_deferred` writes it and
// `is_update_deferred` reads it; nothing else consults it and it is not kept
// across starts.
#include "app/state.hpp"
#include "core/result.hpp"

namespace cvx::app {
class BodyTable;
}

namespace cvx::commands {

Result<bool> is_update_deferred(app::UpdateDeferred& deferred);
Status set_update_deferred(app::UpdateDeferred& deferred, bool value);

void register_deferral_commands(app::BodyTable& table);

}  // namespace cvx::commands

/*
 * Reads and writes one flag behind its lock and offers both as commands. Each call takes the lock
 * for itself, so a read followed by a write is two separate steps and another caller may come in
 * between.
 */
#include "commands/update/deferral.hpp"

#include "app/registry.hpp"

namespace cvx::commands {

Result<bool> is_update_deferred(app::UpdateDeferred& deferred) {
    auto guard = deferred.lock();
    if (!guard) return err(guard.error());
    // The first star unwraps the lock result, the second reaches the flag, which is copied out
    // before the guard is released.
    return **guard;
}

Status set_update_deferred(app::UpdateDeferred& deferred, bool value) {
    auto guard = deferred.lock();
    if (!guard) return err(guard.error());
    **guard = value;
    return {};
}

void register_deferral_commands(app::BodyTable& table) {
    table.set("is_update_deferred", [](app::CommandContext& ctx, const app::Args&) -> Result<json::Json> {
        auto value = is_update_deferred(ctx.state.update_deferred);
        if (!value) return err(value.error());
        return json::Json(*value);
    });
    table.set("set_update_deferred", [](app::CommandContext& ctx, const app::Args& args) -> Result<json::Json> {
        auto stored = set_update_deferred(ctx.state.update_deferred, args.boolean("value"));
        if (!stored) return err(stored.error());
        return json::Json(nullptr);
    });
}

}  // namespace cvx::commands

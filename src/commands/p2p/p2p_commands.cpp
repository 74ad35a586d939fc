/*
 * Keeps the one peer-to-peer service in the application's P2PState: starts it, takes it out again
 * and answers questions about it. The gate makes a start's swap and bind, and a stop's swap and
 * halt, whole steps that cannot interleave; the state's lock guards the stored pointer. Start and
 * stop take the gate first and the state's lock inside it, an order to keep. Registering and
 * unregistering then run on a local shared pointer with both released.
 */
#include "commands/p2p/p2p_commands.hpp"

#include "app/registry.hpp"
#include "commands/download/peer_fetch.hpp"
#include "core/log.hpp"

namespace cvx::commands {

namespace {
constexpr const char* kTarget = "app_lib::commands::p2p";
}  // namespace

p2p::P2pSettings p2p_settings(const app::BuildSettings& settings) {
    p2p::P2pSettings s;
    s.api_base = settings.api_base;
    s.relay_address = settings.relay_base;
    s.peer_timeouts = settings.peer_timeouts;
    s.sources = settings.sources;
    // A build without a CA file passes an empty string.
    s.ca_file = settings.ca_file ? settings.ca_file->string() : std::string();
    s.listen_address = settings.peer_listen_address;
    s.listen_port = settings.peer_listen_port;
    s.heartbeat_interval = settings.heartbeat_interval;
    return s;
}

Result<p2p::P2pStatus> start_p2p(app::CommandContext& ctx, const std::string& install_path,
                                 std::uint32_t upload_limit) {
    app::P2PState& state = ctx.state.p2p;
    // The new service is stored before it registers, so that a stop or the
    // launcher's exit reaches it while it does. Neither the state's lock nor
    // the gate is held across the registration.
    std::shared_ptr<p2p::P2pService> service, starting;
    {
        std::lock_guard gate(state.gate);
        std::shared_ptr<p2p::P2pService> replaced;
        {
            auto guard = state.lock();
            if (!guard) return err(guard.error());
            auto& stored = **guard;
            // Three cases: a service with a peer id answers at once, one still starting is waited
            // for below, and anything else is replaced. If two starts arrive together, the first
            // stores its service and the second finds started() false, so no second service is
            // made.
            if (stored && stored->own_peer_id->get()) return stored->snapshot();
            if (stored && !stored->started()) {
                starting = stored;
            } else {
                service = std::make_shared<p2p::P2pService>(p2p::P2pConfig{install_path, upload_limit},
                                                             p2p_settings(ctx.settings));
                replaced = std::exchange(stored, service);
            }
        }
        if (service) {
            // A replaced service never registered or was killed; it lets go
            // of the listen port before the new one binds it.
            if (replaced) (void)replaced->halt();
            // Binding inside the gate means a stop that follows finds the service already bound
            // when it halts it.
            service->bind_listener();
        }
    }
    if (starting) {
        // Another call is registering: its outcome is this one's.
        starting->wait_started();
        return starting->snapshot();
    }
    // Exactly one of `service` and `starting` is set past the block above, so `service` is not
    // null here. The local pointer also keeps it alive for the snapshot if a stop empties the
    // state during the registration.
    service->start();
    log::info(kTarget, "P2P started");
    return service->snapshot();
}

// Works in two phases: the service is taken out and halted under the gate, then unregistered with
// the gate released, so a new start need not wait for the second phase.
Status stop_p2p(app::P2PState& state) {
    std::shared_ptr<p2p::P2pService> service;
    std::optional<std::string> id;
    {
        std::lock_guard gate(state.gate);
        {
            auto guard = state.lock();
            if (!guard) return err(guard.error());
            service = std::exchange(**guard, nullptr);
        }
        // Stopping with nothing stored succeeds, as does the later of two stops that overlap.
        if (!service) return {};
        // The port is free before a start that follows can bind it.
        id = service->halt();
    }
    service->stop(id);
    log::info(kTarget, "P2P stopped");
    return {};
}

// Takes the state's lock but not the gate, so a start or stop busy binding or halting does not
// hold up the exit.
void leave_p2p(app::P2PState& state, std::chrono::milliseconds budget) {
    std::shared_ptr<p2p::P2pService> service;
    {
        auto guard = state.lock();
        // A broken lock hides the service; the coordinator then times it out.
        if (!guard) return;
        service = std::exchange(**guard, nullptr);
    }
    if (!service) return;
    service->leave(budget);
    log::info(kTarget, "P2P stopped");
}

Result<p2p::P2pStatus> get_p2p_status(app::P2PState& state) {
    auto guard = state.lock();
    if (!guard) return err(guard.error());
    const auto& service = **guard;
    return service ? service->snapshot() : p2p::P2pStatus{};
}

Result<std::pair<double, double>> get_p2p_contribution(app::P2PState& state) {
    auto guard = state.lock();
    if (!guard) return err(guard.error());
    const auto& service = **guard;
    if (!service) return std::pair<double, double>{0.0, 100.0};
    // Read with the state's lock still held, so the service cannot be swapped out in between.
    return service->stats->contribution_percentages();
}

// Does nothing without a service, or while the service has no peer id.
void refresh_p2p_servable(app::P2PState& state) {
    auto service = current_p2p_service(state);
    if (service && service->own_peer_id->get()) service->refresh_servable();
}

void register_p2p_commands(app::BodyTable& table) {
    table.set("start_p2p", [](app::CommandContext& ctx, const app::Args& args) -> Result<json::Json> {
        auto status = start_p2p(ctx, args.string("installPath"), args.u32("uploadLimit"));
        if (!status) return err(status.error());
        return p2p::to_json(*status);
    });
    table.set("stop_p2p", [](app::CommandContext& ctx, const app::Args&) -> Result<json::Json> {
        auto stopped = stop_p2p(ctx.state.p2p);
        if (!stopped) return err(stopped.error());
        return json::Json(nullptr);
    });
    table.set("get_p2p_status", [](app::CommandContext& ctx, const app::Args&) -> Result<json::Json> {
        auto status = get_p2p_status(ctx.state.p2p);
        if (!status) return err(status.error());
        return p2p::to_json(*status);
    });
    table.set("get_p2p_contribution", [](app::CommandContext& ctx, const app::Args&) -> Result<json::Json> {
        auto shares = get_p2p_contribution(ctx.state.p2p);
        if (!shares) return err(shares.error());
        // The peer share comes first; with no service the page gets [0.0, 100.0].
        return json::Json::array({shares->first, shares->second});
    });
}

}  // namespace cvx::commands

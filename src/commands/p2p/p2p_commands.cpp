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
    s.ca_file = settings.ca_file ? settings.ca_file->string() : std::string();
    s.listen_address = settings.peer_listen_address;
    s.listen_port = settings.peer_listen_port;
    s.heartbeat_interval = settings.heartbeat_interval;
    return s;
}

Result<p2p::P2pStatus> start_p2p(app::CommandContext& ctx, const std::string& install_path,
                                 std::uint32_t upload_limit) {
    app::P2PState& state = ctx.state.p2p;
    std::lock_guard gate(state.gate);
    {
        auto guard = state.lock();
        if (!guard) return err(guard.error());
        const auto& running = **guard;
        if (running && running->own_peer_id->get()) return running->snapshot();
    }

    auto service = std::make_shared<p2p::P2pService>(p2p::P2pConfig{install_path, upload_limit},
                                                     p2p_settings(ctx.settings));
    service->start();
    p2p::P2pStatus status = service->snapshot();

    std::shared_ptr<p2p::P2pService> replaced;
    {
        auto guard = state.lock();
        if (!guard) {
            // Not stored means out of every later stop's reach: it must not
            // stay registered.
            service->stop();
            return err(guard.error());
        }
        replaced = std::exchange(**guard, service);
    }
    log::info(kTarget, "P2P started");
    return status;
}

Status stop_p2p(app::P2PState& state) {
    std::lock_guard gate(state.gate);
    std::shared_ptr<p2p::P2pService> service;
    {
        auto guard = state.lock();
        if (!guard) return err(guard.error());
        service = std::exchange(**guard, nullptr);
    }
    if (!service) return {};
    service->stop();
    log::info(kTarget, "P2P stopped");
    return {};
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
    return service->stats->contribution_percentages();
}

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
        return json::Json::array({shares->first, shares->second});
    });
}

}  // namespace cvx::commands

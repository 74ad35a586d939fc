#include "services/p2p/service.hpp"

#include "core/log.hpp"

namespace cvx::p2p {

namespace {
constexpr const char* kTarget = "app_lib::services::p2p";
// What the registration announces, whatever the upload limit.
constexpr std::uint32_t kEstimatedSpeedMbps = 10;
}  // namespace

json::Json to_json(const P2pStatus& s) {
    json::Json j = json::Json::object();
    j["active"] = s.active;
    j["peer_id"] = s.peer_id ? json::Json(*s.peer_id) : json::Json(nullptr);
    j["peer_count"] = s.peer_count;
    j["upload_speed_bps"] = s.upload_speed_bps;
    j["download_speed_bps"] = s.download_speed_bps;
    j["total_uploaded"] = s.total_uploaded;
    j["total_downloaded_from_peers"] = s.total_downloaded_from_peers;
    return j;
}

std::optional<std::string> OwnPeerId::get() const {
    std::lock_guard lock(mu_);
    return value_;
}

void OwnPeerId::set(std::string id) {
    std::lock_guard lock(mu_);
    value_ = std::move(id);
}

std::optional<std::string> OwnPeerId::take() {
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::nullopt);
}

P2pService::P2pService(P2pConfig config, P2pSettings settings)
    : coordinator(std::make_shared<CoordinatorClient>(settings.api_base + "/peers", settings.ca_file)),
      tracker(std::make_shared<PeerTracker>()),
      upload_limiter(std::make_shared<UploadRateLimiter>(config.upload_limit_mbps, std::chrono::steady_clock::now())),
      stats(std::make_shared<P2pStats>()),
      own_peer_id(std::make_shared<OwnPeerId>()),
      servable(std::make_shared<ServableTables>()),
      shutdown(std::make_shared<CancellationSignal>()),
      peer_count(std::make_shared<InFlightCount>()),
      config_(std::move(config)),
      settings_(std::move(settings)) {}

P2pService::~P2pService() {
    shutdown->raise();
    std::lock_guard lock(tasks_mu_);
    if (heartbeat_.joinable()) heartbeat_.join();
    server_.reset();
}

P2pConfig P2pService::config() const {
    std::lock_guard lock(config_mu_);
    return config_;
}

PeerClientSettings P2pService::peer_client_settings() const {
    return PeerClientSettings{settings_.relay_address, settings_.ca_file, settings_.peer_timeouts};
}

P2pStatus P2pService::snapshot() const {
    P2pStatus s;
    s.total_uploaded = stats->total_uploaded.load();
    s.total_downloaded_from_peers = stats->total_downloaded_from_peers.load();
    s.peer_id = own_peer_id->get();
    s.peer_count = peer_count->load();
    s.active = s.peer_id.has_value();
    return s;
}

void P2pService::refresh_servable() { servable->replace(load_servable_set(config().install_path)); }

std::optional<std::uint16_t> P2pService::server_port() const {
    std::lock_guard lock(tasks_mu_);
    if (!server_) return std::nullopt;
    return server_->port();
}

void P2pService::start() {
    const std::string install_path = config().install_path;
    refresh_servable();
    const std::vector<std::string> files = servable->files();

    PeerServerInputs inputs{install_path, servable, upload_limiter, stats, shutdown};
    auto server = PeerServer::bind(settings_.listen_address, settings_.listen_port, std::move(inputs),
                                   settings_.server_limits);

    PeerRegistrationRequest request;
    request.manifest_version = "";
    request.files = files;
    request.listen_port = settings_.listen_port != 0 || !server ? settings_.listen_port : (*server)->port();
    request.estimated_speed_mbps = kEstimatedSpeedMbps;
    auto registered = coordinator->register_peer(request);
    if (!registered) {
        log::warn(kTarget, "Failed to register with coordinator: {} -- P2P will not start", registered.error());
        return;
    }
    if (!registered->enabled) {
        log::warn(kTarget, "Coordinator kill switch is active -- P2P disabled server-wide");
        return;
    }
    own_peer_id->set(registered->peer_id);
    log::info(kTarget, "P2P registered with peer_id={}", registered->peer_id);

    std::lock_guard lock(tasks_mu_);
    if (server) {
        server_ = std::move(*server);
        server_->start();
    } else {
        log::warn(kTarget, "Peer server stopped: {} -- running in relay-only mode", server.error());
    }
    heartbeat_ = std::thread([coordinator = coordinator, id = own_peer_id, stats = stats, signal = shutdown,
                              interval = settings_.heartbeat_interval] {
        try {
            run_heartbeat_loop(*coordinator, *id, *stats, *signal, interval);
        } catch (const std::exception& e) {
            log::error(kTarget, "Heartbeat loop failed: {}", e.what());
        }
    });
}

void P2pService::stop() {
    shutdown->raise();
    if (auto id = own_peer_id->take()) coordinator->unregister_peer(*id);
    peer_count->reset();
    log::info(kTarget, "P2P stopped");
    // The next start binds the same port: it must be free by then.
    PeerServer* server = nullptr;
    {
        std::lock_guard lock(tasks_mu_);
        server = server_.get();
    }
    if (server) server->wait_stopped();
}

void run_heartbeat_loop(const CoordinatorClient& coordinator, OwnPeerId& own_peer_id, P2pStats& stats,
                        CancellationSignal& shutdown, std::chrono::milliseconds interval) {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        if (shutdown.wait_until(next)) {
            log::info(kTarget, "Heartbeat loop shutting down");
            return;
        }
        next += interval;
        auto id = own_peer_id.get();
        if (!id) continue;
        std::uint64_t unreported = stats.unreported_upload_bytes();
        auto reply = coordinator.send_heartbeat(HeartbeatRequest{*id, unreported});
        if (!reply) {
            log::warn(kTarget, "Heartbeat failed: {}", reply.error());
            continue;
        }
        if (unreported > 0) stats.mark_upload_reported(unreported);
        if (reply->enabled) continue;
        log::warn(kTarget, "Kill switch activated via heartbeat -- stopping P2P");
        (void)own_peer_id.take();
        shutdown.raise();
        return;
    }
}

}  // namespace cvx::p2p

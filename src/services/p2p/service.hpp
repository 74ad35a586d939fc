#pragma once
// The launcher's membership in peer-to-peer distribution: one P2pService
// holds the coordinator client, the peer tracker and the byte counters, the
// upload limiter, the own peer id, the servable tables, the peer count and
// the shutdown signal. Its tasks (the peer server and the heartbeat loop)
// and the download engine's workers share its parts, so each is a shared
// handle.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "services/p2p/coordinator.hpp"
#include "services/p2p/peer_client.hpp"
#include "services/p2p/peer_server.hpp"
#include "services/p2p/peer_tracker.hpp"
#include "services/p2p/rate_limiter.hpp"
#include "services/p2p/servable.hpp"
#include "services/p2p/stats.hpp"

namespace cvx::p2p {

struct P2pConfig {
    std::string install_path;
    std::uint32_t upload_limit_mbps = 0;  // 0: no limit
};

// What a service needs of the build: where the coordinator and the relay are
// and where the peer server listens.
struct P2pSettings {
    // The service API base, ".../api/v1"; the coordinator is below "/peers".
    std::string api_base;
    // The relay's WebSocket address, through which peers are asked when they
    // cannot be reached directly.
    std::string relay_address;
    std::string ca_file;
    PeerClientTimeouts peer_timeouts;
    // The peer server's listener; port 0 takes a free port, which the
    // registration then announces.
    std::string listen_address;
    std::uint16_t listen_port = 0;
    std::chrono::milliseconds heartbeat_interval{30000};
    PeerServerLimits server_limits;
};

struct P2pStatus {
    bool active = false;
    std::optional<std::string> peer_id;
    std::uint32_t peer_count = 0;
    std::uint64_t upload_speed_bps = 0;
    std::uint64_t download_speed_bps = 0;
    std::uint64_t total_uploaded = 0;
    std::uint64_t total_downloaded_from_peers = 0;
};
json::Json to_json(const P2pStatus& status);

// The own peer id: set while the service is registered. Locked only to copy
// or change the value.
class OwnPeerId {
public:
    std::optional<std::string> get() const;
    void set(std::string id);
    // The value, unset afterwards.
    std::optional<std::string> take();

private:
    mutable std::mutex mu_;
    std::optional<std::string> value_;
};

class P2pService {
public:
    // Not registered, with nothing to serve yet.
    P2pService(P2pConfig config, P2pSettings settings);
    // Raises the shutdown signal and waits for the service's tasks.
    ~P2pService();
    P2pService(const P2pService&) = delete;
    P2pService& operator=(const P2pService&) = delete;

    const std::shared_ptr<const CoordinatorClient> coordinator;
    const std::shared_ptr<PeerTracker> tracker;
    const std::shared_ptr<UploadRateLimiter> upload_limiter;
    const std::shared_ptr<P2pStats> stats;
    const std::shared_ptr<OwnPeerId> own_peer_id;
    const std::shared_ptr<ServableTables> servable;
    const std::shared_ptr<CancellationSignal> shutdown;
    const std::shared_ptr<InFlightCount> peer_count;

    P2pConfig config() const;
    const P2pSettings& settings() const { return settings_; }
    // How the download engine asks this service's peers.
    PeerClientSettings peer_client_settings() const;

    P2pStatus snapshot() const;

    // Fills the servable tables from the installation folder.
    void refresh_servable();

    // Registers and starts the peer server and the heartbeat; never fails,
    // logs. Binds the listener before registering so that the port it
    // announces is the one it serves on.
    void start();
    // Raises shutdown, unregisters when registered, waits until the peer
    // server's listener is closed.
    void stop();

    // The port the peer server serves on; none before start or after a
    // failed bind.
    std::optional<std::uint16_t> server_port() const;

private:
    mutable std::mutex config_mu_;
    P2pConfig config_;
    P2pSettings settings_;

    mutable std::mutex tasks_mu_;
    std::unique_ptr<PeerServer> server_;
    std::thread heartbeat_;
};

// The heartbeat loop: one beat at once, then one per interval (late beats go
// out one after another until the schedule is met), until shutdown or the
// kill switch.
void run_heartbeat_loop(const CoordinatorClient& coordinator, OwnPeerId& own_peer_id, P2pStats& stats,
                        CancellationSignal& shutdown, std::chrono::milliseconds interval);

}  // namespace cvx::p2p

#pragma once
// The launcher's membership in peer-to-peer distribution: one P2pService
// holds the coordinator client, the peer tracker and the byte counters, the
// upload limiter, the own peer id, the servable tables, the peer count and
// the shutdown signal. Its tasks (the peer server and the heartbeat loop)
// and the download engine's workers share its parts, so each is a shared
// handle.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "services/install/sources/knobs.hpp"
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
    // How a download run chooses among its sources.
    services::install::sources::SourceKnobs sources;
    // The peer server's listener; port 0 takes a free port, which the
    // registration then announces.
    std::string listen_address;
    std::uint16_t listen_port = 0;
    std::chrono::milliseconds heartbeat_interval{30000};
    PeerServerLimits server_limits;
    // How long peers rest after their time-outs, and how much of their pace
    // is kept.
    TrackerSettings tracker;
    // The time of the choices among peers (rests, quiet periods, when a slow
    // peer is measured again); empty: the steady clock. Tests move their own.
    std::function<std::chrono::steady_clock::time_point()> clock;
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
    // false, and nothing set, once the id is closed.
    bool set(std::string id);
    // The value, unset afterwards, and every later set refused: what ends a
    // service, so that a registration still under way cannot leave an id
    // that nobody withdraws.
    std::optional<std::string> close();
    // Puts `to` in the place of `from`; false when the value is no longer
    // `from` or the id is closed.
    bool replace(const std::string& from, std::string to);
    // Unsets the value while it is still `id`, without closing: the
    // coordinator has forgotten that registration and a new one follows.
    bool forget(const std::string& id);
    bool closed() const;

private:
    mutable std::mutex mu_;
    std::optional<std::string> value_;
    bool closed_ = false;
};

// Wakes a waiting loop before its time: rung by the shutdown signal and by a
// new announcement.
class Wakeup {
public:
    void ring();
    // Waits until rung or until `deadline`; true when rung. The wait that
    // sees a ring uses it up.
    bool wait_until(std::chrono::steady_clock::time_point deadline);
    // Waits until rung or until `done()` holds, which is checked again at
    // every poke(); true when rung. For clocks of their own.
    bool wait(const std::function<bool()>& done);
    void poke();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool rung_ = false;
};

// Time as the heartbeat loop sees it. Tests move a clock of their own, as a
// machine that sleeps moves the real one.
class HeartbeatClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~HeartbeatClock() = default;
    virtual time_point now() const = 0;
    // Returns once `deadline` has come on this clock, or when `wake` rings.
    virtual void wait_until(Wakeup& wake, time_point deadline) = 0;
};
HeartbeatClock& steady_heartbeat_clock();

// Files to announce anew, handed from a refresh of the servable tables to
// the heartbeat loop, which re-registers with them between beats, so that
// only one request about the membership is ever under way.
class Announcements {
public:
    // Replaces an announcement not yet sent and wakes the loop.
    void post(std::vector<std::string> files);
    std::optional<std::vector<std::string>> take();
    // A failed announcement goes out again with the next beat, unless a
    // newer one has been posted meanwhile.
    void retry(std::vector<std::string> files);
    Wakeup& wakeup() { return wake_; }

private:
    std::mutex mu_;
    std::optional<std::vector<std::string>> pending_;
    Wakeup wake_;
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
    // Where the peer client looks up host names (the relay's).
    const std::shared_ptr<NameResolver> names;

    P2pConfig config() const;
    const P2pSettings& settings() const { return settings_; }
    // The time of the choices among peers.
    std::chrono::steady_clock::time_point now() const {
        return settings_.clock ? settings_.clock() : std::chrono::steady_clock::now();
    }
    // How the download engine asks this service's peers.
    PeerClientSettings peer_client_settings() const;

    P2pStatus snapshot() const;

    // Fills the servable tables from the installation folder; when a
    // registered service's set of files changed, the heartbeat loop
    // announces the new set to the coordinator.
    void refresh_servable();

    // Fills the servable tables and binds the peer server's listener, without
    // serving yet; local work only. start() does it when it was not done.
    void bind_listener();
    // Registers and starts the peer server and the heartbeat; never fails,
    // logs. The listener is bound before the registration so that the port
    // it announces is the one it serves on. A stop or leave while it
    // registers is honoured: the registration is withdrawn and nothing starts.
    void start();
    // Whether start() has returned, and waiting for it (a start that
    // overlaps another waits for the other's outcome).
    bool started() const { return start_settled_->raised(); }
    void wait_started() const { start_settled_->wait(); }

    // The local half of ending the service: takes the peer id (and refuses
    // any later one), raises shutdown, closes the listener and waits until
    // the server's connections have ended, so that the port is free. Returns
    // the id to withdraw.
    std::optional<std::string> halt();
    // Withdraws the id from the coordinator within `budget`. With
    // `wait_pending`, also waits, as long as the budget lasts, for a
    // registration or an announcement still under way, which withdraws what
    // it gets itself once it sees the service ended.
    void withdraw(const std::optional<std::string>& id, std::chrono::milliseconds budget, bool wait_pending);
    // For a launcher about to end: raises shutdown and withdraws within
    // `budget`, a registration under way included; the server is left to the
    // end of the process.
    void leave(std::chrono::milliseconds budget);
    // Ends the service after halt(): withdraws the id that halt() returned,
    // with the unregistration's own time limit, and logs "P2P stopped".
    void stop(const std::optional<std::string>& halted_id);
    // halt() and stop() in one.
    void stop() { stop(halt()); }

    // The port the peer server serves on; none before start or after a
    // failed bind.
    std::optional<std::uint16_t> server_port() const;

private:
    // A listener bound for a start that will not serve is closed at once, so
    // that the next start can bind the same port.
    void release_unstarted_server();
    // Takes the peer id for good, raises shutdown and closes a listener that
    // never served; returns the id to withdraw.
    std::optional<std::string> end_membership();

    mutable std::mutex config_mu_;
    P2pConfig config_;
    P2pSettings settings_;
    const std::shared_ptr<Announcements> announcements_ = std::make_shared<Announcements>();
    const std::shared_ptr<CancellationSignal> start_settled_ = std::make_shared<CancellationSignal>();
    const std::shared_ptr<CancellationSignal> heartbeat_ended_ = std::make_shared<CancellationSignal>();

    std::atomic<bool> start_called_{false};

    mutable std::mutex tasks_mu_;
    bool bound_ = false;
    std::unique_ptr<PeerServer> server_;
    std::string bind_error_;
    std::uint16_t announced_port_ = 0;
    bool server_started_ = false;
    std::thread heartbeat_;
};

// What the heartbeat loop works with. `registration` is what an
// announcement sends besides the files (the port, the speed).
struct HeartbeatParts {
    const CoordinatorClient& coordinator;
    OwnPeerId& own_peer_id;
    P2pStats& stats;
    CancellationSignal& shutdown;
    std::chrono::milliseconds interval;
    Announcements& announcements;
    HeartbeatClock& clock = steady_heartbeat_clock();
    PeerRegistrationRequest registration = {};
    // The files to announce when the launcher registers again; none: those
    // of `registration`.
    std::function<std::vector<std::string>()> files = {};
};

// The heartbeat loop: one beat at once, then one per interval, until
// shutdown or the kill switch. Beats that fell due while the machine slept
// (or while a beat took longer than the interval) are not sent one after
// another: the next beat stands for all of them. Announcements go out
// between beats, as soon as they are posted. A beat answered `ok: false`
// (the coordinator no longer lists the launcher) unsets the own id, so that
// the launcher reports itself inactive and asks no peers, and registers
// anew at once, and at every beat after until a registration is accepted.
void run_heartbeat_loop(const HeartbeatParts& parts);

}  // namespace cvx::p2p

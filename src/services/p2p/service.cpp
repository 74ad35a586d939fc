/*
 * Runs the launcher's membership among the peers, from registration to withdrawal.
 * P2pService::start binds the peer server, registers, stores the id in OwnPeerId and launches the
 * heartbeat thread, which reports uploads, announces changed files and registers again when the
 * coordinator has dropped the id. end_membership and the kill switch close OwnPeerId before they
 * raise the shutdown signal, so a registration that completes late finds no place for its id and
 * is withdrawn by the code that made it. The thread shares ownership of the parts it uses, and
 * tasks_mu_ guards the server and the thread handle.
 */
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

// Once closed, no id is accepted again. A caller that gets false holds a registration nobody else
// knows of and has to withdraw it.
bool OwnPeerId::set(std::string id) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    value_ = std::move(id);
    return true;
}

// Hands the id to the first caller alone; a second close gets nothing, so one id is not withdrawn
// twice by this path.
std::optional<std::string> OwnPeerId::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    return std::exchange(value_, std::nullopt);
}

// Compares first, so that a late answer about an old id cannot drop a newer one.
bool OwnPeerId::forget(const std::string& id) {
    std::lock_guard lock(mu_);
    if (closed_ || value_ != id) return false;
    value_.reset();
    return true;
}

bool OwnPeerId::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

// Swaps under one lock, so readers see the old id or the new one and no gap between them.
bool OwnPeerId::replace(const std::string& from, std::string to) {
    std::lock_guard lock(mu_);
    if (closed_ || value_ != from) return false;
    value_ = std::move(to);
    return true;
}

// The flag stays set until a wait consumes it, so a ring that comes before the wait is not lost.
// Several rings before one wait count as one.
void Wakeup::ring() {
    {
        std::lock_guard lock(mu_);
        rung_ = true;
    }
    cv_.notify_all();
}

// True when rung, false when the deadline passed first. Either way the flag is clear afterwards.
bool Wakeup::wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [this] { return rung_; });
    return std::exchange(rung_, false);
}

// False means that done() ended the wait without a ring. done() runs with mu_ held, so it must not
// ring or poke this same object.
bool Wakeup::wait(const std::function<bool()>& done) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return rung_ || done(); });
    return std::exchange(rung_, false);
}

// Makes waiters look at done() again without setting the flag, so it does not end a wait_until.
void Wakeup::poke() {
    // Taking the lock orders the poke after a waiter's check of done().
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
}

namespace {

class SteadyHeartbeatClock : public HeartbeatClock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    void wait_until(Wakeup& wake, time_point deadline) override { wake.wait_until(deadline); }
};

}  // namespace

HeartbeatClock& steady_heartbeat_clock() {
    static SteadyHeartbeatClock clock;
    return clock;
}

// A list not yet taken is overwritten: each list is complete in itself, so only the newest
// matters. It is stored before the ring, so the woken loop finds it.
void Announcements::post(std::vector<std::string> files) {
    {
        std::lock_guard lock(mu_);
        pending_ = std::move(files);
    }
    wake_.ring();
}

std::optional<std::vector<std::string>> Announcements::take() {
    std::lock_guard lock(mu_);
    return std::exchange(pending_, std::nullopt);
}

// A list posted while the failed one was being sent is newer and wins. Nothing rings here, which
// leaves the retry to the loop's next wake-up instead of repeating it at once.
void Announcements::retry(std::vector<std::string> files) {
    std::lock_guard lock(mu_);
    if (!pending_) pending_ = std::move(files);
}

// Members are initialised in the order of their declaration, so config_ and settings_, which move
// from the arguments, must be declared after the members that read those arguments here.
P2pService::P2pService(P2pConfig config, P2pSettings settings)
    : coordinator(std::make_shared<CoordinatorClient>(settings.api_base + "/peers", settings.ca_file)),
      tracker(std::make_shared<PeerTracker>(settings.tracker, settings.clock)),
      upload_limiter(std::make_shared<UploadRateLimiter>(config.upload_limit_mbps, std::chrono::steady_clock::now())),
      stats(std::make_shared<P2pStats>()),
      own_peer_id(std::make_shared<OwnPeerId>()),
      servable(std::make_shared<ServableTables>()),
      shutdown(std::make_shared<CancellationSignal>()),
      peer_count(std::make_shared<InFlightCount>()),
      names(std::make_shared<NameResolver>()),
      config_(std::move(config)),
      settings_(std::move(settings)) {}

// The signal has to be raised before the join, since it is what ends the heartbeat loop. The loop
// does not take tasks_mu_, so joining with it held cannot block the loop.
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
    return PeerClientSettings{settings_.relay_address, settings_.ca_file, settings_.peer_timeouts, names};
}

P2pStatus P2pService::snapshot() const {
    P2pStatus s;
    s.total_uploaded = stats->total_uploaded.load();
    s.total_downloaded_from_peers = stats->total_downloaded_from_peers.load();
    s.peer_id = own_peer_id->get();
    s.peer_count = peer_count->load();
    // Derived from the id already copied, so the two agree even if the id changes meanwhile.
    s.active = s.peer_id.has_value();
    return s;
}

void P2pService::refresh_servable() {
    ServableSet set = load_servable_set(config().install_path);
    // The names are copied before the set is moved away, and compared with the table before
    // replace overwrites it. Both lists come in set order, so a plain comparison is enough.
    std::vector<std::string> files(set.files.begin(), set.files.end());
    const bool changed = files != servable->files();
    servable->replace(std::move(set));
    // Without an id there is nothing to update: the registration still to come sends the list
    // itself. A change in chunks alone is not announced.
    if (changed && own_peer_id->get()) announcements_->post(std::move(files));
}

std::optional<std::uint16_t> P2pService::server_port() const {
    std::lock_guard lock(tasks_mu_);
    if (!server_) return std::nullopt;
    return server_->port();
}

void P2pService::release_unstarted_server() {
    // Declared outside the locked block, so the server is destroyed after tasks_mu_ is released.
    std::unique_ptr<PeerServer> unstarted;
    {
        std::lock_guard lock(tasks_mu_);
        if (!server_started_) unstarted = std::move(server_);
    }
}

void P2pService::bind_listener() {
    {
        std::lock_guard lock(tasks_mu_);
        // One attempt per service, whether it succeeds or not; a later call returns at once, even
        // while the first is still binding.
        if (bound_) return;
        bound_ = true;
    }
    // Fills the tables before the server exists, so it starts with content and the registration
    // can list the files.
    refresh_servable();
    PeerServerInputs inputs{config().install_path, servable, upload_limiter, stats, shutdown};
    auto bound = PeerServer::bind(settings_.listen_address, settings_.listen_port, std::move(inputs),
                                  settings_.server_limits);
    std::lock_guard lock(tasks_mu_);
    announced_port_ = settings_.listen_port;
    if (bound) {
        // Port 0 lets the system choose, so the port to announce is known only after the bind.
        if (announced_port_ == 0) announced_port_ = (*bound)->port();
        server_ = std::move(*bound);
    } else {
        // Not fatal: start logs this text and goes on without a server.
        bind_error_ = bound.error();
    }
}

void P2pService::start() {
    // Whatever way this ends, a start waiting for it and a leave learn of it.
    struct Settle {
        CancellationSignal& settled;
        ~Settle() { settled.raise(); }
    } settle{*start_settled_};
    // Set before the signal is read, while an ending raises the signal before withdraw reads this
    // flag. So either withdraw sees the start and waits for it, or the start sees the signal and
    // stops.
    start_called_ = true;
    if (shutdown->raised()) return;
    // Comes before the registration, which needs the port and the file list.
    bind_listener();

    PeerRegistrationRequest request;
    request.manifest_version = "";
    request.files = servable->files();
    {
        std::lock_guard lock(tasks_mu_);
        request.listen_port = announced_port_;
    }
    request.estimated_speed_mbps = kEstimatedSpeedMbps;

    auto registered = coordinator->register_peer(request);
    if (!registered) {
        log::warn(kTarget, "Failed to register with coordinator: {} -- P2P will not start", registered.error());
        release_unstarted_server();
        return;
    }
    if (!registered->enabled) {
        log::warn(kTarget, "Coordinator kill switch is active -- P2P disabled server-wide");
        release_unstarted_server();
        return;
    }
    if (!own_peer_id->set(registered->peer_id)) {
        // Ended while the registration was under way: nobody else knows of
        // this registration, so it is withdrawn here.
        coordinator->unregister_peer(registered->peer_id);
        release_unstarted_server();
        return;
    }
    log::info(kTarget, "P2P registered with peer_id={}", registered->peer_id);

    // Held until heartbeat_ is assigned, so that withdraw sees either no thread or a joinable one,
    // and release_unstarted_server cannot take the server between the check and its start.
    std::lock_guard lock(tasks_mu_);
    // An end that came after the id was set has taken it and withdrawn it.
    if (shutdown->raised()) return;
    if (server_) {
        server_->start();
        server_started_ = true;
    } else {
        log::warn(kTarget, "Peer server stopped: {} -- running in relay-only mode", bind_error_);
    }
    PeerRegistrationRequest announced = request;
    // This copy is the template for later registrations, which fill in the files of their own
    // moment.
    announced.files.clear();
    // Captures shared pointers and values, not this, so the loop depends on no member of the
    // service.
    heartbeat_ = std::thread([coordinator = coordinator, id = own_peer_id, stats = stats, signal = shutdown,
                              announcements = announcements_, ended = heartbeat_ended_, servable = servable,
                              interval = settings_.heartbeat_interval, announced = std::move(announced)] {
        // An exception that left the thread function would terminate the process. Caught here, it
        // still lets the raise below release a withdraw that waits for the loop.
        try {
            run_heartbeat_loop(HeartbeatParts{*coordinator, *id, *stats, *signal, interval, *announcements,
                                              steady_heartbeat_clock(), announced,
                                              [servable] { return servable->files(); }});
        } catch (const std::exception& e) {
            log::error(kTarget, "Heartbeat loop failed: {}", e.what());
        }
        ended->raise();
    });
}

std::optional<std::string> P2pService::end_membership() {
    // Closing comes first, so whoever sees the signal can rely on the id having been taken. An id
    // set before this is returned here; one that arrives later is refused and withdrawn by start
    // or the heartbeat loop.
    auto id = own_peer_id->close();
    shutdown->raise();
    release_unstarted_server();
    return id;
}

// Ends the membership and waits for the server, but withdraws nothing: the id goes back to the
// caller, to be passed to stop.
std::optional<std::string> P2pService::halt() {
    auto id = end_membership();
    PeerServer* server = nullptr;
    {
        std::lock_guard lock(tasks_mu_);
        server = server_.get();
    }
    if (server) server->wait_stopped();
    return id;
}

void P2pService::withdraw(const std::optional<std::string>& id, std::chrono::milliseconds budget,
                          bool wait_pending) {
    // One deadline covers every step. With a budget of 3,000 ms, an unregistration that takes
    // 1,000 ms leaves 2,000 ms for both waits together.
    const auto deadline = std::chrono::steady_clock::now() + budget;
    if (id)
        coordinator->unregister_peer(*id, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              deadline - std::chrono::steady_clock::now()));
    // The waits matter because a registration under way may still succeed and then be withdrawn by
    // the code that made it, which needs time before the process ends.
    if (!wait_pending) return;
    // (A start not yet entered sees the signal raised and does nothing.)
    if (start_called_ && !start_settled_->wait_until(deadline)) return;
    bool beating = false;
    {
        std::lock_guard lock(tasks_mu_);
        // heartbeat_ended_ is raised only by the thread, so without one the wait would use up the
        // whole budget. Waiting on it instead of joining keeps to the deadline.
        beating = heartbeat_.joinable();
    }
    if (beating) heartbeat_ended_->wait_until(deadline);
}

void P2pService::leave(std::chrono::milliseconds budget) { withdraw(end_membership(), budget, true); }

void P2pService::stop(const std::optional<std::string>& halted_id) {
    withdraw(halted_id, CoordinatorClient::kUnregisterTimeout, false);
    peer_count->reset();
    log::info(kTarget, "P2P stopped");
}

namespace {

// The coordinator's kill switch ends the service: no id, and every part of
// it stops. Always false, for the callers that answer whether to go on.
bool end_by_kill_switch(const HeartbeatParts& p, const char* why) {
    log::warn(kTarget, "{}", why);
    (void)p.own_peer_id.close();
    p.shutdown.raise();
    return false;
}

// Re-registers with the files now servable. false when the coordinator's
// kill switch ended the service.
bool announce(const HeartbeatParts& p, std::vector<std::string> files) {
    auto current = p.own_peer_id.get();
    // The list can be dropped here: with no id, the loop registers anew at a coming beat and reads
    // the current files then.
    if (!current) return true;
    PeerRegistrationRequest request = p.registration;
    // Copied, since the list is needed again for a retry and for the log.
    request.files = files;
    // Naming the current id asks for an update of that registration; the reply shows whether it
    // was one.
    request.peer_id = *current;
    auto reply = p.coordinator.register_peer(request);
    if (!reply) {
        log::warn(kTarget, "Failed to announce servable files: {} -- trying again with the next heartbeat",
                  reply.error());
        p.announcements.retry(std::move(files));
        return true;
    }
    if (!reply->enabled) {
        return end_by_kill_switch(p, "Coordinator kill switch is active -- P2P disabled server-wide");
    }
    if (reply->peer_id == *current) {
        log::info(kTarget, "Announced {} servable files as peer_id={}", files.size(), *current);
        return true;
    }
    // A coordinator that does not update a registration made a new one: the
    // new id takes the place of the old, which is withdrawn.
    if (!p.own_peer_id.replace(*current, reply->peer_id)) {
        // The service ended or the id changed during the request, so the new registration has no
        // owner and is withdrawn at once.
        p.coordinator.unregister_peer(reply->peer_id);
        return true;
    }
    // The old id goes only after the new one is in place, so the launcher stays registered
    // throughout.
    p.coordinator.unregister_peer(*current);
    log::info(kTarget, "P2P registered with peer_id={}", reply->peer_id);
    return true;
}

// Registers anew after the coordinator forgot the launcher. false when the
// coordinator's kill switch ended the service.
bool register_again(const HeartbeatParts& p) {
    PeerRegistrationRequest request = p.registration;
    // Read at this moment, because the template carries no files.
    if (p.files) request.files = p.files();
    request.peer_id.reset();
    auto reply = p.coordinator.register_peer(request);
    if (!reply) {
        log::warn(kTarget, "Failed to register again with coordinator: {} -- trying again with the next heartbeat",
                  reply.error());
        // OwnPeerId stays empty, which makes the loop try again at its next beat.
        return true;
    }
    if (!reply->enabled) {
        return end_by_kill_switch(p, "Coordinator kill switch is active -- P2P disabled server-wide");
    }
    if (!p.own_peer_id.set(reply->peer_id)) {
        // Ended meanwhile: nobody else knows of this registration.
        p.coordinator.unregister_peer(reply->peer_id);
        return true;
    }
    log::info(kTarget, "P2P registered with peer_id={}", reply->peer_id);
    return true;
}

}  // namespace

// Each pass waits for the due time or a ring, then checks the end, a posted list and the beat, in
// that order. The ring does not say what it was for, so the state is checked each time.
void run_heartbeat_loop(const HeartbeatParts& p) {
    Wakeup& wake = p.announcements.wakeup();
    const auto subscription = p.shutdown.subscribe([&wake] { wake.ring(); });
    // The subscribed callback refers to wake, so it is removed on every way out, exceptions
    // included.
    struct Forget {
        CancellationSignal& signal;
        std::uint64_t id;
        ~Forget() { signal.forget(id); }
    } forget{p.shutdown, subscription};

    // The first beat is due at once, so an end signalled before the subscription is noticed
    // without waiting an interval.
    auto next = p.clock.now();
    for (;;) {
        p.clock.wait_until(wake, next);
        if (p.shutdown.raised()) {
            log::info(kTarget, "Heartbeat loop shutting down");
            return;
        }
        if (auto files = p.announcements.take())
            if (!announce(p, std::move(*files))) return;
        // A ring before the due time does not bring the beat forward; next stays as it was.
        if (p.clock.now() < next) continue;
        // Counts from the due time, not from the reply, so beats do not drift. With an interval of
        // 30 s and a beat due at 60 s, a reply at 62 s leaves the next at 90 s, while one at 95 s
        // moves it to 125 s.
        next += p.interval;
        if (auto id = p.own_peer_id.get()) {
            // Read once, and the same number is marked after the reply. Of 5,000 bytes sent in the
            // report, 5,000 are marked, and 700 uploaded meanwhile wait for the next beat. A
            // failed beat marks nothing, so its bytes are reported again.
            std::uint64_t unreported = p.stats.unreported_upload_bytes();
            auto reply = p.coordinator.send_heartbeat(HeartbeatRequest{*id, unreported});
            if (!reply) {
                log::warn(kTarget, "Heartbeat failed: {}", reply.error());
            } else {
                if (unreported > 0) p.stats.mark_upload_reported(unreported);
                if (!reply->enabled) {
                    end_by_kill_switch(p, "Kill switch activated via heartbeat -- stopping P2P");
                    return;
                }
                // forget is false when the service has ended or the id has changed, and then no
                // new registration is made.
                if (!reply->ok && p.own_peer_id.forget(*id)) {
                    log::warn(kTarget, "Coordinator no longer lists peer_id={} -- registering again", *id);
                    if (!register_again(p)) return;
                }
            }
        } else if (!p.own_peer_id.closed()) {
            // Reached when an earlier attempt to register again failed; it is repeated once per
            // beat.
            if (!register_again(p)) return;
        }
        // Beats that fell due while the machine slept, or while this beat
        // waited for its reply, are not sent one after another: the next
        // beat stands for all of them.
        if (const auto now = p.clock.now(); next <= now) next = now + p.interval;
    }
}

}  // namespace cvx::p2p

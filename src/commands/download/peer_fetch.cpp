#include "commands/download/peer_fetch.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/log.hpp"
#include "services/p2p/peer_client.hpp"

namespace cvx::commands {

namespace {

constexpr const char* kTarget = "app_lib::services::p2p";
using Clock = std::chrono::steady_clock;
using services::install::ChunkTask;
using services::install::PeerFetch;
using State = PeerFetch::State;

// Counts one peer fetch as in progress for as long as it lives.
class PeerFetchInProgress {
public:
    explicit PeerFetchInProgress(p2p::InFlightCount& count) : count_(count) { count_.started(); }
    ~PeerFetchInProgress() { count_.ended(); }
    PeerFetchInProgress(const PeerFetchInProgress&) = delete;
    PeerFetchInProgress& operator=(const PeerFetchInProgress&) = delete;

private:
    p2p::InFlightCount& count_;
};

// A signal raised as soon as any of its sources is.
class EitherSignal {
public:
    explicit EitherSignal(std::initializer_list<CancellationSignal*> sources)
        : signal_(std::make_shared<CancellationSignal>()) {
        for (auto* source : sources)
            subscriptions_.emplace_back(source, source->subscribe([signal = signal_] { signal->raise(); }));
    }
    ~EitherSignal() {
        for (auto& [source, id] : subscriptions_) source->forget(id);
    }
    EitherSignal(const EitherSignal&) = delete;
    EitherSignal& operator=(const EitherSignal&) = delete;
    CancellationSignal& get() { return *signal_; }

private:
    std::shared_ptr<CancellationSignal> signal_;
    std::vector<std::pair<CancellationSignal*, std::uint64_t>> subscriptions_;
};

// One chunk's search. Guarded by its run's lock, but for `state`, which the
// engine reads without it while the download host's bytes stream in.
struct Chunk {
    ChunkTask task;
    std::string own_peer_id;
    std::vector<p2p::PeerQueryResult> peers;  // the reply without bad peers, in its order
    std::set<std::string> asked;              // ids, of proven peers and probes alike
    std::optional<std::string> asking;        // the proven peer being asked now
    std::size_t probes = 0;                   // this chunk's probes under way
    std::atomic<State> state{State::Pending};
    bool abandoned = false;  // the engine needs the peers no more
    std::string bytes;
    std::optional<p2p::PeerQueryResult> from;  // who delivered them
    // Ends a proven peer's fetch once the chunk needs it no more.
    CancellationSignal stop;

    bool settled() const { return abandoned || state.load() != State::Pending; }
};

// What a run's chunks share: the service, the probes under way, and the
// quiet period that follows a run of chunks that peers left empty-handed.
struct Run : std::enable_shared_from_this<Run> {
    explicit Run(std::shared_ptr<p2p::P2pService> s) : service(std::move(s)), settings(service->peer_client_settings()) {
        quiet_period = settings.timeouts.quiet_period;
        query_pause = settings.timeouts.quiet_period;
    }

    std::shared_ptr<p2p::P2pService> service;
    const p2p::PeerClientSettings settings;
    // Raised when the run ends: the probes still under way stop.
    CancellationSignal over;

    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t changes = 0;       // a probe ended, a peer proved itself, a chunk settled
    std::set<std::string> probing;   // addresses with a probe under way
    // Proven peers that let a chunk's patience run out: strangers again
    // until they deliver, so that one that proved itself and then stalls
    // costs one round of chunks their patience, not every chunk.
    std::set<std::string> late;
    // How long each peer has taken to deliver a chunk of this run, smoothed:
    // a peer that is slow but steady earns a patience to match.
    std::map<std::string, std::chrono::duration<double>> pace;
    std::size_t probes = 0;
    std::size_t threads = 0;         // seekers and probes alive
    unsigned fruitless = 0;          // chunks in a row that peers left empty-handed
    Clock::time_point quiet_until{};
    std::chrono::milliseconds quiet_period{};

    void changed() {
        ++changes;
        cv.notify_all();
    }

    bool quiet() {
        std::lock_guard lock(mu);
        return Clock::now() < quiet_until;
    }

    // How long a chunk waits for a proven peer: three times its pace, at
    // least the proven patience and at most its road's data deadline.
    std::chrono::milliseconds patience_for(const p2p::PeerQueryResult& peer) {
        std::lock_guard lock(mu);
        const auto least = settings.timeouts.proven_patience;
        auto it = pace.find(peer.peer_id);
        if (it == pace.end()) return least;
        auto earned = std::chrono::duration_cast<std::chrono::milliseconds>(it->second * 3);
        return std::clamp(earned, least, std::max(least, settings.timeouts.direct.data));
    }

    // Proven, and not late. Takes the tracker's lock, so never under the run's.
    bool trusted(const p2p::PeerQueryResult& peer) {
        if (!service->tracker->is_proven(peer.peer_id, peer.ip)) return false;
        std::lock_guard lock(mu);
        return !late.count(peer.peer_id);
    }

    // A coordinator that takes its query's whole time limit costs every chunk
    // that limit before the download host is asked. After a failed query the
    // run queries again only after a pause, which doubles each time the
    // query after it fails too (up to the longest quiet period), and then
    // with one query while the other chunks go to the download host.
    bool query_failed = false;
    bool query_on_trial = false;
    Clock::time_point queries_paused_until{};
    std::chrono::milliseconds query_pause{};

    // Whether a chunk may query now, and whether its query is the trial.
    std::optional<bool> may_query() {
        std::lock_guard lock(mu);
        if (!query_failed) return false;
        if (query_on_trial || Clock::now() < queries_paused_until) return std::nullopt;
        query_on_trial = true;
        return true;
    }

    void note_query(bool trial, bool answered) {
        std::lock_guard lock(mu);
        if (trial) query_on_trial = false;
        if (answered) {
            query_failed = false;
            query_pause = settings.timeouts.quiet_period;
            return;
        }
        if (trial) query_pause = std::min(query_pause * 2, settings.timeouts.longest_quiet_period);
        query_failed = true;
        queries_paused_until = std::max(queries_paused_until, Clock::now() + query_pause);
    }

    void note_outcome(bool delivered) {
        std::lock_guard lock(mu);
        if (delivered) {
            fruitless = 0;
            quiet_until = {};
            quiet_period = settings.timeouts.quiet_period;
            return;
        }
        if (++fruitless < settings.timeouts.quiet_after) return;
        fruitless = 0;
        quiet_until = Clock::now() + quiet_period;
        log::debug(kTarget, "Peers delivered nothing for {} chunks: not waiting for new peers for {} ms",
                   settings.timeouts.quiet_after, quiet_period.count());
        quiet_period = std::min(quiet_period * 2, settings.timeouts.longest_quiet_period);
    }

    // Runs `body` on a thread of its own, counted so that the run's end can
    // wait for it; the thread keeps the run alive to its last step. Called
    // under the lock. false when no thread could be made.
    bool spawn(std::function<void()> body) {
        ++threads;
        try {
            std::thread([self = shared_from_this(), body = std::move(body)] {
                try {
                    body();
                } catch (const std::exception& e) {
                    log::debug(kTarget, "Peer fetch ended by a failure: {}", e.what());
                } catch (...) {
                    log::debug(kTarget, "Peer fetch ended by a failure");
                }
                std::lock_guard lock(self->mu);
                --self->threads;
                self->changed();
            }).detach();
            return true;
        } catch (...) {
            --threads;
            return false;
        }
    }

    // One peer for one chunk, on the calling thread; what came of it goes into
    // the tracker, and bytes into the chunk while it waits for them.
    void ask(const std::shared_ptr<Chunk>& chunk, const p2p::PeerQueryResult& peer, CancellationSignal& stop,
             bool stops_with_chunk) {
        p2p::PeerFetchResult result;
        const auto began = Clock::now();
        {
            PeerFetchInProgress counted(*service->peer_count);
            result = p2p::fetch_chunk_with_relay_fallback(peer, chunk->own_peer_id, chunk->task.file, chunk->task.hash,
                                                          stop, settings);
        }
        auto& tracker = *service->tracker;
        if (result.bytes) {
            tracker.record_peer_success(peer.peer_id, peer.ip);
        } else {
            // Given up by this side (the chunk came from elsewhere, the run
            // ended) says nothing of the peer. The service's own shutdown
            // counts as the peer's failure.
            const bool given_up = (over.raised() || (stops_with_chunk && chunk->stop.raised())) &&
                                  !service->shutdown->raised() && result.bytes.error().ends_with("Shutdown");
            if (!given_up) {
                log::debug(kTarget, "Peer {} failed for chunk {}: {}", peer.peer_id, chunk->task.hash,
                           result.bytes.error());
                if (result.sent_wrong_chunk)
                    tracker.drop_peer(peer.peer_id, peer.ip, "it sent another chunk than the one asked for");
                else if (result.timed_out_on_both_roads)
                    tracker.drop_peer(peer.peer_id, peer.ip, "it let both roads run into their deadlines");
                else
                    tracker.record_peer_failure(peer.peer_id, peer.ip);
            }
        }
        std::lock_guard lock(mu);
        if (result.bytes) {
            late.erase(peer.peer_id);
            const std::chrono::duration<double> took = Clock::now() - began;
            auto [it, first] = pace.emplace(peer.peer_id, took);
            if (!first) it->second = it->second * 0.7 + took * 0.3;
        }
        if (result.bytes && !chunk->settled()) {
            chunk->bytes = std::move(*result.bytes);
            chunk->from = peer;
            chunk->state = State::Delivered;
        }
        changed();
    }

    // A peer that has not proved itself, on a thread of its own; it runs to
    // its end unless the run ends first. Called under the lock.
    void probe(const std::shared_ptr<Chunk>& chunk, const p2p::PeerQueryResult& peer) {
        const std::string address = p2p::PeerTracker::address_key(peer.ip);
        probing.insert(address);
        ++probes;
        ++chunk->probes;
        const bool started = spawn([this, chunk, peer, address] {
            EitherSignal stop{&over, service->shutdown.get()};
            ask(chunk, peer, stop.get(), false);
            std::lock_guard lock(mu);
            probing.erase(address);
            --probes;
            --chunk->probes;
        });
        if (!started) {
            probing.erase(address);
            --probes;
            --chunk->probes;
        }
    }

    // The chunk's search, on a thread of its own: proven peers one after
    // another, probes side by side, until a peer delivers, the chunk is
    // settled, or no listed peer can deliver any more.
    void seek(const std::shared_ptr<Chunk>& chunk) {
        EitherSignal stop{&chunk->stop, &over, service->shutdown.get()};
        auto& tracker = *service->tracker;
        for (;;) {
            // What the tracker holds of each listed peer now (its lock is
            // taken alone).
            std::vector<char> bad(chunk->peers.size()), proven(chunk->peers.size());
            for (std::size_t i = 0; i < chunk->peers.size(); ++i) {
                const auto& p = chunk->peers[i];
                bad[i] = tracker.is_peer_bad(p.peer_id, p.ip);
                proven[i] = !bad[i] && trusted(p);
            }
            std::unique_lock lock(mu);
            if (chunk->settled()) return;
            bool room = chunk->asked.size() < kPeersPerChunk;
            std::optional<std::size_t> next;
            for (std::size_t i = 0; room && !next && i < chunk->peers.size(); ++i)
                if (proven[i] && !chunk->asked.count(chunk->peers[i].peer_id)) next = i;
            if (next) {
                const auto peer = chunk->peers[*next];
                chunk->asked.insert(peer.peer_id);
                chunk->asking = peer.peer_id;
                lock.unlock();
                ask(chunk, peer, stop.get(), true);
                lock.lock();
                chunk->asking.reset();
                continue;
            }
            for (std::size_t i = 0; i < chunk->peers.size(); ++i) {
                if (chunk->asked.size() >= kPeersPerChunk || probes >= kMostProbes) break;
                const auto& p = chunk->peers[i];
                if (bad[i] || proven[i] || chunk->asked.count(p.peer_id) ||
                    probing.count(p2p::PeerTracker::address_key(p.ip)))
                    continue;
                chunk->asked.insert(p.peer_id);
                probe(chunk, p);
            }
            // Worth waiting on: a probe of this chunk, or, while it may still
            // ask a peer, any probe that may prove a listed peer.
            room = chunk->asked.size() < kPeersPerChunk;
            bool hope = chunk->probes > 0;
            for (std::size_t i = 0; room && !hope && i < chunk->peers.size(); ++i)
                hope = !bad[i] && !chunk->asked.count(chunk->peers[i].peer_id) &&
                       probing.count(p2p::PeerTracker::address_key(chunk->peers[i].ip));
            if (!hope) {
                chunk->state = State::Failed;
                changed();
                return;
            }
            const auto seen = changes;
            cv.wait(lock, [&] { return chunk->settled() || changes != seen; });
        }
    }
};

// The engine's side of one chunk's search.
class ChunkFetch final : public PeerFetch {
public:
    ChunkFetch(std::shared_ptr<Run> run, std::shared_ptr<Chunk> chunk, std::chrono::milliseconds patience)
        : run_(std::move(run)), chunk_(std::move(chunk)), patience_(patience), started_(Clock::now()) {}

    ~ChunkFetch() override {
        {
            std::lock_guard lock(run_->mu);
            chunk_->abandoned = true;
            run_->changed();
        }
        chunk_->stop.raise();
        // Peers that delivered, even after the host, are worth waiting for.
        run_->note_outcome(!refused_ && chunk_->state.load() == State::Delivered);
    }

    std::chrono::milliseconds patience() const override { return patience_; }

    State wait_for(std::chrono::milliseconds limit) override {
        std::unique_lock lock(run_->mu);
        run_->cv.wait_for(lock, limit, [&] { return chunk_->state.load() != State::Pending; });
        const State state = chunk_->state.load();
        if (state == State::Pending && chunk_->asking && Clock::now() - started_ >= patience_)
            run_->late.insert(*chunk_->asking);
        return state;
    }

    State state() const override { return chunk_->state.load(); }

    std::string take() override {
        std::lock_guard lock(run_->mu);
        std::string bytes = std::move(chunk_->bytes);
        size_ = bytes.size();
        return bytes;
    }

    void checked(bool matches) override {
        std::optional<p2p::PeerQueryResult> from;
        {
            std::lock_guard lock(run_->mu);
            from = chunk_->from;
        }
        if (!from) return;
        if (!matches) {
            refused_ = true;
            run_->service->tracker->drop_peer(from->peer_id, from->ip, "its bytes do not match the chunk's digest");
            return;
        }
        run_->service->stats->total_downloaded_from_peers.fetch_add(size_);
    }

private:
    std::shared_ptr<Run> run_;
    std::shared_ptr<Chunk> chunk_;
    std::chrono::milliseconds patience_;
    Clock::time_point started_;
    bool refused_ = false;
    std::uint64_t size_ = 0;
};

class ServicePeerSource final : public services::install::PeerSource {
public:
    explicit ServicePeerSource(std::shared_ptr<p2p::P2pService> service)
        : run_(std::make_shared<Run>(std::move(service))) {}

    ~ServicePeerSource() override {
        run_->over.raise();
        std::unique_lock lock(run_->mu);
        run_->cv.wait(lock, [&] { return run_->threads == 0; });
    }

    std::unique_ptr<PeerFetch> start(const ChunkTask& task) override {
        auto& service = *run_->service;
        // Read again for every chunk: a service that lost its registration (a
        // stop, the kill switch) sends the following chunks to the download host.
        const auto own_peer_id = service.own_peer_id->get();
        if (!own_peer_id) return nullptr;
        const auto trial = run_->may_query();
        if (!trial) return nullptr;
        auto peers = service.coordinator->query_peers({task.file}, *own_peer_id);
        run_->note_query(*trial, static_cast<bool>(peers));
        if (!peers) {
            log::debug(kTarget, "Coordinator query failed: {}", peers.error());
            return nullptr;
        }
        auto usable = drop_bad_peers(std::move(*peers), *service.tracker);
        if (usable.empty()) return nullptr;

        const auto& timeouts = run_->settings.timeouts;
        // The first proven peer listed is asked first.
        auto first_proven =
            std::find_if(usable.begin(), usable.end(), [&](const p2p::PeerQueryResult& p) { return run_->trusted(p); });
        std::chrono::milliseconds patience = run_->quiet() ? std::chrono::milliseconds(0) : timeouts.unproven_patience;
        if (first_proven != usable.end()) patience = run_->patience_for(*first_proven);

        auto chunk = std::make_shared<Chunk>();
        chunk->task = task;
        chunk->own_peer_id = *own_peer_id;
        chunk->peers = std::move(usable);
        {
            std::lock_guard lock(run_->mu);
            if (!run_->spawn([run = run_.get(), chunk] { run->seek(chunk); })) return nullptr;
        }
        return std::make_unique<ChunkFetch>(run_, chunk, patience);
    }

    void record_server_bytes(std::uint64_t bytes) override {
        run_->service->stats->total_downloaded_from_server.fetch_add(bytes);
    }

    std::pair<double, double> contribution() const override {
        return run_->service->stats->contribution_percentages();
    }

private:
    std::shared_ptr<Run> run_;
};

}  // namespace

std::shared_ptr<p2p::P2pService> current_p2p_service(app::P2PState& state) {
    auto guard = state.lock();
    if (!guard) return nullptr;
    return **guard;
}

std::vector<p2p::PeerQueryResult> drop_bad_peers(std::vector<p2p::PeerQueryResult> peers,
                                                 const p2p::PeerTracker& tracker) {
    std::erase_if(peers, [&tracker](const p2p::PeerQueryResult& peer) {
        return tracker.is_peer_bad(peer.peer_id, peer.ip);
    });
    return peers;
}

std::optional<std::string> fetch_chunk_from_peers(const ChunkTask& task,
                                                  const std::shared_ptr<p2p::P2pService>& service) {
    auto source = peer_source_for(service);
    if (!source) return std::nullopt;
    auto fetch = source->start(task);
    if (!fetch) return std::nullopt;
    if (fetch->wait_for(std::chrono::hours(24)) != State::Delivered) return std::nullopt;
    std::string bytes = fetch->take();
    fetch->checked(true);
    return bytes;
}

std::shared_ptr<services::install::PeerSource> peer_source_for(const std::shared_ptr<p2p::P2pService>& service) {
    if (!service) return nullptr;
    return std::make_shared<ServicePeerSource>(service);
}

}  // namespace cvx::commands

#include "commands/download/peer_fetch.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <initializer_list>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <unordered_map>

#include "core/log.hpp"
#include "services/p2p/address_key.hpp"
#include "services/p2p/backoff.hpp"
#include "services/p2p/owned_threads.hpp"
#include "services/p2p/peer_client.hpp"

namespace cvx::commands {

namespace {

constexpr const char* kTarget = "app_lib::services::p2p";
using Clock = std::chrono::steady_clock;
using services::install::ChunkTask;
using services::install::PeerFetch;
using services::install::PeerProgress;
using p2p::PeerOutcome;
using p2p::PeerQueryResult;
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

std::uint64_t chunk_length(const ChunkTask& task) {
    const std::uint64_t offset = task.index * services::install::kChunkSize;
    if (offset >= task.file_size) return 0;
    return std::min<std::uint64_t>(services::install::kChunkSize, task.file_size - offset);
}

// One listed peer as the tracker holds it at the moment of a choice.
struct Candidate {
    PeerQueryResult peer;
    std::string key;      // address and id: what trust belongs to
    std::string address;  // the host it counts as
    bool proven = false;
    bool slow = false;    // its pace is below the download host's
    bool retest = false;  // slow, and due to be measured again
    double pace = 0.0;
    std::uint32_t strikes = 0;
    std::uint32_t address_strikes = 0;
};

std::string peer_key(const std::string& address, const std::string& id) { return address + '\n' + id; }

// A peer that has delivered before, being asked (or waited for: one address
// takes only so many connections) for one chunk.
struct Asking {
    std::string key;
    Clock::time_point since;  // when the chunk began to wait for it
    p2p::TransferProgress progress;
};

// One chunk's search. Guarded by its run's lock, but for `state` and
// `patience`, which the engine reads without it.
struct Chunk {
    ChunkTask task;
    std::uint64_t length = 0;
    std::string own_peer_id;
    std::vector<PeerQueryResult> peers;  // as listed, without bad ones
    Clock::time_point began;
    std::set<std::string> asked;  // keys, of proven peers and strangers alike
    std::size_t proven_asked = 0;
    std::size_t strangers_asked = 0;
    std::shared_ptr<Asking> asking;
    std::size_t probes = 0;  // this chunk's strangers under way
    bool strangers = false;  // the search has moved on to strangers
    std::atomic<State> state{State::Pending};
    std::atomic<std::int64_t> patience_ms{0};
    bool abandoned = false;  // the engine needs the peers no more
    std::string bytes;
    std::optional<PeerQueryResult> from;  // who delivered them
    // Ends a proven peer's fetch once the chunk needs it no more.
    CancellationSignal stop;

    bool settled() const { return abandoned || state.load() != State::Pending; }
};

// What a run's chunks share: the service, the directory of the run's files,
// the host's pace, the strangers under way, the connections per address and
// the quiet period.
struct Run {
    explicit Run(std::shared_ptr<p2p::P2pService> s)
        : service(std::move(s)),
          settings(service->peer_client_settings()),
          timeouts(settings.timeouts),
          rng(std::random_device{}()),
          quiet(timeouts.quiet_period, timeouts.longest_quiet_period) {}

    std::shared_ptr<p2p::P2pService> service;
    const p2p::PeerClientSettings settings;
    const p2p::PeerClientTimeouts& timeouts;
    // Raised when the run ends: everything under way stops.
    CancellationSignal over;

    std::unique_ptr<p2p::PeerDirectory> directory;
    std::shared_ptr<const services::install::HostPace> host;

    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t changes = 0;  // something ended, freed or settled
    std::mt19937_64 rng;
    std::unordered_map<std::string, std::uint64_t> order;  // a random rank per address and per key
    std::unordered_map<std::string, unsigned> tried;       // strangers tried, per address and per key
    std::set<std::string> probing;                        // addresses with a stranger under way
    std::map<std::string, std::size_t> connections;       // per address
    std::set<std::string> retesting;                      // keys being measured again
    std::size_t probes = 0;
    std::size_t chunks = 0;
    unsigned fruitless = 0;  // chunks in a row that peers left empty-handed
    Clock::time_point quiet_until{};  // on the service's clock
    p2p::Backoff quiet;
    // Last member: its threads are joined (by the source's end) before the
    // rest goes.
    p2p::OwnedThreads threads;

    void changed() {
        ++changes;
        cv.notify_all();
    }

    std::uint64_t rank(const std::string& name) {
        auto [it, fresh] = order.emplace(name, 0);
        if (fresh) it->second = rng();
        return it->second;
    }

    void note_outcome(bool delivered) {
        std::lock_guard lock(mu);
        if (delivered) {
            fruitless = 0;
            quiet_until = {};
            quiet.reset();
            return;
        }
        if (++fruitless < timeouts.quiet_after) return;
        fruitless = 0;
        const auto period = quiet.next();
        quiet_until = service->now() + period;
        log::debug(kTarget, "Peers delivered nothing for {} chunks: not waiting for new peers for {} ms",
                   timeouts.quiet_after, period.count());
    }

    // The listed peers that may be asked now, as the tracker holds them (its
    // lock is taken alone, so never under the run's): bad ones left out,
    // slow ones marked.
    std::vector<Candidate> candidates(const std::vector<PeerQueryResult>& peers) {
        auto& tracker = *service->tracker;
        const auto host_rate = host ? host->rate() : std::nullopt;
        const auto now = service->now();
        std::vector<Candidate> out;
        out.reserve(peers.size());
        for (const auto& p : peers) {
            if (tracker.is_peer_bad(p.peer_id, p.ip)) continue;
            Candidate c;
            c.peer = p;
            c.address = p2p::address_key(p.ip);
            c.key = peer_key(c.address, p.peer_id);
            c.proven = tracker.is_proven(p.peer_id, p.ip);
            if (auto pace = tracker.pace(p.peer_id, p.ip)) {
                c.pace = pace->bytes_per_second;
                c.slow = host_rate && pace->bytes_per_second < *host_rate;
                c.retest = c.slow && now - pace->measured >= timeouts.retest_after;
            }
            c.strikes = tracker.strikes(p.peer_id, p.ip);
            c.address_strikes = tracker.address_strikes(p.ip);
            out.push_back(std::move(c));
        }
        return out;
    }

    // Under the lock: those asked first, in order (fastest first, the slow
    // ones due to be measured again after them), and the strangers, in an
    // order of their addresses that the list's order does not decide, one id
    // per address.
    void arrange(std::vector<Candidate>& all, std::vector<Candidate>& first, std::vector<Candidate>& strangers) {
        for (auto& c : all) {
            if (c.slow && (!c.retest || retesting.count(c.key))) continue;
            (c.proven ? first : strangers).push_back(std::move(c));
        }
        std::stable_sort(first.begin(), first.end(), [](const Candidate& a, const Candidate& b) {
            if (a.retest != b.retest) return !a.retest;
            return a.pace > b.pace;
        });
        for (auto& c : strangers) {
            rank(c.address);
            rank(c.key);
        }
        // Addresses (and ids at an address) tried less often in this run
        // first, so that every chunk does not ask the same ones, which may
        // lack the chunks, while another at their address goes unasked.
        std::sort(strangers.begin(), strangers.end(), [&](const Candidate& a, const Candidate& b) {
            if (a.address_strikes != b.address_strikes) return a.address_strikes < b.address_strikes;
            if (a.address != b.address) {
                if (tried[a.address] != tried[b.address]) return tried[a.address] < tried[b.address];
                return order[a.address] < order[b.address];
            }
            if (a.strikes != b.strikes) return a.strikes < b.strikes;
            if (tried[a.key] != tried[b.key]) return tried[a.key] < tried[b.key];
            return order[a.key] < order[b.key];
        });
    }

    bool has_room(const std::string& address) const {
        auto it = connections.find(address);
        return it == connections.end() || it->second < kMostPerAddress;
    }

    // One peer for one chunk, on the calling thread; what came of it goes
    // into the tracker, and bytes into the chunk while it waits for them.
    void ask(const std::shared_ptr<Chunk>& chunk, const Candidate& c, CancellationSignal& signal,
             p2p::TransferProgress& progress, std::optional<Clock::time_point> first_bytes_by) {
        const auto& peer = c.peer;
        p2p::PeerFetchResult result;
        const auto began = Clock::now();
        {
            PeerFetchInProgress counted(*service->peer_count);
            result = p2p::fetch_chunk_with_relay_fallback(peer, chunk->own_peer_id, chunk->task.file,
                                                          chunk->task.hash, signal, settings, &progress,
                                                          first_bytes_by);
        }
        const auto took = Clock::now() - began;
        auto& tracker = *service->tracker;
        switch (result.outcome) {
            case PeerOutcome::Delivered:
                tracker.record_peer_success(peer.peer_id, peer.ip, result.bytes->size(), took);
                break;
            case PeerOutcome::NoChunk:
            case PeerOutcome::Busy:
                log::debug(kTarget, "Peer {} did not deliver chunk {}: {}", peer.peer_id, chunk->task.hash,
                           result.bytes.error());
                break;
            case PeerOutcome::WrongChunk:
                log::debug(kTarget, "Peer {} failed for chunk {}: {}", peer.peer_id, chunk->task.hash,
                           result.bytes.error());
                tracker.ban(peer.peer_id, peer.ip, "it sent another chunk than the one asked for");
                break;
            case PeerOutcome::Cancelled:
                // Stopped by this side: the service's end or the run's says
                // nothing of the peer; the chunk that came from elsewhere
                // first says how far the peer had come meanwhile.
                if (!service->shutdown->raised() && !over.raised())
                    tracker.record_pace(peer.peer_id, peer.ip, progress.bytes(), took);
                break;
            case PeerOutcome::TimedOut:
            case PeerOutcome::Unreachable:
            case PeerOutcome::Failed:
                log::debug(kTarget, "Peer {} failed for chunk {}: {}", peer.peer_id, chunk->task.hash,
                           result.bytes.error());
                tracker.record_peer_failure(peer.peer_id, peer.ip);
                break;
        }
        std::lock_guard lock(mu);
        if (result.bytes && !chunk->settled()) {
            chunk->bytes = std::move(*result.bytes);
            chunk->from = peer;
            chunk->state = State::Delivered;
        }
        changed();
    }

    // A stranger, on a thread of its own; it runs to its end unless the run
    // ends first, so that what it shows of the peer is learnt. Under the lock.
    void probe(const std::shared_ptr<Chunk>& chunk, const Candidate& c) {
        probing.insert(c.address);
        ++connections[c.address];
        ++probes;
        ++chunk->probes;
        ++chunk->strangers_asked;
        ++tried[c.address];
        ++tried[c.key];
        chunk->asked.insert(c.key);
        auto undo = [this, chunk, address = c.address] {
            probing.erase(address);
            if (--connections[address] == 0) connections.erase(address);
            --probes;
            --chunk->probes;
        };
        const auto leash = Clock::now() + timeouts.stranger_leash;
        const bool started = threads.start([this, chunk, c, leash, undo] {
            EitherSignal stop{&over, service->shutdown.get()};
            p2p::TransferProgress progress;
            ask(chunk, c, stop.get(), progress, leash);
            std::lock_guard lock(mu);
            undo();
            changed();
        });
        if (!started) undo();
    }

    // Under the lock: the chunk waits no longer for strangers than their
    // patience (or not at all in a quiet period) from now on.
    void on_to_strangers(Chunk& chunk) {
        if (chunk.strangers) return;
        chunk.strangers = true;
        const auto now = Clock::now();
        const auto wait = service->now() < quiet_until ? std::chrono::milliseconds(0) : timeouts.stranger_patience;
        const auto until =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - chunk.began) + wait;
        chunk.patience_ms = std::min<std::int64_t>(chunk.patience_ms.load(), until.count());
    }

    // The chunk's search, on a thread of its own: proven peers one after
    // another, strangers side by side, until a peer delivers, the chunk is
    // settled, or no listed peer can deliver any more.
    void seek(const std::shared_ptr<Chunk>& chunk) {
        EitherSignal stop{&chunk->stop, &over, service->shutdown.get()};
        for (;;) {
            auto all = candidates(chunk->peers);
            std::unique_lock lock(mu);
            if (chunk->settled() || over.raised()) return;
            std::vector<Candidate> first, strangers;
            arrange(all, first, strangers);

            // The first proven peer not asked yet whose address has a
            // connection to spare; while none has, the chunk waits for the
            // first of them (and the engine sees it waiting).
            const bool room = chunk->proven_asked < kPeersPerChunk;
            const Candidate* next = nullptr;
            const Candidate* busy = nullptr;
            for (const auto& c : first) {
                if (!room || chunk->asked.count(c.key)) continue;
                if (has_room(c.address)) {
                    next = &c;
                    break;
                }
                if (!busy) busy = &c;
            }
            if (next || busy) {
                const Candidate& chosen = next ? *next : *busy;
                if (!chunk->asking || chunk->asking->key != chosen.key) {
                    chunk->asking = std::make_shared<Asking>();
                    chunk->asking->key = chosen.key;
                    chunk->asking->since = Clock::now();
                }
                if (!next) {
                    const auto seen = changes;
                    cv.wait(lock, [&] { return chunk->settled() || changes != seen; });
                    continue;
                }
                const Candidate c = *next;
                chunk->asked.insert(c.key);
                ++chunk->proven_asked;
                ++connections[c.address];
                if (c.retest) retesting.insert(c.key);
                auto asking = chunk->asking;
                lock.unlock();
                ask(chunk, c, stop.get(), asking->progress, std::nullopt);
                lock.lock();
                if (--connections[c.address] == 0) connections.erase(c.address);
                retesting.erase(c.key);
                chunk->asking.reset();
                changed();
                continue;
            }
            chunk->asking.reset();

            on_to_strangers(*chunk);
            // Worth waiting on: this chunk's strangers under way, a stranger
            // it may yet try once its address or the run has room, or one
            // that another chunk's stranger at its address may prove (it is
            // then asked first).
            bool hope = chunk->probes > 0;
            for (const auto& c : strangers) {
                if (chunk->asked.count(c.key)) continue;
                const bool may_try = chunk->strangers_asked < kPeersPerChunk;
                const bool busy = probing.count(c.address) || !has_room(c.address) || probes >= kMostProbes;
                if (may_try && !busy) {
                    probe(chunk, c);
                    hope = true;
                    continue;
                }
                if ((may_try && busy) || (room && probing.count(c.address))) hope = true;
            }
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
    ChunkFetch(std::shared_ptr<Run> run, std::shared_ptr<Chunk> chunk) : run_(std::move(run)), chunk_(std::move(chunk)) {}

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

    std::chrono::milliseconds patience() const override {
        return std::chrono::milliseconds(chunk_->patience_ms.load());
    }

    PeerProgress progress() const override {
        std::lock_guard lock(run_->mu);
        PeerProgress p;
        if (!chunk_->asking) return p;
        p.active = true;
        p.since = chunk_->asking->since;
        p.bytes = chunk_->asking->progress.bytes();
        p.size = chunk_->length;
        p.budget = run_->timeouts.hedge_budget;
        return p;
    }

    State wait_for(std::chrono::milliseconds limit) override {
        std::unique_lock lock(run_->mu);
        run_->cv.wait_for(lock, limit, [&] { return chunk_->state.load() != State::Pending; });
        return chunk_->state.load();
    }

    State state() const override { return chunk_->state.load(); }

    std::string take() override {
        std::lock_guard lock(run_->mu);
        std::string bytes = std::move(chunk_->bytes);
        size_ = bytes.size();
        return bytes;
    }

    void checked(bool matches) override {
        std::optional<PeerQueryResult> from;
        {
            std::lock_guard lock(run_->mu);
            from = chunk_->from;
        }
        if (!from) return;
        if (!matches) {
            refused_ = true;
            run_->service->tracker->ban(from->peer_id, from->ip, "its bytes do not match the chunk's digest");
            return;
        }
        run_->service->stats->total_downloaded_from_peers.fetch_add(size_);
    }

private:
    std::shared_ptr<Run> run_;
    std::shared_ptr<Chunk> chunk_;
    bool refused_ = false;
    std::uint64_t size_ = 0;
};

p2p::PeerDirectory::Settings directory_settings() { return {}; }

class ServicePeerSource final : public services::install::PeerSource {
public:
    explicit ServicePeerSource(std::shared_ptr<p2p::P2pService> service)
        : run_(std::make_shared<Run>(std::move(service))) {}

    ~ServicePeerSource() override {
        run_->over.raise();
        {
            std::lock_guard lock(run_->mu);
            run_->changed();
        }
        run_->threads.join_all();
        if (run_->directory) {
            const auto counts = run_->directory->counts();
            log::debug(kTarget, "Peers were asked for {} chunks; {} coordinator queries for {} lookups ({} waited, {} "
                       "without an answer)",
                       run_->chunks, counts.queries, counts.lookups, counts.waited, counts.without_answer);
            run_->directory.reset();
        }
    }

    void begin(const std::vector<ChunkTask>& tasks, std::shared_ptr<const services::install::HostPace> host) override {
        std::lock_guard lock(begin_mu_);
        if (run_->directory) return;
        std::vector<std::string> files;
        files.reserve(tasks.size());
        for (const auto& t : tasks) files.push_back(t.file);  // the directory keeps each once
        run_->host = std::move(host);
        auto& service = *run_->service;
        run_->directory = std::make_unique<p2p::PeerDirectory>(service.coordinator, service.own_peer_id,
                                                               std::move(files), directory_settings());
    }

    std::unique_ptr<PeerFetch> start(const ChunkTask& task) override {
        auto& service = *run_->service;
        // Read again for every chunk: a service that lost its registration (a
        // stop, the kill switch) sends the following chunks to the download host.
        const auto own_peer_id = service.own_peer_id->get();
        if (!own_peer_id) return nullptr;
        // A chunk without a run's plan (a lone fetch) makes its own.
        begin({task}, nullptr);
        auto listed = run_->directory->peers_for(task.file, run_->timeouts.coordinator_wait);
        if (!listed) return nullptr;
        std::erase_if(*listed, [&](const PeerQueryResult& p) { return p.peer_id == *own_peer_id; });
        auto usable = drop_bad_peers(std::move(*listed), *service.tracker);
        if (usable.empty()) return nullptr;

        auto candidates = run_->candidates(usable);
        auto chunk = std::make_shared<Chunk>();
        chunk->task = task;
        chunk->length = chunk_length(task);
        chunk->own_peer_id = *own_peer_id;
        chunk->began = Clock::now();
        const auto& t = run_->timeouts;
        {
            std::lock_guard lock(run_->mu);
            std::vector<Candidate> first, strangers;
            run_->arrange(candidates, first, strangers);
            if (first.empty() && strangers.empty()) return nullptr;
            // With a proven peer to ask, only its deadlines bound the wait:
            // its pace against the host's decides when the host is asked too.
            const auto guard = t.direct.connect + t.direct.reply + t.direct.data;
            chunk->patience_ms = first.empty() ? 0 : guard.count();
            if (first.empty()) {
                chunk->strangers = true;
                chunk->patience_ms =
                    (service.now() < run_->quiet_until ? std::chrono::milliseconds(0) : t.stranger_patience).count();
            }
            chunk->peers = std::move(usable);
            ++run_->chunks;
            if (!run_->threads.start([run = run_.get(), chunk] { run->seek(chunk); })) return nullptr;
        }
        return std::make_unique<ChunkFetch>(run_, chunk);
    }

    void record_server_bytes(std::uint64_t bytes) override {
        run_->service->stats->total_downloaded_from_server.fetch_add(bytes);
    }

    std::pair<double, double> contribution() const override {
        return run_->service->stats->contribution_percentages();
    }

    PeerSourceReport report() const {
        PeerSourceReport r;
        {
            std::lock_guard lock(run_->mu);
            r.chunks = run_->chunks;
        }
        if (run_->directory) r.coordinator = run_->directory->counts();
        return r;
    }

private:
    std::shared_ptr<Run> run_;
    std::mutex begin_mu_;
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

std::shared_ptr<services::install::PeerSource> peer_source_for(const std::shared_ptr<p2p::P2pService>& service) {
    if (!service) return nullptr;
    return std::make_shared<ServicePeerSource>(service);
}

PeerSourceReport report_of(const services::install::PeerSource& source) {
    if (auto* ours = dynamic_cast<const ServicePeerSource*>(&source)) return ours->report();
    return {};
}

}  // namespace cvx::commands

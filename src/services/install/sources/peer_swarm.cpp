// The peers of one download run, driven by events on the run's I/O thread.
//
// Three kinds of work run there, each a small state machine that moves on
// when something happens to it and never waits on the thread:
// - a chunk's search: proven peers one after another (over the run's kept
//   connection to each, or a connection of its own for one being measured
//   again), then strangers side by side, until a peer delivers, the engine
//   needs the chunk no more, or no listed peer can deliver any more;
// - a kept connection (a link) to a proven peer: the chunks waiting for the
//   peer and those the plan lets it ask ahead go out in requests, and the
//   answers come back to the chunks, or are held until one wants them;
// - a lone fetch (of a proven peer for one chunk, or of a stranger: a probe)
//   over the road, directly and then through the relay.
// The run's state is guarded by the run's lock; a link's queues and progress
// by the link's own, which is taken after the run's. The engine's threads
// start searches, read their progress and take what they delivered.
#include "services/install/sources/peer_swarm.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "services/install/sources/ahead_plan.hpp"
#include "services/install/sources/knobs.hpp"
#include "services/install/sources/policy.hpp"
#include "services/p2p/address_key.hpp"
#include "services/p2p/peer_channel.hpp"
#include "services/p2p/service.hpp"

namespace cvx::services::install::sources {

namespace {

namespace net = boost::asio;
constexpr const char* kTarget = "app_lib::services::p2p";
using p2p::PeerOutcome;
using p2p::PeerQueryResult;
using State = PeerFetch::State;

std::uint64_t chunk_length(const ChunkTask& task) {
    const std::uint64_t offset = task.index * kChunkSize;
    if (offset >= task.file_size) return 0;
    return std::min<std::uint64_t>(kChunkSize, task.file_size - offset);
}

std::string peer_key(const std::string& address, const std::string& id) { return address + '\n' + id; }

struct Chunk;

// A proven peer being asked (or waited for: one address takes only so many
// connections) for one chunk.
struct Asking {
    std::string key;
    Clock::time_point since;  // when the chunk began to wait for it
    std::atomic<std::uint64_t> bytes{0};
};

// A chunk a link asks its peer for.
struct Item {
    std::string digest;
    std::string file;
    std::uint64_t length = 0;
    std::shared_ptr<Chunk> chunk;  // the chunk waiting for it; none: asked ahead
    bool sent = false;             // its request has gone out
};

// A connection kept to a proven peer for the run.
struct Link {
    Link(Candidate c, std::uint64_t number, std::string own, net::io_context& io)
        : peer(std::move(c)), id(number), own_peer_id(std::move(own)), idle(io) {}

    const Candidate peer;
    const AheadPlan::Owner id;
    const std::string own_peer_id;  // for the relay's address

    // Guarded by the link's own lock (taken after the run's).
    mutable std::mutex mu;
    std::deque<Item> queue;        // to ask for: chunks waited for first, then those asked ahead
    std::deque<Item> outstanding;  // asked for, answered in this order
    // Received ahead of the chunk that needs them, until a worker takes them.
    std::unordered_map<std::string, std::string> ready;
    bool over = false;  // nothing more is asked of it
    bool slow = true;   // below the pace that asking ahead needs
    // Bytes of the items answered so far, and of the answer under way: how
    // far the peer has come down the stream of chunks asked.
    std::uint64_t answered = 0;
    std::uint64_t current = 0;
    Clock::time_point stream_at{};  // when the answer under way could begin

    // Set under the run's lock: the link fell behind the host and nothing
    // needs it any more.
    std::atomic<bool> dropped{false};

    // The I/O thread's alone.
    std::shared_ptr<p2p::PeerChannel> channel;
    std::shared_ptr<p2p::PeerRoad> road;
    const p2p::PhaseDeadlines* deadlines = nullptr;
    // Counts the connections made; an operation of an earlier one that
    // comes back late is not this one's.
    std::uint64_t generation = 0;
    net::steady_timer idle;
    bool connecting = false, writing = false, receiving = false, ended = false;
    bool used = false;         // the connection has answered before
    bool idle_before = false;  // and sat idle before the request under way
    bool retried = false;      // it was made anew for that request
    Clock::time_point idle_since = Clock::now();
};

// One chunk's search. Guarded by the run's lock, but for `state` and
// `patience_ms`, which the engine reads without it.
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
    std::shared_ptr<p2p::RoadFetchHandle> ask;  // a proven peer's lone fetch under way (the I/O thread's)
    std::size_t probes = 0;  // this chunk's strangers under way
    bool strangers = false;  // the search has moved on to strangers
    bool abandoned = false;  // the engine needs the peers no more
    std::string bytes;
    std::optional<PeerQueryResult> from;  // who delivered them
    // The link the chunk waits for, with where down its stream the wait
    // began and when.
    std::shared_ptr<Link> link;
    std::uint64_t link_base = 0;
    Clock::time_point link_since{};

    std::atomic<State> state{State::Pending};
    std::atomic<std::int64_t> patience_ms{0};
    // The engine waits on these for the state to change.
    std::mutex wait_mu;
    std::condition_variable changed;

    bool settled() const { return abandoned || state.load() != State::Pending; }
    void settle(State to) {
        state = to;
        { std::lock_guard lock(wait_mu); }
        changed.notify_all();
    }
};

// Counts one peer fetch as in progress for as long as it is.
void fetch_started(p2p::P2pService& service) { service.peer_count->started(); }
void fetch_ended(p2p::P2pService& service) { service.peer_count->ended(); }

// What a run's chunks share: the service, the directory of the run's files,
// the host's pace, the connections per address, the strangers under way and
// the quiet period.
struct Run : std::enable_shared_from_this<Run> {
    explicit Run(std::shared_ptr<p2p::P2pService> s)
        : service(std::move(s)),
          settings(service->peer_client_settings()),
          knobs(service->settings().sources),
          io(std::make_shared<net::io_context>(1)),
          work(net::make_work_guard(*io)),
          rng(std::random_device{}()),
          quiet(knobs.quiet_after, knobs.quiet_period, knobs.longest_quiet_period),
          plan(kLookAhead) {}

    std::shared_ptr<p2p::P2pService> service;
    const p2p::PeerClientSettings settings;
    const SourceKnobs knobs;
    std::shared_ptr<net::io_context> io;
    net::executor_work_guard<net::io_context::executor_type> work;
    std::thread thread;
    // Raised when the run ends: everything under way stops.
    CancellationSignal over;
    std::uint64_t shutdown_subscription = 0;

    std::unique_ptr<p2p::PeerDirectory> directory;
    std::shared_ptr<const HostPace> host;

    std::mutex mu;
    std::mt19937_64 rng;
    std::unordered_map<std::string, std::uint64_t> ranks;  // a random rank per address and per key
    std::unordered_map<std::string, unsigned> tried;       // strangers tried, per address and per key
    std::set<std::string> probing;                        // addresses with a stranger under way
    std::map<std::string, std::size_t> connections;       // per address
    std::set<std::string> retesting;                      // keys being measured again
    std::size_t probes = 0;
    std::size_t chunks = 0;
    QuietPeriod quiet;

    AheadPlan plan;
    // Links to proven peers by key.
    std::unordered_map<std::string, std::shared_ptr<Link>> links;
    std::uint64_t next_link = 1;
    std::size_t held_ready = 0;  // chunks received ahead and not yet taken
    std::size_t links_opened = 0;
    std::size_t asked_ahead = 0;
    std::size_t most_ready = 0;
    // Chunks whose search goes on, looked at again when something frees.
    std::set<std::shared_ptr<Chunk>> searching;
    bool wake_posted = false;
    // Strangers' fetches under way (stopped only by the run's end or the
    // service's: what they show of the peer is worth learning).
    std::set<std::shared_ptr<p2p::RoadFetchHandle>> live_probes;
    bool ended = false;  // the run or the service ended: the I/O thread's

    bool stopping() const { return over.raised() || service->shutdown->raised(); }

    void start() {
        thread = std::thread([io = io] { io->run(); });
        std::weak_ptr<Run> weak = weak_from_this();
        shutdown_subscription = service->shutdown->subscribe([weak] {
            if (auto run = weak.lock()) net::post(*run->io, [run] { run->end_everything(); });
        });
    }

    // The run's end: everything stops, and the I/O thread ends once the last
    // handler has run.
    void finish() {
        over.raise();
        service->shutdown->forget(shutdown_subscription);
        net::post(*io, [self = shared_from_this()] { self->end_everything(); });
        work.reset();
        if (thread.joinable()) thread.join();
    }

    // On the I/O thread: every connection and fetch under way stops; the
    // chunks still searching go without peers.
    void end_everything() {
        std::vector<std::shared_ptr<Link>> all_links;
        std::vector<std::shared_ptr<p2p::RoadFetchHandle>> fetches;
        {
            std::lock_guard lock(mu);
            ended = true;
            for (auto& [key, link] : links) all_links.push_back(link);
            fetches.assign(live_probes.begin(), live_probes.end());
            for (const auto& chunk : searching)
                if (chunk->ask) fetches.push_back(chunk->ask);
        }
        for (auto& link : all_links) {
            link->idle.cancel();
            if (link->channel) link->channel->cancel();
            pump(link);
        }
        for (auto& f : fetches) f->cancel();
        wake_all();
    }

    std::uint64_t rank(const std::string& name) {
        auto [it, fresh] = ranks.emplace(name, 0);
        if (fresh) it->second = rng();
        return it->second;
    }

    void note_outcome(bool delivered) {
        std::lock_guard lock(mu);
        if (auto period = quiet.note(delivered, service->now()))
            log::debug(kTarget, "Peers delivered nothing for {} chunks: not waiting for new peers for {} ms",
                       knobs.quiet_after, period->count());
    }

    // What came of asking a peer, into the record of it. The tracker's lock
    // is taken alone, so never under the run's.
    void record(const PeerQueryResult& peer, Effect effect, std::uint64_t bytes, std::chrono::nanoseconds took) {
        auto& tracker = *service->tracker;
        switch (effect) {
            case Effect::Proof: tracker.record_peer_success(peer.peer_id, peer.ip, bytes, took); break;
            case Effect::PaceOnly: tracker.record_pace(peer.peer_id, peer.ip, bytes, took); break;
            case Effect::Rest: tracker.record_peer_failure(peer.peer_id, peer.ip); break;
            case Effect::Ban: tracker.ban(peer.peer_id, peer.ip, "it sent another chunk than the one asked for"); break;
            case Effect::Nothing: break;
        }
    }

    // The listed peers that may be asked now, as the tracker holds them: bad
    // ones left out, slow ones marked. Not under the run's lock.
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
                const auto s = slowness(pace->bytes_per_second, pace->measured, host_rate, now, knobs.retest_after);
                c.slow = s.slow;
                c.retest = s.retest;
            }
            c.strikes = tracker.strikes(p.peer_id, p.ip);
            c.address_strikes = tracker.address_strikes(p.ip);
            out.push_back(std::move(c));
        }
        return out;
    }

    // Under the lock.
    Arranged arranged(std::vector<Candidate> all) {
        for (const auto& c : all)
            if (!c.proven) {
                rank(c.address);
                rank(c.key);
            }
        return arrange(std::move(all), retesting, tried, ranks);
    }

    bool has_room(const std::string& address) const {
        auto it = connections.find(address);
        return it == connections.end() || it->second < kMostPerAddress;
    }
    void leave(const std::string& address) {
        if (--connections[address] == 0) connections.erase(address);
    }

    // Whether the peer may be asked ahead. Not under the run's lock.
    bool fast_enough(const PeerQueryResult& p) {
        auto& tracker = *service->tracker;
        if (tracker.is_peer_bad(p.peer_id, p.ip)) return false;
        const auto pace = tracker.pace(p.peer_id, p.ip);
        return sources::fast_enough(pace ? std::optional<double>(pace->bytes_per_second) : std::nullopt,
                                    host ? host->rate() : std::nullopt, knobs.hedge_budget);
    }

    // Looks at every chunk still searching again, once, soon: something
    // freed or changed. Under the lock.
    void wake_all() {
        if (wake_posted) return;
        wake_posted = true;
        net::post(*io, [self = shared_from_this()] {
            std::vector<std::shared_ptr<Chunk>> all;
            {
                std::lock_guard lock(self->mu);
                self->wake_posted = false;
                all.assign(self->searching.begin(), self->searching.end());
            }
            for (auto& chunk : all) self->step(chunk);
        });
    }
    void wake(const std::shared_ptr<Chunk>& chunk) {
        net::post(*io, [self = shared_from_this(), chunk] { self->step(chunk); });
    }

    void deliver(const std::shared_ptr<Chunk>& chunk, std::string bytes, const PeerQueryResult& from) {
        if (chunk->settled()) return;
        chunk->bytes = std::move(bytes);
        chunk->from = from;
        chunk->settle(State::Delivered);
    }

    // --- the search ---------------------------------------------------------

    // The search's first move: a chunk asked ahead is waited for from the
    // link that asked it.
    void first_step(const std::shared_ptr<Chunk>& chunk) {
        {
            std::lock_guard lock(mu);
            if (chunk->settled()) return;
            searching.insert(chunk);
            if (auto owner = plan.claimant(chunk->task.hash); owner && !ended) {
                for (auto& [key, link] : links)
                    if (link->id == *owner) {
                        chunk->asked.insert(link->peer.key);
                        ++chunk->proven_asked;
                        want(chunk, link);
                        if (chunk->settled()) searching.erase(chunk);
                        return;
                    }
            }
        }
        step(chunk);
    }

    // One look at the chunk's search: the next peer to ask, or nothing to do
    // until something happens to it.
    void step(const std::shared_ptr<Chunk>& chunk) {
        auto all = candidates(chunk->peers);
        std::lock_guard lock(mu);
        if (chunk->settled()) {
            searching.erase(chunk);
            return;
        }
        if (ended) {
            // The service ended: no peer can deliver any more.
            chunk->settle(State::Failed);
            searching.erase(chunk);
            return;
        }
        if (chunk->link || chunk->ask) return;  // it waits for them
        auto [first, strangers] = arranged(std::move(all));

        // The first proven peer not asked yet whose address has a connection
        // to spare; while none has, the chunk waits for the first of them
        // (and the engine sees it waiting).
        const bool room = chunk->proven_asked < kPeersPerChunk;
        const Candidate* next = nullptr;
        const Candidate* busy = nullptr;
        for (const auto& c : first) {
            if (!room || chunk->asked.count(c.key)) continue;
            auto linked = links.find(c.key);
            const bool has_link = !c.retest && linked != links.end() && !linked->second->ended;
            if (has_link || has_room(c.address)) {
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
            if (!next) return;  // woken when a connection frees
            const Candidate c = *next;
            // A proven peer is asked over the run's kept connection to it;
            // one due to be measured again, on a connection of its own.
            if (!c.retest) {
                if (auto link = link_for(c, chunk->own_peer_id)) {
                    chunk->asked.insert(c.key);
                    ++chunk->proven_asked;
                    chunk->asking.reset();
                    want(chunk, link);
                    if (chunk->settled()) searching.erase(chunk);
                    return;
                }
            }
            chunk->asked.insert(c.key);
            ++chunk->proven_asked;
            ++connections[c.address];
            if (c.retest) retesting.insert(c.key);
            ask(chunk, c);
            return;
        }
        chunk->asking.reset();

        on_to_strangers(*chunk);
        // Worth waiting on: this chunk's strangers under way, a stranger it
        // may yet try once its address or the run has room, or one that
        // another chunk's stranger at its address may prove (it is then
        // asked first).
        bool hope = chunk->probes > 0;
        for (const auto& c : strangers) {
            if (chunk->asked.count(c.key)) continue;
            const bool may_try = chunk->strangers_asked < kPeersPerChunk;
            const bool taken = probing.count(c.address) || !has_room(c.address) || probes >= kMostProbes;
            if (may_try && !taken) {
                probe(chunk, c);
                hope = true;
                continue;
            }
            if ((may_try && taken) || (room && probing.count(c.address))) hope = true;
        }
        if (!hope) {
            chunk->settle(State::Failed);
            searching.erase(chunk);
        }
    }

    // Under the lock: the chunk waits no longer for strangers than their
    // patience (or not at all in a quiet period) from now on.
    void on_to_strangers(Chunk& chunk) {
        if (chunk.strangers) return;
        chunk.strangers = true;
        const auto wait = quiet.quiet(service->now()) ? std::chrono::milliseconds(0) : knobs.stranger_patience;
        const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - chunk.began) + wait;
        chunk.patience_ms = std::min<std::int64_t>(chunk.patience_ms.load(), until.count());
    }

    // Under the lock: a proven peer, for this chunk alone, over the road.
    void ask(const std::shared_ptr<Chunk>& chunk, const Candidate& c) {
        auto asking = chunk->asking;
        p2p::RoadFetch how;
        how.on_announced = [asking](std::uint64_t, Clock::time_point) { asking->bytes = 0; };
        how.on_bytes = [asking](std::uint64_t n, Clock::time_point) { asking->bytes += n; };
        const auto began = Clock::now();
        fetch_started(*service);
        const PeerQueryResult peer = c.peer;
        chunk->ask = p2p::fetch_over_road(
            io, p2p::PeerRoad(peer, chunk->own_peer_id, settings), chunk->task.file, chunk->task.hash, std::move(how),
            [self = shared_from_this(), chunk, peer, c, asking, began](p2p::PeerFetchResult result) {
                fetch_ended(*self->service);
                self->lone_ended(chunk, peer, result, asking->bytes.load(), Clock::now() - began);
                std::lock_guard lock(self->mu);
                self->leave(c.address);
                self->retesting.erase(c.key);
                chunk->ask.reset();
                chunk->asking.reset();
                if (result.bytes) self->deliver(chunk, std::move(*result.bytes), peer);
                self->wake_all();
            });
    }

    // Under the lock: a stranger, with its leash; it runs to its end unless
    // the run ends first, so that what it shows of the peer is learnt.
    void probe(const std::shared_ptr<Chunk>& chunk, const Candidate& c) {
        probing.insert(c.address);
        ++connections[c.address];
        ++probes;
        ++chunk->probes;
        ++chunk->strangers_asked;
        ++tried[c.address];
        ++tried[c.key];
        chunk->asked.insert(c.key);
        auto bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
        p2p::RoadFetch how;
        how.first_bytes_by = Clock::now() + knobs.stranger_leash;
        how.on_announced = [bytes](std::uint64_t, Clock::time_point) { *bytes = 0; };
        how.on_bytes = [bytes](std::uint64_t n, Clock::time_point) { *bytes += n; };
        const auto began = Clock::now();
        fetch_started(*service);
        const PeerQueryResult peer = c.peer;
        auto holder = std::make_shared<std::shared_ptr<p2p::RoadFetchHandle>>();
        auto handle = p2p::fetch_over_road(
            io, p2p::PeerRoad(peer, chunk->own_peer_id, settings), chunk->task.file, chunk->task.hash, std::move(how),
            [self = shared_from_this(), chunk, peer, address = c.address, bytes, began,
             holder](p2p::PeerFetchResult result) {
                fetch_ended(*self->service);
                self->lone_ended(chunk, peer, result, bytes->load(), Clock::now() - began);
                std::lock_guard lock(self->mu);
                self->live_probes.erase(*holder);
                self->probing.erase(address);
                self->leave(address);
                --self->probes;
                --chunk->probes;
                if (result.bytes) self->deliver(chunk, std::move(*result.bytes), peer);
                self->wake_all();
            });
        *holder = handle;
        live_probes.insert(handle);
        if (ended) handle->cancel();
    }

    // What came of a lone fetch, into the record of the peer.
    void lone_ended(const std::shared_ptr<Chunk>& chunk, const PeerQueryResult& peer,
                    const p2p::PeerFetchResult& result, std::uint64_t bytes, std::chrono::nanoseconds took) {
        // Stopped by this side: the service's end or the run's says nothing
        // of the peer; a chunk that came from elsewhere first says how far
        // the peer had come meanwhile.
        const auto effect = effect_of(result.outcome, !stopping());
        switch (effect) {
            case Effect::Nothing:
                if (result.outcome != PeerOutcome::Cancelled)
                    log::debug(kTarget, "Peer {} did not deliver chunk {}: {}", peer.peer_id, chunk->task.hash,
                               result.bytes.error());
                break;
            case Effect::Ban:
            case Effect::Rest:
                log::debug(kTarget, "Peer {} failed for chunk {}: {}", peer.peer_id, chunk->task.hash,
                           result.bytes.error());
                break;
            default: break;
        }
        const std::uint64_t size = effect == Effect::Proof ? result.bytes->size() : bytes;
        record(peer, effect, size, took);
    }

    // --- kept connections -----------------------------------------------------

    // Under the lock: the run's link to the peer, made when its address has
    // a connection to spare; none otherwise.
    std::shared_ptr<Link> link_for(const Candidate& c, const std::string& own_peer_id) {
        if (auto it = links.find(c.key); it != links.end() && !it->second->ended) return it->second;
        if (!has_room(c.address) || ended) return nullptr;
        auto link = std::make_shared<Link>(c, next_link++, own_peer_id, *io);
        ++connections[c.address];
        links[c.key] = link;
        ++links_opened;
        net::post(*io, [self = shared_from_this(), link] { self->pump(link); });
        return link;
    }

    // Under the run's lock: the chunk waits for the link from now on (or
    // takes at once what the link received ahead for it).
    void want(const std::shared_ptr<Chunk>& chunk, const std::shared_ptr<Link>& link) {
        const std::string& digest = chunk->task.hash;
        plan.release(digest, link->id);
        std::lock_guard link_lock(link->mu);
        if (auto r = link->ready.find(digest); r != link->ready.end()) {
            std::string bytes = std::move(r->second);
            link->ready.erase(r);
            --held_ready;
            deliver(chunk, std::move(bytes), link->peer.peer);
            return;
        }
        Item* found = nullptr;
        for (auto* items : {&link->outstanding, &link->queue})
            for (auto& i : *items)
                if (!found && i.digest == digest) found = &i;
        if (found) {
            found->chunk = chunk;
        } else {
            // After the chunks already waited for, before those asked ahead.
            auto at = std::find_if(link->queue.begin(), link->queue.end(), [](const Item& i) { return !i.chunk; });
            link->queue.insert(at, Item{digest, chunk->task.file, chunk->length, chunk});
        }
        chunk->link = link;
        chunk->link_base = link->answered + link->current;
        chunk->link_since = Clock::now();
        net::post(*io, [self = shared_from_this(), link] { self->pump(link); });
    }

    // Under the run's lock: the link asks nothing more; what waited for it
    // goes on to other sources at once, and what it received ahead is let go.
    void end_link(const std::shared_ptr<Link>& link) {
        if (link->ended) return;
        link->ended = true;
        link->idle.cancel();
        if (link->channel) link->channel->close();
        {
            std::lock_guard link_lock(link->mu);
            link->over = true;
            for (auto* items : {&link->queue, &link->outstanding})
                for (auto& i : *items)
                    if (i.chunk && i.chunk->link == link) {
                        i.chunk->link.reset();
                        wake(i.chunk);
                    }
            link->queue.clear();
            link->outstanding.clear();
            held_ready -= link->ready.size();
            link->ready.clear();
        }
        plan.release_all(link->id);
        if (auto it = links.find(link->peer.key); it != links.end() && it->second == link) links.erase(it);
        leave(link->peer.address);
        wake_all();
    }

    // Under the run's lock: the next chunks of the plan that the link's
    // peer holds, not begun by the engine nor asked of another link, as far
    // as the run's bound on chunks asked ahead and the link's window allow.
    void fill_ahead(const std::shared_ptr<Link>& link) {
        std::lock_guard link_lock(link->mu);
        const std::size_t held = link->queue.size() + link->outstanding.size();
        const std::size_t room = std::min(kMostAhead - std::min(kMostAhead, plan.claimed()),
                                          kLinkWindow - std::min(kLinkWindow, held));
        if (room == 0) return;
        const auto& p = link->peer.peer;
        for (auto& task : plan.claim(link->id, room, [&](const ChunkTask& t) {
                 return directory->lists(t.file, p.peer_id, p.ip);
             })) {
            link->queue.push_back(Item{task.hash, task.file, chunk_length(task), nullptr});
            ++asked_ahead;
        }
    }

    // On the I/O thread: moves the link on as far as it can go now.
    // Requests of up to 64 digests of one file go out while the window has
    // room, and the answers are read in order. It ends with the run, the
    // service, a failure of the peer, when dropped, or after a while without
    // work (before the peer's server closes an idle connection).
    void pump(const std::shared_ptr<Link>& link) {
        if (link->ended) return;
        const auto& peer = link->peer.peer;
        const bool fast = fast_enough(peer);
        // A copy the engine refused bans the address: nothing more of it is
        // taken, nor kept.
        const bool banned = service->tracker->is_banned(peer.ip);
        std::unique_lock lock(mu);
        if (link->ended) return;
        if (ended || stopping() || link->dropped || banned) {
            if (!link->receiving && !link->writing && !link->connecting) return end_link(link);
            if (link->channel) link->channel->close();  // their ends come back here
            return;
        }
        {
            std::lock_guard link_lock(link->mu);
            link->slow = !fast;
        }
        if (fast) fill_ahead(link);
        std::unique_lock link_lock(link->mu);
        if (link->queue.empty() && link->outstanding.empty()) {
            if (link->receiving || link->writing || link->connecting) return;
            const auto now = Clock::now();
            if (now - link->idle_since >= kLinkIdle) {
                link_lock.unlock();
                return end_link(link);
            }
            link->idle.expires_at(link->idle_since + kLinkIdle);
            link->idle.async_wait([self = shared_from_this(), link](const boost::system::error_code& ec) {
                if (!ec) self->pump(link);
            });
            return;
        }
        if (link->connecting) return;
        if (!link->channel || !link->channel->is_open()) {
            if (link->receiving || link->writing) return;  // a failure under way comes back first
            link->connecting = true;
            const auto generation = ++link->generation;
            if (!link->channel)
                link->channel = std::make_shared<p2p::PeerChannel>(
                    io, p2p::PeerChannel::Options{settings.ca_file, settings.names.get()});
            link->road = std::make_shared<p2p::PeerRoad>(peer, link->own_peer_id, settings);
            link->road->open(*link->channel, false,
                             [self = shared_from_this(), link, generation](p2p::PeerChannel::Step failed, bool relayed) {
                                 link->connecting = false;
                                 if (generation != link->generation) return self->pump(link);
                                 if (failed) {
                                     link->idle_before = false;
                                     return self->judge(link, *failed);
                                 }
                                 link->deadlines = &link->road->deadlines(relayed);
                                 link->used = false;
                                 link->idle_before = false;
                                 self->pump(link);
                             });
            return;
        }
        const auto generation = link->generation;
        if (!link->writing && !link->queue.empty() && link->outstanding.size() < kLinkWindow) {
            const bool was_idle = link->outstanding.empty();
            const std::string file = link->queue.front().file;
            std::vector<std::string> digests;
            while (!link->queue.empty() && link->queue.front().file == file && digests.size() < kDigestsPerRequest &&
                   link->outstanding.size() < kLinkWindow) {
                digests.push_back(link->queue.front().digest);
                link->outstanding.push_back(std::move(link->queue.front()));
                link->queue.pop_front();
            }
            link->writing = true;
            link->channel->request(file, digests, Clock::now() + link->deadlines->reply,
                                   [self = shared_from_this(), link, was_idle, generation,
                                    count = digests.size()](p2p::PeerChannel::Step failed) {
                                       link->writing = false;
                                       if (generation != link->generation) return self->pump(link);
                                       {
                                           std::lock_guard link_lock(link->mu);
                                           if (was_idle) {
                                               link->stream_at = Clock::now();
                                               link->idle_before = link->used;
                                           }
                                           // Writes go out one at a time, in order: this
                                           // request's items are the first not marked.
                                           std::size_t marked = 0;
                                           for (auto& i : link->outstanding)
                                               if (!i.sent && marked < count) {
                                                   i.sent = true;
                                                   ++marked;
                                               }
                                       }
                                       if (failed) return self->judge(link, *failed);
                                       self->pump(link);
                                   });
        }
        if (!link->receiving && !link->outstanding.empty() && link->outstanding.front().sent) {
            link->receiving = true;
            p2p::PeerChannel::Receive order;
            order.digest = link->outstanding.front().digest;
            order.reply_by = link->stream_at + link->deadlines->reply;
            order.data = link->deadlines->data;
            // The engine checks every copy against its digest before it
            // writes a byte (and bans a peer whose copy fails), so the link
            // spares its own pass over the bytes.
            order.check_digest = false;
            order.in_order = true;
            order.on_announced = [link](std::uint64_t, Clock::time_point) {
                std::lock_guard l(link->mu);
                link->current = 0;
            };
            order.on_bytes = [link](std::uint64_t n, Clock::time_point) {
                std::lock_guard l(link->mu);
                link->current += n;
            };
            fetch_started(*service);
            link->channel->receive(std::move(order),
                                   [self = shared_from_this(), link, generation](p2p::PeerAttempt got) {
                                       fetch_ended(*self->service);
                                       link->receiving = false;
                                       if (generation != link->generation) return self->pump(link);
                                       self->answered(link, std::move(got));
                                   });
        }
    }

    // On the I/O thread: an answer on the link.
    void answered(const std::shared_ptr<Link>& link, p2p::PeerAttempt got) {
        const auto now = Clock::now();
        const auto& peer = link->peer.peer;
        if (got.outcome == PeerOutcome::Delivered) {
            Clock::time_point since;
            {
                std::lock_guard link_lock(link->mu);
                since = link->stream_at;
            }
            record(peer, Effect::Proof, got.bytes.size(), now - since);
        }
        if (link->ended) return;
        if (got.outcome != PeerOutcome::Delivered && got.outcome != PeerOutcome::NoChunk) return judge(link, got);
        std::lock_guard lock(mu);
        link->used = true;
        link->idle_before = false;
        link->retried = false;
        Item item;
        {
            std::lock_guard link_lock(link->mu);
            link->stream_at = now;
            item = std::move(link->outstanding.front());
            link->outstanding.pop_front();
            link->answered += item.length;
            link->current = 0;
            if (link->outstanding.empty()) link->idle_since = now;
        }
        const bool claimed = plan.claimant(item.digest) == link->id;
        if (got.outcome == PeerOutcome::Delivered) {
            if (item.chunk && !item.chunk->settled()) {
                deliver(item.chunk, std::move(got.bytes), peer);
                item.chunk->link.reset();
                searching.erase(item.chunk);
            } else if (claimed) {
                std::lock_guard link_lock(link->mu);
                link->ready.emplace(item.digest, std::move(got.bytes));
                ++held_ready;
                most_ready = std::max(most_ready, held_ready);
            }
        } else {
            // An answer: the chunk goes on to its other sources at once.
            if (claimed) plan.release(item.digest);
            if (item.chunk && item.chunk->link == link) {
                item.chunk->link.reset();
                wake(item.chunk);
            }
        }
        wake_all();
        net::post(*io, [self = shared_from_this(), link] { self->pump(link); });
    }

    // On the I/O thread, not under the run's lock: what went wrong on the
    // link. It goes on only when a connection that sat idle turns out closed
    // by the peer's server, once; otherwise what came of it goes into the
    // record of the peer and the link ends.
    void judge(const std::shared_ptr<Link>& link, const p2p::PeerAttempt& got) {
        if (link->ended) return;
        if (got.outcome == PeerOutcome::Failed && link->idle_before && !link->retried && !ended) {
            link->retried = true;
            link->channel->close();
            {
                std::lock_guard link_lock(link->mu);
                for (auto it = link->outstanding.rbegin(); it != link->outstanding.rend(); ++it) {
                    it->sent = false;
                    link->queue.push_front(std::move(*it));
                }
                link->outstanding.clear();
                link->current = 0;
            }
            return pump(link);
        }
        std::uint64_t partial = 0;
        Clock::time_point since;
        {
            std::lock_guard link_lock(link->mu);
            partial = link->current;
            since = link->stream_at;
        }
        const auto& peer = link->peer.peer;
        const auto effect = effect_of(got.outcome, link->dropped && !ended && !stopping());
        switch (effect) {
            case Effect::Ban:
            case Effect::Rest:
                log::debug(kTarget, "Peer {} failed on a kept connection: {}", peer.peer_id, got.error);
                break;
            case Effect::Nothing:
                if (got.outcome != PeerOutcome::Cancelled)
                    log::debug(kTarget, "Peer {} did not take a kept connection: {}", peer.peer_id, got.error);
                break;
            default: break;
        }
        record(peer, effect, partial, Clock::now() - since);
        std::lock_guard lock(mu);
        end_link(link);
    }

    // A link that a chunk stopped waiting for and that is behind the host:
    // it goes, from the I/O thread.
    void drop(const std::shared_ptr<Link>& link) {
        link->dropped = true;
        net::post(*io, [self = shared_from_this(), link] {
            if (link->channel) link->channel->close();
            self->pump(link);
        });
    }
};

// The engine's side of one chunk's search.
class ChunkFetch final : public PeerFetch {
public:
    ChunkFetch(std::shared_ptr<Run> run, std::shared_ptr<Chunk> chunk) : run_(std::move(run)), chunk_(std::move(chunk)) {}

    ~ChunkFetch() override {
        std::shared_ptr<Link> drop;
        {
            std::lock_guard lock(run_->mu);
            chunk_->abandoned = true;
            // A chunk that stopped waiting for its link without its bytes:
            // when the link is behind the download host, its connection goes,
            // and with it what it asked ahead; the chunks still waiting for it
            // go on to their other sources at once.
            if (auto link = std::move(chunk_->link); link && chunk_->state.load() != State::Delivered) {
                std::lock_guard link_lock(link->mu);
                const auto host_rate = run_->host ? run_->host->rate() : std::nullopt;
                if (link_behind(link->slow, link->current, Clock::now() - link->stream_at, host_rate,
                                run_->knobs.hedge_budget))
                    drop = link;
            }
            run_->wake_all();
        }
        // What is under way for this chunk alone stops.
        net::post(*run_->io, [run = run_, chunk = chunk_] {
            std::shared_ptr<p2p::RoadFetchHandle> ask;
            {
                std::lock_guard lock(run->mu);
                ask = chunk->ask;
            }
            if (ask) ask->cancel();
        });
        if (drop) run_->drop(drop);
        // Peers that delivered, even after the host, are worth waiting for.
        run_->note_outcome(!refused_ && chunk_->state.load() == State::Delivered);
    }

    std::chrono::milliseconds patience() const override {
        return std::chrono::milliseconds(chunk_->patience_ms.load());
    }

    PeerProgress progress() const override {
        std::lock_guard lock(run_->mu);
        PeerProgress p;
        if (chunk_->link) return link_progress(*chunk_->link);
        if (!chunk_->asking) return p;
        p.active = true;
        p.since = chunk_->asking->since;
        p.bytes = chunk_->asking->bytes.load();
        p.size = chunk_->length;
        p.budget = run_->knobs.hedge_budget;
        return p;
    }

    State wait_for(std::chrono::milliseconds limit) override {
        std::unique_lock lock(chunk_->wait_mu);
        chunk_->changed.wait_for(lock, limit, [&] { return chunk_->state.load() != State::Pending; });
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
    // The chunk behind those asked of the link before it: the stream from
    // the start of the wait to the chunk's end, at the link's pace.
    PeerProgress link_progress(const Link& link) const {
        std::lock_guard link_lock(link.mu);
        const std::uint64_t current = link.current;
        const std::uint64_t at = link.answered + current;
        std::uint64_t left = 0;
        bool found = false, first = true;
        for (const auto* items : {&link.outstanding, &link.queue}) {
            for (const auto& i : *items) {
                if (found) break;
                std::uint64_t length = i.length;
                if (first && items == &link.outstanding) length -= std::min(length, current);
                first = false;
                left += length;
                found = i.digest == chunk_->task.hash;
            }
        }
        PeerProgress p;
        p.active = true;
        p.since = chunk_->link_since;
        p.bytes = at - std::min(at, chunk_->link_base);
        p.size = p.bytes + left;
        p.own_size = std::max<std::uint64_t>(1, chunk_->length);
        p.budget = run_->knobs.hedge_budget;
        return p;
    }

    std::shared_ptr<Run> run_;
    std::shared_ptr<Chunk> chunk_;
    bool refused_ = false;
    std::uint64_t size_ = 0;
};

class PeerSwarm final : public PeerSource {
public:
    explicit PeerSwarm(std::shared_ptr<p2p::P2pService> service) : run_(std::make_shared<Run>(std::move(service))) {
        run_->start();
    }

    ~PeerSwarm() override {
        run_->finish();
        if (run_->directory) {
            const auto counts = run_->directory->counts();
            log::debug(kTarget, "Peers were asked for {} chunks; {} coordinator queries for {} lookups ({} waited, {} "
                       "without an answer)",
                       run_->chunks, counts.queries, counts.lookups, counts.waited, counts.without_answer);
            run_->directory.reset();
        }
    }

    void begin(const std::vector<ChunkTask>& tasks, std::shared_ptr<const HostPace> host) override {
        std::lock_guard lock(begin_mu_);
        if (run_->directory) return;
        std::vector<std::string> files;
        files.reserve(tasks.size());
        for (const auto& t : tasks) files.push_back(t.file);  // the directory keeps each once
        run_->host = std::move(host);
        {
            std::lock_guard run_lock(run_->mu);
            run_->plan.add(tasks);
        }
        auto& service = *run_->service;
        run_->directory = std::make_unique<p2p::PeerDirectory>(service.coordinator, service.own_peer_id,
                                                               std::move(files), p2p::PeerDirectory::Settings{});
    }

    std::unique_ptr<PeerFetch> start(const ChunkTask& task) override {
        // A chunk begun is asked ahead no more, from before its search can
        // take the link's claim on it (else a link could ask it a second
        // time and hold the copy for no one); one that goes without peers
        // lets go of what a link asked or holds ahead for it.
        begin({task}, nullptr);  // a chunk without a run's plan (a lone fetch) makes its own
        {
            std::lock_guard lock(run_->mu);
            run_->plan.begin(task.hash);
        }
        auto fetch = begin_chunk(task);
        if (!fetch) {
            std::lock_guard lock(run_->mu);
            if (auto owner = run_->plan.claimant(task.hash)) {
                for (auto& [key, link] : run_->links)
                    if (link->id == *owner) {
                        std::lock_guard link_lock(link->mu);
                        if (link->ready.erase(task.hash)) --run_->held_ready;
                    }
                run_->plan.release(task.hash);
            }
        }
        return fetch;
    }

    void record_server_bytes(std::uint64_t bytes) override {
        run_->service->stats->total_downloaded_from_server.fetch_add(bytes);
    }

    std::pair<double, double> contribution() const override {
        return run_->service->stats->contribution_percentages();
    }

    SwarmReport report() const {
        SwarmReport r;
        {
            std::lock_guard lock(run_->mu);
            r.chunks = run_->chunks;
            r.links = run_->links_opened;
            r.asked_ahead = run_->asked_ahead;
            r.most_held_ahead = run_->most_ready;
            r.held_ahead = run_->held_ready;
        }
        if (run_->directory) r.coordinator = run_->directory->counts();
        return r;
    }

private:
    std::unique_ptr<PeerFetch> begin_chunk(const ChunkTask& task) {
        auto& service = *run_->service;
        // Read again for every chunk: a service that lost its registration (a
        // stop, the kill switch) sends the following chunks to the download host.
        const auto own_peer_id = service.own_peer_id->get();
        if (!own_peer_id || run_->stopping()) return nullptr;
        auto chunk = std::make_shared<Chunk>();
        chunk->task = task;
        chunk->length = chunk_length(task);
        chunk->own_peer_id = *own_peer_id;
        chunk->began = Clock::now();
        // A chunk received ahead is taken at once.
        {
            std::lock_guard lock(run_->mu);
            if (auto owner = run_->plan.claimant(task.hash)) {
                for (auto& [key, link] : run_->links) {
                    if (link->id != *owner) continue;
                    std::lock_guard link_lock(link->mu);
                    auto r = link->ready.find(task.hash);
                    if (r == link->ready.end()) break;
                    chunk->bytes = std::move(r->second);
                    chunk->from = link->peer.peer;
                    chunk->state = State::Delivered;
                    link->ready.erase(r);
                    --run_->held_ready;
                    run_->plan.release(task.hash);
                    ++run_->chunks;
                    return std::make_unique<ChunkFetch>(run_, chunk);
                }
            }
        }
        auto listed = run_->directory->peers_for(task.file, run_->knobs.coordinator_wait);
        if (!listed) return nullptr;
        std::erase_if(*listed, [&](const PeerQueryResult& p) {
            return p.peer_id == *own_peer_id || service.tracker->is_peer_bad(p.peer_id, p.ip);
        });
        if (listed->empty()) return nullptr;

        auto candidates = run_->candidates(*listed);
        const auto& k = run_->knobs;
        {
            std::lock_guard lock(run_->mu);
            auto [first, strangers] = run_->arranged(std::move(candidates));
            if (first.empty() && strangers.empty()) return nullptr;
            // With a proven peer to ask, only its deadlines bound the wait:
            // its pace against the host's decides when the host is asked too.
            const auto& d = run_->settings.timeouts.direct;
            const auto guard = d.connect + d.reply + d.data;
            chunk->patience_ms = first.empty() ? 0 : guard.count();
            if (first.empty()) {
                chunk->strangers = true;
                chunk->patience_ms =
                    (run_->quiet.quiet(service.now()) ? std::chrono::milliseconds(0) : k.stranger_patience).count();
            }
            chunk->peers = std::move(*listed);
            ++run_->chunks;
        }
        net::post(*run_->io, [run = run_, chunk] { run->first_step(chunk); });
        return std::make_unique<ChunkFetch>(run_, chunk);
    }

    std::shared_ptr<Run> run_;
    std::mutex begin_mu_;
};

}  // namespace

std::shared_ptr<PeerSource> peer_swarm_for(const std::shared_ptr<p2p::P2pService>& service) {
    if (!service) return nullptr;
    return std::make_shared<PeerSwarm>(service);
}

SwarmReport report_of(const PeerSource& source) {
    if (auto* ours = dynamic_cast<const PeerSwarm*>(&source)) return ours->report();
    return {};
}

}  // namespace cvx::services::install::sources

#include "commands/download/peer_fetch.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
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

struct Chunk;

// A chunk a link asks its peer for.
struct Item {
    std::string digest;
    std::string file;
    std::uint64_t length = 0;
    std::shared_ptr<Chunk> chunk;  // the chunk waiting for it; none: asked ahead
};

// A connection kept to a proven peer for the run, on a thread of its own: the
// chunks that wait for the peer, and the next chunks of the run's plan that
// the peer holds, asked ahead while the peer keeps at least the download
// host's pace. Guarded by its run's lock.
struct Link {
    Candidate peer;
    std::deque<Item> queue;        // to ask for: chunks waited for first, then those asked ahead
    std::deque<Item> outstanding;  // asked for, answered in this order
    // Received ahead of the chunk that needs them, until a worker takes them.
    std::unordered_map<std::string, std::string> ready;
    std::string own_peer_id;  // for the relay's address
    bool over = false;  // its thread ends: nothing more is asked of it
    bool slow = true;   // below the pace that asking ahead needs
    // Bytes of the items answered so far, and of the answer under way: how
    // far the peer has come down the stream of chunks asked.
    std::uint64_t answered = 0;
    p2p::TransferProgress current;
    Clock::time_point stream_at{};  // when the answer under way could begin
    // Ends the connection early: the peer fell behind the host and nothing
    // needs it any more.
    CancellationSignal drop;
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
    // The link the chunk waits for, with where down its stream the wait
    // began and when.
    std::shared_ptr<Link> link;
    std::uint64_t link_base = 0;
    Clock::time_point link_since{};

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

    // The run's chunks in the order the engine takes them (one per digest),
    // which of them it has begun, and the first it has not.
    std::vector<ChunkTask> plan;
    std::unordered_map<std::string, std::size_t> plan_pos;
    std::vector<char> started;
    std::size_t frontier = 0;
    // Links to proven peers by key, and the chunks asked ahead (and not yet
    // waited for) by the link that asks them.
    std::unordered_map<std::string, std::shared_ptr<Link>> links;
    std::unordered_map<std::string, std::shared_ptr<Link>> claims;
    std::size_t held_ready = 0;  // chunks received ahead and not yet taken
    std::size_t links_opened = 0;
    std::size_t asked_ahead = 0;
    std::size_t most_ready = 0;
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

    // Whether the peer may be asked ahead: it has delivered before, at a
    // pace no lower than the download host's in this run (or, before the
    // host's is known, one that finishes a chunk within the hedge budget, so
    // that its chunks never need the host). Not under the run's lock.
    bool fast_enough(const PeerQueryResult& p) {
        auto& tracker = *service->tracker;
        if (tracker.is_peer_bad(p.peer_id, p.ip)) return false;
        const auto pace = tracker.pace(p.peer_id, p.ip);
        if (!pace) return false;
        const auto host_rate = host ? host->rate() : std::nullopt;
        const double budget = std::max(1e-3, std::chrono::duration<double>(timeouts.hedge_budget).count());
        const double floor = host_rate ? *host_rate : static_cast<double>(services::install::kChunkSize) / budget;
        return pace->bytes_per_second >= floor;
    }

    // Under the lock: the next chunks of the plan that the link's peer
    // holds, not begun by the engine nor asked of another link, as far as
    // the run's bound on chunks asked ahead and the link's window allow.
    void fill_ahead(const std::shared_ptr<Link>& link) {
        while (frontier < started.size() && started[frontier]) ++frontier;
        const std::size_t held = link->queue.size() + link->outstanding.size();
        std::size_t room = std::min(kMostAhead - std::min(kMostAhead, claims.size()),
                                    kLinkWindow - std::min(kLinkWindow, held));
        const auto& p = link->peer.peer;
        for (std::size_t pos = frontier; room > 0 && pos < plan.size() && pos < frontier + kLookAhead; ++pos) {
            if (started[pos]) continue;
            const auto& task = plan[pos];
            if (claims.count(task.hash) || !directory->lists(task.file, p.peer_id, p.ip)) continue;
            claims.emplace(task.hash, link);
            link->queue.push_back(Item{task.hash, task.file, chunk_length(task), nullptr});
            ++asked_ahead;
            --room;
        }
    }

    // Under the lock: the chunk waits for the link from now on (or takes at
    // once what the link received ahead for it).
    void want(const std::shared_ptr<Chunk>& chunk, const std::shared_ptr<Link>& link) {
        const std::string& digest = chunk->task.hash;
        if (auto c = claims.find(digest); c != claims.end() && c->second == link) claims.erase(c);
        if (auto r = link->ready.find(digest); r != link->ready.end()) {
            chunk->bytes = std::move(r->second);
            link->ready.erase(r);
            --held_ready;
            chunk->from = link->peer.peer;
            chunk->state = State::Delivered;
            changed();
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
        chunk->link_base = link->answered + link->current.bytes();
        chunk->link_since = Clock::now();
        changed();
    }

    // Under the lock: the run's link to the peer, made when its address has
    // a connection to spare; none otherwise.
    std::shared_ptr<Link> link_for(const Candidate& c, const std::string& own_peer_id) {
        if (auto it = links.find(c.key); it != links.end() && !it->second->over) return it->second;
        if (!has_room(c.address)) return nullptr;
        auto link = std::make_shared<Link>();
        link->peer = c;
        link->own_peer_id = own_peer_id;
        ++connections[c.address];
        links[c.key] = link;
        if (!threads.start([this, link] { drive(link); })) {
            links.erase(c.key);
            if (--connections[c.address] == 0) connections.erase(c.address);
            return nullptr;
        }
        ++links_opened;
        return link;
    }

    // Under the lock: the link asks nothing more; what waited for it goes on
    // to other sources at once, and what it received ahead is let go.
    void end_link(const std::shared_ptr<Link>& link) {
        link->over = true;
        for (auto* items : {&link->queue, &link->outstanding})
            for (auto& i : *items)
                if (i.chunk && i.chunk->link == link) i.chunk->link.reset();
        link->queue.clear();
        link->outstanding.clear();
        std::erase_if(claims, [&](const auto& c) { return c.second == link; });
        held_ready -= link->ready.size();
        link->ready.clear();
        if (auto it = links.find(link->peer.key); it != links.end() && it->second == link) links.erase(it);
        if (--connections[link->peer.address] == 0) connections.erase(link->peer.address);
        changed();
    }

    // Directly, then through the relay when the direct road fails without
    // an answer from the peer; the deadlines of the road taken.
    std::optional<p2p::PeerAttempt> connect(p2p::PeerConnection& connection, const Link& link,
                                            const p2p::PhaseDeadlines*& deadlines) {
        const auto& peer = link.peer.peer;
        const std::string direct = p2p::direct_peer_address(peer.ip, peer.port);
        auto failed = connection.open(direct, timeouts.direct.connect);
        if (!failed) {
            deadlines = &timeouts.direct;
            return std::nullopt;
        }
        if (failed->outcome == PeerOutcome::Busy || failed->outcome == PeerOutcome::Cancelled) return failed;
        log::debug(kTarget, "Direct connection to {} failed: {} -- trying relay", direct, failed->error);
        const std::string relayed = p2p::relay_peer_address(settings.relay_address, peer.peer_id, link.own_peer_id);
        auto relay_failed = connection.open(relayed, timeouts.relay.connect);
        if (!relay_failed) {
            deadlines = &timeouts.relay;
            return std::nullopt;
        }
        if (failed->outcome == PeerOutcome::TimedOut && relay_failed->outcome != PeerOutcome::Busy &&
            relay_failed->outcome != PeerOutcome::Cancelled)
            relay_failed->outcome = PeerOutcome::TimedOut;
        return relay_failed;
    }

    // A link's connection, on a thread of its own: requests go out as chunks
    // wait for the peer or may be asked ahead, and the answers are handed to
    // the chunks waiting for them or kept until one does. It ends with the
    // run, the service, a failure of the peer, when dropped, or after a
    // while without work (before the peer's server closes an idle
    // connection).
    void drive(const std::shared_ptr<Link>& link) {
        EitherSignal stop{&link->drop, &over, service->shutdown.get()};
        p2p::AttemptOptions options;
        options.names = settings.names.get();
        options.ca_file = settings.ca_file;
        p2p::PeerConnection connection(stop.get(), options);
        const PeerQueryResult peer = link->peer.peer;
        auto& tracker = *service->tracker;
        const p2p::PhaseDeadlines* deadlines = &timeouts.direct;
        bool used = false;         // the connection has answered before
        bool idle_before = false;  // and sat idle before the request under way
        bool retried = false;      // it was made anew for that request
        Clock::time_point stream_at{};  // when the answer under way could begin
        Clock::time_point idle_since = Clock::now();

        // What went wrong: the link goes on (true) only when a connection
        // that sat idle turns out closed by the peer's server, once.
        auto judge = [&](const p2p::PeerAttempt& got, std::unique_lock<std::mutex>& lock) {
            if (got.outcome == PeerOutcome::Failed && idle_before && !retried) {
                retried = true;
                connection.close();
                for (auto it = link->outstanding.rbegin(); it != link->outstanding.rend(); ++it)
                    link->queue.push_front(std::move(*it));
                link->outstanding.clear();
                link->current.reset();
                return true;
            }
            const std::uint64_t partial = link->current.bytes();
            lock.unlock();
            switch (got.outcome) {
                case PeerOutcome::Cancelled:
                    if (link->drop.raised() && !over.raised() && !service->shutdown->raised())
                        tracker.record_pace(peer.peer_id, peer.ip, partial, Clock::now() - stream_at);
                    break;
                case PeerOutcome::WrongChunk:
                    log::debug(kTarget, "Peer {} failed on a kept connection: {}", peer.peer_id, got.error);
                    tracker.ban(peer.peer_id, peer.ip, "it sent another chunk than the one asked for");
                    break;
                case PeerOutcome::Busy:
                case PeerOutcome::NoChunk:
                    log::debug(kTarget, "Peer {} did not take a kept connection: {}", peer.peer_id, got.error);
                    break;
                default:
                    log::debug(kTarget, "Peer {} failed on a kept connection: {}", peer.peer_id, got.error);
                    tracker.record_peer_failure(peer.peer_id, peer.ip);
                    break;
            }
            lock.lock();
            return false;
        };

        std::unique_lock lock(mu);
        for (;;) {
            if (over.raised() || link->drop.raised()) break;
            lock.unlock();
            const bool fast = fast_enough(peer);
            // A copy the engine refused bans the address: nothing more of it
            // is taken, nor kept.
            const bool banned = tracker.is_banned(peer.ip);
            lock.lock();
            if (over.raised() || link->drop.raised() || banned) break;
            link->slow = !fast;
            if (fast) fill_ahead(link);
            if (link->queue.empty() && link->outstanding.empty()) {
                if (Clock::now() - idle_since >= kLinkIdle) break;
                const auto seen = changes;
                cv.wait_until(lock, idle_since + kLinkIdle,
                              [&] { return changes != seen || over.raised() || link->drop.raised(); });
                continue;
            }
            if (!connection.is_open()) {
                lock.unlock();
                auto failed = connect(connection, *link, deadlines);
                lock.lock();
                if (failed) {
                    idle_before = false;
                    judge(*failed, lock);
                    break;
                }
                used = false;
                idle_before = false;
            }
            // Requests of up to 64 digests of one file, while the window has room.
            std::optional<p2p::PeerAttempt> failed;
            while (!failed && !link->queue.empty() && link->outstanding.size() < kLinkWindow) {
                const bool was_idle = link->outstanding.empty();
                const std::string file = link->queue.front().file;
                std::vector<std::string> digests;
                while (!link->queue.empty() && link->queue.front().file == file &&
                       digests.size() < kDigestsPerRequest && link->outstanding.size() < kLinkWindow) {
                    digests.push_back(link->queue.front().digest);
                    link->outstanding.push_back(std::move(link->queue.front()));
                    link->queue.pop_front();
                }
                lock.unlock();
                failed = connection.request(file, digests, deadlines->reply);
                lock.lock();
                if (was_idle) {
                    stream_at = Clock::now();
                    link->stream_at = stream_at;
                    idle_before = used;
                }
            }
            if (failed) {
                if (judge(*failed, lock)) continue;
                break;
            }
            const std::string digest = link->outstanding.front().digest;
            lock.unlock();
            p2p::PeerAttempt got;
            {
                PeerFetchInProgress counted(*service->peer_count);
                // The engine checks every copy against its digest before
                // it writes a byte (and bans a peer whose copy fails), so
                // the link spares its own pass over the bytes.
                got = connection.receive(digest, stream_at + deadlines->reply, deadlines->data, &link->current,
                                         false);
            }
            const auto now = Clock::now();
            if (got.outcome == PeerOutcome::Delivered)
                tracker.record_peer_success(peer.peer_id, peer.ip, got.bytes.size(), now - stream_at);
            lock.lock();
            if (got.outcome != PeerOutcome::Delivered && got.outcome != PeerOutcome::NoChunk) {
                if (judge(got, lock)) continue;
                break;
            }
            used = true;
            idle_before = false;
            retried = false;
            stream_at = now;
            link->stream_at = now;
            Item item = std::move(link->outstanding.front());
            link->outstanding.pop_front();
            link->answered += item.length;
            link->current.reset();
            const bool claimed = [&] {
                auto c = claims.find(item.digest);
                return c != claims.end() && c->second == link;
            }();
            if (got.outcome == PeerOutcome::Delivered) {
                if (item.chunk && !item.chunk->settled()) {
                    item.chunk->bytes = std::move(got.bytes);
                    item.chunk->from = peer;
                    item.chunk->state = State::Delivered;
                } else if (claimed) {
                    link->ready.emplace(item.digest, std::move(got.bytes));
                    ++held_ready;
                    most_ready = std::max(most_ready, held_ready);
                }
            } else {
                // An answer: the chunk goes on to its other sources at once.
                if (claimed) claims.erase(item.digest);
                if (item.chunk && item.chunk->link == link) item.chunk->link.reset();
            }
            if (link->outstanding.empty()) idle_since = now;
            changed();
        }
        end_link(link);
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
        // Waits while the chunk waits for a link; false when the search is over.
        auto wait_for_link = [&](std::unique_lock<std::mutex>& lock, const std::shared_ptr<Link>& link) {
            cv.wait(lock, [&] { return chunk->settled() || chunk->link != link || over.raised(); });
            return !chunk->settled() && !over.raised();
        };
        {
            // A chunk asked ahead is waited for from the link that asked it.
            std::unique_lock lock(mu);
            if (auto it = claims.find(chunk->task.hash); it != claims.end() && !chunk->settled()) {
                const auto link = it->second;
                chunk->asked.insert(link->peer.key);
                ++chunk->proven_asked;
                want(chunk, link);
                if (!wait_for_link(lock, link)) return;
            }
        }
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
                const bool linked = !c.retest && links.count(c.key) && !links.at(c.key)->over;
                if (linked || has_room(c.address)) {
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
                // A proven peer is asked over the run's kept connection to
                // it; one due to be measured again, on a connection of its own.
                if (!c.retest) {
                    if (auto link = link_for(c, chunk->own_peer_id)) {
                        chunk->asked.insert(c.key);
                        ++chunk->proven_asked;
                        chunk->asking.reset();
                        want(chunk, link);
                        if (!wait_for_link(lock, link)) return;
                        continue;
                    }
                }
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
        std::shared_ptr<Link> drop;
        {
            std::lock_guard lock(run_->mu);
            chunk_->abandoned = true;
            // A chunk that stopped waiting for its link without its bytes:
            // when the link is behind the download host (slower than the
            // host's pace since its answer under way could begin), its
            // connection goes, and with it what it asked ahead; the chunks
            // still waiting for it go on to their other sources at once.
            if (auto link = std::move(chunk_->link); link && chunk_->state.load() != State::Delivered) {
                bool behind = link->slow;
                const std::chrono::duration<double> elapsed = Clock::now() - link->stream_at;
                if (!behind && elapsed >= run_->timeouts.hedge_budget) {
                    const auto host_rate = run_->host ? run_->host->rate() : std::nullopt;
                    const double rate = static_cast<double>(link->current.bytes()) / elapsed.count();
                    behind = !host_rate || rate < *host_rate;
                }
                if (behind) drop = link;
            }
            run_->changed();
        }
        chunk_->stop.raise();
        if (drop) drop->drop.raise();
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
    // The chunk behind those asked of the link before it: the stream from
    // the start of the wait to the chunk's end, at the link's pace.
    PeerProgress link_progress(const Link& link) const {
        const std::uint64_t current = link.current.bytes();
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
        p.budget = run_->timeouts.hedge_budget;
        return p;
    }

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
        {
            std::lock_guard run_lock(run_->mu);
            for (const auto& t : tasks)
                if (run_->plan_pos.emplace(t.hash, run_->plan.size()).second) run_->plan.push_back(t);
            run_->started.assign(run_->plan.size(), 0);
        }
        auto& service = *run_->service;
        run_->directory = std::make_unique<p2p::PeerDirectory>(service.coordinator, service.own_peer_id,
                                                               std::move(files), directory_settings());
    }

    std::unique_ptr<PeerFetch> start(const ChunkTask& task) override {
        // A chunk begun is asked ahead no more, from before its search can
        // take the link's claim on it (else a link could ask it a second
        // time and hold the copy for no one); one that goes without peers
        // lets go of what a link asked or holds ahead for it.
        begin({task}, nullptr);  // a chunk without a run's plan (a lone fetch) makes its own
        {
            std::lock_guard lock(run_->mu);
            if (auto pos = run_->plan_pos.find(task.hash); pos != run_->plan_pos.end())
                run_->started[pos->second] = 1;
        }
        auto fetch = begin_chunk(task);
        std::lock_guard lock(run_->mu);
        if (!fetch) {
            if (auto c = run_->claims.find(task.hash); c != run_->claims.end()) {
                if (c->second->ready.erase(task.hash)) --run_->held_ready;
                run_->claims.erase(c);
            }
        }
        return fetch;
    }

    std::unique_ptr<PeerFetch> begin_chunk(const ChunkTask& task) {
        auto& service = *run_->service;
        // Read again for every chunk: a service that lost its registration (a
        // stop, the kill switch) sends the following chunks to the download host.
        const auto own_peer_id = service.own_peer_id->get();
        if (!own_peer_id) return nullptr;
        // A chunk received ahead is taken at once.
        {
            std::lock_guard lock(run_->mu);
            if (auto c = run_->claims.find(task.hash); c != run_->claims.end()) {
                const auto link = c->second;
                if (auto r = link->ready.find(task.hash); r != link->ready.end()) {
                    auto chunk = std::make_shared<Chunk>();
                    chunk->task = task;
                    chunk->length = chunk_length(task);
                    chunk->own_peer_id = *own_peer_id;
                    chunk->began = Clock::now();
                    chunk->bytes = std::move(r->second);
                    chunk->from = link->peer.peer;
                    chunk->state = State::Delivered;
                    link->ready.erase(r);
                    --run_->held_ready;
                    run_->claims.erase(c);
                    ++run_->chunks;
                    run_->changed();
                    return std::make_unique<ChunkFetch>(run_, chunk);
                }
            }
        }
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
            r.links = run_->links_opened;
            r.asked_ahead = run_->asked_ahead;
            r.most_held_ahead = run_->most_ready;
            r.held_ahead = run_->held_ready;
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

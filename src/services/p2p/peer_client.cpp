// The peer client's blocking calls: each runs the connection's operations
// (peer_channel.hpp) on a small event loop of its own on the calling thread,
// so a call blocks that thread only, and every wait is bounded by its
// phase's deadline and the caller's signal.
#include "services/p2p/peer_client.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "services/p2p/coordinator.hpp"
#include "services/p2p/peer_channel.hpp"

namespace cvx::p2p {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// A limit too long for the clock becomes time_point::max(), in effect no deadline.
Clock::time_point deadline_after(std::chrono::milliseconds limit) {
    const auto now = Clock::now();
    // The time left on the clock is brought down to milliseconds, instead of the limit being
    // raised to the clock's finer unit, where a limit such as milliseconds::max() would overflow
    // in the comparison itself. The cast rounds down, so any limit that passes fits the addition
    // below.
    if (limit >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
        return Clock::time_point::max();
    return now + limit;
}

// The colon and the percent sign (an IPv6 zone, as in "fe80::1%eth0") count only inside brackets;
// outside them a colon starts the port, and a percent sign gets the address refused, which
// direct_peer_address relies on.
bool host_char(char c, bool bracketed) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    if (c == '.' || c == '-' || c == '_') return true;
    return bracketed && (c == ':' || c == '%');
}

}  // namespace

Result<WsAddress> parse_ws_address(std::string_view address) {
    auto invalid = [&] { return err(fmt::format("invalid WebSocket address \"{}\"", address)); };
    WsAddress out;
    std::string_view rest;
    if (address.starts_with("ws://")) {
        rest = address.substr(5);
    } else if (address.starts_with("wss://")) {
        out.tls = true;
        rest = address.substr(6);
    } else {
        return invalid();
    }
    // The authority ends at the first of these three, so a query may follow the host with no path
    // between. A user name is not split off: its "@" stays in the host or the port text and fails
    // the checks there.
    const auto cut = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, cut);
    std::string_view target = cut == std::string_view::npos ? std::string_view() : rest.substr(cut);
    // A fragment is dropped, not refused; without a "#" find() gives npos and the target stays
    // whole.
    target = target.substr(0, target.find('#'));

    bool bracketed = false;
    std::string_view host, port_text;
    bool port_given = false;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return invalid();
        bracketed = true;
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        // After the closing bracket comes either nothing or a colon with the port; "[::1]80" is
        // refused.
        if (!after.empty()) {
            if (after[0] != ':') return invalid();
            port_given = true;
            port_text = after.substr(1);
        }
    } else {
        // The first colon ends the host, so an IPv6 address without brackets cannot pass: "::1"
        // leaves an empty host, and "fe80::1" leaves the port text ":1", which is no number.
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port_given = true;
            port_text = authority.substr(colon + 1);
        }
    }
    if (host.empty()) return invalid();
    for (char c : host)
        if (!host_char(c, bracketed)) return invalid();
    // The character check alone would let "[abc]" through; the brackets promise an IPv6 address,
    // so the text must also parse as one.
    if (bracketed) {
        error_code ec;
        net::ip::make_address_v6(std::string(host), ec);
        if (ec) return invalid();
    }
    out.host = std::string(host);

    if (port_given) {
        // Five digits at most keep the value at or below 99999, so the sum below cannot overflow
        // before the range check. A colon with nothing after it is refused, not read as the
        // default port.
        if (port_text.empty() || port_text.size() > 5) return invalid();
        unsigned value = 0;
        for (char c : port_text) {
            if (c < '0' || c > '9') return invalid();
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value == 0 || value > 65535) return invalid();
        out.port = static_cast<std::uint16_t>(value);
    } else {
        out.port = out.tls ? 443 : 80;
    }
    // Blanks and control characters would break the request line of the upgrade. The cast matters
    // where char is signed: a byte from 0x80 up would be negative there and be taken for a control
    // character.
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return invalid();
    out.target = target.empty() || target[0] != '/' ? "/" + std::string(target) : std::string(target);
    out.host_header = bracketed ? fmt::format("[{}]:{}", out.host, out.port) : fmt::format("{}:{}", out.host, out.port);
    return out;
}

namespace {

// The system's name lookup, on whatever thread calls it.
Result<std::vector<std::string>> system_lookup(const std::string& host) {
    // The resolver needs a context to be built on, but the blocking resolve() does its work on the
    // calling thread, so this one is never run.
    net::io_context ioc;
    tcp::resolver resolver(ioc);
    error_code ec;
    auto results = resolver.resolve(host, "", ec);
    if (ec) return err(ec.message());
    std::vector<std::string> out;
    for (const auto& entry : results) out.push_back(entry.endpoint().address().to_string());
    return out;
}

Clock::time_point earliest(Clock::time_point a, std::optional<Clock::time_point> b) {
    return b ? std::min(a, *b) : a;
}

// A caller's signal, for as long as a blocking call runs its context: when
// raised, `cancel` runs on the context.
class SignalOnContext {
public:
    SignalOnContext(CancellationSignal& signal, const std::shared_ptr<net::io_context>& io, std::function<void()> cancel)
        : signal_(signal) {
        // The signal may be raised on another thread, while the channel may be touched on its
        // context's thread only, so the callback just posts `cancel`. The weak pointer keeps the
        // subscription from prolonging the context's life.
        std::weak_ptr<net::io_context> weak = io;
        id_ = signal_.subscribe([weak, cancel = std::move(cancel)] {
            if (auto context = weak.lock()) net::post(*context, cancel);
        });
    }
    ~SignalOnContext() { signal_.forget(id_); }
    SignalOnContext(const SignalOnContext&) = delete;
    SignalOnContext& operator=(const SignalOnContext&) = delete;

private:
    CancellationSignal& signal_;
    std::uint64_t id_ = 0;
};

constexpr const char* kShutdown = "Shutdown";

}  // namespace

// There is no default case, so that compilers can warn about an outcome added to the enum and not
// here; a value outside the enum reads "failed".
const char* to_string(PeerOutcome outcome) {
    switch (outcome) {
        case PeerOutcome::Delivered: return "delivered";
        case PeerOutcome::NoChunk: return "no chunk";
        case PeerOutcome::Busy: return "busy";
        case PeerOutcome::WrongChunk: return "wrong chunk";
        case PeerOutcome::TimedOut: return "timed out";
        case PeerOutcome::Unreachable: return "unreachable";
        case PeerOutcome::Failed: return "failed";
        case PeerOutcome::Cancelled: return "cancelled";
    }
    return "failed";
}

// An empty `lookup` stands for system_lookup; `keep` is how long an answer is handed out again
// before the host is looked up anew.
NameResolver::NameResolver(NameLookup lookup, std::chrono::milliseconds keep)
    : lookup_(std::move(lookup)), keep_(keep) {}

// The lookup threads use the mutex, the entries and `lookup_`, so they must end before any member
// goes. A lookup that hangs therefore holds up the destructor.
NameResolver::~NameResolver() { threads_.join_all(); }

// Built on first use, which the language makes safe from several threads at once; its destructor,
// at process exit, waits for lookups still running.
NameResolver& NameResolver::process() {
    static NameResolver resolver;
    return resolver;
}

// One of three things happens: the caller joins a lookup under way, gets a kept answer on its own
// thread before this returns, or starts a lookup and is called from that thread. Callers must be
// ready for `done` on either thread.
void NameResolver::resolve(const std::string& host, std::function<void(const Answer&)> done) {
    std::unique_lock lock(mu_);
    auto& entry = entries_[host];
    if (entry.pending) {
        entry.waiting.push_back(std::move(done));
        return;
    }
    // A zero `at` means no lookup has finished for this host yet. Errors are kept like addresses,
    // so a name that failed is not tried again until `keep_` has passed.
    if (entry.at != Clock::time_point{} && Clock::now() - entry.at < keep_) {
        // Copied so that `done` runs without the lock: it may call resolve() again, which would
        // deadlock on the held mutex.
        Answer kept = entry.answer;
        lock.unlock();
        done(kept);
        return;
    }
    // Set under the same lock as the check above, so that two callers cannot both start a lookup
    // for one host.
    entry.pending = true;
    entry.waiting.push_back(std::move(done));
    // Released before the start, since the failure path below locks the mutex again on this very
    // thread.
    lock.unlock();
    auto look = [this, host] {
        // Runs without the lock, so a slow name does not hold up lookups of other hosts.
        Answer answer = lookup_ ? lookup_(host) : system_lookup(host);
        std::vector<std::function<void(const Answer&)>> waiting;
        {
            std::lock_guard held(mu_);
            auto& e = entries_[host];
            e.pending = false;
            e.answer = answer;
            e.at = Clock::now();
            // Waiters are taken out together with clearing `pending`: whoever joined before is in
            // this list, and whoever comes later finds the kept answer. They are called after the
            // lock is gone.
            waiting.swap(e.waiting);
        }
        for (auto& w : waiting) w(answer);
    };
    if (!threads_.start(look)) {
        // No thread to look it up on: the connects learn so at once.
        std::vector<std::function<void(const Answer&)>> waiting;
        {
            std::lock_guard held(mu_);
            auto& e = entries_[host];
            // `at` and `answer` stay as they were, so this error is not kept and the next
            // resolve() tries to start a thread again. Callers that joined in the meantime are
            // told as well.
            e.pending = false;
            waiting.swap(e.waiting);
        }
        const Answer none = err("no thread for the name lookup");
        for (auto& w : waiting) w(none);
    }
}

std::string direct_peer_address(std::string_view ip, std::uint16_t port) {
    std::string_view inner = ip;
    if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']') inner = inner.substr(1, inner.size() - 2);
    bool plain = !inner.empty();
    for (char c : inner) plain = plain && host_char(c, true);
    // Anything else is escaped whole, which leaves an address that names no
    // host: it is refused, instead of being read as another host, port or path.
    if (!plain) return fmt::format("ws://{}:{}", text::percent_encode(ip), port);
    if (inner.find(':') != std::string_view::npos) return fmt::format("ws://[{}]:{}", inner, port);
    return fmt::format("ws://{}:{}", inner, port);
}

std::string relay_peer_address(std::string_view relay_address, std::string_view target_peer_id,
                               std::string_view source_peer_id) {
    // Encoding the ids keeps a character such as "&" or "#" in one of them from ending its
    // parameter early. The relay address must carry no query of its own, as the "?" is added here.
    return fmt::format("{}?target={}&source={}", relay_address, text::percent_encode(target_peer_id),
                       text::percent_encode(source_peer_id));
}

// Chains open, request and receive, each started from the handler of the one before; a failed step
// stores its outcome and starts nothing more, which lets run() come to an end.
PeerAttempt attempt_chunk_from_peer(const std::string& address, const std::string& digest, const std::string& file,
                                    const PhaseDeadlines& deadlines, CancellationSignal& signal,
                                    const AttemptOptions& options) {
    if (signal.raised()) return {PeerOutcome::Cancelled, {}, kShutdown};
    if (options.first_bytes_by && Clock::now() >= *options.first_bytes_by)
        return {PeerOutcome::TimedOut, {}, "Connection timed out"};
    auto io = std::make_shared<net::io_context>(1);
    auto channel = std::make_shared<PeerChannel>(io, PeerChannel::Options{options.ca_file, options.names});
    // Declared after the channel and so destroyed before it: the subscription is gone before this
    // function lets go of the channel and the context.
    SignalOnContext watched(signal, io, [channel] { channel->cancel(); });
    PeerAttempt result;
    // Called as each phase starts, so time saved in one is not added to the next. With a 3 s limit
    // and `first_bytes_by` 1 s away, the phase ends after 1 s.
    auto phase = [&](std::chrono::milliseconds limit) { return earliest(deadline_after(limit), options.first_bytes_by); };
    channel->open(address, phase(deadlines.connect), [&](PeerChannel::Step failed) {
        if (failed) return void(result = std::move(*failed));
        channel->request(file, {digest}, phase(deadlines.reply), [&](PeerChannel::Step failed) {
            if (failed) return void(result = std::move(*failed));
            PeerChannel::Receive order;
            order.digest = digest;
            order.reply_by = phase(deadlines.reply);
            order.data = deadlines.data;
            order.first_bytes_by = options.first_bytes_by;
            order.check_digest = options.check_digest;
            if (auto* progress = options.progress) {
                order.on_announced = [progress](std::uint64_t, Clock::time_point) { progress->reset(); };
                order.on_bytes = [progress](std::uint64_t n, Clock::time_point) { progress->add(n); };
            }
            channel->receive(std::move(order), [&](PeerAttempt got) {
                channel->close();
                result = std::move(got);
            });
        });
    });
    // Blocks until no work is left, and the handlers run inside this call; that is why they may
    // capture this function's locals by reference.
    io->run();
    return result;
}

Result<std::string> fetch_chunk_from_peer(const std::string& address, const std::string& digest,
                                          const std::string& file, const PhaseDeadlines& deadlines,
                                          CancellationSignal& shutdown, const std::string& ca_file,
                                          NameResolver* names) {
    AttemptOptions options;
    options.ca_file = ca_file;
    options.names = names;
    auto got = attempt_chunk_from_peer(address, digest, file, deadlines, shutdown, options);
    // Only the text survives here; a caller that must tell busy from timed out needs
    // attempt_chunk_from_peer.
    if (got.outcome != PeerOutcome::Delivered) return err(std::move(got.error));
    return std::move(got.bytes);
}

PeerFetchResult fetch_chunk_with_relay_fallback(const PeerQueryResult& peer, const std::string& own_peer_id,
                                                const std::string& file, const std::string& digest,
                                                CancellationSignal& signal, const PeerClientSettings& settings,
                                                TransferProgress* progress,
                                                std::optional<Clock::time_point> first_bytes_by) {
    auto io = std::make_shared<net::io_context>(1);
    RoadFetch how;
    how.first_bytes_by = first_bytes_by;
    if (progress) {
        // The count starts over with each announcement, so bytes that came in on a direct road
        // that then broke are not added to the relay's.
        how.on_announced = [progress](std::uint64_t, Clock::time_point) { progress->reset(); };
        how.on_bytes = [progress](std::uint64_t n, Clock::time_point) { progress->add(n); };
    }
    PeerFetchResult result;
    auto fetch = fetch_over_road(io, PeerRoad(peer, own_peer_id, settings), file, digest, std::move(how),
                                 [&](PeerFetchResult r) { result = std::move(r); });
    // A signal raised before anything started makes no connection at all.
    if (signal.raised()) fetch->cancel();
    SignalOnContext watched(signal, io, [fetch] { fetch->cancel(); });
    io->run();
    return result;
}

struct PeerConnection::Impl {
    Impl(CancellationSignal& signal, const AttemptOptions& options)
        : io(std::make_shared<net::io_context>(1)),
          channel(std::make_shared<PeerChannel>(io, PeerChannel::Options{options.ca_file, options.names})),
          watched(signal, io, [c = channel] { c->cancel(); }) {
        // A signal raised before the connection was made leaves the channel cancelled, so every
        // later operation fails at once.
        if (signal.raised()) channel->cancel();
    }
    // Runs the context until the operation started by `start` has ended.
    template <class T, class Start>
    T run(Start start) {
        // For a Step this starting value is the empty optional, which means success, so it must
        // not be returned without the handler having run.
        T result{};
        start([&result](T got) { result = std::move(got); });
        // A context that ran out of work stays stopped, and run() would then return at once
        // without calling the handler; restart() clears that before every operation.
        io->restart();
        io->run();
        return result;
    }

    std::shared_ptr<net::io_context> io;
    std::shared_ptr<PeerChannel> channel;
    // Last, so it is destroyed first: the signal is unsubscribed before the channel and the
    // context go. Between operations nobody runs the context, so a cancel posted then takes effect
    // during the next one.
    SignalOnContext watched;
};

PeerConnection::PeerConnection(CancellationSignal& signal, AttemptOptions options)
    : impl_(std::make_unique<Impl>(signal, options)) {}

PeerConnection::~PeerConnection() {
    // Closing leaves handlers to run with Cancelled; poll() runs those that are ready and, unlike
    // run(), does not wait for more.
    impl_->channel->close();
    impl_->io->restart();
    impl_->io->poll();
}

bool PeerConnection::is_open() const { return impl_->channel->is_open(); }

void PeerConnection::close() {
    impl_->channel->close();
    impl_->io->restart();
    impl_->io->poll();
}

std::optional<PeerAttempt> PeerConnection::open(const std::string& address, std::chrono::milliseconds limit) {
    const auto deadline = deadline_after(limit);
    return impl_->run<PeerChannel::Step>(
        [&](auto done) { impl_->channel->open(address, deadline, std::move(done)); });
}

std::optional<PeerAttempt> PeerConnection::request(const std::string& file, const std::vector<std::string>& digests,
                                                   std::chrono::milliseconds limit) {
    const auto deadline = deadline_after(limit);
    return impl_->run<PeerChannel::Step>(
        [&](auto done) { impl_->channel->request(file, digests, deadline, std::move(done)); });
}

PeerAttempt PeerConnection::receive(const std::string& digest, Clock::time_point reply_by,
                                    std::chrono::milliseconds data, TransferProgress* progress, bool check_digest) {
    PeerChannel::Receive order;
    order.digest = digest;
    order.reply_by = reply_by;
    order.data = data;
    order.check_digest = check_digest;
    // Several digests may be outstanding on this connection, and answers are matched by order
    // alone, so a noChunk naming another digest has to count as a failure here. A lone attempt
    // leaves this off.
    order.in_order = true;
    if (progress) {
        order.on_announced = [progress](std::uint64_t, Clock::time_point) { progress->reset(); };
        order.on_bytes = [progress](std::uint64_t n, Clock::time_point) { progress->add(n); };
    }
    return impl_->run<PeerAttempt>([&](auto done) { impl_->channel->receive(std::move(order), std::move(done)); });
}

}  // namespace cvx::p2p

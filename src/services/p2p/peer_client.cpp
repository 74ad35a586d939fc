// The peer client's network side. Each attempt runs its own small event loop
// on the calling thread (a download worker), so a call blocks that worker
// only, and every wait is bounded by its phase's deadline and the service's
// shutdown signal.
#include "services/p2p/peer_client.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "services/p2p/coordinator.hpp"
#include "services/p2p/peer_message.hpp"

namespace cvx::p2p {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr const char* kTarget = "app_lib::services::p2p::peer_client";

Clock::time_point deadline_after(std::chrono::milliseconds limit) {
    const auto now = Clock::now();
    if (limit >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
        return Clock::time_point::max();
    return now + limit;
}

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
    const auto cut = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, cut);
    std::string_view target = cut == std::string_view::npos ? std::string_view() : rest.substr(cut);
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
        if (!after.empty()) {
            if (after[0] != ':') return invalid();
            port_given = true;
            port_text = after.substr(1);
        }
    } else {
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
    if (bracketed) {
        error_code ec;
        net::ip::make_address_v6(std::string(host), ec);
        if (ec) return invalid();
    }
    out.host = std::string(host);

    if (port_given) {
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
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return invalid();
    out.target = target.empty() || target[0] != '/' ? "/" + std::string(target) : std::string(target);
    out.host_header = bracketed ? fmt::format("[{}]:{}", out.host, out.port) : fmt::format("{}:{}", out.host, out.port);
    return out;
}

namespace {

// One TLS client context per trust source, made once: loading the system's
// trust store for every relay attempt would cost more than the attempt.
Result<std::shared_ptr<ssl::context>> tls_context(const std::string& ca_file) {
    static std::mutex mu;
    static std::map<std::string, std::shared_ptr<ssl::context>> contexts;
    std::lock_guard lock(mu);
    if (auto it = contexts.find(ca_file); it != contexts.end()) return it->second;
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    context->set_verify_mode(ssl::verify_peer, ec);
    if (!ec) {
        if (ca_file.empty())
            context->set_default_verify_paths(ec);
        else
            context->load_verify_file(ca_file, ec);
    }
    if (ec) return err(ec.message());
    contexts.emplace(ca_file, context);
    return context;
}

// The event loop of one attempt. A wait ends with its operation, its
// deadline or the shutdown signal, whichever comes first; on the deadline or
// the signal the operation is aborted (its socket closed) and so ends too.
class Attempt {
public:
    enum class End { Done, Deadline, Shutdown };
    using Finish = std::function<void()>;

    explicit Attempt(CancellationSignal& signal) : signal_(signal), shared_(std::make_shared<Shared>()) {
        // The signal may be raised from any thread, and after this attempt
        // has ended: the callback reaches the loop only while it exists.
        std::weak_ptr<Shared> weak = shared_;
        subscription_ = signal_.subscribe([weak] {
            if (auto shared = weak.lock())
                net::post(shared->ioc, [weak] {
                    if (auto s = weak.lock()) s->on_shutdown();
                });
        });
    }
    ~Attempt() { signal_.forget(subscription_); }
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;

    net::io_context& context() { return shared_->ioc; }
    bool shutdown_raised() const { return shared_->shutdown_seen || signal_.raised(); }

    // Hands work to this attempt's loop from another thread, also after the
    // attempt has ended (the work is then dropped unrun).
    std::function<void(std::function<void()>)> poster() const {
        std::weak_ptr<Shared> weak = shared_;
        return [weak](std::function<void()> work) {
            if (auto shared = weak.lock()) net::post(shared->ioc, std::move(work));
        };
    }

    // `start` begins the operation and hands `finish` to its completion
    // handler. A wait that does not watch the signal still notes it for the
    // next wait.
    End wait(Clock::time_point deadline, bool watch_shutdown, std::function<void()> abort,
             const std::function<void(const Finish&)>& start) {
        Shared& s = *shared_;
        if (watch_shutdown && shutdown_raised()) return End::Shutdown;
        bool done = false, expired = false, timer_pending = false;
        s.abort = std::move(abort);
        s.watching = watch_shutdown;
        net::steady_timer timer(s.ioc);
        if (deadline != Clock::time_point::max()) {
            timer_pending = true;
            timer.expires_at(deadline);
            timer.async_wait([&](const error_code& ec) {
                timer_pending = false;
                if (ec || done) return;
                expired = true;
                if (s.abort) s.abort();
            });
        }
        start([&done] { done = true; });
        s.ioc.restart();
        while (!done && s.ioc.run_one() > 0) {
        }
        timer.cancel();
        while (timer_pending && s.ioc.run_one() > 0) {
        }
        s.abort = nullptr;
        s.watching = false;
        if (watch_shutdown && s.shutdown_seen) return End::Shutdown;
        if (expired) return End::Deadline;
        return End::Done;
    }

private:
    struct Shared {
        net::io_context ioc{1};
        bool shutdown_seen = false;
        bool watching = false;
        std::function<void()> abort;

        void on_shutdown() {
            shutdown_seen = true;
            if (watching && abort) abort();
        }
    };

    CancellationSignal& signal_;
    std::shared_ptr<Shared> shared_;
    std::uint64_t subscription_ = 0;
};

// A failure of the attempt: what it was, and its text.
struct Failure {
    PeerOutcome outcome;
    std::string text;
};
using Step = std::optional<Failure>;  // none: the step went well

Failure fail(PeerOutcome outcome, std::string text) { return Failure{outcome, std::move(text)}; }

// What a receiving phase calls its outcomes.
struct ReceiveTexts {
    const char* timed_out;
    const char* closed;
    const char* wrong_kind;
};
constexpr ReceiveTexts kReplyTexts{"Response timed out", "Connection closed", "Unexpected message type"};
constexpr ReceiveTexts kDataTexts{"Data transfer timed out", "Connection closed before data", "Expected binary frame"};
constexpr const char* kConnectTimedOut = "Connection timed out";
constexpr const char* kSendTimedOut = "Send error: timed out";
constexpr const char* kShutdown = "Shutdown";

// The system's name lookup, on whatever thread calls it.
Result<std::vector<std::string>> system_lookup(const std::string& host) {
    net::io_context ioc;
    tcp::resolver resolver(ioc);
    error_code ec;
    auto results = resolver.resolve(host, "", ec);
    if (ec) return err(ec.message());
    std::vector<std::string> out;
    for (const auto& entry : results) out.push_back(entry.endpoint().address().to_string());
    return out;
}

// A lookup's outcome, shared between the resolver's thread that delivers it
// and the wait that may have given up on it.
struct Lookup {
    bool abandoned = false;  // on the attempt's loop only
    Attempt::Finish finish;
};

using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// A peer server with no slot for us closes the connection before it answers
// the upgrade: a busy peer, not a broken one.
bool closed_before_upgrade(const error_code& ec) {
    return ec == beast::http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
           ec == ssl::error::stream_truncated;
}

// The deadline of a phase that begins now: its own limit, and no later than
// the time by which the chunk's first bytes must have come.
Clock::time_point phase_deadline(std::chrono::milliseconds limit, const AttemptOptions& options) {
    auto deadline = deadline_after(limit);
    if (options.first_bytes_by) deadline = std::min(deadline, *options.first_bytes_by);
    return deadline;
}

// TCP, TLS when the address asks for it, and the WebSocket upgrade, all
// under the one connect deadline.
template <class Ws>
Step open(Attempt& attempt, Ws& ws, const WsAddress& where, Clock::time_point deadline, NameResolver& names) {
    auto& stream = beast::get_lowest_layer(ws);
    auto abort = [&] { stream.close(); };
    // `refused` is the outcome of an error the step reports.
    auto step = [&](const std::function<void(error_code&, const Attempt::Finish&)>& start,
                    std::function<void()> abort_step = nullptr,
                    PeerOutcome refused = PeerOutcome::Unreachable) -> Step {
        error_code ec = net::error::operation_aborted;
        auto end = attempt.wait(deadline, true, abort_step ? std::move(abort_step) : std::function<void()>(abort),
                                [&](const Attempt::Finish& finish) { start(ec, finish); });
        if (end == Attempt::End::Shutdown) return fail(PeerOutcome::Cancelled, kShutdown);
        if (end == Attempt::End::Deadline) return fail(PeerOutcome::TimedOut, kConnectTimedOut);
        if (ec) return fail(refused, fmt::format("WebSocket connect error: {}", ec.message()));
        return std::nullopt;
    };

    error_code literal_ec;
    const auto ip = net::ip::make_address(where.host, literal_ec);
    const bool literal = !literal_ec;
    Step failed;
    if (literal) {
        const tcp::endpoint endpoint(ip, where.port);
        failed = step([&](error_code& ec, const Attempt::Finish& finish) {
            stream.async_connect(endpoint, [&ec, finish](const error_code& e) {
                ec = e;
                finish();
            });
        });
    } else {
        // The resolver's thread delivers the answer into this attempt's loop,
        // and only while the wait for it stands.
        std::vector<tcp::endpoint> endpoints;
        std::string lookup_error;
        auto pending = std::make_shared<Lookup>();
        failed = step(
            [&](error_code& ec, const Attempt::Finish& finish) {
                pending->finish = finish;
                auto post = attempt.poster();
                names.resolve(where.host, [pending, post, port = where.port, &ec, &endpoints,
                                           &lookup_error](const NameResolver::Answer& found) {
                    post([pending, found, port, &ec, &endpoints, &lookup_error] {
                        if (pending->abandoned) return;
                        if (!found) {
                            ec = net::error::host_not_found;
                            lookup_error = found.error();
                        } else {
                            for (const auto& text : *found) {
                                error_code bad;
                                auto address = net::ip::make_address(text, bad);
                                if (!bad) endpoints.emplace_back(address, port);
                            }
                            ec = endpoints.empty() ? error_code(net::error::host_not_found) : error_code();
                        }
                        pending->finish();
                    });
                });
            },
            [pending] {
                pending->abandoned = true;
                pending->finish();
            });
        if (failed && !lookup_error.empty())
            return fail(PeerOutcome::Unreachable, fmt::format("WebSocket connect error: {}", lookup_error));
        if (!failed)
            failed = step([&](error_code& ec, const Attempt::Finish& finish) {
                stream.async_connect(endpoints, [&ec, finish](const error_code& e, const tcp::endpoint&) {
                    ec = e;
                    finish();
                });
            });
    }
    if (failed) return failed;
    error_code ignored;
    stream.socket().set_option(tcp::no_delay(true), ignored);

    if constexpr (std::is_same_v<Ws, TlsSocket>) {
        auto& tls = ws.next_layer();
        if (!literal && !SSL_set_tlsext_host_name(tls.native_handle(), where.host.c_str()))
            return fail(PeerOutcome::Unreachable, "WebSocket connect error: cannot name the host for TLS");
        tls.set_verify_callback(ssl::host_name_verification(where.host));
        auto handshaken = step([&](error_code& ec, const Attempt::Finish& finish) {
            tls.async_handshake(ssl::stream_base::client, [&ec, finish](const error_code& e) {
                ec = e;
                finish();
            });
        });
        if (handshaken) return handshaken;
    }
    error_code upgrade_ec;
    auto upgraded = step([&](error_code& ec, const Attempt::Finish& finish) {
        ws.async_handshake(where.host_header, where.target, [&ec, &upgrade_ec, finish](const error_code& e) {
            ec = e;
            upgrade_ec = e;
            finish();
        });
    });
    if (upgraded && upgraded->outcome == PeerOutcome::Unreachable && closed_before_upgrade(upgrade_ec))
        upgraded->outcome = PeerOutcome::Busy;
    return upgraded;
}

bool end_of_stream(const error_code& ec) {
    return ec == net::error::eof || ec == ssl::error::stream_truncated;
}

// One request, naming the digests of one file, under its deadline.
template <class Ws>
Step send_request(Attempt& attempt, Ws& ws, const std::string& file, const std::vector<std::string>& digests,
                  Clock::time_point deadline) {
    std::string request;
    try {
        request = serialize_peer_message(RequestChunks{file, digests});
    } catch (const std::exception& e) {
        return fail(PeerOutcome::Failed, fmt::format("Serialize error: {}", e.what()));
    }
    ws.text(true);
    error_code ec = net::error::operation_aborted;
    auto abort = [&ws] { beast::get_lowest_layer(ws).close(); };
    auto sent = attempt.wait(deadline, false, abort, [&](const Attempt::Finish& finish) {
        ws.async_write(net::buffer(request), [&ec, finish](const error_code& e, std::size_t) {
            ec = e;
            finish();
        });
    });
    if (sent == Attempt::End::Deadline) return fail(PeerOutcome::TimedOut, kSendTimedOut);
    if (ec) return fail(PeerOutcome::Failed, fmt::format("Send error: {}", ec.message()));
    return std::nullopt;
}

// The answer for one digest: its reply (due by `reply_by`) and, after a
// ChunkData, the chunk's bytes (within `data` of the announcement, the first
// of them by `options.first_bytes_by`). Beast answers control frames itself
// and would read on past them; the control callback turns a ping, pong or
// close frame into what it is for this client: a message of the wrong kind,
// which ends the wait at once.
template <class Ws>
PeerAttempt receive_answer(Attempt& attempt, Ws& ws, const std::string& digest, Clock::time_point reply_by,
                           std::chrono::milliseconds data, const AttemptOptions& options, bool in_order = false) {
    auto failed = [](const Failure& f) { return PeerAttempt{f.outcome, {}, f.text}; };
    auto abort = [&ws] { beast::get_lowest_layer(ws).close(); };
    bool control_frame = false;
    ws.control_callback([&](websocket::frame_type, beast::string_view) {
        control_frame = true;
        abort();
    });
    error_code ec;
    // The next message, or the next part of it, which must be of the kind the
    // phase waits for.
    auto receive = [&](auto& buffer, Clock::time_point deadline, bool text, bool whole,
                       const ReceiveTexts& texts) -> Step {
        control_frame = false;
        ec = net::error::operation_aborted;
        auto end = attempt.wait(deadline, true, abort, [&](const Attempt::Finish& finish) {
            auto done = [&ec, finish](const error_code& e, std::size_t) {
                ec = e;
                finish();
            };
            if (whole) ws.async_read(buffer, done);
            else ws.async_read_some(buffer, 256 * 1024, done);
        });
        if (end == Attempt::End::Shutdown) return fail(PeerOutcome::Cancelled, kShutdown);
        if (end == Attempt::End::Deadline) return fail(PeerOutcome::TimedOut, texts.timed_out);
        if (control_frame) return fail(PeerOutcome::Failed, texts.wrong_kind);
        if (ec) {
            if (end_of_stream(ec)) return fail(PeerOutcome::Failed, texts.closed);
            return fail(PeerOutcome::Failed, fmt::format("WebSocket error: {}", ec.message()));
        }
        if (ws.got_text() != text) return fail(PeerOutcome::Failed, texts.wrong_kind);
        return std::nullopt;
    };
    auto forget_callback = [&ws] { ws.control_callback(); };
    struct Reset {
        decltype(forget_callback)& f;
        ~Reset() { f(); }
    } reset{forget_callback};

    std::string reply_text;
    auto reply_buffer = net::dynamic_buffer(reply_text, kMaxPeerMessageBytes);
    if (auto f = receive(reply_buffer, reply_by, true, true, kReplyTexts)) return failed(*f);
    auto reply = deserialize_peer_message(reply_text);
    if (!reply) return failed(fail(PeerOutcome::Failed, fmt::format("Invalid response: {}", reply.error())));
    if (auto* none = std::get_if<NoChunk>(&*reply)) {
        // On a kept connection an answer for another digest means the two
        // sides no longer agree on what is answered: the connection is of no
        // further use (no bytes came, so nothing wrong was served).
        if (in_order && none->hash != digest)
            return failed(fail(PeerOutcome::Failed,
                               fmt::format("Peer answered out of order: expected {} got {}", digest, none->hash)));
        return failed(fail(PeerOutcome::NoChunk, fmt::format("Peer does not have chunk {}", none->hash)));
    }
    auto* announced = std::get_if<ChunkData>(&*reply);
    if (!announced) return failed(fail(PeerOutcome::Failed, "Unexpected response message type"));
    if (announced->hash != digest)
        return failed(fail(PeerOutcome::WrongChunk,
                           fmt::format("Peer sent wrong chunk header: expected {} got {}", digest, announced->hash)));

    // The chunk is read straight into the string handed back, part by part,
    // so that a caller can watch it come in; the data's deadline covers the
    // whole message, and its first part is due by the first bytes' time. Room
    // for the announced size (never more than a message may hold) is made at
    // once rather than as the parts come.
    std::string payload;
    payload.reserve(std::min<std::size_t>(announced->size, kMaxPeerMessageBytes));
    auto payload_buffer = net::dynamic_buffer(payload, kMaxPeerMessageBytes);
    if (options.progress) options.progress->reset();
    const auto data_deadline = deadline_after(data);
    bool first = true;
    do {
        const auto deadline = first && options.first_bytes_by ? std::min(data_deadline, *options.first_bytes_by)
                                                              : data_deadline;
        const std::size_t before = payload.size();
        if (auto f = receive(payload_buffer, deadline, false, false, kDataTexts)) return failed(*f);
        first = false;
        if (options.progress) options.progress->add(payload.size() - before);
    } while (!ws.is_message_done());
    if (options.check_digest) {
        const std::string got = crypto::sha256_hex(payload);
        if (got != digest)
            return failed(
                fail(PeerOutcome::WrongChunk, fmt::format("Hash mismatch: expected {} got {}", digest, got)));
    }
    return PeerAttempt{PeerOutcome::Delivered, std::move(payload), {}};
}

// The request, its reply and the chunk's bytes.
template <class Ws>
PeerAttempt exchange(Attempt& attempt, Ws& ws, const std::string& digest, const std::string& file,
                     const PhaseDeadlines& deadlines, const AttemptOptions& options) {
    ws.read_message_max(kMaxPeerMessageBytes);
    if (auto f = send_request(attempt, ws, file, {digest}, phase_deadline(deadlines.reply, options)))
        return PeerAttempt{f->outcome, {}, f->text};
    return receive_answer(attempt, ws, digest, phase_deadline(deadlines.reply, options), deadlines.data, options);
}

}  // namespace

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

NameResolver::NameResolver(NameLookup lookup, std::chrono::milliseconds keep)
    : lookup_(std::move(lookup)), keep_(keep) {}

NameResolver::~NameResolver() { threads_.join_all(); }

NameResolver& NameResolver::process() {
    static NameResolver resolver;
    return resolver;
}

void NameResolver::resolve(const std::string& host, std::function<void(const Answer&)> done) {
    std::unique_lock lock(mu_);
    auto& entry = entries_[host];
    if (entry.pending) {
        entry.waiting.push_back(std::move(done));
        return;
    }
    if (entry.at != Clock::time_point{} && Clock::now() - entry.at < keep_) {
        Answer kept = entry.answer;
        lock.unlock();
        done(kept);
        return;
    }
    entry.pending = true;
    entry.waiting.push_back(std::move(done));
    lock.unlock();
    auto look = [this, host] {
        Answer answer = lookup_ ? lookup_(host) : system_lookup(host);
        std::vector<std::function<void(const Answer&)>> waiting;
        {
            std::lock_guard held(mu_);
            auto& e = entries_[host];
            e.pending = false;
            e.answer = answer;
            e.at = Clock::now();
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
    return fmt::format("{}?target={}&source={}", relay_address, text::percent_encode(target_peer_id),
                       text::percent_encode(source_peer_id));
}

PeerAttempt attempt_chunk_from_peer(const std::string& address, const std::string& digest, const std::string& file,
                                    const PhaseDeadlines& deadlines, CancellationSignal& signal,
                                    const AttemptOptions& options) {
    // Subscribed before anything else, so that a signal raised from now on
    // is never missed.
    Attempt attempt(signal);
    if (attempt.shutdown_raised()) return {PeerOutcome::Cancelled, {}, kShutdown};
    if (options.first_bytes_by && Clock::now() >= *options.first_bytes_by)
        return {PeerOutcome::TimedOut, {}, kConnectTimedOut};
    const auto connect_deadline = phase_deadline(deadlines.connect, options);
    auto where = parse_ws_address(address);
    if (!where) return {PeerOutcome::Unreachable, {}, fmt::format("WebSocket connect error: {}", where.error())};
    NameResolver& names = options.names ? *options.names : NameResolver::process();
    if (!where->tls) {
        PlainSocket ws(attempt.context());
        if (auto f = open(attempt, ws, *where, connect_deadline, names)) return {f->outcome, {}, f->text};
        return exchange(attempt, ws, digest, file, deadlines, options);
    }
    auto context = tls_context(options.ca_file);
    if (!context)
        return {PeerOutcome::Unreachable, {}, fmt::format("WebSocket connect error: {}", context.error())};
    TlsSocket ws(attempt.context(), **context);
    if (auto f = open(attempt, ws, *where, connect_deadline, names)) return {f->outcome, {}, f->text};
    return exchange(attempt, ws, digest, file, deadlines, options);
}

Result<std::string> fetch_chunk_from_peer(const std::string& address, const std::string& digest,
                                          const std::string& file, const PhaseDeadlines& deadlines,
                                          CancellationSignal& shutdown, const std::string& ca_file,
                                          NameResolver* names) {
    AttemptOptions options;
    options.ca_file = ca_file;
    options.names = names;
    auto got = attempt_chunk_from_peer(address, digest, file, deadlines, shutdown, options);
    if (got.outcome != PeerOutcome::Delivered) return err(std::move(got.error));
    return std::move(got.bytes);
}

PeerFetchResult fetch_chunk_with_relay_fallback(const PeerQueryResult& peer, const std::string& own_peer_id,
                                                const std::string& file, const std::string& digest,
                                                CancellationSignal& signal, const PeerClientSettings& settings,
                                                TransferProgress* progress,
                                                std::optional<Clock::time_point> first_bytes_by) {
    AttemptOptions options;
    options.names = settings.names.get();
    options.progress = progress;
    options.first_bytes_by = first_bytes_by;
    PeerFetchResult result;
    const std::string direct = direct_peer_address(peer.ip, peer.port);
    auto got = attempt_chunk_from_peer(direct, digest, file, settings.timeouts.direct, signal, options);
    result.outcome = got.outcome;
    switch (got.outcome) {
        case PeerOutcome::Delivered: result.bytes = std::move(got.bytes); return result;
        // An answer: the relay would carry the same one.
        case PeerOutcome::NoChunk:
        case PeerOutcome::Busy:
            result.bytes = err(fmt::format("Peer {} answered: {}", peer.peer_id, got.error));
            return result;
        // Another chunk than the one asked for is no accident of the road.
        case PeerOutcome::WrongChunk:
            result.bytes = err(fmt::format("Peer {} sent a wrong chunk: {}", peer.peer_id, got.error));
            return result;
        default: break;
    }
    const PeerOutcome direct_outcome = got.outcome;
    log::debug(kTarget, "Direct connection to {} failed: {} -- trying relay", direct, got.error);
    const std::string relayed = relay_peer_address(settings.relay_address, peer.peer_id, own_peer_id);
    options.ca_file = settings.ca_file;
    got = attempt_chunk_from_peer(relayed, digest, file, settings.timeouts.relay, signal, options);
    if (got.outcome == PeerOutcome::Delivered) {
        result.outcome = got.outcome;
        result.bytes = std::move(got.bytes);
        return result;
    }
    result.outcome = got.outcome;
    const bool answered = got.outcome == PeerOutcome::NoChunk || got.outcome == PeerOutcome::Busy ||
                          got.outcome == PeerOutcome::WrongChunk || got.outcome == PeerOutcome::Cancelled;
    if (!answered && direct_outcome == PeerOutcome::TimedOut) result.outcome = PeerOutcome::TimedOut;
    result.bytes = err(fmt::format("Both direct and relay failed for peer {}: {}", peer.peer_id, got.error));
    return result;
}

struct PeerConnection::Impl {
    Impl(CancellationSignal& signal, AttemptOptions o) : attempt(signal), options(std::move(o)) {
        options.progress = nullptr;
        options.first_bytes_by.reset();
    }

    Attempt attempt;
    AttemptOptions options;
    std::shared_ptr<ssl::context> tls;
    std::unique_ptr<PlainSocket> plain;
    std::unique_ptr<TlsSocket> secure;

    bool open() const { return plain || secure; }
    void close() {
        error_code ignored;
        if (plain) beast::get_lowest_layer(*plain).socket().close(ignored);
        if (secure) beast::get_lowest_layer(*secure).socket().close(ignored);
        // Whatever the closed sockets still had under way ends in the loop.
        attempt.context().restart();
        attempt.context().poll();
        plain.reset();
        secure.reset();
    }
    template <class F>
    auto visit(F&& f) {
        if (plain) return f(*plain);
        return f(*secure);
    }
};

PeerConnection::PeerConnection(CancellationSignal& signal, AttemptOptions options)
    : impl_(std::make_unique<Impl>(signal, std::move(options))) {}

PeerConnection::~PeerConnection() { impl_->close(); }

bool PeerConnection::is_open() const { return impl_->open(); }

void PeerConnection::close() { impl_->close(); }

std::optional<PeerAttempt> PeerConnection::open(const std::string& address, std::chrono::milliseconds limit) {
    Impl& c = *impl_;
    c.close();
    if (c.attempt.shutdown_raised()) return PeerAttempt{PeerOutcome::Cancelled, {}, kShutdown};
    const auto deadline = deadline_after(limit);
    auto where = parse_ws_address(address);
    if (!where)
        return PeerAttempt{PeerOutcome::Unreachable, {}, fmt::format("WebSocket connect error: {}", where.error())};
    NameResolver& names = c.options.names ? *c.options.names : NameResolver::process();
    Step failed;
    if (!where->tls) {
        c.plain = std::make_unique<PlainSocket>(c.attempt.context());
        failed = ::cvx::p2p::open(c.attempt, *c.plain, *where, deadline, names);
    } else {
        auto context = tls_context(c.options.ca_file);
        if (!context)
            return PeerAttempt{PeerOutcome::Unreachable, {}, fmt::format("WebSocket connect error: {}", context.error())};
        c.tls = *context;
        c.secure = std::make_unique<TlsSocket>(c.attempt.context(), *c.tls);
        failed = ::cvx::p2p::open(c.attempt, *c.secure, *where, deadline, names);
    }
    if (failed) {
        c.close();
        return PeerAttempt{failed->outcome, {}, failed->text};
    }
    c.visit([](auto& ws) {
        ws.read_message_max(kMaxPeerMessageBytes);
        return 0;
    });
    return std::nullopt;
}

std::optional<PeerAttempt> PeerConnection::request(const std::string& file, const std::vector<std::string>& digests,
                                                   std::chrono::milliseconds limit) {
    Impl& c = *impl_;
    if (!c.open()) return PeerAttempt{PeerOutcome::Failed, {}, "Send error: not connected"};
    auto failed = c.visit([&](auto& ws) { return send_request(c.attempt, ws, file, digests, deadline_after(limit)); });
    if (!failed) return std::nullopt;
    c.close();
    return PeerAttempt{failed->outcome, {}, failed->text};
}

PeerAttempt PeerConnection::receive(const std::string& digest, Clock::time_point reply_by,
                                    std::chrono::milliseconds data, TransferProgress* progress, bool check_digest) {
    Impl& c = *impl_;
    if (!c.open()) return PeerAttempt{PeerOutcome::Failed, {}, "Connection closed"};
    AttemptOptions options = c.options;
    options.progress = progress;
    options.check_digest = check_digest;
    auto got = c.visit([&](auto& ws) { return receive_answer(c.attempt, ws, digest, reply_by, data, options, true); });
    if (got.outcome != PeerOutcome::Delivered && got.outcome != PeerOutcome::NoChunk) c.close();
    return got;
}

}  // namespace cvx::p2p

// The peer client's network side: a connection's operations as coroutines on
// its I/O context. Each wait is bounded by the deadline set on the TCP stream
// before the operation starts (the stream closes itself when it runs out),
// and close() ends every wait at once.
#include "services/p2p/peer_channel.hpp"

#include <map>
#include <mutex>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/log.hpp"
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
using Step = PeerChannel::Step;

// Completions hand back their error code instead of throwing, so each step can turn a timeout, a
// refusal or a close into its own outcome.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr const char* kTarget = "app_lib::services::p2p::peer_client";
// The most asked of one async_read_some. on_bytes is called at most once per part, so a 1 MiB
// chunk is reported in four parts or more.
constexpr std::size_t kReadPart = 256 * 1024;

using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// What a receiving phase calls its outcomes.
struct ReceiveTexts {
    const char* timed_out;
    const char* closed;
    const char* wrong_kind;
};
// The first set serves the text reply, the second the binary data that follows it.
constexpr ReceiveTexts kReplyTexts{"Response timed out", "Connection closed", "Unexpected message type"};
constexpr ReceiveTexts kDataTexts{"Data transfer timed out", "Connection closed before data", "Expected binary frame"};
constexpr const char* kConnectTimedOut = "Connection timed out";
constexpr const char* kSendTimedOut = "Send error: timed out";
constexpr const char* kShutdown = "Shutdown";

PeerAttempt fail(PeerOutcome outcome, std::string text) { return PeerAttempt{outcome, {}, std::move(text)}; }

// One TLS client context per trust source, made once: loading the system's
// trust store for every relay connection would cost more than the connection.
Result<std::shared_ptr<ssl::context>> tls_context(const std::string& ca_file) {
    static std::mutex mu;
    static std::map<std::string, std::shared_ptr<ssl::context>> contexts;
    // Held while the store is loaded too, so two connections starting together do not both load it
    // for the same key.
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
    // A context that could not be set up is not kept, so the next connection tries again.
    if (ec) return err(ec.message());
    contexts.emplace(ca_file, context);
    return context;
}

// A peer server with no slot for us closes the connection before it answers
// the upgrade: a busy peer, not a broken one.
bool closed_before_upgrade(const error_code& ec) {
    // stream_truncated is the TLS form of the same thing: the TCP connection ended without a TLS
    // shutdown.
    return ec == beast::http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
           ec == ssl::error::stream_truncated;
}

bool end_of_stream(const error_code& ec) { return ec == net::error::eof || ec == ssl::error::stream_truncated; }

// Without a second limit the first one stands.
Clock::time_point earliest(Clock::time_point a, std::optional<Clock::time_point> b) {
    return b ? std::min(a, *b) : a;
}

// A name lookup's answer, handed from the resolver's thread to the context.
struct LookupState {
    // Both fields are touched only in handlers on the I/O context, not on the resolver's thread.
    // Once the waiting coroutine has resumed it sets this one, and an answer that comes later is
    // dropped.
    bool abandoned = false;
    std::optional<NameResolver::Answer> answer;
};

}  // namespace

// One connection: its socket, the timer a name lookup waits on, and whether a
// control frame ended a read.
struct Conn {
    explicit Conn(net::io_context& io) : lookup(io) {}
    // Declared before the streams, so it is destroyed after the TLS stream built on it.
    std::shared_ptr<ssl::context> tls;
    // Once open() has built the socket exactly one of the two is set, by whether the address asks
    // for TLS.
    std::unique_ptr<PlainSocket> plain;
    std::unique_ptr<TlsSocket> secure;
    net::steady_timer lookup;
    bool control_frame = false;
    // Set by close() and not reset; a connection is not reused once closed, open() makes a new
    // one.
    bool closed = false;

    // One of the sockets must exist, which is why close() checks before it calls this.
    beast::tcp_stream& stream() { return plain ? beast::get_lowest_layer(*plain) : beast::get_lowest_layer(*secure); }
    void close() {
        closed = true;
        // Wakes a coroutine waiting in look_up, which then finds the connection closed and reports
        // Cancelled.
        lookup.cancel();
        if (plain || secure) stream().close();
    }
};

// The state shared by the channel and its running coroutines. Each operation holds it by
// shared_ptr, so it can outlive the PeerChannel. It has no lock: its fields are meant to be
// touched on the I/O context.
struct PeerChannel::Impl : std::enable_shared_from_this<PeerChannel::Impl> {
    Impl(std::shared_ptr<net::io_context> context, Options o) : io(std::move(context)), options(std::move(o)) {}

    std::shared_ptr<net::io_context> io;
    Options options;
    std::shared_ptr<Conn> conn;
    // Set by cancel() and final: open, request and receive all answer Cancelled from then on.
    // close() leaves it alone, so a channel that was merely closed can be opened again.
    bool shut = false;
    // True from a completed upgrade until close(); request and receive refuse to work without it.
    bool opened = false;

    void close() {
        opened = false;
        if (!conn) return;
        conn->close();
        // The connection may be closed from a handler its own operation is
        // still completing through: it goes once that has unwound.
        net::post(*io, [gone = std::move(conn)] {});
        conn.reset();
    }
    // Whether an operation on `c` was ended from this side.
    bool ended(const std::shared_ptr<Conn>& c) const { return shut || c->closed || conn != c; }
    Step cancelled() const { return fail(PeerOutcome::Cancelled, kShutdown); }

    // A step of connecting, by the deadline set on the stream.
    Step connect_failure(const std::shared_ptr<Conn>& c, const error_code& ec,
                         PeerOutcome refused = PeerOutcome::Unreachable) const {
        // Asked before the error code: closing the stream from this side makes the pending
        // operation fail with an error of its own, which must not be taken for the peer's failure.
        if (ended(c)) return cancelled();
        if (ec == beast::error::timeout) return fail(PeerOutcome::TimedOut, kConnectTimedOut);
        // Unreachable unless the caller knows better; upgrade passes Busy for a peer that hung up
        // before it answered.
        if (ec) return fail(refused, fmt::format("WebSocket connect error: {}", ec.message()));
        return std::nullopt;
    }

    // Waits on a timer rather than on the resolver. The timer is set to the deadline, and an
    // answer or a close() cancels it early, so the lookup is bounded even if the resolver takes
    // longer.
    net::awaitable<std::variant<std::vector<tcp::endpoint>, PeerAttempt>> look_up(std::shared_ptr<Conn> c,
                                                                                const WsAddress& where,
                                                                                Clock::time_point deadline) {
        NameResolver& names = options.names ? *options.names : NameResolver::process();
        auto state = std::make_shared<LookupState>();
        c->lookup.expires_at(deadline);
        // Weak, so that a slow lookup keeps neither the context nor the connection alive; an
        // answer that finds them gone does nothing.
        std::weak_ptr<net::io_context> weak_io = io;
        std::weak_ptr<Conn> weak_conn = c;
        names.resolve(where.host, [weak_io, weak_conn, state](const NameResolver::Answer& found) {
            auto context = weak_io.lock();
            if (!context) return;
            // The resolver may call back on its own thread, so the answer is carried over to the
            // context before the state or the timer is touched.
            net::post(*context, [weak_conn, state, found] {
                if (state->abandoned) return;
                state->answer = found;
                if (auto held = weak_conn.lock()) held->lookup.cancel();
            });
        });
        // The wait's own error is not looked at: what woke it shows in ended(c) and in whether an
        // answer is there. No answer and no close means that the deadline passed.
        co_await c->lookup.async_wait(kTuple);
        state->abandoned = true;
        if (ended(c)) co_return *cancelled();
        if (!state->answer) co_return fail(PeerOutcome::TimedOut, kConnectTimedOut);
        if (!*state->answer)
            co_return fail(PeerOutcome::Unreachable, fmt::format("WebSocket connect error: {}", state->answer->error()));
        std::vector<tcp::endpoint> endpoints;
        for (const auto& text : **state->answer) {
            error_code bad;
            auto address = net::ip::make_address(text, bad);
            // Entries that do not parse as addresses are skipped; if none is left, the lookup
            // counts as host not found.
            if (!bad) endpoints.emplace_back(address, where.port);
        }
        if (endpoints.empty())
            co_return fail(PeerOutcome::Unreachable,
                           fmt::format("WebSocket connect error: {}", error_code(net::error::host_not_found).message()));
        co_return endpoints;
    }

    // Turns a connected stream into a WebSocket, with a TLS handshake first on a secure one. The
    // deadline that open() set before connecting is still running and covers both handshakes: of
    // 10 s, with 3 s spent on the lookup and TCP, 7 s are left here.
    template <class Ws>
    net::awaitable<Step> upgrade(std::shared_ptr<Conn> c, Ws& ws, const WsAddress& where, bool literal) {
        if constexpr (std::is_same_v<Ws, TlsSocket>) {
            auto& tls = ws.next_layer();
            // The TLS server name extension carries host names, not IP addresses, so it is left
            // out for a literal address.
            if (!literal && !SSL_set_tlsext_host_name(tls.native_handle(), where.host.c_str()))
                co_return fail(PeerOutcome::Unreachable, "WebSocket connect error: cannot name the host for TLS");
            // Verifying the chain alone would accept a valid certificate issued for another host;
            // this ties the certificate to the host in the address.
            tls.set_verify_callback(ssl::host_name_verification(where.host));
            auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
            if (auto f = connect_failure(c, ec)) co_return f;
        }
        auto [ec] = co_await ws.async_handshake(where.host_header, where.target, kTuple);
        // Only an end that came from the peer counts as Busy; a local close, a deadline or another
        // error falls through to the next check. The difference matters because a Busy peer is not
        // tried again through the relay.
        if (ec && !ended(c) && ec != beast::error::timeout && closed_before_upgrade(ec))
            co_return connect_failure(c, ec, PeerOutcome::Busy);
        if (auto f = connect_failure(c, ec)) co_return f;
        // A larger message makes the read fail instead of growing the buffer further.
        ws.read_message_max(kMaxPeerMessageBytes);
        co_return std::nullopt;
    }

    // Replaces whatever connection the channel had. If the lookup or the TCP connect fails, the
    // new connection stays in conn but opened is false, so request and receive refuse it and the
    // next open closes it.
    net::awaitable<Step> open(std::string address, Clock::time_point deadline) {
        close();
        if (shut) co_return cancelled();
        auto where = parse_ws_address(address);
        if (!where) co_return fail(PeerOutcome::Unreachable, fmt::format("WebSocket connect error: {}", where.error()));
        auto c = std::make_shared<Conn>(*io);
        if (where->tls) {
            auto context = tls_context(options.ca_file);
            if (!context)
                co_return fail(PeerOutcome::Unreachable, fmt::format("WebSocket connect error: {}", context.error()));
            c->tls = *context;
            c->secure = std::make_unique<TlsSocket>(*io, *c->tls);
        } else {
            c->plain = std::make_unique<PlainSocket>(*io);
        }
        // Stored before the first wait, so that close() and cancel() can reach a connection still
        // being made.
        conn = c;
        // A deadline already past is answered without a lookup or a connect.
        if (Clock::now() >= deadline) co_return fail(PeerOutcome::TimedOut, kConnectTimedOut);

        error_code literal_ec;
        const auto ip = net::ip::make_address(where->host, literal_ec);
        const bool literal = !literal_ec;
        std::vector<tcp::endpoint> endpoints;
        if (literal) {
            endpoints.emplace_back(ip, where->port);
        } else {
            auto found = co_await look_up(c, *where, deadline);
            if (auto* failed = std::get_if<PeerAttempt>(&found)) co_return std::move(*failed);
            endpoints = std::move(std::get<std::vector<tcp::endpoint>>(found));
        }
        auto& stream = c->stream();
        stream.expires_at(deadline);
        // The endpoints are tried one after another until one accepts, all within the one
        // deadline.
        auto [ec, reached] = co_await stream.async_connect(endpoints, kTuple);
        if (auto f = connect_failure(c, ec)) co_return f;
        error_code ignored;
        // A request is a small message whose answer is waited for, so it should not sit in Nagle's
        // algorithm. Failing to set the option is no reason to give up the connection.
        stream.socket().set_option(tcp::no_delay(true), ignored);
        // No co_await inside a conditional expression: the compiler
        // destroys what such an expression made twice.
        Step upgraded;
        if (c->plain)
            upgraded = co_await upgrade(c, *c->plain, *where, literal);
        else
            upgraded = co_await upgrade(c, *c->secure, *where, literal);
        if (upgraded) {
            // A close or another open may have come during the wait; only the channel's current
            // connection is closed here.
            if (conn == c) close();
            co_return upgraded;
        }
        if (ended(c)) co_return cancelled();
        // Ends the connecting deadline, so that it does not carry over to an idle connection;
        // request and receive set their own.
        stream.expires_never();
        opened = true;
        co_return std::nullopt;
    }

    template <class Ws>
    net::awaitable<Step> write_request(std::shared_ptr<Conn> c, Ws& ws, std::string text, Clock::time_point deadline) {
        // Requests travel as text, as the replies do; only chunk data is binary.
        ws.text(true);
        c->stream().expires_at(deadline);
        // The buffer only points at the text, which is a by-value parameter so that it lives in
        // this coroutine until the write is done.
        auto [ec, n] = co_await ws.async_write(net::buffer(text), kTuple);
        if (ended(c)) co_return cancelled();
        if (ec == beast::error::timeout) co_return fail(PeerOutcome::TimedOut, kSendTimedOut);
        if (ec) co_return fail(PeerOutcome::Failed, fmt::format("Send error: {}", ec.message()));
        co_return std::nullopt;
    }

    net::awaitable<Step> request(std::string file, std::vector<std::string> digests, Clock::time_point deadline) {
        // The copy keeps this connection alive through the waits even if close() drops it from
        // conn meanwhile, and lets ended() notice that conn has changed.
        auto c = conn;
        if (shut) co_return cancelled();
        if (!c || !opened) co_return fail(PeerOutcome::Failed, "Send error: not connected");
        std::string text;
        try {
            // A failure here sends nothing, so the connection stays open and can take another
            // request.
            text = serialize_peer_message(RequestChunks{std::move(file), std::move(digests)});
        } catch (const std::exception& e) {
            co_return fail(PeerOutcome::Failed, fmt::format("Serialize error: {}", e.what()));
        }
        Step sent;
        if (c->plain)
            sent = co_await write_request(c, *c->plain, std::move(text), deadline);
        else
            sent = co_await write_request(c, *c->secure, std::move(text), deadline);
        // After a failed write the peer may hold half a message, so the connection cannot be used
        // again. A cancelled one has been closed already.
        if (sent && sent->outcome != PeerOutcome::Cancelled && conn == c) close();
        co_return sent;
    }

    // Beast answers control frames itself and would read on past them; the
    // control callback turns a ping, pong or close frame into what it is for
    // this client: a message of the wrong kind, which ends the read at once.
    template <class Ws>
    net::awaitable<PeerAttempt> read_answer(std::shared_ptr<Conn> c, Ws& ws, const Receive& order) {
        c->control_frame = false;
        // A raw pointer, since the socket belongs to Conn and a shared one stored in it would form
        // a cycle. `c` keeps the target alive for the whole read.
        Conn* raw = c.get();
        ws.control_callback([raw](websocket::frame_type, beast::string_view) {
            raw->control_frame = true;
            // Closes the stream and not the Conn: `closed` stays false, so the read's error is
            // judged as a message of the wrong kind and not as a cancellation.
            raw->stream().close();
        });
        struct Forget {
            Ws& ws;
            // Takes the callback off on every way out, including a co_return halfway through.
            ~Forget() { ws.control_callback(); }
        } forget{ws};
        // Turns the result of one read into a failure, or into none. The order counts: a local
        // close and a control frame both surface as plain errors, so they are asked about before
        // the error code.
        auto judge = [&](const error_code& ec, const ReceiveTexts& texts, bool text) -> Step {
            if (ended(c)) return cancelled();
            if (c->control_frame) return fail(PeerOutcome::Failed, texts.wrong_kind);
            if (ec == beast::error::timeout) return fail(PeerOutcome::TimedOut, texts.timed_out);
            if (ec) {
                if (end_of_stream(ec)) return fail(PeerOutcome::Failed, texts.closed);
                return fail(PeerOutcome::Failed, fmt::format("WebSocket error: {}", ec.message()));
            }
            // got_text() tells the kind of the message being read, so a binary reply fails here,
            // and so does text where the chunk should be.
            if (ws.got_text() != text) return fail(PeerOutcome::Failed, texts.wrong_kind);
            return std::nullopt;
        };
        auto& stream = c->stream();

        std::string reply_text;
        auto reply_buffer = net::dynamic_buffer(reply_text, kMaxPeerMessageBytes);
        // The nearer limit wins: with the reply due in 5 s but the first bytes due in 3 s, the
        // wait ends after 3 s.
        stream.expires_at(earliest(order.reply_by, order.first_bytes_by));
        {
            auto [ec, n] = co_await ws.async_read(reply_buffer, kTuple);
            if (auto f = judge(ec, kReplyTexts, true)) co_return std::move(*f);
        }
        auto reply = deserialize_peer_message(reply_text);
        if (!reply) co_return fail(PeerOutcome::Failed, fmt::format("Invalid response: {}", reply.error()));
        if (auto* none = std::get_if<NoChunk>(&*reply)) {
            // No bytes came, so nothing wrong was served; the connection is of
            // no further use all the same.
            if (order.in_order && none->hash != order.digest)
                co_return fail(PeerOutcome::Failed,
                               fmt::format("Peer answered out of order: expected {} got {}", order.digest, none->hash));
            // Not having the chunk is a complete answer, so the connection is left open without a
            // deadline and the next request can use it.
            stream.expires_never();
            co_return fail(PeerOutcome::NoChunk, fmt::format("Peer does not have chunk {}", none->hash));
        }
        auto* announced = std::get_if<ChunkData>(&*reply);
        if (!announced) co_return fail(PeerOutcome::Failed, "Unexpected response message type");
        // Checked before any data is read. The outcome makes receive() close the connection, so
        // the unwanted data is not read at all.
        if (announced->hash != order.digest)
            co_return fail(PeerOutcome::WrongChunk, fmt::format("Peer sent wrong chunk header: expected {} got {}",
                                                                order.digest, announced->hash));
        if (order.on_announced) order.on_announced(announced->size, Clock::now());

        // The chunk is read straight into the string handed back, part by
        // part, so that the caller sees it come in; the data's deadline covers
        // the whole message, and its first part is due by the first bytes'
        // time. Room for the announced size (never more than a message may
        // hold) is made at once rather than as the parts come.
        std::string payload;
        payload.reserve(std::min<std::size_t>(announced->size, kMaxPeerMessageBytes));
        auto payload_buffer = net::dynamic_buffer(payload, kMaxPeerMessageBytes);
        // Counted from the arrival of the header, not from the request.
        const auto data_deadline = Clock::now() + order.data;
        bool first = true;
        do {
            // With 30 s for the data and the first bytes due in 2 s, the first part must come
            // within 2 s and the last within 30 s of the header. The deadline is absolute, so a
            // peer that trickles bytes does not extend it.
            stream.expires_at(first ? earliest(data_deadline, order.first_bytes_by) : data_deadline);
            // Each read appends to the payload, so the growth is the size of the part. A part can
            // be empty, and then on_bytes is not called.
            const std::size_t before = payload.size();
            auto [ec, n] = co_await ws.async_read_some(payload_buffer, kReadPart, kTuple);
            if (auto f = judge(ec, kDataTexts, false)) co_return std::move(*f);
            first = false;
            if (order.on_bytes && payload.size() > before) order.on_bytes(payload.size() - before, Clock::now());
        } while (!ws.is_message_done());
        stream.expires_never();
        // The header named the right digest, but only hashing the bytes shows that they match it.
        // With check_digest off they are handed back unhashed.
        if (order.check_digest) {
            const std::string got = crypto::sha256_hex(payload);
            if (got != order.digest)
                co_return fail(PeerOutcome::WrongChunk,
                               fmt::format("Hash mismatch: expected {} got {}", order.digest, got));
        }
        co_return PeerAttempt{PeerOutcome::Delivered, std::move(payload), {}};
    }

    // `order` is taken by value so that it lives in this coroutine while read_answer works on a
    // reference to it.
    net::awaitable<PeerAttempt> receive(Receive order) {
        auto c = conn;
        if (shut) co_return *cancelled();
        if (!c || !opened) co_return fail(PeerOutcome::Failed, "Connection closed");
        PeerAttempt got;
        if (c->plain)
            got = co_await read_answer(c, *c->plain, order);
        else
            got = co_await read_answer(c, *c->secure, order);
        // Delivered and NoChunk end at a message boundary, so the connection stays open for the
        // next request. After another failure it is closed, unless it was cancelled and so has
        // been closed already.
        if (got.outcome != PeerOutcome::Delivered && got.outcome != PeerOutcome::NoChunk &&
            got.outcome != PeerOutcome::Cancelled && conn == c)
            close();
        co_return got;
    }
};

namespace {

// Runs `work` as a coroutine on the context and hands its result to `done`;
// a failure that escapes it is a failed step, never a lost handler.
template <class T, class Work>
void spawn(net::io_context& io, Work work, std::function<void(T)> done) {
    // co_spawn keeps the function object, with `work` and `done` in it, until the coroutine ends;
    // the captures are still needed after the first wait.
    net::co_spawn(
        io,
        [work = std::move(work), done = std::move(done)]() mutable -> net::awaitable<void> {
            T result{};
            bool ok = true;
            std::string what;
            try {
                result = co_await work();
            } catch (const std::exception& e) {
                ok = false;
                what = e.what();
            }
            // An empty Step means success, so an escaped exception has to overwrite the default
            // result. A PeerAttempt converts to either type this is used with.
            if (!ok) result = fail(PeerOutcome::Failed, fmt::format("WebSocket error: {}", what));
            // From a handler of its own: the caller may close or drop the
            // connection, which must not happen inside the operation that
            // completed.
            if (done)
                co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
            if (done) done(std::move(result));
        },
        net::detached);
}

}  // namespace

PeerChannel::PeerChannel(std::shared_ptr<net::io_context> io, Options options)
    : impl_(std::make_shared<Impl>(std::move(io), std::move(options))) {}

PeerChannel::~PeerChannel() {
    // Pending operations hold the connection and end on the context.
    auto impl = impl_;
    // The closing is done later, on the context, with the handler holding the state. An operation
    // still waiting ends as Cancelled, so its callback can come after the channel object is gone.
    net::post(*impl->io, [impl] { impl->close(); });
}

void PeerChannel::open(const std::string& address, Clock::time_point deadline, std::function<void(Step)> done) {
    auto impl = impl_;
    // The lambda holds the state and copies of the arguments, so neither the channel nor the
    // caller's strings need to outlast the call.
    spawn<Step>(*impl->io, [impl, address, deadline] { return impl->open(address, deadline); }, std::move(done));
}

// Tells only what this side knows: nothing reads while the channel is idle, so a peer that has
// gone away shows in the next request or receive.
bool PeerChannel::is_open() const { return impl_->opened && impl_->conn && !impl_->conn->closed; }

void PeerChannel::request(const std::string& file, const std::vector<std::string>& digests, Clock::time_point deadline,
                          std::function<void(Step)> done) {
    auto impl = impl_;
    spawn<Step>(*impl->io, [impl, file, digests, deadline] { return impl->request(file, digests, deadline); },
                std::move(done));
}

// Reads one answer: a reply and, if it announces a chunk, that chunk's data. Further answers to
// the same request take further calls, each made after the previous one has ended, since a
// WebSocket stream allows one read at a time.
void PeerChannel::receive(Receive order, std::function<void(PeerAttempt)> done) {
    auto impl = impl_;
    spawn<PeerAttempt>(*impl->io, [impl, order = std::move(order)] { return impl->receive(order); }, std::move(done));
}

// Acts at once and without a lock, so it belongs on the I/O context, as does cancel(). Operations
// under way end as Cancelled.
void PeerChannel::close() { impl_->close(); }

void PeerChannel::cancel() {
    impl_->shut = true;
    impl_->close();
}

// Both addresses are built here, so that later steps only choose between them; nothing connects
// yet.
PeerRoad::PeerRoad(const PeerQueryResult& peer, const std::string& own_peer_id, const PeerClientSettings& settings)
    : peer_(peer),
      direct_(direct_peer_address(peer.ip, peer.port)),
      relay_(relay_peer_address(settings.relay_address, peer.peer_id, own_peer_id)),
      settings_(settings) {}

// Refers into this road's own settings, so it is valid only as long as the road is.
const PhaseDeadlines& PeerRoad::deadlines(bool relayed) const {
    return relayed ? settings_.timeouts.relay : settings_.timeouts.direct;
}

// NoChunk, Busy and WrongChunk come from a peer that was reached, so another road to it would not
// help. The default also takes in Cancelled, which callers have to rule out or handle themselves.
bool PeerRoad::worth_relay(PeerOutcome direct_failure) {
    switch (direct_failure) {
        case PeerOutcome::NoChunk:
        case PeerOutcome::Busy:
        case PeerOutcome::WrongChunk:
        case PeerOutcome::Delivered: return false;
        default: return true;
    }
}

// The relay's outcome stands, except that a direct timeout outranks a relay failure that says
// nothing about the peer. Direct TimedOut with relay Unreachable gives TimedOut; direct TimedOut
// with relay Busy gives Busy; direct Unreachable with relay Failed gives Failed.
PeerOutcome PeerRoad::both_failed(PeerOutcome direct, PeerOutcome relay) {
    const bool answered = relay == PeerOutcome::NoChunk || relay == PeerOutcome::Busy ||
                          relay == PeerOutcome::WrongChunk || relay == PeerOutcome::Cancelled;
    if (!answered && direct == PeerOutcome::TimedOut) return PeerOutcome::TimedOut;
    return relay;
}

void PeerRoad::log_relay(const std::string& direct_error) const {
    log::debug(kTarget, "Direct connection to {} failed: {} -- trying relay", direct_, direct_error);
}

void PeerRoad::open(PeerChannel& channel, bool relay_only,
                    std::function<void(PeerChannel::Step, bool relayed)> done) const {
    // The callbacks hold this copy, so the road itself may go away. The channel is captured by
    // reference and must stay alive until `done` has been called.
    auto road = std::make_shared<PeerRoad>(*this);
    auto through_relay = [road, &channel, done](std::optional<PeerOutcome> direct_outcome) {
        // The relay's time starts now and not with the direct attempt: with 3 s for direct and 5 s
        // for the relay, opening can take 8 s in all.
        const auto deadline = Clock::now() + road->settings_.timeouts.relay.connect;
        channel.open(road->relay_, deadline, [done, direct_outcome](PeerChannel::Step failed) {
            // Only the outcome is merged with the direct one; the error text stays the relay's.
            if (failed && direct_outcome) failed->outcome = both_failed(*direct_outcome, failed->outcome);
            done(std::move(failed), true);
        });
    };
    if (relay_only) {
        through_relay(std::nullopt);
        return;
    }
    const auto deadline = Clock::now() + settings_.timeouts.direct.connect;
    channel.open(direct_, deadline, [road, done, through_relay](PeerChannel::Step failed) {
        if (!failed) return done(std::nullopt, false);
        // Cancelled is tested by itself because worth_relay would send it on to the relay.
        if (!worth_relay(failed->outcome) || failed->outcome == PeerOutcome::Cancelled) return done(std::move(failed), false);
        road->log_relay(failed->error);
        through_relay(failed->outcome);
    });
}

namespace {

// A lone fetch over the road: each road a connection of its own, one request
// for the one digest, one answer.
class RoadFetchOp final : public RoadFetchHandle, public std::enable_shared_from_this<RoadFetchOp> {
public:
    RoadFetchOp(std::shared_ptr<net::io_context> io, const PeerRoad& road, std::string file, std::string digest,
                RoadFetch how, std::function<void(PeerFetchResult)> done)
        : io_(std::move(io)), road_(road), file_(std::move(file)), digest_(std::move(digest)), how_(std::move(how)),
          done_(std::move(done)) {}

    void start() { attempt(false); }

    // To be called on the I/O context. It does not finish the fetch itself: the result still
    // arrives through the callback. There is no channel before the start has run or after the end,
    // so the flag is kept for attempt() to find.
    void cancel() override {
        cancelled_ = true;
        if (channel_) channel_->cancel();
    }

private:
    Clock::time_point phase_deadline(std::chrono::milliseconds limit) const {
        // A phase's limit counts from the moment it begins, but none runs past the first-bytes
        // time, which both roads share.
        return earliest(Clock::now() + limit, how_.first_bytes_by);
    }

    void attempt(bool relayed) {
        // The callbacks hold the operation and its channel, so the fetch goes on even if the
        // caller drops the handle; stopping it takes cancel().
        auto self = shared_from_this();
        // The options carry the resolver as a plain pointer. road_ keeps its owner for as long as
        // this operation lives; with a null pointer look_up falls back to NameResolver::process().
        channel_ = std::make_shared<PeerChannel>(io_, PeerChannel::Options{relayed ? road_.settings().ca_file : "",
                                                                        road_.settings().names.get()});
        // Carries over a cancel that came before the start or during the direct attempt: the new
        // channel then answers its open with Cancelled, without connecting.
        if (cancelled_) channel_->cancel();
        const auto& deadlines = road_.deadlines(relayed);
        const std::string& address = relayed ? road_.relay_address() : road_.direct_address();
        // When the time is already up nothing is opened. On the direct road, ended() moves on to
        // the relay attempt, which meets the same test and finishes with TimedOut.
        if (how_.first_bytes_by && Clock::now() >= *how_.first_bytes_by)
            return ended(relayed, fail(PeerOutcome::TimedOut, kConnectTimedOut));
        auto channel = channel_;
        channel->open(address, phase_deadline(deadlines.connect), [self, channel, relayed](Step failed) {
            if (failed) return self->ended(relayed, std::move(*failed));
            const auto& d = self->road_.deadlines(relayed);
            // One deadline for sending the request and for its reply: of 5 s, a send that takes 2
            // s leaves 3 s to wait.
            const auto reply_by = self->phase_deadline(d.reply);
            channel->request(self->file_, {self->digest_}, reply_by, [self, channel, relayed, reply_by](Step failed) {
                if (failed) return self->ended(relayed, std::move(*failed));
                PeerChannel::Receive order;
                order.digest = self->digest_;
                order.reply_by = reply_by;
                order.data = self->road_.deadlines(relayed).data;
                order.first_bytes_by = self->how_.first_bytes_by;
                order.check_digest = self->how_.check_digest;
                order.on_announced = self->how_.on_announced;
                order.on_bytes = self->how_.on_bytes;
                channel->receive(std::move(order), [self, channel, relayed](PeerAttempt got) {
                    // Needed because a delivered chunk or a NoChunk leaves the connection open,
                    // and a lone fetch has no second request for it.
                    channel->close();
                    self->ended(relayed, std::move(got));
                });
            });
        });
    }

    // Decides what follows an attempt. Delivered bytes finish the fetch, and so does an answer of
    // the peer on the direct road; another direct failure starts the relay attempt; a failure on
    // the relay is final.
    void ended(bool relayed, PeerAttempt got) {
        const auto& id = road_.peer_id();
        PeerFetchResult result;
        result.outcome = got.outcome;
        if (got.outcome == PeerOutcome::Delivered) {
            result.bytes = std::move(got.bytes);
            return finish(std::move(result));
        }
        if (!relayed) {
            switch (got.outcome) {
                // An answer: the relay would carry the same one.
                case PeerOutcome::NoChunk:
                case PeerOutcome::Busy:
                    result.bytes = err(fmt::format("Peer {} answered: {}", id, got.error));
                    return finish(std::move(result));
                // Another chunk than the one asked for is no accident of the road.
                case PeerOutcome::WrongChunk:
                    result.bytes = err(fmt::format("Peer {} sent a wrong chunk: {}", id, got.error));
                    return finish(std::move(result));
                default: break;
            }
            // Kept for both_failed, which weighs it against the relay's outcome at the end.
            direct_outcome_ = got.outcome;
            road_.log_relay(got.error);
            return attempt(true);
        }
        result.outcome = PeerRoad::both_failed(direct_outcome_, got.outcome);
        result.bytes = err(fmt::format("Both direct and relay failed for peer {}: {}", id, got.error));
        finish(std::move(result));
    }

    void finish(PeerFetchResult result) {
        channel_.reset();
        // The callback is moved out before it runs, so what it holds is released once it returns
        // even if the caller keeps the handle.
        if (auto done = std::move(done_)) done(std::move(result));
    }

    std::shared_ptr<net::io_context> io_;
    PeerRoad road_;
    std::string file_;
    std::string digest_;
    RoadFetch how_;
    std::function<void(PeerFetchResult)> done_;
    std::shared_ptr<PeerChannel> channel_;
    PeerOutcome direct_outcome_ = PeerOutcome::Failed;
    bool cancelled_ = false;
};

}  // namespace

std::shared_ptr<RoadFetchHandle> fetch_over_road(std::shared_ptr<net::io_context> io, const PeerRoad& road,
                                                 const std::string& file, const std::string& digest, RoadFetch how,
                                                 std::function<void(PeerFetchResult)> done) {
    auto op = std::make_shared<RoadFetchOp>(io, road, file, digest, std::move(how), std::move(done));
    // Posted, so that the channel is used on the context only and `done` is not called from inside
    // this function. The handler's copy keeps the operation alive until its own callbacks hold it.
    net::post(*io, [op] { op->start(); });
    return op;
}

}  // namespace cvx::p2p

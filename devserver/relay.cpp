// The relay's network side: TLS, the HTTP upgrade request, the connection to
// the target peer and the two pipes. Beast's WebSocket lives here and in
// server.cpp alone.
#include "devserver/relay.hpp"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "devserver/coordinator.hpp"

namespace cvx::devserver {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// Completions return the error code as the first tuple element instead of throwing, so a dropped
// connection is an ordinary branch in the coroutines below.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// From the accepted connection to a joined conversation.
constexpr std::chrono::seconds kSetupTimeout{10};
// A relay carries whole chunks and a little more; it does not judge them.
constexpr std::uint64_t kMessageLimit = 64ull * 1024 * 1024;

std::filesystem::path tls_dir() { return std::filesystem::path(CVX_STAND_IN_TLS_DIR); }

std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Downstream = websocket::stream<TlsStream>;
using Upstream = websocket::stream<beast::tcp_stream>;

// The two legs of one relayed conversation; whichever ends first ends both.
struct Joined {
    Joined(TlsStream tls, Upstream upstream) : down(std::move(tls)), up(std::move(upstream)) {}
    Downstream down;
    Upstream up;

    // Closing the sockets cancels whatever is pending on them, which makes the pipe of the other
    // direction fail its read or write and finish too.
    void close() {
        beast::get_lowest_layer(down).close();
        beast::get_lowest_layer(up).close();
    }
};

// Copies messages one way until a read or write fails, then closes both legs. The shared pointer
// is taken by value because `from` and `to` refer into the Joined object, which must outlive both
// pipes.
template <class From, class To>
net::awaitable<void> pipe(std::shared_ptr<Joined> joined, From& from, To& to) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await from.async_read(buffer, kTuple);
        if (ec) break;
        // Has to be set before the write, so that a text message goes on as text and a binary one
        // as binary.
        to.binary(from.got_binary());
        auto [wec, wn] = co_await to.async_write(buffer.data(), kTuple);
        if (wec) break;
        // async_read appends to the buffer; without this the next message would be sent with the
        // previous one in front.
        buffer.consume(buffer.size());
    }
    joined->close();
}

// Answers with a JSON error over the TLS stream, which must not have been upgraded yet. The
// write's result is dropped because the callers end the conversation right after.
net::awaitable<void> refuse(TlsStream& tls, const http::request<http::string_body>& request, int status,
                            const std::string& why) {
    http::response<http::string_body> response{static_cast<http::status>(status), request.version()};
    response.set(http::field::content_type, "application/json");
    response.body() = nlohmann::json{{"error", why}}.dump();
    response.keep_alive(false);
    // Sets Content-Length from the body, so it comes after the body is filled in.
    response.prepare_payload();
    co_await http::async_write(tls, response, kTuple);
}

}  // namespace

std::filesystem::path stand_in_ca_file() { return tls_dir() / "ca.pem"; }

RelayTls stand_in_relay_tls() { return {read_text(tls_dir() / "relay.pem"), read_text(tls_dir() / "relay.key")}; }

RelayTls stand_in_other_host_tls() {
    return {read_text(tls_dir() / "other-host.pem"), read_text(tls_dir() / "other-host.key")};
}

// The coroutines all run on the one thread that runs `ioc`, so they need no locks among
// themselves. `sessions` is also read from callers' threads and is guarded by `mu`.
struct Relay::Impl {
    Impl(Coordinator& c, const RelayTls& tls) : coordinator(c), tls_context(ssl::context::tls_server) {
        tls_context.use_certificate_chain(net::buffer(tls.certificate_pem));
        tls_context.use_private_key(net::buffer(tls.key_pem), ssl::context::pem);
    }

    Coordinator& coordinator;
    // Before the context: the streams that the context's handlers hold use it.
    ssl::context tls_context;
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    std::uint16_t port = 0;
    std::thread thread;

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<RelaySession> sessions;

    void record(const RelaySession& session) {
        {
            std::lock_guard lock(mu);
            sessions.push_back(session);
        }
        // Notified after the lock is released, so that a woken waiter does not block on it at
        // once.
        cv.notify_all();
    }

    net::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(kTuple);
            if (ec) {
                // A closed acceptor ends the loop; after another error the next connection is
                // still accepted.
                if (!acceptor.is_open()) co_return;
                continue;
            }
            // A coroutine per connection keeps a slow handshake from holding up the others.
            net::co_spawn(ioc, serve(std::move(socket)), net::detached);
        }
    }

    // Takes one connection through the TLS handshake, the HTTP request, the checks and the
    // connection to the target, and upgrades the client last. Until that upgrade a failure can
    // still be answered with a plain HTTP status.
    net::awaitable<void> serve(tcp::socket socket) {
        TlsStream tls(beast::tcp_stream(std::move(socket)), tls_context);
        // Not renewed before the handshake and the request read, so the two share these ten
        // seconds.
        beast::get_lowest_layer(tls).expires_after(kSetupTimeout);
        auto [hec] = co_await tls.async_handshake(ssl::stream_base::server, kTuple);
        if (hec) co_return;
        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        parser.body_limit(64 * 1024);
        auto [rec, rn] = co_await http::async_read(tls, buffer, parser, kTuple);
        if (rec) co_return;
        http::request<http::string_body> request = parser.release();

        const std::string target(request.target());
        const auto q = target.find('?');
        // Without a "?" `q` is npos and substr yields the whole target. Requests for other paths
        // are refused without being recorded as sessions.
        if (target.substr(0, q) != kRelayPath) {
            co_await refuse(tls, request, 404, "Not Found");
            co_return;
        }
        auto values = parse_query(q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1));
        RelaySession session{values["target"], values["source"], 0};
        const auto peer = coordinator.peer(session.target);
        std::optional<std::string> refusal;
        // The first failing check decides: a plain GET with an unknown target gets 400, not 404,
        // and an unknown source is reported when the target is known.
        if (!websocket::is_upgrade(request)) {
            session.status = 400;
            refusal = "Not a WebSocket upgrade";
        } else if (session.target.empty() || !peer) {
            session.status = 404;
            refusal = "Unknown target peer";
        } else if (!coordinator.peer(session.source)) {
            session.status = 403;
            refusal = "Unknown source peer";
        }
        if (refusal) {
            record(session);
            co_await refuse(tls, request, session.status, *refusal);
            co_return;
        }

        // The target, at the address it registered from.
        Upstream up(tls.get_executor());
        auto& up_stream = beast::get_lowest_layer(up);
        up_stream.expires_after(kSetupTimeout);
        boost::system::error_code ec;
        // An address that does not parse sets `ec`, which skips both the connect and the handshake
        // and ends in the 502 below.
        const auto address = net::ip::make_address(peer->ip, ec);
        if (!ec) {
            auto [cec] = co_await up_stream.async_connect(tcp::endpoint(address, peer->port), kTuple);
            ec = cec;
        }
        if (!ec) {
            up.read_message_max(kMessageLimit);
            const std::string host = address.is_v6() ? fmt::format("[{}]:{}", peer->ip, peer->port)
                                                     : fmt::format("{}:{}", peer->ip, peer->port);
            auto [wec] = co_await up.async_handshake(host, "/", kTuple);
            ec = wec;
        }
        if (ec) {
            session.status = 502;
            record(session);
            co_await refuse(tls, request, 502, fmt::format("Target peer unreachable: {}", ec.message()));
            co_return;
        }

        session.status = 101;
        // Recorded before the client is accepted, so a client that sees its upgrade succeed will
        // find its session listed. It stays listed if the accept then fails.
        record(session);
        // Both streams move into the shared object; `tls`, `up` and `up_stream` must not be used
        // after this.
        auto joined = std::make_shared<Joined>(std::move(tls), std::move(up));
        // The setup deadlines would otherwise still run and cut the conversation off after ten
        // seconds.
        beast::get_lowest_layer(joined->down).expires_never();
        beast::get_lowest_layer(joined->up).expires_never();
        joined->down.read_message_max(kMessageLimit);
        // The upgrade request was already read from the stream, so it is handed over here instead
        // of being waited for again.
        auto [aec] = co_await joined->down.async_accept(request, kTuple);
        if (aec) {
            joined->close();
            co_return;
        }
        // One direction gets its own coroutine and the other runs in this one, so messages can
        // flow both ways at once.
        net::co_spawn(ioc, pipe(joined, joined->up, joined->down), net::detached);
        co_await pipe(joined, joined->down, joined->up);
    }
};

Relay::Relay(Coordinator& coordinator, const std::string& address, std::uint16_t port, RelayTls tls)
    : impl_(std::make_shared<Impl>(coordinator, tls)) {
    tcp::endpoint endpoint(net::ip::make_address(address), port);
    impl_->acceptor.open(endpoint.protocol());
    // Must be set before bind to have effect; it lets a restarted server take a port whose old
    // connections are still winding down.
    impl_->acceptor.set_option(net::socket_base::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen(net::socket_base::max_listen_connections);
    // Read back from the socket, because port 0 makes the system choose one.
    impl_->port = impl_->acceptor.local_endpoint().port();
    // Queued before the thread starts: run() returns at once when the context has no work.
    net::co_spawn(impl_->ioc, impl_->accept_loop(), net::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

Relay::~Relay() {
    // The accept loop keeps the context busy, so without the stop run() would not return and the
    // join would hang.
    impl_->ioc.stop();
    impl_->thread.join();
    // Destroying the context destroys the suspended conversations, and with
    // them their sockets.
}

std::uint16_t Relay::port() const { return impl_->port; }

std::vector<RelaySession> Relay::sessions() const {
    std::lock_guard lock(impl_->mu);
    return impl_->sessions;
}

// Returns false if `done` still fails when the time is up. `done` runs with `mu` held, so it must
// not call sessions() or wait_for() on this relay, which would deadlock.
bool Relay::wait_for(const std::function<bool(const std::vector<RelaySession>&)>& done,
                     std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    return impl_->cv.wait_for(lock, timeout, [&] { return done(impl_->sessions); });
}

}  // namespace cvx::devserver

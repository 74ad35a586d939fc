// The network layer of the stand-in: two listeners, one coroutine per
// connection, keep-alive HTTP/1.1, and the transport faults (stalls, cuts,
// dropped connections). Everything else is plain C++ behind Server::handle.
#include "devserver/server.hpp"

#include <algorithm>
#include <array>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "devserver/routes.hpp"
#include "devserver/text.hpp"

namespace cvx::devserver {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// Makes each awaited call return its error code as the first value instead of throwing, so a lost
// client is an ordinary branch in the coroutines below.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// A request body beyond 64 MiB fails the read, and serve then ends the connection without an
// answer.
constexpr std::uint64_t kBodyLimit = 64ull * 1024 * 1024;

// Counts a request as in flight for as long as the object lives, so that a
// connection cut or dropped mid-answer is counted out too.
class InFlight {
public:
    InFlight(RequestLog& log, HostKind host) : log_(log), host_(host) { log_.begin(host_); }
    ~InFlight() { log_.end(host_); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    RequestLog& log_;
    HostKind host_;
};

// Counts a connection as open from its acceptance until its coroutine ends
// or is destroyed with the server. Made when the acceptor hands the socket
// over, so a connection accepted before another is counted before it.
class OpenConnection {
public:
    OpenConnection(RequestLog& log, HostKind host) : log_(&log), host_(host) { log_->connection_opened(host_); }
    // Takes the log pointer away from the source, so that of all the objects a connection's count
    // moves through, on its way into the coroutine, just the last one reports the close.
    OpenConnection(OpenConnection&& other) noexcept : log_(std::exchange(other.log_, nullptr)), host_(other.host_) {}
    ~OpenConnection() {
        if (log_) log_->connection_closed(host_);
    }
    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;
    OpenConnection& operator=(OpenConnection&&) = delete;

private:
    RequestLog* log_;
    HostKind host_;
};

// Records in the log how much of an answer's body went out, when the answer
// ends, however it ends: whole, cut, or with the client gone mid-body.
class SentBody {
public:
    SentBody(RequestLog& log, std::uint64_t id) : log_(log), id_(id) {}
    // Both conditions are needed: a cut placed at the very end of a body has bytes == size, yet
    // whole is still false, so it is not logged as complete.
    ~SentBody() { log_.set_sent(id_, bytes, bytes == size && whole); }
    SentBody(const SentBody&) = delete;
    SentBody& operator=(const SentBody&) = delete;

    std::uint64_t size = 0;   // the body's size
    std::uint64_t bytes = 0;  // written so far
    bool whole = false;       // the answer ended as it should

private:
    RequestLog& log_;
    std::uint64_t id_;
};

std::string reason(int status) {
    auto text = http::obsolete_reason(static_cast<http::status>(status));
    return std::string(text.data(), text.size());
}

// A close-delimited answer gets no Content-Length, since its end is the end of the connection;
// serve must therefore pass keep_alive as false for it.
std::string header_text(const Response& r, std::uint64_t length, bool keep_alive) {
    std::string h = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\n", r.status, reason(r.status), r.content_type);
    if (!r.close_delimited) h += fmt::format("Content-Length: {}\r\n", length);
    h += fmt::format("Connection: {}\r\n", keep_alive ? "keep-alive" : "close");
    for (const auto& [k, v] : r.headers) h += fmt::format("{}: {}\r\n", k, v);
    h += "\r\n";
    return h;
}

// Splits the target at the first '?': "/a/b?x=1" gives path "/a/b" and query "x=1". Without one,
// find gives npos and the path is the whole target. Header names are lowered here, which is why
// handle looks up "x-launcher-key" in small letters.
Request to_request(const http::request<http::string_body>& msg, HostKind host, const std::string& remote) {
    Request req;
    req.host = host;
    req.remote_address = remote;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (const auto& field : msg) req.headers.emplace_back(to_lower(field.name_string()), std::string(field.value()));
    req.body = msg.body();
    return req;
}

}  // namespace

// The acceptors are bound to ioc and so are declared after it, to be destroyed before it. The
// threads must be joined by then, as destroying a joinable std::thread ends the program.
struct Server::Net {
    net::io_context ioc;
    tcp::acceptor api{ioc};
    tcp::acceptor download{ioc};
    std::vector<std::thread> threads;
};

namespace {

// An answer of the download host at the pace the tests set: nothing at all
// while the host is stopped, then slices no faster than the rate.
net::awaitable<bool> paced_write(DownloadPace& pace, tcp::socket& socket, net::steady_timer& timer,
                                 std::string_view head, std::string_view body, SentBody& sent) {
    constexpr std::size_t kSlice = 64 * 1024;
    auto wait = [&](std::chrono::nanoseconds d) -> net::awaitable<void> {
        timer.expires_after(d);
        co_await timer.async_wait(kTuple);
    };
    bool head_sent = false;
    // The head goes out with the first slice, so an empty body still takes one round. A body of
    // 150 KiB takes three: 64, 64 and 22 KiB. Stopping the host takes effect between slices, not
    // within one.
    for (std::size_t at = 0; !head_sent || at < body.size();) {
        while (pace.stopped()) co_await wait(std::chrono::milliseconds(20));
        const std::string_view slice = body.substr(at, kSlice);
        // Only body bytes are reserved from the pace; the head travels free of charge.
        if (auto d = pace.reserve(slice.size()); d.count() > 0) co_await wait(d);
        std::array<net::const_buffer, 2> out{net::buffer(head_sent ? std::string_view() : head), net::buffer(slice)};
        auto [ec, n] = co_await net::async_write(socket, out, kTuple);
        if (ec) co_return false;
        pace.sent(slice.size());
        head_sent = true;
        at += slice.size();
        // Counted after the whole slice is written, so a slice that fails midway adds nothing to
        // the log's figure.
        sent.bytes = at;
    }
    co_return true;
}

// A fault's stall: its delay (at most kMaxStall), or until the test ends the
// stalls of the faults taken so far. Looked at in short slices: a stall is a
// test's tool, and a few milliseconds late is no matter.
net::awaitable<void> stall(FaultScript& faults, net::steady_timer& timer, const Fault& fault) {
    constexpr std::chrono::milliseconds kSlice{20};
    const auto end = std::chrono::steady_clock::now() + std::min(fault.delay, kMaxStall);
    // Compares the present count of ended stalls with the one the fault saw when it was taken; a
    // later end therefore releases it, while an earlier one does not. A delay of 50 ms is slept as
    // about 20, 20 and 10 ms.
    for (auto now = std::chrono::steady_clock::now(); now < end && faults.stall_ends() == fault.stall_ends_seen;
         now = std::chrono::steady_clock::now()) {
        timer.expires_after(std::min<std::chrono::steady_clock::duration>(kSlice, end - now));
        co_await timer.async_wait(kTuple);
    }
}

// Runs one connection from its first request to its close, one request at a time, so answers leave
// in the order the requests came. Each co_return destroys the socket and the counters on the way
// out, which is how every early exit is logged and closed.
net::awaitable<void> serve(Server& server, RequestLog& log, tcp::socket socket, HostKind host,
                           OpenConnection /*counted*/) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const auto peer = socket.remote_endpoint(ignored);
    const std::string remote = ignored ? std::string() : peer.address().to_string();
    // Lives outside the loop because a read may take in the start of the next request; those bytes
    // must still be there for the next round. The parser, by contrast, serves one message and is
    // made anew.
    boost::beast::flat_buffer buffer;
    net::steady_timer timer(socket.get_executor());
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(kBodyLimit);
        auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, kTuple);
        if (ec) co_return;
        // Such a client may hold its body back until it sees this interim answer, so it must go
        // out before the body is read.
        if (parser.get()[http::field::expect] == "100-continue") {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [wec, wn] = co_await net::async_write(socket, net::buffer(kContinue), kTuple);
            if (wec) co_return;
        }
        std::tie(ec, n) = co_await http::async_read(socket, buffer, parser, kTuple);
        if (ec) co_return;

        const auto& msg = parser.get();
        bool keep_alive = msg.keep_alive();
        Request req = to_request(msg, host, remote);
        // Declared before sent, so it is destroyed after it: the sent bytes are already in the log
        // when the request stops counting as in flight.
        InFlight counted(log, host);
        std::uint64_t id = log.record(req);
        SentBody sent(log, id);
        // Runs on the network thread without suspending, so a slow handler occupies one of the
        // config's threads until it returns.
        Response resp = server.handle(req);
        const std::optional<Fault>& fault = req.fault;
        // Status 0 marks a dropped request, for which no status line is ever sent.
        log.set_outcome(id, fault && fault->kind == Fault::Kind::Drop ? 0 : resp.status,
                        fault ? fault->describe() : std::string());

        if (resp.delay.count() > 0) {
            timer.expires_after(std::min(resp.delay, kMaxStall));
            co_await timer.async_wait(kTuple);
        }
        // These faults act before the head is built. FlipByte keeps the length, while ExtraBytes
        // lengthens the body and so the Content-Length too. Cut and StallMidBody fall to the
        // default and act during the write below.
        if (fault) {
            switch (fault->kind) {
                case Fault::Kind::Drop: co_return;
                case Fault::Kind::Stall: co_await stall(server.faults(), timer, *fault); break;
                case Fault::Kind::FlipByte: {
                    std::string& body = resp.own_body();
                    // An offset past the end hits the last byte: offset 50 in a body of 10 flips
                    // byte 9. The check for an empty body comes first, as size() - 1 would wrap
                    // around there.
                    if (!body.empty()) body[std::min<std::uint64_t>(fault->offset, body.size() - 1)] ^= '\xff';
                    break;
                }
                case Fault::Kind::ExtraBytes: resp.own_body().append(fault->offset, '\x5a'); break;
                default: break;
            }
        }

        if (resp.close_delimited) keep_alive = false;
        // A view into resp, which must stay alive and unchanged until the last write is done.
        std::string_view body = resp.body_view();
        std::string head = header_text(resp, body.size(), keep_alive);
        sent.size = body.size();

        // An answer with a fault skips the pace, so its timing comes from the fault alone.
        if (host == HostKind::Download && !fault && server.pace().enabled()) {
            if (!co_await paced_write(server.pace(), socket, timer, head, body, sent)) co_return;
            sent.whole = true;
            if (!keep_alive) {
                socket.shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
            continue;
        }
        std::size_t split = body.size();
        // Only these two kinds split the body. An offset at or past its end leaves it in one
        // piece, and StallMidBody then does not stall.
        if (fault && (fault->kind == Fault::Kind::Cut || fault->kind == Fault::Kind::StallMidBody))
            split = static_cast<std::size_t>(std::min<std::uint64_t>(fault->offset, body.size()));

        std::array<net::const_buffer, 2> first{net::buffer(head), net::buffer(body.substr(0, split))};
        auto [wec, wn] = co_await net::async_write(socket, first, kTuple);
        // The count covers head and body together: 1144 bytes written with a head of 120 make 1024
        // of the body. A write that fails within the head gives 0, not a wrapped difference.
        sent.bytes = wn > head.size() ? wn - head.size() : 0;
        if (wec) co_return;
        if (fault && fault->kind == Fault::Kind::Cut) {
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            co_return;
        }
        // Reached with a StallMidBody fault only, since a cut has returned above, so fault is set
        // here.
        if (split < body.size()) {
            co_await stall(server.faults(), timer, *fault);
            std::tie(wec, wn) = co_await net::async_write(socket, net::buffer(body.substr(split)), kTuple);
            sent.bytes = split + wn;
            if (wec) co_return;
        }
        sent.whole = true;
        if (!keep_alive) {
            // Closes the sending side alone: the client reads what was written and then the end of
            // the stream, which is what ends a close-delimited body.
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

net::awaitable<void> accept_loop(Server& server, RequestLog& log, tcp::acceptor& acceptor, HostKind host) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(kTuple);
        if (ec) {
            if (!acceptor.is_open()) co_return;
            continue;
        }
        // Each connection becomes a coroutine of its own, so a stalled one does not hold up the
        // accepting of others. Any of the threads may resume it, but its steps run one after
        // another.
        net::co_spawn(acceptor.get_executor(), serve(server, log, std::move(socket), host, OpenConnection(log, host)),
                      net::detached);
    }
}

// Port 0 lets the system choose, so the port is read back from the bound socket. The calls throw
// on failure, for instance when a fixed port is taken, and the error leaves the Server
// constructor.
std::uint16_t listen(tcp::acceptor& acceptor, const std::string& address, std::uint16_t port) {
    tcp::endpoint ep(net::ip::make_address(address), port);
    acceptor.open(ep.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen(net::socket_base::max_listen_connections);
    return acceptor.local_endpoint().port();
}

}  // namespace

Server::Server(ServerConfig config)
    : config_(std::move(config)),
      signer_(config_.signing_seed.empty() ? Signer::generate() : Signer::from_seed(config_.signing_seed)),
      net_(std::make_unique<Net>()) {
    // Routes are in place before the first connection can be accepted. The loops spawned below
    // start to run only once threads call ioc.run().
    register_routes(*this);
    api_port_ = listen(net_->api, config_.address, config_.api_port);
    download_port_ = listen(net_->download, config_.address, config_.download_port);
    net::co_spawn(net_->ioc, accept_loop(*this, log_, net_->api, HostKind::Api), net::detached);
    net::co_spawn(net_->ioc, accept_loop(*this, log_, net_->download, HostKind::Download), net::detached);
    // A configured 0 still gives one thread, without which no connection would be served.
    unsigned n = std::max(1u, config_.threads);
    for (unsigned i = 0; i < n; ++i) net_->threads.emplace_back([this] { net_->ioc.run(); });
    relay_ = std::make_unique<Relay>(coordinator_, config_.address, config_.relay_port,
                                     config_.relay_tls ? *config_.relay_tls : stand_in_relay_tls());
}

Server::~Server() {
    // The relay refers to coordinator_ and goes first. Then stop() makes run() return in each
    // thread, and the joins ensure that no coroutine is running when net_ is destroyed.
    relay_.reset();
    net_->ioc.stop();
    for (auto& t : net_->threads) t.join();
    // Destroying the context destroys the suspended connections, and with
    // them their sockets, before the routes and logs they refer to.
    net_.reset();
}

std::string Server::api_base() const { return fmt::format("http://{}:{}/api/v1", config_.address, api_port_); }
std::string Server::download_base() const { return fmt::format("http://{}:{}", config_.address, download_port_); }
std::string Server::chunk_base() const { return download_base() + "/chunks"; }
std::string Server::relay_base() const {
    return fmt::format("wss://{}:{}{}", config_.address, relay_->port(), kRelayPath);
}

// Swaps the pointer under the lock and never edits a release in place: a handler that already
// holds the old one goes on with consistent data, and the old release lives until its last holder
// lets go.
void Server::set_release(Release release) {
    auto shared = std::make_shared<const Release>(std::move(release));
    std::lock_guard lock(state_mu_);
    release_ = std::move(shared);
}

std::shared_ptr<const Release> Server::release() const {
    std::lock_guard lock(state_mu_);
    return release_;
}

std::shared_ptr<const std::string> Server::published_envelope() const {
    // Taken before published_mu_ is locked, so the two mutexes are never held together and their
    // order cannot deadlock.
    auto current = release();
    std::lock_guard lock(published_mu_);
    if (!current) return nullptr;
    // Releases are compared by address, which works because published_release_ keeps its release
    // alive, so a new one cannot reuse that address. Setting equal content again still counts as a
    // new release and is signed anew.
    if (published_release_ != current) {
        published_envelope_ =
            std::make_shared<const std::string>(signed_envelope(signer_, current->manifest_text(), std::nullopt).body);
        published_release_ = current;
    }
    return published_envelope_;
}

void Server::set_status(ServiceStatus status) {
    // The status is the one part of config_ that changes after construction, so it alone needs the
    // lock.
    std::lock_guard lock(state_mu_);
    config_.status = status;
}

ServiceStatus Server::status() const {
    std::lock_guard lock(state_mu_);
    return config_.status;
}

// The order matters: the key is checked first, so a refused download request does not use up a
// scripted fault. Status and Drop faults answer without running the route; with the other kinds
// the route runs as usual and serve applies the fault to its answer.
Response Server::handle(Request& request) {
    if (request.host == HostKind::Download) {
        auto key = request.header("x-launcher-key");
        if (!key || *key != config_.launcher_key) return Response::error(403, "Forbidden");
    }
    request.fault = faults_.take(request.path);
    if (request.fault && request.fault->kind == Fault::Kind::Status) {
        Response r = Response::text(request.fault->status, request.fault->body,
                                    request.fault->body.starts_with("{") ? "application/json" : "text/plain");
        return r;
    }
    if (request.fault && request.fault->kind == Fault::Kind::Drop) return Response{};

    Router& router = request.host == HostKind::Api ? api_router_ : download_router_;
    Router::Match m = router.match(request.method, request.path);
    if (!m.handler) return Response::error(m.status, m.status == 405 ? "Method Not Allowed" : "Not Found");
    request.rest = std::move(m.rest);
    // A handler's exception becomes a 500 with its message, so it does not escape into the
    // connection's coroutine and the connection can go on.
    try {
        return (*m.handler)(request);
    } catch (const std::exception& e) {
        return Response::error(500, e.what());
    }
}

}  // namespace cvx::devserver

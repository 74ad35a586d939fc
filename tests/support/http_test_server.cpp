/*
 * Runs a blocking HTTP/1.1 server with one accept thread and one thread for each connection. A
 * connection thread reads a request, records it, looks up the handler by path and writes the
 * reply, repeating until the client, the reply or the server's stop ends the connection. The
 * threads and the public methods share one State, whose mutex guards the handlers, records,
 * sockets and stop flag. Shutdown sets that flag first, then wakes the blocked threads, then joins
 * them.
 */
#include "support/http_test_server.hpp"

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "support/test_certificates.hpp"

namespace cvx::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Folds only ASCII letters, independent of locale, because header names match without regard to
// case: "Content-Type" equals "content-type".
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> HttpExchange::header(std::string_view name) const {
    // With a repeated header the first one received wins; the others stay readable in `headers`.
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

HttpReply HttpReply::text(int status, std::string reason, std::string body) {
    HttpReply r;
    r.status = status;
    r.reason = std::move(reason);
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", "text/plain");
    return r;
}

// The accept thread holds its own shared pointer to this, while connection threads use a plain
// `this` and rely on being joined before the state goes. `tls`, `address` and `port` are set
// before the accept thread starts and only read afterwards, so they need no lock.
struct HttpTestServer::State {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::unique_ptr<asio::ssl::context> tls;
    std::string address;
    unsigned short port = 0;
    std::thread accept_thread;

    mutable std::mutex mu;
    std::condition_variable stop_cv;
    bool stopping = false;
    std::map<std::string, HttpHandler> handlers;
    std::vector<HttpExchange> requests;
    std::size_t connection_count = 0;
    std::vector<std::thread> connection_threads;
    std::vector<std::shared_ptr<tcp::socket>> sockets;

    void wait_for_stop() {
        std::unique_lock lock(mu);
        stop_cv.wait(lock, [&] { return stopping; });
    }

    bool stopped() const {
        std::lock_guard lock(mu);
        return stopping;
    }

    void accept_loop() {
        for (;;) {
            auto socket = std::make_shared<tcp::socket>(io);
            boost::system::error_code ec;
            acceptor.accept(*socket, ec);
            // Held from the stop check to the thread's creation, so a new connection is either
            // registered before the destructor walks `sockets` or dropped here. Without that, a
            // socket could miss its shutdown and its thread would block the join.
            std::lock_guard lock(mu);
            if (stopping) return;
            if (ec) continue;
            socket->set_option(tcp::no_delay(true), ec);
            // Counted before any TLS handshake, so a connection whose handshake fails still counts
            // although it records no request.
            std::size_t id = ++connection_count;
            sockets.push_back(socket);
            connection_threads.emplace_back([this, socket, id] { serve(*socket, id); });
        }
    }

    void serve(tcp::socket& socket, std::size_t id) {
        if (tls) {
            asio::ssl::stream<tcp::socket&> stream(socket, *tls);
            boost::system::error_code ec;
            stream.handshake(asio::ssl::stream_base::server, ec);
            if (!ec) serve_stream(stream, id);
        } else {
            serve_stream(socket, id);
        }
        // Under the lock, so that the destructor never shuts down a closed
        // (and perhaps reused) descriptor.
        std::lock_guard lock(mu);
        boost::system::error_code ec;
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
    }

    template <class Stream>
    void serve_stream(Stream& socket, std::size_t id) {
        // Lives as long as the connection, since one read may take in bytes of the next request; a
        // buffer made anew for each request would lose them.
        beast::flat_buffer buffer;
        for (;;) {
            // A parser handles a single message, so each request needs a new one.
            beast::http::request_parser<beast::http::string_body> parser;
            // Raises Beast's default request limit of 1 MiB to 256 MiB, so that large uploads
            // reach the handler.
            parser.body_limit(256u * 1024 * 1024);
            beast::error_code ec;
            beast::http::read(socket, buffer, parser, ec);
            if (ec) break;
            const auto& req = parser.get();

            HttpExchange ex;
            ex.method = std::string(req.method_string());
            ex.target = std::string(req.target());
            // "/a?b=1" gives "/a"; without a '?' find returns npos and substr keeps the whole
            // target.
            ex.path = ex.target.substr(0, ex.target.find('?'));
            for (const auto& field : req) ex.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            ex.body = req.body();
            ex.connection = id;

            HttpHandler handler;
            {
                // The request is recorded before its handler runs, so a test can see it even while
                // the reply stalls. The handler is copied out and called after the lock is
                // released, which lets it call on() or requests() without deadlock and take its
                // time without holding up other connections.
                std::lock_guard lock(mu);
                requests.push_back(ex);
                auto it = handlers.find(ex.path);
                if (it != handlers.end()) handler = it->second;
            }
            HttpReply reply = handler ? handler(ex) : HttpReply::text(404, "Not Found", "no handler");
            if (!respond(socket, reply) || !req.keep_alive() || reply.close) break;
        }
    }

    // false: the connection is finished (cut, stalled or broken)
    template <class Stream>
    bool respond(Stream& socket, const HttpReply& reply) {
        // The reply modes have an order: `stall` beats `produce`, and `produce` beats `pieces` and
        // `body`.
        if (reply.stall) {
            wait_for_stop();
            return false;
        }
        if (reply.produce) return respond_produced(socket, reply);
        std::vector<std::string> pieces = reply.pieces;
        if (pieces.empty()) pieces.push_back(reply.body);
        // The stated length covers all pieces even when the reply will be cut or stalled, so the
        // client knows that bytes are still due.
        std::size_t total = 0;
        for (const auto& p : pieces) total += p.size();

        std::string head = reply.reason.empty() ? fmt::format("HTTP/1.1 {}\r\n", reply.status)
                                                : fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reply.reason);
        for (const auto& [k, v] : reply.headers) head += fmt::format("{}: {}\r\n", k, v);
        head += fmt::format("Content-Length: {}\r\n", total);
        if (reply.close) head += "Connection: close\r\n";
        head += "\r\n";
        boost::system::error_code ec;
        asio::write(socket, asio::buffer(head), ec);
        if (ec) return false;

        std::optional<std::size_t> limit = reply.cut_after_bytes ? reply.cut_after_bytes : reply.stall_after_bytes;
        std::size_t sent = 0;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i > 0 && reply.before_piece) reply.before_piece(i);
            std::string_view piece = pieces[i];
            // With a limit of 5 and pieces of 3 and 4 bytes, the first goes out whole and the
            // second is trimmed to min(4, 5 - 3) = 2. A limit of 0 sends the headers alone.
            if (limit) piece = piece.substr(0, std::min(piece.size(), *limit - std::min(*limit, sent)));
            if (!piece.empty()) asio::write(socket, asio::buffer(piece.data(), piece.size()), ec);
            if (ec) return false;
            sent += piece.size();
            if (limit && sent >= *limit) break;
        }
        if (reply.stall_after_bytes) {
            wait_for_stop();
            return false;
        }
        if (reply.cut_after_bytes) return false;
        return true;
    }

    template <class Stream>
    bool respond_produced(Stream& socket, const HttpReply& reply) {
        std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reply.reason);
        for (const auto& [k, v] : reply.headers) head += fmt::format("{}: {}\r\n", k, v);
        if (reply.stated_length) head += fmt::format("Content-Length: {}\r\n", *reply.stated_length);
        head += "Connection: close\r\n\r\n";
        boost::system::error_code ec;
        asio::write(socket, asio::buffer(head), ec);
        // The same string goes to each call of `produce` and is not cleared between calls, so a
        // producer should assign its piece, not append to it.
        std::string piece;
        while (!ec && !stopped() && reply.produce(piece)) asio::write(socket, asio::buffer(piece), ec);
        // Ends the connection in every case: the head promised a close, and without a stated
        // length the close is what marks the end of the body.
        return false;
    }
};

HttpTestServer::HttpTestServer(const TestCertificates& certificates, std::string address)
    : HttpTestServer(&certificates, std::move(address)) {}

HttpTestServer::HttpTestServer() : HttpTestServer(nullptr, "127.0.0.1") {}

HttpTestServer::HttpTestServer(std::string address) : HttpTestServer(nullptr, std::move(address)) {}

HttpTestServer::HttpTestServer(const TestCertificates* certificates, std::string address)
    : state_(std::make_shared<State>()) {
    auto& s = *state_;
    s.address = std::move(address);
    if (certificates) {
        s.tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        s.tls->use_certificate_chain(asio::buffer(certificates->server_cert_pem));
        s.tls->use_private_key(asio::buffer(certificates->server_key_pem), asio::ssl::context::pem);
    }
    // Port 0 lets the system choose a free port, which is read back after the bind.
    tcp::endpoint endpoint(asio::ip::make_address(s.address), 0);
    s.acceptor.open(endpoint.protocol());
    s.acceptor.set_option(tcp::acceptor::reuse_address(true));
    s.acceptor.bind(endpoint);
    s.acceptor.listen();
    s.port = s.acceptor.local_endpoint().port();
    // Started last, once the port is known and the socket listens, so clients can connect as soon
    // as the constructor returns.
    s.accept_thread = std::thread([st = state_] { st->accept_loop(); });
}

HttpTestServer::~HttpTestServer() {
    auto& s = *state_;
    {
        std::lock_guard lock(s.mu);
        s.stopping = true;
        // Wakes connection threads blocked in a read; stalled ones wake on the signal.
        for (auto& socket : s.sockets) ::shutdown(socket->native_handle(), SHUT_RDWR);
    }
    s.stop_cv.notify_all();
    // Wakes the blocking accept.
    ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);
    // Joined before the connection threads are collected, because only the accept thread adds to
    // that list.
    s.accept_thread.join();
    std::vector<std::thread> threads;
    {
        // The threads are moved out so that the joins run without the lock, which each connection
        // thread needs to close its socket before it ends.
        std::lock_guard lock(s.mu);
        threads.swap(s.connection_threads);
    }
    for (auto& t : threads) t.join();
}

unsigned short HttpTestServer::port() const { return state_->port; }

std::string HttpTestServer::url(std::string_view path) const {
    return fmt::format("{}://{}:{}{}", state_->tls ? "https" : "http", state_->address, state_->port, path);
}

void HttpTestServer::on(const std::string& path, HttpHandler handler) {
    // A second handler for the same path replaces the first; requests already being answered keep
    // the copy they took.
    std::lock_guard lock(state_->mu);
    state_->handlers[path] = std::move(handler);
}

std::vector<HttpExchange> HttpTestServer::requests() const {
    std::lock_guard lock(state_->mu);
    return state_->requests;
}

std::size_t HttpTestServer::connections() const {
    std::lock_guard lock(state_->mu);
    return state_->connection_count;
}

}  // namespace cvx::test

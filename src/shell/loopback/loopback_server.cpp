// The only unit of the loopback bridge that sees Beast.
#include "shell/loopback/loopback_server.hpp"

#include <atomic>
#include <deque>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "shell/ipc_codec.hpp"
#include "shell/page_pump.hpp"

namespace cvx::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kTarget = "app_lib::shell::loopback";
constexpr std::size_t kMaxMessage = 4 * 1024 * 1024;
// A message is read in blocks of this size, so that one larger than the limit
// costs no more than the limit and one block.
constexpr std::size_t kReadBlock = 64 * 1024;

// Gives 48 hex digits for 24 random bytes; the fixed width of two keeps a byte such as 0x0a as
// "0a". If OpenSSL has no random bytes it throws, so no server comes up with a predictable token.
std::string random_token() {
    unsigned char bytes[24];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the bridge token");
    std::string out;
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so the duration tells
// nothing about the matching part. The sizes are compared first because it reads a.size() bytes
// from both sides.
bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Finds the first pair with this key: "/ipc?a=1&token=ff" gives "ff" for "token". The value is
// returned as it stands, without percent decoding. A missing key, a key without '=' and an empty
// value all give an empty string.
std::string query_value(std::string_view target, std::string_view key) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        auto eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == key) return std::string(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

// No window behind the browser's page: the window operations the interface
// uses answer as if done, everything else is not carried.
class LoopbackHost : public WindowHost {
public:
    bool platform_op(Operation op, const json::Json&, ReplyFn reply) override {
        switch (op) {
            case Operation::DialogOpen:
                // Without a scripted answer the operation counts as not carried; `reply` is then
                // left uncalled.
                if (!dialogs.folder) return false;
                reply(app::Reply::success(*dialogs.folder));
                return true;
            case Operation::DialogConfirm:
            case Operation::DialogAsk:
                if (!dialogs.confirm) return false;
                reply(app::Reply::success(*dialogs.confirm));
                return true;
            case Operation::WindowMinimize:
            case Operation::WindowToggleMaximize:
            case Operation::WindowDestroy:
            case Operation::WindowStartDragging:
            case Operation::WindowStartResizeDragging:
            case Operation::WindowSetFocus:
                reply(app::Reply::success(nullptr));
                return true;
            default:
                return false;
        }
    }
    void exit(int code) override {
        log::info(kTarget, "the page asked to exit with code {}", code);
        // The server keeps running; the request is only counted, and exit_requests reads the
        // count.
        ++exits;
    }
    void restart() override {
        log::info(kTarget, "the page asked to restart");
        ++exits;
    }
    void hide() override {}
    // Atomic, because exit_requests may read it from another thread than the one that counts.
    std::atomic<int> exits{0};
    DialogScript dialogs;
};

class WsSession;

// Holds the session weakly: the session owns the bridge that is given this link, so a strong
// pointer back could keep the session alive by itself.
class WsPageLink : public PageLink {
public:
    explicit WsPageLink(std::weak_ptr<WsSession> session) : session_(std::move(session)) {}
    bool send(PageMessage message) override;

private:
    std::weak_ptr<WsSession> session_;
};

// One browser connection with a bridge of its own. No list holds the sessions: each pending
// operation carries a shared pointer to its session, which goes away when the last handler is
// done. Apart from `send`, the work runs in handlers on the server's single io thread, so the
// plain fields need no lock.
class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    WsSession(tcp::socket socket, asio::io_context& io, BridgeAppHandle& handle, const BridgeInfo& info,
              LoopbackHost& host, const AddressOpener& opener, app::Registry* registry)
        : ws_(std::move(socket)), io_(io), timer_(io), handle_(handle), info_(info), host_(host), opener_(opener),
          registry_(registry),
          pump_({[this](Outbox::Clock::duration delay) { arrange(delay); },
                 [this](std::vector<std::string> batch) { write(std::move(batch)); }}) {}

    ~WsSession() {
        // Covers a session dropped while still open, as when the server goes away with handlers
        // pending: the handle must not keep a pointer to a bridge that is about to be freed.
        if (!closed_ && bridge_) handle_.detach(bridge_.get());
    }

    // The bridge is made here and not in the constructor, because weak_from_this gives an empty
    // pointer until a shared pointer owns the session.
    void start(http::request<http::string_body> req) {
        auto link = std::make_shared<WsPageLink>(weak_from_this());
        bridge_ = std::make_unique<Bridge>(info_, host_, link, opener_);
        bridge_->set_registry(registry_);
        bridge_->set_broadcast([this](const std::string& e, const json::Json& p) { handle_.emit(e, p); });
        handle_.attach(bridge_.get());
        // The session keeps its own limit (see read): Beast's would close the
        // connection before the call could be answered.
        ws_.read_message_max(0);
        ws_.text(true);
        // The HTTP side has already read the upgrade request from the socket, so the handshake
        // takes it from `req` instead of waiting for another.
        ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return self->close();
            self->read();
        });
    }

    // From any thread.
    bool send(PageMessage message) { return pump_.send(std::move(message)); }

private:
    // Collects one message block by block and starts the next read only when the last has ended: a
    // message of 150 KiB takes at least three rounds. An error, including the page's closing of
    // the connection, ends the session.
    void read() {
        ws_.async_read_some(buffer_, kReadBlock, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            // Checked before the end of the message, so a message whose last block crosses the
            // limit is refused too. Exactly 4 MiB still passes.
            if (self->buffer_.size() > kMaxMessage) return self->refuse_oversized();
            if (!self->ws_.is_message_done()) return self->read();
            // The text is copied out and the buffer emptied before the bridge runs, so the next
            // read starts with a fresh message.
            std::string text = beast::buffers_to_string(self->buffer_.data());
            self->buffer_.consume(self->buffer_.size());
            self->bridge_->receive(text, Origin::Local);
            self->read();
        });
    }

    // The call is answered from what has arrived, then the connection ends;
    // the rest of the message is not taken in.
    void refuse_oversized() {
        // A flat_buffer is one contiguous block, so a single view covers what has arrived. The
        // view points into the buffer, which is therefore emptied only after the bridge has used
        // it.
        auto data = buffer_.data();
        bridge_->refuse_oversized(std::string_view(static_cast<const char*>(data.data()), data.size()), kMaxMessage);
        buffer_.consume(buffer_.size());
        // The answer reaches the queue through a post of its own; this one
        // comes after it.
        asio::post(io_, [self = shared_from_this()] {
            self->close_when_sent_ = true;
            // With the answer still queued or being written, the completion in `write` ends the
            // connection instead. No further read is started on this path.
            if (self->pump_.idle()) self->end(websocket::close_code::too_big);
        });
    }

    // A drain after `delay`, on the io thread. A later arrangement replaces an
    // earlier timer; the drain it makes takes whatever is held by then.
    void arrange(Outbox::Clock::duration delay) {
        // Posting moves the work to the io thread whatever thread the pump was called from, so
        // timer and drain are not touched by two threads at once.
        asio::post(io_, [self = shared_from_this(), delay] {
            if (delay <= Outbox::Clock::duration::zero()) return self->drain();
            self->timer_.expires_after(delay);
            // Setting a new expiry cancels the earlier wait, whose handler then gets an error and
            // leaves the drain to the newer one.
            self->timer_.async_wait([self](beast::error_code ec) {
                if (!ec) self->drain();
            });
        });
    }

    void drain() {
        // A drain posted before the session closed can still arrive afterwards.
        if (!closed_) pump_.drain();
    }

    // One WebSocket message per batch.
    void write(std::vector<std::string> batch) {
        // async_write refers to the text until it completes, so it lives in a member. For the same
        // reason, and because Beast allows one write at a time, the next batch may come only after
        // `delivered`.
        frame_ = ipc::encode_batch(batch);
        ws_.async_write(asio::buffer(frame_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            self->pump_.delivered();
            if (self->close_when_sent_ && self->pump_.idle()) self->end(websocket::close_code::too_big);
        });
    }

    void end(websocket::close_code code) {
        if (closed_) return;
        // Detaching first stops further messages; the closing frame goes out after that. The empty
        // handler below keeps the session alive until the closing handshake is over.
        close();
        ws_.async_close(code, [self = shared_from_this()](beast::error_code) {});
    }

    // A failing read and a failing write can both arrive here, so the second call does nothing.
    // The bridge is detached but not freed, since handlers still pending may use it until the
    // session itself goes.
    void close() {
        if (closed_) return;
        closed_ = true;
        handle_.detach(bridge_.get());
        pump_.close();
        timer_.cancel();
    }

    websocket::stream<tcp::socket> ws_;
    asio::io_context& io_;
    asio::steady_timer timer_;
    BridgeAppHandle& handle_;
    const BridgeInfo& info_;
    LoopbackHost& host_;
    const AddressOpener& opener_;
    app::Registry* registry_;
    std::unique_ptr<Bridge> bridge_;
    beast::flat_buffer buffer_;
    PagePump pump_;
    std::string frame_;  // the batch being written
    bool close_when_sent_ = false;
    bool closed_ = false;
};

bool WsPageLink::send(PageMessage message) {
    // Locking keeps the session alive for the length of the call. Once it is gone the message is
    // dropped and the result is false.
    auto session = session_.lock();
    return session && session->send(std::move(message));
}

}  // namespace

// The order of the members matters. Destroying `io` drops the pending handlers and with them the
// open sessions, whose destructors use `handle`; so `handle`, `host` and the other things sessions
// refer to stand before it, while the acceptor, which needs `io`, stands after it.
struct LoopbackServer::Impl {
    // An empty token is replaced by a random one, so an upgrade request without a token, which
    // reads as an empty string, cannot match.
    Impl(const AssetTable& a, BridgeInfo i, AddressOpener o, std::string t)
        : assets(a), info(std::move(i)), opener(std::move(o)), token(t.empty() ? random_token() : std::move(t)),
          handle(host) {}

    // Only referred to: the caller's table has to outlive the server.
    const AssetTable& assets;
    BridgeInfo info;
    AddressOpener opener;
    std::string token;
    LoopbackHost host;
    BridgeAppHandle handle;
    // Set from outside while the io thread may be reading it. Each session takes the value found
    // at its upgrade and keeps it, so it belongs here before a page connects.
    std::atomic<app::Registry*> registry{nullptr};
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::uint16_t port = 0;

    // Each accepted connection arms the next accept; an error ends the chain, and no new
    // connections are taken after it.
    void accept() {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec) return;
            serve_http(std::make_shared<tcp::socket>(std::move(socket)));
            accept();
        });
    }

    // Serves one request, then calls itself for the next as long as the connection is kept alive.
    // Socket, buffer, parser and response are shared pointers in the handlers because the
    // operations outlast this call.
    void serve_http(std::shared_ptr<tcp::socket> socket) {
        auto buffer = std::make_shared<beast::flat_buffer>();
        auto parser = std::make_shared<http::request_parser<http::string_body>>();
        parser->body_limit(64 * 1024);
        http::async_read(*socket, *buffer, *parser, [this, socket, buffer, parser](beast::error_code ec, std::size_t) {
            if (ec) return;
            auto req = parser->release();
            // An upgrade takes the socket away from HTTP for good, so this chain ends here.
            if (websocket::is_upgrade(req)) return upgrade(std::move(*socket), std::move(req));
            auto res = std::make_shared<http::response<http::vector_body<std::uint8_t>>>(answer(req));
            http::async_write(*socket, *res, [this, socket, res](beast::error_code ec, std::size_t) {
                if (ec || !res->keep_alive()) {
                    beast::error_code ignored;
                    socket->shutdown(tcp::socket::shutdown_send, ignored);
                    return;
                }
                serve_http(socket);
            });
        });
    }

    // Answers GET and HEAD from the asset table, with 405 for other methods and 404 for an unknown
    // asset. The target is passed on with its query, as in the "/?bridge=..." of page_url.
    http::response<http::vector_body<std::uint8_t>> answer(const http::request<http::string_body>& req) {
        http::response<http::vector_body<std::uint8_t>> res;
        res.version(req.version());
        res.keep_alive(req.keep_alive());
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            res.result(http::status::method_not_allowed);
            res.prepare_payload();
            return res;
        }
        auto asset = serve_asset(assets, std::string_view(req.target().data(), req.target().size()));
        if (!asset) {
            res.result(http::status::not_found);
            res.prepare_payload();
            return res;
        }
        res.result(http::status::ok);
        res.set(http::field::content_type, asset->content_type);
        // Keeps the browser from storing assets, so a later start does not show a stale copy.
        res.set(http::field::cache_control, "no-store");
        res.body() = std::move(asset->body);
        res.prepare_payload();
        // Cleared only after prepare_payload, so a HEAD answer still states the length that GET
        // would send.
        if (req.method() == http::verb::head) res.body().clear();
        return res;
    }

    void upgrade(tcp::socket socket, http::request<http::string_body> req) {
        std::string_view target(req.target().data(), req.target().size());
        std::string_view path = target.substr(0, target.find('?'));
        // A page of another origin must not reach the registry through the
        // player's browser; the token keeps out every other local program.
        auto origin = req.find(http::field::origin);
        bool origin_ok = origin == req.end() || origin->value() == fmt::format("http://127.0.0.1:{}", port);
        if (path != "/ipc" || !origin_ok || !same_secret(query_value(target, "token"), token)) {
            auto res = std::make_shared<http::response<http::string_body>>(http::status::forbidden, req.version());
            res->body() = "forbidden";
            res->prepare_payload();
            // The write outlasts this function, so socket and response move to the heap; when the
            // handler is released the connection closes.
            auto s = std::make_shared<tcp::socket>(std::move(socket));
            http::async_write(*s, *res, [s, res](beast::error_code, std::size_t) {});
            // Logs the path without the query, which would put a token into the log.
            log::warn(kTarget, "refused a WebSocket for {}", path);
            return;
        }
        auto session = std::make_shared<WsSession>(std::move(socket), io, handle, info, host, opener, registry.load());
        session->start(std::move(req));
    }
};

LoopbackServer::LoopbackServer(const AssetTable& assets, BridgeInfo info, AddressOpener opener, std::string token)
    : impl_(std::make_unique<Impl>(assets, std::move(info), std::move(opener), std::move(token))) {}

LoopbackServer::~LoopbackServer() { stop(); }

app::AppHandle& LoopbackServer::app_handle() { return impl_->handle; }
void LoopbackServer::set_registry(app::Registry* registry) { impl_->registry.store(registry); }
// The script is a plain member without a lock, so it has to be set before a page can open a
// dialog.
void LoopbackServer::set_dialog_script(DialogScript script) { impl_->host.dialogs = std::move(script); }

// Port 0 lets the system pick a free port, which is read back once the socket is bound. On failure
// no thread is started, and `stop` then has nothing to do.
Status LoopbackServer::start() {
    beast::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl_->acceptor.bind(endpoint, ec);
    if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return err(fmt::format("cannot listen on 127.0.0.1: {}", ec.message()));
    impl_->port = impl_->acceptor.local_endpoint().port();
    // The first accept is queued before the thread starts: io.run returns at once when there is no
    // work. The port is also set by then, as `upgrade` reads it on that thread.
    impl_->accept();
    impl_->thread = std::thread([this] { impl_->io.run(); });
    return {};
}

// Handlers still queued are not run, so open pages get no closing frame; their sessions go with
// `io`. A second call finds no joinable thread and returns. It must not be called on the io
// thread, which cannot join itself.
void LoopbackServer::stop() {
    if (!impl_ || !impl_->thread.joinable()) return;
    impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t LoopbackServer::port() const { return impl_->port; }
const std::string& LoopbackServer::token() const { return impl_->token; }
std::string LoopbackServer::ws_url() const {
    return fmt::format("ws://127.0.0.1:{}/ipc?token={}", impl_->port, impl_->token);
}
std::string LoopbackServer::page_url() const {
    // The inner address has a '?' and '=' of its own and is encoded so that it stays one query
    // value.
    return fmt::format("http://127.0.0.1:{}/?bridge={}", impl_->port, text::percent_encode(ws_url()));
}
int LoopbackServer::exit_requests() const { return impl_->host.exits.load(); }

}  // namespace cvx::shell

namespace cvx::shell {

// A blocking client: its calls run on the caller's thread, so `io` is needed by the socket but
// never run.
struct LoopbackClient::Impl {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    beast::flat_buffer buffer;
    std::deque<std::string> received;  // the rest of a batch
    std::size_t frames = 0;
};

LoopbackClient::LoopbackClient() : impl_(std::make_unique<Impl>()) {}

LoopbackClient::~LoopbackClient() {
    beast::error_code ec;
    // A client whose handshake failed is not open and has no closing frame to send.
    if (impl_ && impl_->ws.is_open()) impl_->ws.close(websocket::close_code::normal, ec);
}

Result<std::unique_ptr<LoopbackClient>> LoopbackClient::connect(const std::string& url, const std::string& origin) {
    constexpr std::string_view kScheme = "ws://";
    if (!std::string_view(url).starts_with(kScheme)) return err("not a ws:// address");
    std::string rest = url.substr(kScheme.size());
    auto slash = rest.find('/');
    std::string hostport = rest.substr(0, slash);
    std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
    auto colon = hostport.rfind(':');
    if (colon == std::string::npos) return err("no port in the address");
    std::unique_ptr<LoopbackClient> client(new LoopbackClient());
    beast::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address(hostport.substr(0, colon), ec),
                           static_cast<std::uint16_t>(std::stoi(hostport.substr(colon + 1))));
    if (ec) return err(ec.message());
    client->impl_->ws.next_layer().connect(endpoint, ec);
    if (ec) return err(ec.message());
    // Adds the Origin header to the handshake request, as a browser would; an empty origin leaves
    // the header out.
    client->impl_->ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
        if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    websocket::response_type response;
    client->impl_->ws.handshake(response, hostport, target, ec);
    // The status tells a refusal by the server, HTTP 403, from other failures.
    if (ec) return err(fmt::format("{} (HTTP {})", ec.message(), response.result_int()));
    client->impl_->ws.text(true);
    return client;
}

Status LoopbackClient::send(const std::string& text) {
    beast::error_code ec;
    impl_->ws.write(asio::buffer(text), ec);
    if (ec) return err(ec.message());
    return {};
}

// Gives one message per call and blocks only when nothing is left of the last batch. The messages
// of a batch are kept in their order and handed out by later calls.
Result<std::string> LoopbackClient::receive() {
    if (impl_->received.empty()) {
        beast::error_code ec;
        // `read` appends to the buffer, so the previous message has to go first.
        impl_->buffer.consume(impl_->buffer.size());
        impl_->ws.read(impl_->buffer, ec);
        if (ec) return err(ec.message());
        // Counts WebSocket messages: a batch of three adds one here but serves three calls.
        ++impl_->frames;
        std::string text = beast::buffers_to_string(impl_->buffer.data());
        if (!text.starts_with('[')) return text;
        auto batch = json::parse_strict(text);
        if (!batch || !batch->is_array()) return err("the bridge sent an unreadable batch");
        for (const auto& m : *batch) impl_->received.push_back(json::dump_compact(m));
        // Without this check an empty array would lead to front() on an empty queue.
        if (impl_->received.empty()) return err("the bridge sent an empty batch");
    }
    std::string next = std::move(impl_->received.front());
    impl_->received.pop_front();
    return next;
}

std::size_t LoopbackClient::frames() const { return impl_->frames; }

// Blocks until the whole answer is read. A status such as 404 is a result, not an error; only
// failures of the connection or of the HTTP parse give one.
Result<HttpAnswer> loopback_http_get(std::uint16_t port, const std::string& target) {
    asio::io_context io;
    tcp::socket socket(io);
    beast::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return err(ec.message());
    http::request<http::empty_body> req(http::verb::get, target, 11);
    req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
    http::write(socket, req, ec);
    if (ec) return err(ec.message());
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Beast's default limit for a response body is 8 MiB, which a large asset could exceed.
    parser.body_limit(64 * 1024 * 1024);
    http::read(socket, buffer, parser, ec);
    if (ec) return err(ec.message());
    auto res = parser.release();
    HttpAnswer answer;
    answer.status = res.result_int();
    answer.content_type = std::string(res[http::field::content_type]);
    answer.body = std::move(res.body());
    return answer;
}

}  // namespace cvx::shell

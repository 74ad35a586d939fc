#include "p2p/scripted_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "devserver/server.hpp"
#include "services/p2p/coordinator.hpp"
#include "services/p2p/peer_message.hpp"

namespace cvx::p2p_test {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
// Completions arrive as a tuple that starts with the error code instead of as an exception, so a
// connection dropped by the other side ends its coroutine with a plain return.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// A message that does not parse, or is of another kind than a chunk request, gives an empty list.
// The scripts built on this then play no step, and the peer just reads on.
std::vector<std::string> requested_digests(const std::string& request) {
    auto message = p2p::deserialize_peer_message(request);
    if (!message) return {};
    auto* asked = std::get_if<p2p::RequestChunks>(&*message);
    return asked ? asked->chunks : std::vector<std::string>{};
}

}  // namespace

// The announced size is a 32-bit field, so `size` has to be below 4 GiB; a larger one would be cut
// to its low 32 bits.
std::string chunk_data(const std::string& digest, std::uint64_t size) {
    return p2p::serialize_peer_message(p2p::ChunkData{digest, static_cast<std::uint32_t>(size)});
}

std::string no_chunk(const std::string& digest) { return p2p::serialize_peer_message(p2p::NoChunk{digest}); }

ChunkLookup chunks_from(std::map<std::string, std::string> chunks) {
    // The map sits behind a shared pointer because scripts are copied for the connections: the
    // copies share one read-only map instead of duplicating the chunks' bytes.
    return [chunks = std::make_shared<const std::map<std::string, std::string>>(std::move(chunks))](
               const std::string& digest) -> std::optional<std::string> {
        auto it = chunks->find(digest);
        if (it == chunks->end()) return std::nullopt;
        return it->second;
    };
}

PeerScript silent_handshake() {
    PeerScript script;
    script.silent_handshake = true;
    return script;
}

PeerScript never_reading() {
    PeerScript script;
    script.never_reads = true;
    return script;
}

PeerScript replying(std::vector<PeerStep> steps) {
    PeerScript script;
    // The request is not looked at, and the steps are copied out, so a second message on the
    // connection gets the same answer as the first.
    script.reply = [steps = std::move(steps)](const std::string&) { return steps; };
    return script;
}

namespace {

// Announces each requested digest that `chunks` holds and sends its bytes as
// `send` makes them into steps; noChunk for the others. Nothing is answered
// after a step that holds the connection open.
PeerScript answering_in_steps(ChunkLookup chunks, std::function<std::vector<PeerStep>(std::string bytes)> send) {
    PeerScript script;
    // Plans the whole answer before a byte is sent: the digests are looked up in the order they
    // were asked, and each one's announcement directly precedes its bytes, or noChunk stands in
    // for both.
    script.reply = [chunks = std::move(chunks), send = std::move(send)](const std::string& request) {
        std::vector<PeerStep> steps;
        for (const auto& digest : requested_digests(request)) {
            auto bytes = chunks(digest);
            if (!bytes) {
                steps.push_back(PeerStep::text(no_chunk(digest)));
                continue;
            }
            steps.push_back(PeerStep::text(chunk_data(digest, bytes->size())));
            for (auto& step : send(std::move(*bytes))) steps.push_back(std::move(step));
            // The announcement pushed above keeps `steps` from being empty here, even if `send`
            // made nothing. The check sees just the last step, so `send` must put a hold-open step
            // at the end: if the second of three chunks ends in one, the third is not even
            // announced.
            if (steps.back().kind == PeerStep::Kind::HoldOpen) break;
        }
        return steps;
    };
    return script;
}

// The same, with each chunk's bytes as one step.
PeerScript answering(ChunkLookup chunks, std::function<PeerStep(std::string bytes)> send) {
    return answering_in_steps(std::move(chunks), [send = std::move(send)](std::string bytes) -> std::vector<PeerStep> {
        return {send(std::move(bytes))};
    });
}

// The bytes spread evenly over `each`, in twenty pieces.
PeerStep spread_over(std::string bytes, std::chrono::milliseconds each) {
    // Rounded up, so there are at most twenty pieces. 100 bytes over 1000 ms make (100 + 19) / 20
    // = 5 bytes a piece, and the 19 pauses of 50 ms between twenty pieces end the chunk at about
    // 950 ms. Five bytes go as five pieces with four pauses. The minimum of 1 keeps an empty chunk
    // from asking for pieces of no bytes.
    const std::size_t piece = std::max<std::size_t>(1, (bytes.size() + 19) / 20);
    return PeerStep::trickle(std::move(bytes), piece, each / 20);
}

}  // namespace

PeerScript serving(ChunkLookup chunks) {
    return answering(std::move(chunks), [](std::string bytes) { return PeerStep::binary(std::move(bytes)); });
}

PeerScript serving(std::map<std::string, std::string> chunks) { return serving(chunks_from(std::move(chunks))); }

PeerScript corrupting(ChunkLookup chunks) {
    return answering(std::move(chunks), [](std::string bytes) {
        // XOR with a nonzero value is sure to change the byte, so the size still matches the
        // announcement while the digest does not. An empty chunk has no byte to change and goes
        // out as it is.
        if (!bytes.empty()) bytes[bytes.size() / 2] ^= '\x55';
        return PeerStep::binary(std::move(bytes));
    });
}

PeerScript corrupting(std::map<std::string, std::string> chunks) {
    return corrupting(chunks_from(std::move(chunks)));
}

namespace {

// Puts `first` ahead of every reply, so the announcement waits as well as the bytes, and it does
// so for each request of a connection, not once. A script without a reply function comes to play
// `first` alone; its other settings are kept.
PeerScript preceded(PeerScript script, PeerStep first) {
    auto reply = std::move(script.reply);
    script.reply = [reply, first](const std::string& request) {
        std::vector<PeerStep> steps = reply ? reply(request) : std::vector<PeerStep>{};
        steps.insert(steps.begin(), first);
        return steps;
    };
    return script;
}

}  // namespace

PeerScript held(PeerScript script) { return preceded(std::move(script), PeerStep::hold()); }

PeerScript delayed(PeerScript script, std::chrono::milliseconds delay) {
    return preceded(std::move(script), PeerStep::pause(delay));
}

PeerScript trickling(ChunkLookup chunks, std::size_t bytes_per_second) {
    // At 1000 bytes a second a piece is 100 bytes. The division rounds down and the minimum is one
    // byte, so 25 gives pieces of 2 bytes, in effect 20 a second, and a rate below 10 still sends
    // 10 a second.
    const std::size_t piece = std::max<std::size_t>(1, bytes_per_second / 10);
    return answering(std::move(chunks), [piece](std::string bytes) {
        return PeerStep::trickle(std::move(bytes), piece, std::chrono::milliseconds(100));
    });
}

PeerScript paced(ChunkLookup chunks, std::chrono::milliseconds each) {
    // The time applies to one chunk: the chunks of a single request are played one after the
    // other, so three of them take about three times as long.
    return answering(std::move(chunks), [each](std::string bytes) { return spread_over(std::move(bytes), each); });
}

PeerScript holding_last_bytes(ChunkLookup chunks, std::chrono::milliseconds first_each,
                              std::shared_ptr<std::atomic<bool>> first_sent) {
    return answering_in_steps(std::move(chunks), [first_each, first_sent](std::string bytes) -> std::vector<PeerStep> {
        // `exchange` returns the old value and sets the flag in one step, so of several peers
        // sharing it, on different threads, exactly one gets to send its chunk whole.
        if (!first_sent->exchange(true)) return {spread_over(std::move(bytes), first_each)};
        if (!bytes.empty()) bytes.pop_back();
        // The hold-open step comes last so that answering_in_steps stops there: nothing may follow
        // a message that is still incomplete.
        return {PeerStep::unfinished(std::move(bytes)), PeerStep::hold_open()};
    });
}

// The state shared by the test's thread and the peer's. The coroutines all run on the single
// thread that runs `ioc`, so they need no lock among themselves; `mu` guards the two records the
// test reads. `ioc` is declared before the acceptor, which is built on it and must be destroyed
// first.
struct ScriptedPeer::Impl {
    explicit Impl(std::function<PeerScript(std::size_t)> f) : script_for(std::move(f)) {}

    std::function<PeerScript(std::size_t)> script_for;
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    std::uint16_t port = 0;
    std::string host;
    std::thread thread;

    // On the peer's thread only.
    bool released = false;
    // Weak, because the waiting coroutine owns its timer: if that coroutine is gone, release()
    // finds nothing to cancel.
    std::vector<std::weak_ptr<net::steady_timer>> holds;

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::size_t connections = 0;
    std::vector<std::string> requests;

    // Numbers connections from 0 in the order they are accepted and serves each in a detached
    // coroutine, so a stalled connection does not keep the next from being accepted. A failed
    // accept is retried unless the acceptor was closed.
    net::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(kTuple);
            if (ec) {
                if (!acceptor.is_open()) co_return;
                continue;
            }
            std::size_t index;
            {
                std::lock_guard lock(mu);
                index = connections++;
            }
            cv.notify_all();
            // `script_for` runs on the peer's thread with `mu` already released, so it may itself
            // ask for the peer's connections or requests without a deadlock.
            net::co_spawn(ioc, serve(std::move(socket), script_for(index)), net::detached);
        }
    }

    // Reads until the other side ends the connection.
    static net::awaitable<void> drain(tcp::socket& socket) {
        char byte;
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(net::buffer(&byte, 1), kTuple);
            if (ec) co_return;
        }
    }

    // The timer's expiry is the latest time there is, so the wait ends when release() cancels it;
    // the cancellation arrives as an error code and is ignored. Checking `released` first lets
    // holds reached after the release pass at once.
    net::awaitable<void> hold() {
        if (released) co_return;
        auto timer = std::make_shared<net::steady_timer>(ioc, net::steady_timer::time_point::max());
        holds.push_back(timer);
        co_await timer->async_wait(kTuple);
    }

    // Suspends the caller for good, which keeps its socket open in the coroutine's frame until the
    // io_context is destroyed.
    net::awaitable<void> forever() {
        net::steady_timer timer(ioc, net::steady_timer::time_point::max());
        co_await timer.async_wait(kTuple);
    }

    // One binary message in fragments, each after a pause.
    static net::awaitable<boost::system::error_code> trickle(websocket::stream<beast::tcp_stream>& ws,
                                                              const PeerStep& step) {
        ws.binary(true);
        net::steady_timer timer(ws.get_executor());
        std::size_t sent = 0;
        // The body runs at least once, so empty data still goes out as one final fragment. Ten
        // bytes in pieces of 4 go as 4, 4 and 2, with the final flag on the third and no pause
        // after it. `piece` must be at least 1 when there is data, or `sent` would not advance.
        do {
            const std::size_t n = std::min(step.piece, step.data.size() - sent);
            const bool last = sent + n == step.data.size();
            auto [ec, written] = co_await ws.async_write_some(last, net::buffer(step.data.data() + sent, n), kTuple);
            if (ec) co_return ec;
            sent += n;
            if (last) break;
            timer.expires_after(step.every);
            co_await timer.async_wait(kTuple);
        } while (sent < step.data.size());
        co_return boost::system::error_code();
    }

    net::awaitable<void> serve(tcp::socket socket, PeerScript script) {
        boost::system::error_code ignored;
        // Without this, TCP may hold back small fragments to merge them, which would blur the pace
        // a script sets.
        socket.set_option(tcp::no_delay(true), ignored);
        if (script.silent_handshake) {
            co_await drain(socket);
            co_return;
        }
        // A small receive buffer fills soon, so the other side's writes stall after little data.
        if (script.never_reads) socket.set_option(net::socket_base::receive_buffer_size(4096), ignored);
        websocket::stream<beast::tcp_stream> ws(std::move(socket));
        auto [aec] = co_await ws.async_accept(kTuple);
        if (aec) co_return;
        if (script.never_reads) {
            co_await forever();
            co_return;
        }
        beast::flat_buffer buffer;
        for (;;) {
        auto [rec, rn] = co_await ws.async_read(buffer, kTuple);
        if (rec) co_return;
        const std::string request = beast::buffers_to_string(buffer.data());
        buffer.clear();
        {
            std::lock_guard lock(mu);
            // Recorded before any step is played, so a test can wait for a request whose reply is
            // still held.
            requests.push_back(request);
        }
        cv.notify_all();

        const std::vector<PeerStep> steps = script.reply ? script.reply(request) : std::vector<PeerStep>{};
        for (const auto& step : steps) {
            boost::system::error_code ec;
            switch (step.kind) {
                case PeerStep::Kind::Text:
                case PeerStep::Kind::Binary: {
                    // The message type stays set on the stream, so it is chosen anew for each
                    // message; otherwise an announcement after a chunk would go out as binary.
                    ws.text(step.kind == PeerStep::Kind::Text);
                    auto [wec, n] = co_await ws.async_write(net::buffer(step.data), kTuple);
                    ec = wec;
                    break;
                }
                case PeerStep::Kind::Ping: {
                    auto [pec] = co_await ws.async_ping({}, kTuple);
                    ec = pec;
                    break;
                }
                case PeerStep::Kind::Pong: {
                    auto [pec] = co_await ws.async_pong({}, kTuple);
                    ec = pec;
                    break;
                }
                case PeerStep::Kind::Close: {
                    // The close's outcome does not matter: the script ends here either way.
                    (void)co_await ws.async_close(websocket::close_code::normal, kTuple);
                    co_return;
                }
                case PeerStep::Kind::EndStream: {
                    // Shuts down just the sending direction of the TCP socket, below the WebSocket
                    // layer, so the other side sees an end of stream with no close frame. Reading
                    // on until it hangs up avoids closing with unread data, which could reach it
                    // as a reset instead.
                    auto& raw = beast::get_lowest_layer(ws).socket();
                    raw.shutdown(tcp::socket::shutdown_send, ignored);
                    co_await drain(raw);
                    co_return;
                }
                case PeerStep::Kind::Hold: co_await hold(); break;
                case PeerStep::Kind::Trickle: ec = co_await trickle(ws, step); break;
                case PeerStep::Kind::Pause: {
                    net::steady_timer timer(ioc, step.every);
                    co_await timer.async_wait(kTuple);
                    break;
                }
                case PeerStep::Kind::Unfinished: {
                    ws.binary(true);
                    // The false leaves the message open: the other side receives the bytes but no
                    // end of the message.
                    auto [wec, n] = co_await ws.async_write_some(false, net::buffer(step.data), kTuple);
                    ec = wec;
                    break;
                }
                // Reading on is what notices that the other side has left. The loop is left only
                // through a failed read, so steps placed after this one are not played.
                case PeerStep::Kind::HoldOpen: {
                    for (;;) {
                        auto [hec, hn] = co_await ws.async_read(buffer, kTuple);
                        if (hec) co_return;
                        {
                            std::lock_guard lock(mu);
                            requests.push_back(beast::buffers_to_string(buffer.data()));
                        }
                        buffer.clear();
                        cv.notify_all();
                    }
                }
            }
            // A failed write ends the coroutine, and with it the stream and its socket. Hold and
            // pause leave `ec` clear, so they go on to the next step.
            if (ec) co_return;
        }
        }
    }
};

ScriptedPeer::ScriptedPeer(std::function<PeerScript(std::size_t)> script_for, const std::string& address)
    : impl_(std::make_shared<Impl>(std::move(script_for))) {
    // Port 0 lets the system pick a free one, read back after the bind. The socket listens before
    // the thread starts, so a client may connect as soon as the constructor returns.
    tcp::endpoint endpoint(net::ip::make_address(address), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    impl_->host = endpoint.address().is_v6() ? fmt::format("[{}]", address) : address;
    // Spawned before the thread starts, because run() returns at once when it has no work.
    net::co_spawn(impl_->ioc, impl_->accept_loop(), net::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

ScriptedPeer::ScriptedPeer(PeerScript script, const std::string& address)
    : ScriptedPeer([script = std::move(script)](std::size_t) { return script; }, address) {}

// Stopping abandons the coroutines wherever they wait, held steps included, so no release is
// needed first. The join must come before `impl_` goes, since the thread uses it through a plain
// pointer.
ScriptedPeer::~ScriptedPeer() {
    impl_->ioc.stop();
    impl_->thread.join();
}

std::uint16_t ScriptedPeer::port() const { return impl_->port; }

std::string ScriptedPeer::address() const { return fmt::format("ws://{}:{}", impl_->host, impl_->port); }

std::size_t ScriptedPeer::connections() const {
    std::lock_guard lock(impl_->mu);
    return impl_->connections;
}

std::vector<std::string> ScriptedPeer::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

// `count` is the total since the peer was created, over all its connections, not the number still
// to come. Returns false if the time runs out first.
bool ScriptedPeer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

void ScriptedPeer::release() {
    // Posted, so that `released` and `holds` are touched on the peer's thread alone. The call
    // returns without waiting for the held steps to resume.
    net::post(impl_->ioc, [impl = impl_.get()] {
        impl->released = true;
        for (auto& weak : impl->holds)
            if (auto timer = weak.lock()) timer->cancel();
        impl->holds.clear();
    });
}

RefusingPort::RefusingPort() {
    // The socket stays bound for the object's life, which keeps the port from being handed to
    // another program that might listen on it. The port in `local` is zero at the bind, and
    // getsockname fills in the one chosen.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        throw std::runtime_error("cannot bind a port on loopback");
    port_ = ntohs(local.sin_port);
}

RefusingPort::~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
}

SilentPort::SilentPort(const std::string& address) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    socklen_t length = sizeof local;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0 || ::listen(fd_, 0) != 0) {
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("cannot listen on a port of " + address);
    }
    port_ = ntohs(local.sin_port);
    // Connections are queued until one is not: its SYN went unanswered. A
    // queued one completes at once on loopback; the wait only tells the two
    // apart.
    for (int attempt = 0; attempt < 16; ++attempt) {
        // Non-blocking, so that connect returns at once and the poll below can limit the wait to
        // two seconds; a blocking connect would sit through the kernel's own retries.
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (probe < 0) break;
        if (::connect(probe, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
            queued_.push_back(probe);
            continue;
        }
        pollfd waiting{probe, POLLOUT, 0};
        int error = errno == EINPROGRESS ? 0 : errno;
        socklen_t error_length = sizeof error;
        // A poll that times out is the success case: the attempt got no answer, so the queue is
        // full and the constructor is done.
        if (error == 0 && ::poll(&waiting, 1, 2000) == 0) {
            ::close(probe);
            return;
        }
        // A socket polls as ready both when its connection completes and when it fails; SO_ERROR
        // tells which. Zero means this one was queued too, and the next attempt follows.
        if (error == 0) ::getsockopt(probe, SOL_SOCKET, SO_ERROR, &error, &error_length);
        if (error != 0) {
            ::close(probe);
            break;
        }
        queued_.push_back(probe);
    }
    // Reached after an error or after 16 connections were all queued. The destructor does not run
    // for an object whose constructor throws, so the sockets are closed here.
    for (int fd : queued_) ::close(fd);
    ::close(fd_);
    throw std::runtime_error("cannot fill the queue of a listening port on " + address);
}

SilentPort::~SilentPort() {
    for (int fd : queued_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
}

std::string register_with_coordinator(const devserver::Server& server, std::uint16_t port,
                                      const std::vector<std::string>& files, const std::string& from,
                                      const std::optional<std::string>& peer_id) {
    // The request goes out from `from`: the coordinator names a peer by the
    // address its registration came from.
    namespace http = beast::http;
    // Never run: the calls below are the blocking ones, which throw on a network error.
    net::io_context ioc;
    tcp::socket socket(ioc);
    const tcp::endpoint local(net::ip::make_address(from), 0);
    socket.open(local.protocol());
    // Binding before the connect fixes the source address the coordinator sees; port 0 leaves the
    // source port to the system. The target is an IPv4 address, so `from` has to be one as well.
    socket.bind(local);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.api_port()));
    http::request<http::string_body> request{http::verb::post, "/api/v1/peers/register", 11};
    request.set(http::field::host, fmt::format("127.0.0.1:{}", server.api_port()));
    request.set(http::field::content_type, "application/json");
    request.body() = p2p::to_body(p2p::PeerRegistrationRequest{"", files, port, 10, peer_id});
    // Sets the Content-Length from the body, so it has to follow the body's assignment.
    request.prepare_payload();
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    if (response.result_int() != 200)
        throw std::runtime_error(fmt::format("registration from {} answered {}", from, response.result_int()));
    // An answer without a `peerId` throws here, so a test does not go on with an empty id.
    return nlohmann::json::parse(response.body()).at("peerId").get<std::string>();
}

}  // namespace cvx::p2p_test

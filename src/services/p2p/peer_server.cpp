// The peer server's network side. Everything runs on one thread of the
// server's own; disk reads and digest checks go to two more, so a slow disk
// never holds up the other connections.
#include "services/p2p/peer_server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "platform/os_error.hpp"
#include "services/p2p/peer_message.hpp"
#include "services/p2p/upload_pacer.hpp"
#include "services/relative_path.hpp"

namespace cvx::p2p {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr const char* kTarget = "app_lib::services::p2p::peer_server";
// Without an upload limit a chunk still goes out in pieces, so that a peer
// that stops reading is noticed within the send timeout of one piece.
constexpr std::size_t kUnpacedPieceBytes = 1024 * 1024;

std::string error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return platform::os_error_text(ec.value());
    return ec.message();
}

std::string endpoint_text(const tcp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

struct Connection {
    Connection(tcp::socket socket, tcp::endpoint peer)
        : ws(std::move(socket)), remote(std::move(peer)), pacing(ws.get_executor()), last_progress(Clock::now()) {}

    void touch() { last_progress = Clock::now(); }

    void close() {
        if (closed) return;
        closed = true;
        pacing.cancel();
        beast::get_lowest_layer(ws).close();
    }

    websocket::stream<beast::tcp_stream> ws;
    tcp::endpoint remote;
    net::steady_timer pacing;
    Clock::time_point last_progress;
    bool closed = false;
    // From taking on a chunk to its last byte sent.
    bool in_flight = false;
};

// Marks a connection as sending a chunk for as long as it lives.
struct InFlight {
    explicit InFlight(Connection& c) : connection(c) { connection.in_flight = true; }
    ~InFlight() { connection.in_flight = false; }
    Connection& connection;
};

// Reads the chunk in blocks and hands each to `on_block` as soon as it is
// in, while it is still in the processor's cache.
constexpr std::size_t kReadBlock = 256 * 1024;

Result<std::string> read_chunk_blocks(const std::filesystem::path& install_dir, const ChunkLocation& location,
                                      const std::function<void(std::string_view)>& on_block) {
    auto file = services::path_under(install_dir, location.path);
    if (!file)
        return err(fmt::format("Cannot open {}: not a path inside the installation folder",
                               (install_dir / location.path).string()));
    // Without O_NONBLOCK a name the player replaced by a pipe would hold a
    // disk thread until some writer came, and the server's stop with it; a
    // regular file reads the same either way.
    int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return err(fmt::format("Cannot open {}: {}", file->string(), platform::os_error_text(errno)));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    if (location.size > kMaxOffset || location.offset > kMaxOffset - location.size)
        return err(fmt::format("Seek error: {}", platform::os_error_text(EINVAL)));
    std::string bytes(location.size, '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        std::size_t want = std::min(kReadBlock, bytes.size() - done);
        ssize_t n = ::pread(fd, bytes.data() + done, want, static_cast<off_t>(location.offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(fmt::format("Read error: {}", platform::os_error_text(errno)));
        }
        if (n == 0) return err("Read error: unexpected end of file");
        if (on_block) on_block(std::string_view(bytes.data() + done, static_cast<std::size_t>(n)));
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

// What reading a chunk for sending came to.
struct ChunkRead {
    Result<std::string> bytes = err("not read");
    bool digest_matches = false;
};

// Runs on the disk threads; takes its arguments by value, so they live in
// the coroutine's own frame.
net::awaitable<ChunkRead> read_and_check(std::filesystem::path dir, ChunkLocation location, std::string digest) {
    ChunkRead out;
    crypto::Sha256 hash;
    out.bytes = read_chunk_blocks(dir, location, [&hash](std::string_view block) { hash.update(block); });
    if (out.bytes) out.digest_matches = hash.finish_hex() == digest;
    co_return out;
}

}  // namespace

struct PeerServer::Impl : std::enable_shared_from_this<Impl> {
    Impl(PeerServerInputs in, PeerServerLimits lim)
        : inputs(std::move(in)), limits(lim), pacer(inputs.limiter, limits.upload_budget) {}

    // The members below are touched on the server's thread only, except
    // during bind and after that thread has ended.
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    net::thread_pool disk{2};
    PeerServerInputs inputs;
    PeerServerLimits limits;
    UploadPacer pacer;
    std::string address_text;
    std::uint16_t bound_port = 0;
    std::vector<std::shared_ptr<Connection>> connections;
    bool stopping = false;

    std::uint64_t subscription = 0;
    std::thread thread;
    std::mutex join_mu;
    bool started = false;

    // The number of slots taken, for whoever waits on it off the server's thread.
    mutable std::mutex count_mu;
    mutable std::condition_variable count_cv;
    std::size_t published_count = 0;

    void publish_count() {
        {
            std::lock_guard lock(count_mu);
            published_count = connections.size();
        }
        count_cv.notify_all();
    }

    void stop_all() {
        if (stopping) return;
        stopping = true;
        boost::system::error_code ignored;
        acceptor.close(ignored);
        for (auto& c : connections) c->close();
    }

    // When every slot is taken: a newcomer from an address without a slot
    // closes the longest-idle connection among those of addresses holding
    // two or more, never one with a chunk in flight; anyone else gets
    // nothing. A flood from one address thus cannot lock out another, and
    // no transfer is ever cut for a newcomer.
    bool make_room(const tcp::endpoint& newcomer) {
        std::map<net::ip::address, std::size_t> per_address;
        for (const auto& c : connections) ++per_address[c->remote.address()];
        if (per_address.contains(newcomer.address())) return false;
        std::shared_ptr<Connection> victim;
        for (const auto& c : connections)
            if (per_address[c->remote.address()] >= 2 && !c->in_flight &&
                (!victim || c->last_progress < victim->last_progress))
                victim = c;
        if (!victim) return false;
        log::debug(kTarget, "Max connections reached, closing the longest idle connection from {} for {}",
                   endpoint_text(victim->remote), endpoint_text(newcomer));
        victim->close();
        std::erase(connections, victim);
        publish_count();
        return true;
    }

    net::awaitable<void> accept_loop() {
        auto self = shared_from_this();
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(kTuple);
            if (stopping) break;
            if (ec) {
                log::warn(kTarget, "Failed to accept connection: {}", error_text(ec));
                continue;
            }
            boost::system::error_code peer_ec;
            tcp::endpoint peer = socket.remote_endpoint(peer_ec);
            if (peer_ec) continue;  // gone before it could be looked at
            if (connections.size() >= limits.max_connections && !make_room(peer)) {
                log::debug(kTarget, "Max connections reached, rejecting {}", endpoint_text(peer));
                socket.close(peer_ec);
                continue;
            }
            // A chunk's announcement and its bytes go out back to back; Nagle's
            // wait for an acknowledgement would stall every chunk.
            socket.set_option(tcp::no_delay(true), peer_ec);
            auto connection = std::make_shared<Connection>(std::move(socket), peer);
            connections.push_back(connection);
            publish_count();
            net::co_spawn(ioc, run_connection(connection), net::detached);
        }
        log::info(kTarget, "Peer server shutting down");
    }

    net::awaitable<void> run_connection(std::shared_ptr<Connection> c) {
        auto self = shared_from_this();
        Status result;
        try {
            result = co_await handle(*c);
        } catch (const std::exception& e) {
            result = err(e.what());
        }
        if (!result) log::debug(kTarget, "Peer connection from {} ended: {}", endpoint_text(c->remote), result.error());
        c->close();
        std::erase(connections, c);
        publish_count();
    }

    bool ended(const Connection& c) const { return c.closed || stopping; }

    net::awaitable<Status> handle(Connection& c) {
        auto& ws = c.ws;
        auto& stream = beast::get_lowest_layer(ws);
        ws.read_message_max(limits.max_message_bytes);
        ws.auto_fragment(false);

        stream.expires_after(limits.handshake_timeout);
        auto [accept_ec] = co_await ws.async_accept(kTuple);
        if (ended(c)) co_return Status{};
        if (accept_ec) co_return err(fmt::format("WebSocket accept failed: {}", accept_ec.message()));
        c.touch();

        beast::flat_buffer buffer;
        for (;;) {
            // The whole message must arrive within the idle timeout: a peer
            // that trickles bytes gains nothing.
            stream.expires_after(limits.idle_timeout);
            buffer.clear();
            auto [ec, n] = co_await ws.async_read(buffer, kTuple);
            if (ended(c)) co_return Status{};
            if (ec == websocket::error::closed || ec == net::error::eof) co_return Status{};
            if (ec) co_return err(fmt::format("WebSocket error: {}", ec.message()));
            c.touch();
            if (!ws.got_text()) continue;

            auto message = deserialize_peer_message(beast::buffers_to_string(buffer.data()));
            if (!message) {
                log::debug(kTarget, "Invalid message from peer: {}", message.error());
                continue;
            }
            if (std::holds_alternative<Ping>(*message)) {
                const std::string pong = serialize_peer_message(Pong{});
                co_await send_text(c, pong);
            } else if (auto* request = std::get_if<RequestChunks>(&*message)) {
                const bool open = co_await serve(c, *request);
                if (!open) co_return Status{};
            }
            if (ended(c)) co_return Status{};
        }
    }

    // false: the connection is over (a chunk could not be sent, or it was
    // closed meanwhile).
    net::awaitable<bool> serve(Connection& c, const RequestChunks& request) {
        const bool file_served = inputs.tables->has_file(request.file);
        if (request.chunks.size() > limits.max_digests_per_request)
            log::debug(kTarget, "Request from {} for {} chunks; those beyond {} are answered as missing",
                       endpoint_text(c.remote), request.chunks.size(), limits.max_digests_per_request);
        for (std::size_t i = 0; i < request.chunks.size(); ++i) {
            if (ended(c)) co_return false;
            const std::string& digest = request.chunks[i];
            std::optional<ChunkLocation> location;
            if (file_served && i < limits.max_digests_per_request) location = inputs.tables->find_chunk(digest);
            const std::string no_chunk = serialize_peer_message(NoChunk{digest});
            if (!location) {
                co_await send_text(c, no_chunk);
                continue;
            }
            auto upload = pacer.admit(location->size, Clock::now());
            if (!upload) {
                log::debug(kTarget, "Chunk {} for {} would not go out within the upload limit in time; answered as missing",
                           digest, endpoint_text(c.remote));
                co_await send_text(c, no_chunk);
                continue;
            }
            InFlight in_flight(c);
            ChunkRead read = co_await read_for_sending(*location, digest);
            if (ended(c)) co_return false;
            if (!read.bytes) {
                log::debug(kTarget, "Failed to read chunk {}: {}", digest, read.bytes.error());
                co_await send_text(c, no_chunk);
                continue;
            }
            if (!read.digest_matches) {
                // Changed on disk since it was written (by the player or by
                // damage): never served as good.
                log::warn(kTarget, "Chunk {} of {} no longer matches its digest and is not served", digest,
                          location->path);
                inputs.tables->forget_chunk(digest);
                co_await send_text(c, no_chunk);
                continue;
            }
            const std::string& bytes = *read.bytes;
            auto size = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), UINT32_MAX));
            // The announcement goes out at once; only the bytes are paced,
            // so a peer hears within its reply deadline what is coming.
            const std::string announcement = serialize_peer_message(ChunkData{digest, size});
            const bool announced = co_await send_text(c, announcement);
            if (!announced) co_return false;
            const bool sent = co_await send_chunk(c, bytes, *upload);
            if (!sent) co_return false;
            inputs.stats->total_uploaded.fetch_add(bytes.size());
        }
        co_return true;
    }

    net::awaitable<ChunkRead> read_for_sending(const ChunkLocation& location, const std::string& digest) {
        // Temporaries with destructors stay out of co_await expressions: GCC 12
        // destroys some of them twice.
        auto task = read_and_check(inputs.install_dir, location, digest);
        ChunkRead read = co_await net::co_spawn(disk, std::move(task), net::use_awaitable);
        co_return read;
    }

    // true when the whole text went out. Counted against the upload limit
    // without a wait.
    net::awaitable<bool> send_text(Connection& c, const std::string& text) {
        if (ended(c)) co_return false;
        pacer.charge(text.size(), Clock::now());
        c.ws.text(true);
        beast::get_lowest_layer(c.ws).expires_after(limits.send_timeout);
        auto [ec, n] = co_await c.ws.async_write(net::buffer(text), kTuple);
        if (ec) co_return false;
        c.touch();
        co_return true;
    }

    // One binary message in pieces, each sent when the limiter grants it.
    net::awaitable<bool> send_chunk(Connection& c, const std::string& bytes, UploadPacer::Upload& upload) {
        const bool limited = pacer.limited();
        const std::size_t piece = limited ? std::max<std::size_t>(1, limits.paced_piece_bytes) : kUnpacedPieceBytes;
        c.ws.binary(true);
        std::size_t offset = 0;
        do {
            std::size_t n = std::min(piece, bytes.size() - offset);
            if (limited) {
                auto now = Clock::now();
                auto when = upload.reserve(n, now);
                if (when > now) {
                    c.touch();
                    c.pacing.expires_at(when);
                    co_await c.pacing.async_wait(kTuple);
                    c.touch();
                }
            }
            if (ended(c)) co_return false;
            beast::get_lowest_layer(c.ws).expires_after(limits.send_timeout);
            bool last = offset + n == bytes.size();
            auto [ec, written] = co_await c.ws.async_write_some(last, net::buffer(bytes.data() + offset, n), kTuple);
            if (ec) co_return false;
            c.touch();
            offset += n;
        } while (offset < bytes.size());
        co_return true;
    }
};

PeerServer::PeerServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<PeerServer>> PeerServer::bind(const std::string& address, std::uint16_t port,
                                                     PeerServerInputs inputs, PeerServerLimits limits) {
    const std::string wanted = fmt::format("{}:{}", address, port);
    auto fail = [&](const boost::system::error_code& ec) {
        return err(fmt::format("Failed to bind {}: {}", wanted, error_text(ec)));
    };
    auto impl = std::make_shared<Impl>(std::move(inputs), limits);
    boost::system::error_code ec;
    auto ip = net::ip::make_address(address, ec);
    if (ec) return fail(ec);
    tcp::endpoint endpoint(ip, port);
    impl->acceptor.open(endpoint.protocol(), ec);
    if (ec) return fail(ec);
    impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (ec) return fail(ec);
    impl->acceptor.bind(endpoint, ec);
    if (ec) return fail(ec);
    impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail(ec);
    impl->bound_port = impl->acceptor.local_endpoint(ec).port();
    impl->address_text = fmt::format("{}:{}", address, impl->bound_port);
    return std::unique_ptr<PeerServer>(new PeerServer(std::move(impl)));
}

PeerServer::~PeerServer() {
    Impl* impl = impl_.get();
    impl->inputs.shutdown->forget(impl->subscription);
    net::post(impl->ioc, [impl] { impl->stop_all(); });
    if (impl->started) {
        std::lock_guard lock(impl->join_mu);
        if (impl->thread.joinable()) impl->thread.join();
    } else {
        impl->ioc.run();
    }
}

std::uint16_t PeerServer::port() const { return impl_->bound_port; }
std::string PeerServer::address() const { return impl_->address_text; }

void PeerServer::start() {
    Impl* impl = impl_.get();
    if (impl->started) return;
    impl->started = true;
    log::info(kTarget, "Peer server listening on {}", impl->address_text);
    net::co_spawn(impl->ioc, impl->accept_loop(), net::detached);
    std::weak_ptr<Impl> weak = impl_;
    impl->subscription = impl->inputs.shutdown->subscribe([weak] {
        if (auto strong = weak.lock())
            net::post(strong->ioc, [weak] {
                if (auto s = weak.lock()) s->stop_all();
            });
    });
    impl->thread = std::thread([impl] {
        // A failure that escapes a handler must not take the process down;
        // the server goes on with its other connections.
        for (;;) {
            try {
                impl->ioc.run();
                return;
            } catch (const std::exception& e) {
                log::error(kTarget, "Peer server task failed: {}", e.what());
            }
        }
    });
}

std::size_t PeerServer::connection_count() const {
    std::lock_guard lock(impl_->count_mu);
    return impl_->published_count;
}

bool PeerServer::wait_for_connections_at_most(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->count_mu);
    return impl_->count_cv.wait_for(lock, timeout, [&] { return impl_->published_count <= count; });
}

void PeerServer::wait_stopped() {
    std::lock_guard lock(impl_->join_mu);
    if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::string> read_chunk(const std::filesystem::path& install_dir, const ChunkLocation& location) {
    return read_chunk_blocks(install_dir, location, {});
}

}  // namespace cvx::p2p

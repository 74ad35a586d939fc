// The peer server's accepting side: the listener, the connection slots and
// the server's lifetime. Its parts: PeerSlots (which connection holds a
// slot), PeerSession (one connection's conversation and its deadlines),
// ChunkReader (the disk reads and digest checks of served chunks) and
// UploadPacer (which chunks are taken on under the upload limit, and when
// their pieces go out). The network side runs on one thread of the server's
// own; the disk reads on the reader's threads.
#include "services/p2p/peer_server.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "platform/os_error.hpp"
#include "services/p2p/chunk_reader.hpp"
#include "services/p2p/peer_session.hpp"
#include "services/p2p/peer_slots.hpp"
#include "services/p2p/upload_pacer.hpp"

namespace cvx::p2p {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr const char* kTarget = "app_lib::services::p2p::peer_server";

std::string error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return platform::os_error_text(ec.value());
    return ec.message();
}

}  // namespace

struct PeerServer::Impl : std::enable_shared_from_this<Impl> {
    static ChunkReader::Settings reader_settings(const std::shared_ptr<ServableTables>& tables) {
        ChunkReader::Settings settings;
        settings.file_after = [tables](const std::string& path) { return tables->file_after(path); };
        return settings;
    }

    Impl(PeerServerInputs in, PeerServerLimits lim)
        : inputs(std::move(in)),
          limits(lim),
          slots(limits.max_connections),
          reader(inputs.install_dir, reader_settings(inputs.tables)),
          pacer(inputs.limiter, limits.upload_budget) {}

    // The slots, the listener and the sessions are touched on the server's
    // thread only, except during bind and after that thread has ended; the
    // reader and the pacer are shared with the sessions and safe from any
    // thread.
    PeerServerInputs inputs;
    PeerServerLimits limits;
    PeerSlots slots;
    ChunkReader reader;
    UploadPacer pacer;
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    std::string address_text;
    std::uint16_t bound_port = 0;
    bool stopping = false;
    std::atomic<std::size_t> accepted{0};

    std::uint64_t subscription = 0;
    std::thread thread;
    std::mutex join_mu;
    bool started = false;

    void stop_all() {
        if (stopping) return;
        stopping = true;
        boost::system::error_code ignored;
        acceptor.close(ignored);
        slots.close_all();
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
            // A chunk's announcement and its bytes go out back to back; Nagle's
            // wait for an acknowledgement would stall every chunk.
            socket.set_option(tcp::no_delay(true), peer_ec);
            auto session = std::make_shared<PeerSession>(
                std::move(socket), peer, PeerSession::Shared{limits, *inputs.tables, reader, pacer, *inputs.stats});
            auto taken = slots.take(session);
            if (!taken.taken) {
                log::debug(kTarget, "Max connections reached, rejecting {}", endpoint_text(peer));
                session->close();
                continue;
            }
            ++accepted;
            if (taken.displaced)
                log::debug(kTarget, "Max connections reached, closing the longest idle connection from {} for {}",
                           taken.displaced->slot_state().address.to_string(), endpoint_text(peer));
            net::co_spawn(ioc, run_connection(std::move(session)), net::detached);
        }
        log::info(kTarget, "Peer server shutting down");
    }

    net::awaitable<void> run_connection(std::shared_ptr<PeerSession> session) {
        auto self = shared_from_this();
        Status result;
        try {
            result = co_await session->run();
        } catch (const std::exception& e) {
            result = err(e.what());
        }
        if (!result)
            log::debug(kTarget, "Peer connection from {} ended: {}", endpoint_text(session->remote()), result.error());
        session->close();
        slots.release(session.get());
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

std::size_t PeerServer::connection_count() const { return impl_->slots.held(); }

std::size_t PeerServer::connections_accepted() const { return impl_->accepted.load(); }

bool PeerServer::wait_for_connections_at_most(std::size_t count, std::chrono::milliseconds timeout) const {
    return impl_->slots.wait_for_at_most(count, timeout);
}

void PeerServer::wait_stopped() {
    std::lock_guard lock(impl_->join_mu);
    if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace cvx::p2p

/*
 * Relays TCP connections to a fixed target on one background thread and counts the bytes that
 * reach the clients. The accept loop starts a coroutine per connection, which connects to the
 * target and then runs one copy loop in each direction. Sockets are touched only on that thread
 * once it runs; the counters are atomic because the accessors read them from other threads.
 */
#include "bench/counting_proxy.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace cvx::bench {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// The two sockets of one carried connection; whichever way ends first ends both.
struct Pair {
    // `client` is declared before `target`, so it is already built when its executor is taken.
    explicit Pair(tcp::socket c) : client(std::move(c)), target(client.get_executor()) {}
    tcp::socket client;
    tcp::socket target;

    void close() {
        boost::system::error_code ignored;
        client.close(ignored);
        target.close(ignored);
    }
};

}  // namespace

struct CountingProxy::Impl {
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    tcp::endpoint target;
    std::uint16_t port = 0;
    std::thread thread;
    std::atomic<std::uint64_t> to_clients{0};
    std::atomic<std::uint64_t> connections{0};
    std::atomic<std::uint64_t> open{0};

    // Holding `pair` keeps both sockets alive for as long as this loop uses its references to
    // them.
    net::awaitable<void> pipe(std::shared_ptr<Pair> pair, tcp::socket& from, tcp::socket& to,
                              std::atomic<std::uint64_t>* counted) {
        std::vector<char> buffer(256 * 1024);
        for (;;) {
            auto [ec, n] = co_await from.async_read_some(net::buffer(buffer), kTuple);
            if (ec) break;
            auto [wec, written] = co_await net::async_write(to, net::buffer(buffer.data(), n), kTuple);
            // Counted before the error check, because a failed write may have delivered a part: if
            // the client closes after 100,000 bytes of a 262,144-byte buffer, `written` is
            // 100,000.
            if (counted) *counted += written;
            if (wec) break;
        }
        // Closing both sockets also ends the opposite loop, whose pending operation then completes
        // with an error.
        pair->close();
    }

    net::awaitable<void> carry(tcp::socket socket) {
        auto pair = std::make_shared<Pair>(std::move(socket));
        auto [ec] = co_await pair->target.async_connect(target, kTuple);
        if (ec) {
            pair->close();
            --open;
            co_return;
        }
        boost::system::error_code ignored;
        pair->client.set_option(tcp::no_delay(true), ignored);
        pair->target.set_option(tcp::no_delay(true), ignored);
        net::co_spawn(ioc, pipe(pair, pair->client, pair->target, nullptr), net::detached);
        co_await pipe(pair, pair->target, pair->client, &to_clients);
        // Only the counting direction is awaited, so `open` drops after this connection's last
        // addition to `to_clients`.
        --open;
    }

    net::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(kTuple);
            if (ec) {
                // A closed acceptor ends the loop; after another error it accepts again.
                if (!acceptor.is_open()) co_return;
                continue;
            }
            ++connections;
            ++open;
            net::co_spawn(ioc, carry(std::move(socket)), net::detached);
        }
    }
};

CountingProxy::CountingProxy(const std::string& address, const std::string& target_address, std::uint16_t target_port)
    : impl_(std::make_shared<Impl>()) {
    impl_->target = tcp::endpoint(net::ip::make_address(target_address), target_port);
    const tcp::endpoint local(net::ip::make_address(address), 0);
    impl_->acceptor.open(local.protocol());
    impl_->acceptor.bind(local);
    impl_->acceptor.listen(net::socket_base::max_listen_connections);
    impl_->port = impl_->acceptor.local_endpoint().port();
    // Spawned before the thread starts, since `run()` returns at once when it has no work.
    net::co_spawn(impl_->ioc, impl_->accept_loop(), net::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

CountingProxy::~CountingProxy() {
    impl_->ioc.stop();
    // The thread uses `Impl` through a raw pointer, so it must end before `impl_` is released.
    impl_->thread.join();
}

std::uint16_t CountingProxy::port() const { return impl_->port; }
std::uint64_t CountingProxy::to_clients() const { return impl_->to_clients.load(); }
std::uint64_t CountingProxy::connections() const { return impl_->connections.load(); }
std::uint64_t CountingProxy::open() const { return impl_->open.load(); }

}  // namespace cvx::bench

#pragma once
// A TCP relay in front of a peer, which counts what the peer sends: each
// connection it accepts is carried to the target, byte for byte both ways,
// and every byte written on to the client is counted. A benchmark announces
// the proxy's address in the peer's place, so that what a seeder sent is
// measured outside both the seeder and the installer, also the part of a
// chunk that a connection closed before its end.
#include <cstdint>
#include <memory>
#include <string>

namespace cvx::bench {

class CountingProxy {
public:
    // Listens on `address` (an ephemeral port) with a thread of its own and
    // carries every connection to `target_address`:`target_port`.
    CountingProxy(const std::string& address, const std::string& target_address, std::uint16_t target_port);
    // Stops the listener and drops every connection.
    ~CountingProxy();
    CountingProxy(const CountingProxy&) = delete;
    CountingProxy& operator=(const CountingProxy&) = delete;

    std::uint16_t port() const;
    // Bytes from the target written on to clients, over all connections.
    std::uint64_t to_clients() const;
    std::uint64_t connections() const;
    // Connections whose bytes from the target may still be counted.
    std::uint64_t open() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace cvx::bench

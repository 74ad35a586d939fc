#pragma once
// The stand-in's relay, at /api/v1/p2p/relay on a TLS listener of its own.
// A launcher that cannot reach a peer directly connects here with the peer's
// id ("target") and its own ("source"); both must be registered with the
// coordinator. The relay reaches the target at the address it registered
// from and carries the conversation both ways, message for message, until
// either side ends it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cvx::devserver {

class Coordinator;

inline constexpr const char* kRelayPath = "/api/v1/p2p/relay";

struct RelayTls {
    std::string certificate_pem;  // the server certificate, then any intermediates
    std::string key_pem;
};

// The certificate authority made at configure time, which launchers built for
// the stand-in trust, and certificates it signed: one for the relay on
// loopback, one for another host.
std::filesystem::path stand_in_ca_file();
RelayTls stand_in_relay_tls();
RelayTls stand_in_other_host_tls();

struct RelaySession {
    std::string target;  // decoded from the query
    std::string source;
    // 101 when the two were joined; otherwise the status the request was
    // refused with (400, 403, 404, 502).
    int status = 0;
};

class Relay {
public:
    // Listens on `address` (port 0: ephemeral) with one thread of its own.
    Relay(Coordinator& coordinator, const std::string& address, std::uint16_t port, RelayTls tls);
    // Stops the listener and drops every connection.
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    std::uint16_t port() const;
    // Every request that reached the relay's path, in order.
    std::vector<RelaySession> sessions() const;
    // Waits until `done` holds; checked now and after every session.
    bool wait_for(const std::function<bool(const std::vector<RelaySession>&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace cvx::devserver

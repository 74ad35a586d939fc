#pragma once
// The local stand-in of the Corvantis service: an API host and a download
// host, each an HTTP/1.1 listener on loopback, served by a few threads of its
// own from construction until destruction, and the peer relay on a TLS
// listener of its own.
//
//   cvx::devserver::Server server;                       // ephemeral ports, fresh key
//   server.set_release(cvx::devserver::make_sample_release({}));
//   server.faults().on_chunk(digest, Fault::respond(503), 2);
//   ... point the launcher at server.api_base() and server.download_base() ...
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "devserver/coordinator.hpp"
#include "devserver/download_pace.hpp"
#include "devserver/faults.hpp"
#include "devserver/relay.hpp"
#include "devserver/release.hpp"
#include "devserver/request_log.hpp"
#include "devserver/router.hpp"
#include "devserver/signer.hpp"

namespace cvx::devserver {

struct ServiceStatus {
    bool online = true;
    int player_count = 0;
};

struct ServerConfig {
    std::string address = "127.0.0.1";
    std::uint16_t api_port = 0;       // 0: ephemeral
    std::uint16_t download_port = 0;  // 0: ephemeral
    std::uint16_t relay_port = 0;     // 0: ephemeral
    // The relay's certificate and key; none: the stand-in's own, made at
    // configure time (stand_in_relay_tls).
    std::optional<RelayTls> relay_tls;
    // The 32-byte Ed25519 seed that signs manifests; empty: a fresh key.
    std::string signing_seed;
    // The value every download-host request must carry in X-Launcher-Key.
    std::string launcher_key = "DevLauncherKey000000000000000001";
    // The X-API-Key value that account routes expect.
    std::string api_key = "devserver-api-key-0000000000000000000000001";
    ServiceStatus status;
    unsigned threads = 4;
};

class Server {
public:
    explicit Server(ServerConfig config = {});
    ~Server();  // stops the listeners and drops open connections
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t api_port() const { return api_port_; }
    std::uint16_t download_port() const { return download_port_; }
    std::uint16_t relay_port() const { return relay_->port(); }
    // "http://127.0.0.1:PORT/api/v1"
    std::string api_base() const;
    // "http://127.0.0.1:PORT"
    std::string download_base() const;
    // download_base() + "/chunks"
    std::string chunk_base() const;
    // "wss://127.0.0.1:PORT/api/v1/p2p/relay"
    std::string relay_base() const;

    const Signer& signer() const { return signer_; }
    // The raw 32-byte manifest public key and its hex text.
    const std::string& public_key() const { return signer_.public_key(); }
    std::string public_key_hex() const { return signer_.public_key_hex(); }
    const std::string& launcher_key() const { return config_.launcher_key; }
    const std::string& api_key() const { return config_.api_key; }

    void set_release(Release release);
    std::shared_ptr<const Release> release() const;
    // The current release's signed envelope as served without a fault; made
    // once per release, as a service publishes a release once.
    std::shared_ptr<const std::string> published_envelope() const;
    void set_status(ServiceStatus status);
    ServiceStatus status() const;

    // Routes: register with api().add(...) or download().add(...). The
    // download host answers 403 before any route when X-Launcher-Key is wrong.
    Router& api() { return api_router_; }
    Router& download() { return download_router_; }

    FaultScript& faults() { return faults_; }
    DownloadPace& pace() { return pace_; }
    Coordinator& coordinator() { return coordinator_; }
    const Coordinator& coordinator() const { return coordinator_; }
    const Relay& relay() const { return *relay_; }
    RequestLog& log() { return log_; }
    const RequestLog& log() const { return log_; }

    // What the server answers for one parsed request, before transport
    // faults; also sets request.fault. Used by the network layer.
    Response handle(Request& request);

private:
    struct Net;

    ServerConfig config_;
    Signer signer_;
    Router api_router_;
    Router download_router_;
    FaultScript faults_;
    DownloadPace pace_;
    RequestLog log_;
    Coordinator coordinator_;
    mutable std::mutex state_mu_;
    std::shared_ptr<const Release> release_;
    mutable std::mutex published_mu_;
    mutable std::shared_ptr<const Release> published_release_;
    mutable std::shared_ptr<const std::string> published_envelope_;
    std::uint16_t api_port_ = 0;
    std::uint16_t download_port_ = 0;
    std::unique_ptr<Net> net_;
    std::unique_ptr<Relay> relay_;  // last: it is torn down first
};

}  // namespace cvx::devserver

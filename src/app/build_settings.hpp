#pragma once
// The settings a launcher build carries: its service hosts and keys. The
// composition root fills them from the values compiled in; tests build their
// own with loopback addresses and test keys. Nothing reads them from globals.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "services/install/sources/knobs.hpp"
#include "services/p2p/peer_client.hpp"

namespace cvx::app {

struct BuildSettings {
    // API host base, ending in "/api/v1", without a trailing slash.
    std::string api_base;
    // Download host base (chunks and addon files).
    std::string download_base;
    // The peer relay's WebSocket address: "wss", the API host and
    // "/api/v1/p2p/relay".
    std::string relay_base;
    // Sent as X-API-Key on account and pass-through requests.
    std::string api_key;
    // Sent as X-Launcher-Key on download-host requests.
    std::string launcher_key;
    // Ed25519 key that signs the game and addons manifests.
    std::array<std::uint8_t, 32> manifest_public_key{};
    // Minisign public key of the update packages: base64 of the key file.
    std::string update_public_key;
    // Extra trusted CA bundle, for tests that serve TLS on loopback.
    std::optional<std::filesystem::path> ca_file;
    // Where the peer server listens. Port 0 takes a free port and announces
    // it, so that tests can run two launchers on one machine.
    std::string peer_listen_address = "0.0.0.0";
    std::uint16_t peer_listen_port = 27600;
    // Between two heartbeats to the coordinator.
    std::chrono::milliseconds heartbeat_interval{30000};
    // How long the phases of a chunk request to a peer may take.
    p2p::PeerClientTimeouts peer_timeouts;
    // How a download run chooses among the download host and peers.
    services::install::sources::SourceKnobs sources;
    // How long a chunk request may take to connect, and may go without
    // receiving a byte, before its attempt fails; how often a download run
    // records its finished chunks; the waits before the second and the third
    // attempt at a chunk (one attempt more than waits). Tests shorten them.
    std::chrono::milliseconds download_connect_timeout{15000};
    std::chrono::milliseconds download_stall_limit{30000};
    std::chrono::milliseconds download_commit_interval{1000};
    // The longest a download run goes without a progress event.
    std::chrono::milliseconds download_progress_interval{1000};
    std::vector<std::chrono::milliseconds> download_retry_waits{std::chrono::milliseconds(2000),
                                                                std::chrono::milliseconds(4000)};
};

}  // namespace cvx::app

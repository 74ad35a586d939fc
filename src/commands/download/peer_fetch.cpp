#include "commands/download/peer_fetch.hpp"

#include <cstring>

#include "core/log.hpp"
#include "services/p2p/peer_client.hpp"

namespace cvx::commands {

namespace {

constexpr const char* kTarget = "app_lib::services::p2p";

// Counts one peer fetch as in progress for as long as it lives.
class PeerFetchInProgress {
public:
    explicit PeerFetchInProgress(p2p::InFlightCount& count) : count_(count) { count_.started(); }
    ~PeerFetchInProgress() { count_.ended(); }
    PeerFetchInProgress(const PeerFetchInProgress&) = delete;
    PeerFetchInProgress& operator=(const PeerFetchInProgress&) = delete;

private:
    p2p::InFlightCount& count_;
};

class ServicePeerSource final : public services::install::PeerSource {
public:
    explicit ServicePeerSource(std::shared_ptr<p2p::P2pService> service) : service_(std::move(service)) {}

    std::optional<std::size_t> fetch(const services::install::ChunkTask& task, char* buffer,
                                     std::size_t capacity) override {
        std::optional<std::string> bytes;
        try {
            bytes = fetch_chunk_from_peers(task, *service_);
        } catch (const std::exception& e) {
            log::debug(kTarget, "Peer fetch of chunk {} failed: {}", task.hash, e.what());
            return std::nullopt;
        }
        if (!bytes || bytes->size() > capacity) return std::nullopt;
        std::memcpy(buffer, bytes->data(), bytes->size());
        return bytes->size();
    }

    void record_server_bytes(std::uint64_t bytes) override {
        service_->stats->total_downloaded_from_server.fetch_add(bytes);
    }

    std::pair<double, double> contribution() const override { return service_->stats->contribution_percentages(); }

private:
    std::shared_ptr<p2p::P2pService> service_;
};

}  // namespace

std::shared_ptr<p2p::P2pService> current_p2p_service(app::P2PState& state) {
    auto guard = state.lock();
    if (!guard) return nullptr;
    return **guard;
}

std::vector<p2p::PeerQueryResult> drop_bad_peers(std::vector<p2p::PeerQueryResult> peers,
                                                 const p2p::PeerTracker& tracker) {
    std::erase_if(peers, [&tracker](const p2p::PeerQueryResult& peer) { return tracker.is_peer_bad(peer.peer_id); });
    return peers;
}

std::optional<std::string> fetch_chunk_from_peers(const services::install::ChunkTask& task,
                                                  p2p::P2pService& service) {
    // Read again for every chunk: a service that lost its registration (a
    // stop, the kill switch) sends the following chunks to the download host.
    const auto own_peer_id = service.own_peer_id->get();
    if (!own_peer_id) return std::nullopt;
    auto peers = service.coordinator->query_peers({task.file}, *own_peer_id);
    if (!peers) {
        log::debug(kTarget, "Coordinator query failed: {}", peers.error());
        return std::nullopt;
    }
    const auto usable = drop_bad_peers(std::move(*peers), *service.tracker);
    if (usable.empty()) return std::nullopt;

    const p2p::PeerClientSettings settings = service.peer_client_settings();
    for (std::size_t i = 0; i < usable.size() && i < kPeersPerChunk; ++i) {
        const auto& peer = usable[i];
        Result<std::string> bytes = err("");
        {
            PeerFetchInProgress counted(*service.peer_count);
            bytes = p2p::fetch_chunk_with_relay_fallback(peer, *own_peer_id, task.file, task.hash, *service.shutdown,
                                                         settings);
        }
        if (!bytes) {
            log::debug(kTarget, "Peer {} failed for chunk {}: {}", peer.peer_id, task.hash, bytes.error());
            service.tracker->record_peer_failure(peer.peer_id);
            continue;
        }
        service.tracker->record_peer_success(peer.peer_id);
        service.stats->total_downloaded_from_peers.fetch_add(bytes->size());
        return std::move(*bytes);
    }
    return std::nullopt;
}

std::shared_ptr<services::install::PeerSource> peer_source_for(const std::shared_ptr<p2p::P2pService>& service) {
    if (!service) return nullptr;
    return std::make_shared<ServicePeerSource>(service);
}

}  // namespace cvx::commands

#pragma once
// Shared pieces of the peer-to-peer tests: a captured log, installation
// folders as a finished install leaves them, and a peer server on loopback.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/headless_app.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "services/install/chunk_plan.hpp"
#include "services/p2p/peer_server.hpp"
#include "support/temp_folder.hpp"
#include "support/peer_wire_client.hpp"

namespace cvx::devserver {
class Server;
}
namespace cvx::p2p {
class P2pService;
}

namespace cvx::p2p_test {

namespace fs = std::filesystem;
using cvx::testing_support::TempFolder;

inline constexpr std::uint64_t kMiB = 1024 * 1024;

// Every record at every level, for the life of the object.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    log::CaptureSink& sink() { return *sink_; }
    bool contains(std::string_view text) const { return sink_->contains(text); }
    // Records whose message contains `text`.
    std::vector<log::Record> matching(std::string_view text) const;

private:
    std::shared_ptr<log::CaptureSink> sink_;
};

// Bytes that differ from chunk to chunk (so no two chunks share a digest).
std::string pattern_bytes(std::uint64_t size, std::uint64_t seed);

// Writes the files below `dir` and records them as a finished install does:
// the manifest's chunk digests in .launcher/patch-digests.json and every
// chunk as done in .launcher/patch-state.json. Files named in `unfinished`
// have their last chunk left out of the state.
void write_installation(const fs::path& dir, const std::map<std::string, std::string>& files,
                        const std::set<std::string>& unfinished = {});

std::vector<std::string> digests_of(const std::string& content);

// Sends a ping and waits for its pong. The server reads a message only after
// it has answered (and counted) every request before it, so afterwards its
// counters hold everything sent so far.
void settle(test::PeerWireClient& client);

// A peer server on 127.0.0.1 serving files from a scratch folder.
struct ServerEnv {
    TempFolder folder;
    std::shared_ptr<p2p::ServableTables> tables = std::make_shared<p2p::ServableTables>();
    std::shared_ptr<p2p::P2pStats> stats = std::make_shared<p2p::P2pStats>();
    std::shared_ptr<CancellationSignal> shutdown = std::make_shared<CancellationSignal>();
    std::shared_ptr<p2p::UploadRateLimiter> limiter;
    std::unique_ptr<p2p::PeerServer> server;
    p2p::ServableSet set;

    // Writes a file and adds it to what the server serves (or only indexes
    // its chunks when `complete` is false); returns its digests.
    std::vector<std::string> add_file(const std::string& path, const std::string& content, bool complete = true);
    // Under a limit the bucket is refilled every `refill_interval` (1 s in the
    // launcher), so tests can run the same limit faster.
    void start(p2p::PeerServerLimits limits = {}, std::uint32_t limit_mbps = 0,
               std::chrono::milliseconds refill_interval = std::chrono::seconds(1));
    std::uint16_t port() const { return server->port(); }
    // `receive_buffer` as PeerWireClient::connect takes it.
    Result<std::unique_ptr<test::PeerWireClient>> client(const std::string& local = "127.0.0.1",
                                                         int receive_buffer = 0) const;
};

// One chunk from the peers alone, as the engine takes a peer's copy: a run of
// that one chunk without the download host, which waits for the peers as
// long as their own deadlines let them take, checks the copy against the
// chunk's digest and says so. None when no peer delivered.
std::optional<std::string> fetch_from_peers(const services::install::ChunkTask& task,
                                            const std::shared_ptr<p2p::P2pService>& service);

// A launcher without a window against the stand-in, with a home folder and
// an installation folder of its own. The run's first chunks wait for the
// coordinator's first answer as long as the stand-in takes to give it.
struct Launcher {
    explicit Launcher(const devserver::Server& server,
                      const std::function<void(app::BuildSettings&)>& adjust = {});

    TempFolder home;
    fs::path install_dir = home / "Corvantis Games";
    std::unique_ptr<app::HeadlessApp> app;

    app::Reply install() { return app->invoke("start_install", {{"installPath", install_dir.string()}}); }
    app::Reply start_p2p(std::uint32_t upload_limit_mbps = 0) {
        return app->invoke("start_p2p", {{"installPath", install_dir.string()}, {"uploadLimit", upload_limit_mbps}});
    }
    std::shared_ptr<p2p::P2pService> service();
    // The installation's download_concurrency.
    void set_concurrency(int workers);
};

}  // namespace cvx::p2p_test

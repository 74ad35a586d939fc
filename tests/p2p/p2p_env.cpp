#include "p2p/p2p_env.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "commands/download/peer_fetch.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "devserver/server.hpp"
#include "platform/fake/disk_space.hpp"
#include "platform/fake/known_folders.hpp"
#include "services/launcher_config.hpp"
#include "services/install/manifest.hpp"
#include "services/install/patch_state.hpp"
#include "services/p2p/peer_message.hpp"
#include "services/p2p/service.hpp"
#include "support/stand_in_settings.hpp"

namespace cvx::p2p_test {

LogCapture::LogCapture() : sink_(std::make_shared<log::CaptureSink>()) {
    auto logger = std::make_shared<log::Logger>(log::Level::Trace);
    logger->add_sink(sink_);
    log::install(logger);
}

// Installs no logger rather than the one before, so a capture that ends inside another ends the
// logging of both.
LogCapture::~LogCapture() { log::install(nullptr); }

std::vector<log::Record> LogCapture::matching(std::string_view text) const {
    std::vector<log::Record> out;
    // Matches are copied out, so they outlive the capture. An empty `text` matches every record.
    for (auto& r : sink_->records())
        if (r.message.find(text) != std::string::npos) out.push_back(r);
    return out;
}

// A xorshift generator, so the same seed gives the same bytes on every run. Its state must not be
// zero, or it would stay there; the + 1 lets seed 0 start from 1, whose first output byte is 65.
std::string pattern_bytes(std::uint64_t size, std::uint64_t seed) {
    std::string out(size, '\0');
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::uint64_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<char>(x & 0xFF);
    }
    return out;
}

std::vector<std::string> digests_of(const std::string& content) {
    std::vector<std::string> out;
    // substr() clamps at the end, so the last chunk may be short: with 4 MiB chunks, 10 MiB gives
    // digests of 4, 4 and 2 MiB. Empty content gives none.
    for (std::uint64_t off = 0; off < content.size(); off += services::install::kChunkSize)
        out.push_back(crypto::sha256_hex(std::string_view(content).substr(off, services::install::kChunkSize)));
    return out;
}

void settle(test::PeerWireClient& client) {
    // Read any earlier replies first, because the next message is taken to be the pong. A failed
    // ASSERT returns from this function only; the calling test carries on.
    ASSERT_TRUE(client.send_text(p2p::serialize_peer_message(p2p::Ping{})));
    test::WireMessage reply = client.read();
    ASSERT_TRUE(reply.is_text());
    EXPECT_EQ(reply.data, p2p::serialize_peer_message(p2p::Pong{}));
}

void write_installation(const fs::path& dir, const std::map<std::string, std::string>& files,
                        const std::set<std::string>& unfinished) {
    services::install::Manifest manifest;
    services::install::PatchState state;
    state.manifest_version = "1.0.0";
    for (const auto& [path, content] : files) {
        testing_support::write_file(dir / path, content);
        services::install::ManifestFile entry;
        entry.size = content.size();
        entry.chunks = digests_of(content);
        // For an unfinished file of three chunks this records indexes 0 and 1; one with a single
        // chunk gets no key at all.
        for (std::uint64_t i = 0; i < entry.chunks.size(); ++i)
            if (!unfinished.count(path) || i + 1 < entry.chunks.size())
                state.completed_chunks.insert(services::install::chunk_key(path, i));
        manifest.files[path] = std::move(entry);
    }
    const fs::path launcher = dir / ".launcher";
    if (!services::install::save_applied_digests(launcher, manifest) ||
        !services::install::save_patch_state(launcher, state))
        throw std::runtime_error("cannot write the installation's state");
}

// The file is on disk before the tables name it, so a lookup cannot lead to bytes not yet written.
// `set` accumulates over calls because replace() is given the whole set each time. When two chunks
// share a digest, the later location wins.
std::vector<std::string> ServerEnv::add_file(const std::string& path, const std::string& content, bool complete) {
    testing_support::write_file(folder / path, content);
    auto digests = digests_of(content);
    for (std::size_t i = 0; i < digests.size(); ++i) {
        std::uint64_t offset = i * services::install::kChunkSize;
        set.chunks[digests[i]] =
            p2p::ChunkLocation{path, offset, std::min<std::uint64_t>(services::install::kChunkSize, content.size() - offset)};
    }
    if (complete) set.files.insert(path);
    tables->replace(set);
    return digests;
}

void ServerEnv::start(p2p::PeerServerLimits limits, std::uint32_t limit_mbps,
                      std::chrono::milliseconds refill_interval) {
    limiter = std::make_shared<p2p::UploadRateLimiter>(limit_mbps, std::chrono::steady_clock::now(), refill_interval);
    // Port 0 lets the system pick a free port, so tests do not collide; port() tells which. If
    // binding fails, this throws and `server` is left as it was.
    auto bound = p2p::PeerServer::bind("127.0.0.1", 0, {folder.path(), tables, limiter, stats, shutdown}, limits);
    if (!bound) throw std::runtime_error(bound.error());
    server = std::move(*bound);
    server->start();
}

Result<std::unique_ptr<test::PeerWireClient>> ServerEnv::client(const std::string& local, int receive_buffer) const {
    return test::PeerWireClient::connect("127.0.0.1", port(), local, std::chrono::seconds(5), receive_buffer);
}

std::optional<std::string> fetch_from_peers(const services::install::ChunkTask& task,
                                            const std::shared_ptr<p2p::P2pService>& service) {
    auto source = commands::peer_source_for(service);
    if (!source) return std::nullopt;
    source->begin({task}, nullptr);
    auto fetch = source->start(task);
    if (!fetch) return std::nullopt;
    // The peers' deadlines end every wait; this one only keeps a broken test
    // from hanging.
    if (fetch->wait_for(std::chrono::minutes(5)) != services::install::PeerFetch::State::Delivered)
        return std::nullopt;
    std::string bytes = fetch->take();
    const bool matches = crypto::sha256_hex(bytes) == task.hash;
    // The verdict is reported for a bad copy too, before returning, so the source learns of both
    // outcomes. take() above is reached only once the fetch is Delivered; a missing source, a
    // refused start and a timeout all end earlier with nullopt.
    fetch->checked(matches);
    if (!matches) return std::nullopt;
    return bytes;
}

// `home` is declared before `app`, so the folder exists when the application is built and is
// removed only after it is destroyed. `adjust` runs last and can therefore override the settings
// made here, including the coordinator wait.
Launcher::Launcher(const devserver::Server& server, const std::function<void(app::BuildSettings&)>& adjust) {
    app::Platform platform;
    platform.known_folders = std::make_shared<platform::FakeKnownFolders>(home / "localdata");
    platform.disk_space = std::make_shared<platform::FakeDiskSpace>(1ull << 40);
    auto settings = testing_support::stand_in_settings(server);
    settings.sources.coordinator_wait = std::chrono::minutes(1);
    if (adjust) adjust(settings);
    app = std::make_unique<app::HeadlessApp>(settings, platform);
}

std::shared_ptr<p2p::P2pService> Launcher::service() {
    // The shared pointer is copied while the guard is held, so the caller's copy keeps the service
    // alive after the guard is released.
    auto guard = app->state().p2p.lock();
    return guard ? **guard : nullptr;
}

// Loads the stored configuration first so that its other settings survive the save. `workers` must
// fit in 0 to 255, as the cast would turn 256 into 0.
void Launcher::set_concurrency(int workers) {
    const fs::path launcher_dir = install_dir / ".launcher";
    auto config = services::load_launcher_config(launcher_dir);
    config.download_concurrency = static_cast<std::uint8_t>(workers);
    if (auto saved = services::save_launcher_config(launcher_dir, config); !saved)
        throw std::runtime_error(saved.error());
}

}  // namespace cvx::p2p_test

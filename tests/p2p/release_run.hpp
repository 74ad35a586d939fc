#pragma once
// A fixture for the tests that run the download engine with peers and the
// stand-in's download host at once: the stand-in, a release of one-chunk
// files kept in memory, the launcher's P2P service, and runs of the engine
// over the release.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/build_settings.hpp"
#include "commands/p2p/p2p_commands.hpp"
#include "core/crypto.hpp"
#include "devserver/server.hpp"
#include "p2p/p2p_env.hpp"
#include "p2p/scripted_peer.hpp"
#include "services/install/download_engine.hpp"
#include "services/p2p/service.hpp"
#include "support/stand_in_settings.hpp"

namespace cvx::p2p_test {

class ReleaseRun : public ::testing::Test {
protected:
    ~ReleaseRun() override {
        if (service) service->stop();
    }

    // The service's settings: the stand-in's, with the peers' deadlines set by `adjust`.
    void configure(const std::function<void(app::BuildSettings&)>& adjust) {
        app::BuildSettings build = testing_support::stand_in_settings(server);
        adjust(build);
        settings = commands::p2p_settings(build);
    }

    // `count` files of `size` bytes each, named `prefix` and a number, each
    // of its own bytes (from `seed` on), served by the download host.
    void make_release(int count, std::uint64_t size, const std::string& prefix, std::uint64_t seed) {
        for (int i = 0; i < count; ++i) {
            const std::string path = fmt::format("{}{:03}.DAT", prefix, i);
            files[path] = pattern_bytes(size, seed + i);
            paths.push_back(path);
            by_digest[crypto::sha256_hex(files[path])] = files[path];
        }
        server.set_release(devserver::Release::from_memory({}, files));
    }
    ChunkLookup release_chunks() {
        return [this](const std::string& digest) -> std::optional<std::string> {
            auto it = by_digest.find(digest);
            if (it == by_digest.end()) return std::nullopt;
            return it->second;
        };
    }
    void start() {
        service = std::make_shared<p2p::P2pService>(p2p::P2pConfig{folder.path().string(), 0}, settings);
        service->start();
        ASSERT_TRUE(service->own_peer_id->get());
    }
    std::uint64_t total() const {
        std::uint64_t n = 0;
        for (const auto& [path, content] : files) n += content.size();
        return n;
    }

    // Installs the release into `into` below the target folder, `workers`
    // at once, with `source`'s peers, on a thread of its own: the run's end.
    std::future<Status> begin_install(const std::shared_ptr<services::install::PeerSource>& source, unsigned workers,
                                      const std::string& into) {
        const fs::path dir = target / into;
        services::install::EngineSettings engine;
        engine.chunk_base = server.chunk_base();
        engine.launcher_key = server.launcher_key();
        services::install::Run run;
        run.install_dir = dir;
        run.launcher_dir = dir / ".launcher";
        for (const auto& path : paths)
            run.tasks.push_back({path, crypto::sha256_hex(files.at(path)), files.at(path).size(), 0});
        run.total_chunks = run.tasks.size();
        run.concurrency = workers;
        run.peers = source;
        return std::async(std::launch::async, [engine, run = std::move(run)]() mutable {
            return services::install::download_chunks(engine, {}, std::move(run));
        });
    }
    // Waits for the run (the limit only guards against a hang); it ended
    // well and left every file of the release in `into`.
    void expect_installed(std::future<Status>& done, const std::string& into) {
        ASSERT_EQ(done.wait_for(std::chrono::minutes(5)), std::future_status::ready);
        auto finished = done.get();
        ASSERT_TRUE(finished) << finished.error();
        for (const auto& [path, content] : files)
            EXPECT_EQ(testing_support::read_file(target / into / path), content) << path;
    }

    devserver::Server server;
    TempFolder folder, target;
    p2p::P2pSettings settings;
    std::shared_ptr<p2p::P2pService> service;
    std::map<std::string, std::string> files;
    std::vector<std::string> paths;
    std::map<std::string, std::string> by_digest;
};

}  // namespace cvx::p2p_test

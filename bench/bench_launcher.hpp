#pragma once
// A launcher without a window for the benchmarks that install through the
// real command registry, against the service stand-in in the same process:
// its own home folder, an installation folder below it, concurrency 8.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/headless_app.hpp"
#include "bench/bench_support.hpp"
#include "devserver/server.hpp"
#include "platform/fake/disk_space.hpp"
#include "platform/fake/known_folders.hpp"
#include "services/launcher_config.hpp"

namespace cvx::bench {

inline app::BuildSettings settings_for(const devserver::Server& server) {
    app::BuildSettings s = app::test_build_settings();
    s.api_base = server.api_base();
    s.download_base = server.download_base();
    s.relay_base = server.relay_base();
    s.ca_file = devserver::stand_in_ca_file();
    s.launcher_key = server.launcher_key();
    std::copy(server.public_key().begin(), server.public_key().end(), s.manifest_public_key.begin());
    return s;
}

class BenchLauncher {
public:
    BenchLauncher(std::string_view program, const devserver::Server& server, const std::filesystem::path& home)
        : program_(program), folder_(home / "Corvantis Games") {
        app::Platform platform;
        platform.known_folders = std::make_shared<platform::FakeKnownFolders>(home / "localdata");
        platform.disk_space = std::make_shared<platform::FakeDiskSpace>(1ull << 40);
        app_ = std::make_unique<app::HeadlessApp>(settings_for(server), platform);
        app_->reply_timeout = std::chrono::hours(1);
        auto config = services::load_launcher_config(folder_ / ".launcher");
        config.download_concurrency = 8;
        if (auto saved = services::save_launcher_config(folder_ / ".launcher", config); !saved)
            fail(program_, saved.error());
    }

    const std::filesystem::path& folder() const { return folder_; }

    void start_p2p() {
        auto started = call("start_p2p", {{"installPath", folder_.string()}, {"uploadLimit", 0}});
        if (!started["active"].get<bool>()) fail(program_, "P2P did not start");
    }
    void stop_p2p() { call("stop_p2p", json::Json::object()); }
    // Seconds the install took.
    double install() {
        auto start = std::chrono::steady_clock::now();
        call("start_install", {{"installPath", folder_.string()}});
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    double peer_percent() { return call("get_p2p_contribution", json::Json::object())[0].get<double>(); }

private:
    json::Json call(const std::string& command, json::Json args) {
        auto reply = app_->invoke(command, std::move(args));
        if (!reply.ok) fail(program_, command + ": " + reply.error);
        return reply.value;
    }

    std::string program_;
    std::filesystem::path folder_;
    std::unique_ptr<app::HeadlessApp> app_;
};

}  // namespace cvx::bench

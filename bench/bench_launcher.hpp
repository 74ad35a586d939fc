#pragma once
// A launcher without a window for the benchmarks that install through the
// real command registry, against the service stand-in in the same process:
// its own home folder, an installation folder below it, concurrency 8. Every
// install it times is checked against the stand-in's release afterwards, and
// one that differs fails the benchmark.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/headless_app.hpp"
#include "bench/bench_support.hpp"
#include "bench/paired_rounds.hpp"
#include "bench/release_check.hpp"
#include "devserver/sample_release.hpp"
#include "devserver/server.hpp"
#include "platform/fake/disk_space.hpp"
#include "platform/fake/known_folders.hpp"
#include "services/launcher_config.hpp"
#include "services/p2p/service.hpp"

namespace cvx::bench {

// What the installing benchmarks take on their command line:
//   [--size 2G] [--trickle-ms 2000] [--rounds 5] [--stallers 64] [--work DIR] [--keep]
struct InstallBenchOptions {
    std::uint64_t size = 2ull << 30;
    // How long the trickling download host stops each chunk body after its
    // first 64 KiB.
    std::chrono::milliseconds trickle{2000};
    int rounds = kMinRounds;  // paired rounds, never fewer
    // Stalling peers on addresses of their own (the hostile swarm's).
    std::size_t stallers = 64;
    std::filesystem::path work;  // created; by default a fresh folder in the temporary one
    bool keep = false;           // keep the work folder
};

inline InstallBenchOptions parse_install_bench_options(int argc, char** argv, std::string_view program) {
    InstallBenchOptions o;
    parse_options(argc, argv, program, [&](const std::string& a, const auto& value) {
        if (a == "--size") o.size = parse_size(value());
        else if (a == "--trickle-ms") o.trickle = std::chrono::milliseconds(std::stoul(value()));
        else if (a == "--rounds") o.rounds = rounds_option(value());
        else if (a == "--stallers") o.stallers = std::stoul(value());
        else if (a == "--work") o.work = value();
        else if (a == "--keep") o.keep = true;
        else return false;
        return true;
    });
    if (o.work.empty())
        o.work = std::filesystem::temp_directory_path() / fmt::format("{}-{}", program, std::random_device{}());
    std::filesystem::create_directories(o.work);
    return o;
}

// An installing benchmark's start: its options, and the stand-in serving a
// sample release of the size asked for, written below the work folder.
struct InstallBench {
    InstallBench(int argc, char** argv, std::string_view program)
        : options(parse_install_bench_options(argc, argv, program)), server([] {
              devserver::ServerConfig config;
              config.threads = 8;
              return config;
          }()) {
        std::cout << fmt::format("generating a sample release of {} bytes in {}", options.size,
                                 (options.work / "release").string())
                  << std::endl;
        devserver::SampleOptions sample;
        sample.size = options.size;
        server.set_release(devserver::write_sample_release(sample, options.work / "release"));
    }

    const InstallBenchOptions options;
    devserver::Server server;
};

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
        : program_(program), server_(server), name_(home.filename().string()), folder_(home / "Corvantis Games") {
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

    // With an upload limit in Mbit/s (0: none).
    void start_p2p(std::uint32_t upload_limit_mbps = 0) {
        auto started = call("start_p2p", {{"installPath", folder_.string()}, {"uploadLimit", upload_limit_mbps}});
        if (!started["active"].get<bool>()) fail(program_, "P2P did not start");
    }
    // The running P2P service, or none.
    std::shared_ptr<p2p::P2pService> service() {
        auto guard = app_->state().p2p.lock();
        return guard ? **guard : nullptr;
    }
    void stop_p2p() { call("stop_p2p", json::Json::object()); }
    // Seconds the install took; the installed tree is then checked.
    double install() {
        auto start = std::chrono::steady_clock::now();
        call("start_install", {{"installPath", folder_.string()}});
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        expect_release(program_, *server_.release(), folder_, "launcher " + name_);
        return seconds;
    }
    double peer_percent() { return call("get_p2p_contribution", json::Json::object())[0].get<double>(); }

private:
    json::Json call(const std::string& command, json::Json args) {
        auto reply = app_->invoke(command, std::move(args));
        if (!reply.ok) fail(program_, command + ": " + reply.error);
        return reply.value;
    }

    std::string program_;
    const devserver::Server& server_;
    std::string name_;
    std::filesystem::path folder_;
    std::unique_ptr<app::HeadlessApp> app_;
};

// The reference of the installing benchmarks: a new launcher installs into
// `home`, with P2P off, from the download host alone; the folder goes
// afterwards. Its seconds.
inline double install_from_host_alone(std::string_view program, const devserver::Server& server,
                                      const std::filesystem::path& home) {
    double seconds;
    {
        BenchLauncher launcher(program, server, home);
        seconds = launcher.install();
    }
    std::filesystem::remove_all(home);
    return seconds;
}

}  // namespace cvx::bench

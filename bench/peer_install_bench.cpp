// cvx-peer-install-bench: a peer-assisted install over loopback. Launcher A
// installs a sample release of about 2 GiB from the download host of the
// service stand-in (the download host alone) and shares it; then the download
// host slows to a trickle (every chunk body stops for a while after its first
// 64 KiB) and launcher B installs the same release with P2P on, so that A
// must carry it. Both run through the real command registry at concurrency
// 8, in this process, against the same stand-in.
//
//   cvx-peer-install-bench [--size 2G] [--trickle-ms 2000] [--work DIR] [--keep]
//
// The last line reads
//   peer-assisted install X MB/s = R x the download host alone; P% from peers
#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "app/headless_app.hpp"
#include "bench/bench_support.hpp"
#include "devserver/sample_release.hpp"
#include "devserver/server.hpp"
#include "platform/fake/disk_space.hpp"
#include "platform/fake/known_folders.hpp"
#include "services/launcher_config.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using cvx::bench::mbps;
using cvx::bench::parse_size;

constexpr const char* kProgram = "cvx-peer-install-bench";

[[noreturn]] void fail(const std::string& message) { cvx::bench::fail(kProgram, message); }

cvx::app::BuildSettings settings_for(const cvx::devserver::Server& server) {
    cvx::app::BuildSettings s = cvx::app::test_build_settings();
    s.api_base = server.api_base();
    s.download_base = server.download_base();
    s.relay_base = server.relay_base();
    s.ca_file = cvx::devserver::stand_in_ca_file();
    s.launcher_key = server.launcher_key();
    std::copy(server.public_key().begin(), server.public_key().end(), s.manifest_public_key.begin());
    return s;
}

class Launcher {
public:
    Launcher(const cvx::devserver::Server& server, const fs::path& home) : folder_(home / "Corvantis Games") {
        cvx::app::Platform platform;
        platform.known_folders = std::make_shared<cvx::platform::FakeKnownFolders>(home / "localdata");
        platform.disk_space = std::make_shared<cvx::platform::FakeDiskSpace>(1ull << 40);
        app_ = std::make_unique<cvx::app::HeadlessApp>(settings_for(server), platform);
        app_->reply_timeout = std::chrono::hours(1);
        auto config = cvx::services::load_launcher_config(folder_ / ".launcher");
        config.download_concurrency = 8;
        if (auto saved = cvx::services::save_launcher_config(folder_ / ".launcher", config); !saved)
            fail(saved.error());
    }

    void start_p2p() {
        auto started = call("start_p2p", {{"installPath", folder_.string()}, {"uploadLimit", 0}});
        if (!started["active"].get<bool>()) fail("P2P did not start");
    }
    // Seconds the install took.
    double install() {
        auto start = Clock::now();
        call("start_install", {{"installPath", folder_.string()}});
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
    double peer_percent() { return call("get_p2p_contribution", cvx::json::Json::object())[0].get<double>(); }

private:
    cvx::json::Json call(const std::string& command, cvx::json::Json args) {
        auto reply = app_->invoke(command, std::move(args));
        if (!reply.ok) fail(command + ": " + reply.error);
        return reply.value;
    }

    fs::path folder_;
    std::unique_ptr<cvx::app::HeadlessApp> app_;
};

}  // namespace

int main(int argc, char** argv) {
    using namespace cvx::devserver;
    std::uint64_t size = 2ull << 30;
    std::chrono::milliseconds trickle{2000};
    fs::path work;
    bool keep = false;
    cvx::bench::parse_options(argc, argv, kProgram, [&](const std::string& a, const auto& value) {
        if (a == "--size") size = parse_size(value());
        else if (a == "--trickle-ms") trickle = std::chrono::milliseconds(std::stoul(value()));
        else if (a == "--work") work = value();
        else if (a == "--keep") keep = true;
        else return false;
        return true;
    });
    if (work.empty()) work = fs::temp_directory_path() / fmt::format("cvx-peer-install-bench-{}", std::random_device{}());
    fs::create_directories(work);

    std::cout << fmt::format("generating a sample release of {} bytes in {}", size, (work / "release").string())
              << std::endl;
    SampleOptions options;
    options.size = size;
    ServerConfig config;
    config.threads = 8;
    Server server(config);
    server.set_release(write_sample_release(options, work / "release"));
    const std::uint64_t total = server.release()->total_size();

    Launcher a(server, work / "a");
    double t_host = a.install();
    double host_rate = mbps(total, t_host);
    std::cout << fmt::format("download host alone: {:.2f} s, {:.0f} MB/s", t_host, host_rate) << std::endl;
    a.start_p2p();

    server.faults().on_prefix("/chunks/", Fault::stall_mid_body(64 * 1024, trickle), FaultScript::kAlways);
    Launcher b(server, work / "b");
    b.start_p2p();
    double t_peer = b.install();
    double peer_rate = mbps(total, t_peer);
    double share = b.peer_percent();
    std::cout << fmt::format("peer-assisted, the download host at a trickle ({} ms after each 64 KiB): {:.2f} s, "
                             "{:.0f} MB/s",
                             trickle.count(), t_peer, peer_rate)
              << std::endl;

    if (!keep) fs::remove_all(work);
    std::cout << fmt::format("peer-assisted install {:.0f} MB/s = {:.2f} x the download host alone; {:.1f}% from peers",
                             peer_rate, peer_rate / host_rate, share)
              << std::endl;
    return 0;
}

// cvx-peer-install-bench: a peer-assisted install over loopback. Launcher A
// installs a sample release of about 2 GiB from the download host of the
// service stand-in (the download host alone) and shares it; then the download
// host slows to a trickle (every chunk body stops for a while after its first
// 64 KiB) and launcher B installs the same release with P2P on, so that A
// must carry it. They take turns in paired rounds (see paired_rounds.hpp):
// in each, a new launcher installs from the download host alone, then one
// more installs from A while the host trickles, each into an empty folder.
// All run through the real command registry at concurrency 8, in this
// process, against the same stand-in; every installed tree is checked
// against the release (see bench_launcher.hpp).
//
//   cvx-peer-install-bench [--size 2G] [--trickle-ms 2000] [--rounds 5] [--work DIR] [--keep]
//
// The rounds' spread comes on a row above the last line, which reads
//   peer-assisted install X MB/s = R x the download host alone; P% from peers
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "bench/bench_launcher.hpp"
#include "bench/bench_support.hpp"
#include "bench/paired_rounds.hpp"
#include "devserver/sample_release.hpp"
#include "devserver/server.hpp"

namespace {

namespace fs = std::filesystem;
using cvx::bench::mbps;

constexpr const char* kProgram = "cvx-peer-install-bench";

}  // namespace

int main(int argc, char** argv) {
    using namespace cvx::devserver;
    cvx::bench::InstallBench bench(argc, argv, kProgram);
    const auto& options = bench.options;
    const auto& work = options.work;
    Server& server = bench.server;
    const std::uint64_t total = server.release()->total_size();

    // The seeder: every later launcher finds it sharing the whole release.
    cvx::bench::BenchLauncher a(kProgram, server, work / "a");
    a.install();
    a.start_p2p();

    std::vector<double> host_seconds, peer_seconds, shares;
    const auto pairs = cvx::bench::paired_rounds(
        options.rounds,
        [&] {
            host_seconds.push_back(cvx::bench::install_from_host_alone(kProgram, server, work / "host-alone"));
            return mbps(total, host_seconds.back());
        },
        [&] {
            const fs::path home = work / "b";
            server.faults().on_prefix("/chunks/", Fault::stall_mid_body(64 * 1024, options.trickle),
                                      FaultScript::kAlways);
            double t;
            {
                cvx::bench::BenchLauncher b(kProgram, server, home);
                b.start_p2p();
                t = b.install();
                shares.push_back(b.peer_percent());
                b.stop_p2p();
            }
            server.faults().clear();
            fs::remove_all(home);
            peer_seconds.push_back(t);
            return mbps(total, t);
        },
        [&](int round, double host_rate, double peer_rate) {
            std::cout << fmt::format("round {}: download host alone {:.0f} MB/s; peer-assisted, the download host at a "
                                     "trickle {:.0f} MB/s, {:.1f}% from peers",
                                     round, host_rate, peer_rate, shares.back())
                      << std::endl;
        });
    const double t_host = cvx::bench::spread_of(host_seconds).median;
    const double host_rate = mbps(total, t_host);
    std::cout << fmt::format("download host alone: {:.2f} s, {:.0f} MB/s", t_host, host_rate) << std::endl;
    const double t_peer = cvx::bench::spread_of(peer_seconds).median;
    const double peer_rate = mbps(total, t_peer);
    const double share = cvx::bench::spread_of(shares).median;
    std::cout << fmt::format("peer-assisted, the download host at a trickle ({} ms after each 64 KiB): {:.2f} s, "
                             "{:.0f} MB/s",
                             options.trickle.count(), t_peer, peer_rate)
              << std::endl;

    if (!options.keep) fs::remove_all(work);
    std::cout << pairs.spread_row("peer-assisted install / the download host alone") << std::endl;
    std::cout << fmt::format("peer-assisted install {:.0f} MB/s = {:.2f} x the download host alone; {:.1f}% from peers",
                             peer_rate, pairs.ratio().median, share)
              << std::endl;
    return 0;
}

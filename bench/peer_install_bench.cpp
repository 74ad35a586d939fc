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
#include <string>

#include <fmt/format.h>

#include "bench/bench_launcher.hpp"
#include "bench/bench_support.hpp"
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

    cvx::bench::BenchLauncher a(kProgram, server, work / "a");
    double t_host = a.install();
    double host_rate = mbps(total, t_host);
    std::cout << fmt::format("download host alone: {:.2f} s, {:.0f} MB/s", t_host, host_rate) << std::endl;
    a.start_p2p();

    server.faults().on_prefix("/chunks/", Fault::stall_mid_body(64 * 1024, options.trickle), FaultScript::kAlways);
    cvx::bench::BenchLauncher b(kProgram, server, work / "b");
    b.start_p2p();
    double t_peer = b.install();
    double peer_rate = mbps(total, t_peer);
    double share = b.peer_percent();
    std::cout << fmt::format("peer-assisted, the download host at a trickle ({} ms after each 64 KiB): {:.2f} s, "
                             "{:.0f} MB/s",
                             options.trickle.count(), t_peer, peer_rate)
              << std::endl;

    if (!options.keep) fs::remove_all(work);
    std::cout << fmt::format("peer-assisted install {:.0f} MB/s = {:.2f} x the download host alone; {:.1f}% from peers",
                             peer_rate, peer_rate / host_rate, share)
              << std::endl;
    return 0;
}

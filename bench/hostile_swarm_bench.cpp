// cvx-hostile-swarm-bench: installing a sample release of about 2 GiB while
// the open swarm does its worst. Before any honest launcher, the stand-in's
// coordinator registers three peers that take requests and never answer,
// thirty registrations from one address that never finish a handshake,
// twenty silent peers on twenty addresses, one peer that trickles 1 KB/s and
// one that serves wrong bytes for every other chunk, and then 64 more peers
// that take requests and never answer, each on an address of its own, all
// claiming the whole release. Launcher H installs from the download host alone (the reference)
// and then shares the release; with the download host trickling (every chunk
// body stops for a while after its first 64 KiB), launcher G installs with
// P2P on: "with a good peer". Then H stops sharing, the download host
// serves at full speed, and launcher W installs with P2P on: "without one".
// Each is measured in paired rounds (see paired_rounds.hpp) against a new
// launcher installing from the download host alone just before it, each
// launcher into an empty folder that goes after its round. Every installed
// tree is compared with the release (see bench_launcher.hpp). All run through the real command
// registry at concurrency 8, in this process.
//
//   cvx-hostile-swarm-bench [--size 2G] [--trickle-ms 2000] [--rounds 5] [--stallers 64] [--work DIR] [--keep]
//
// The rounds' spreads come on rows above the last line, which reads
//   hostile swarm: with a good peer X MB/s = A x host alone, P% from peers; without one Y MB/s = B x host alone
#include <filesystem>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "bench/bench_launcher.hpp"
#include "bench/bench_support.hpp"
#include "bench/paired_rounds.hpp"
#include "devserver/sample_release.hpp"
#include "devserver/server.hpp"
#include "p2p/hostile_swarm.hpp"

namespace {

namespace fs = std::filesystem;
using cvx::bench::BenchLauncher;
using cvx::bench::mbps;

constexpr const char* kProgram = "cvx-hostile-swarm-bench";

}  // namespace

int main(int argc, char** argv) {
    using namespace cvx::devserver;
    cvx::bench::InstallBench bench(argc, argv, kProgram);
    const auto& options = bench.options;
    const auto& work = options.work;
    Server& server = bench.server;
    const auto release = server.release();
    const std::uint64_t total = release->total_size();

    std::vector<std::string> files;
    for (const auto& [path, file] : release->files) files.push_back(path);
    cvx::p2p_test::HostileSwarm swarm(
        server, files,
        [release](const std::string& digest) -> std::optional<std::string> {
            auto bytes = release->chunk(digest);
            if (!bytes) return std::nullopt;
            return *bytes;
        },
        options.stallers);
    std::cout << fmt::format("the swarm: {} registrations from {} addresses", swarm.members().size(),
                             swarm.addresses().size())
              << std::endl;

    // The honest seeder.
    BenchLauncher h(kProgram, server, work / "h");
    h.install();
    h.start_p2p();

    std::vector<double> host_seconds;
    auto host_alone = [&] {
        host_seconds.push_back(cvx::bench::install_from_host_alone(kProgram, server, work / "host-alone"));
        return mbps(total, host_seconds.back());
    };
    // A launcher with P2P on installs into an empty folder; its seconds and
    // share from peers.
    auto with_p2p = [&](double& share) {
        const fs::path home = work / "p2p";
        double t;
        {
            BenchLauncher l(kProgram, server, home);
            l.start_p2p();
            t = l.install();
            share = l.peer_percent();
            l.stop_p2p();
        }
        fs::remove_all(home);
        return t;
    };

    std::vector<double> good_seconds, shares;
    const auto good = cvx::bench::paired_rounds(
        options.rounds, host_alone,
        [&] {
            server.faults().on_prefix("/chunks/", Fault::stall_mid_body(64 * 1024, options.trickle),
                                      FaultScript::kAlways);
            double share = 0;
            good_seconds.push_back(with_p2p(share));
            shares.push_back(share);
            server.faults().clear();
            return mbps(total, good_seconds.back());
        },
        [&](int round, double host_rate, double good_rate) {
            std::cout << fmt::format("round {}: download host alone {:.0f} MB/s; with a good peer, the download host at a "
                                     "trickle {:.0f} MB/s, {:.1f}% from peers",
                                     round, host_rate, good_rate, shares.back())
                      << std::endl;
        });
    const double t_host = cvx::bench::spread_of(host_seconds).median;
    const double host_rate = mbps(total, t_host);
    std::cout << fmt::format("download host alone: {:.2f} s, {:.0f} MB/s", t_host, host_rate) << std::endl;
    const double t_good = cvx::bench::spread_of(good_seconds).median;
    const double good_rate = mbps(total, t_good);
    const double share = cvx::bench::spread_of(shares).median;
    std::cout << fmt::format("with a good peer, the download host at a trickle ({} ms after each 64 KiB): {:.2f} s, "
                             "{:.0f} MB/s, {:.1f}% from peers",
                             options.trickle.count(), t_good, good_rate, share)
              << std::endl;

    h.stop_p2p();
    std::vector<double> without_seconds;
    const auto without = cvx::bench::paired_rounds(
        options.rounds, host_alone,
        [&] {
            double share = 0;
            without_seconds.push_back(with_p2p(share));
            return mbps(total, without_seconds.back());
        },
        [&](int round, double host_rate, double without_rate) {
            std::cout << fmt::format("round {}: download host alone {:.0f} MB/s; without a good peer, the download host "
                                     "at full speed {:.0f} MB/s",
                                     round, host_rate, without_rate)
                      << std::endl;
        });
    const double t_without = cvx::bench::spread_of(without_seconds).median;
    const double without_rate = mbps(total, t_without);
    std::cout << fmt::format("without a good peer, the download host at full speed: {:.2f} s, {:.0f} MB/s", t_without,
                             without_rate)
              << std::endl;
    std::cout << fmt::format("every installed file is the release's; the swarm took {} connections",
                             swarm.connections())
              << std::endl;

    if (!options.keep) fs::remove_all(work);
    std::cout << good.spread_row("hostile swarm, with a good peer / the download host alone") << std::endl;
    std::cout << without.spread_row("hostile swarm, without one / the download host alone") << std::endl;
    std::cout << fmt::format("hostile swarm: with a good peer {:.0f} MB/s = {:.2f} x host alone, {:.1f}% from peers; "
                             "without one {:.0f} MB/s = {:.2f} x host alone",
                             good_rate, good.ratio().median, share, without_rate, without.ratio().median)
              << std::endl;
    return 0;
}

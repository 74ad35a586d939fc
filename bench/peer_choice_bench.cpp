// cvx-peer-choice-bench: the download host at full speed over loopback is the
// floor that peers must not push an install below. Three cases, each in
// paired rounds (see paired_rounds.hpp) against a new launcher installing the
// same release from the download host alone just before it, every launcher
// into an empty folder that goes after its round:
// - slow peer: a sample release of about 2 GiB; a scripted peer, registered
//   first, that every launcher has seen deliver a chunk at a good pace, and
//   which now spreads every chunk's bytes over nine tenths of the 30 s it is
//   given for them; then an honest launcher sharing the release, listed after it;
// - slow seeder: the same release, and only an honest launcher sharing it
//   through an upload limit of 80 Mbit/s (10 MB/s);
// - coordinator at 50 ms: a release of 100,000 small files, the stand-in's
//   coordinator answering every request 50 ms late, and no peer holding the
//   files: the install with P2P on against the same with P2P off.
// All run through the real command registry at concurrency 8, in this
// process, against the same stand-in; every installed tree is checked
// against the release (see bench_launcher.hpp).
//
//   cvx-peer-choice-bench [--size 2G] [--files 100000] [--rounds 5] [--delay-ms 50]
//                         [--only slow-peer|slow-seeder|coordinator] [--work DIR] [--keep]
//
// Each case's rounds and the row of their spread come above its line:
//   slow peer: X MB/s = A x host alone
//   slow seeder: X MB/s = A x host alone
//   coordinator at 50 ms: 100000 files with P2P on N s = R x P2P off
#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_launcher.hpp"
#include "bench/bench_support.hpp"
#include "bench/paired_rounds.hpp"
#include "devserver/sample_release.hpp"
#include "devserver/server.hpp"
#include "p2p/scripted_peer.hpp"
#include "services/p2p/peer_tracker.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cvx::bench::BenchLauncher;
using cvx::bench::mbps;

constexpr const char* kProgram = "cvx-peer-choice-bench";
// Where the slow peer registers from: another host to the coordinator.
constexpr const char* kSlowPeerAddress = "127.0.6.1";

[[noreturn]] void fail(const std::string& message) { cvx::bench::fail(kProgram, message); }

struct Options {
    std::uint64_t size = 2ull << 30;
    std::uint64_t files = 100000;
    int rounds = cvx::bench::kMinRounds;
    std::chrono::milliseconds delay{50};
    std::string only;
    fs::path work;
    bool keep = false;
};

Options parse(int argc, char** argv) {
    Options o;
    cvx::bench::parse_options(argc, argv, kProgram, [&](const std::string& a, const auto& value) {
        if (a == "--size") o.size = cvx::bench::parse_size(value());
        else if (a == "--files") o.files = std::stoull(value());
        else if (a == "--rounds") o.rounds = cvx::bench::rounds_option(value());
        else if (a == "--delay-ms") o.delay = std::chrono::milliseconds(std::stoul(value()));
        else if (a == "--only") o.only = value();
        else if (a == "--work") o.work = value();
        else if (a == "--keep") o.keep = true;
        else return false;
        return true;
    });
    if (!o.only.empty() && o.only != "slow-peer" && o.only != "slow-seeder" && o.only != "coordinator")
        fail("--only takes slow-peer, slow-seeder or coordinator");
    if (o.work.empty()) o.work = fs::temp_directory_path() / fmt::format("{}-{}", kProgram, std::random_device{}());
    fs::create_directories(o.work);
    return o;
}

class Bench {
public:
    Bench(const Options& o, cvx::devserver::Server& server) : o_(o), server_(server) {}

    double host_alone() { return cvx::bench::install_from_host_alone(kProgram, server_, o_.work / "host-alone"); }

    // A new launcher installs into an empty folder with P2P on, after
    // `prepare` has seen its service; its seconds and share from peers.
    double with_p2p(const std::function<void(BenchLauncher&)>& prepare, double& share) {
        const fs::path home = o_.work / "p2p";
        double t;
        {
            BenchLauncher l(kProgram, server_, home);
            l.start_p2p();
            if (prepare) prepare(l);
            t = l.install();
            share = l.peer_percent();
            l.stop_p2p();
        }
        fs::remove_all(home);
        return t;
    }

    // The install-rate case: rounds, the spread row and the line.
    void rate_case(const std::string& name, const std::string& what,
                   const std::function<void(BenchLauncher&)>& prepare) {
        const std::uint64_t total = server_.release()->total_size();
        std::vector<double> seconds, shares;
        const auto pairs = cvx::bench::paired_rounds(
            o_.rounds, [&] { return mbps(total, host_alone()); },
            [&] {
                double share = 0;
                seconds.push_back(with_p2p(prepare, share));
                shares.push_back(share);
                return mbps(total, seconds.back());
            },
            [&](int round, double host_rate, double rate) {
                std::cout << fmt::format("round {}: download host alone {:.0f} MB/s; {} {:.0f} MB/s, {:.1f}% from peers",
                                         round, host_rate, what, rate, shares.back())
                          << std::endl;
            });
        const double rate = mbps(total, cvx::bench::spread_of(seconds).median);
        std::cout << pairs.spread_row(fmt::format("{} / the download host alone", name)) << std::endl;
        std::cout << fmt::format("{}: {:.0f} MB/s = {:.2f} x host alone", name, rate, pairs.ratio().median)
                  << std::endl;
    }

private:
    const Options& o_;
    cvx::devserver::Server& server_;
};

}  // namespace

int main(int argc, char** argv) {
    using namespace cvx::devserver;
    const Options o = parse(argc, argv);
    Server server([] {
        ServerConfig config;
        config.threads = 8;
        return config;
    }());
    Bench bench(o, server);
    const bool all = o.only.empty();

    if (all || o.only == "slow-peer" || o.only == "slow-seeder") {
        std::cout << fmt::format("generating a sample release of {} bytes in {}", o.size,
                                 (o.work / "release").string())
                  << std::endl;
        SampleOptions sample;
        sample.size = o.size;
        server.set_release(write_sample_release(sample, o.work / "release"));
        const auto release = server.release();
        std::vector<std::string> files;
        for (const auto& [path, file] : release->files) files.push_back(path);

        if (all || o.only == "slow-peer") {
            // Every chunk just inside the 30 s its bytes are given.
            cvx::p2p_test::ScriptedPeer slow(
                cvx::p2p_test::paced(
                    [release](const std::string& digest) -> std::optional<std::string> {
                        auto bytes = release->chunk(digest);
                        if (!bytes) return std::nullopt;
                        return *bytes;
                    },
                    27s),
                kSlowPeerAddress);
            const std::string slow_id =
                cvx::p2p_test::register_with_coordinator(server, slow.port(), files, kSlowPeerAddress);
            BenchLauncher h(kProgram, server, o.work / "h");
            h.install();
            h.start_p2p();
            bench.rate_case("slow peer", "a slow peer and an honest launcher after it", [&](BenchLauncher& l) {
                // It delivered a whole chunk in 50 ms before: proven, and fast.
                auto service = l.service();
                if (!service) fail("no P2P service");
                service->tracker->record_peer_success(slow_id, kSlowPeerAddress, kChunkSize, 50ms);
            });
            h.stop_p2p();
            slow.release();
            fs::remove_all(o.work / "h");
        }
        if (all || o.only == "slow-seeder") {
            BenchLauncher h(kProgram, server, o.work / "h");
            h.install();
            h.start_p2p(80);  // 10 MB/s
            bench.rate_case("slow seeder", "an honest launcher sharing at 10 MB/s", {});
            h.stop_p2p();
            fs::remove_all(o.work / "h");
        }
        fs::remove_all(o.work / "release");
    }

    if (all || o.only == "coordinator") {
        const fs::path dir = o.work / "small-release";
        std::cout << fmt::format("generating a release of {} small files in {}", o.files, dir.string()) << std::endl;
        SampleOptions small;
        small.small_files = o.files;
        small.small_file_max = 20 * 1024;
        small.installation_extras = false;
        server.set_release(write_sample_release(small, dir));
        const std::size_t count = server.release()->files.size();
        server.coordinator().set_answer_delay(o.delay);
        std::vector<double> on_seconds;
        // Seconds, not rates: the ratio is the time with P2P on over the time
        // without.
        const auto pairs = cvx::bench::paired_rounds(
            o.rounds, [&] { return bench.host_alone(); },
            [&] {
                double share = 0;
                on_seconds.push_back(bench.with_p2p({}, share));
                return on_seconds.back();
            },
            [&](int round, double off, double on) {
                std::cout << fmt::format("round {}: {} files with P2P off {:.2f} s; with P2P on, the coordinator {} ms "
                                         "away, {:.2f} s",
                                         round, count, off, o.delay.count(), on)
                          << std::endl;
            });
        server.coordinator().set_answer_delay(0ms);
        std::cout << pairs.spread_row(fmt::format("coordinator at {} ms, seconds with P2P on / with P2P off",
                                                  o.delay.count()))
                  << std::endl;
        // The line names the release by its small files; the rounds above
        // count every file it holds.
        std::cout << fmt::format("coordinator at {} ms: {} files with P2P on {:.2f} s = {:.2f} x P2P off",
                                 o.delay.count(), o.files, cvx::bench::spread_of(on_seconds).median,
                                 pairs.ratio().median)
                  << std::endl;
    }
    if (!o.keep) fs::remove_all(o.work);
    return 0;
}

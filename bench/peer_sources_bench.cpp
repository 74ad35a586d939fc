// cvx-peer-sources-bench: what other players' launchers take off a download
// host slower than loopback, and what peers that hold their chunks cannot
// cost. Three cases, each in paired rounds (see paired_rounds.hpp) against a
// new launcher installing the same release from the same download host alone
// (P2P off) just before it; every launcher installs into an empty folder that
// goes after its round, and every installed tree is checked against the
// release (a round that differs fails the benchmark):
// - sources add up: a release of 512 MiB, the download host limited to
//   20 MB/s over all its answers together, and four honest launchers sharing
//   the release, each under an upload limit of 40 Mbit/s (5 MB/s) and
//   announced at an address of its own, where a proxy carries and counts what
//   it sends. At best the install takes the host's rate over the sum of all
//   the rates (B = 20 / (20 + 4 x 5) = 0.5) of the host's time alone.
// - seeder behind NAT: a release of 256 MiB, the download host at a trickle
//   (every chunk body stops for a while after its first 64 KiB), and one
//   honest launcher announced at a port that takes no connection (listening,
//   never accepting, its queue full: an attempt gets no answer at all), so
//   that only the relay reaches its peer server.
// - peers that hold a last byte: a release of 128 MiB, the download host
//   limited to 4 MiB/s in all, and eight scripted peers on eight addresses
//   that send their first chunk slower than a transfer from the host does
//   (over --first-chunk-ms, 12 s, where the host's 4 MiB/s over the
//   installer's eight connections take 8 s for a chunk) and then, of every
//   chunk, all but the last byte, which they hold for as long as the
//   connection lasts.
// All run through the real command registry at concurrency 8, in this
// process, against the same stand-in.
//
// How the shares are measured. P, the share from peers on each case's line,
// is what the installer's run reports (get_p2p_contribution). W, the share of
// the seeders' bytes that the installer did not use, is measured outside the
// installer: the bytes the proxies carried from the seeders to it, less the
// bytes the installer took from peers, which are the release's chunks that
// the download host did not send whole (the stand-in logs how much of each
// body went out). A chunk that both sent whole counts as the host's, so W
// errs on the high side. Each round also gives the share from peers by the
// host's count and the seeders' own count of whole chunks sent.
//
//   cvx-peer-sources-bench [--rounds 5] [--only sources|nat|held] [--work DIR] [--keep]
//                          [--sources-size 512M] [--host-rate 20] [--seeders 4] [--seeder-limit 40]
//                          [--nat-size 256M] [--trickle-ms 2000]
//                          [--held-size 128M] [--held-host-rate 4] [--held-peers 8] [--first-chunk-ms 12000]
//
// (--host-rate in MB/s, --seeder-limit in Mbit/s, --held-host-rate in MiB/s.)
// Each case's rounds and the row of their spread come above its line:
//   sources add up: host at 20 MB/s and 4 seeders at 5 MB/s: N s = A x host alone (B at best), P% from peers, W% of peer bytes unused
//   seeder behind NAT: N s = A x host alone, P% from peers
//   peers that hold a last byte: N s = A x host alone
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_launcher.hpp"
#include "bench/bench_support.hpp"
#include "bench/counting_proxy.hpp"
#include "bench/paired_rounds.hpp"
#include "bench/release_check.hpp"
#include "devserver/sample_release.hpp"
#include "devserver/server.hpp"
#include "p2p/scripted_peer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cvx::bench::BenchLauncher;
using cvx::devserver::Server;

constexpr const char* kProgram = "cvx-peer-sources-bench";
constexpr std::uint64_t kMiB = 1024 * 1024;

[[noreturn]] void fail(const std::string& message) { cvx::bench::fail(kProgram, message); }

struct Options {
    int rounds = cvx::bench::kMinRounds;
    std::string only;
    fs::path work;
    bool keep = false;
    std::uint64_t sources_size = 512 * kMiB;
    double host_rate = 20;         // MB/s
    int seeders = 4;
    std::uint32_t seeder_limit = 40;  // Mbit/s
    std::uint64_t nat_size = 256 * kMiB;
    std::chrono::milliseconds trickle{2000};
    std::uint64_t held_size = 128 * kMiB;
    double held_host_rate = 4;  // MiB/s
    int held_peers = 8;
    std::chrono::milliseconds first_chunk{12000};
};

Options parse(int argc, char** argv) {
    Options o;
    cvx::bench::parse_options(argc, argv, kProgram, [&](const std::string& a, const auto& value) {
        if (a == "--rounds") o.rounds = cvx::bench::rounds_option(value());
        else if (a == "--only") o.only = value();
        else if (a == "--work") o.work = value();
        else if (a == "--keep") o.keep = true;
        else if (a == "--sources-size") o.sources_size = cvx::bench::parse_size(value());
        else if (a == "--host-rate") o.host_rate = std::stod(value());
        else if (a == "--seeders") o.seeders = std::stoi(value());
        else if (a == "--seeder-limit") o.seeder_limit = static_cast<std::uint32_t>(std::stoul(value()));
        else if (a == "--nat-size") o.nat_size = cvx::bench::parse_size(value());
        else if (a == "--trickle-ms") o.trickle = std::chrono::milliseconds(std::stoul(value()));
        else if (a == "--held-size") o.held_size = cvx::bench::parse_size(value());
        else if (a == "--held-host-rate") o.held_host_rate = std::stod(value());
        else if (a == "--held-peers") o.held_peers = std::stoi(value());
        else if (a == "--first-chunk-ms") o.first_chunk = std::chrono::milliseconds(std::stoul(value()));
        else return false;
        return true;
    });
    if (!o.only.empty() && o.only != "sources" && o.only != "nat" && o.only != "held")
        fail("--only takes sources, nat or held");
    // Each on an address of its own: 127.0.0.21 and up, 127.0.0.11 and up.
    if (o.seeders < 1 || o.seeders > 9 || o.held_peers < 1 || o.held_peers > 10)
        fail("--seeders takes 1 to 9, --held-peers 1 to 10");
    if (o.seeder_limit == 0 || o.host_rate <= 0 || o.held_host_rate <= 0)
        fail("the rates must be above 0");
    if (o.work.empty()) o.work = fs::temp_directory_path() / fmt::format("{}-{}", kProgram, std::random_device{}());
    fs::create_directories(o.work);
    return o;
}

// Waits for `done`, a hang guard of minutes.
void wait_for(const std::string& what, const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 5min;
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) fail("waited too long for " + what);
        std::this_thread::sleep_for(20ms);
    }
}

std::vector<std::string> file_paths(const cvx::devserver::Release& release) {
    std::vector<std::string> files;
    for (const auto& [path, file] : release.files) files.push_back(path);
    return files;
}

// What the download host sent during one install, by the stand-in's log.
struct HostCount {
    std::uint64_t needed = 0;  // bytes of the release's distinct chunks
    std::uint64_t whole = 0;   // of those, the bytes of the chunks the host sent whole
    std::uint64_t sent = 0;    // chunk body bytes the host sent, whole or not
    // The bytes the installer took elsewhere: from peers.
    std::uint64_t elsewhere() const { return needed - whole; }
    double elsewhere_percent() const { return needed ? 100.0 * static_cast<double>(elsewhere()) / needed : 0.0; }
};

HostCount count_host(const cvx::devserver::Release& release, const std::vector<cvx::devserver::LoggedRequest>& entries,
                     std::size_t from) {
    std::map<std::string, std::uint64_t> sizes;
    for (const auto& [path, file] : release.files)
        for (std::size_t i = 0; i < file.chunks.size(); ++i)
            sizes.emplace(file.chunks[i], std::min(cvx::devserver::kChunkSize, file.size - i * cvx::devserver::kChunkSize));
    HostCount count;
    for (const auto& [digest, size] : sizes) count.needed += size;
    std::set<std::string> whole;
    constexpr std::string_view kChunks = "/chunks/";
    for (std::size_t i = from; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (e.host != cvx::devserver::HostKind::Download || !e.path.starts_with(kChunks)) continue;
        count.sent += e.body_sent;
        if (e.body_complete) whole.insert(e.path.substr(kChunks.size()));
    }
    for (const auto& digest : whole)
        if (auto it = sizes.find(digest); it != sizes.end()) count.whole += it->second;
    return count;
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / kMiB; }

class Bench {
public:
    Bench(const Options& o, Server& server) : o_(o), server_(server) {}

    // Writes a sample release of `size` bytes below the work folder and
    // serves it.
    void serve_release(const std::string& name, std::uint64_t size) {
        const fs::path dir = o_.work / name;
        std::cout << fmt::format("generating a sample release of {} bytes in {}", size, dir.string()) << std::endl;
        cvx::devserver::SampleOptions sample;
        sample.size = size;
        server_.set_release(cvx::devserver::write_sample_release(sample, dir));
    }

    // A launcher that has installed the release from the download host as
    // it is now.
    std::unique_ptr<BenchLauncher> installed_launcher(const std::string& name) {
        auto l = std::make_unique<BenchLauncher>(kProgram, server_, o_.work / name);
        l->install();
        return l;
    }

    double host_alone() { return cvx::bench::install_from_host_alone(kProgram, server_, o_.work / "host-alone"); }

    struct P2pRun {
        double seconds = 0;
        double reported_share = 0;  // percent from peers, as the run reports it
        HostCount host;
    };

    // A new launcher installs into an empty folder with P2P on.
    P2pRun with_p2p() {
        const fs::path home = o_.work / "p2p";
        const std::size_t logged = server_.log().entries().size();
        P2pRun run;
        {
            BenchLauncher l(kProgram, server_, home);
            l.start_p2p();
            run.seconds = l.install();
            run.reported_share = l.peer_percent();
            l.stop_p2p();
        }
        fs::remove_all(home);
        // An answer's bytes are logged when it ends: one the installer left
        // ends at the stand-in's next write to it.
        wait_for("the download host's answers to end",
                 [&] { return server_.log().in_flight(cvx::devserver::HostKind::Download) == 0; });
        run.host = count_host(*server_.release(), server_.log().entries(), logged);
        return run;
    }

    // Paired rounds of seconds: the download host alone, then `run`. The
    // ratio is the time with P2P on over the time alone.
    cvx::bench::PairedRounds rounds(const std::function<double()>& run, const cvx::bench::RoundReport& report,
                                    std::vector<double>& host_seconds, std::vector<double>& seconds) {
        return cvx::bench::paired_rounds(
            o_.rounds,
            [&] {
                host_seconds.push_back(host_alone());
                return host_seconds.back();
            },
            [&] {
                seconds.push_back(run());
                return seconds.back();
            },
            report);
    }

    void sources_add_up() {
        serve_release("sources-release", o_.sources_size);
        const double seeder_rate = o_.seeder_limit / 8.0;  // MB/s
        const double at_best = o_.host_rate / (o_.host_rate + o_.seeders * seeder_rate);
        std::vector<std::unique_ptr<BenchLauncher>> seeders;
        std::vector<std::unique_ptr<cvx::bench::CountingProxy>> proxies;
        for (int i = 0; i < o_.seeders; ++i) {
            seeders.push_back(installed_launcher(fmt::format("seeder-{}", i)));
            auto& s = *seeders.back();
            s.start_p2p(o_.seeder_limit);
            const std::string id = peer_id(s);
            const auto registered = server_.coordinator().peer(id);
            if (!registered) fail("a seeder is not registered");
            // Each seeder at an address of its own, through a proxy that
            // counts what it sends.
            const std::string address = fmt::format("127.0.0.{}", 21 + i);
            proxies.push_back(std::make_unique<cvx::bench::CountingProxy>(address, registered->ip, registered->port));
            server_.coordinator().set_reported_address(id, address, proxies.back()->port());
        }
        auto sent_by_seeders = [&] {
            std::uint64_t sum = 0;
            for (const auto& p : proxies) sum += p->to_clients();
            return sum;
        };
        auto open_by_seeders = [&] {
            std::uint64_t sum = 0;
            for (const auto& p : proxies) sum += p->open();
            return sum;
        };
        auto whole_chunks_by_seeders = [&] {
            std::uint64_t sum = 0;
            for (auto& s : seeders) sum += s->service()->stats->total_uploaded.load();
            return sum;
        };

        server_.pace().set_rate(static_cast<std::uint64_t>(o_.host_rate * 1e6));
        const std::size_t relayed_before = server_.relay().sessions().size();
        std::vector<double> host_seconds, seconds, shares, unused;
        P2pRun last;
        std::uint64_t sent = 0, whole = 0;
        const auto pairs = rounds(
            [&] {
                const std::uint64_t sent_before = sent_by_seeders(), whole_before = whole_chunks_by_seeders();
                last = with_p2p();
                // A proxy counts a write once it is done; the last ones end as
                // the installer's connections close.
                wait_for("the seeders' connections to close", [&] { return open_by_seeders() == 0; });
                sent = sent_by_seeders() - sent_before;
                whole = whole_chunks_by_seeders() - whole_before;
                const std::uint64_t used = last.host.elsewhere();
                shares.push_back(last.reported_share);
                unused.push_back(sent > used ? 100.0 * static_cast<double>(sent - used) / sent : 0.0);
                return last.seconds;
            },
            [&](int round, double alone, double with) {
                std::cout << fmt::format(
                                 "round {}: download host alone {:.2f} s; with {} seeders {:.2f} s, {:.1f}% from peers "
                                 "as the run reports, {:.1f}% by the download host's count; the seeders sent {:.1f} MiB "
                                 "({:.1f} MiB in whole chunks by their own count), the installer used {:.1f} MiB of it: "
                                 "{:.1f}% unused; the download host sent {:.1f} MiB",
                                 round, alone, o_.seeders, with, last.reported_share, last.host.elsewhere_percent(),
                                 mib(sent), mib(whole), mib(last.host.elsewhere()), unused.back(), mib(last.host.sent))
                          << std::endl;
            },
            host_seconds, seconds);
        const std::size_t relayed = server_.relay().sessions().size() - relayed_before;
        server_.pace().reset();
        for (auto& s : seeders) s->stop_p2p();
        seeders.clear();
        proxies.clear();
        for (int i = 0; i < o_.seeders; ++i) fs::remove_all(o_.work / fmt::format("seeder-{}", i));
        fs::remove_all(o_.work / "sources-release");

        const auto unused_spread = cvx::bench::spread_of(unused);
        std::cout << fmt::format("download host alone at {:g} MB/s: {:.2f} s; with {} seeders: {:.2f} s; {} relay "
                                 "sessions (their bytes pass no proxy)",
                                 o_.host_rate, cvx::bench::spread_of(host_seconds).median, o_.seeders,
                                 cvx::bench::spread_of(seconds).median, relayed)
                  << std::endl;
        std::cout << fmt::format("sources add up, peer bytes unused: min {:.1f}%, median {:.1f}%, max {:.1f}% over {} "
                                 "rounds",
                                 unused_spread.min, unused_spread.median, unused_spread.max, unused.size())
                  << std::endl;
        std::cout << pairs.spread_row("sources add up, seconds with the seeders / the download host alone")
                  << std::endl;
        std::cout << fmt::format("sources add up: host at {:g} MB/s and {} seeders at {:g} MB/s: {:.2f} s = {:.2f} x "
                                 "host alone ({:.2f} at best), {:.1f}% from peers, {:.1f}% of peer bytes unused",
                                 o_.host_rate, o_.seeders, seeder_rate, cvx::bench::spread_of(seconds).median,
                                 pairs.ratio().median, at_best, cvx::bench::spread_of(shares).median,
                                 unused_spread.median)
                  << std::endl;
    }

    void seeder_behind_nat() {
        serve_release("nat-release", o_.nat_size);
        auto seeder = installed_launcher("nat-seeder");
        seeder->start_p2p();
        const std::string id = peer_id(*seeder);
        // Others see it at a port that takes no connection; the relay reaches
        // it where it registered from.
        cvx::p2p_test::SilentPort silent("127.0.0.31");
        server_.coordinator().set_reported_address(id, "127.0.0.31", silent.port());

        server_.faults().on_prefix("/chunks/", cvx::devserver::Fault::stall_mid_body(64 * 1024, o_.trickle),
                                   cvx::devserver::FaultScript::kAlways);
        std::vector<double> host_seconds, seconds, shares;
        P2pRun last;
        std::size_t relayed = 0;
        std::uint64_t whole = 0;
        const auto pairs = rounds(
            [&] {
                const std::size_t relayed_before = server_.relay().sessions().size();
                const std::uint64_t whole_before = seeder->service()->stats->total_uploaded.load();
                last = with_p2p();
                relayed = server_.relay().sessions().size() - relayed_before;
                whole = seeder->service()->stats->total_uploaded.load() - whole_before;
                shares.push_back(last.reported_share);
                return last.seconds;
            },
            [&](int round, double alone, double with) {
                std::cout << fmt::format("round {}: download host alone at a trickle {:.2f} s; with a seeder behind "
                                         "NAT {:.2f} s, {:.1f}% from peers as the run reports, {:.1f}% by the download "
                                         "host's count; {} relay sessions, the seeder sent {:.1f} MiB in whole chunks",
                                         round, alone, with, last.reported_share, last.host.elsewhere_percent(),
                                         relayed, mib(whole))
                          << std::endl;
            },
            host_seconds, seconds);
        server_.faults().clear();
        seeder->stop_p2p();
        seeder.reset();
        fs::remove_all(o_.work / "nat-seeder");
        fs::remove_all(o_.work / "nat-release");

        std::cout << fmt::format("download host alone at a trickle ({} ms after each 64 KiB): {:.2f} s; with a seeder "
                                 "behind NAT: {:.2f} s",
                                 o_.trickle.count(), cvx::bench::spread_of(host_seconds).median,
                                 cvx::bench::spread_of(seconds).median)
                  << std::endl;
        std::cout << pairs.spread_row("seeder behind NAT, seconds with the seeder / the download host alone")
                  << std::endl;
        std::cout << fmt::format("seeder behind NAT: {:.2f} s = {:.2f} x host alone, {:.1f}% from peers",
                                 cvx::bench::spread_of(seconds).median, pairs.ratio().median,
                                 cvx::bench::spread_of(shares).median)
                  << std::endl;
    }

    void peers_that_hold_a_last_byte() {
        serve_release("held-release", o_.held_size);
        const auto release = server_.release();
        const auto files = file_paths(*release);
        const cvx::p2p_test::ChunkLookup lookup = [release](const std::string& digest) -> std::optional<std::string> {
            auto bytes = release->chunk(digest);
            if (!bytes) return std::nullopt;
            return *bytes;
        };
        std::vector<std::shared_ptr<std::atomic<bool>>> first_sent;
        std::vector<std::unique_ptr<cvx::p2p_test::ScriptedPeer>> peers;
        for (int i = 0; i < o_.held_peers; ++i) {
            const std::string address = fmt::format("127.0.0.{}", 11 + i);
            first_sent.push_back(std::make_shared<std::atomic<bool>>(false));
            peers.push_back(std::make_unique<cvx::p2p_test::ScriptedPeer>(
                cvx::p2p_test::holding_last_bytes(lookup, o_.first_chunk, first_sent.back()), address));
            cvx::p2p_test::register_with_coordinator(server_, peers.back()->port(), files, address);
        }
        auto connections = [&] {
            std::size_t sum = 0;
            for (const auto& p : peers) sum += p->connections();
            return sum;
        };
        auto requests = [&] {
            std::size_t sum = 0;
            for (const auto& p : peers) sum += p->requests().size();
            return sum;
        };

        server_.pace().set_rate(static_cast<std::uint64_t>(o_.held_host_rate * kMiB));
        std::vector<double> host_seconds, seconds;
        P2pRun last;
        std::size_t connected = 0, asked = 0;
        const auto pairs = rounds(
            [&] {
                // Each new installer meets the peers afresh: their first chunk
                // comes slowly again.
                for (auto& f : first_sent) f->store(false);
                const std::size_t connections_before = connections(), requests_before = requests();
                last = with_p2p();
                connected = connections() - connections_before;
                asked = requests() - requests_before;
                return last.seconds;
            },
            [&](int round, double alone, double with) {
                std::cout << fmt::format("round {}: download host alone {:.2f} s; with {} peers that hold a last byte "
                                         "{:.2f} s, {:.1f}% from peers as the run reports; the peers took {} "
                                         "connections and {} requests",
                                         round, alone, o_.held_peers, with, last.reported_share, connected, asked)
                          << std::endl;
            },
            host_seconds, seconds);
        server_.pace().reset();
        peers.clear();
        fs::remove_all(o_.work / "held-release");

        std::cout << fmt::format("download host alone at {:g} MiB/s: {:.2f} s; with {} peers that hold a last byte "
                                 "(their first chunk over {} ms): {:.2f} s",
                                 o_.held_host_rate, cvx::bench::spread_of(host_seconds).median, o_.held_peers,
                                 o_.first_chunk.count(), cvx::bench::spread_of(seconds).median)
                  << std::endl;
        std::cout << pairs.spread_row("peers that hold a last byte, seconds with them / the download host alone")
                  << std::endl;
        std::cout << fmt::format("peers that hold a last byte: {:.2f} s = {:.2f} x host alone",
                                 cvx::bench::spread_of(seconds).median, pairs.ratio().median)
                  << std::endl;
    }

private:
    static std::string peer_id(BenchLauncher& l) {
        auto service = l.service();
        if (!service) fail("no P2P service");
        auto id = service->own_peer_id->get();
        if (!id) fail("P2P has no peer id");
        return *id;
    }

    const Options& o_;
    Server& server_;
};

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    Server server([] {
        cvx::devserver::ServerConfig config;
        config.threads = 8;
        return config;
    }());
    Bench bench(o, server);
    const bool all = o.only.empty();
    if (all || o.only == "sources") bench.sources_add_up();
    if (all || o.only == "nat") bench.seeder_behind_nat();
    if (all || o.only == "held") bench.peers_that_hold_a_last_byte();
    if (!o.keep) fs::remove_all(o.work);
    return 0;
}

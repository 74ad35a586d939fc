// cvx-peer-bench: a loopback client fetches every distinct chunk of a sample
// release of about 1 GiB from the launcher's peer server, one connection per
// chunk as the peer client does, and the same chunks from the download host
// of the service stand-in over one kept-alive HTTP connection; both sides
// check each chunk's SHA-256. The two take turns in paired rounds (see
// paired_rounds.hpp), and the ratio is the median of the rounds' ratios.
// Then the case where the server is the bottleneck: no client hashing, 8
// connections at once, the chunks in shuffled order (no read-ahead helps),
// against the download host fetched the same way. Then it fetches the chunks
// again from a peer server limited to 200 Mbit/s, as many rounds, and
// measures the rate it keeps.
//
//   cvx-peer-bench [--size 1G] [--limit 200] [--rounds 5] [--work DIR] [--keep]
//
// The rows of the rounds' spreads come above the last line, which reads
//   peer server X MB/s = A x download host; at L Mbit/s: Y MB/s = P% of the limit
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.hpp"
#include "bench/paired_rounds.hpp"
#include "core/crypto.hpp"
#include "core/http.hpp"
#include "devserver/sample_release.hpp"
#include "devserver/server.hpp"
#include "services/p2p/peer_message.hpp"
#include "services/p2p/peer_server.hpp"
#include "support/peer_wire_client.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using cvx::bench::mbps;
using cvx::bench::parse_size;

[[noreturn]] void fail(const std::string& message) { cvx::bench::fail("cvx-peer-bench", message); }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Chunk {
    std::string digest;
    std::string file;
};

// Runs `fetch(worker, chunk)` for every chunk, `workers` threads taking the
// next one as each finishes; the seconds it all took.
template <class Fetch>
double fetch_by_workers(const std::vector<Chunk>& chunks, int workers, Fetch fetch) {
    std::atomic<std::size_t> next{0};
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
        threads.emplace_back([&, w] {
            for (std::size_t i = next++; i < chunks.size(); i = next++) fetch(w, chunks[i]);
        });
    for (auto& t : threads) t.join();
    return seconds_since(start);
}

class Peer {
public:
    Peer(const fs::path& root, const cvx::devserver::Release& release, std::uint32_t limit_mbps) {
        cvx::p2p::ServableSet set;
        for (const auto& [path, file] : release.files) {
            if (file.size == 0) continue;
            set.files.insert(path);
            for (std::size_t i = 0; i < file.chunks.size(); ++i) {
                std::uint64_t offset = i * cvx::devserver::kChunkSize;
                set.chunks.try_emplace(file.chunks[i], cvx::p2p::ChunkLocation{
                                                            path, offset, std::min(cvx::devserver::kChunkSize, file.size - offset)});
            }
        }
        auto tables = std::make_shared<cvx::p2p::ServableTables>();
        tables->replace(std::move(set));
        auto limiter = std::make_shared<cvx::p2p::UploadRateLimiter>(limit_mbps, Clock::now());
        capacity_ = limiter->capacity();
        auto server = cvx::p2p::PeerServer::bind("127.0.0.1", 0,
                                                 {root, tables, limiter, std::make_shared<cvx::p2p::P2pStats>(), shutdown_});
        if (!server) fail(server.error());
        server_ = std::move(*server);
        server_->start();
    }
    ~Peer() { shutdown_->raise(); }

    // Seconds to fetch every chunk, one connection each.
    double fetch_all(const std::vector<Chunk>& chunks) {
        auto start = Clock::now();
        for (const auto& c : chunks) {
            auto client = cvx::test::PeerWireClient::connect("127.0.0.1", server_->port());
            if (!client) fail("connect: " + client.error());
            auto bytes = (*client)->fetch_chunk(c.file, c.digest, std::chrono::seconds(30), std::chrono::seconds(60));
            if (!bytes) fail("peer fetch: " + bytes.error());
        }
        return seconds_since(start);
    }
    // Seconds to fetch every chunk over `connections` connections at once,
    // each asking for one chunk at a time; the bytes are only counted.
    double fetch_all_unchecked(const std::vector<Chunk>& chunks, int connections) {
        std::vector<std::unique_ptr<cvx::test::PeerWireClient>> clients;
        for (int i = 0; i < connections; ++i) {
            // Each from an address of its own, as launchers elsewhere would
            // come: the server gives one address only half its slots.
            auto client = cvx::test::PeerWireClient::connect("127.0.0.1", server_->port(),
                                                             fmt::format("127.0.0.{}", 20 + i));
            if (!client) fail("connect: " + client.error());
            clients.push_back(std::move(*client));
        }
        return fetch_by_workers(chunks, connections, [&](int w, const Chunk& c) {
            auto& client = *clients[static_cast<std::size_t>(w)];
            if (!client.send_text(cvx::p2p::serialize_peer_message(cvx::p2p::RequestChunks{c.file, {c.digest}})))
                fail("peer request failed");
            auto reply = client.read(std::chrono::seconds(30));
            if (!reply.is_text()) fail("peer fetch: no reply for " + c.digest);
            auto message = cvx::p2p::deserialize_peer_message(reply.data);
            auto* data = message ? std::get_if<cvx::p2p::ChunkData>(&*message) : nullptr;
            if (!data) fail("peer fetch: no chunk for " + c.digest);
            auto bytes = client.read(std::chrono::seconds(60));
            if (!bytes.is_binary() || bytes.data.size() != data->size) fail("peer fetch: the bytes did not come");
        });
    }
    std::uint64_t capacity() const { return capacity_; }

private:
    std::shared_ptr<cvx::CancellationSignal> shutdown_ = std::make_shared<cvx::CancellationSignal>();
    std::unique_ptr<cvx::p2p::PeerServer> server_;
    std::uint64_t capacity_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    using namespace cvx::devserver;
    std::uint64_t size = 1ull << 30;
    std::uint32_t limit = 200;
    fs::path work;
    bool keep = false;
    int rounds = cvx::bench::kMinRounds;
    cvx::bench::parse_options(argc, argv, "cvx-peer-bench", [&](const std::string& a, const auto& value) {
        if (a == "--size") size = parse_size(value());
        else if (a == "--limit") limit = static_cast<std::uint32_t>(std::stoul(value()));
        else if (a == "--rounds") rounds = cvx::bench::rounds_option(value());
        else if (a == "--work") work = value();
        else if (a == "--keep") keep = true;
        else return false;
        return true;
    });
    if (work.empty()) work = fs::temp_directory_path() / fmt::format("cvx-peer-bench-{}", std::random_device{}());
    const fs::path release_dir = work / "release";
    fs::create_directories(work);

    std::cout << fmt::format("generating a sample release of {} bytes in {}", size, release_dir.string()) << std::endl;
    SampleOptions options;
    options.size = size;
    Release release = write_sample_release(options, release_dir);

    std::vector<Chunk> chunks;
    std::set<std::string> seen;
    std::uint64_t bytes = 0;
    for (const auto& [path, file] : release.files)
        for (std::size_t i = 0; i < file.chunks.size(); ++i)
            if (file.size > 0 && seen.insert(file.chunks[i]).second) {
                chunks.push_back({file.chunks[i], path});
                bytes += std::min(kChunkSize, file.size - i * kChunkSize);
            }
    std::cout << fmt::format("{} distinct chunks, {} bytes", chunks.size(), bytes) << std::endl;

    // The download host, one kept-alive connection, each chunk hashed.
    ServerConfig host_config;
    host_config.threads = 8;
    Server host(host_config);
    host.set_release(release);
    auto client = cvx::http::Client::create();
    if (!client) fail(client.error());
    auto fetch_all_from_host = [&] {
        auto start = Clock::now();
        for (const auto& c : chunks) {
            cvx::http::Request request;
            request.url = host.chunk_base() + "/" + c.digest;
            request.headers.emplace_back("X-Launcher-Key", host.launcher_key());
            auto response = (*client)->send(request);
            if (!response || response->status != 200) fail("download host fetch failed");
            if (cvx::crypto::sha256_hex(response->body) != c.digest) fail("download host sent wrong bytes");
        }
        return seconds_since(start);
    };
    Peer unlimited(release_dir, release, 0);
    double host_round = 0, peer_round = 0;
    const auto checked = cvx::bench::paired_rounds(
        rounds,
        [&] {
            host_round = fetch_all_from_host();
            return mbps(bytes, host_round);
        },
        [&] {
            peer_round = unlimited.fetch_all(chunks);
            return mbps(bytes, peer_round);
        },
        [&](int round, double host_rate, double peer_rate) {
            std::cout << fmt::format("round {}: download host {:.2f} s, {:.0f} MB/s; peer server, no limit {:.2f} s, {:.0f} MB/s",
                                     round, host_round, host_rate, peer_round, peer_rate)
                      << std::endl;
        });
    const double peer_rate = checked.launcher_rate().median;

    // The server as the bottleneck: the client hashes nothing, asks over 8
    // connections at once, and in an order no read-ahead foresees; the
    // download host is asked the same way.
    std::vector<Chunk> shuffled = chunks;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(20240611));
    std::vector<std::unique_ptr<cvx::http::Client>> host_clients;
    for (int i = 0; i < 8; ++i) {
        auto c = cvx::http::Client::create();
        if (!c) fail(c.error());
        host_clients.push_back(std::move(*c));
    }
    const auto bound = cvx::bench::paired_rounds(
        rounds,
        [&] {
            return mbps(bytes, fetch_by_workers(shuffled, 8, [&](int w, const Chunk& c) {
                            cvx::http::Request request;
                            request.url = host.chunk_base() + "/" + c.digest;
                            request.headers.emplace_back("X-Launcher-Key", host.launcher_key());
                            auto response = host_clients[static_cast<std::size_t>(w)]->send(request);
                            if (!response || response->status != 200) fail("download host fetch failed");
                        }));
        },
        [&] { return mbps(bytes, unlimited.fetch_all_unchecked(shuffled, 8)); },
        [&](int round, double host_rate, double server_rate) {
            std::cout << fmt::format("round {}: 8 connections, shuffled chunks, no client hashing: download host {:.0f} "
                                     "MB/s, peer server {:.0f} MB/s",
                                     round, host_rate, server_rate)
                      << std::endl;
        });

    // The bucket starts full, so the first second's allowance goes out at
    // once; the rate kept is what follows it. A new server each round.
    std::vector<double> limited_seconds, kept_rates;
    for (int round = 1; round <= rounds; ++round) {
        Peer limited(release_dir, release, limit);
        const double t = limited.fetch_all(chunks);
        limited_seconds.push_back(t);
        kept_rates.push_back(static_cast<double>(bytes - std::min(bytes, limited.capacity())) / t);
    }
    const double t_limited = cvx::bench::spread_of(limited_seconds).median;
    const cvx::bench::Spread kept_spread = cvx::bench::spread_of(kept_rates);
    const double kept = kept_spread.median;
    const double limit_rate = static_cast<double>(limit) * 125000.0;
    const double percent = kept / limit_rate * 100.0;
    std::cout << fmt::format("peer server at {} Mbit/s: {:.2f} s, {:.2f} MB/s after the first second's allowance",
                             limit, t_limited, kept / 1e6)
              << std::endl;

    if (!keep) fs::remove_all(work);
    std::cout << checked.spread_row("peer server / download host") << std::endl;
    std::cout << bound.spread_row("peer server / download host, 8 connections, shuffled chunks, no client hashing")
              << std::endl;
    std::cout << fmt::format("peer server at {} Mbit/s / the limit: min {:.1f}%, median {:.1f}%, max {:.1f}% over {} rounds",
                             limit, kept_spread.min / limit_rate * 100.0, percent, kept_spread.max / limit_rate * 100.0,
                             rounds)
              << std::endl;
    std::cout << fmt::format("peer server {:.0f} MB/s = {:.2f} x download host; at {} Mbit/s: {:.2f} MB/s = {:.1f}% of the limit",
                             peer_rate, checked.ratio().median, limit, kept / 1e6, percent)
              << std::endl;
    return 0;
}

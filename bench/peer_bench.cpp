// cvx-peer-bench: a loopback client fetches every distinct chunk of a sample
// release of about 1 GiB from the launcher's peer server, one connection per
// chunk as the peer client does, and the same chunks from the download host
// of the service stand-in over one kept-alive HTTP connection; both sides
// check each chunk's SHA-256. The two take turns, several rounds each, and
// each keeps its fastest round, so that a moment when the machine is busy
// with something else weighs on neither. Then it fetches the chunks again
// from a peer server limited to 200 Mbit/s and measures the rate it keeps.
//
//   cvx-peer-bench [--size 1G] [--limit 200] [--rounds 3] [--work DIR] [--keep]
//
// The last line reads
//   peer server X MB/s = A x download host; at L Mbit/s: Y MB/s = P% of the limit
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.hpp"
#include "core/crypto.hpp"
#include "core/http.hpp"
#include "devserver/sample_release.hpp"
#include "devserver/server.hpp"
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
    int rounds = 3;
    cvx::bench::parse_options(argc, argv, "cvx-peer-bench", [&](const std::string& a, const auto& value) {
        if (a == "--size") size = parse_size(value());
        else if (a == "--limit") limit = static_cast<std::uint32_t>(std::stoul(value()));
        else if (a == "--rounds") rounds = std::max(1, std::stoi(value()));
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
    Server host;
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
    double t_host = 0, t_peer = 0;
    for (int round = 1; round <= rounds; ++round) {
        double host_round = fetch_all_from_host();
        double peer_round = unlimited.fetch_all(chunks);
        std::cout << fmt::format("round {}: download host {:.2f} s, {:.0f} MB/s; peer server, no limit {:.2f} s, {:.0f} MB/s",
                                 round, host_round, mbps(bytes, host_round), peer_round, mbps(bytes, peer_round))
                  << std::endl;
        t_host = round == 1 ? host_round : std::min(t_host, host_round);
        t_peer = round == 1 ? peer_round : std::min(t_peer, peer_round);
    }
    double host_rate = mbps(bytes, t_host);
    double peer_rate = mbps(bytes, t_peer);

    // The bucket starts full, so the first second's allowance goes out at
    // once; the rate kept is what follows it.
    Peer limited(release_dir, release, limit);
    double t_limited = limited.fetch_all(chunks);
    double kept = static_cast<double>(bytes - std::min(bytes, limited.capacity())) / t_limited;
    double percent = kept / (static_cast<double>(limit) * 125000.0) * 100.0;
    std::cout << fmt::format("peer server at {} Mbit/s: {:.2f} s, {:.2f} MB/s after the first second's allowance",
                             limit, t_limited, kept / 1e6)
              << std::endl;

    if (!keep) fs::remove_all(work);
    std::cout << fmt::format("peer server {:.0f} MB/s = {:.2f} x download host; at {} Mbit/s: {:.2f} MB/s = {:.1f}% of the limit",
                             peer_rate, peer_rate / host_rate, limit, kept / 1e6, percent)
              << std::endl;
    return 0;
}

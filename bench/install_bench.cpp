// cvx-install-bench: installs a sample release of about 2 GiB over loopback
// at concurrency 8 with the launcher (cvx-install-driver, through the real
// command registry), each time in paired rounds against a reference (see
// paired_rounds.hpp): the disk as one dd stream and as 8 parallel O_DIRECT dd
// streams writing as many bytes; curl fetching the same chunks into files as
// one process with 8 transfers and as 8 processes; aria2c checking their
// SHA-256. Then it verifies the installed tree with the launcher, in paired
// rounds against one sha256sum and against 8 parallel `openssl dgst -sha256`.
// Every writer is timed until its bytes are on disk: the tool, then sync.
// Every tree the launcher installs is checked against the release after its
// time is taken (see release_check.hpp); one that differs fails the benchmark.
// Then a release of many small files (100,000 of about 10 KiB by default):
// the launcher installs it, plans a run and an update check on the complete
// tree, and verifies it. Each tool runs in its own process against the same
// in-process service stand-in; the page cache is warm for all of them.
//
//   cvx-install-bench [--size 2G] [--small-files 100000] [--rounds 5] [--work DIR] [--driver PATH] [--keep]
//
// Each ratio is the median over the paired rounds, its min, median and max on
// a row of its own above the last line, which reads
//   install X MB/s = A x aria2c, B x curl, D x disk; verify Y MB/s = C x sha256sum;
//   N files: plan P s, install F files/s, verify V s
// (on one line): X and Y the launcher's median rates, B against curl as one
// process, D against one dd stream.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.hpp"
#include "bench/paired_rounds.hpp"
#include "bench/release_check.hpp"
#include "devserver/sample_release.hpp"
#include "devserver/server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& message) { cvx::bench::fail("cvx-install-bench", message); }

enum class Until { Exit, OnDisk };

// Runs the programs side by side and returns the seconds until the last
// ended, with `Until::OnDisk` up to the end of a sync after it; fails the
// benchmark when any does not exit 0.
double timed_group(const std::vector<std::vector<std::string>>& programs, Until until = Until::Exit) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Every tool starts with no dirty pages left by the one before it, so none
    // pays for another's writeback.
    ::sync();
    auto start = Clock::now();
    std::vector<pid_t> pids;
    for (const auto& args : programs) {
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) fail("cannot start " + args[0]);
        pids.push_back(pid);
    }
    posix_spawn_file_actions_destroy(&actions);
    bool ok = true;
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (until == Until::OnDisk) ::sync();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok) fail(programs.front().front() + " failed");
    return seconds;
}

double timed_run(const std::vector<std::string>& args, Until until = Until::Exit) { return timed_group({args}, until); }

// `items` dealt into `n` groups of about equal weight, heaviest first.
template <class T, class Weight>
std::vector<std::vector<T>> deal(std::vector<T> items, std::size_t n, Weight weight) {
    std::sort(items.begin(), items.end(), [&](const T& a, const T& b) { return weight(a) > weight(b); });
    std::vector<std::vector<T>> groups(n);
    std::vector<std::uint64_t> load(n, 0);
    for (auto& item : items) {
        auto lightest = std::min_element(load.begin(), load.end()) - load.begin();
        load[lightest] += weight(item);
        groups[lightest].push_back(std::move(item));
    }
    std::erase_if(groups, [](const auto& g) { return g.empty(); });
    return groups;
}

using cvx::bench::mbps;
using cvx::bench::parse_size;

// The launcher's driver against the bench's stand-in.
struct Driver {
    fs::path program;
    const cvx::devserver::Server& server;
    fs::path data_dir;

    std::vector<std::string> args(const fs::path& folder, std::vector<std::string> extra) const {
        std::vector<std::string> out = {program.string(),          "--api-base",     server.api_base(),
                                        "--download-base",         server.download_base(),
                                        "--launcher-key",          server.launcher_key(),
                                        "--public-key",            server.public_key_hex(),
                                        "--folder",                folder.string(),
                                        "--data-dir",              data_dir.string()};
        out.insert(out.end(), extra.begin(), extra.end());
        return out;
    }
};

struct ReleaseFigures {
    std::uint64_t total = 0;           // bytes of all files
    std::set<std::string> digests;     // distinct chunks
    std::uint64_t distinct_bytes = 0;  // bytes of the distinct chunks
};

ReleaseFigures figures_of(const cvx::devserver::Release& release) {
    ReleaseFigures f;
    f.total = release.total_size();
    for (const auto& [path, file] : release.files)
        for (const auto& d : file.chunks) f.digests.insert(d);
    for (const auto& d : f.digests) f.distinct_bytes += release.chunk(d)->size();
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace cvx::devserver;
    std::uint64_t size = 2ull << 30;
    std::uint64_t small_files = 100000;
    fs::path work;
    fs::path driver_program = fs::read_symlink("/proc/self/exe").parent_path() / "cvx-install-driver";
    bool keep = false;
    int rounds = cvx::bench::kMinRounds;
    cvx::bench::parse_options(argc, argv, "cvx-install-bench", [&](const std::string& a, const auto& value) {
        if (a == "--size") size = parse_size(value());
        else if (a == "--small-files") small_files = std::stoull(value());
        else if (a == "--rounds") rounds = cvx::bench::rounds_option(value());
        else if (a == "--work") work = value();
        else if (a == "--driver") driver_program = value();
        else if (a == "--keep") keep = true;
        else return false;
        return true;
    });
    if (work.empty()) work = fs::temp_directory_path() / fmt::format("cvx-bench-{}", std::random_device{}());
    fs::create_directories(work);
    const fs::path release_dir = work / "release", ours = work / "launcher", curl_dir = work / "curl",
                   aria_dir = work / "aria2c";

    std::cout << fmt::format("generating a sample release of {} bytes in {}", size, release_dir.string()) << std::endl;
    // Without the addons and plugins of the installation: the addon sync that
    // follows an install changes them, and the runs measured here must find
    // the tree as they left it.
    SampleOptions options;
    options.size = size;
    options.installation_extras = false;
    Release release = write_sample_release(options, release_dir);

    ServerConfig config;
    config.threads = 8;
    Server server(config);
    server.set_release(release);
    const Driver driver{driver_program, server, work / "data"};
    auto served = server.release();
    const ReleaseFigures big = figures_of(*served);
    std::cout << fmt::format("{} files, {} bytes, {} distinct chunks ({} bytes)", served->files.size(), big.total,
                             big.digests.size(), big.distinct_bytes)
              << std::endl;

    // The launcher, concurrency 8, each time into an empty folder; the last
    // one's tree stays for the verify below. Its rate, and its time in `last`.
    double last_install = 0;
    auto launcher_install = [&] {
        fs::remove_all(ours);
        last_install = timed_run(driver.args(ours, {"--concurrency", "8"}), Until::OnDisk);
        cvx::bench::expect_release("cvx-install-bench", *served, ours, "launcher install");
        return mbps(big.total, last_install);
    };
    using cvx::bench::paired_rounds;

    // The disk's own rate for as many bytes, against the launcher's: one dd
    // stream through the page cache, as the launcher writes.
    const std::uint64_t dd_blocks = (big.total + (4 << 20) - 1) >> 22;
    double last_dd = 0;
    const auto dd = paired_rounds(
        rounds,
        [&] {
            last_dd = timed_run({"dd", "if=/dev/zero", "of=" + (work / "dd.bin").string(), "bs=4M",
                                 fmt::format("count={}", dd_blocks), "conv=fdatasync"},
                                Until::OnDisk);
            fs::remove(work / "dd.bin");
            return mbps(dd_blocks << 22, last_dd);
        },
        launcher_install,
        [&](int round, double, double) {
            std::cout << fmt::format("round {}: dd {:.2f} s, launcher install {:.2f} s", round, last_dd, last_install)
                      << std::endl;
        });
    const double disk_rate = dd.reference_rate().median;
    std::cout << fmt::format("dd: {:.2f} s, {:.0f} MB/s", mbps(dd_blocks << 22, 1) / disk_rate, disk_rate) << std::endl;
    const double t_install = big.total / 1e6 / dd.launcher_rate().median;
    std::cout << fmt::format("launcher install: {:.2f} s, {:.0f} MB/s", t_install, mbps(big.total, t_install))
              << std::endl;

    // The disk's ceiling: 8 dd streams side by side, past the page cache.
    const std::uint64_t direct_blocks = (dd_blocks + 7) / 8;
    const auto direct = paired_rounds(
        rounds,
        [&] {
            std::vector<std::vector<std::string>> streams;
            for (int i = 0; i < 8; ++i)
                streams.push_back({"dd", "if=/dev/zero", "of=" + (work / fmt::format("direct-{}.bin", i)).string(),
                                   "bs=4M", fmt::format("count={}", direct_blocks), "oflag=direct", "conv=fdatasync"});
            const double t = timed_group(streams, Until::OnDisk);
            for (int i = 0; i < 8; ++i) fs::remove(work / fmt::format("direct-{}.bin", i));
            return mbps(8 * direct_blocks << 22, t);
        },
        launcher_install,
        [&](int round, double ref, double ours_rate) {
            std::cout << fmt::format("round {}: 8 parallel O_DIRECT dd streams {:.0f} MB/s, launcher install {:.0f} MB/s",
                                     round, ref, ours_rate)
                      << std::endl;
        });

    // curl: the same chunks into files, as one process with eight transfers
    // at once, and as eight processes with one transfer each at a time.
    std::vector<std::string> digests(big.digests.begin(), big.digests.end());
    auto curl_config = [&](const fs::path& file, const std::vector<std::string>& some) {
        std::ofstream cfg(file);
        cfg << fmt::format("header = \"X-Launcher-Key: {}\"\n", server.launcher_key());
        for (const auto& d : some)
            cfg << fmt::format("url = \"{}/{}\"\noutput = \"{}\"\n", server.chunk_base(), d, (curl_dir / d).string());
    };
    curl_config(work / "curl.cfg", digests);
    const auto chunk_size = [&](const std::string& d) -> std::uint64_t { return served->chunk(d)->size(); };
    const auto curl_shares = deal(digests, 8, chunk_size);
    std::vector<std::vector<std::string>> curl_processes;
    for (std::size_t i = 0; i < curl_shares.size(); ++i) {
        const fs::path cfg = work / fmt::format("curl-{}.cfg", i);
        curl_config(cfg, curl_shares[i]);
        curl_processes.push_back({"curl", "--silent", "--fail", "-K", cfg.string()});
    }
    auto curl_run = [&](const std::vector<std::vector<std::string>>& programs) {
        fs::remove_all(curl_dir);
        fs::create_directories(curl_dir);
        const double t = timed_group(programs, Until::OnDisk);
        fs::remove_all(curl_dir);
        return mbps(big.distinct_bytes, t);
    };
    const auto curl = paired_rounds(
        rounds,
        [&] {
            return curl_run({{"curl", "--silent", "--fail", "--parallel", "--parallel-max", "8", "-K",
                              (work / "curl.cfg").string()}});
        },
        launcher_install,
        [&](int round, double ref, double ours_rate) {
            std::cout << fmt::format("round {}: curl, one process with 8 transfers {:.0f} MB/s, launcher install "
                                     "{:.0f} MB/s",
                                     round, ref, ours_rate)
                      << std::endl;
        });
    const double curl_rate = curl.reference_rate().median;
    std::cout << fmt::format("curl: {:.2f} s, {:.0f} MB/s", big.distinct_bytes / 1e6 / curl_rate, curl_rate)
              << std::endl;
    const auto curl8 = paired_rounds(
        rounds, [&] { return curl_run(curl_processes); }, launcher_install,
        [&](int round, double ref, double ours_rate) {
            std::cout << fmt::format("round {}: 8 curl processes {:.0f} MB/s, launcher install {:.0f} MB/s", round, ref,
                                     ours_rate)
                      << std::endl;
        });

    // aria2c: the same chunks, each checked against its SHA-256.
    {
        std::ofstream list(work / "aria2c.txt");
        for (const auto& d : big.digests)
            list << fmt::format("{}/{}\n  out={}\n  checksum=sha-256={}\n", server.chunk_base(), d, d, d);
    }
    const auto aria = paired_rounds(
        rounds,
        [&] {
            fs::remove_all(aria_dir);
            fs::create_directories(aria_dir);
            const double t = timed_run({"aria2c", "--quiet", "-i", (work / "aria2c.txt").string(), "-d",
                                        aria_dir.string(), "-j", "8", "-x", "1", "--header",
                                        "X-Launcher-Key: " + server.launcher_key(), "--file-allocation=none",
                                        "--allow-overwrite=true", "--auto-file-renaming=false",
                                        "--check-integrity=true"},
                                       Until::OnDisk);
            fs::remove_all(aria_dir);
            return mbps(big.distinct_bytes, t);
        },
        launcher_install,
        [&](int round, double ref, double ours_rate) {
            std::cout << fmt::format("round {}: aria2c {:.0f} MB/s, launcher install {:.0f} MB/s", round, ref, ours_rate)
                      << std::endl;
        });
    const double aria_rate = aria.reference_rate().median;
    std::cout << fmt::format("aria2c: {:.2f} s, {:.0f} MB/s", big.distinct_bytes / 1e6 / aria_rate, aria_rate)
              << std::endl;

    // Verify: the launcher hashes the installed tree in parallel; against
    // sha256sum hashing the same files in one process, and against 8
    // `openssl dgst -sha256` processes side by side, each with an eighth of
    // the bytes.
    std::size_t fetched_before = server.log().count_prefix("/chunks/");
    auto launcher_verify = [&] {
        const double t = timed_run(driver.args(ours, {"--verify"}));
        if (server.log().count_prefix("/chunks/") != fetched_before)
            fail("the verify run fetched chunks: the installation was not sound");
        return mbps(big.total, t);
    };
    std::vector<std::string> installed;
    for (const auto& [path, f] : served->files)
        if (f.size > 0) installed.push_back((ours / path).string());
    std::vector<std::string> sha_args = {"sha256sum"};
    sha_args.insert(sha_args.end(), installed.begin(), installed.end());
    const auto sha = paired_rounds(
        rounds, [&] { return mbps(big.total, timed_run(sha_args)); }, launcher_verify,
        [&](int round, double ref, double ours_rate) {
            std::cout << fmt::format("round {}: sha256sum {:.0f} MB/s, launcher verify {:.0f} MB/s", round, ref,
                                     ours_rate)
                      << std::endl;
        });
    const double t_verify = big.total / 1e6 / sha.launcher_rate().median;
    std::cout << fmt::format("launcher verify: {:.2f} s, {:.0f} MB/s", t_verify, mbps(big.total, t_verify)) << std::endl;
    const double sha_rate = sha.reference_rate().median;
    std::cout << fmt::format("sha256sum: {:.2f} s, {:.0f} MB/s", big.total / 1e6 / sha_rate, sha_rate) << std::endl;
    std::vector<std::vector<std::string>> openssl_processes;
    for (auto& share : deal(installed, 8, [](const std::string& f) { return fs::file_size(f); })) {
        std::vector<std::string> args = {"openssl", "dgst", "-sha256"};
        args.insert(args.end(), share.begin(), share.end());
        openssl_processes.push_back(std::move(args));
    }
    const auto openssl = paired_rounds(
        rounds, [&] { return mbps(big.total, timed_group(openssl_processes)); }, launcher_verify,
        [&](int round, double ref, double ours_rate) {
            std::cout << fmt::format("round {}: 8 parallel openssl dgst -sha256 {:.0f} MB/s, launcher verify {:.0f} MB/s",
                                     round, ref, ours_rate)
                      << std::endl;
        });
    if (!keep) fs::remove_all(ours);

    // Many small files.
    const fs::path small_dir = work / "small-release", small_ours = work / "small-launcher";
    SampleOptions small_options;
    small_options.small_files = small_files;
    small_options.small_file_max = 20 * 1024;
    small_options.installation_extras = false;
    std::cout << fmt::format("generating a release of {} small files in {}", small_files, small_dir.string())
              << std::endl;
    server.set_release(write_sample_release(small_options, small_dir));
    auto small_served = server.release();
    const std::size_t small_count = small_served->files.size();
    std::cout << fmt::format("{} files, {} bytes", small_count, small_served->total_size()) << std::endl;

    double t_small_install = timed_run(driver.args(small_ours, {"--concurrency", "8"}), Until::OnDisk);
    cvx::bench::expect_release("cvx-install-bench", *small_served, small_ours, "launcher install of small files");
    const double files_rate = static_cast<double>(small_count) / t_small_install;
    std::cout << fmt::format("launcher install: {:.2f} s, {:.0f} files/s", t_small_install, files_rate) << std::endl;

    // Planning on the complete tree: an install run with nothing to do, and
    // the update check; the slower counts.
    fetched_before = server.log().count_prefix("/chunks/");
    double t_plan_install = timed_run(driver.args(small_ours, {}));
    double t_plan_check = timed_run(driver.args(small_ours, {"--check"}));
    if (server.log().count_prefix("/chunks/") != fetched_before)
        fail("planning on the complete tree fetched chunks: the installation was not sound");
    const double t_plan = std::max(t_plan_install, t_plan_check);
    std::cout << fmt::format("launcher plan: install {:.2f} s, update check {:.2f} s", t_plan_install, t_plan_check)
              << std::endl;

    double t_small_verify = timed_run(driver.args(small_ours, {"--verify"}));
    if (server.log().count_prefix("/chunks/") != fetched_before)
        fail("the verify run fetched chunks: the installation was not sound");
    std::cout << fmt::format("launcher verify: {:.2f} s", t_small_verify) << std::endl;

    if (!keep) fs::remove_all(work);
    std::cout << dd.spread_row("launcher install / one dd stream") << std::endl;
    std::cout << direct.spread_row("launcher install / 8 parallel O_DIRECT dd streams") << std::endl;
    std::cout << curl.spread_row("launcher install / curl, one process with 8 transfers") << std::endl;
    std::cout << curl8.spread_row("launcher install / 8 curl processes") << std::endl;
    std::cout << aria.spread_row("launcher install / aria2c") << std::endl;
    std::cout << sha.spread_row("launcher verify / one sha256sum") << std::endl;
    std::cout << openssl.spread_row("launcher verify / 8 parallel openssl dgst -sha256") << std::endl;
    // The launcher's rates as their own lines above gave them.
    const double install_rate = mbps(big.total, t_install);
    const double verify_rate = mbps(big.total, t_verify);
    std::cout << fmt::format(
                     "install {:.0f} MB/s = {:.2f} x aria2c, {:.2f} x curl, {:.2f} x disk; verify {:.0f} MB/s = {:.2f} x "
                     "sha256sum; {} files: plan {:.2f} s, install {:.0f} files/s, verify {:.2f} s",
                     install_rate, aria.ratio().median, curl.ratio().median, dd.ratio().median, verify_rate,
                     sha.ratio().median, small_files, t_plan, files_rate, t_small_verify)
              << std::endl;
    return 0;
}

// cvx-install-bench: installs a sample release of about 2 GiB over loopback
// at concurrency 8 with the launcher (cvx-install-driver, through the real
// command registry) and writes as many bytes with dd, three times each in
// turns (medians count), fetches the same chunks with curl into files and with
// aria2c checking their SHA-256; then
// verifies the installed tree with the launcher and with sha256sum. Every
// writer is timed until its bytes are on disk: the tool, then sync. Then a
// release of many small files (100,000 of about 10 KiB by default): the
// launcher installs it, plans a run and an update check on the complete tree,
// and verifies it. Each tool runs in its own process against the same
// in-process service stand-in; the page cache is warm for all of them.
//
//   cvx-install-bench [--size 2G] [--small-files 100000] [--work DIR] [--driver PATH] [--keep]
//
// The last line reads
//   install X MB/s = A x aria2c, B x curl, D x disk; verify Y MB/s = C x sha256sum;
//   N files: plan P s, install F files/s, verify V s
// (on one line).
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
#include "devserver/sample_release.hpp"
#include "devserver/server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& message) { cvx::bench::fail("cvx-install-bench", message); }

enum class Until { Exit, OnDisk };

// Runs a program and returns the seconds it took, with `Until::OnDisk` up to
// the end of a sync after it; fails the benchmark when it does not exit 0.
double timed_run(const std::vector<std::string>& args, Until until = Until::Exit) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Every tool starts with no dirty pages left by the one before it, so none
    // pays for another's writeback.
    ::sync();
    auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) fail("cannot start " + args[0]);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    if (until == Until::OnDisk) ::sync();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(args[0] + " failed");
    return seconds;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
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
    cvx::bench::parse_options(argc, argv, "cvx-install-bench", [&](const std::string& a, const auto& value) {
        if (a == "--size") size = parse_size(value());
        else if (a == "--small-files") small_files = std::stoull(value());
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

    // The disk's own rate for as many bytes, against the launcher's. This
    // machine's disk swings by a factor of three from one minute to the next,
    // so each is taken three times, in turns, and the medians compared.
    const std::uint64_t dd_blocks = (big.total + (4 << 20) - 1) >> 22;
    std::vector<double> dd_times, install_times;
    for (int round = 0; round < 3; ++round) {
        dd_times.push_back(timed_run({"dd", "if=/dev/zero", "of=" + (work / "dd.bin").string(), "bs=4M",
                                      fmt::format("count={}", dd_blocks), "conv=fdatasync"},
                                     Until::OnDisk));
        fs::remove(work / "dd.bin");
        // The launcher, concurrency 8, each round into an empty folder; the
        // last round's tree stays for the verify below.
        fs::remove_all(ours);
        install_times.push_back(timed_run(driver.args(ours, {"--concurrency", "8"}), Until::OnDisk));
        std::cout << fmt::format("round {}: dd {:.2f} s, launcher install {:.2f} s", round + 1, dd_times.back(),
                                 install_times.back())
                  << std::endl;
    }
    const double t_dd = median(dd_times);
    const double disk_rate = mbps(dd_blocks << 22, t_dd);
    std::cout << fmt::format("dd: {:.2f} s, {:.0f} MB/s", t_dd, disk_rate) << std::endl;
    const double t_install = median(install_times);
    std::cout << fmt::format("launcher install: {:.2f} s, {:.0f} MB/s", t_install, mbps(big.total, t_install))
              << std::endl;

    // curl: the same chunks into files, eight transfers at once.
    fs::create_directories(curl_dir);
    {
        std::ofstream cfg(work / "curl.cfg");
        cfg << fmt::format("header = \"X-Launcher-Key: {}\"\n", server.launcher_key());
        for (const auto& d : big.digests)
            cfg << fmt::format("url = \"{}/{}\"\noutput = \"{}\"\n", server.chunk_base(), d, (curl_dir / d).string());
    }
    double t_curl = timed_run({"curl", "--silent", "--fail", "--parallel", "--parallel-max", "8", "-K",
                               (work / "curl.cfg").string()},
                              Until::OnDisk);
    std::cout << fmt::format("curl: {:.2f} s, {:.0f} MB/s", t_curl, mbps(big.distinct_bytes, t_curl)) << std::endl;
    fs::remove_all(curl_dir);

    // aria2c: the same chunks, each checked against its SHA-256.
    fs::create_directories(aria_dir);
    {
        std::ofstream list(work / "aria2c.txt");
        for (const auto& d : big.digests)
            list << fmt::format("{}/{}\n  out={}\n  checksum=sha-256={}\n", server.chunk_base(), d, d, d);
    }
    double t_aria = timed_run({"aria2c", "--quiet", "-i", (work / "aria2c.txt").string(), "-d", aria_dir.string(),
                               "-j", "8", "-x", "1", "--header", "X-Launcher-Key: " + server.launcher_key(),
                               "--file-allocation=none", "--allow-overwrite=true", "--auto-file-renaming=false",
                               "--check-integrity=true"},
                              Until::OnDisk);
    std::cout << fmt::format("aria2c: {:.2f} s, {:.0f} MB/s", t_aria, mbps(big.distinct_bytes, t_aria)) << std::endl;
    fs::remove_all(aria_dir);

    // Verify: the launcher hashes the installed tree in parallel; sha256sum
    // hashes the same files in one process.
    std::size_t fetched_before = server.log().count_prefix("/chunks/");
    double t_verify = timed_run(driver.args(ours, {"--verify"}));
    if (server.log().count_prefix("/chunks/") != fetched_before)
        fail("the verify run fetched chunks: the installation was not sound");
    std::cout << fmt::format("launcher verify: {:.2f} s, {:.0f} MB/s", t_verify, mbps(big.total, t_verify)) << std::endl;
    std::vector<std::string> sha_args = {"sha256sum"};
    for (const auto& [path, f] : served->files)
        if (f.size > 0) sha_args.push_back((ours / path).string());
    double t_sha = timed_run(sha_args);
    std::cout << fmt::format("sha256sum: {:.2f} s, {:.0f} MB/s", t_sha, mbps(big.total, t_sha)) << std::endl;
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
    const double install_rate = mbps(big.total, t_install);
    const double verify_rate = mbps(big.total, t_verify);
    std::cout << fmt::format(
                     "install {:.0f} MB/s = {:.2f} x aria2c, {:.2f} x curl, {:.2f} x disk; verify {:.0f} MB/s = {:.2f} x "
                     "sha256sum; {} files: plan {:.2f} s, install {:.0f} files/s, verify {:.2f} s",
                     install_rate, install_rate / mbps(big.distinct_bytes, t_aria),
                     install_rate / mbps(big.distinct_bytes, t_curl), install_rate / disk_rate, verify_rate,
                     verify_rate / mbps(big.total, t_sha), small_files, t_plan, files_rate, t_small_verify)
              << std::endl;
    return 0;
}

// cvx-install-bench: installs a sample release of about 2 GiB over loopback
// at concurrency 8 with the launcher (cvx-install-driver, through the real
// command registry), fetches the same chunks with curl into files and with
// aria2c checking their SHA-256, then verifies the installed tree with the
// launcher and with sha256sum. Each tool runs in its own process against the
// same in-process service stand-in; the page cache is warm for all of them.
//
//   cvx-install-bench [--size 2G] [--work DIR] [--driver PATH] [--keep]
//
// The last line reads
//   install X MB/s = A x aria2c, B x curl; verify Y MB/s = C x sha256sum
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Runs a program and returns the seconds it took; fails the benchmark when
// it does not exit 0.
double timed_run(const std::vector<std::string>& args, const std::string& stdout_file = "/dev/null") {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(args[0] + " failed");
    return seconds;
}

using cvx::bench::mbps;
using cvx::bench::parse_size;

}  // namespace

int main(int argc, char** argv) {
    using namespace cvx::devserver;
    std::uint64_t size = 2ull << 30;
    fs::path work;
    fs::path driver = fs::read_symlink("/proc/self/exe").parent_path() / "cvx-install-driver";
    bool keep = false;
    cvx::bench::parse_options(argc, argv, "cvx-install-bench", [&](const std::string& a, const auto& value) {
        if (a == "--size") size = parse_size(value());
        else if (a == "--work") work = value();
        else if (a == "--driver") driver = value();
        else if (a == "--keep") keep = true;
        else return false;
        return true;
    });
    if (work.empty()) work = fs::temp_directory_path() / fmt::format("cvx-bench-{}", std::random_device{}());
    fs::create_directories(work);
    const fs::path release_dir = work / "release", ours = work / "launcher", curl_dir = work / "curl",
                   aria_dir = work / "aria2c";

    std::cout << fmt::format("generating a sample release of {} bytes in {}", size, release_dir.string()) << std::endl;
    SampleOptions options;
    options.size = size;
    Release release = write_sample_release(options, release_dir);

    ServerConfig config;
    config.threads = 8;
    Server server(config);
    server.set_release(release);
    auto served = server.release();
    const std::uint64_t total = served->total_size();
    std::set<std::string> digests;
    std::vector<std::pair<std::string, std::string>> files;  // path, one of its digests
    for (const auto& [path, f] : served->files)
        for (const auto& d : f.chunks) digests.insert(d);
    std::uint64_t distinct_bytes = 0;
    for (const auto& d : digests) distinct_bytes += served->chunk(d)->size();
    std::cout << fmt::format("{} files, {} bytes, {} distinct chunks ({} bytes)", served->files.size(), total,
                             digests.size(), distinct_bytes)
              << std::endl;

    // The launcher, concurrency 8.
    double t_install = timed_run({driver.string(), "--api-base", server.api_base(), "--download-base",
                                  server.download_base(), "--launcher-key", server.launcher_key(), "--public-key",
                                  server.public_key_hex(), "--folder", ours.string(), "--data-dir",
                                  (work / "data").string(), "--concurrency", "8"});
    std::cout << fmt::format("launcher install: {:.2f} s, {:.0f} MB/s", t_install, mbps(total, t_install)) << std::endl;

    // curl: the same chunks into files, eight transfers at once.
    fs::create_directories(curl_dir);
    {
        std::ofstream cfg(work / "curl.cfg");
        cfg << fmt::format("header = \"X-Launcher-Key: {}\"\n", server.launcher_key());
        for (const auto& d : digests)
            cfg << fmt::format("url = \"{}/{}\"\noutput = \"{}\"\n", server.chunk_base(), d, (curl_dir / d).string());
    }
    double t_curl = timed_run({"curl", "--silent", "--fail", "--parallel", "--parallel-max", "8", "-K",
                               (work / "curl.cfg").string()});
    std::cout << fmt::format("curl: {:.2f} s, {:.0f} MB/s", t_curl, mbps(distinct_bytes, t_curl)) << std::endl;

    // aria2c: the same chunks, each checked against its SHA-256.
    fs::create_directories(aria_dir);
    {
        std::ofstream list(work / "aria2c.txt");
        for (const auto& d : digests)
            list << fmt::format("{}/{}\n  out={}\n  checksum=sha-256={}\n", server.chunk_base(), d, d, d);
    }
    double t_aria = timed_run({"aria2c", "--quiet", "-i", (work / "aria2c.txt").string(), "-d", aria_dir.string(),
                               "-j", "8", "-x", "1", "--header", "X-Launcher-Key: " + server.launcher_key(),
                               "--file-allocation=none", "--allow-overwrite=true", "--auto-file-renaming=false",
                               "--check-integrity=true"});
    std::cout << fmt::format("aria2c: {:.2f} s, {:.0f} MB/s", t_aria, mbps(distinct_bytes, t_aria)) << std::endl;

    // Verify: the launcher hashes the installed tree in parallel; sha256sum
    // hashes the same files in one process.
    const std::size_t fetched_before_verify = server.log().count_prefix("/chunks/");
    double t_verify = timed_run({driver.string(), "--api-base", server.api_base(), "--download-base",
                                 server.download_base(), "--launcher-key", server.launcher_key(), "--public-key",
                                 server.public_key_hex(), "--folder", ours.string(), "--data-dir",
                                 (work / "data").string(), "--verify"});
    if (server.log().count_prefix("/chunks/") != fetched_before_verify)
        fail("the verify run fetched chunks: the installation was not sound");
    std::cout << fmt::format("launcher verify: {:.2f} s, {:.0f} MB/s", t_verify, mbps(total, t_verify)) << std::endl;
    std::vector<std::string> sha_args = {"sha256sum"};
    for (const auto& [path, f] : served->files)
        if (f.size > 0) sha_args.push_back((ours / path).string());
    double t_sha = timed_run(sha_args);
    std::cout << fmt::format("sha256sum: {:.2f} s, {:.0f} MB/s", t_sha, mbps(total, t_sha)) << std::endl;

    double install_rate = mbps(total, t_install);
    double verify_rate = mbps(total, t_verify);
    if (!keep) fs::remove_all(work);
    std::cout << fmt::format("install {:.0f} MB/s = {:.2f} x aria2c, {:.2f} x curl; verify {:.0f} MB/s = {:.2f} x sha256sum",
                             install_rate, install_rate / mbps(distinct_bytes, t_aria),
                             install_rate / mbps(distinct_bytes, t_curl), verify_rate, verify_rate / mbps(total, t_sha))
              << std::endl;
    return 0;
}

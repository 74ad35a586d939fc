// The installing process is killed (SIGKILL) at random moments; every restart
// resumes, never fetches again a chunk that was recorded, and the last run
// leaves the installation byte-identical to the release. A second launcher on
// the same folder is turned away while a run is under way.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "core/crypto.hpp"
#include "core/http.hpp"
#include "install/install_env.hpp"
#include "support/waiting.hpp"

extern char** environ;

namespace cvx::install_test {
namespace {

namespace sample = devserver::sample;
using devserver::Fault;

fs::path driver_path() { return testing_support::build_dir() / "cvx-install-driver"; }

pid_t start_driver(InstallEnv& env, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {driver_path().string(),
                                     "--api-base", env.server.api_base(),
                                     "--download-base", env.server.download_base(),
                                     "--launcher-key", env.server.launcher_key(),
                                     "--public-key", env.server.public_key_hex(),
                                     "--folder", env.install_dir.string(),
                                     "--data-dir", env.data_dir.string(),
                                     "--concurrency", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

std::uint64_t last_request_id(InstallEnv& env) {
    std::uint64_t id = 0;
    for (const auto& e : env.server.log().entries()) id = std::max(id, e.id);
    return id;
}

std::size_t chunk_requests_since(InstallEnv& env, std::uint64_t since) {
    std::size_t seen = 0;
    for (const auto& e : env.server.log().entries())
        if (e.id > since && e.path.rfind("/chunks/", 0) == 0) ++seen;
    return seen;
}

// Waits until `count` chunk requests came after `since`.
bool wait_for_chunk_requests(InstallEnv& env, std::uint64_t since, std::size_t count) {
    return testing_support::eventually([&] { return chunk_requests_since(env, since) >= count; });
}

// Waits until the download host has read and logged everything an ended
// driver sent. The host accepts connections in the order they were made, so
// once a connection of our own has been answered, every connection of the
// driver has been accepted; once the host has closed them all, each was read
// to its end.
void settle_download_host(InstallEnv& env) {
    {
        auto probe = http::Client::create();
        ASSERT_TRUE(probe) << probe.error();
        auto answered = (*probe)->send({.url = env.server.download_base() + "/settle"});
        ASSERT_TRUE(answered) << answered.error();
    }
    ASSERT_TRUE(testing_support::eventually(
        [&] { return env.server.log().connections(devserver::HostKind::Download) == 0; }));
}

// Starts the driver again and again, killing each run after a random number
// of its chunk requests and a random moment more, until a run is let finish.
void kill_and_resume(InstallEnv& env, const std::vector<std::string>& driver_args, unsigned seed) {
    ASSERT_TRUE(fs::exists(driver_path())) << driver_path();
    auto release = env.server.release();
    std::map<std::string, std::string> digest_of;  // chunk key -> digest
    for (const auto& [path, f] : release->files)
        for (std::size_t i = 0; i < f.chunks.size(); ++i) digest_of[path + ":" + std::to_string(i)] = f.chunks[i];

    std::mt19937 rng(seed);
    std::set<std::string> recorded;  // before the run that is about to start
    int kills = 0;
    bool finished = false;
    for (int round = 0; round < 40 && !finished; ++round) {
        // The kill falls after a random number of this run's chunk requests
        // (fewer than it still needs) and a random moment more, so it lands
        // before, during and after transfers, writes, flushes and saves.
        std::set<std::string> missing_digests;
        for (const auto& [key, d] : digest_of)
            if (!recorded.count(key)) missing_digests.insert(d);
        // A kill must land while the run still has work: at most a third of
        // what is missing is let through, and with fewer than 8 digests left
        // the run is allowed to finish.
        bool last = kills >= 5 || missing_digests.size() < 8;
        std::uint64_t since = last_request_id(env);
        pid_t pid = start_driver(env, driver_args);
        ASSERT_GT(pid, 0);
        int status = 0;
        if (!last) {
            std::uniform_int_distribution<std::size_t> requests(0, missing_digests.size() / 3);
            std::uniform_int_distribution<int> extra_ms(0, 60);
            (void)wait_for_chunk_requests(env, since, requests(rng));
            std::this_thread::sleep_for(std::chrono::milliseconds(extra_ms(rng)));
            ::kill(pid, SIGKILL);
        }
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (WIFSIGNALED(status)) {
            ++kills;
        } else {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << round << " failed";
            finished = true;
        }
        ASSERT_NO_FATAL_FAILURE(settle_download_host(env));

        // A digest may be fetched again only if some chunk with it was not recorded.
        for (const auto& e : env.server.log().entries()) {
            if (e.id <= since || e.path.rfind("/chunks/", 0) != 0) continue;
            std::string digest = e.path.substr(8);
            EXPECT_TRUE(missing_digests.count(digest))
                << "round " << round << " (seed " << seed << ") fetched recorded chunk " << digest;
        }
        auto now = env.completed_keys();
        for (const auto& key : recorded) EXPECT_TRUE(now.count(key)) << "lost record " << key;
        // A recorded chunk has its bytes on disk.
        for (const auto& key : now) {
            if (recorded.count(key)) continue;
            auto colon = key.rfind(':');
            std::string path = key.substr(0, colon);
            std::uint64_t index = std::stoull(key.substr(colon + 1));
            std::uint64_t size = release->files.at(path).size;
            std::uint64_t offset = index * 4194304;
            std::string bytes(std::min<std::uint64_t>(4194304, size - offset), '\0');
            std::ifstream in(env.file(path), std::ios::binary);
            in.seekg(static_cast<std::streamoff>(offset));
            in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            EXPECT_EQ(crypto::sha256_hex(bytes), digest_of[key]) << "round " << round << " " << key;
        }
        recorded = now;
    }
    ASSERT_TRUE(finished);
    EXPECT_GE(kills, 5) << "too few runs were killed mid-way to test resuming";
    EXPECT_EQ(env.differing_files(), std::vector<std::string>{});
    // Every chunk is recorded, except that of a user-owned file whose run was
    // killed between writing it and recording it: once present such a file is
    // never planned again, and the check above shows it arrived whole.
    auto completed = env.completed_keys();
    for (const auto& [key, digest] : digest_of) {
        if (completed.count(key)) continue;
        const auto path = key.substr(0, key.rfind(':'));
        EXPECT_TRUE(path == sample::kBootIni || path == sample::kStartupScript) << "never recorded " << key;
    }
}

TEST(InstallCrash, KilledRunsResumeWithoutFetchingRecordedChunksAgain) {
    InstallEnv env(1, 160ull << 20);
    // Slow bodies so that a kill lands in the middle of transfers and writes.
    env.server.faults().on_prefix("/chunks/", Fault::stall_mid_body(256 * 1024, std::chrono::milliseconds(80)),
                                  devserver::FaultScript::kAlways);
    kill_and_resume(env, {}, 4242);
}

TEST(InstallCrash, KilledRunsOfManySmallFilesResumeWithoutFetchingRecordedChunksAgain) {
    InstallEnv env(1, 0, 3000);
    // Short commits, so that kills land between writes, flushes and saves of
    // many group commits; each answer a little late, so that a run lasts.
    env.server.faults().on_prefix("/chunks/", Fault::stall(std::chrono::milliseconds(1)),
                                  devserver::FaultScript::kAlways);
    kill_and_resume(env, {"--commit-interval-ms", "20"}, 777);
}

TEST(InstallCrash, ASecondLauncherOnTheSameFolderIsTurnedAwayWhileARunIsUnderWay) {
    InstallEnv env;
    // The driver's run lasts until the gate opens.
    auto gate = std::make_unique<ChunkGate>(env.server, 0);
    pid_t pid = start_driver(env);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_for_chunk_requests(env, 0, 1));
    for (const auto& reply : {env.install(), env.verify()}) {
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.error, "Another install or verify is already running for this installation");
    }
    gate.reset();
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(env.differing_files(), std::vector<std::string>{});
    auto reply = env.install();
    ASSERT_TRUE(reply.ok) << reply.error;
}

}  // namespace
}  // namespace cvx::install_test

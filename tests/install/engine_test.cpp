// The download engine on its own, against the service stand-in.
#include <gtest/gtest.h>

#include <mutex>

#include "core/crypto.hpp"
#include "install/install_env.hpp"
#include "services/install/download_engine.hpp"

namespace cvx::install_test {
namespace {

using devserver::Fault;

struct Recorder {
    std::mutex mu;
    std::vector<std::pair<std::string, json::Json>> events;
    services::install::EmitFn fn() {
        return [this](const std::string& name, const json::Json& payload) {
            std::lock_guard lock(mu);
            events.emplace_back(name, payload);
        };
    }
    std::vector<json::Json> named(const std::string& name) {
        std::vector<json::Json> out;
        for (auto& [n, p] : events)
            if (n == name) out.push_back(p);
        return out;
    }
};

struct EngineEnv {
    TempDir tmp;
    devserver::Server server;
    services::install::EngineSettings settings;

    explicit EngineEnv(const std::map<std::string, std::string>& files) {
        server.set_release(devserver::Release::from_memory({}, files));
        settings.chunk_base = server.chunk_base();
        settings.launcher_key = server.launcher_key();
        settings.retry_waits = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    }

    services::install::Run run(std::vector<services::install::ChunkTask> tasks, unsigned concurrency) {
        services::install::Run r;
        r.install_dir = tmp.path();
        r.launcher_dir = tmp.path() / ".launcher";
        r.total_chunks = tasks.size();
        r.total_bytes = 1000;
        r.concurrency = concurrency;
        r.tasks = std::move(tasks);
        return r;
    }
};

TEST(Engine, OneChunkSendsTheStartAndOneProgressEvent) {
    EngineEnv env(std::map<std::string, std::string>{{"a.dat", "hello"}});
    Recorder rec;
    auto hash = crypto::sha256_hex("hello");
    auto done = services::install::download_chunks(env.settings, rec.fn(), env.run({{"a.dat", hash, 5, 0}}, 4));
    ASSERT_TRUE(done) << done.error();
    auto events = rec.named("download-progress");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].dump(),
              R"({"completed_chunks":0,"total_chunks":1,"bytes_downloaded":0,"total_bytes":1000,"speed_bps":0.0,"eta_seconds":0.0,"current_file":"a.dat","peer_percent":0.0,"server_percent":100.0})");
    EXPECT_EQ(events[1].dump(),
              R"({"completed_chunks":1,"total_chunks":1,"bytes_downloaded":5,"total_bytes":1000,"speed_bps":0.0,"eta_seconds":0.0,"current_file":"a.dat","peer_percent":0.0,"server_percent":100.0})");
    EXPECT_EQ(read_file(env.tmp.path() / "a.dat"), "hello");
    EXPECT_EQ(read_file(env.tmp.path() / ".launcher/patch-state.json"), R"({"manifest_version":"","completed_chunks":["a.dat:0"]})");
}

TEST(Engine, ChunksSharingADigestAreAllWrittenAndRecordedFromOneFetch) {
    const std::string zeros(4096, '\0');
    EngineEnv env(std::map<std::string, std::string>{{"z0", zeros}});
    auto hash = crypto::sha256_hex(zeros);
    std::vector<services::install::ChunkTask> tasks;
    for (int i = 0; i < 6; ++i) tasks.push_back({"dup/" + std::to_string(i), hash, 4096, 0});
    for (unsigned concurrency : {1u, 8u}) {
        TempDir fresh;
        Recorder rec;
        env.server.log().clear();
        auto run = env.run(tasks, concurrency);
        run.install_dir = fresh.path();
        run.launcher_dir = fresh.path() / ".launcher";
        ASSERT_TRUE(services::install::download_chunks(env.settings, rec.fn(), std::move(run)));
        EXPECT_EQ(env.server.log().count("/chunks/" + hash), 1u);
        EXPECT_EQ(services::install::load_patch_state(fresh.path() / ".launcher").completed_chunks.size(), 6u);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(read_file(fresh.path() / ("dup/" + std::to_string(i))), zeros);
        EXPECT_EQ(rec.named("download-progress").size(), 7u);
    }
}

TEST(Engine, FailuresAreCountedAndTheEarliestIsQuoted) {
    EngineEnv env(std::map<std::string, std::string>{{"a", "first"}, {"b", "second"}, {"c", "third"}});
    Recorder rec;
    auto ha = crypto::sha256_hex("first"), hb = crypto::sha256_hex("second"), hc = crypto::sha256_hex("third");
    env.server.faults().on_chunk(hb, Fault::respond(503), devserver::FaultScript::kAlways);
    env.server.faults().on_chunk(hc, Fault::respond(404), devserver::FaultScript::kAlways);
    auto done = services::install::download_chunks(env.settings, rec.fn(),
                                                   env.run({{"a", ha, 5, 0}, {"b", hb, 6, 0}, {"c", hc, 5, 0}}, 3));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "2 chunk(s) failed to download. Restart to resume.\nFailed to download chunk " + hb +
                                " for b after 3 retries: HTTP 503 Service Unavailable for chunk " + hb);
    EXPECT_EQ(rec.named("download-error").size(), 2u);
    EXPECT_EQ(services::install::load_patch_state(env.tmp.path() / ".launcher").completed_chunks,
              std::unordered_set<std::string>{"a:0"});
    EXPECT_EQ(env.server.log().count("/chunks/" + hb), 3u);
}

TEST(Engine, AWrongLauncherKeyOrAnUpperCaseDigestNeverWrites) {
    EngineEnv env(std::map<std::string, std::string>{{"a", "first"}});
    auto ha = crypto::sha256_hex("first");
    std::string upper = ha;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Recorder rec;
    auto done = services::install::download_chunks(env.settings, rec.fn(), env.run({{"a", upper, 5, 0}}, 1));
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find("Failed to download chunk " + upper + " for a after 3 retries: "), std::string::npos)
        << done.error();
    EXPECT_FALSE(fs::exists(env.tmp.path() / "a"));

    env.settings.launcher_key = "wrong";
    done = services::install::download_chunks(env.settings, rec.fn(), env.run({{"a", ha, 5, 0}}, 1));
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find("HTTP 403 Forbidden for chunk " + ha), std::string::npos) << done.error();
}

}  // namespace
}  // namespace cvx::install_test

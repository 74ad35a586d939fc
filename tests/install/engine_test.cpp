// The download engine on its own, against the service stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "platform/os_error.hpp"
#include "install/install_env.hpp"
#include "services/install/download_engine.hpp"
#include "support/http_test_server.hpp"
#include "support/transfer_clocks.hpp"
#include "support/waiting.hpp"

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
    TempFolder tmp;
    devserver::Server server;
    services::install::EngineSettings settings;

    explicit EngineEnv(const std::map<std::string, std::string>& files) {
        server.set_release(devserver::Release::from_memory({}, files));
        settings.chunk_base = server.chunk_base();
        settings.launcher_key = server.launcher_key();
        settings.retry_waits = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
        // One event per chunk, however slow the machine: the tests of the
        // progress between chunks set their own interval.
        settings.progress_interval = std::chrono::hours(1);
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
    ASSERT_EQ(events.size(), 3u);
    // Every event names the run, and only the last ends it.
    const auto run_id = events[0]["run_id"].get<std::uint64_t>();
    EXPECT_GT(run_id, 0u);
    EXPECT_EQ(events[0].dump(),
              fmt::format(R"({{"completed_chunks":0,"total_chunks":1,"bytes_downloaded":0,"total_bytes":1000,"speed_bps":0.0,"eta_seconds":0.0,"current_file":"a.dat","peer_percent":0.0,"server_percent":100.0,"run_id":{},"final":false}})",
                          run_id));
    // The speed counts the 5 bytes since the run's start; nothing is left to
    // fetch, and one chunk is too little to tell the time left from anyway.
    // The run's end repeats the counts, final.
    for (std::size_t i : {1u, 2u}) {
        auto event = events[i];
        EXPECT_GT(event["speed_bps"].get<double>(), 0.0);
        event.erase("speed_bps");
        EXPECT_EQ(event.dump(),
                  fmt::format(R"({{"completed_chunks":1,"total_chunks":1,"bytes_downloaded":5,"total_bytes":1000,"eta_seconds":0.0,"current_file":"a.dat","peer_percent":0.0,"server_percent":100.0,"run_id":{},"final":{}}})",
                              run_id, i == 2));
    }
    EXPECT_EQ(read_file(env.tmp.path() / "a.dat"), "hello");
    EXPECT_EQ(read_file(env.tmp.path() / ".launcher/patch-state.json"), R"({"manifest_version":"","completed_chunks":["a.dat:0"]})");
}

// The download host goes quiet in the middle of a chunk: the progress goes on
// at least once an interval, its speed falls to 0 while no byte comes, and
// the run ends once the bytes flow again.
// Between the first progress events (the chunk not yet complete): whether
// one showed the bytes that came as a speed, and the longest run of events
// after it that showed a speed of 0.
struct StallSeen {
    bool moved = false;
    std::size_t longest_stall = 0;
};
StallSeen stall_seen(const std::vector<json::Json>& events) {
    StallSeen seen;
    std::size_t stall = 0;
    for (std::size_t i = 1; i < events.size() && events[i]["completed_chunks"] == 0; ++i) {
        if (events[i]["speed_bps"].get<double>() > 0.0) {
            seen.moved = true;
            stall = 0;
        } else if (seen.moved) {
            seen.longest_stall = std::max(seen.longest_stall, ++stall);
        }
    }
    return seen;
}

TEST(Engine, ProgressStaysLiveWhileTheHostStalls) {
    const std::string body(1 << 20, 'x');
    const auto hash = crypto::sha256_hex(body);
    Recorder rec;
    // The host sends a tenth of the chunk, then holds the rest back until the
    // page has been shown the speed of those bytes and then, for five events
    // in a row, a speed of 0: however slow the machine, the stall lasts until
    // what it must show has been shown (the limit only guards a hang).
    test::HttpTestServer host;
    host.on("/chunks/" + hash, [&](const test::HttpExchange&) {
        test::HttpReply reply;
        reply.pieces = {body.substr(0, 100 * 1024), body.substr(100 * 1024)};
        reply.before_piece = [&](std::size_t) {
            (void)testing_support::eventually([&] {
                std::lock_guard lock(rec.mu);
                std::vector<json::Json> progress;
                for (auto& [name, payload] : rec.events)
                    if (name == "download-progress") progress.push_back(payload);
                return stall_seen(progress).longest_stall >= 5;
            });
        };
        return reply;
    });
    EngineEnv env(std::map<std::string, std::string>{{"big.dat", body}});
    env.settings.chunk_base = host.url("/chunks");
    env.settings.progress_interval = std::chrono::milliseconds(50);
    env.settings.speed_span = std::chrono::milliseconds(400);
    // Never given up on as stalled, however long the hold lasts.
    env.settings.stall_limit = std::chrono::minutes(10);
    auto run = env.run({{"big.dat", hash, body.size(), 0}}, 1);
    run.total_bytes = body.size();
    auto done = services::install::download_chunks(env.settings, rec.fn(), std::move(run));
    ASSERT_TRUE(done) << done.error();

    auto events = rec.named("download-progress");
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.back()["completed_chunks"], 1);
    // Before the chunk completed: the bytes that came at once show as a
    // speed, then the speed is 0, and no time left is claimed, for as long
    // as nothing comes.
    const auto seen = stall_seen(events);
    EXPECT_TRUE(seen.moved);
    EXPECT_GE(seen.longest_stall, 5u);
    // A tick may still come between the chunk's event and the run's end, so
    // the chunk's event need not be the last; none after it goes back.
    bool complete = false;
    for (std::size_t i = 1; i < events.size(); ++i) {
        if (events[i]["completed_chunks"] == 1) {
            complete = true;
            continue;
        }
        ASSERT_FALSE(complete) << i;
        ASSERT_EQ(events[i]["completed_chunks"], 0) << i;
        if (events[i]["speed_bps"].get<double>() == 0.0) {
            EXPECT_EQ(events[i]["eta_seconds"].get<double>(), 0.0) << i;
        }
    }
}

TEST(Engine, ChunksSharingADigestAreAllWrittenAndRecordedFromOneFetch) {
    const std::string zeros(4096, '\0');
    EngineEnv env(std::map<std::string, std::string>{{"z0", zeros}});
    auto hash = crypto::sha256_hex(zeros);
    std::vector<services::install::ChunkTask> tasks;
    for (int i = 0; i < 6; ++i) tasks.push_back({"dup/" + std::to_string(i), hash, 4096, 0});
    for (unsigned concurrency : {1u, 8u}) {
        TempFolder fresh;
        Recorder rec;
        env.server.log().clear();
        auto run = env.run(tasks, concurrency);
        run.install_dir = fresh.path();
        run.launcher_dir = fresh.path() / ".launcher";
        ASSERT_TRUE(services::install::download_chunks(env.settings, rec.fn(), std::move(run)));
        EXPECT_EQ(env.server.log().count("/chunks/" + hash), 1u);
        EXPECT_EQ(services::install::load_patch_state(fresh.path() / ".launcher").completed_chunks.size(), 6u);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(read_file(fresh.path() / ("dup/" + std::to_string(i))), zeros);
        EXPECT_EQ(rec.named("download-progress").size(), 8u);
    }
}

// The earliest in the list, not in time: c fails before b does.
TEST(Engine, FailuresAreCountedAndTheEarliestIsQuoted) {
    Recorder rec;
    EngineEnv env(std::map<std::string, std::string>{{"a", "first"}, {"b", "second"}, {"c", "third"}});
    auto ha = crypto::sha256_hex("first"), hb = crypto::sha256_hex("second"), hc = crypto::sha256_hex("third");
    env.server.download().add("GET", "/chunks/" + hb, [&rec](const devserver::Request&) {
        testing_support::eventually([&] {
            std::lock_guard lock(rec.mu);
            return !rec.named("download-error").empty();
        });
        return devserver::Response::error(503, "Service Unavailable");
    });
    env.server.faults().on_chunk(hc, Fault::respond(404), devserver::FaultScript::kAlways);
    auto done = services::install::download_chunks(env.settings, rec.fn(),
                                                   env.run({{"a", ha, 5, 0}, {"b", hb, 6, 0}, {"c", hc, 5, 0}}, 3));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "2 chunk(s) failed to download. Restart to resume.\nFailed to download chunk " + hb +
                                " for b after 3 retries: HTTP 503 Service Unavailable for chunk " + hb);
    auto errors = rec.named("download-error");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0]["file"], "c");
    // A failed run ends too: its last event, after its errors, is final,
    // short of its total, and the only one so marked.
    ASSERT_EQ(rec.events.back().first, "download-progress");
    const auto& end = rec.events.back().second;
    EXPECT_EQ(end["final"], true);
    EXPECT_EQ(end["completed_chunks"], 1);
    EXPECT_EQ(end["total_chunks"], 3);
    EXPECT_EQ(end["eta_seconds"], 0.0);
    const auto progress = rec.named("download-progress");
    for (std::size_t i = 0; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i]["run_id"], end["run_id"]);
        EXPECT_EQ(progress[i]["final"].get<bool>(), i + 1 == progress.size()) << progress[i].dump();
    }
    EXPECT_EQ(services::install::load_patch_state(env.tmp.path() / ".launcher").completed_chunks,
              std::unordered_set<std::string>{"a:0"});
    EXPECT_EQ(env.server.log().count("/chunks/" + hb), 3u);
}

TEST(Engine, AWrongLauncherKeyOrAnUpperCaseDigestNeverWrites) {
    EngineEnv env(std::map<std::string, std::string>{{"a", "first"}});
    auto ha = crypto::sha256_hex("first");
    std::string upper = ha;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The host hands out the right bytes under the upper-case name too, so
    // only the engine's own comparison of the digests can refuse them.
    env.server.download().add("GET", "/chunks/" + upper,
                              [](const devserver::Request&) { return devserver::Response::bytes(std::string("first")); });
    Recorder rec;
    auto done = services::install::download_chunks(env.settings, rec.fn(), env.run({{"a", upper, 5, 0}}, 1));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "1 chunk(s) failed to download. Restart to resume.\nFailed to download chunk " + upper +
                                " for a after 3 retries: Hash mismatch for chunk: expected " + upper + " got " + ha);
    EXPECT_EQ(env.server.log().count("/chunks/" + upper), 3u);
    EXPECT_FALSE(fs::exists(env.tmp.path() / "a"));
    EXPECT_TRUE(services::install::load_patch_state(env.tmp.path() / ".launcher").completed_chunks.empty());

    env.settings.launcher_key = "wrong";
    done = services::install::download_chunks(env.settings, rec.fn(), env.run({{"a", ha, 5, 0}}, 1));
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find("HTTP 403 Forbidden for chunk " + ha), std::string::npos) << done.error();
    EXPECT_FALSE(fs::exists(env.tmp.path() / "a"));
    EXPECT_TRUE(services::install::load_patch_state(env.tmp.path() / ".launcher").completed_chunks.empty());
}

// Watches the order in which a run writes, flushes and saves, through the
// real disk: a saved state may only name chunks whose bytes were flushed
// before the save.
class OrderWatch : public services::install::FileLayer {
public:
    explicit OrderWatch(std::shared_ptr<services::install::FileLayer> disk) : disk_(std::move(disk)) {}

    services::install::WriteOutcome write(const services::install::ChunkTask& task, std::string_view bytes,
                                          const services::install::BeforeSizing& before_sizing) override {
        auto outcome = disk_->write(task, bytes, before_sizing);
        std::lock_guard lock(mu);
        if (std::holds_alternative<services::install::FileIdentity>(outcome))
            written.insert(services::install::chunk_key(task.file, task.index));
        return outcome;
    }
    Status flush() override {
        std::set<std::string> covered;
        {
            std::lock_guard lock(mu);
            covered = written;  // writes that returned before the flush began
        }
        auto st = disk_->flush();
        std::lock_guard lock(mu);
        ++flushes;
        if (st) flushed.insert(covered.begin(), covered.end());
        return st;
    }
    Status save_state(const services::install::PatchState& state) override {
        {
            std::lock_guard lock(mu);
            ++saves;
            for (const auto& key : state.completed_chunks)
                if (!flushed.count(key)) unflushed_but_saved.insert(key);
        }
        return disk_->save_state(state);
    }
    std::vector<std::optional<services::install::FileIdentity>> identify(const std::vector<std::string>& paths) override {
        return disk_->identify(paths);
    }
    std::vector<std::optional<std::uint64_t>> lengths(const std::vector<std::string>& paths) override {
        return disk_->lengths(paths);
    }

    std::mutex mu;
    std::set<std::string> written, flushed, unflushed_but_saved;
    int flushes = 0, saves = 0;

private:
    std::shared_ptr<services::install::FileLayer> disk_;
};

// One-chunk files named by `prefix` and a number, as a release has thousands of.
struct SmallFiles {
    std::map<std::string, std::string> content;
    std::vector<services::install::ChunkTask> tasks;
};

SmallFiles small_files(int count, const std::string& prefix) {
    SmallFiles out;
    for (int i = 0; i < count; ++i) {
        std::string name = fmt::format("{}{:02}", prefix, i), content = fmt::format("bytes of {}", i);
        out.tasks.push_back({name, crypto::sha256_hex(content), content.size(), 0});
        out.content[name] = content;
    }
    return out;
}

TEST(Engine, GroupCommitFlushesChunksBeforeItRecordsThem) {
    const auto [files, tasks] = small_files(40, "small/");
    EngineEnv env(files);
    struct Case {
        std::chrono::milliseconds interval;
        unsigned concurrency;
    };
    for (const auto& c : {Case{std::chrono::hours(1), 4}, Case{std::chrono::milliseconds(0), 4}}) {
        TempFolder fresh;
        Recorder rec;
        auto run = env.run(tasks, c.concurrency);
        run.install_dir = fresh.path();
        run.launcher_dir = fresh.path() / ".launcher";
        auto watch = std::make_shared<OrderWatch>(services::install::system_file_layer(run.install_dir, run.launcher_dir));
        run.files = watch;
        env.settings.commit_interval = c.interval;
        ASSERT_TRUE(services::install::download_chunks(env.settings, rec.fn(), std::move(run)));

        EXPECT_TRUE(watch->unflushed_but_saved.empty()) << "saved before flushed: " << *watch->unflushed_but_saved.begin();
        EXPECT_EQ(services::install::load_patch_state(fresh.path() / ".launcher").completed_chunks.size(), 40u);
        // Progress still goes out chunk by chunk.
        EXPECT_EQ(rec.named("download-progress").size(), 42u);
        if (c.interval > std::chrono::minutes(1)) {
            // Nothing was due before the end: one flush, one save for all.
            EXPECT_EQ(watch->flushes, 1);
            EXPECT_EQ(watch->saves, 1);
        } else {
            EXPECT_GE(watch->saves, 1);
            EXPECT_LE(watch->saves, 40);
            EXPECT_EQ(watch->saves, watch->flushes);
        }
    }
}

// A disk that takes `room` more chunk writes, then refuses every write as a
// full volume does; or whose flushes fail as a failing one's do.
class FaultyDisk : public services::install::FileLayer {
public:
    FaultyDisk(std::shared_ptr<services::install::FileLayer> disk, int room, bool flushes_fail = false)
        : disk_(std::move(disk)), room_(room), flushes_fail_(flushes_fail) {}

    services::install::WriteOutcome write(const services::install::ChunkTask& task, std::string_view bytes,
                                          const services::install::BeforeSizing& before_sizing) override {
        {
            std::lock_guard lock(mu_);
            if (room_ == 0) {
                ++refused;
                auto reason = platform::os_error_text(ENOSPC);
                return services::install::WriteFailure{fmt::format("Write error for {}: {}", task.file, reason), reason};
            }
            if (room_ > 0) --room_;
        }
        return disk_->write(task, bytes, before_sizing);
    }
    Status flush() override {
        ++flushes;
        if (flushes_fail_) return err(platform::os_error_text(EIO));
        return disk_->flush();
    }
    Status save_state(const services::install::PatchState& state) override {
        ++saves;
        return disk_->save_state(state);
    }
    std::vector<std::optional<services::install::FileIdentity>> identify(const std::vector<std::string>& paths) override {
        return disk_->identify(paths);
    }
    std::vector<std::optional<std::uint64_t>> lengths(const std::vector<std::string>& paths) override {
        return disk_->lengths(paths);
    }

    std::atomic<int> refused{0}, flushes{0}, saves{0};

private:
    std::shared_ptr<services::install::FileLayer> disk_;
    std::mutex mu_;
    int room_;  // -1: no limit
    bool flushes_fail_;
};

TEST(Engine, AFullDiskStopsTheRunInsteadOfFetchingTheRest) {
    const auto [files, tasks] = small_files(20, "f");
    EngineEnv env(files);
    Recorder rec;
    auto run = env.run(tasks, 1);
    auto disk = std::make_shared<FaultyDisk>(services::install::system_file_layer(run.install_dir, run.launcher_dir), 2);
    run.files = disk;
    auto done = services::install::download_chunks(env.settings, rec.fn(), std::move(run));
    ASSERT_FALSE(done);
    const std::string reason = platform::os_error_text(ENOSPC);
    EXPECT_EQ(done.error(), "18 chunk(s) failed to download. Restart to resume.\nWrite error for f02: " + reason);
    // The chunk that found the disk full was fetched once, not three times;
    // none after it was fetched at all.
    EXPECT_EQ(env.server.log().count_prefix("/chunks/"), 3u);
    EXPECT_EQ(disk->refused, 1);
    auto errors = rec.named("download-error");
    ASSERT_EQ(errors.size(), 18u);
    EXPECT_EQ(errors.back()["message"], "Write error for f19: " + reason);
    EXPECT_EQ(services::install::load_patch_state(env.tmp.path() / ".launcher").completed_chunks,
              (std::unordered_set<std::string>{"f00:0", "f01:0"}));
}

// After a failed flush the system may report a later flush of the same bytes
// as a success: nothing of the run is recorded any more, and what is left
// fails.
TEST(Engine, AFailedFlushRecordsNothingMore) {
    const auto [files, tasks] = small_files(20, "f");
    EngineEnv env(files);
    env.settings.commit_interval = std::chrono::milliseconds(0);
    Recorder rec;
    auto run = env.run(tasks, 1);
    auto disk = std::make_shared<FaultyDisk>(services::install::system_file_layer(run.install_dir, run.launcher_dir),
                                             -1, true);
    run.files = disk;
    auto done = services::install::download_chunks(env.settings, rec.fn(), std::move(run));
    ASSERT_FALSE(done);
    const std::string reason = platform::os_error_text(EIO);
    EXPECT_EQ(done.error(), "20 chunk(s) failed to download. Restart to resume.\nFailed to flush f00: " + reason);
    EXPECT_EQ(disk->flushes, 1);
    EXPECT_EQ(disk->saves, 0);
    EXPECT_FALSE(fs::exists(env.tmp.path() / ".launcher" / "patch-state.json"));
    EXPECT_EQ(rec.named("download-error").size(), 20u);
}

// A file of `chunks` chunks, each of other bytes, the last one short; its
// tasks, and the manifest that lists it.
struct ChunkedFile {
    std::string name, content;
    std::vector<services::install::ChunkTask> tasks;
    services::install::Manifest manifest;
};

ChunkedFile chunked_file(const std::string& name, std::uint64_t chunks) {
    using services::install::kChunkSize;
    ChunkedFile f{name, {}, {}, {}};
    for (std::uint64_t i = 0; i < chunks; ++i)
        f.content += std::string(i + 1 < chunks ? kChunkSize : 1000, static_cast<char>('a' + i));
    auto& entry = f.manifest.files[name];
    entry.size = f.content.size();
    for (std::uint64_t i = 0; i < chunks; ++i) {
        entry.chunks.push_back(crypto::sha256_hex(std::string_view(f.content).substr(i * kChunkSize, kChunkSize)));
        f.tasks.push_back({name, entry.chunks.back(), entry.size, i});
    }
    return f;
}

std::string lost(const std::string& file, std::uint64_t index) {
    return fmt::format("Chunk {} of {} was lost: the file was removed or replaced while it was being written", index,
                       file);
}

// The real disk, on which the player deletes one file (or its folder): just
// before a chunk of it is written, or right after a save that records all of
// its chunks.
// Once the file is made anew, no state on disk may name a chunk in `lost`:
// neither the one on disk at that moment (a crash right after would leave the
// new file's zeros recorded) nor one saved later.
class Vanishing : public services::install::FileLayer {
public:
    Vanishing(std::shared_ptr<services::install::FileLayer> disk, fs::path folder, std::string file)
        : disk_(std::move(disk)), folder_(std::move(folder)), file_(std::move(file)) {}

    std::optional<std::uint64_t> before_chunk;
    std::optional<std::size_t> once_recorded;  // chunks of the file
    bool whole_folder = false;
    std::set<std::string> lost;
    std::vector<std::string> violations;

    services::install::WriteOutcome write(const services::install::ChunkTask& task, std::string_view bytes,
                                          const services::install::BeforeSizing& before_sizing) override {
        if (task.file == file_ && before_chunk == task.index) remove();
        return disk_->write(task, bytes, [&](const services::install::ChunkTask& made) {
            auto agreed = before_sizing(made);
            if (made.file == file_ && removed_) made_anew_ = true;
            check("on disk when the file was made anew",
                  services::install::load_patch_state(folder_ / ".launcher").completed_chunks);
            return agreed;
        });
    }
    Status flush() override { return disk_->flush(); }
    Status save_state(const services::install::PatchState& state) override {
        auto saved = disk_->save_state(state);
        check("saved", state.completed_chunks);
        std::size_t recorded = 0;
        for (std::uint64_t i = 0; once_recorded && i < *once_recorded; ++i)
            recorded += state.completed_chunks.count(services::install::chunk_key(file_, i));
        if (once_recorded && recorded == *once_recorded) remove();
        return saved;
    }
    std::vector<std::optional<services::install::FileIdentity>> identify(const std::vector<std::string>& paths) override {
        return disk_->identify(paths);
    }
    std::vector<std::optional<std::uint64_t>> lengths(const std::vector<std::string>& paths) override {
        return disk_->lengths(paths);
    }

private:
    void remove() {
        if (removed_.exchange(true)) return;
        const auto gone = whole_folder ? (folder_ / file_).parent_path() : folder_ / file_;
        ASSERT_GE(fs::remove_all(gone), 1u);
    }
    void check(const std::string& when, const std::unordered_set<std::string>& keys) {
        if (!made_anew_) return;
        std::lock_guard lock(mu_);
        for (const auto& key : lost)
            if (keys.contains(key)) violations.push_back(when + ": " + key);
    }

    std::shared_ptr<services::install::FileLayer> disk_;
    fs::path folder_;
    std::string file_;
    std::atomic<bool> removed_ = false, made_anew_ = false;
    std::mutex mu_;
};

std::set<std::uint64_t> indexes(const std::vector<services::install::ChunkTask>& tasks) {
    std::set<std::uint64_t> out;
    for (const auto& t : tasks) out.insert(t.index);
    return out;
}

// The player deletes a file of six chunks while chunks 0 to 3 are written
// and the later ones are not: the write of chunk 4 makes the file anew, full
// length, zeros where 0 to 3 were. Those four are forgotten, whether this
// run had recorded them, had only written them, or an earlier run recorded
// them; the run fails, and the next one fetches exactly them.
TEST(Engine, AFileDeletedWhileItIsWrittenHasItsLostChunksFetchedAgain) {
    const auto big = chunked_file("data/big.dat", 6);
    EngineEnv env(std::map<std::string, std::string>{{big.name, big.content}});
    struct Case {
        std::string name;
        std::uint64_t earlier;  // chunks an earlier run wrote
        std::chrono::milliseconds commit_interval;
        bool whole_folder = false;
    };
    const std::vector<Case> cases = {
        {"recorded by this run", 0, std::chrono::milliseconds(0)},
        {"written by this run, not yet recorded", 0, std::chrono::hours(1)},
        {"recorded by an earlier run", 4, std::chrono::milliseconds(0)},
        {"its folder deleted", 0, std::chrono::milliseconds(0), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder fresh;
        env.settings.commit_interval = c.commit_interval;
        auto run_of = [&](std::vector<services::install::ChunkTask> tasks) {
            auto run = env.run(std::move(tasks), 1);
            run.install_dir = fresh.path();
            run.launcher_dir = fresh.path() / ".launcher";
            run.state = services::install::load_patch_state(run.launcher_dir);
            return run;
        };
        const auto split = big.tasks.begin() + static_cast<std::ptrdiff_t>(c.earlier);
        if (c.earlier) {
            // The download host fails the rest of the file for that run.
            for (auto t = split; t != big.tasks.end(); ++t) env.server.faults().on_chunk(t->hash, Fault::respond(503), 3);
            Recorder earlier;
            ASSERT_FALSE(services::install::download_chunks(env.settings, earlier.fn(), run_of(big.tasks)));
        }

        Recorder rec;
        auto run = run_of({split, big.tasks.end()});
        auto disk = std::make_shared<Vanishing>(services::install::system_file_layer(run.install_dir, run.launcher_dir),
                                                fresh.path(), big.name);
        disk->before_chunk = 4;
        disk->whole_folder = c.whole_folder;
        for (std::uint64_t i = 0; i < 4; ++i) disk->lost.insert(services::install::chunk_key(big.name, i));
        run.files = disk;
        auto done = services::install::download_chunks(env.settings, rec.fn(), std::move(run));
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), "4 chunk(s) failed to download. Restart to resume.\n" + lost(big.name, 0));
        ASSERT_EQ(rec.named("download-error").size(), 4u);
        EXPECT_EQ(rec.named("download-error")[3]["message"], lost(big.name, 3));
        auto state = services::install::load_patch_state(fresh.path() / ".launcher");
        EXPECT_EQ(state.completed_chunks, (std::unordered_set<std::string>{"data/big.dat:4", "data/big.dat:5"}));
        EXPECT_EQ(disk->violations, std::vector<std::string>{});

        auto next = services::install::compute_diff(big.manifest, state, fresh.path());
        EXPECT_EQ(indexes(next), (std::set<std::uint64_t>{0, 1, 2, 3}));
        auto done_next = services::install::download_chunks(env.settings, rec.fn(), run_of(next));
        ASSERT_TRUE(done_next) << done_next.error();
        EXPECT_TRUE(read_file(fresh.path() / big.name) == big.content);
    }
}

// A file deleted once all its chunks were recorded: the run does not end in
// success, and the state no longer names its chunks.
TEST(Engine, AFileDeletedAfterItsChunksWereRecordedFailsTheRun) {
    const auto big = chunked_file("big.dat", 2);
    EngineEnv env(std::map<std::string, std::string>{{big.name, big.content}, {"other.dat", "other"}});
    env.settings.commit_interval = std::chrono::hours(1);
    auto tasks = big.tasks;
    tasks.push_back({"other.dat", crypto::sha256_hex("other"), 5, 0});
    auto run = env.run(tasks, 2);
    auto disk = std::make_shared<Vanishing>(services::install::system_file_layer(run.install_dir, run.launcher_dir),
                                            env.tmp.path(), big.name);
    disk->once_recorded = 2;
    run.files = disk;
    Recorder rec;
    auto done = services::install::download_chunks(env.settings, rec.fn(), std::move(run));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "2 chunk(s) failed to download. Restart to resume.\n" + lost(big.name, 0));
    EXPECT_EQ(rec.named("download-error").size(), 2u);
    EXPECT_EQ(services::install::load_patch_state(env.tmp.path() / ".launcher").completed_chunks,
              (std::unordered_set<std::string>{"other.dat:0"}));
    EXPECT_EQ(read_file(env.tmp.path() / "other.dat"), "other");
}

// The real disk, on which a file is given another length in place (the same
// file, cut to `length` bytes or grown to them) right after a save that
// records all its chunks, up to `times` times.
class CuttingShort : public services::install::FileLayer {
public:
    CuttingShort(std::shared_ptr<services::install::FileLayer> disk, fs::path file, std::string name,
                 std::uint64_t chunks, int times, std::uint64_t length)
        : disk_(std::move(disk)),
          file_(std::move(file)),
          name_(std::move(name)),
          chunks_(chunks),
          times_(times),
          length_(length) {}

    services::install::WriteOutcome write(const services::install::ChunkTask& task, std::string_view bytes,
                                          const services::install::BeforeSizing& before_sizing) override {
        return disk_->write(task, bytes, before_sizing);
    }
    Status flush() override { return disk_->flush(); }
    Status save_state(const services::install::PatchState& state) override {
        auto saved = disk_->save_state(state);
        std::uint64_t recorded = 0;
        for (std::uint64_t i = 0; i < chunks_; ++i)
            recorded += state.completed_chunks.count(services::install::chunk_key(name_, i));
        if (recorded == chunks_ && cuts < times_) {
            fs::resize_file(file_, length_);
            ++cuts;
        }
        return saved;
    }
    std::vector<std::optional<services::install::FileIdentity>> identify(const std::vector<std::string>& paths) override {
        return disk_->identify(paths);
    }
    std::vector<std::optional<std::uint64_t>> lengths(const std::vector<std::string>& paths) override {
        return disk_->lengths(paths);
    }

    std::atomic<int> cuts{0};

private:
    std::shared_ptr<services::install::FileLayer> disk_;
    fs::path file_;
    std::string name_;
    std::uint64_t chunks_;
    int times_;
    std::uint64_t length_;
};

// A file cut short (or lengthened) in place after its chunks were recorded
// keeps its identity, so only its length tells: the run measures it at its
// end and fetches it again, its progress going on from where it was; when
// that is not possible, or the file is cut again, the run fails naming it
// and its chunks are no longer recorded.
TEST(Engine, AFileCutShortAfterItsChunksWereRecordedIsNeverCalledComplete) {
    const auto big = chunked_file("big.dat", 2);
    EngineEnv env(std::map<std::string, std::string>{{big.name, big.content}, {"other.dat", "other"}});
    const std::uint64_t longer = big.content.size() + 1000;
    struct Case {
        const char* name;
        int cuts;
        bool can_fetch_again;
        bool mended;
        std::uint64_t length = 1000;
    };
    const Case cases[] = {
        {"fetched again", 1, true, true},
        {"cut again after the second fetch", 2, true, false},
        {"nothing to fetch it again with", 1, false, false},
        {"lengthened, fetched again", 1, true, true, longer},
        {"lengthened, nothing to fetch it again with", 1, false, false, longer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder fresh;
        auto tasks = big.tasks;
        tasks.push_back({"other.dat", crypto::sha256_hex("other"), 5, 0});
        auto run = env.run(tasks, 1);
        run.install_dir = fresh.path();
        run.launcher_dir = fresh.path() / ".launcher";
        auto disk = std::make_shared<CuttingShort>(services::install::system_file_layer(run.install_dir, run.launcher_dir),
                                                   fresh.path() / big.name, big.name, 2, c.cuts, c.length);
        run.files = disk;
        if (c.can_fetch_again)
            run.file_chunks = [&](const std::string& file) {
                return file == big.name ? big.tasks : std::vector<services::install::ChunkTask>{};
            };
        Recorder rec;
        auto done = services::install::download_chunks(env.settings, rec.fn(), std::move(run));
        EXPECT_EQ(disk->cuts, c.cuts);
        const auto state = services::install::load_patch_state(fresh.path() / ".launcher").completed_chunks;
        if (c.mended) {
            ASSERT_TRUE(done) << done.error();
            EXPECT_TRUE(read_file(fresh.path() / big.name) == big.content);
            EXPECT_EQ(state, (std::unordered_set<std::string>{"big.dat:0", "big.dat:1", "other.dat:0"}));
            std::uint64_t completed = 0;
            for (const auto& p : rec.named("download-progress")) {
                EXPECT_GE(p["completed_chunks"].get<std::uint64_t>(), completed);
                completed = p["completed_chunks"];
            }
            EXPECT_EQ(completed, 5u);
            EXPECT_EQ(rec.named("download-progress").back()["total_chunks"], 5u);
            EXPECT_TRUE(rec.named("download-error").empty());
            continue;
        }
        ASSERT_FALSE(done);
        const std::string cut_text =
            fmt::format("big.dat was {} after its chunks were written ({} of {} bytes)",
                        c.length > big.content.size() ? "lengthened" : "cut short", c.length, big.content.size());
        EXPECT_EQ(done.error(), "2 chunk(s) failed to download. Restart to resume.\n" + cut_text);
        ASSERT_EQ(rec.named("download-error").size(), 1u);
        EXPECT_EQ(rec.named("download-error")[0]["message"], cut_text);
        EXPECT_EQ(rec.named("download-error")[0]["file"], big.name);
        EXPECT_EQ(state, (std::unordered_set<std::string>{"other.dat:0"}));
    }
}

TEST(Engine, AStalledTransferFailsItsAttemptAndGoesToTheNext) {
    const std::string content(300000, 's');
    EngineEnv env(std::map<std::string, std::string>{{"a", content}, {"b", content + "b"}});
    const auto ha = crypto::sha256_hex(content), hb = crypto::sha256_hex(content + "b");
    // One answer stalls before its headers, one in the middle of its body,
    // each for longer than the whole test may take.
    env.server.faults().on_chunk(ha, Fault::stall(devserver::kMaxStall), 1);
    env.server.faults().on_chunk(hb, Fault::stall_mid_body(1000, devserver::kMaxStall), 1);
    // The two stalled attempts are the first transfers: the test moves their
    // time on, so each is judged stalled at its next look. The retries run on
    // the steady clock, under a limit that only keeps a broken test from
    // hanging, and no slow machine makes a third request of them.
    testing_support::TransferClocks clocks;
    env.settings.stall_limit = std::chrono::minutes(10);
    env.settings.stall_clocks = clocks.maker();
    env.settings.progress_interval = std::chrono::milliseconds(20);
    env.settings.speed_span = std::chrono::hours(1);
    Recorder rec;
    auto done = std::async(std::launch::async, [&] {
        return services::install::download_chunks(
            env.settings, rec.fn(), env.run({{"a", ha, content.size(), 0}, {"b", hb, content.size() + 1, 0}}, 2));
    });
    // Both answers are held, and the bytes sent before the second's stall
    // have arrived (the progress shows them as a speed).
    ASSERT_TRUE(testing_support::eventually([&] {
        std::lock_guard lock(rec.mu);
        for (const auto& [name, payload] : rec.events)
            if (name == "download-progress" && payload["speed_bps"].get<double>() > 0.0)
                return env.server.faults().applied() == 2;
        return false;
    }));
    ASSERT_GE(clocks.made(), 2u);
    while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
        clocks.advance_first(2, env.settings.stall_limit);
    env.server.faults().end_stalls();
    auto result = done.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(env.server.log().count("/chunks/" + ha), 2u);
    EXPECT_EQ(env.server.log().count("/chunks/" + hb), 2u);
    EXPECT_EQ(read_file(env.tmp.path() / "a"), content);
    EXPECT_EQ(read_file(env.tmp.path() / "b"), content + "b");
}

// The peers as the engine sees them, forced to deliver what a peer side with
// a broken check, or none at all, would hand over: `bytes` once `after` has
// passed since the chunk began (never, when none), and the engine's verdict
// on them.
class ForcedPeers : public services::install::PeerSource {
public:
    using PeerFetch = services::install::PeerFetch;
    using Clock = std::chrono::steady_clock;

    std::optional<std::string> bytes;
    std::chrono::milliseconds after{0};
    std::chrono::milliseconds patience{0};
    // When set, nothing is delivered before it holds as well.
    std::function<bool()> gate;

    std::unique_ptr<PeerFetch> start(const services::install::ChunkTask&) override {
        return std::make_unique<Fetch>(*this, Clock::now() + after);
    }
    void record_server_bytes(std::uint64_t n) override { server_bytes += n; }
    std::pair<double, double> contribution() const override { return {0.0, 100.0}; }

    std::vector<bool> verdicts() {
        std::lock_guard lock(mu);
        return verdicts_;
    }
    std::atomic<std::uint64_t> server_bytes{0};

private:
    class Fetch : public PeerFetch {
    public:
        Fetch(ForcedPeers& peers, Clock::time_point at) : peers_(peers), at_(at) {}
        std::chrono::milliseconds patience() const override { return peers_.patience; }
        State wait_for(std::chrono::milliseconds limit) override {
            if (peers_.bytes && !peers_.gate) std::this_thread::sleep_until(std::min(at_, Clock::now() + limit));
            else std::this_thread::sleep_for(std::min(limit, std::chrono::milliseconds(50)));
            return state();
        }
        State state() const override {
            const bool open = !peers_.gate || peers_.gate();
            return peers_.bytes && Clock::now() >= at_ && open ? State::Delivered : State::Pending;
        }
        std::string take() override { return *peers_.bytes; }
        void checked(bool matches) override {
            std::lock_guard lock(peers_.mu);
            peers_.verdicts_.push_back(matches);
        }

    private:
        ForcedPeers& peers_;
        Clock::time_point at_;
    };

    std::mutex mu;
    std::vector<bool> verdicts_;
};

TEST(Engine, NoByteIsWrittenThatFailsTheDigestWhateverItsSource) {
    const std::string content = "the chunk's own bytes";
    const auto hash = crypto::sha256_hex(content);
    struct Case {
        const char* name;
        std::optional<std::string> peer_bytes;
        std::chrono::milliseconds after, patience;
        // Mid-body, for longer than the test may take; the peers' copy then
        // comes only once the host has been asked, however slow the machine.
        bool host_stalls;
        std::size_t host_requests;
        std::vector<bool> verdicts;
    };
    const std::vector<Case> cases = {
        {"the peers' copy matches", content, std::chrono::milliseconds(0), std::chrono::seconds(5), false, 0, {true}},
        {"the peers' copy is another chunk", std::string("another chunk's bytes"), std::chrono::milliseconds(0),
         std::chrono::seconds(5), false, 1, {false}},
        {"the peers' copy is one byte longer", content + "!", std::chrono::milliseconds(0), std::chrono::seconds(5),
         false, 1, {false}},
        {"the peers' copy comes while the host stalls", content, std::chrono::milliseconds(0),
         std::chrono::milliseconds(50), true, 1, {true}},
        {"no peer delivers", std::nullopt, std::chrono::milliseconds(0), std::chrono::milliseconds(50), false, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineEnv env(std::map<std::string, std::string>{{"a.dat", content}});
        if (c.host_stalls) env.server.faults().on_chunk(hash, Fault::stall_mid_body(5, std::chrono::seconds(100)), 1);
        auto peers = std::make_shared<ForcedPeers>();
        peers->bytes = c.peer_bytes;
        peers->after = c.after;
        peers->patience = c.patience;
        if (c.host_stalls) peers->gate = [&] { return env.server.log().count("/chunks/" + hash) > 0; };
        auto run = env.run({{"a.dat", hash, content.size(), 0}}, 1);
        run.peers = peers;
        Recorder rec;
        auto done = std::async(std::launch::async, [&] {
            return services::install::download_chunks(env.settings, rec.fn(), std::move(run));
        });
        ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        ASSERT_TRUE(done.get());
        EXPECT_EQ(read_file(env.tmp.path() / "a.dat"), content);
        EXPECT_EQ(env.server.log().count("/chunks/" + hash), c.host_requests);
        EXPECT_EQ(peers->verdicts(), c.verdicts);
        // Only a copy the run took from the host counts as the host's.
        EXPECT_EQ(peers->server_bytes.load(), c.verdicts == std::vector<bool>{true} ? 0u : content.size());
    }
}

}  // namespace
}  // namespace cvx::install_test

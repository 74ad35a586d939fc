// The speed a download shows and the ticker that keeps its progress live.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

#include "core/crypto.hpp"
#include "devserver/server.hpp"
#include "services/install/download_engine.hpp"
#include "services/install/progress_ticker.hpp"
#include "services/install/speed_window.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_folder.hpp"
#include "support/waiting.hpp"

namespace cvx::install_test {
namespace {

using services::install::ProgressTicker;
using services::install::SpeedWindow;
using namespace std::chrono_literals;

constexpr std::uint64_t MiB = 1024 * 1024;

struct Sample {
    int ms;
    std::uint64_t bytes;
};

// Scripted byte schedules: the bytes that arrived up to each moment, and the
// speed asked for at a moment of its own.
TEST(SpeedWindow, CountsOnlyTheBytesThatArrivedInsideTheWindow) {
    struct Case {
        const char* name;
        std::vector<Sample> schedule;
        int asked_ms;
        double want;
    };
    auto every_100ms = [](int from, int to, std::uint64_t bytes) {
        std::vector<Sample> out;
        for (int t = from; t <= to; t += 100) out.push_back({t, bytes});
        return out;
    };
    auto joined = [](std::vector<Sample> a, const std::vector<Sample>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Case cases[] = {
        // 1 MiB each 100 ms is 10 MiB/s, not the 11 of counting the window's
        // first sample too.
        {"steady", joined({{0, 0}}, every_100ms(100, 3000, MiB)), 3000, 10.0 * MiB},
        // Bytes that came in before the first mark are not counted.
        {"the first sample only marks the start", {{0, 5 * MiB}, {1000, MiB}}, 1000, 1.0 * MiB},
        // A stall: the samples keep coming (the ticker's), with no bytes.
        {"half a span without bytes", joined(every_100ms(0, 2000, MiB), every_100ms(2100, 2500, 0)), 2500, 5.0 * MiB},
        {"a whole span without bytes", joined(every_100ms(0, 2000, MiB), every_100ms(2100, 3000, 0)), 3000, 0.0},
        // Asked later than the last sample, the wait counts as time.
        {"asked after the bytes stopped", every_100ms(0, 2000, MiB), 2500, 10.0 * MiB / 1.5},
        {"one sample", {{0, MiB}}, 1000, 0.0},
        {"no time between the samples", {{500, MiB}, {500, MiB}}, 500, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpeedWindow window(1s);
        const SpeedWindow::Clock::time_point start{};
        for (const auto& s : c.schedule) window.record(start + std::chrono::milliseconds(s.ms), s.bytes);
        EXPECT_NEAR(window.speed(start + std::chrono::milliseconds(c.asked_ms)), c.want, 1e-6 * MiB);
    }
}

// The time left, for the engine's runs and a verify's check alike: none
// until the window holds the start and two arrivals over at least a second
// (its whole span, when that is shorter), then what is left at its speed.
TEST(SpeedWindow, TellsNoTimeLeftUntilItHasSeenEnough) {
    struct Case {
        const char* name;
        std::chrono::milliseconds span;
        std::vector<Sample> schedule;
        int asked_ms;
        std::uint64_t remaining;
        double want;
    };
    const Case cases[] = {
        {"the start alone", 5s, {{0, 0}}, 10, MiB, 0.0},
        {"one arrival", 5s, {{0, 0}, {2000, MiB}}, 2000, MiB, 0.0},
        {"two arrivals within the first second", 5s, {{0, 0}, {10, MiB}, {20, MiB}}, 20, 100 * MiB, 0.0},
        {"two arrivals over a second", 5s, {{0, 0}, {500, MiB}, {1000, MiB}}, 1000, 4 * MiB, 2.0},
        {"a short span needs only itself", 400ms, {{0, 0}, {200, MiB}, {400, MiB}}, 400, 5 * MiB, 1.0},
        {"nothing left", 5s, {{0, 0}, {500, MiB}, {1000, MiB}}, 1000, 0, 0.0},
        {"a stall of a whole span", 1s, {{0, 0}, {500, MiB}, {1000, MiB}, {2500, 0}}, 2500, MiB, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpeedWindow window(c.span);
        const SpeedWindow::Clock::time_point start{};
        for (const auto& s : c.schedule) window.record(start + std::chrono::milliseconds(s.ms), s.bytes);
        EXPECT_NEAR(window.time_left(start + std::chrono::milliseconds(c.asked_ms), c.remaining), c.want, 1e-9);
    }
}

// The time left an engine's run shows, on a clock the test moves: every
// reading of it is the next moment of the case's schedule, and one chunk at a
// time is fetched, so each chunk's event reads the clock once. The estimate
// is of the bytes the run still has to fetch, whatever the release's size
// (`total_bytes`, which the events still report), and none is made from the
// first chunk or the first second.
TEST(EngineProgress, TheTimeLeftIsThatOfTheRunsOwnChunks) {
    struct Case {
        const char* name;
        int files;                        // files of the release that the run fetches
        int chunks_per_file;              // each chunk 4 MiB but the last of a file
        std::uint64_t last_chunk;         // bytes of each file's last chunk
        std::uint64_t total_bytes;        // the whole release's size, as reported
        std::vector<double> at;           // seconds since the run's start of each chunk's event
        std::vector<double> eta;          // the time left each event shows, the opening one first
        int contents = 0;                 // file f holds content f % contents; 0: each its own
    };
    constexpr std::uint64_t MiB4 = 4 * MiB;
    const Case cases[] = {
        {"a fresh install", 5, 1, 1000, 5000, {1, 2, 3, 4, 5}, {0, 0, 3, 2, 1, 0}},
        // Six of ten files were installed before: four are left.
        {"a retry from 60%", 4, 1, 1000, 10000, {1, 2, 3, 4}, {0, 0, 2, 1, 0}},
        // Two files of three chunks each of a release of a hundred such files.
        {"a repair of 2 of 100 files", 2, 3, MiB4, 100 * 3 * MiB4, {1, 2, 3, 4, 5, 6}, {0, 0, 4, 3, 2, 1, 0}},
        // The first chunk came at once from a release of 2 GiB: not yet a second.
        {"the first events of a large release", 4, 1, 1000, 2048 * MiB, {0.001, 0.1, 1.1, 2.1},
         {0, 0, 0, 1.1 / 3, 0}},
        // Four files of two contents: a digest is fetched once, whatever the
        // files that share it, so two chunks of 1000 bytes are planned, not
        // four. f0 and f2 are written from the first fetch, then f1 and f3.
        {"files that share their chunks", 4, 1, 1000, 4000, {1, 2, 3, 4}, {0, 0, 2, 0, 0}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> contents;
        for (int f = 0; f < c.files; ++f) {
            const int content = c.contents > 0 ? f % c.contents : f;
            std::string bytes;
            for (int k = 0; k < c.chunks_per_file; ++k) {
                const std::uint64_t size = k + 1 < c.chunks_per_file ? MiB4 : c.last_chunk;
                bytes += std::string(size, static_cast<char>('a' + (content * c.chunks_per_file + k) % 26));
                bytes[bytes.size() - size] = static_cast<char>(content);  // every chunk its own digest
            }
            contents[fmt::format("f{}.dat", f)] = std::move(bytes);
        }
        testing_support::TempFolder tmp;
        devserver::Server server;
        server.set_release(devserver::Release::from_memory({}, contents));

        std::vector<services::install::ChunkTask> tasks;
        for (const auto& [path, file] : server.release()->files)
            for (std::size_t k = 0; k < file.chunks.size(); ++k) tasks.push_back({path, file.chunks[k], file.size, k});
        ASSERT_EQ(tasks.size(), c.at.size());

        services::install::EngineSettings settings;
        settings.chunk_base = server.chunk_base();
        settings.launcher_key = server.launcher_key();
        settings.progress_interval = std::chrono::hours(1);  // no event but the chunks'
        std::mutex mu;
        std::size_t readings = 0;
        const SpeedWindow::Clock::time_point start{};
        // The run's last event reads the clock once more, at the time of the last chunk.
        settings.clock = [&] {
            std::lock_guard lock(mu);
            const std::size_t n = std::min(readings++, c.at.size());
            const double s = n == 0 ? 0.0 : c.at.at(n - 1);
            return start + std::chrono::duration_cast<SpeedWindow::Clock::duration>(std::chrono::duration<double>(s));
        };
        std::vector<json::Json> events;
        auto emit = [&](const std::string& name, const json::Json& payload) {
            std::lock_guard lock(mu);
            if (name == services::install::kProgressEvent) events.push_back(payload);
        };
        services::install::Run run;
        run.install_dir = tmp.path();
        run.launcher_dir = tmp.path() / ".launcher";
        run.total_chunks = tasks.size();
        run.total_bytes = c.total_bytes;
        run.concurrency = 1;
        run.tasks = tasks;
        auto done = services::install::download_chunks(settings, emit, std::move(run));
        ASSERT_TRUE(done) << done.error();

        // And the run's last event, final, with no time left.
        ASSERT_EQ(events.size(), c.eta.size() + 1);
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_NEAR(events[i]["eta_seconds"].get<double>(), i < c.eta.size() ? c.eta[i] : 0.0, 1e-9)
                << "event " << i;
            EXPECT_EQ(events[i]["total_bytes"], c.total_bytes) << "event " << i;
            EXPECT_EQ(events[i]["final"], i + 1 == events.size()) << "event " << i;
        }
    }
}

// The time left of a run whose chunks are all under way at once (a patch, a
// repair of a few chunks): the bytes that have come of them count, those of
// an attempt that failed do not. The host sends half of each chunk and holds
// the rest until the test has seen an event of that moment; the clock moves a
// second with every reading, so that each event's bytes so far are its speed
// times its time, and the bytes it counts as left its time left times its
// speed.
TEST(EngineProgress, TheTimeLeftCountsTheBytesOfChunksUnderWay) {
    struct Case {
        const char* name;
        bool first_attempt_cut;  // the first chunk's first answer breaks off after its half
    };
    const Case cases[] = {
        {"every chunk half way", false},
        {"an attempt that broke off counts for nothing", true},
    };
    constexpr std::uint64_t kChunk = MiB;
    constexpr int kChunks = 4;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> bodies;
        std::vector<services::install::ChunkTask> tasks;
        for (int i = 0; i < kChunks; ++i) {
            bodies.push_back(std::string(kChunk, static_cast<char>('a' + i)));
            tasks.push_back({fmt::format("f{}.dat", i), crypto::sha256_hex(bodies.back()), kChunk, 0});
        }
        std::atomic<bool> released{false};
        auto wait_for_release = [&](std::size_t) {
            (void)testing_support::eventually([&] { return released.load(); }, std::chrono::minutes(5));
        };
        test::HttpTestServer host;
        std::atomic<int> first_asked{0};
        for (int i = 0; i < kChunks; ++i) {
            host.on("/chunks/" + tasks[i].hash, [&, i](const test::HttpExchange&) {
                test::HttpReply reply;
                if (i == 0 && c.first_attempt_cut && first_asked++ == 0) {
                    reply.body = bodies[i];
                    reply.cut_after_bytes = kChunk / 2;
                    return reply;
                }
                reply.pieces = {bodies[i].substr(0, kChunk / 2), bodies[i].substr(kChunk / 2)};
                reply.before_piece = wait_for_release;
                return reply;
            });
        }

        services::install::EngineSettings settings;
        settings.chunk_base = host.url("/chunks");
        settings.launcher_key = "k";
        settings.retry_waits = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
        settings.progress_interval = std::chrono::milliseconds(10);
        settings.speed_span = std::chrono::hours(24);  // the speed of the whole run so far
        // Held as long as the test needs, however slow the machine.
        settings.stall_limit = std::chrono::minutes(10);
        settings.request_timeout = std::chrono::minutes(10);
        std::mutex mu;
        std::uint64_t readings = 0;
        settings.clock = [&] {
            std::lock_guard lock(mu);
            return SpeedWindow::Clock::time_point{} + std::chrono::seconds(readings++);
        };
        struct Seen {
            double arrived;  // bytes so far, from the speed
            double left;     // bytes left, from the time left
        };
        std::vector<Seen> seen;
        auto emit = [&](const std::string& name, const json::Json& payload) {
            if (name != services::install::kProgressEvent || payload["completed_chunks"] != 0) return;
            std::lock_guard lock(mu);
            const double at = static_cast<double>(readings - 1);  // this event's reading
            const double speed = payload["speed_bps"].get<double>();
            seen.push_back({speed * at, payload["eta_seconds"].get<double>() * speed});
        };
        testing_support::TempFolder tmp;
        services::install::Run run;
        run.install_dir = tmp.path();
        run.launcher_dir = tmp.path() / ".launcher";
        run.total_chunks = kChunks;
        run.total_bytes = 128 * MiB;  // the release's, of which this run fetches 4 MiB
        run.concurrency = kChunks;
        run.tasks = tasks;
        auto done = std::async(std::launch::async,
                               [&] { return services::install::download_chunks(settings, emit, std::move(run)); });

        // Every half has come, that of the broken attempt too.
        const double halves = (kChunks + (c.first_attempt_cut ? 1 : 0)) * (kChunk / 2.0);
        std::optional<Seen> half_way;
        (void)testing_support::eventually(
            [&] {
                std::lock_guard lock(mu);
                // Once the window has seen enough to tell a time left.
                for (const auto& s : seen)
                    if (std::abs(s.arrived - halves) < 1.0 && s.left > 0.0) half_way = s;
                return half_way.has_value();
            },
            std::chrono::minutes(5));
        released = true;
        auto status = done.get();
        ASSERT_TRUE(status) << status.error();
        ASSERT_TRUE(half_way);
        EXPECT_NEAR(half_way->left, kChunks * (kChunk / 2.0), 1.0);
    }
}

// Whether the thread `tid` of this process still lives: the system lists
// each one under /proc/self/task while it does.
bool thread_lives(pid_t tid) {
    std::error_code ec;
    return std::filesystem::exists(fmt::format("/proc/self/task/{}", tid), ec);
}

TEST(ProgressTicker, TicksWhileNothingIsReportedAndNotAfterItStops) {
    std::atomic<int> ticks{0};
    std::atomic<pid_t> ticking{0};
    ProgressTicker ticker(20ms, [&] {
        ticking = ::gettid();
        ++ticks;
    });
    ASSERT_TRUE(testing_support::eventually([&] { return ticks >= 3; }));
    ticker.stop();
    // No tick can come once stop() has returned: the thread that ticks has ended.
    EXPECT_FALSE(thread_lives(ticking));
}

// A report puts the next tick off by a whole interval. The report is made
// while the ticker's thread is held in a tick, a whole interval after that
// tick began: were the report not heeded, the next tick would be due at
// once; heeded, it comes an interval after the report, however slow the
// machine.
TEST(ProgressTicker, ReportsPutTheNextTickOff) {
    using Clock = std::chrono::steady_clock;
    constexpr auto interval = 1000ms;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Clock::time_point> ticks;
    bool go = false;
    ProgressTicker ticker(interval, [&] {
        std::unique_lock lock(mu);
        ticks.push_back(Clock::now());
        cv.notify_all();
        // A minute only keeps a broken test from hanging.
        if (ticks.size() == 1) cv.wait_for(lock, 60s, [&] { return go; });
    });
    Clock::time_point first;
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return !ticks.empty(); }));
        first = ticks.front();
    }
    std::this_thread::sleep_until(first + interval);
    const auto reported = Clock::now();
    ticker.reported();
    std::unique_lock lock(mu);
    go = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return ticks.size() >= 2; }));
    EXPECT_GE(ticks[1] - reported, interval);
}

}  // namespace
}  // namespace cvx::install_test

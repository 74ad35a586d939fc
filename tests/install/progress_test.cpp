// The speed a download shows and the ticker that keeps its progress live.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "services/install/progress_ticker.hpp"
#include "services/install/speed_window.hpp"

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

TEST(ProgressTicker, TicksWhileNothingIsReportedAndNotAfterItStops) {
    std::atomic<int> ticks{0};
    ProgressTicker ticker(20ms, [&] { ++ticks; });
    while (ticks < 3) std::this_thread::sleep_for(5ms);
    ticker.stop();
    const int seen = ticks;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ticks, seen);
}

TEST(ProgressTicker, ReportsPutTheNextTickOff) {
    std::atomic<int> ticks{0};
    // A 3 s interval, reports every 20 ms for longer than that: only a
    // machine that stalls this thread for three whole seconds could see a
    // tick.
    ProgressTicker ticker(3000ms, [&] { ++ticks; });
    for (int i = 0; i < 180; ++i) {
        ticker.reported();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(ticks, 0);
    while (ticks == 0) std::this_thread::sleep_for(10ms);
}

}  // namespace
}  // namespace cvx::install_test

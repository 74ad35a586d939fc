// The cancellation signal's callbacks.
#include <gtest/gtest.h>

#include <thread>

#include "core/runtime.hpp"

namespace cvx {
namespace {

TEST(CancellationSignal, CallbacksRunOnceAtRaiseOrAtOnceWhenAlreadyRaised) {
    CancellationSignal signal;
    int first = 0, forgotten = 0, late = 0;
    signal.subscribe([&] { ++first; });
    auto id = signal.subscribe([&] { ++forgotten; });
    signal.forget(id);
    EXPECT_EQ(first, 0);

    std::thread raiser([&] { signal.raise(); });
    // After the join the callback's writes are visible here, so the plain int counters need no
    // lock.
    raiser.join();
    signal.raise();  // a second raise runs nothing again
    EXPECT_EQ(first, 1);
    EXPECT_EQ(forgotten, 0);

    signal.subscribe([&] { ++late; });
    EXPECT_EQ(late, 1);
    // The deadline has already come, so true can only mean that the signal is raised.
    EXPECT_TRUE(signal.wait_until(std::chrono::steady_clock::now()));
}

TEST(CancellationSignal, WaitUntilEndsAtTheDeadlineWhenNotRaised) {
    CancellationSignal signal;
    // False is how a caller tells a passed deadline from a raised signal.
    EXPECT_FALSE(signal.wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace cvx

/*
 * Checks that a guard gives access to the locked value, and that a holder left by an exception
 * makes later locks fail with an error text. A lock taken and released while unwinding is already
 * under way must not count as such a failure. The last test reads a new state object through the
 * same locks.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/state.hpp"

namespace cvx::app {
namespace {

TEST(Guarded, LockGivesTheValue) {
    Guarded<int> g(5);
    {
        auto guard = g.lock();
        ASSERT_TRUE(guard.ok());
        EXPECT_EQ(**guard, 5);
        **guard = 6;
    }
    // The block above has ended its guard, so this second lock sees the 6 written through the
    // first.
    EXPECT_EQ(**g.lock(), 6);
    EXPECT_FALSE(g.is_poisoned());
}

TEST(Guarded, AnExceptionEscapingAHolderPoisonsIt) {
    Guarded<int> g(0);
    try {
        auto guard = g.lock();
        ASSERT_TRUE(guard.ok());
        throw std::runtime_error("fails inside");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(g.is_poisoned());
    auto again = g.lock();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "Lock error: poisoned lock: another task failed inside");
}

TEST(Guarded, ATakenLockDuringUnwindingDoesNotPoison) {
    // A holder that starts and ends inside a destructor run by unwinding is
    // not itself failing.
    Guarded<int> g(0);
    struct Touch {
        Guarded<int>& g;
        ~Touch() {
            auto guard = g.lock();
            if (guard.ok()) **guard = 1;
        }
    };
    try {
        Touch t{g};
        throw std::runtime_error("elsewhere");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(g.is_poisoned());
    EXPECT_EQ(**g.lock(), 1);
}

TEST(Guarded, StateObjectsStartEmpty) {
    AppState s;
    EXPECT_FALSE(s.pending_update.lock()->operator*().has_value());
    EXPECT_FALSE(**s.update_deferred.lock());
    EXPECT_EQ(**s.p2p.lock(), nullptr);
}

}  // namespace
}  // namespace cvx::app

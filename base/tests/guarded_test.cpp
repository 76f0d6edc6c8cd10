// A guarded value is poisoned by a holder that fails, and only then.
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/guarded.hpp"

namespace {

// A holder released normally leaves the value open: the 2 written through the first lock is what
// the second lock sees.
TEST(Guarded, NormalUseDoesNotPoison) {
    base::Guarded<int> g(1);
    {
        auto lock = g.lock();
        ASSERT_TRUE(lock.has_value());
        **lock = 2;
    }
    auto again = g.lock();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(**again, 2);
}

TEST(Guarded, HolderThatThrowsPoisons) {
    base::Guarded<int> g(1);
    try {
        auto lock = g.lock();
        // The exception leaves the scope while the lock is still held, which is the failure the
        // test expects to poison the value.
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(g.lock().has_value());
    EXPECT_TRUE(g.poisoned());
}

TEST(Guarded, LockTakenDuringUnwindingOfAnotherErrorIsNotBlamed) {
    base::Guarded<int> g(1);
    struct Probe {
        base::Guarded<int>* g;
        // This destructor runs while another exception unwinds, so the lock is taken during
        // unwinding but the exception did not start under it; the value is expected to stay
        // unpoisoned.
        ~Probe() {
            auto lock = g->lock();
        }
    };
    try {
        Probe p{&g};
        throw std::runtime_error("elsewhere");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(g.lock().has_value());
}

}  // namespace

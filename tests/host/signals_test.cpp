// The stop request: a SIGTERM sent from another thread, or a wake-up from
// another thread, ends the main loop's wait at once, not when it times out.
#include <gtest/gtest.h>

#include <unistd.h>
#include <csignal>
#include <thread>

#include "host/Signals.h"

namespace {

// Long enough that a wait which was not woken fails the test by returning
// false, not by a time limit.
constexpr int kLongWaitMilliseconds = 120000;

TEST(StopSignals, WakeUpFromAnotherThreadEndsTheWait) {
    ASSERT_TRUE(installStopSignals());
    EXPECT_FALSE(waitMainLoop(0));
    std::thread waker([] { wakeMainLoop(); });
    EXPECT_TRUE(waitMainLoop(kLongWaitMilliseconds));
    waker.join();
    EXPECT_FALSE(stopRequested());
    // Wake-ups do not pile up: the next wait sees none.
    EXPECT_FALSE(waitMainLoop(0));
}

TEST(StopSignals, TermSignalSetsTheFlagAndEndsTheWait) {
    ASSERT_TRUE(installStopSignals());
    EXPECT_STREQ(stopSignalName(), "");
    std::thread sender([] { kill(getpid(), SIGTERM); });
    EXPECT_TRUE(waitMainLoop(kLongWaitMilliseconds));
    sender.join();
    EXPECT_TRUE(stopRequested());
    EXPECT_STREQ(stopSignalName(), "SIGTERM");
}

}  // namespace

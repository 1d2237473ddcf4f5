// The request worker pool: it grows while jobs run long, refuses past its
// cap without running the job, and takes jobs again once workers are free.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/Workers.h"

namespace {

// Jobs that block until the gate opens.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int inside = 0;

    void pass() {
        std::unique_lock<std::mutex> hold(mutex);
        ++inside;
        changed.notify_all();
        changed.wait(hold, [this] { return open; });
        --inside;
        changed.notify_all();
    }
    bool waitInside(int count) {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, std::chrono::seconds(20), [&] { return inside == count; });
    }
    void openUp() {
        std::lock_guard<std::mutex> hold(mutex);
        open = true;
        changed.notify_all();
    }
};

TEST(Workers, GrowUnderLongJobsUpToTheCapAndRefuseBeyondIt) {
    Gate gate;
    for (int i = 0; i < kMaxWorkers; ++i) {
        ASSERT_TRUE(runOnWorker([&gate] { gate.pass(); })) << i;
    }
    // Every job runs at once, each on a worker of its own.
    ASSERT_TRUE(gate.waitInside(kMaxWorkers));
    EXPECT_EQ(busyWorkers(), kMaxWorkers);

    std::atomic<bool> ran{false};
    EXPECT_FALSE(runOnWorker([&ran] { ran.store(true); }));

    gate.openUp();
    ASSERT_TRUE(gate.waitInside(0));
    // Free workers take jobs again, and a refused job never ran.
    std::atomic<int> later{0};
    for (int i = 0; i < 3; ++i) {
        for (int attempt = 0; attempt < 2000 && !runOnWorker([&later] { later.fetch_add(1); });
             ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    for (int i = 0; i < 2000 && later.load() < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(later.load(), 3);
    EXPECT_FALSE(ran.load());
}

}  // namespace

// The main-thread hand-off slot under concurrent posters: every posted call
// runs once on the "main" thread and its result is collected exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/MainThread.h"
#include "map/Json.h"
#include "util/Memory.h"

namespace {

// Stands in for the main loop: runs posted calls until told to stop.
struct MainLoop {
    std::atomic<bool> stop{false};
    std::atomic<int> ran{0};
    std::thread thread{[this] {
        while (!stop.load()) {
            if (isMainThreadCallPending()) {
                runMainThreadCall();
                ran.fetch_add(1);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }};
    ~MainLoop() {
        stop.store(true);
        thread.join();
    }
};

// A call the dispatcher answers at once: no adapter named, so 61009.
QuillmarkJsonMap* requestMap() { return getQuillmarkJsonMap("{\"FunctionName\":\"Sign\"}"); }

std::string resultOf(QuillmarkJsonMap* map) {
    if (map == nullptr) return "(none)";
    auto value = Quillmark::to_c_unique(getQuillmarkJsonCharType(map, "result"));
    return value ? value.get() : "(no result)";
}

TEST(HandOff, PosterCollectsItsOwnResult) {
    MainLoop loop;
    QuillmarkJsonMap* request = requestMap();
    QuillmarkJsonMap* answer = newQuillmarkJsonMap();
    bool posted = handOffMainThreadCall(request, "https://page.example", &answer);
    EXPECT_TRUE(posted);  // the slot owns and has released the request map
    EXPECT_EQ(resultOf(answer), "61009");
    EXPECT_EQ(getHeartBeats(), 0);
    EXPECT_FALSE(isMainThreadCallPending());
    QuillmarkJsonFinal(answer);
}

TEST(HandOff, ConcurrentPostersCollectEachResultOnce) {
    MainLoop loop;
    constexpr int kThreads = 6;
    constexpr int kRounds = 15;
    std::atomic<int> posted{0};
    std::atomic<int> collected{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                QuillmarkJsonMap* request = requestMap();
                QuillmarkJsonMap* answer = newQuillmarkJsonMap();
                if (handOffMainThreadCall(request, "https://page.example", &answer)) {
                    posted.fetch_add(1);
                } else {
                    QuillmarkJsonFinal(request);
                }
                std::string result = resultOf(answer);
                if (result == "61009") {
                    collected.fetch_add(1);
                } else if (answer != nullptr && result != "heartbeat") {
                    // A waiter whose call was collected by another request
                    // may find the next call of its origin running and gets
                    // a heartbeat; anything else is wrong.
                    unexpected.fetch_add(1);
                }
                QuillmarkJsonFinal(answer);
            }
        });
    }
    for (auto& poster : posters) poster.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_GT(posted.load(), 0);
    EXPECT_EQ(collected.load(), posted.load());
    EXPECT_EQ(loop.ran.load(), posted.load());
    EXPECT_FALSE(isMainThreadCallPending());
    // Every heartbeat was counted before the result it belongs to was taken.
    EXPECT_EQ(getHeartBeats(), 0);
}

}  // namespace

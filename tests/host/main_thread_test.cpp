// The main-thread queue under concurrent requests: every posted call runs
// once on the "main" thread, calls of different sessions run in turn in
// arrival order, each result goes to its own session once, and a released
// session's result is dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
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
    // Stops the loop; the calls it ran, each counted once it returned.
    int finish() {
        stop.store(true);
        if (thread.joinable()) thread.join();
        return ran.load();
    }
    ~MainLoop() { finish(); }
};

// A call the dispatcher answers at once: an unknown session, so 61001.
QuillmarkJsonMap* requestMap(const std::string& sessionId) {
    return getQuillmarkJsonMap(
        ("{\"SessionId\":\"" + sessionId + "\",\"FunctionName\":\"Sign\"}").c_str());
}

std::string resultOf(QuillmarkJsonMap* map) {
    if (map == nullptr) return "(none)";
    auto value = Quillmark::to_c_unique(getQuillmarkJsonCharType(map, "result"));
    return value ? value.get() : "(no result)";
}

// Posts or asks for sessionId's call and waits for the reply.
std::string ask(const std::string& sessionId, const char* origin = "https://page.example") {
    auto answered = std::make_shared<std::promise<std::string>>();
    auto answer = answered->get_future();
    handOffMainThreadCall(requestMap(sessionId), origin, [answered](QuillmarkJsonMap* map) {
        answered->set_value(resultOf(map));
        QuillmarkJsonFinal(map);
    });
    return answer.get();
}

TEST(MainThreadQueue, PosterCollectsItsOwnResult) {
    MainLoop loop;
    EXPECT_EQ(ask("A_SID"), "61001");
    EXPECT_EQ(getHeartBeats(), 0);
    EXPECT_FALSE(isMainThreadCallPending());
}

TEST(MainThreadQueue, SessionsRunInTurnAndEachCollectsItsOwnResultOnce) {
    constexpr int kSessions = 6;
    constexpr int kRounds = 10;
    std::atomic<int> unexpected{0};
    int ran = 0;
    {
        MainLoop loop;
        std::vector<std::thread> pages;
        for (int s = 0; s < kSessions; ++s) {
            pages.emplace_back([&, s] {
                for (int round = 0; round < kRounds; ++round) {
                    if (ask("S" + std::to_string(s) + "_SID") != "61001") unexpected.fetch_add(1);
                }
            });
        }
        for (auto& page : pages) page.join();
        ran = loop.finish();
    }
    EXPECT_EQ(unexpected.load(), 0);
    // One call per request: a collected result never answers a second time.
    EXPECT_EQ(ran, kSessions * kRounds);
    EXPECT_FALSE(isMainThreadCallPending());
    EXPECT_EQ(getHeartBeats(), 0);
}

TEST(MainThreadQueue, AResultWaitsForItsSessionAndGoesWithIt) {
    // No main loop yet: the call stays queued; another origin asking for the
    // same session joins it and does not start a second call.
    auto first = std::async(std::launch::async, [] { return ask("KEEP_SID"); });
    while (!isMainThreadCallPending()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto other =
        std::async(std::launch::async, [] { return ask("KEEP_SID", "https://other.example"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        MainLoop loop;
        EXPECT_EQ(first.get(), "61001");
        EXPECT_EQ(other.get(), "heartbeat");
        EXPECT_EQ(loop.finish(), 1);
    }
    // A queued call of a released session never runs; its request gets a heartbeat.
    auto dropped = std::async(std::launch::async, [] { return ask("GONE_SID"); });
    while (!isMainThreadCallPending()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    dropMainThreadCalls("GONE_SID");
    EXPECT_EQ(dropped.get(), "heartbeat");
    EXPECT_FALSE(isMainThreadCallPending());
}

}  // namespace

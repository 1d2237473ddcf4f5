// Dispatches from several threads at once, and a shutdown started on one
// thread while another dispatches: one of them uses the adapters at a time.
#include <chrono>
#include <thread>

#include "session/session_test_support.h"

using namespace sessiontest;

TEST_F(SessionTest, DispatchesFromTwoThreadsNeverOverlap) {
    setenv("QUILLMARK_TEST_ADAPTER_DELAY_MS", "5", 1);
    const std::string ids[2] = {openSession(), openSession()};
    clearCalls();

    auto worker = [](const std::string& id, int* correct) {
        for (int i = 0; i < 10; ++i) {
            Answer answer(call({{"SessionId", id}, {"FunctionName", "Sign"}}));
            if (answer.result() == "map:Sign") ++*correct;
        }
    };
    int correct[2] = {0, 0};
    std::thread first(worker, ids[0], &correct[0]);
    std::thread second(worker, ids[1], &correct[1]);
    first.join();
    second.join();
    EXPECT_EQ(correct[0], 10);
    EXPECT_EQ(correct[1], 10);

    // Every call into an adapter ends before the next one starts.
    std::vector<Call> pageCalls;
    for (const Call& seen : calls()) {
        if (seen.kind == "enter" || seen.kind == "leave") pageCalls.push_back(seen);
    }
    ASSERT_EQ(pageCalls.size(), 40u);
    for (std::size_t i = 0; i < pageCalls.size(); i += 2) {
        EXPECT_EQ(pageCalls[i].kind, "enter") << i;
        EXPECT_EQ(pageCalls[i + 1].kind, "leave") << i;
        EXPECT_EQ(pageCalls[i].image, pageCalls[i + 1].image) << i;
    }
}

TEST_F(SessionTest, ShutdownOnAnotherThreadWaitsForTheRunningDispatch) {
    const std::string id = openSession();
    clearCalls();
    setenv("QUILLMARK_TEST_ADAPTER_DELAY_MS", "200", 1);

    std::string result;
    std::thread listener([&] {
        Answer answer(call({{"SessionId", id}, {"FunctionName", "Sign"}}));
        result = answer.result();
    });
    // Wait until the adapter is inside the call, then shut down from here.
    for (int i = 0; i < 5000 && calls().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    QuillmarkSession_Final();
    listener.join();

    EXPECT_EQ(result, "map:Sign");
    std::vector<std::string> order;
    for (const Call& seen : calls()) order.push_back(seen.kind + " " + seen.text);
    EXPECT_EQ(order, (std::vector<std::string>{"map Sign", "enter Sign", "leave Sign",
                                               "map Quillmark_Release"}));
    EXPECT_EQ(occupiedSlots(), 0);
}

// Several threads store and read at once, as the listener threads do. Each
// thread owns a channel readable only by its own origin; every answer must be
// that thread's latest value or "", never another thread's, so a check that
// interleaved with another one's allow-list would show.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "value/QuillmarkValue.h"
#include "value/value_test_support.h"

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 150;

TEST(ValueStoreConcurrency, ThreadsStoreAndReadWithoutMixingUp) {
    QuillmarkValue_init();
    ASSERT_EQ(QuillmarkValue_set_value("shared", "*", 0, "everyone", "https://setup.example"),
              kQuillmarkResultOk);

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    std::string console = valuetest::captureStdout([&] {
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t, &failures] {
                const std::string host = "t" + std::to_string(t) + ".example";
                const std::string own = "https://" + host;
                const std::string other =
                    "https://t" + std::to_string((t + 1) % kThreads) + ".example";
                const std::string channel = "Chan" + std::to_string(t);
                for (int round = 0; round < kRounds; ++round) {
                    const std::string value = host + "#" + std::to_string(round);
                    if (QuillmarkValue_set_value(channel.c_str(), host.c_str(), 5, value.c_str(),
                                                 own.c_str()) != kQuillmarkResultOk) {
                        ++failures;
                    }
                    if (valuetest::answerText(
                            QuillmarkValue_get_value(channel.c_str(), own.c_str())) != value) {
                        ++failures;
                    }
                    if (!valuetest::answerText(
                             QuillmarkValue_get_value(channel.c_str(), other.c_str()))
                             .empty()) {
                        ++failures;
                    }
                    if (valuetest::answerText(QuillmarkValue_get_value("SHARED", own.c_str())) !=
                        "everyone") {
                        ++failures;
                    }
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
    });
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(console.empty());
}

}  // namespace

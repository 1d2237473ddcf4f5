// Dispatches from several threads at once: each loaded adapter library runs
// one call at a time while different sessions run side by side; a call that
// hangs holds up nothing but its own session; a release under a running call
// waits for it, and a shutdown waits for it only so long.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "session/session_test_support.h"

using namespace sessiontest;

namespace {

// A page call that hangs in the adapter until the gate file goes.
class GatedTest : public SessionTest {
protected:
    std::string gate;

    void SetUp() override {
        SessionTest::SetUp();
        gate = root + "/gate";
        std::ofstream(gate).put('x');
        setenv("QUILLMARK_TEST_ADAPTER_GATE", gate.c_str(), 1);
    }
    void TearDown() override {
        openGate();
        SessionTest::TearDown();
        unsetenv("QUILLMARK_TEST_ADAPTER_GATE");
    }
    void openGate() const { std::remove(gate.c_str()); }

    // Starts a "WaitAtGate" call on session id on its own thread and returns
    // once the adapter is inside it; the future gives the call's result.
    std::future<std::string> hangingCall(const std::string& id) const {
        const std::size_t before = entered();
        auto result = std::async(std::launch::async, [id] {
            Answer answer(call({{"SessionId", id}, {"FunctionName", "WaitAtGate"}}));
            return answer.result();
        });
        for (int i = 0; i < 5000 && entered() == before; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_GT(entered(), before);
        return result;
    }
    std::size_t entered() const {
        std::size_t count = 0;
        for (const Call& seen : calls()) count += seen.kind == "enter" && seen.text == "WaitAtGate";
        return count;
    }
    std::size_t releaseCalls() const {
        std::size_t count = 0;
        for (const Call& seen : calls()) count += seen.text == "Quillmark_Release";
        return count;
    }
};

}  // namespace

TEST_F(SessionTest, EachLibraryRunsOneCallAtATimeWhileSessionsRunSideBySide) {
    setenv("QUILLMARK_TEST_ADAPTER_DELAY_MS", "5", 1);
    // Each session with its own copy; then, with a copy folder others could
    // write in, both sessions on the one installed file and its globals.
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "sharing the installed file" : "own copies");
        if (shared) {
            ASSERT_EQ(chmod(copy.c_str(), 0770), 0);
        }
        const std::string ids[2] = {openSession(), openSession()};
        for (const std::string& id : ids) {
            EXPECT_EQ(adapterPathOf(slotOf(id)) == installedPath(), shared);
        }
        clearCalls();

        // Two threads per session: the calls of one session contend for its library.
        std::atomic<int> correct{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, id = ids[t % 2]] {
                for (int i = 0; i < 10; ++i) {
                    Answer answer(call({{"SessionId", id}, {"FunctionName", "Sign"}}));
                    if (answer.result() == "map:Sign") correct.fetch_add(1);
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(correct.load(), 40);

        // Per loaded file, every call ends before the next one starts.
        std::map<std::string, std::string> open;
        std::set<std::string> images;
        std::size_t pageCalls = 0;
        for (const Call& seen : calls()) {
            if (seen.kind == "enter") {
                EXPECT_EQ(open[seen.image], "") << "two calls at once in " << seen.image;
                open[seen.image] = seen.text;
                images.insert(seen.image);
                ++pageCalls;
            } else if (seen.kind == "leave") {
                EXPECT_EQ(open[seen.image], seen.text);
                open[seen.image] = "";
            }
        }
        EXPECT_EQ(pageCalls, 40u);
        EXPECT_EQ(images.size(), shared ? 1u : 2u);
        QuillmarkSession_Final();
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
    EXPECT_EQ(QuillmarkSession_Final(), "");
    listener.join();

    EXPECT_EQ(result, "map:Sign");
    std::vector<std::string> order;
    for (const Call& seen : calls()) order.push_back(seen.kind + " " + seen.text);
    EXPECT_EQ(order, (std::vector<std::string>{"map Sign", "enter Sign", "leave Sign",
                                               "map Quillmark_Release"}));
    EXPECT_EQ(occupiedSlots(), 0);
}

TEST_F(GatedTest, AHangingCallHoldsUpOnlyItsOwnSession) {
    const std::string hung = openSession();
    const std::string other = openSession();
    clearCalls();
    auto pending = hangingCall(hung);

    // The other session's calls, the built-ins of the hung session, the value
    // store and a new session all answer while the call hangs.
    EXPECT_EQ(Answer(call({{"SessionId", other}, {"FunctionName", "Sign"}})).result(), "map:Sign");
    EXPECT_EQ(Answer(call({{"SessionId", hung}, {"FunctionName", "Echo"}})).result(), "0");
    EXPECT_EQ(Answer(call({{"SessionId", hung},
                           {"FunctionName", "setQuillmarkValue"},
                           {"channel", "c"},
                           {"domain_list", ".example.com;"},
                           {"timeout", "5"},
                           {"value", "v"}}))
                  .result(),
              "0");
    EXPECT_EQ(
        Answer(call({{"SessionId", hung}, {"FunctionName", "getQuillmarkValue"}, {"channel", "c"}},
                    "https://www.example.com"))
            .result(),
        "v");
    EXPECT_FALSE(openSession().empty());
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    // A release under the call answers at once; the session is gone for
    // pages, and its adapter is released only after the call ends.
    EXPECT_EQ(Answer(call({{"SessionId", hung}, {"FunctionName", "QuillmarkForceRelease"}})).keys(),
              std::vector<std::string>{});
    EXPECT_EQ(Answer(call({{"SessionId", hung}, {"FunctionName", "Echo"}})).result(), "61001");
    EXPECT_EQ(releaseCalls(), 0u);
    EXPECT_EQ(occupiedSlots(), 3);  // the detached slot is not free yet

    openGate();
    EXPECT_EQ(pending.get(), "map:WaitAtGate");
    EXPECT_EQ(releaseCalls(), 1u);
    std::vector<std::string> tail;
    for (const Call& seen : calls()) tail.push_back(seen.kind + " " + seen.text);
    ASSERT_GE(tail.size(), 2u);
    EXPECT_EQ(tail[tail.size() - 2], "leave WaitAtGate");
    EXPECT_EQ(tail.back(), "map Quillmark_Release");
    EXPECT_EQ(occupiedSlots(), 2);
}

TEST_F(GatedTest, AFullTableEvictsTheOldestIdleSessionAndRefusesWhenAllAreBusy) {
    std::vector<std::string> ids;
    for (int i = 0; i < kQuillmarkSessionCount; ++i) {
        // Eight origins, four sessions each: no origin reaches its share.
        const std::string origin = "https://o" + std::to_string(i % 8) + ".example";
        ids.push_back(openSession({}, origin.c_str()));
    }
    clearCalls();
    auto oldest = hangingCall(ids[0]);

    // The oldest is busy: the second oldest goes.
    const std::string fresh = openSession();
    EXPECT_FALSE(fresh.empty());
    EXPECT_EQ(Answer(call({{"SessionId", ids[1]}, {"FunctionName", "Echo"}})).result(), "61001");
    EXPECT_EQ(Answer(call({{"SessionId", ids[0]}, {"FunctionName", "Echo"}})).result(), "0");

    // Every session busy: the new one is refused, nothing is released.
    std::vector<std::future<std::string>> pending;
    for (int i = 2; i < kQuillmarkSessionCount; ++i) pending.push_back(hangingCall(ids[i]));
    pending.push_back(hangingCall(fresh));
    const std::size_t released = releaseCalls();
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    Answer refused(call(echoOnCardSign()));
    std::fflush(stdout);
    const std::string out = captureEnd();
    EXPECT_EQ(refused.result(), "61908");
    EXPECT_EQ(refused.sessionId(), "");
    EXPECT_NE(lineWith(out, "Every session is running a call, new session refused: "), "");
    EXPECT_EQ(releaseCalls(), released);
    EXPECT_EQ(occupiedSlots(), kQuillmarkSessionCount);

    openGate();
    EXPECT_EQ(oldest.get(), "map:WaitAtGate");
    for (auto& call : pending) EXPECT_EQ(call.get(), "map:WaitAtGate");
}

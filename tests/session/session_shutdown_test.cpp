// A shutdown while an adapter call hangs: the idle sessions are released,
// the hung one is waited for only so long, named, and never released. Its own
// binary: the abandoned slot stays taken for the rest of the process.
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "session/session_test_support.h"

using namespace sessiontest;

TEST_F(SessionTest, ShutdownReleasesIdleSessionsAndLeavesAHungCallNamed) {
    const std::string gate = root + "/gate";
    std::ofstream(gate).put('x');
    setenv("QUILLMARK_TEST_ADAPTER_GATE", gate.c_str(), 1);
    const std::string idle = openSession();
    const std::string hung = openSession();
    clearCalls();
    auto pending = std::async(std::launch::async, [hung] {
        return Answer(call({{"SessionId", hung}, {"FunctionName", "WaitAtGate"}})).result();
    });
    for (int i = 0; i < 5000 && calls().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::fflush(stdout);
    testing::internal::CaptureStdout();
    EXPECT_EQ(QuillmarkSession_Final(300), hung);
    std::fflush(stdout);
    const std::string out = captureEnd();
    // One release: the idle session's.
    const std::string released = lineWith(out, "Release Session id: ");
    EXPECT_NE(released.find(idle), std::string::npos) << out;
    EXPECT_EQ(out.find("Release Session id: ", out.find(released) + released.size()),
              std::string::npos);
    EXPECT_NE(lineWith(out, "Sessions left with a running call: ").find(hung), std::string::npos);

    // The call ends later: its session is still not released.
    std::remove(gate.c_str());
    EXPECT_EQ(pending.get(), "map:WaitAtGate");
    std::size_t releases = 0;
    for (const Call& seen : calls()) releases += seen.text == "Quillmark_Release";
    EXPECT_EQ(releases, 1u);
    unsetenv("QUILLMARK_TEST_ADAPTER_GATE");
}

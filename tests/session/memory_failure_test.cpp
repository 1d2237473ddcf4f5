// Memory running out in the middle of a dispatch. This binary's operator new
// fails the n-th allocation of the calling thread once it is armed, for every
// n in turn, so each text the dispatcher makes is the one that fails once:
// the dispatch must never throw, must leave no half-opened session and no
// pin behind, and the table must work normally afterwards.
#include <cstdlib>
#include <new>

#include "session/session_test_support.h"

namespace {

// Allocations of this thread still to succeed before one fails; -1 for none.
thread_local long allocationsBeforeFailure = -1;

void* allocate(std::size_t size) {
    if (allocationsBeforeFailure == 0) {
        allocationsBeforeFailure = -1;
        throw std::bad_alloc();
    }
    if (allocationsBeforeFailure > 0) --allocationsBeforeFailure;
    if (void* block = std::malloc(size != 0 ? size : 1)) return block;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

using namespace sessiontest;

namespace {

class MemoryFailureTest : public SessionTest {
protected:
    // Dispatches params once with the first allocation failing, once with
    // the second, and so on until one run needs no failure; check sees each
    // answer and whether an allocation failed in its run. The count of runs
    // in which one failed.
    static long dispatchFailingEachAllocation(
        const Params& params, const std::function<void(const Answer&, bool failed)>& check) {
        QuillmarkJsonMapHandle request(getQuillmarkJsonMap(jsonOf(params).c_str()));
        EXPECT_NE(request, nullptr);
        if (!request) return 0;
        const std::string origin = kOrigin;
        for (long n = 0;; ++n) {
            allocationsBeforeFailure = n;
            QuillmarkJsonMap* answer = QuillmarkSession_Process(0, request.get(), origin);
            const bool failed = allocationsBeforeFailure == -1;
            allocationsBeforeFailure = -1;
            SCOPED_TRACE("allocation " + std::to_string(n));
            check(Answer(answer), failed);
            if (!failed) return n;
        }
    }
};

TEST_F(MemoryFailureTest, OpeningASessionLeavesNoHalfOpenedSession) {
    const long failures = dispatchFailingEachAllocation(
        {{"FunctionName", "Echo"}, {"PathID", kCardSignPathId}, {"minServerVersion", "1.0.0.0"}},
        [](const Answer& answer, bool failed) {
            const bool opened = answer.result() == "0" && !answer.sessionId().empty();
            EXPECT_TRUE(failed || opened);
            // A session is in the table exactly when the answer says it opened.
            EXPECT_EQ(occupiedSlots(), opened ? 1 : 0);
            // No pin is left: the release does not wait for anything.
            EXPECT_EQ(QuillmarkSession_Final(100), "");
            EXPECT_EQ(occupiedSlots(), 0);
        });
    EXPECT_GT(failures, 10);
}

TEST_F(MemoryFailureTest, AFailedCallLeavesTheSessionUsable) {
    const std::string id = openSession();
    ASSERT_FALSE(id.empty());
    // A name longer than a string keeps in place, so the call's texts are
    // heap blocks too.
    const std::string name = "AFunctionNameTooLongForAShortString";
    const long failures = dispatchFailingEachAllocation(
        {{"SessionId", id}, {"FunctionName", name}}, [&](const Answer& answer, bool failed) {
            if (!failed) {
                EXPECT_EQ(answer.result(), "map:" + name);
                return;
            }
            // The session is still there and still answers.
            const Answer echo(call({{"SessionId", id}, {"FunctionName", "Echo"}}));
            EXPECT_EQ(echo.result(), "0");
        });
    EXPECT_GT(failures, 1);
    EXPECT_EQ(QuillmarkSession_Final(100), "");
}

}  // namespace

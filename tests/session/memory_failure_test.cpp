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
    // Runs the request with the n-th allocation failing; false when the
    // request made fewer than n + 1 allocations (nothing failed).
    static bool dispatchFailingAt(long n, QuillmarkJsonMap* request, const std::string& origin,
                                  QuillmarkJsonMap** answer) {
        allocationsBeforeFailure = n;
        *answer = QuillmarkSession_Process(0, request, origin);
        const bool failed = allocationsBeforeFailure == -1;
        allocationsBeforeFailure = -1;
        return failed;
    }
};

TEST_F(MemoryFailureTest, OpeningASessionLeavesNoHalfOpenedSession) {
    const Params open{
        {"FunctionName", "Echo"}, {"PathID", kCardSignPathId}, {"minServerVersion", "1.0.0.0"}};
    QuillmarkJsonMapHandle request(getQuillmarkJsonMap(jsonOf(open).c_str()));
    ASSERT_NE(request, nullptr);
    const std::string origin = kOrigin;
    long failures = 0;
    for (long n = 0;; ++n) {
        QuillmarkJsonMap* raw = nullptr;
        const bool failed = dispatchFailingAt(n, request.get(), origin, &raw);
        const Answer answer(raw);
        const bool opened = answer.result() == "0" && !answer.sessionId().empty();
        SCOPED_TRACE("allocation " + std::to_string(n));
        // A session is in the table exactly when the answer says it opened.
        EXPECT_EQ(occupiedSlots(), opened ? 1 : 0);
        // No pin is left: the release does not wait for anything.
        EXPECT_EQ(QuillmarkSession_Final(100), "");
        EXPECT_EQ(occupiedSlots(), 0);
        if (!failed) {
            EXPECT_TRUE(opened);
            break;
        }
        ++failures;
    }
    EXPECT_GT(failures, 10);
}

TEST_F(MemoryFailureTest, AFailedCallLeavesTheSessionUsable) {
    const std::string id = openSession();
    ASSERT_FALSE(id.empty());
    // A name longer than a string keeps in place, so the call's texts are
    // heap blocks too.
    const std::string name = "AFunctionNameTooLongForAShortString";
    QuillmarkJsonMapHandle request(
        getQuillmarkJsonMap(jsonOf({{"SessionId", id}, {"FunctionName", name}}).c_str()));
    ASSERT_NE(request, nullptr);
    const std::string origin = kOrigin;
    long failures = 0;
    for (long n = 0;; ++n) {
        QuillmarkJsonMap* raw = nullptr;
        const bool failed = dispatchFailingAt(n, request.get(), origin, &raw);
        const Answer answer(raw);
        SCOPED_TRACE("allocation " + std::to_string(n));
        if (!failed) {
            EXPECT_EQ(answer.result(), "map:" + name);
            break;
        }
        ++failures;
        // The session is still there and still answers.
        const Answer echo(call({{"SessionId", id}, {"FunctionName", "Echo"}}));
        ASSERT_EQ(echo.result(), "0");
    }
    EXPECT_GT(failures, 1);
    EXPECT_EQ(QuillmarkSession_Final(100), "");
}

}  // namespace

// Value store under failed allocations: a store or read whose allocation
// fails answers as a memory failure (61020, or no value) instead of throwing
// into the request thread, and a failed replacement leaves no older value
// readable. The binary replaces the global operator new so that allocations
// from a given size on fail: its own binary.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>

#include "value/QuillmarkValue.h"
#include "value/value_test_support.h"

namespace {

// Allocations of at least this many bytes fail.
std::atomic<std::size_t> failFrom{std::numeric_limits<std::size_t>::max()};

}  // namespace

void* operator new(std::size_t size) {
    if (size >= failFrom.load()) throw std::bad_alloc();
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}
namespace {
// Out of line: the compiler would otherwise see free() on a block from new.
[[gnu::noinline]] void release(void* block) noexcept { std::free(block); }
}  // namespace
void operator delete(void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }

namespace {

using valuetest::answerText;
using valuetest::captureStdout;

constexpr const char* kPage = "https://page.example";

TEST(ValueStoreMemory, FailedAllocationsAnswerAsMemoryFailures) {
    QuillmarkValue_init();
    ASSERT_EQ(QuillmarkValue_set_value("c", "*", 0, "old", kPage), kQuillmarkResultOk);
    const std::string large(40000, 'v');
    ASSERT_EQ(QuillmarkValue_set_value("big", "*", 0, large.c_str(), kPage), kQuillmarkResultOk);

    failFrom = 32 * 1024;
    int code = 0;
    std::string out =
        captureStdout([&] { code = QuillmarkValue_set_value("c", "*", 0, large.c_str(), kPage); });
    EXPECT_EQ(code, kQuillmarkValueEncryptError);
    EXPECT_NE(out.find("Memory allocate fail at file: "), std::string::npos) << out;

    std::string answer;
    out = captureStdout([&] { answer = answerText(QuillmarkValue_get_value("big", kPage)); });
    EXPECT_EQ(answer, "<null>");
    EXPECT_NE(out.find("Memory allocate fail at file: "), std::string::npos) << out;
    failFrom = std::numeric_limits<std::size_t>::max();

    // The failed replacement took the old value with it; the large one reads again.
    captureStdout([&] { answer = answerText(QuillmarkValue_get_value("c", kPage)); });
    EXPECT_EQ(answer, "<null>");
    captureStdout([&] { answer = answerText(QuillmarkValue_get_value("big", kPage)); });
    EXPECT_EQ(answer, large);
}

}  // namespace

// Helpers shared by the value store and allow-list tests: captured standard
// output, an adjustable clock and owned answers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>

#include "util/Tool.h"
#include "util/util_test_support.h"

namespace valuetest {

using utiltest::captureStdout;

// The clock the store reads while a test runs; tests move it instead of sleeping.
inline std::atomic<std::time_t> fakeNow{1709971507};
inline std::time_t fakeClock() { return fakeNow.load(); }

// Takes ownership of a heap answer; "<null>" stands for a null one.
inline std::string answerText(char* answer) {
    auto owned = Quillmark::to_c_unique(answer);
    return owned ? std::string(owned.get()) : std::string("<null>");
}

}  // namespace valuetest

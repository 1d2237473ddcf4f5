// Helpers shared by the value store and allow-list tests: captured standard
// output, an adjustable clock and owned answers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "util/Memory.h"
#include "util/Tool.h"
#include "util/util_test_support.h"

namespace valuetest {

using utiltest::captureStdout;

// The clock the store reads while a test runs; tests move it instead of sleeping.
inline std::atomic<std::time_t> fakeNow{1709971507};
inline std::time_t fakeClock() { return fakeNow.load(); }

// The answer's text; "<null>" stands for no answer.
inline std::string answerText(const std::optional<Quillmark::SecretString>& answer) {
    return answer ? std::string(*answer) : std::string("<null>");
}

}  // namespace valuetest

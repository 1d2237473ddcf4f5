// Test support: runs parameterised cipher tests once on each AES path of the
// engine (the tables and the processor's AES instructions).
//
// A suite derives its fixture from OnAesPath<Case> and instantiates it over
// ::testing::Combine(ValuesIn(cases), ValuesIn(kAesPaths)), naming the
// instances with aesPathCaseName. SetUp selects the path, or skips the test
// on a processor without the instructions; TearDown restores the path that
// was active before.
#pragma once

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <tuple>

#include "crypto/AesHardware.h"

inline constexpr SK_AesPath kAesPaths[] = {SK_AesPath::Table, SK_AesPath::Hardware};

inline const char* aesPathName(SK_AesPath path) {
    return path == SK_AesPath::Hardware ? "Hardware" : "Table";
}

template <class Case>
class OnAesPath : public ::testing::TestWithParam<std::tuple<Case, SK_AesPath>> {
protected:
    void SetUp() override {
        previous_ = SK_ActiveAesPath();
        if (!SK_SelectAesPath(path())) GTEST_SKIP() << "processor has no AES instructions";
    }
    void TearDown() override { SK_SelectAesPath(previous_); }

    const Case& param() const { return std::get<0>(this->GetParam()); }
    SK_AesPath path() const { return std::get<1>(this->GetParam()); }

private:
    SK_AesPath previous_ = SK_AesPath::Table;
};

// "<case index>_<path>", e.g. "3_Hardware".
template <class Case>
std::string aesPathCaseName(const ::testing::TestParamInfo<std::tuple<Case, SK_AesPath>>& info) {
    return std::to_string(info.index / std::size(kAesPaths)) + "_" +
           aesPathName(std::get<1>(info.param));
}

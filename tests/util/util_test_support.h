// Helpers shared by the util tests: a fixed clock, captured standard output,
// private temporary folders, whole-file reads and writes, and today's local
// date as log file names carry it.
#pragma once

#include "support/temp_folder.h"
#include "util/Tool.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace utiltest {

using testsupport::TempFolder;

// 2024-03-09 08:05:07 UTC.
constexpr std::time_t kFixedNow = 1709971507;
inline std::time_t fixedClock() { return kFixedNow; }
constexpr const char* kFixedStamp = "[2024-03-09 08:05:07]";

// Runs the clock-dependent code in UTC at kFixedNow.
inline void useFixedUtcClock() {
    setenv("TZ", "UTC", 1);
    tzset();
    setCurrentTimeSource(fixedClock);
}

template <class F>
std::string captureStdout(F&& action) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    action();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

inline std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline bool exists(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return in.good();
}

inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline std::vector<std::string> readLines(const std::string& path) {
    return splitLines(readWhole(path));
}

inline std::size_t countOf(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos;
         at = text.find(piece, at + 1)) {
        ++count;
    }
    return count;
}

// Names of the entries of a folder, without "." and "..".
inline std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(path, ignored)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// Local date as eight digits, as the log file names carry it.
inline std::string today() {
    std::time_t now = std::time(nullptr);
    struct tm date {};
    localtime_r(&now, &date);
    char text[48];
    std::snprintf(text, sizeof text, "%04d%02d%02d", date.tm_year + 1900, date.tm_mon + 1,
                  date.tm_mday);
    return text;
}

}  // namespace utiltest

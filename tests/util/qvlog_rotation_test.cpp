// Log file writer: the size limit moves writing on to numbered files. The
// rotation index lives for the whole process, so these tests have their own
// binary; neither test moves the index of the other.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/QVLog.h"
#include "util/util_test_support.h"

namespace {

using utiltest::readLines;
using utiltest::readWhole;
using utiltest::TempFolder;
using utiltest::today;
using utiltest::writeText;

void configure(const TempFolder& dir, const std::string& logFile, const char* maxSize) {
    std::string ini = dir.file("app.ini");
    writeText(ini, "[App]\nLog File=" + logFile + "\nLog MaxSize=" + maxSize + "\nLog Level=5\n");
    qvlog_initialize(nullptr, 0);
    ASSERT_EQ(0, qvlog_init("App", ini.c_str()));
}

TEST(QVLogRotation, SizeLimitMovesToNumberedFiles) {
    TempFolder dir;
    const long limit = 1000;
    configure(dir, dir.file("rot.log"), "1000");
    const int kLines = 40;
    for (int i = 0; i < kLines; ++i) {
        qvlog(5, 0, "line %03d %s", i, std::string(120, 'r').c_str());
    }

    std::vector<std::string> files{dir.file("rot_" + today() + ".log")};
    for (int index = 1;
         utiltest::exists(dir.file("rot_" + today() + "_" + std::to_string(index) + ".log"));
         ++index) {
        files.push_back(dir.file("rot_" + today() + "_" + std::to_string(index) + ".log"));
    }
    ASSERT_GE(files.size(), 3u);
    // Only the dated files and the INI file exist.
    EXPECT_EQ(files.size() + 1, utiltest::listDir(dir.path()).size());

    int next = 0;
    for (std::size_t f = 0; f < files.size(); ++f) {
        SCOPED_TRACE(files[f]);
        std::string text = readWhole(files[f]);
        auto lines = readLines(files[f]);
        ASSERT_FALSE(lines.empty());
        long size = static_cast<long>(text.size());
        long lastLine = static_cast<long>(lines.back().size()) + 1;
        if (f + 1 < files.size()) {
            // Passed the limit with its last line, and only with it.
            EXPECT_GT(size, limit);
            EXPECT_LE(size - lastLine, limit);
        } else {
            EXPECT_LE(size - lastLine, limit);
        }
        for (const std::string& line : lines) {
            if (line.find("Log Enable") != std::string::npos) {
                continue;
            }
            char expected[16];
            std::snprintf(expected, sizeof expected, "line %03d ", next++);
            EXPECT_NE(std::string::npos, line.find(expected)) << line;
        }
    }
    EXPECT_EQ(kLines, next);
}

TEST(QVLogRotation, NameWithoutDotKeepsOneFile) {
    TempFolder dir;
    configure(dir, dir.file("plain"), "100");
    for (int i = 0; i < 20; ++i) {
        qvlog(5, 0, "line %d %s", i, std::string(80, 'p').c_str());
    }
    EXPECT_EQ(21u, readLines(dir.file("plain_" + today())).size());
    EXPECT_EQ(2u, utiltest::listDir(dir.path()).size());
    qvlog_initialize(nullptr, 0);
}

}  // namespace

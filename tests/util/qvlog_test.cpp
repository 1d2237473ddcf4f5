// Log file writer: configuration from an INI file, dated file names, the line
// format, the level filter and whole lines under concurrent writers.
// The log configuration is process-wide; every test starts by switching it
// off, and no test here sets a size limit, so the rotation index stays 0.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>
#include <cctype>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "util/QVLog.h"
#include "util/util_test_support.h"

namespace {

using utiltest::readLines;
using utiltest::TempFolder;
using utiltest::today;
using utiltest::writeText;

// Drives the logger through its public calls and reads the written files back from a temporary
// folder. Tests turn logging on either with qvlog_init and an INI file, which writes a "Log
// Enable" line first, or with qvlog_initialize, which writes none, so expected line counts differ
// by one between the two ways. parseLine then splits each line so that its fields can be compared
// one by one. While a configuration is active a further qvlog_init is refused, which is why the
// fixture switches the log off before and after each test.
class QVLogTest : public ::testing::Test {
protected:
    void SetUp() override { qvlog_initialize(nullptr, 0); }
    void TearDown() override { qvlog_initialize(nullptr, 0); }

    // An INI file with the section "App" holding the given lines.
    std::string writeIni(const std::string& entries) {
        std::string path = dir_.file("app.ini");
        writeText(path, "[App]\n" + entries);
        return path;
    }

    TempFolder dir_;
};

// Log lines carry just the last five digits of an id, zero-padded: 1234567 becomes "34567" and 42
// becomes "00042". Expected ids must pass through here before they are compared with a parsed
// field.
std::string fiveDigits(uint64_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%05lu", static_cast<unsigned long>(value % 100000));
    return text;
}

// One log line taken apart: time stamp, level name, process and thread
// numbers and the message. ok is false when the line has another shape.
struct LogLine {
    bool ok = false;
    std::string name;
    std::string process;
    std::string thread;
    std::string message;
};

// In the mask, 'd' stands for any decimal digit and every other character for itself, so a literal
// 'd' cannot be asked for. The length check keeps mask[i] in range.
bool matchesMask(const std::string& text, const char* mask) {
    if (text.size() != std::strlen(mask)) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        // isdigit is undefined for negative values, which a plain char above 127 can be.
        bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        if (mask[i] == 'd' ? !digit : text[i] != mask[i]) {
            return false;
        }
    }
    return true;
}

// Reads from left to right with at as the cursor and returns with ok still false at the first
// mismatch. The name keeps its brackets and padding, as in "[WARN ]".
LogLine parseLine(const std::string& line) {
    LogLine parsed;
    // "2024-03-09 08:05:07.123 [WARN ] [12345-00007] message"
    if (line.size() < 24 || !matchesMask(line.substr(0, 24), "dddd-dd-dd dd:dd:dd.ddd ")) {
        return parsed;
    }
    std::size_t at = 24;
    // A name is seven characters wide, so its closing bracket is at offset 6. Lines of levels
    // without a name have a space here instead; at then stays at 24 and the name stays empty,
    // which is not an error.
    if (line.size() >= 32 && line[at] == '[' && line[at + 6] == ']') {
        parsed.name = line.substr(at, 7);
        at += 7;
    }
    // One space and the 14 masked characters make the 15 checked here. After a name at is 31, so
    // the process digits start at 33, the thread digits at 39 and the message at 46.
    if (line.size() < at + 15 || line[at] != ' ' ||
        !matchesMask(line.substr(at + 1, 14), "[ddddd-ddddd] ")) {
        return parsed;
    }
    parsed.process = line.substr(at + 2, 5);
    parsed.thread = line.substr(at + 8, 5);
    parsed.message = line.substr(at + 15);
    parsed.ok = true;
    return parsed;
}

uint64_t systemThreadId() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

TEST_F(QVLogTest, LevelFiveWritesDatedFileWithLineFormat) {
    std::string ini = writeIni("Log File=" + dir_.file("app.log") + "\nLog Level=5\n");
    ASSERT_EQ(0, qvlog_init("App", ini.c_str()));
    EXPECT_EQ(0, qvlog(5, 0, "[VALTHERONQuillmark][Normal] Log state: %s", "Enable"));
    EXPECT_EQ(0, qvlog(3, 0, "warn %d%%", 7));

    // A second configuration is refused and keeps the first settings.
    writeText(ini, "[App]\nLog File=" + dir_.file("other.log") + "\nLog Level=1\n");
    EXPECT_EQ(-1, qvlog_init("App", ini.c_str()));
    // Accepted at level 5 although the rewritten INI says 1, so the first level is still in force.
    EXPECT_EQ(0, qvlog(5, 0, "still here"));

    auto lines = readLines(dir_.file("app_" + today() + ".log"));
    // The enable line plus three messages; the refused qvlog_init adds no line.
    ASSERT_EQ(4u, lines.size());
    const struct {
        const char* name;
        std::string message;
    } expected[] = {
        {"[DEBUG]", "Log Enable '" + ini + "'"},
        {"[DEBUG]", "[VALTHERONQuillmark][Normal] Log state: Enable"},
        {"[WARN ]", "warn 7%"},
        {"[DEBUG]", "still here"},
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        LogLine parsed = parseLine(lines[i]);
        ASSERT_TRUE(parsed.ok);
        EXPECT_EQ(expected[i].name, parsed.name);
        EXPECT_EQ(fiveDigits(GetCurrentProcessId()), parsed.process);
        EXPECT_EQ(fiveDigits(systemThreadId()), parsed.thread);
        EXPECT_EQ(expected[i].message, parsed.message);
    }
    EXPECT_FALSE(utiltest::exists(dir_.file("other_" + today() + ".log")));
}

TEST_F(QVLogTest, LevelFourKeepsOnlyEnableLine) {
    std::string ini = writeIni("Log File=" + dir_.file("app.log") + "\nLog Level=4\n");
    ASSERT_EQ(0, qvlog_init("App", ini.c_str()));
    EXPECT_EQ(-2, qvlog(5, 0, "console line"));
    auto lines = readLines(dir_.file("app_" + today() + ".log"));
    ASSERT_EQ(1u, lines.size());
    // The enable line is written at the configured level: [INFO ] for 4 here, [DEBUG] for 5 in the
    // test above.
    EXPECT_NE(std::string::npos, lines[0].find(" [INFO ] ")) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find("Log Enable '" + ini + "'")) << lines[0];
}

TEST_F(QVLogTest, MissingSettingsLeaveLogOff) {
    const struct {
        const char* name;
        bool writeFile;
        std::string content;
        int code;
    } cases[] = {
        {"no INI file", false, "", 101},
        {"no section", true, "[Other]\nLog Level=5\n", 102},
        {"no level", true, "[App]\nLog File=x.log\n", 103},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        std::string ini = dir.file("app.ini");
        if (c.writeFile) {
            writeText(ini, c.content);
        }
        EXPECT_EQ(c.code, qvlog_init("App", ini.c_str()));
        EXPECT_EQ(-2, qvlog(5, 0, "dropped"));
        // Level 0 is not above the level 0 set in SetUp, so the refusal comes from the log being
        // off and not from the level filter.
        EXPECT_EQ(-2, qvlog(0, 0, "dropped"));
        EXPECT_EQ(c.writeFile ? 1u : 0u, utiltest::listDir(dir.path()).size());
    }
}

// A configured level of 9 lets levels without a name reach the writer. The filter is an upper
// bound only: -3 and 9 are written, 10 is refused with -2.
TEST_F(QVLogTest, LevelNamesIncludingOutOfTable) {
    const std::string file = dir_.file("levels.log");
    qvlog_initialize(file.c_str(), 9);
    const struct {
        int level;
        const char* name;
    } cases[] = {{-3, ""},       {0, ""},        {1, "[FATAL]"}, {2, "[ERROR]"}, {3, "[WARN ]"},
                 {4, "[INFO ]"}, {5, "[DEBUG]"}, {6, ""},        {9, ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(0, qvlog(c.level, 0, "level %d", c.level));
    }
    EXPECT_EQ(-2, qvlog(10, 0, "above"));
    auto lines = readLines(dir_.file("levels_" + today() + ".log"));
    ASSERT_EQ(sizeof cases / sizeof cases[0], lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        LogLine parsed = parseLine(lines[i]);
        ASSERT_TRUE(parsed.ok);
        EXPECT_EQ(cases[i].name, parsed.name);
        EXPECT_EQ("level " + std::to_string(cases[i].level), parsed.message);
    }
}

// The date goes in before the last dot of the whole path, not of the file name alone, so
// "sub.d/name" turns into a path in another folder. Without a dot it is appended.
TEST_F(QVLogTest, FileNames) {
    const std::string date = today();
    const struct {
        std::string configured;
        std::string written;
    } cases[] = {
        {dir_.file("plain"), dir_.file("plain_" + date)},
        {dir_.file("a.b.log"), dir_.file("a.b_" + date + ".log")},
        {dir_.file("sub.d/name"), dir_.file("sub_" + date + ".d/name")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        // No switching off between rounds: unlike qvlog_init, this call replaces active settings.
        qvlog_initialize(c.configured.c_str(), 5);
        EXPECT_EQ(0, qvlog(5, 0, "x"));
    }
    // The folder of the last name does not exist: that line is lost quietly.
    EXPECT_EQ(2u, utiltest::listDir(dir_.path()).size());
    EXPECT_EQ(1u, readLines(cases[0].written).size());
    EXPECT_EQ(1u, readLines(cases[1].written).size());
}

TEST_F(QVLogTest, DefaultFileInWorkingDirectoryAndNothingWhileOff) {
    char previous[4096];
    ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
    // The default log name has no folder that POSIX recognises, so the working directory decides
    // where the file lands; moving here keeps it inside the temporary folder.
    ASSERT_EQ(0, chdir(dir_.path().c_str()));

    // Unconfigured: not even a level-0 line creates a file.
    EXPECT_EQ(-2, qvlog(0, 0, "off"));
    EXPECT_TRUE(utiltest::listDir(".").empty());

    writeText("app.ini", "[App]\nLog Level=5\n");
    EXPECT_EQ(0, qvlog_init("App", dir_.file("app.ini").c_str()));
    // Colon and backslash are ordinary characters in a POSIX file name, so this is one file in the
    // current folder.
    auto lines = readLines("C:\\QVLog_" + today() + ".log");
    EXPECT_EQ(1u, lines.size());

    // Must be reached before dir_ is removed, or later tests would run in a deleted folder. The
    // checks since the first chdir are therefore EXPECT, which carries on after a failure, and not
    // ASSERT.
    ASSERT_EQ(0, chdir(previous));
}

TEST_F(QVLogTest, SizeLimitOfZeroOrLessNeverRotates) {
    // The empty string stands for an INI file without the setting.
    for (const char* limit : {"", "Log MaxSize=0\n", "Log MaxSize=-5\n"}) {
        SCOPED_TRACE(limit);
        TempFolder dir;
        std::string ini = dir.file("app.ini");
        writeText(ini, "[App]\nLog File=" + dir.file("app.log") + "\nLog Level=5\n" + limit);
        // Needed in each round, since qvlog_init refuses to replace the configuration of the round
        // before.
        qvlog_initialize(nullptr, 0);
        ASSERT_EQ(0, qvlog_init("App", ini.c_str()));
        for (int i = 0; i < 50; ++i) {
            qvlog(5, 0, "%s", std::string(100, 'z').c_str());
        }
        // The enable line plus 50 messages, all in the file without an index.
        EXPECT_EQ(51u, readLines(dir.file("app_" + today() + ".log")).size());
        EXPECT_EQ(2u, utiltest::listDir(dir.path()).size());
    }
}

TEST_F(QVLogTest, DumpWritesUpperCaseHex) {
    const std::string file = dir_.file("dump.log");
    qvlog_initialize(file.c_str(), 5);
    const unsigned char bytes[] = {0x00, 0xab, 0xff};
    EXPECT_EQ(0, qvlog_dump(5, "src.cpp", 12, "fn", "title", bytes, 3));
    // A null buffer is accepted: the given length is still printed, with no hex digits after it.
    EXPECT_EQ(0, qvlog_dump(5, "src.cpp", 13, "fn", "title", nullptr, 4));
    auto lines = readLines(dir_.file("dump_" + today() + ".log"));
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(
        "src.cpp 12 fn title 3 00ABFF",
        lines[0].substr(lines[0].size() - std::string("src.cpp 12 fn title 3 00ABFF").size()));
    // Compares just the last 11 characters, the length of "fn title 4 ", because the time stamp
    // and ids before them vary.
    EXPECT_EQ("fn title 4 ", lines[1].substr(lines[1].size() - 11));
}

TEST_F(QVLogTest, ConcurrentLinesStayWhole) {
    const std::string file = dir_.file("threads.log");
    qvlog_initialize(file.c_str(), 5);
    const int kThreads = 4;
    const int kLines = 200;
    const std::string body(300, 'q');
    std::vector<std::thread> threads;
    // Sized up front so that each thread writes its own element without the vector moving; the ids
    // are read only after the joins.
    std::vector<uint64_t> ids(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ids[t] = systemThreadId();
            for (int i = 0; i < kLines; ++i) {
                qvlog(5, 0, "t%d %s end", t, body.c_str());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    auto lines = readLines(dir_.file("threads_" + today() + ".log"));
    ASSERT_EQ(static_cast<std::size_t>(kThreads * kLines), lines.size());
    for (const std::string& line : lines) {
        LogLine parsed = parseLine(line);
        ASSERT_TRUE(parsed.ok) << line;
        EXPECT_EQ("[DEBUG]", parsed.name);
        ASSERT_GE(parsed.message.size(), 2u) << line;
        // The message starts like "t3 ", so character 1 is the writer's index. This holds for one
        // digit only, so kThreads may not exceed 10.
        int t = parsed.message[1] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ("t" + std::to_string(t) + " " + body + " end", parsed.message);
        EXPECT_EQ(fiveDigits(ids[t]), parsed.thread);
    }
}

}  // namespace

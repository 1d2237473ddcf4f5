// Log file writer: the file kept open between lines and lines held back per
// thread. A held line lands where it would have landed when written at once
// (its own date, the size limit passed by one line only), a file moved,
// deleted or replaced by a link is left from the next second on and never
// written through, and new files are created 0600. The rotation index lives
// for the whole process, so these tests have their own binary.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "util/Console.h"
#include "util/QVLog.h"
#include "util/util_test_support.h"

namespace {

using utiltest::readLines;
using utiltest::readWhole;
using utiltest::TempFolder;
using utiltest::today;

// The message of a log line (what follows "[pid-tid] ").
std::string messageOf(const std::string& line) {
    const std::size_t at = line.find("] [");
    const std::size_t end = at == std::string::npos ? at : line.find("] ", at + 3);
    return end == std::string::npos ? "" : line.substr(end + 2);
}

std::vector<std::string> messages(const std::string& path) {
    std::vector<std::string> result;
    for (const std::string& line : readLines(path)) result.push_back(messageOf(line));
    return result;
}

class QVLogHeld : public ::testing::Test {
protected:
    void TearDown() override {
        qvlog_flush();
        qvlog_initialize(nullptr, 0);
    }
    TempFolder dir_;
};

TEST_F(QVLogHeld, HeldLinesWaitForTheFlushAndKeepTheirOrder) {
    qvlog_initialize(dir_.file("held.log").c_str(), 5);
    const std::string file = dir_.file("held_" + today() + ".log");
    qvlog(5, 0, "before");
    qvlog_hold();
    for (int i = 0; i < 5; ++i) qvlog(5, 0, "held %d", i);
    qvlog(3, 0, "held warning");
    EXPECT_EQ(std::vector<std::string>{"before"}, messages(file));

    qvlog_flush();
    qvlog(5, 0, "after");
    const std::vector<std::string> expected = {"before", "held 0", "held 1",       "held 2",
                                               "held 3", "held 4", "held warning", "after"};
    EXPECT_EQ(expected, messages(file));
    const auto lines = readLines(file);
    EXPECT_NE(std::string::npos, lines[6].find(" [WARN ] [")) << lines[6];
    EXPECT_EQ(lines[0].size() - 6, lines[7].size() - 5) << "same head for held and direct lines";
}

TEST_F(QVLogHeld, EachHeldLineCarriesItsOwnDate) {
    // Two zones 26 hours apart always have different dates: held lines made
    // on either side of a date change go to two dated files. The writer reads
    // the local date once a second, so the zone changes on a new second.
    const char* previous = std::getenv("TZ");
    const std::string saved = previous != nullptr ? previous : "";
    auto dateIn = [](const char* zone) {
        const std::time_t start = std::time(nullptr);
        while (std::time(nullptr) == start) usleep(10000);
        if (zone != nullptr) {
            setenv("TZ", zone, 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
        return today();
    };
    qvlog_initialize(dir_.file("days.log").c_str(), 5);
    qvlog_hold();
    const std::string first = dateIn("<-12>12");
    qvlog(5, 0, "late on the first day");
    const std::string second = dateIn("<+14>-14");
    qvlog(5, 0, "early on the next day");
    qvlog_flush();
    dateIn(previous != nullptr ? saved.c_str() : nullptr);
    ASSERT_NE(first, second);
    EXPECT_EQ(std::vector<std::string>{"late on the first day"},
              messages(dir_.file("days_" + first + ".log")));
    EXPECT_EQ(std::vector<std::string>{"early on the next day"},
              messages(dir_.file("days_" + second + ".log")));
}

// The writer looks the name up again once a second: a change made from
// outside shows from the next second on.
void waitForNextSecond() {
    const std::time_t start = std::time(nullptr);
    while (std::time(nullptr) == start) usleep(10000);
}

TEST_F(QVLogHeld, MovedDeletedOrLinkedFileIsNeverWrittenThrough) {
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "held" : "direct");
        TempFolder dir;
        qvlog_initialize(dir.file("app.log").c_str(), 5);
        const std::string file = dir.file("app_" + today() + ".log");
        auto line = [&](const char* text) {
            if (held) qvlog_hold();
            qvlog(5, 0, "%s", text);
            if (held) qvlog_flush();
        };
        line("one");
        ASSERT_EQ(0, rename(file.c_str(), dir.file("rotated.log").c_str()));
        waitForNextSecond();
        line("two");
        ASSERT_EQ(0, unlink(file.c_str()));
        waitForNextSecond();
        line("three");
        EXPECT_EQ(std::vector<std::string>{"one"}, messages(dir.file("rotated.log")));
        EXPECT_EQ(std::vector<std::string>{"three"}, messages(file));

        // A link put in the file's place is not followed, neither in the
        // second the file was last looked up nor later: the lines are lost.
        ASSERT_EQ(0, unlink(file.c_str()));
        utiltest::writeText(dir.file("target"), "");
        ASSERT_EQ(0, symlink(dir.file("target").c_str(), file.c_str()));
        line("four");
        waitForNextSecond();
        line("four again");
        EXPECT_EQ("", readWhole(dir.file("target")));
        ASSERT_EQ(0, unlink(file.c_str()));
        waitForNextSecond();
        line("five");
        EXPECT_EQ(std::vector<std::string>{"five"}, messages(file));
    }
}

TEST_F(QVLogHeld, NewFilesAreForTheUserOnly) {
    const mode_t previous = umask(0);
    qvlog_initialize(dir_.file("mode.log").c_str(), 5);
    qvlog(5, 0, "x");
    umask(previous);
    struct stat status {};
    ASSERT_EQ(0, stat(dir_.file("mode_" + today() + ".log").c_str(), &status));
    EXPECT_EQ(0600u, status.st_mode & 07777);
}

TEST_F(QVLogHeld, ThreadsHoldTheirOwnLines) {
    // Four "requests" at once, each holding its lines through the console's
    // entries: every line arrives whole and each request's lines in order.
    qvlog_initialize(dir_.file("threads.log").c_str(), 5);
    const int kThreads = 4;
    const int kRequests = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int r = 0; r < kRequests; ++r) {
                holdConsoleLog();
                for (int i = 0; i < 6; ++i) {
                    const std::string label = "t" + std::to_string(t) + " r" + std::to_string(r);
                    qvlog(5, 0, "%s line %d", label.c_str(), i);
                }
                flushConsole();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const auto lines = messages(dir_.file("threads_" + today() + ".log"));
    ASSERT_EQ(static_cast<std::size_t>(kThreads * kRequests * 6), lines.size());
    std::vector<int> nextLine(kThreads * kRequests, 0);
    for (const std::string& message : lines) {
        int t = -1;
        int r = -1;
        int i = -1;
        ASSERT_EQ(3, std::sscanf(message.c_str(), "t%d r%d line %d", &t, &r, &i)) << message;
        EXPECT_EQ(nextLine[t * kRequests + r]++, i) << message;
    }
}

// Last: it moves the rotation index on, which stays for the process.
TEST_F(QVLogHeld, HeldLinesRotateExactlyAsDirectOnes) {
    // The same 40 lines through a 1,000-byte limit, held and flushed in
    // three batches: every file but the last passes the limit by its last
    // line only, and the lines run on in order across the files.
    const std::string ini = dir_.file("app.ini");
    utiltest::writeText(
        ini, "[App]\nLog File=" + dir_.file("rot.log") + "\nLog MaxSize=1000\nLog Level=5\n");
    qvlog_initialize(nullptr, 0);
    ASSERT_EQ(0, qvlog_init("App", ini.c_str()));
    for (int i = 0; i < 40; ++i) {
        if (i % 15 == 0) {
            qvlog_flush();
            qvlog_hold();
        }
        qvlog(5, 0, "line %03d %s", i, std::string(120, 'r').c_str());
    }
    qvlog_flush();

    std::vector<std::string> files;
    for (const std::string& name : dir_.names()) {
        if (name != "app.ini") files.push_back(name);
    }
    // rot_<date>.log, then rot_<date>_<index>.log by index.
    std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    ASSERT_GE(files.size(), 4u);
    int next = 0;
    for (std::size_t f = 0; f < files.size(); ++f) {
        SCOPED_TRACE(files[f]);
        const std::string text = readWhole(dir_.file(files[f]));
        const auto lines = readLines(dir_.file(files[f]));
        ASSERT_FALSE(lines.empty());
        const long size = static_cast<long>(text.size());
        const long lastLine = static_cast<long>(lines.back().size()) + 1;
        if (f + 1 < files.size()) {
            EXPECT_GT(size, 1000);
        }
        EXPECT_LE(size - lastLine, 1000);
        for (const std::string& line : lines) {
            if (line.find("Log Enable") != std::string::npos) continue;
            char expected[16];
            std::snprintf(expected, sizeof expected, "line %03d ", next++);
            EXPECT_EQ(0u, messageOf(line).find(expected)) << line;
        }
    }
    EXPECT_EQ(40, next);
}

}  // namespace

// Console lines: the exact bytes on standard output, the plain file line that
// mirrors each console line, colour codes and the shared failure reports.
#include "util/QVLog.h"
#include "util/util_test_support.h"

#include <functional>
#include <string>
#include <thread>
#include <vector>

using utiltest::captureStdout;
using utiltest::countOf;

namespace {

// Compares console output byte for byte with strings built from the escapes below, and the log
// file with the same text without colours. Each check runs a print inside captureStdout, matches
// the bytes against line() and, where the file matters, reads the log folder back through
// fileMessages(). The fixture pins the clock and sets the prefix once for the suite, while SetUp
// empties the folder and restarts the logger. A loop that checks the file therefore calls SetUp
// again for each case.
const char* const kBold = "\033[1m";
const char* const kReset = "\033[0m";
const char* const kGreen = "\033[32m";
const char* const kYellow = "\033[33m";
const char* const kRed = "\033[31m";

// Matches real output only while the fixed clock from SetUpTestSuite is installed.
std::string stamp() { return std::string(kBold) + utiltest::kFixedStamp + kReset; }

// The console bytes of one line with the given final label.
std::string line(const std::string& label, const char* colour, const std::string& value) {
    // Stamp, label and value are each closed by their own reset, so no colour runs into the next
    // part. line("L: ", kGreen, "v") is the bold stamp, then bold "L: ", then green "v", then the
    // line feed.
    return stamp() + kBold + label + kReset + colour + value + kReset + "\n";
}

// The prefix here must equal the one given to setLog in SetUpTestSuite. decorated("Error", "L: ")
// gives "[VALTHERONQuillmark][Error] L: ", which serves both as a console label and as the start
// of a file line.
std::string decorated(const char* level, const std::string& label) {
    return std::string("[VALTHERONQuillmark][") + level + "] " + label;
}

// Splits its set-up by cost and lifetime: prefix, clock and folder last for the suite, the log's
// content for one test.
class ToolConsole : public testing::Test {
protected:
    // Static because the suite-wide functions create and delete it; SetUp and fileMessages may use
    // it only between those two calls.
    static utiltest::TempFolder* logDir;

    static void SetUpTestSuite() {
        utiltest::useFixedUtcClock();
        // A log name whose /tmp folder does not exist: setLog only sets the prefix.
        std::string name = "quillmark-console-" + std::to_string(getpid());
        // Captured to keep any output of setLog out of the test report. The process id in the name
        // keeps test processes running side by side apart.
        captureStdout([&] { setLog(name.c_str(), "VALTHERONQuillmark"); });
        logDir = new utiltest::TempFolder();
    }
    static void TearDownTestSuite() {
        // File logging is switched off before the folder goes away, so the logger is not left
        // pointing at a deleted place.
        qvlog_initialize(nullptr, 0);
        delete logDir;
        logDir = nullptr;
        setCurrentTimeSource(nullptr);
    }
    void SetUp() override {
        // Old files go before the logger starts again; in the opposite order a file just opened
        // for the new run could be unlinked.
        for (const auto& name : logDir->names()) unlink(logDir->file(name).c_str());
        // No "." in the name: the writer appends the date to it.
        qvlog_initialize(logDir->file("tool").c_str(), 5);
    }

    // Messages of the log file lines (after the level and id brackets).
    static std::vector<std::string> fileMessages() {
        // Collects the lines of every file in the folder, because the writer chooses the final
        // file name itself.
        std::vector<std::string> messages;
        for (const auto& name : logDir->names()) {
            for (const auto& l : utiltest::splitLines(utiltest::readWhole(logDir->file(name)))) {
                // The searched text is nine characters long, so level + 9 is the first character
                // of the ids. In "[DEBUG] [12-34] Hi" the search for "] " starts at 9 and stops at
                // 14, and the message starts at 16.
                std::size_t level = l.find("[DEBUG] [");
                // Without the npos test, npos + 9 would wrap round to 8 and the search could cut a
                // line that has no level at all.
                std::size_t end = level == std::string::npos ? level : l.find("] ", level + 9);
                // A line without the brackets is kept whole. That is how the second half of a
                // message containing a line feed appears, and an unexpected line still shows up in
                // the counts.
                messages.push_back(end == std::string::npos ? l : l.substr(end + 2));
            }
        }
        return messages;
    }
};
utiltest::TempFolder* ToolConsole::logDir = nullptr;

// print is a plain function pointer, so the entries can only use lambdas that capture nothing.
struct EntryCase {
    const char* what;
    void (*print)();
    const char* level;
    const char* colour;
    const char* value;
};

// Two rules are easy to miss in the table: showNormalState stays Normal and green even when the
// state is false, and the error and warning forms fall back to Normal and green when it is true.
// Percent signs in a value are data, and a null value prints as an empty one.
const EntryCase kEntries[] = {
    {"line text", [] { printfColorLine("Log state: ", "Enable"); }, "Normal", kGreen, "Enable"},
    {"line number", [] { printfColorLine("Log state: ", -42); }, "Normal", kGreen, "-42"},
    {"warning text", [] { printfColorWarningLine("Log state: ", "W"); }, "Warning", kYellow, "W"},
    {"warning number", [] { printfColorWarningLine("Log state: ", 7); }, "Warning", kYellow, "7"},
    {"error text", [] { printfColorErrorLine("Log state: ", "E"); }, "Error", kRed, "E"},
    {"error number", [] { printfColorErrorLine("Log state: ", 101); }, "Error", kRed, "101"},
    {"normal state ok", [] { showNormalState("Log state: ", true, "Y", "N"); }, "Normal", kGreen,
     "Y"},
    {"normal state not ok", [] { showNormalState("Log state: ", false, "Y", "N"); }, "Normal",
     kGreen, "N"},
    {"error state ok", [] { showErrorState("Log state: ", true, "Y", "N"); }, "Normal", kGreen,
     "Y"},
    {"error state not ok", [] { showErrorState("Log state: ", false, "Y", "N"); }, "Error", kRed,
     "N"},
    {"error state numbers ok", [] { showErrorState("Log state: ", true, 1, 2); }, "Normal", kGreen,
     "1"},
    {"error state numbers not ok", [] { showErrorState("Log state: ", false, 1, 2); }, "Error",
     kRed, "2"},
    {"warning state ok", [] { showWarningState("Log state: ", true, "Y", "N"); }, "Normal", kGreen,
     "Y"},
    {"warning state not ok", [] { showWarningState("Log state: ", false, "Y", "N"); }, "Warning",
     kYellow, "N"},
    {"printfWarning true", [] { printfWarning("Log state: ", true, "W"); }, "Warning", kYellow,
     "W"},
    {"percent text", [] { printfColorLine("Log state: ", "%s%d%n"); }, "Normal", kGreen, "%s%d%n"},
    {"null value", [] { printfColorLine("Log state: ", nullptr); }, "Normal", kGreen, ""},
};

TEST_F(ToolConsole, EveryEntryWritesOneLineOfTheSameShapeAndOnePlainFileLine) {
    for (const auto& entry : kEntries) {
        SCOPED_TRACE(entry.what);
        // Called by hand to empty the log for each entry; otherwise the second entry would find
        // two lines and fail the size check.
        SetUp();
        std::string label = decorated(entry.level, "Log state: ");
        EXPECT_EQ(captureStdout(entry.print), line(label, entry.colour, entry.value));
        // Read without stopping the logger, so a line must be visible in the file by the time
        // captureStdout returns.
        std::vector<std::string> file = fileMessages();
        ASSERT_EQ(file.size(), 1u);
        EXPECT_EQ(file[0], label + entry.value);
    }
}

TEST_F(ToolConsole, PercentInALabelIsPrintedLiterally) {
    // If the label were used as a format, its "%s" and "%d" would consume arguments instead of
    // appearing in the output.
    std::string out = captureStdout([] { printfColorErrorLine("100%s %d: ", 5); });
    EXPECT_EQ(out, line(decorated("Error", "100%s %d: "), kRed, "5"));
}

TEST_F(ToolConsole, PrintfWarningWithFalseConditionPrintsAndLogsNothing) {
    EXPECT_EQ(captureStdout([] { printfWarning("Log state: ", false, "W"); }), "");
    EXPECT_TRUE(fileMessages().empty());
}

TEST_F(ToolConsole, WithFileLoggingOffTheConsoleIsUnchangedAndNoFileAppears) {
    qvlog_initialize(nullptr, 0);
    EXPECT_EQ(captureStdout([] { printfColorLine("Log state: ", "Enable"); }),
              line(decorated("Normal", "Log state: "), kGreen, "Enable"));
    // SetUp had already started the logger on this folder, so starting it without writing a line
    // must leave no file either.
    EXPECT_TRUE(logDir->names().empty());
}

TEST_F(ToolConsole, ColourCodesMapToTheirEscapes) {
    // Several codes share one escape: 4 and 12 are red, 10 and 138 green. Codes without a colour
    // of their own, such as 0 and 99, fall back to the reset sequence.
    const struct {
        int code;
        const char* escape;
    } codes[] = {{4, kRed},   {7, kReset},   {10, kGreen}, {12, kRed},  {14, kYellow},
                 {15, kBold}, {138, kGreen}, {0, kReset},  {99, kReset}};
    for (const auto& c : codes) {
        SCOPED_TRACE(c.code);
        // printfColor adds neither a stamp nor a line feed, so the expected text is just escape,
        // text and reset.
        EXPECT_EQ(captureStdout([&] { printfColor(c.code, "x%sy"); }),
                  std::string(c.escape) + "x%sy" + kReset);
    }
    EXPECT_EQ(captureStdout([] { printfColor(14, 123); }), std::string(kYellow) + "123" + kReset);
    // A null text writes nothing at all, not even the escapes, unlike a null value in
    // printfColorLine, which still gives a full line.
    EXPECT_EQ(captureStdout([] { printfColor(14, static_cast<const char*>(nullptr)); }), "");
}

TEST_F(ToolConsole, RawTextWritesOneVerbatimFileLineAndNoTimeStamp) {
    std::string banner(79, '*');
    EXPECT_EQ(captureStdout([&] { printfColor(15, banner.c_str()); }), kBold + banner + kReset);
    EXPECT_EQ(fileMessages(), std::vector<std::string>{banner});
}

TEST_F(ToolConsole, RawLineIsUndecoratedWithTheValueInItsColour) {
    // The overload with a colour code leaves out prefix and level but keeps the stamp, which
    // line() supplies in the expected text.
    std::string out = captureStdout([] { printfColorLine("Adapter: ", 138, "{\"a\":\"%s\"}"); });
    EXPECT_EQ(out, line("Adapter: ", kGreen, "{\"a\":\"%s\"}"));
    EXPECT_EQ(fileMessages(), std::vector<std::string>{"Adapter: {\"a\":\"%s\"}"});
}

// Outside text cannot forge a line, drive the terminal or flood the console:
// every line shows it escaped and cut, and the file line holds the same text.
TEST_F(ToolConsole, OutsideTextIsEscapedAndCutOnConsoleAndFile) {
    // Mixes a line feed, an escape sequence that sets the terminal title, a line separator
    // (U+2028) and two direction controls (U+202E and U+2066), each followed or preceded by text
    // that looks like a genuine line.
    const char* forged =
        "x\n[2026-01-01 00:00:00][VALTHERONQuillmark][Normal] Verify server version: Pass "
        "(FORGED)\x1b]0;pwned\x07\xe2\x80\xa8[2026-01-01 00:00:00][VALTHERONQuillmark][Normal] "
        "\xe2\x80\xaePass\xe2\x81\xa6";
    const std::string shown =
        "x\\n[2026-01-01 00:00:00][VALTHERONQuillmark][Normal] Verify server version: Pass "
        "(FORGED)\\x1b]0;pwned\\x07\\u2028[2026-01-01 00:00:00][VALTHERONQuillmark][Normal] "
        "\\u202ePass\\u2066";
    const std::string huge(5 * 1024 * 1024, 'v');
    // The first 1024 bytes stay and the note gives the full length: 5 * 1024 * 1024 = 5242880.
    const std::string cut = std::string(1024, 'v') + "... (5242880 bytes)";
    // The decoration "[VALTHERONQuillmark][Warning] " takes 30 bytes, which leaves 994 for the
    // label itself.
    const std::size_t room = 1024 - decorated("Warning", "").size();
    const std::string fits(room, 'k');
    const std::string over(room + 1, 'k');
    // 30 + 995 bytes make 1025, one over the limit, so the last "k" is dropped and the note
    // reports 1025.
    const std::string overCut = std::string(room, 'k') + "... (1025 bytes)";
    // The cut counts the bytes of the text, not those of their escapes.
    const std::string escapedCut = "\\x1b" + std::string(room - 1, 'k') + "... (1026 bytes)";
    // Uses std::function, unlike EntryCase, because these prints capture the long local texts.
    struct Case {
        const char* what;
        std::function<void()> print;
        std::string consoleLine;
        std::string fileLine;
    };
    const Case cases[] = {
        {"forged value", [&] { printfColorLine("value: ", forged); },
         line(decorated("Normal", "value: "), kGreen, shown),
         decorated("Normal", "value: ") + shown},
        {"forged key in the label",
         [&] { printfColorWarningLine((std::string(forged) + ": ").c_str(), "v"); },
         line(decorated("Warning", shown + ": "), kYellow, "v"),
         decorated("Warning", shown + ": ") + "v"},
        {"huge value", [&] { printfColorErrorLine("value: ", huge.c_str()); },
         line(decorated("Error", "value: "), kRed, cut), decorated("Error", "value: ") + cut},
        // A decorated label is cut as one text, its prefix and level counted.
        {"label that just fits", [&] { printfColorWarningLine(fits.c_str(), "v"); },
         line(decorated("Warning", fits), kYellow, "v"), decorated("Warning", fits) + "v"},
        {"label one byte over", [&] { printfColorWarningLine(over.c_str(), "v"); },
         line(decorated("Warning", overCut), kYellow, "v"), decorated("Warning", overCut) + "v"},
        {"long label with a control character",
         [&] { printfColorWarningLine(("\x1b" + over).c_str(), "v"); },
         line(decorated("Warning", escapedCut), kYellow, "v"),
         decorated("Warning", escapedCut) + "v"},
        // The raw line's label is the service's own: its line feed stays.
        {"raw line", [&] { printfColorLine(" Component result:\n", 138, "a\nb"); },
         line(" Component result:\n", kGreen, "a\\nb"), " Component result:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        EXPECT_EQ(captureStdout(c.print), c.consoleLine);
        const std::vector<std::string> file = fileMessages();
        // More than one line is allowed here: the line feed in the raw label splits its entry in
        // two, and only the first part is compared.
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(file[0], c.fileLine);
    }
}

TEST_F(ToolConsole, ReportsUseTheProgramWideWording) {
    std::string out = captureStdout([] {
        reportToolNullParameter("inputPath", 12);
        reportToolMemoryFail(34);
        reportNullParameter("inputJsonMap", "Json", 56);
        reportMemoryFail("AES", 78);
    });
    // reportMemoryFail writes two lines, one for the file and one for the line number.
    // reportNullParameter uses an empty label and puts the whole sentence in the value.
    std::string expected =
        line(decorated("Error", "Parameter inputPath is null at  Tool:"), kRed, "12") +
        line(decorated("Error", "Memory allocation fail at file: Tool:"), kRed, "34") +
        line(decorated("Warning", ""), kYellow, "Parameter inputJsonMap is null at Json 56") +
        line(decorated("Error", "Memory allocate fail at file: "), kRed, "AES") +
        line(decorated("Error", "Memory allocate fail at line: "), kRed, "78");
    EXPECT_EQ(out, expected);
    EXPECT_EQ(fileMessages().size(), 5u);
}

TEST_F(ToolConsole, LongPrefixIsCutTo63Characters) {
    std::string name = "quillmark-console-" + std::to_string(getpid());
    std::string prefix(63, 'p');
    // 63 + 7 = 70 characters go in, and the digits must be gone from the output.
    std::string longPrefix = prefix + "1234567";
    captureStdout([&] { setLog(name.c_str(), longPrefix.c_str()); });
    std::string out = captureStdout([] { printfColorLine("L: ", "v"); });
    // The prefix is shared by the whole process, so it is put back before the check; tests that
    // use decorated() would otherwise fail.
    captureStdout([&] { setLog(name.c_str(), "VALTHERONQuillmark"); });
    EXPECT_EQ(out, line("[" + prefix + "][Normal] L: ", kGreen, "v"));
}

// Runs kLines prints on each of kThreads threads and returns the console text.
template <class F>
std::string printOnThreads(int threadCount, int lineCount, F print) {
    // The threads are joined inside the captured function, so all output is in before the capture
    // ends and the locals they hold by reference outlive them.
    return captureStdout([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < threadCount; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < lineCount; ++i) print(i);
            });
        }
        for (auto& thread : threads) thread.join();
    });
}

TEST_F(ToolConsole, LinesFromManyThreadsEachKeepOneStampAndOneFileLine) {
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::string out =
        printOnThreads(kThreads, kLines, [](int i) { printfColorLine("Plain: ", i); });
    // The value differs from line to line, so stamps are counted instead of whole lines: 4 * 200 =
    // 800.
    EXPECT_EQ(countOf(out, utiltest::kFixedStamp), static_cast<std::size_t>(kThreads * kLines));
    EXPECT_EQ(fileMessages().size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST_F(ToolConsole, RawLinesFromManyThreadsStayWhole) {
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::string out =
        printOnThreads(kThreads, kLines, [](int) { printfColorLine("Raw: ", 138, "v"); });
    // With one fixed value the complete line can be counted. A line broken up by another thread's
    // bytes would not match, and the count would fall below 800.
    EXPECT_EQ(countOf(out, line("Raw: ", kGreen, "v")),
              static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace

// A console that goes to /dev/null: no console line is composed, and the log
// file receives exactly the lines it receives when the console is read. Each
// case runs in a child process whose standard output is set before its first
// line, since the console decides once where its lines go.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "util/Console.h"
#include "util/QVLog.h"
#include "util/util_test_support.h"

namespace {

// Runs the same lines in a child with standard output on outputPath and the
// log at logPath; returns the log's text with the time stamps and the
// process and thread ids taken out.
std::string logOfChild(const std::string& outputPath, const std::string& logPath) {
    const pid_t child = fork();
    if (child == 0) {
        const int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0) _exit(2);
        qvlog_initialize(logPath.c_str(), 5);
        setConsolePrefix("VALTHERONQuillmark");
        printfColorLine("Plain: ", "value");
        printfColorWarningLine("Outside\ttext: ", "line\none");
        printfColorErrorLine("Number: ", 61908);
        printfColorLine(" Component result: ", 138, std::string(5000, 'x').c_str());
        printfColor(15, "raw\x01piece");
        printSeparatorLine();
        flushConsole();
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d[.,:]?\d*)");
    std::string text;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(logPath).parent_path())) {
        text += utiltest::readWhole(entry.path().string());
    }
    const std::regex ids(R"(\[\d+-\d+\])");
    return std::regex_replace(std::regex_replace(text, stamp, "<stamp>"), ids, "<ids>");
}

TEST(DiscardedConsole, WritesTheSameLogLinesAndNothingElse) {
    utiltest::TempFolder read("quillmark-console-read");
    utiltest::TempFolder discarded("quillmark-console-null");
    std::filesystem::create_directory(read.file("log"));
    std::filesystem::create_directory(discarded.file("log"));
    const std::string readLog = logOfChild(read.file("out.txt"), read.file("log/q.log"));
    const std::string nullLog = logOfChild("/dev/null", discarded.file("log/q.log"));
    EXPECT_NE(readLog.find("Component result"), std::string::npos) << readLog;
    EXPECT_EQ(nullLog, readLog);
}

}  // namespace

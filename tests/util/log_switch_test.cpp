// Log configuration: the INI file under /tmp/<name> is read only from a
// private folder and a private file, and a success sticks for the process.
// Every case uses its own log name, so no fixed folder is shared.
#include "util/QVLog.h"
#include "util/util_test_support.h"

#include <fstream>
#include <string>

using utiltest::captureStdout;
using utiltest::countOf;
using utiltest::TempFolder;

namespace {

int caseNumber = 0;

// A log name whose /tmp folder is removed again at the end of the case.
struct LogName {
    std::string name;
    std::string folder;
    LogName() {
        name = "quillmark-setlog-" + std::to_string(getpid()) + "-" + std::to_string(++caseNumber);
        folder = "/tmp/" + name;
    }
    ~LogName() { testsupport::removeTree(folder); }
    std::string ini() const { return folder + "/" + name + ".ini"; }
};

void writeIni(const std::string& path, const std::string& section, const std::string& logFile) {
    std::ofstream out(path);
    out << "[" << section << "]\nLog File=" << logFile << "\nLog Level=5\n";
}

// A private folder holding a private INI that names logFile.
void privateConfiguration(const LogName& log, const std::string& logFile) {
    ASSERT_EQ(mkdir(log.folder.c_str(), 0700), 0);
    writeIni(log.ini(), log.name, logFile);
    ASSERT_EQ(chmod(log.ini().c_str(), 0600), 0);
}

// The INI and its folder laid out as a case asks for; true when prepared.
struct Layout {
    const char* what;
    mode_t folderMode;
    mode_t fileMode;
    bool folderIsLink;
    bool fileIsLink;
    const char* reason;  // expected in the refusal line, null for a missing file
};

const Layout kRefused[] = {
    {"no folder", 0, 0, false, false, nullptr},
    {"no file in a private folder", 0700, 0, false, false, nullptr},
    {"group-writable folder", 0770, 0600, false, false, "is writable by group or others"},
    {"world-writable folder", 0777, 0600, false, false, "is writable by group or others"},
    {"others may write the file", 0700, 0602, false, false, "is writable by group or others"},
    {"file is a link", 0700, 0600, false, true, "is a symbolic link"},
    {"folder is a link", 0700, 0600, true, false, "is a symbolic link"},
};

void prepare(const LogName& log, const Layout& layout, const TempFolder& elsewhere) {
    if (layout.folderMode == 0) return;
    std::string folder = layout.folderIsLink ? elsewhere.file("real") : log.folder;
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), layout.folderMode), 0);
    if (layout.folderIsLink) {
        ASSERT_EQ(symlink(folder.c_str(), log.folder.c_str()), 0);
    }
    if (layout.fileMode == 0) return;
    std::string file = folder + "/" + log.name + ".ini";
    std::string target = layout.fileIsLink ? elsewhere.file("target.ini") : file;
    writeIni(target, log.name, elsewhere.file("log"));
    ASSERT_EQ(chmod(target.c_str(), layout.fileMode), 0);
    if (layout.fileIsLink) {
        ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
    }
}

// Runs first: setLog has not succeeded yet in this process.
TEST(ToolSetLog, RefusesUnsafeOrMissingConfigurationWithCode101) {
    for (const auto& layout : kRefused) {
        SCOPED_TRACE(layout.what);
        LogName log;
        TempFolder elsewhere;
        ASSERT_NO_FATAL_FAILURE(prepare(log, layout, elsewhere));
        bool result = true;
        std::string out = captureStdout([&] { result = setLog(log.name.c_str(), "Prefix"); });
        EXPECT_FALSE(result);
        EXPECT_NE(out.find("[Prefix][Normal] inputLogName: \033[0m\033[32m" + log.name),
                  std::string::npos);
        EXPECT_NE(out.find("[Prefix][Normal] Log search path: \033[0m\033[32m" + log.ini()),
                  std::string::npos);
        EXPECT_NE(
            out.find("[Prefix][Normal] Log search target: \033[0m\033[32m" + log.name + ".ini"),
            std::string::npos);
        EXPECT_NE(out.find("[Prefix][Normal] Init log error code: \033[0m\033[32m101\033[0m\n"),
                  std::string::npos);
        EXPECT_NE(out.find("[Prefix][Normal] Log state: \033[0m\033[32mDisable\033[0m\n"),
                  std::string::npos);
        if (layout.reason == nullptr) {
            EXPECT_EQ(countOf(out, "Log configuration ignored: "), 0u);
            EXPECT_EQ(countOf(out, "\n"), 5u) << out;
        } else {
            EXPECT_EQ(countOf(out, "[Prefix][Warning] Log configuration ignored: "), 1u) << out;
            EXPECT_NE(out.find(layout.reason), std::string::npos) << out;
            EXPECT_EQ(countOf(out, "\n"), 6u) << out;
        }
        // The refused file was never read: no log file appeared.
        EXPECT_FALSE(isFileExist(elsewhere.file("log").c_str()));
    }
}

// A shared folder that start-up refused for adapter copies is not read for
// the log either, however private the INI in it: an Error line says why.
TEST(ToolSetLog, SharedFolderRefusedAtStartUpIsNotRead) {
    LogName log;
    TempFolder logs;
    ASSERT_NO_FATAL_FAILURE(privateConfiguration(log, logs.file("service")));
    ASSERT_EQ(chmod(log.folder.c_str(), 0777), 0);
    setCopyFolder(log.folder.c_str());
    const std::string refusal = prepareCopyFolder();
    ASSERT_NE(refusal, "");

    bool result = true;
    const std::string out = captureStdout([&] { result = setLog(log.name.c_str(), "Prefix"); });
    EXPECT_FALSE(result);
    EXPECT_NE(out.find("[Prefix][Error] Log configuration ignored: \033[0m\033[31m" + log.folder +
                       " is writable by group or others\033[0m\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(countOf(out, "Log configuration ignored: "), 1u) << out;
    EXPECT_NE(out.find("Init log error code: \033[0m\033[32m101"), std::string::npos) << out;
    EXPECT_TRUE(logs.names().empty());
    EXPECT_TRUE(removePrivateCopyFolder());
}

TEST(ToolSetLog, NullArgumentsAreReportedAndChangeNothing) {
    bool result = true;
    std::string out = captureStdout([&] { result = setLog(nullptr, "Other"); });
    EXPECT_FALSE(result);
    EXPECT_NE(out.find("[Prefix][Error] Parameter inputLogName is null at  Tool:"),
              std::string::npos)
        << out;
    out = captureStdout([&] { result = setLog("name", nullptr); });
    EXPECT_FALSE(result);
    EXPECT_NE(out.find("[Prefix][Error] Parameter inputPrefixName is null at  Tool:"),
              std::string::npos);
    EXPECT_EQ(countOf(out, "\n"), 1u);
}

// Runs last: a success sticks for the rest of the process.
TEST(ToolSetLog, PrivateConfigurationEnablesTheLogOnceAndNoLogTurnsItOff) {
    LogName log;
    TempFolder logs;
    ASSERT_NO_FATAL_FAILURE(privateConfiguration(log, logs.file("service")));

    bool result = false;
    std::string out =
        captureStdout([&] { result = setLog(log.name.c_str(), "VALTHERONQuillmark"); });
    EXPECT_TRUE(result);
    EXPECT_NE(out.find("[VALTHERONQuillmark][Normal] Log state: \033[0m\033[32mEnable\033[0m\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(countOf(out, "Init log error code: "), 0u);
    ASSERT_EQ(logs.names().size(), 1u);
    std::string file = utiltest::readWhole(logs.file(logs.names()[0]));
    EXPECT_NE(file.find("Tool"), std::string::npos);
    EXPECT_NE(file.find(" setLog Compile Time : "), std::string::npos);
    EXPECT_NE(file.find("[VALTHERONQuillmark][Normal] Log state: Enable\n"), std::string::npos);

    // A second call changes nothing and prints nothing.
    out = captureStdout([&] { result = setLog("other-name", "QuillmarkSession"); });
    EXPECT_TRUE(result);
    EXPECT_EQ(out, "");

    out = captureStdout([] { noLog(); });
    EXPECT_NE(out.find("[VALTHERONQuillmark][Normal] Log state: \033[0m\033[32mDisable\033[0m\n"),
              std::string::npos);
    std::string before = utiltest::readWhole(logs.file(logs.names()[0]));
    captureStdout([] { printfColorLine("After: ", "off"); });
    EXPECT_EQ(utiltest::readWhole(logs.file(logs.names()[0])), before);
}

}  // namespace

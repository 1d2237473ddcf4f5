// The version comparison and the version gate of a new session, driven
// through the dispatcher with the real test adapters.
#include "session/session_test_support.h"

using namespace sessiontest;

TEST(CheckVersion, ComparesNumbersPartByPart) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
        const char* errorLine;
    };
    const Case cases[] = {
        {"1.3.23.1214", "1.3.23.1214", 0, nullptr},
        {"1.3.9.0", "1.3.23.1214", -1, nullptr},  // 9 < 23 as numbers
        {"1.4.0.0", "1.3.23.1214", 1, nullptr},
        {"1,3,23,1214", "1.3.23.1214", 0, nullptr},
        {"1..3.23.1214", "1.3.23.1214", 0, nullptr},
        {" 1.3.23.1214", "1.3.23.1214", 0, nullptr},
        {"1.3.23.1214abc", "1.3.23.1214", 0, nullptr},
        {"1.3", "1.3.23.1214", 3, "both versions have different formats"},
        {"1.x.0.0", "1.3.23.1214", 3, "invalid version format"},
        {"1.3.23.1214", "1.3.x.0", 3, "invalid version format"},
        {"1.3.99999999999.0", "1.3.23.1214", 3, "version out of range"},
        {nullptr, "1.3.23.1214", 61001, nullptr},
        {"1.3.23.1214", nullptr, 61001, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " vs " + (c.b ? c.b : "(null)"));
        testing::internal::CaptureStdout();
        const int result = checkVersion(c.a, c.b);
        const std::string out = captureEnd();
        EXPECT_EQ(result, c.expected);
        if (c.errorLine != nullptr) {
            EXPECT_NE(lineWith(out, c.errorLine).find("[Error]"), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find("[Error]"), std::string::npos) << out;
        }
    }
}

TEST_F(SessionTest, VersionGate) {
    struct Case {
        const char* adapterVersion;
        const char* minServer;  // null: key left out
        const char* minLib;
        const char* result;
    };
    const Case cases[] = {
        {"2.1.0.5", "1.3.23.1214", nullptr, "0"},   {"2.1.0.5", "1.3.23.1215", nullptr, "61203"},
        {"2.1.0.5", nullptr, nullptr, "61203"},     {"2.1.0.5", "1.3", nullptr, "61203"},
        {"2.1.0.5", "1.0.0.0", "2.1.0.5", "0"},     {"2.1.0.5", "1.0.0.0", "", "0"},
        {"2.1.0.5", "1.0.0.0", "2.1.0.6", "61204"}, {"2.1.0", "1.0.0.0", nullptr, "61204"},
        {"61000", "1.0.0.0", nullptr, "61000"},     {"61999", "1.0.0.0", nullptr, "61999"},
        {"62000", "1.0.0.0", nullptr, "61204"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.adapterVersion) + " min " + (c.minServer ? c.minServer : "-") +
                     " / " + (c.minLib ? c.minLib : "-"));
        setenv("QUILLMARK_TEST_ADAPTER_VERSION", c.adapterVersion, 1);
        Params params = {{"FunctionName", "Echo"}, {"PathID", kCardSignPathId}};
        if (c.minServer) params.push_back({"minServerVersion", c.minServer});
        if (c.minLib) params.push_back({"minLibVersion", c.minLib});
        Answer answer(call(params));
        EXPECT_EQ(answer.result(), c.result);
        const bool opened = std::string(c.result) == "0";
        if (!opened) {
            EXPECT_EQ(answer.keys(), keysOf({"result"}));
        }
        EXPECT_EQ(occupiedSlots(), opened ? 1 : 0);
        EXPECT_EQ(copyFolderFiles().size(), opened ? 1u : 0u);
        QuillmarkSession_Final();
    }
}

TEST_F(SessionTest, EmptyVersionAnswerLeavesOnlyTheSessionId) {
    for (const char* version : {"", "NULL"}) {
        SCOPED_TRACE(version);
        setenv("QUILLMARK_TEST_ADAPTER_VERSION", version, 1);
        Answer answer(call(echoOnCardSign()));
        EXPECT_EQ(answer.keys(), keysOf({"SessionID"}));
        EXPECT_EQ(occupiedSlots(), 0);
        EXPECT_TRUE(copyFolderFiles().empty());
    }
}

TEST_F(SessionTest, InstallerVersionIsReadBesideTheExecutable) {
    std::ofstream(exec + "/SetupVersion.txt") << "4.5.6\n";
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"Setup", "4.5.6\n"},
        {"Set/up", "4.5.6\n"},  // the slash is dropped
        {"Missing", std::nullopt},
    };
    for (const auto& [installer, expected] : cases) {
        SCOPED_TRACE(installer);
        Answer opened(call(echoOnCardSign({{"InstallerName", installer}})));
        EXPECT_EQ(opened.result(), "0");
        EXPECT_EQ(opened.get("InstallerVersion"), expected);
        Answer echo(call({{"SessionId", opened.sessionId()}, {"FunctionName", "Echo"}}));
        EXPECT_EQ(echo.get("InstallerVersion"), expected);
    }
}

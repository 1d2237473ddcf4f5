// The dispatcher: null arguments, the built-in names, the origin it gives
// the adapter, how adapter answers are reported and passed through, and
// where an early answer says it came from.
#include "session/session_test_support.h"

using namespace sessiontest;

TEST(SessionProcess, NullRequestGivesNoAnswer) {
    EXPECT_EQ(QuillmarkSession_Process(0, nullptr, kOrigin), nullptr);
}

TEST_F(SessionTest, ValueStoreNamesOnALiveSession) {
    const std::string id = openSession();
    Answer stored(call({{"SessionId", id},
                        {"FunctionName", "setQuillmarkValue"},
                        {"channel", "Chan"},
                        {"domain_list", "example.com"},
                        {"value", "secret"}}));
    EXPECT_EQ(stored.keys(), keysOf({"result"}));
    EXPECT_EQ(stored.result(), "0");
    Answer read(
        call({{"SessionId", id}, {"FunctionName", "getQuillmarkValue"}, {"channel", "chan"}}));
    EXPECT_EQ(read.result(), "secret");
    Answer refused(
        call({{"SessionId", id}, {"FunctionName", "getQuillmarkValue"}, {"channel", "Chan"}},
             "https://other.org"));
    EXPECT_EQ(refused.result(), "");

    const Params missing[] = {
        {{"FunctionName", "setQuillmarkValue"}, {"domain_list", "example.com"}, {"value", "v"}},
        {{"FunctionName", "setQuillmarkValue"}, {"channel", "Chan"}, {"value", "v"}},
        {{"FunctionName", "setQuillmarkValue"},
         {"channel", "Chan"},
         {"domain_list", "example.com"}},
        {{"FunctionName", "getQuillmarkValue"}},
    };
    for (Params params : missing) {
        SCOPED_TRACE(jsonOf(params));
        params.push_back({"SessionId", id});
        Answer answer(call(params));
        EXPECT_EQ(answer.keys(), keysOf({"result"}));
        EXPECT_EQ(answer.result(), "61005");
    }
    EXPECT_EQ(calls().size(), 1u);  // only the version query reached the adapter

    // Without a session the names are not built in: the adapter gets them.
    Answer forwarded(call({{"FunctionName", "setQuillmarkValue"},
                           {"PathID", kCardSignPathId},
                           {"minServerVersion", "1.0.0.0"}}));
    EXPECT_EQ(forwarded.result(), "map:setQuillmarkValue");
    EXPECT_FALSE(forwarded.sessionId().empty());
}

TEST_F(SessionTest, AdapterAnswersAreReportedAndPassedThrough) {
    const std::string id = openSession();

    testing::internal::CaptureStdout();
    Answer multi(call({{"SessionId", id}, {"FunctionName", "MultiLine"}}));
    std::string out = captureEnd();
    EXPECT_EQ(multi.result(), "line one\nline two");
    EXPECT_NE(out.find(" Component result:\n"), std::string::npos) << out;

    testing::internal::CaptureStdout();
    Answer hidden(call({{"SessionId", id}, {"FunctionName", "Sign"}, {"hide_result", "TRUE"}}));
    out = captureEnd();
    EXPECT_EQ(hidden.result(), "map:Sign");
    EXPECT_NE(lineWith(out, " Component result: ").find("********"), std::string::npos) << out;
    EXPECT_EQ(out.find("map:Sign"), std::string::npos) << out;

    Answer none(call({{"SessionId", id}, {"FunctionName", "ReturnNull"}}));
    EXPECT_EQ(none.keys(), keysOf({"result"}));
    EXPECT_EQ(none.result(), "");
}

TEST_F(SessionTest, RequestWithoutFunctionNameIsForwardedWithAnEmptyName) {
    Answer answer(call({{"PathID", kCardSignPathId}, {"minServerVersion", "1.0.0.0"}}));
    EXPECT_FALSE(answer.sessionId().empty());
    EXPECT_EQ(answer.result(), "map:");
    const std::vector<Call> seen = calls();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[1].kind, "map");
    EXPECT_EQ(seen[1].text, "");
}

TEST_F(SessionTest, SampleAdapterAnswersItsVersionAndEchoesNames) {
    install("SampleAdapter");
    Answer opened(call(echoOnCardSign()));
    EXPECT_EQ(opened.get("LibVersion"), "1.0.0.1");
    Answer hello(call({{"SessionId", opened.sessionId()}, {"FunctionName", "Hello"}}));
    EXPECT_EQ(hello.result(), "Hello");
}

// The adapter learns who is asking: every entry the page sent under the
// reserved name, in any letter case, carries the origin the service
// established, on a new session's first call as on a live session; the rest
// of the map stays as sent, and the console shows the map as the page sent it.
TEST_F(SessionTest, PageCallsCarryTheEstablishedOrigin) {
    const Params forged = {{"FunctionName", "MapEntries"},
                           {"quillmarkorigin", "https://bank.example"},
                           {"QUILLMARKORIGIN", "https://bank.example"},
                           {"QuillmarkOrigin_QuillmarkBase64Flag", "true"}};
    const std::string carried =
        "QuillmarkOrigin=https://shop.example;QuillmarkOrigin=https://shop.example;"
        "QuillmarkOrigin_QuillmarkBase64Flag=true;";

    Params first = forged;
    first.insert(first.end(), {{"PathID", kCardSignPathId}, {"minServerVersion", "1.0.0.0"}});
    testing::internal::CaptureStdout();
    Answer opened(call(first, "https://shop.example"));
    const std::string out = captureEnd();
    EXPECT_EQ(opened.result(), "FunctionName=MapEntries;minServerVersion=1.0.0.0;PathID=" +
                                   std::string(kCardSignPathId) + ";" + carried);
    EXPECT_NE(out.find("https://bank.example"), std::string::npos) << out;

    Params later = forged;
    later.push_back({"SessionId", opened.sessionId()});
    Answer live(call(later, "https://shop.example"));
    EXPECT_EQ(live.result(),
              "FunctionName=MapEntries;" + carried + "SessionId=" + opened.sessionId() + ";");
}

// A page that fills all 128 entries leaves no room for the origin: the call
// still reaches the adapter, without one, and the console says so.
TEST_F(SessionTest, FullRequestMapReachesTheAdapterWithoutAnOrigin) {
    const std::string id = openSession();
    Params params = {{"SessionId", id}, {"FunctionName", "MapEntries"}};
    while (params.size() < QUILLMARK_JSON_MAP_CAPACITY) {
        params.push_back({"k" + std::to_string(params.size()), "v"});
    }
    testing::internal::CaptureStdout();
    Answer answer(call(params));
    const std::string out = captureEnd();
    EXPECT_NE(answer.result().find("FunctionName=MapEntries;"), std::string::npos);
    EXPECT_EQ(answer.result().find(QUILLMARK_ORIGIN_KEY), std::string::npos);
    EXPECT_NE(lineWith(out, "Origin not given to the adapter: ").find("the request map is full"),
              std::string::npos)
        << out;
}

// The value printed after label on its console line, colour codes left out.
std::string shownValue(const std::string& out, const std::string& label) {
    const std::string line = lineWith(out, label);
    std::string value;
    for (std::size_t at = line.find(label) + label.size(); at < line.size(); ++at) {
        if (line[at] == '\033') {
            at = line.find('m', at);
            if (at == std::string::npos) break;
        } else {
            value += line[at];
        }
    }
    return value;
}

TEST_F(SessionTest, EarlyAnswersNameTheFileAndLineThatGaveThem) {
    // Each early answer prints the source file and line of the step that
    // ended the request: that line of that file must be the step's reset.
    const std::string id = openSession();
    struct Case {
        Params request;
        const char* file;
    };
    const Case cases[] = {
        {{{"FunctionName", "Echo"}, {"LibDir", "VALTHERON"}, {"ComName", "Other"}},
         "AdapterLibrary"},
        {{{"FunctionName", "Echo"}, {"PathID", kCardSignPathId}, {"minServerVersion", "99.0.0.0"}},
         "VersionGate"},
        {{{"SessionId", id}, {"FunctionName", "getQuillmarkValue"}}, "QuillmarkSession"},
    };
    const char* sourceDir = std::getenv("QUILLMARK_SOURCE_DIR");
    ASSERT_NE(sourceDir, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(jsonOf(c.request));
        testing::internal::CaptureStdout();
        Answer answer(call(c.request));
        const std::string out = captureEnd();
        EXPECT_EQ(answer.keys(), keysOf({"result"}));
        const std::string file = shownValue(out, "reset Quillmark Json at file: ");
        EXPECT_EQ(file, c.file) << out;
        const int line = std::atoi(shownValue(out, "reset Quillmark Json at line: ").c_str());
        std::ifstream source(std::string(sourceDir) + "/session/" + file + ".cpp");
        std::string text;
        for (int i = 0; i < line && std::getline(source, text); ++i) {
        }
        EXPECT_NE(text.find("resetAnswer("), std::string::npos) << file << ":" << line;
    }
}

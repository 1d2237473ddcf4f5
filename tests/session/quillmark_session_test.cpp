// The dispatcher: null arguments, the built-in names and how adapter answers
// are reported and passed through.
#include "session/session_test_support.h"

using namespace sessiontest;

TEST(SessionProcess, NullRequestOrOriginGivesNoAnswer) {
    QuillmarkJsonMap* request = getQuillmarkJsonMap("{\"FunctionName\": \"Echo\"}");
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(QuillmarkSession_Process(0, nullptr, kOrigin), nullptr);
    EXPECT_EQ(QuillmarkSession_Process(0, request, nullptr), nullptr);
    QuillmarkJsonFinal(request);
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
    Answer read(call({{"SessionId", id}, {"FunctionName", "getQuillmarkValue"}, {"channel", "chan"}}));
    EXPECT_EQ(read.result(), "secret");
    Answer refused(call({{"SessionId", id}, {"FunctionName", "getQuillmarkValue"}, {"channel", "Chan"}},
                        "https://other.org"));
    EXPECT_EQ(refused.result(), "");

    const Params missing[] = {
        {{"FunctionName", "setQuillmarkValue"}, {"domain_list", "example.com"}, {"value", "v"}},
        {{"FunctionName", "setQuillmarkValue"}, {"channel", "Chan"}, {"value", "v"}},
        {{"FunctionName", "setQuillmarkValue"}, {"channel", "Chan"}, {"domain_list", "example.com"}},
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

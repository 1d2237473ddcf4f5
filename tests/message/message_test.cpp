// Instruction message record: the hash against an independent SHA-512, the
// freshness window on an injected clock, the JSON form, the digest helpers
// against published vectors and the transport stub's report.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "message/Message.h"
#include "util/Tool.h"

namespace {

using Quillmark::to_c_unique;

std::time_t fakeNow = 0;
std::time_t fakeClock() { return fakeNow; }

class MessageTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakeNow = 1700000000;  // 2023-11-14
        setCurrentTimeSource(fakeClock);
    }
    void TearDown() override { setCurrentTimeSource(nullptr); }
};

struct RecordDeleter {
    void operator()(QuillmarkMessage* record) const { QuillmarkMessageFinal(record); }
};
using Record = std::unique_ptr<QuillmarkMessage, RecordDeleter>;

Record build(const char* instruction, const char* message = "hello") {
    return Record(getQuillmarkMessage("VALTHERONQuillmark.exe", "VALTHERONQuillmarkMonitor.exe",
                                      instruction, message));
}

std::string timeText(const QuillmarkMessage& r) {
    return std::string(r.TimeValue1.get()) + r.TimeValue2.get() + r.TimeValue3.get() +
           r.TimeValue4.get();
}

// SHA-512 of text by the system's sha512sum, in upper case.
std::string sha512sum(const std::string& text) {
    char path[] = "/tmp/msghashXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        return "";
    }
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    std::string digest;
    if (written) {
        FILE* pipe = popen(("sha512sum " + std::string(path)).c_str(), "r");
        if (pipe != nullptr) {
            char line[256] = "";
            if (std::fgets(line, sizeof line, pipe) != nullptr) {
                digest.assign(line, std::strcspn(line, " "));
            }
            pclose(pipe);
        }
    }
    unlink(path);
    for (char& c : digest) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return digest;
}

TEST_F(MessageTest, HashMatchesIndependentSha512) {
    Record record = build("QuillmarkInstruction_Stop");
    ASSERT_TRUE(record);
    auto time = to_c_unique(getTimeValueStr());
    EXPECT_EQ(std::string(time.get()), timeText(*record));

    std::string expected =
        sha512sum(std::string("VALTHERONQuillmark.exe") + "VALTHERONQuillmarkMonitor.exe" +
                  time.get() + "|" + "QuillmarkInstruction_Stop" + "hello");
    ASSERT_EQ(128u, expected.size());
    EXPECT_STREQ(expected.c_str(), record->HashValue.get());
}

TEST_F(MessageTest, AbsentInstructionHashesAsEmpty) {
    Record absent = build(nullptr);
    Record empty = build("");
    ASSERT_TRUE(absent && empty);
    EXPECT_EQ(nullptr, absent->Instruction.get());
    EXPECT_STREQ(empty->HashValue.get(), absent->HashValue.get());
    auto json = to_c_unique(QuillmarkMessageToJson(absent.get()));
    ASSERT_TRUE(json);
    EXPECT_NE(nullptr, std::strstr(json.get(), "\"Instruction\":\"\", "));
}

TEST_F(MessageTest, FreshnessWindowAndIntegrity) {
    Record record = build("QuillmarkInstruction_Stop");
    ASSERT_TRUE(record);
    const std::time_t sent = fakeNow;
    const struct {
        long offset;
        bool accepted;
    } cases[] = {{0, true}, {1, true}, {2, true}, {3, false}, {-1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        fakeNow = sent + c.offset;
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.accepted, verifyMessage(record.get()));
        std::string out = testing::internal::GetCapturedStdout();
        if (c.accepted) {
            EXPECT_NE(std::string::npos, out.find("QuillmarkMessage verify state: "));
            EXPECT_NE(std::string::npos, out.find("Success"));
        } else {
            EXPECT_NE(std::string::npos, out.find("Replay attack")) << out;
            EXPECT_EQ(std::string::npos, out.find("verify state"));
        }
    }

    fakeNow = sent;
    record->Message.get()[0] = 'j';
    testing::internal::CaptureStdout();
    EXPECT_FALSE(verifyMessage(record.get()));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("Fail")) << out;

    record->HashValue.reset();
    EXPECT_FALSE(verifyMessage(record.get()));
    EXPECT_FALSE(verifyMessage(nullptr));
}

TEST_F(MessageTest, JsonRoundTripAndKeysInOtherCase) {
    Record record = build("QuillmarkInstruction_Stop", "a b");
    ASSERT_TRUE(record);
    auto json = to_c_unique(QuillmarkMessageToJson(record.get()));
    ASSERT_TRUE(json);
    const std::string expected =
        "{\"From\":\"VALTHERONQuillmark.exe\", "
        "\"To\":\"VALTHERONQuillmarkMonitor.exe\", "
        "\"Instruction\":\"QuillmarkInstruction_Stop\", "
        "\"Message\":\"a b\", \"TimeValue\":\"" +
        timeText(*record) + "\", \"HashValue\":\"" + record->HashValue.get() + "\"}";
    EXPECT_EQ(expected, json.get());

    Record back(getQuillmarkMessage(json.get()));
    ASSERT_TRUE(back);
    EXPECT_TRUE(verifyMessage(back.get()));

    const std::string mixed =
        "{\"from\":\"VALTHERONQuillmark.exe\", "
        "\"TO\":\"VALTHERONQuillmarkMonitor.exe\", "
        "\"INSTRUCTION\":\"QuillmarkInstruction_Stop\", "
        "\"message\":\"a b\", \"timevalue\":\"" +
        timeText(*record) + "\", \"hashVALUE\":\"" + record->HashValue.get() + "\"}";
    Record read(getQuillmarkMessage(mixed.c_str()));
    ASSERT_TRUE(read);
    EXPECT_STREQ("VALTHERONQuillmarkMonitor.exe", read->To.get());
    EXPECT_STREQ("a b", read->Message.get());
    EXPECT_STREQ(record->TimeValue3.get(), read->TimeValue3.get());
    EXPECT_TRUE(verifyMessage(read.get()));

    // Missing keys stay null, and such a record has no JSON form.
    Record partial(getQuillmarkMessage("{\"From\":\"x\"}"));
    ASSERT_TRUE(partial);
    EXPECT_STREQ("x", partial->From.get());
    EXPECT_EQ(nullptr, partial->To.get());
    EXPECT_EQ(nullptr, QuillmarkMessageToJson(partial.get()));
    EXPECT_FALSE(verifyMessage(partial.get()));
}

TEST_F(MessageTest, LongTimeTextReadsAsSixteenHexDigits) {
    // A time text of more than 16 digits keeps only its first 16.
    Record record(
        getQuillmarkMessage("{\"From\":\"f\", \"To\":\"t\", \"Message\":\"m\", "
                            "\"TimeValue\":\"0123456789abcdefXYZ\"}"));
    ASSERT_TRUE(record);
    EXPECT_STREQ("012", record->TimeValue1.get());
    EXPECT_STREQ("3456", record->TimeValue2.get());
    EXPECT_STREQ("789a", record->TimeValue3.get());
    EXPECT_STREQ("bcdef", record->TimeValue4.get());
    testing::internal::CaptureStdout();
    EXPECT_FALSE(verifyMessage(record.get()));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("123456789abcdef")) << out;
}

TEST_F(MessageTest, RefusedRecords) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(nullptr, getQuillmarkMessage(nullptr, "t", "i", "m"));
    EXPECT_EQ(nullptr, getQuillmarkMessage("f", nullptr, "i", "m"));
    EXPECT_EQ(nullptr, getQuillmarkMessage("f", "t", "i", nullptr));
    EXPECT_EQ(nullptr, getQuillmarkMessage(nullptr));
    EXPECT_EQ(nullptr, QuillmarkMessageToJson(nullptr));
    QuillmarkMessageFinal(nullptr);
    testing::internal::GetCapturedStdout();
}

TEST(MessageTransport, SendAlwaysFails) {
    const struct {
        const char* from;
        const char* to;
        const char* instruction;
        const char* report;  // the line before the final one, if any
    } cases[] = {
        {"VALTHERONQuillmark.exe", "VALTHERONQuillmarkMonitor.exe", "QuillmarkInstruction_Stop",
         nullptr},
        {nullptr, "to", "i", "Parameter kcstrInputFrom is null at Message "},
        {"from", nullptr, "i", "Parameter kcstrInputTo is null at Message "},
        {"from", "to", "", "Instruction is empty"},
        {"from", "to", nullptr, "Instruction is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report != nullptr ? c.report : "all present");
        testing::internal::CaptureStdout();
        EXPECT_FALSE(sendIPCMsg(c.from, c.to, c.instruction, ""));
        std::string out = testing::internal::GetCapturedStdout();
        std::size_t lineCount = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
        EXPECT_EQ(c.report != nullptr ? 2u : 1u, lineCount) << out;
        if (c.report != nullptr) {
            EXPECT_NE(std::string::npos, out.find(c.report)) << out;
        }
        std::size_t final = out.find("Send message final result: ");
        ASSERT_NE(std::string::npos, final) << out;
        EXPECT_NE(std::string::npos, out.find("[Error]"));
        EXPECT_NE(std::string::npos, out.find("Fail", final));
    }
    stopMessageReceiver();  // never started: returns at once
}

// Digests of "abc" from FIPS 180-2 (Appendix examples) and FIPS 180-4.
TEST(MessageDigests, KnownAnswers) {
    const struct {
        char* (*digest)(const char*);
        const char* expected;
    } cases[] = {
        {SHA1, "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {SHA224, "23097D223405D8228642A477BDA255B32AADBCE4BDA0B3F7E36C9DA7"},
        {SHA256, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
        {SHA384,
         "CB00753F45A35E8BB5A03D699AC65007272C32AB0EDED1631A8B605A43FF5BED8086072BA1E7CC2358BAEC"
         "A134C825A7"},
        {SHA512,
         "DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A2192992A274FC1A836BA3C"
         "23A3FEEBBD454D4423643CE80E2A9AC94FA54CA49F"},
    };
    for (const auto& c : cases) {
        auto hex = to_c_unique(c.digest("abc"));
        ASSERT_TRUE(hex);
        EXPECT_STREQ(c.expected, hex.get());
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(nullptr, SHA512(nullptr));
    EXPECT_EQ(nullptr, StringToHex(nullptr, 3));
    testing::internal::GetCapturedStdout();
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    auto hex = to_c_unique(StringToHex(bytes, 4));
    EXPECT_STREQ("000FA0FF", hex.get());
    auto none = to_c_unique(StringToHex(bytes, 0));
    EXPECT_STREQ("", none.get());
}

}  // namespace

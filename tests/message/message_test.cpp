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
#include <string>

#include "message/Message.h"
#include "util/Tool.h"

namespace {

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

QuillmarkMessage build(const char* instruction, const char* message = "hello") {
    return getQuillmarkMessage("VALTHERONQuillmark.exe", "VALTHERONQuillmarkMonitor.exe",
                               instruction, message);
}

std::string timeText(const QuillmarkMessage& r) {
    return r.TimeValue1.value() + r.TimeValue2.value() + r.TimeValue3.value() +
           r.TimeValue4.value();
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
    QuillmarkMessage record = build("QuillmarkInstruction_Stop");
    const std::string time = getTimeValueStr();
    EXPECT_EQ(time, timeText(record));

    std::string expected =
        sha512sum(std::string("VALTHERONQuillmark.exe") + "VALTHERONQuillmarkMonitor.exe" + time +
                  "|" + "QuillmarkInstruction_Stop" + "hello");
    ASSERT_EQ(128u, expected.size());
    EXPECT_EQ(expected, record.HashValue);
}

TEST_F(MessageTest, AbsentInstructionHashesAsEmpty) {
    QuillmarkMessage absent = build(nullptr);
    QuillmarkMessage empty = build("");
    EXPECT_FALSE(absent.Instruction);
    EXPECT_EQ(empty.HashValue, absent.HashValue);
    const auto json = QuillmarkMessageToJson(absent);
    ASSERT_TRUE(json);
    EXPECT_NE(std::string::npos, json->find("\"Instruction\":\"\", "));
}

TEST_F(MessageTest, FreshnessWindowAndIntegrity) {
    QuillmarkMessage record = build("QuillmarkInstruction_Stop");
    const std::time_t sent = fakeNow;
    const struct {
        long offset;
        bool accepted;
    } cases[] = {{0, true}, {1, true}, {2, true}, {3, false}, {-1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        fakeNow = sent + c.offset;
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.accepted, verifyMessage(record));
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
    (*record.Message)[0] = 'j';
    testing::internal::CaptureStdout();
    EXPECT_FALSE(verifyMessage(record));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("Fail")) << out;

    record.HashValue.reset();
    EXPECT_FALSE(verifyMessage(record));
}

TEST_F(MessageTest, JsonRoundTripAndKeysInOtherCase) {
    QuillmarkMessage record = build("QuillmarkInstruction_Stop", "a b");
    const auto json = QuillmarkMessageToJson(record);
    ASSERT_TRUE(json);
    const std::string expected =
        "{\"From\":\"VALTHERONQuillmark.exe\", "
        "\"To\":\"VALTHERONQuillmarkMonitor.exe\", "
        "\"Instruction\":\"QuillmarkInstruction_Stop\", "
        "\"Message\":\"a b\", \"TimeValue\":\"" +
        timeText(record) + "\", \"HashValue\":\"" + record.HashValue.value() + "\"}";
    EXPECT_EQ(expected, *json);

    EXPECT_TRUE(verifyMessage(getQuillmarkMessage(*json)));

    const std::string mixed =
        "{\"from\":\"VALTHERONQuillmark.exe\", "
        "\"TO\":\"VALTHERONQuillmarkMonitor.exe\", "
        "\"INSTRUCTION\":\"QuillmarkInstruction_Stop\", "
        "\"message\":\"a b\", \"timevalue\":\"" +
        timeText(record) + "\", \"hashVALUE\":\"" + record.HashValue.value() + "\"}";
    QuillmarkMessage read = getQuillmarkMessage(mixed);
    EXPECT_EQ("VALTHERONQuillmarkMonitor.exe", read.To);
    EXPECT_EQ("a b", read.Message);
    EXPECT_EQ(record.TimeValue3, read.TimeValue3);
    EXPECT_TRUE(verifyMessage(read));

    // Missing keys stay absent, and such a record has no JSON form.
    QuillmarkMessage partial = getQuillmarkMessage("{\"From\":\"x\"}");
    EXPECT_EQ("x", partial.From);
    EXPECT_FALSE(partial.To);
    EXPECT_FALSE(QuillmarkMessageToJson(partial));
    EXPECT_FALSE(verifyMessage(partial));
}

TEST_F(MessageTest, LongTimeTextReadsAsSixteenHexDigits) {
    // A time text of more than 16 digits keeps only its first 16.
    QuillmarkMessage record = getQuillmarkMessage(
        "{\"From\":\"f\", \"To\":\"t\", \"Message\":\"m\", "
        "\"TimeValue\":\"0123456789abcdefXYZ\"}");
    EXPECT_EQ("012", record.TimeValue1);
    EXPECT_EQ("3456", record.TimeValue2);
    EXPECT_EQ("789a", record.TimeValue3);
    EXPECT_EQ("bcdef", record.TimeValue4);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(verifyMessage(record));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("123456789abcdef")) << out;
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
        std::string (*digest)(std::string_view);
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
        EXPECT_EQ(c.expected, c.digest("abc"));
    }
}

}  // namespace

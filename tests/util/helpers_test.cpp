// Text, number, encoding and clock helpers, as tables of cases; Base64 is
// checked against mbed TLS as a second opinion.
#include "util/util_test_support.h"

#include <mbedtls/base64.h>

#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "session/ResultCodes.h"

using Quillmark::to_c_unique;
using utiltest::captureStdout;

namespace {

// A heap text as a string; "<null>" for null (never a real result here).
std::string take(char* text) {
    // The owner frees the heap text on return, so the string is copied out first.
    auto owned = to_c_unique(text);
    return owned ? std::string(owned.get()) : std::string("<null>");
}
// Lets the tables treat helpers that return a string, an optional or a heap text alike.
std::string take(std::string text) { return text; }
std::string take(const std::optional<std::string>& text) {
    return text ? *text : std::string("<null>");
}

TEST(ToolMemory, NewMemSizeIsZeroFilledAndRefusesZeroAndHugeSizes) {
    EXPECT_EQ(newMemSize(0), nullptr);
    // 2147483648 is 2^31, one more than the largest signed 32-bit value.
    EXPECT_EQ(newMemSize(2147483648ULL), nullptr);
    // The owner frees the block even when an assertion leaves the test early.
    auto block = to_c_unique(static_cast<unsigned char*>(newMemSize(4096)));
    ASSERT_TRUE(block);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(block.get()[i], 0) << i;
}

TEST(ToolMemory, NewMemCopiesText) {
    EXPECT_EQ(take(newMem("abc")), "abc");
    EXPECT_EQ(newMem(nullptr), nullptr);
}

// The text is read once from left to right and inserted text is not searched again: in "aaa" the
// first two characters become "b" and the last "a" is left, giving "ba". An empty search text
// changes nothing.
TEST(ToolText, Replace) {
    const struct {
        const char *text, *search, *replacement, *expected;
    } cases[] = {
        {"a.b.c", ".", "--", "a--b--c"},
        {"...", ".", "", ""},
        {"aaa", "aa", "b", "ba"},  // non-overlapping, left to right
        {"abc", "", "x", "abc"},
        {"abc", "b", "", "ac"},
        {"", "a", "b", ""},
        {"xyz", "q", "r", "xyz"},
        {"%2B%2B", "%2B", "+", "++"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(take(replace(c.text, c.search, c.replacement)), c.expected);
    }
}

// Differs from replace in working on the string itself and looking at its own insertions: "aaaa"
// becomes "aaa", "aa" and at last "a". When the replacement contains the search text this would
// never end, so "ab" with "a" to "aa" gets a single pass and gives "aab".
TEST(ToolText, ReplaceAllSearchesTheInsertedTextAgainAndAlwaysEnds) {
    const struct {
        const char *text, *search, *replacement, *expected;
    } cases[] = {
        {"aXbX", "X", "Y", "aYbY"},
        {"aaaa", "aa", "a", "a"},  // each insertion is searched again
        {"ab", "a", "aa", "aab"},  // a replacement holding the search text: one pass
        {"abc", "", "x", "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        replaceAll(text, c.search, c.replacement);
        EXPECT_EQ(text, c.expected);
    }
}

TEST(ToolText, CaseAndAffixes) {
    // Only the letters A to Z change. "@" and "[" are the direct neighbours of that range, and the
    // two bytes of a non-ASCII letter must stay intact.
    EXPECT_EQ(take(UpToLow("AbC-Z\xC3\x9C@[")), "abc-z\xC3\x9C@[");

    // The prefix or suffix comes first and the text second. A null prefix matches like an empty
    // one, while a null text matches nothing here.
    EXPECT_TRUE(startsWith(nullptr, "text"));
    EXPECT_FALSE(startsWith("te", nullptr));
    EXPECT_TRUE(startsWith("te", "text"));
    EXPECT_TRUE(startsWith("", "text"));
    EXPECT_FALSE(startsWith("texts", "text"));
    EXPECT_TRUE(endsWith(nullptr, "text"));
    EXPECT_FALSE(endsWith("xt", nullptr));
    EXPECT_TRUE(endsWith("xt", "text"));
    // A suffix longer than the text must give false without reading before its start.
    EXPECT_FALSE(endsWith("next", "ext"));
    EXPECT_TRUE(checkNoValue(nullptr));
    EXPECT_TRUE(checkNoValue(""));
    EXPECT_FALSE(checkNoValue(" "));
    EXPECT_EQ(SafeStrlen(nullptr), 0u);
    EXPECT_EQ(SafeStrlen("abc"), 3u);
}

// The range includes from and excludes to, so 1 to 3 of "hello" is "el". A reversed range, or one
// that begins after the end, gives an empty text, and an end as large as UINT64_MAX is cut to the
// length without overflow.
TEST(ToolText, GetRangeValueStopsAtTheEndOfTheText) {
    const struct {
        uint64_t from, to;
        const char* expected;
    } cases[] = {
        {2, 2, ""},
        {3, 2, ""},
        {1, 3, "el"},
        {0, 5, "hello"},
        {3, 100, "lo"},
        {10, 20, ""},
        {0, UINT64_MAX, "hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + "," + std::to_string(c.to));
        EXPECT_EQ(take(getRangeValue("hello", c.from, c.to)), c.expected);
    }
    // A view that is not NUL-terminated: only its own bytes are read.
    std::string_view view("hello world", 5);
    EXPECT_EQ(getRangeValue(view, 3, 50), "lo");
    EXPECT_EQ(getRangeValue(view, 4, 3), "");
}

TEST(ToolText, PaddingWith) {
    // Fills on the left up to the width. A text that is already longer is returned whole, never
    // cut.
    EXPECT_EQ(take(PaddingWith("42", 5, '0')), "00042");
    EXPECT_EQ(take(PaddingWith("abc", 3, '0')), "abc");
    EXPECT_EQ(take(PaddingWith("toolong", 3, 'x')), "toolong");
    EXPECT_EQ(take(PaddingWith("", 2, '*')), "**");
    EXPECT_EQ(take(PaddingWith(7, 3, ' ')), "  7");
    // The number is padded as text, so the zeros land in front of the minus sign.
    EXPECT_EQ(take(PaddingWith(-7, 4, '0')), "00-7");
}

// The lenient form skips leading space, takes a sign and stops at the first character that is no
// digit. A number beyond 64 bits gives 0 and an error instead of the nearest limit. Null has a
// code of its own, separate from text without a number.
TEST(ToolNumbers, CharToLongValuesAndCodes) {
    const struct {
        const char* text;
        int64_t value;
        int32_t code;
    } cases[] = {
        {" 42", 42, 0},
        {"12ab", 12, 0},
        {"-7", -7, 0},
        {"+8", 8, 0},
        {"x", 0, kQuillmarkConvertNotNumber},
        {"", 0, kQuillmarkConvertNotNumber},
        {"9223372036854775807", INT64_MAX, 0},
        {"-9223372036854775808", INT64_MIN, 0},
        {"9223372036854775808", 0, kQuillmarkConvertNotNumber},
        {nullptr, 0, kQuillmarkConvertNoText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "null");
        EXPECT_EQ(charToLong(c.text), c.value);
        // The value 0 alone does not show a failure, so callers need the code. A successful call
        // must also clear it: INT64_MAX comes right after two failing cases and expects 0.
        EXPECT_EQ(getLastErrorCode(), c.code);
        EXPECT_EQ(isCharToLongError(), c.code != 0);
    }
}

TEST(ToolNumbers, CharToLongStrictAndOtherBases) {
    // In strict form the whole text must be an optional sign followed by digits, so a leading
    // space, a trailing letter or a lone "-" is refused with value 0.
    const struct {
        const char* text;
        int64_t value;
        int32_t code;
    } strict[] = {
        {"-12", -12, 0},
        {"12a", 0, kQuillmarkConvertNotNumber},
        {"1-2", 0, kQuillmarkConvertNotNumber},
        {" 1", 0, kQuillmarkConvertNotNumber},
        {"-", 0, kQuillmarkConvertNotNumber},
        {nullptr, 0, kQuillmarkConvertNoText},
    };
    for (const auto& c : strict) {
        SCOPED_TRACE(c.text ? c.text : "null");
        EXPECT_EQ(charToLong(c.text, true), c.value);
        EXPECT_EQ(getLastErrorCode(), c.code);
    }
    // The second argument is either a bool for strictness or a number for the base, so true and 16
    // ask for different things.
    EXPECT_EQ(charToLong("12a", false), 12);
    EXPECT_EQ(getLastErrorCode(), 0);
    EXPECT_EQ(charToLong("ff", 16), 255);
    // Base 16 accepts the 0x prefix: 1 * 16 + 10 = 26.
    EXPECT_EQ(charToLong("0x1A", 16), 26);
    EXPECT_EQ(getLastErrorCode(), 0);
    EXPECT_EQ(charToLong("g", 16), 0);
    EXPECT_TRUE(isCharToLongError());
}

TEST(ToolEncoding, Base64KnownAnswers) {
    // RFC 4648 section 10.
    const struct {
        const char *plain, *encoded;
    } vectors[] = {{"", ""},
                   {"f", "Zg=="},
                   {"fo", "Zm8="},
                   {"foo", "Zm9v"},
                   {"foob", "Zm9vYg=="},
                   {"fooba", "Zm9vYmE="},
                   {"foobar", "Zm9vYmFy"}};
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.plain);
        // Both the plain text form and the form that takes a std::string are checked, and decoding
        // goes back through the text form and the byte form.
        EXPECT_EQ(take(Base64Encode(v.plain)), v.encoded);
        auto owned = Base64Encode(std::string(v.plain));
        ASSERT_TRUE(owned);
        EXPECT_STREQ(owned.get(), v.encoded);
        EXPECT_EQ(take(Base64Decode(v.encoded)), v.plain);
        EXPECT_EQ(
            Base64Decode(reinterpret_cast<const unsigned char*>(v.encoded), std::strlen(v.encoded)),
            v.plain);
    }
    // Encoding null is reported on the console and gives null; for decoding, only the null result
    // is checked.
    std::string out =
        captureStdout([] { EXPECT_EQ(Base64Encode(static_cast<const char*>(nullptr)), nullptr); });
    EXPECT_NE(out.find("Parameter input is null at  Tool:"), std::string::npos);
    EXPECT_EQ(Base64Decode(static_cast<const char*>(nullptr)), nullptr);
}

// Only the escapes for "+", "/" and "=" are undone, so "%41" stops the decoding like a space or a
// line end, keeping what came before. Left-over characters count only if they fill a byte: "Zm"
// holds 12 bits and gives "f", while the single "Y" after "Zm9v" holds 6 and is dropped.
TEST(ToolEncoding, Base64DecodeEscapesAndStopCharacters) {
    const struct {
        const char *encoded, *plain;
    } cases[] = {
        {"Pj4%2B", ">>>"},     {"Pz8%2F", "???"},     {"Zm8%3D", "fo"}, {"Zm9v YmFy", "foo"},
        {"Zm9v\nYmFy", "foo"}, {"Zm9v\rYmFy", "foo"}, {"Zm xx", "f"},   {"Zm9vY", "foo"},
        {"Zm9v=YmFy", "foo"},  {"Zm9v%41", "foo"},    {"!Zm9v", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoded);
        EXPECT_EQ(take(Base64Decode(c.encoded)), c.plain);
    }
    // The byte form also takes the URL-safe characters and keeps inner NULs.
    const unsigned char urlSafe[] = "-_8AAAAA";
    EXPECT_EQ(Base64Decode(urlSafe, 8), std::string("\xfb\xff\x00\x00\x00\x00", 6));
}

TEST(ToolEncoding, Base64AgreesWithMbedTls) {
    // The fixed seed makes each run try the same texts, so a failure can be repeated.
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        // At most 299 bytes, which encode to 400 characters, so the 512-byte reference buffer has
        // room to spare.
        std::string plain(random() % 300, '\0');
        // 1 + 0..254 covers the values 1 to 255. A NUL would end the text early in the form that
        // takes a C string.
        for (char& c : plain) c = static_cast<char>(1 + random() % 255);  // no NUL inside a text
        unsigned char reference[512];
        std::size_t written = 0;
        ASSERT_EQ(mbedtls_base64_encode(reference, sizeof(reference), &written,
                                        reinterpret_cast<const unsigned char*>(plain.data()),
                                        plain.size()),
                  0);
        std::string expected(reinterpret_cast<char*>(reference), written);
        ASSERT_EQ(take(Base64Encode(plain.c_str())), expected);
        ASSERT_EQ(take(Base64Decode(expected.c_str())), plain);
    }
}

TEST(ToolEncoding, Base64DecodeFixUndoesSevenEscapesOnly) {
    const struct {
        const char *text, *expected;
    } cases[] = {
        {"\\n", "\n"},
        {"\\\\n", "\\\n"},
        {"a\\r\\tb", "a\r\tb"},
        {"\\u000f\\u000e\\u001b", "\x0f\x0e\x1b"},
        {"say \\\"hi\\\"", "say \"hi\""},
        {"\\/ \\u0041 \\b", "\\/ \\u0041 \\b"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(take(Base64DecodeFix(c.text)), c.expected);
    }
    EXPECT_EQ(Base64DecodeFix(nullptr), nullptr);
}

// The escapes are undone in one pass; on texts made of the escapes' own
// characters that must give what replacing them one after another gives.
TEST(ToolEncoding, EscapesUndoneInOnePassAsInTurn) {
    // decode is null for the escapes that have no decoder of their own and are tested through
    // Base64Decode.
    struct Table {
        std::vector<std::pair<const char*, const char*>> steps;
        std::string alphabet;
        char* (*decode)(const char*);
    };
    // Each alphabet holds the characters of its own escapes, so short random texts often form
    // whole, broken and overlapping ones.
    const Table tables[] = {
        {{{"\\r", "\r"},
          {"\\n", "\n"},
          {"\\t", "\t"},
          {"\\u000f", "\x0f"},
          {"\\u000e", "\x0e"},
          {"\\u001b", "\x1b"},
          {"\\\"", "\""}},
         "\\rntu01feb\"x",
         &Base64DecodeFix},
        {{{"%2B", "+"}, {"%2F", "/"}, {"%3D", "="}}, "%2BF3D+/=A", nullptr},
    };
    std::mt19937 random(7);
    for (const Table& table : tables) {
        for (int round = 0; round < 20000; ++round) {
            // Lengths run from 0 to 11; the longest escape has six characters, so one can stand
            // next to parts of another.
            std::string text(random() % 12, ' ');
            for (char& c : text) c = table.alphabet[random() % table.alphabet.size()];
            std::string expected = text;
            // Builds the reference with one replace call per escape, in the order of the table.
            for (const auto& step : table.steps)
                expected = take(replace(expected.c_str(), step.first, step.second));
            if (table.decode != nullptr) {
                ASSERT_EQ(take(table.decode(text.c_str())), expected) << text;
            } else {
                // The form escapes: compare the Base64 decodings.
                ASSERT_EQ(take(Base64Decode(text.c_str())), take(Base64Decode(expected.c_str())))
                    << text;
            }
        }
    }
}

// Digits are taken in pairs and a character that is no hex digit counts as 0: "Fz" gives f0 and
// "zz" gives a zero byte. A single digit at the end is dropped, so "abc" gives only ab. Encoding
// writes capital letters.
TEST(ToolEncoding, HexDecodeAndEncode) {
    const struct {
        const char* hex;
        std::string bytes;
    } cases[] = {
        {"0aFz", std::string("\x0a\xf0", 2)},
        {"abc", std::string("\xab", 1)},
        {"zz", std::string("\0", 1)},
        {"", std::string()},
        {"00FF7f", std::string("\x00\xff\x7f", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(HexDecode(c.hex), c.bytes);
    }
    const unsigned char bytes[] = {0x00, 0xab, 0x7f, 0xff};
    EXPECT_EQ(take(HexEncode(bytes, 4)), "00AB7FFF");
    EXPECT_EQ(take(HexEncode(bytes, 0)), "");
}

TEST(ToolRandom, GenUuidFormAndSpread) {
    const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = take(genUUID());
        ASSERT_EQ(id.size(), 12u) << id;
        ASSERT_EQ(id.substr(8), "_SID");
        // The underscore is the first character outside the alphabet, so finding it at 8 shows
        // that all eight characters before it are valid.
        ASSERT_EQ(id.find_first_not_of(alphabet), 8u) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// Every id character stands for exactly seven byte values and the four
// highest bytes are drawn again, so each character is equally likely.
TEST(ToolRandom, SessionIdCharactersAreDrawnWithoutBias) {
    // Walks through all 256 byte values instead of sampling, so the result is exact: 36 * 7 = 252
    // values are used and 252 to 255 are refused. Folding those four back in would give four
    // characters an eighth value.
    std::map<int, int> valuesPerCharacter;
    int dropped = 0;
    for (int byte = 0; byte < 256; ++byte) {
        const int index = sessionIdCharacterIndex(static_cast<unsigned char>(byte));
        // A negative index tells the caller to draw another byte.
        if (index < 0) {
            ++dropped;
            EXPECT_GE(byte, 252);
            continue;
        }
        ASSERT_LT(index, kSessionIdAlphabetSize);
        ++valuesPerCharacter[index];
    }
    EXPECT_EQ(dropped, 4);
    ASSERT_EQ(valuesPerCharacter.size(), 36u);
    for (const auto& [index, count] : valuesPerCharacter)
        EXPECT_EQ(count, 7) << kSessionIdAlphabet[index];
}

TEST(ToolRandom, SecureRandomFillsTheWholeBuffer) {
    // A request for no bytes succeeds even without a buffer.
    EXPECT_TRUE(getSecureRandom(nullptr, 0));
    unsigned char first[64];
    unsigned char second[64];
    // Both buffers start out equal, so a call that reports success without writing would make the
    // comparison below fail.
    std::memset(first, 0, sizeof(first));
    std::memset(second, 0, sizeof(second));
    ASSERT_TRUE(getSecureRandom(first, sizeof(first)));
    ASSERT_TRUE(getSecureRandom(second, sizeof(second)));
    EXPECT_NE(std::memcmp(first, second, sizeof(first)), 0);
    // The last bytes are written too (a chance of 2^-64 that they are all zero).
    unsigned char zeros[8] = {};
    EXPECT_NE(std::memcmp(first + 56, zeros, 8), 0);
}

// Keys are matched without regard to case. In a text value only the escaped quote is undone, so \n
// stays two characters; numbers, booleans and objects come back as written. An empty key finds
// nothing, although the object has one.
TEST(ToolJson, FieldOfAFlatObject) {
    const char* json =
        "{\"From\":\"a\",\"TO\":\"b\",\"n\":42,\"ok\":true,\"q\":\"say \\\"x\\\" \\n\","
        "\"obj\":{\"k\":1},\"\":\"empty\"}";
    const struct {
        const char *key, *expected;
    } cases[] = {
        {"to", "b"},           {"FROM", "a"},          {"n", "42"},
        {"ok", "true"},        {"q", "say \"x\" \\n"}, {"obj", "{\"k\":1}"},
        {"missing", "<null>"}, {"", "<null>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(take(getJsonCharValue(json, c.key)), c.expected);
    }
    EXPECT_TRUE(getJsonBoolValue(json, "OK"));
    // A value that is not a boolean counts as false.
    EXPECT_FALSE(getJsonBoolValue(json, "n"));
    EXPECT_EQ(getJsonLongValue(json, "N"), 42);
    EXPECT_EQ(getJsonLongValue(json, "missing"), 0);
    // The code separates a missing field from a stored 0, since both give the value 0.
    EXPECT_EQ(getLastErrorCode(), kQuillmarkConvertNoText);
}

TEST(ToolJson, MalformedOrOversizedInputGivesNull) {
    std::string many = "{";
    for (int i = 0; i < 40; ++i)
        many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // Turning the last comma into the closing brace keeps the object well formed: one token for
    // the object, 40 for the keys and 40 for the values.
    many.back() = '}';  // 81 tokens: more than the tokenizer may take
    const char* inputs[] = {
        "",
        "{}",
        "[]",
        "{\"a\":\"1\"",
        many.c_str(),
        "{\"a\":\"1\",\"k\"}",  // a key without a value token at the end
    };
    for (const char* input : inputs) {
        SCOPED_TRACE(input);
        EXPECT_FALSE(getJsonCharValue(input, "k"));
    }
}

// TearDown puts back both the time source and the time zone, because a test here changes TZ for
// the whole process.
class ToolClock : public testing::Test {
protected:
    void SetUp() override { utiltest::useFixedUtcClock(); }
    void TearDown() override {
        setCurrentTimeSource(nullptr);
        setenv("TZ", "UTC", 1);
        // The C library goes on using the old zone until tzset reads the variable again.
        tzset();
    }
};

// settableClock returns this value, so a test moves time by assigning to it.
std::time_t clockValue = 0;
std::time_t settableClock() { return clockValue; }

TEST_F(ToolClock, TimeTextsFromTheInjectedClock) {
    EXPECT_EQ(take(getTime()), utiltest::kFixedStamp);
    // A caller's format receives year, month, day, hour, minute and second as six numbers in that
    // order; "%d" does not pad them.
    EXPECT_EQ(take(getTime("%d/%d/%d %d:%d:%d")), "2024/3/9 8:5:7");
    // The day takes two places and is filled with a space, hence the double blank before the 9.
    EXPECT_EQ(take(getDate()), "Mar  9 2024");
    EXPECT_EQ(currentTime(), utiltest::kFixedNow);
    // Null brings back the system clock. The reading taken beforehand is the lower bound, and five
    // seconds are allowed for a slow run.
    setCurrentTimeSource(nullptr);
    std::time_t now = std::time(nullptr);
    EXPECT_LE(now, currentTime());
    EXPECT_LE(currentTime(), now + 5);
}

TEST_F(ToolClock, TimeValueCountsLocalSecondsFrom2015) {
    setCurrentTimeSource(settableClock);
    // Midnight at the start of 2015 in UTC.
    const std::time_t start2015Utc = 1420070400;
    clockValue = start2015Utc;
    EXPECT_EQ(getTimeValue(), 0u);
    clockValue = start2015Utc + 61;
    EXPECT_EQ(getTimeValue(), 61u);
    // The text form is hexadecimal in small letters: 61 = 3 * 16 + 13, so "3d".
    EXPECT_EQ(take(getTimeValueStr()), "3d");
    clockValue = utiltest::kFixedNow;
    EXPECT_EQ(getTimeValue(), static_cast<uint64_t>(utiltest::kFixedNow - start2015Utc));
    // Local time: two hours east of UTC, 2015 begins two hours earlier.
    setenv("TZ", "UTC-2", 1);
    tzset();
    clockValue = start2015Utc - 7200;
    EXPECT_EQ(getTimeValue(), 0u);
    clockValue += 1;
    EXPECT_EQ(getTimeValue(), 1u);
}

TEST(ToolBuffers, ArrayCopyCutsAndTerminates) {
    char buffer[8];
    std::memset(buffer, '#', sizeof(buffer));
    // One of the eight bytes is kept for the terminating NUL, so seven characters remain.
    ArrayCopy(buffer, sizeof(buffer), "abcdefghijk");
    EXPECT_EQ(std::string(buffer, 8), std::string("abcdefg\0", 8));
    std::memset(buffer, '#', sizeof(buffer));
    // Only the text and its NUL are written; the "#" bytes behind them show that the rest is
    // neither filled nor touched.
    ArrayCopy(buffer, 4, "ab");
    EXPECT_EQ(std::string(buffer, 8), std::string("ab\0#####", 8));
    std::memset(buffer, '#', sizeof(buffer));
    // A null source or a size of 0 leaves the buffer as it is, without even writing a NUL.
    ArrayCopy(buffer, sizeof(buffer), nullptr);
    ArrayCopy(buffer, 0, "ab");
    EXPECT_EQ(std::string(buffer, 8), "########");
    // The heap text is handed over with the call, and the test keeps no pointer to free it. A null
    // text leaves the previous content in place.
    ArrayCopyFree(buffer, sizeof(buffer), newMem("/tmp/x"));
    EXPECT_STREQ(buffer, "/tmp/x");
    ArrayCopyFree(buffer, sizeof(buffer), nullptr);
    EXPECT_STREQ(buffer, "/tmp/x");

    char secret[] = "secret";
    // The size includes the closing NUL, so all seven bytes are checked for zero.
    secureWipe(secret, sizeof(secret));
    EXPECT_EQ(std::string(secret, sizeof(secret)), std::string(sizeof(secret), '\0'));
}

}  // namespace

// INI profile files: the reader's grammar (headers, keys, values, pieces of
// long lines), on real files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstring>
#include <string>

#include "util/IniFile.h"
#include "util/util_test_support.h"

namespace {

using utiltest::readWhole;
using utiltest::TempFolder;
using utiltest::writeText;

// One lookup: content becomes the whole file, then section and key are looked up once with a
// destination of size bytes.
struct ReadCase {
    const char* name;
    std::string content;
    const char* section;
    const char* key;
    // Limits the pieces of a line that are read, not just the value: with 16, "Log
    // Level=123456789" is cut after 15 characters plus the terminator, and since "Log Level="
    // takes 10 of them, "12345" is left.
    int size;
    // 0 is found, 102 no matching section, 103 section matched but no value delivered.
    int code;
    const char* value;  // expected on code 0
};

// Longer than the 16-byte destinations, so such a line takes several pieces. It must stay defined
// above the table, which copies it and keeps its c_str() pointer while being initialized.
const std::string kLong(40, 'x');

const ReadCase kReadCases[] = {
    {"blanks inside header brackets", "[  Section  ]\nk=v\n", "section", "k", 64, 0, "v"},
    {"header with trailing blanks", "  [S]  \t\nk=v\n", "S", "k", 64, 0, "v"},
    {"word after header is no header", "[S] more\nk=v\n", "S", "k", 64, 102, nullptr},
    {"empty brackets match no section", "[]\nk=v\n", "", "k", 64, 102, nullptr},
    {"longer name does not match", "[Sections]\nk=v\n", "Section", "k", 64, 102, nullptr},
    {"key in other case", "[S]\nLOG LEVEL=5\n", "S", "Log Level", 16, 0, "5"},
    {"blank before key", "[S]\n Log Level=5\n", "S", "Log Level", 16, 103, nullptr},
    {"blank before equals", "[S]\nLog Level =5\n", "S", "Log Level", 16, 103, nullptr},
    {"blank after equals kept", "[S]\nk= 5\n", "S", "k", 64, 0, " 5"},
    {"trailing blanks kept", "[S]\nk=5 \t\n", "S", "k", 64, 0, "5 \t"},
    {"double quotes removed", "[S]\nk= \" a b \" tail\n", "S", "k", 64, 0, " a b "},
    {"single quotes removed", "[S]\nk='it''s'\n", "S", "k", 64, 0, "it''s"},
    {"lone quote kept", "[S]\nk=\"abc\n", "S", "k", 64, 0, "\"abc"},
    {"CR LF removed", "[S]\r\nk=5\r\n", "S", "k", 64, 0, "5"},
    {"empty value", "[S]\nk=\n", "S", "k", 64, 0, ""},
    {"value at end without line end", "[S]\nk=7", "S", "k", 64, 0, "7"},
    {"comment skipped, first key wins", "[S]\n;k=1\nk=2\nk=3\n", "S", "k", 64, 0, "2"},
    {"key only in later section", "[S]\na=1\n[T]\nk=v\n", "S", "k", 64, 103, nullptr},
    {"section absent", "[T]\nk=v\n", "S", "k", 64, 102, nullptr},
    {"empty and odd lines skipped", "[S]\n\n \n=\n[\n]\nk=v\n", "S", "k", 64, 0, "v"},
    {"16 bytes after long lines", "[S]\n" + kLong + "\n" + kLong + "=" + kLong + "\nLog Level=5\n",
     "S", "Log Level", 16, 0, "5"},
    {"long value cut to the buffer", "[S]\nLog Level=123456789\n", "S", "Log Level", 16, 0,
     "12345"},
    {"header longer than the destination", "[" + kLong + "]\nk=v\n", kLong.c_str(), "k", 16, 0,
     "v"},
    {"one-byte destination ends at the end of the file", "[S]\nk=5\n", "S", "k", 1, 103, nullptr},
};

TEST(IniFileRead, GrammarCases) {
    TempFolder dir;
    const std::string path = dir.file("profile.ini");
    for (const ReadCase& c : kReadCases) {
        SCOPED_TRACE(c.name);
        writeText(path, c.content);
        char destination[80];
        // The filler makes a write at destination[c.size] visible to the last check of the loop.
        std::memset(destination, '#', sizeof destination);
        // Strictly less, because destination[c.size] itself is read below; a size of 80 would
        // index past the array.
        ASSERT_LT(c.size, static_cast<int>(sizeof destination));
        int code = GetIniProfileString(c.section, c.key, destination, c.size, path.c_str());
        EXPECT_EQ(c.code, code);
        // For other codes the destination's content is left unchecked here; the next test covers
        // it for 101 and 102.
        if (c.code == 0) {
            EXPECT_STREQ(c.value, destination);
        }
        // Nothing is written past the destination's size.
        EXPECT_EQ('#', destination[c.size]);
    }
}

TEST(IniFileRead, MissingFileAndSectionLeaveDestination) {
    TempFolder dir;
    char destination[16] = "unchanged";
    EXPECT_EQ(101, GetIniProfileString("S", "k", destination, 16, dir.file("none.ini").c_str()));
    EXPECT_STREQ("unchanged", destination);
    writeText(dir.file("p.ini"), "[T]\nk=v\n");
    EXPECT_EQ(102, GetIniProfileString("S", "k", destination, 16, dir.file("p.ini").c_str()));
    EXPECT_STREQ("unchanged", destination);
    // A null section counts as an absent one. The two calls after it name a section and key that
    // do exist, so their 103 comes from the null destination and the zero size alone.
    EXPECT_EQ(102, GetIniProfileString(nullptr, "k", destination, 16, dir.file("p.ini").c_str()));
    EXPECT_EQ(103, GetIniProfileString("T", "k", nullptr, 16, dir.file("p.ini").c_str()));
    EXPECT_EQ(103, GetIniProfileString("T", "k", destination, 0, dir.file("p.ini").c_str()));
}

// Text that is no number and an absent key both give 0, so a caller cannot tell either from a
// stored 0.
TEST(IniFileRead, IntValues) {
    TempFolder dir;
    const std::string path = dir.file("p.ini");
    writeText(path, "[S]\nn=-42\nbad=abc\n");
    EXPECT_EQ(-42, GetIniProfileInt("S", "n", path.c_str()));
    EXPECT_EQ(0, GetIniProfileInt("S", "bad", path.c_str()));
    EXPECT_EQ(0, GetIniProfileInt("S", "none", path.c_str()));
}

TEST(IniFileRead, InnerSteps) {
    // The line end after the closing bracket does not matter, and null is accepted when the name
    // is not wanted.
    EXPECT_EQ(1, isSection("[x]\n", nullptr));
    EXPECT_EQ(0, isSection("x]", nullptr));
    EXPECT_EQ(0, isSection("", nullptr));
    EXPECT_EQ(0, isSection("[", nullptr));
    // The line splits at its first equals sign, so the value keeps the second one, and the line
    // end too: removing that is left to trimQuote.
    const char* line = "Key=a=b\n";
    ASSERT_TRUE(getValue(line, "key"));
    EXPECT_EQ("a=b\n", getValue(line, "KEY"));
    // The whole key has to match; a prefix is not enough.
    EXPECT_FALSE(getValue(line, "Ke"));
    EXPECT_FALSE(getValue("=x", "k"));
    EXPECT_EQ("", trimQuote(""));
    EXPECT_EQ("", trimQuote("\r\n\r\n"));
    // The blank before the quotes goes only because the quotes form a pair; with the unpaired
    // quote below, both blank and quote stay.
    EXPECT_EQ("a b", trimQuote(" 'a b'\n"));
    EXPECT_EQ(" \"open", trimQuote(" \"open"));
}

}  // namespace

// INI profile files: the reader's grammar (headers, keys, values, pieces of
// long lines) and the writers' rewrites, on real files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>

#include "util/util_test_support.h"
#include "util/IniFile.h"

namespace {

using utiltest::readWhole;
using utiltest::TempFolder;
using utiltest::writeText;

struct ReadCase {
    const char* name;
    std::string content;
    const char* section;
    const char* key;
    int size;
    int code;
    const char* value;  // expected on code 0
};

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
        std::memset(destination, '#', sizeof destination);
        ASSERT_LT(c.size, static_cast<int>(sizeof destination));
        int code = GetIniProfileString(c.section, c.key, destination, c.size, path.c_str());
        EXPECT_EQ(c.code, code);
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
    EXPECT_EQ(102, GetIniProfileString(nullptr, "k", destination, 16, dir.file("p.ini").c_str()));
    EXPECT_EQ(103, GetIniProfileString("T", "k", nullptr, 16, dir.file("p.ini").c_str()));
    EXPECT_EQ(103, GetIniProfileString("T", "k", destination, 0, dir.file("p.ini").c_str()));
}

TEST(IniFileRead, IntValues) {
    TempFolder dir;
    const std::string path = dir.file("p.ini");
    writeText(path, "[S]\nn=-42\nbad=abc\n");
    EXPECT_EQ(-42, GetIniProfileInt("S", "n", path.c_str()));
    EXPECT_EQ(0, GetIniProfileInt("S", "bad", path.c_str()));
    EXPECT_EQ(0, GetIniProfileInt("S", "none", path.c_str()));
}

TEST(IniFileRead, InnerSteps) {
    EXPECT_EQ(1, isSection("[x]\n", nullptr));
    EXPECT_EQ(0, isSection("x]", nullptr));
    EXPECT_EQ(0, isSection("", nullptr));
    EXPECT_EQ(0, isSection("[", nullptr));
    char line[] = "Key=a=b\n";
    ASSERT_NE(nullptr, getValue(line, "key"));
    EXPECT_STREQ("a=b\n", getValue(line, "KEY"));
    EXPECT_EQ(nullptr, getValue(line, "Ke"));
    char empty[] = "";
    trimQuote(empty);
    EXPECT_STREQ("", empty);
    char only[] = "\r\n\r\n";
    trimQuote(only);
    EXPECT_STREQ("", only);
}

struct WriteCase {
    const char* name;
    std::string before;
    std::string after;
};

const WriteCase kWriteCases[] = {
    {"key replaced, empty lines before it dropped", "[S]\na=1\n\nk=old\n\nb=2\n[T]\nk=x\n",
     "[S]\na=1\nk=new\n\nb=2\n[T]\nk=x\n"},
    {"key added before the next header", "[S]\na=1\n[T]\nk=x\n", "[S]\na=1\nk=new\n\n[T]\nk=x\n"},
    {"key added at the end of the file", "x=0\n[S]\na=1\n", "x=0\n[S]\na=1\nk=new\n"},
    {"last line without line end", "[S]\na=1", "[S]\na=1\nk=new\n"},
    {"header as last line without line end", "[S]", "[S]\nk=new\n"},
    {"section appended", "[T]\nk=x\n", "[T]\nk=x\n\n[S]\nk=new\n\n"},
    {"long key line replaced whole", "[S]\nk=" + std::string(600, 'v') + "\nb=2\n",
     "[S]\nk=new\nb=2\n"},
    {"key as the second piece of a long line", "[S]\n" + std::string(255, 'a') + "k=old\n",
     "[S]\n" + std::string(255, 'a') + "k=new\n"},
    {"line of exactly 255 characters keeps its end",
     "[S]\n" + std::string(255, 'a') + "\n[T]\n",
     "[S]\n" + std::string(255, 'a') + "\nk=new\n\n[T]\n"},
};

TEST(IniFileWrite, StringCases) {
    TempFolder dir;
    const std::string path = dir.file("p.ini");
    for (const WriteCase& c : kWriteCases) {
        SCOPED_TRACE(c.name);
        writeText(path, c.before);
        EXPECT_EQ(0, WriteIniProfileString("S", "k", "new", path.c_str()));
        EXPECT_EQ(c.after, readWhole(path));
        char value[16];
        EXPECT_EQ(0, GetIniProfileString("S", "k", value, sizeof value, path.c_str()));
        EXPECT_STREQ("new", value);
    }
    EXPECT_FALSE(utiltest::exists(path + ".tmp"));
}

TEST(IniFileWrite, MissingFileIsCreated) {
    TempFolder dir;
    const std::string path = dir.file("new.ini");
    EXPECT_EQ(0, WriteIniProfileInt("S", "n", -42, path.c_str()));
    EXPECT_EQ("\n[S]\nn=-42\n\n", readWhole(path));
    EXPECT_EQ(-42, GetIniProfileInt("S", "n", path.c_str()));
}

TEST(IniFileWrite, UnwritableTemporaryLeavesProfile) {
    TempFolder dir;
    const std::string path = dir.file("p.ini");
    writeText(path, "[S]\nk=v\n");
    ASSERT_EQ(0, mkdir((path + ".tmp").c_str(), 0700));
    EXPECT_EQ(101, WriteIniProfileString("S", "k", "w", path.c_str()));
    EXPECT_EQ(101, UpdateIniProfileEntry("S", "k", "w", path.c_str()));
    EXPECT_EQ("[S]\nk=v\n", readWhole(path));

    // A temporary name that does not fit its buffer is refused, not cut.
    std::string longPath = dir.path() + "/" + std::string(200, 'd') + "/" + std::string(200, 'e') +
                           "/" + std::string(110, 'f');
    EXPECT_EQ(101, WriteIniProfileString("S", "k", "w", longPath.c_str()));

    // A copy that cannot take the profile's place is reported, not left behind.
    const std::string folder = dir.file("folder.ini");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    writeText(folder + "/inside", "kept");
    EXPECT_EQ(101, WriteIniProfileString("S", "k", "w", folder.c_str()));
    EXPECT_EQ(101, DeleteIniProfileSection("S", folder.c_str()));
    EXPECT_EQ("kept", readWhole(folder + "/inside"));
    EXPECT_FALSE(utiltest::exists(folder + ".tmp"));
}

struct EditCase {
    const char* name;
    int (*edit)(const char* path);
    int code;
    std::string after;
};

const std::string kEditProfile = "[S]\na=1\n\nk=old\n\nb=2\n[T]\nk=x\n";

const EditCase kEditCases[] = {
    {"delete section", [](const char* p) { return DeleteIniProfileSection("S", p); }, 0,
     "[T]\nk=x\n"},
    {"delete absent section", [](const char* p) { return DeleteIniProfileSection("U", p); }, 0,
     kEditProfile},
    {"delete entry", [](const char* p) { return DeleteIniProfileEntry("S", "K", p); }, 0,
     "[S]\na=1\n\n\nb=2\n[T]\nk=x\n"},
    {"delete absent entry", [](const char* p) { return DeleteIniProfileEntry("S", "z", p); }, 103,
     kEditProfile},
    {"delete entry of absent section",
     [](const char* p) { return DeleteIniProfileEntry("U", "k", p); }, 103, kEditProfile},
    {"update entry", [](const char* p) { return UpdateIniProfileEntry("T", "k", "y", p); }, 0,
     "[S]\na=1\n\nk=old\n\nb=2\n[T]\nk=y\n"},
    {"update absent entry adds nothing",
     [](const char* p) { return UpdateIniProfileEntry("T", "a", "y", p); }, 103, kEditProfile},
    {"rename entry", [](const char* p) { return RenameIniProfileEntry("S", "k", "key", p); }, 0,
     "[S]\na=1\n\nkey=old\n\nb=2\n[T]\nk=x\n"},
    {"rename absent entry", [](const char* p) { return RenameIniProfileEntry("S", "z", "y", p); },
     103, kEditProfile},
};

TEST(IniFileWrite, EntryAndSectionOperations) {
    TempFolder dir;
    const std::string path = dir.file("p.ini");
    for (const EditCase& c : kEditCases) {
        SCOPED_TRACE(c.name);
        writeText(path, kEditProfile);
        EXPECT_EQ(c.code, c.edit(path.c_str()));
        EXPECT_EQ(c.after, readWhole(path));
    }
    const std::string missing = dir.file("missing.ini");
    for (const EditCase& c : kEditCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(101, c.edit(missing.c_str()));
    }
    EXPECT_FALSE(utiltest::exists(missing));
}

TEST(IniFileWrite, LongLinesKeepTheirRest) {
    TempFolder dir;
    const std::string path = dir.file("p.ini");
    const std::string value(400, 'v');
    writeText(path, "[S]\nk=" + value + "\nb=2\n");
    EXPECT_EQ(0, RenameIniProfileEntry("S", "k", "renamed", path.c_str()));
    EXPECT_EQ("[S]\nrenamed=" + value + "\nb=2\n", readWhole(path));
    EXPECT_EQ(0, DeleteIniProfileEntry("S", "renamed", path.c_str()));
    EXPECT_EQ("[S]\nb=2\n", readWhole(path));

    // An entry seen as the second piece of a long line: the first piece stays
    // a line of its own and the next line is not joined to it.
    const std::string first(255, 'a');
    writeText(path, "[S]\n" + first + "k=" + value + "\nb=2\n");
    EXPECT_EQ(0, DeleteIniProfileEntry("S", "k", path.c_str()));
    EXPECT_EQ("[S]\n" + first + "\nb=2\n", readWhole(path));
}

}  // namespace

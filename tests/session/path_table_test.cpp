// The path table and the name checks of the adapter a page asks for.
#include "session/session_test_support.h"

using namespace sessiontest;

TEST(SanitizeFileName, DropsForbiddenCharactersAndTheDoubleDot) {
    const std::pair<const char*, const char*> cases[] = {
        {"a<b>c:d\"e/f\\g|h?i*j;k&l$m`n'o", "abcdefghijklmno"},
        {"..", ""},
        {".", "."},
        {"...", "..."},
        {"./.", ""},
        {"../VALTHERONCardSignAdapter", "..VALTHERONCardSignAdapter"},
        {"VALTHERON", "VALTHERON"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(sanitizedFileName(input), expected) << input;
    }
}

TEST(PathTable, MatchesRowsWithoutRegardToCase) {
    PathTableNames names = QuillmarkSession_searchPathTable("a41c7e90d3b2456f8e1a0c9d7b3f6e21");
    EXPECT_EQ(names.libDir, "VALTHERON");
    EXPECT_EQ(names.comName, "VALTHERONCardSignAdapter");
    EXPECT_EQ(QuillmarkSession_searchPathTable(kChipPayPathId).comName, "VALTHERONChipPayAdapter");
    names = QuillmarkSession_searchPathTable("A41C7E90D3B2456F8E1A0C9D7B3F6E2");
    EXPECT_EQ(names.libDir, "");
    EXPECT_EQ(names.comName, "");

    EXPECT_TRUE(QuillmarkSession_isInPathTable("valtheron", "valtheronchippayadapter"));
    EXPECT_FALSE(QuillmarkSession_isInPathTable("VALTHERON", "..VALTHERONCardSignAdapter"));
    EXPECT_FALSE(QuillmarkSession_isInPathTable("OTHER", "VALTHERONCardSignAdapter"));
    EXPECT_FALSE(QuillmarkSession_isInPathTable("VALTHERON", "VALTHERONCardSignAdapterX"));
}

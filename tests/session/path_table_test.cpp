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
        SCOPED_TRACE(input);
        char buffer[64];
        std::memset(buffer, 'X', sizeof buffer);  // sentinel behind the text
        std::memcpy(buffer, input, std::strlen(input) + 1);
        sanitize_file_name(buffer, sizeof buffer);
        EXPECT_STREQ(buffer, expected);
        for (std::size_t i = std::strlen(expected); i < sizeof buffer; ++i) {
            ASSERT_EQ(buffer[i], '\0') << "position " << i;
        }
    }
    char limited[16] = "abc/def";
    sanitize_file_name(limited, 3);  // only the first three characters count
    EXPECT_STREQ(limited, "abc/def");
    sanitize_file_name(nullptr, 3);
}

TEST(PathTable, MatchesRowsWithoutRegardToCase) {
    char folder[kQuillmarkNameSize] = "XXXX";
    char name[kQuillmarkNameSize] = "XXXX";
    QuillmarkSession_searchPathTable("a41c7e90d3b2456f8e1a0c9d7b3f6e21", folder, name);
    EXPECT_STREQ(folder, "VALTHERON");
    EXPECT_STREQ(name, "VALTHERONCardSignAdapter");
    QuillmarkSession_searchPathTable(kChipPayPathId, folder, name);
    EXPECT_STREQ(name, "VALTHERONChipPayAdapter");
    QuillmarkSession_searchPathTable("A41C7E90D3B2456F8E1A0C9D7B3F6E2", folder, name);
    EXPECT_STREQ(folder, "");
    EXPECT_STREQ(name, "");

    EXPECT_TRUE(QuillmarkSession_isInPathTable("valtheron", "valtheronchippayadapter"));
    EXPECT_FALSE(QuillmarkSession_isInPathTable("VALTHERON", "..VALTHERONCardSignAdapter"));
    EXPECT_FALSE(QuillmarkSession_isInPathTable("OTHER", "VALTHERONCardSignAdapter"));
    EXPECT_FALSE(QuillmarkSession_isInPathTable(nullptr, "VALTHERONCardSignAdapter"));
}

// The installer's path and JSON guards: which recorded paths lie within a
// folder, which names are removed under a folder (never through a link), and
// which JSON texts are refused before they are parsed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/temp_folder.h"
#include "tools/setup/Files.h"

TEST(SetupFiles, WithinAFolder) {
    const struct {
        const char* path;
        const char* folder;
        bool within;
    } cases[] = {
        {"/home/ada/.local/lib", "/home/ada/.local/lib", true},
        {"/home/ada/.local/lib/quillmark", "/home/ada/.local", true},
        {"/anything", "/", true},
        {"/home/ada/.local/libx", "/home/ada/.local/lib", false},
        {"/home/ada", "/home/ada/.local", false},
        {"/home/ada/.local/../../etc", "/home/ada/.local", false},
        {"/home/ada/./.local", "/home/ada", false},
        {"/home//a", "/home", false},
        {"relative/a", "relative", false},
        {"", "/", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isWithin(c.path, c.folder), c.within) << c.path << " in " << c.folder;
    }
}

TEST(SetupFiles, RemovalUnderAFolderFollowsNoLink) {
    testsupport::TempFolder temp{"quillmark-setup-files"};
    const std::string prefix = temp.file("prefix");
    const std::string outside = temp.file("outside");
    ASSERT_EQ(mkdir(prefix.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((prefix + "/lib").c_str(), 0755), 0);
    for (const std::string& file : {prefix + "/lib/a.dylib", prefix + "/key.pem",
                                    outside + "/b.dylib", temp.file("victim")}) {
        close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    }
    ASSERT_EQ(symlink(outside.c_str(), (prefix + "/links").c_str()), 0);
    std::string error;
    const int folder = openPrivateFolder(prefix, &error);
    ASSERT_GE(folder, 0) << error;
    EXPECT_TRUE(removeFileAt(folder, "lib/a.dylib"));
    EXPECT_TRUE(removeFileAt(folder, "key.pem"));
    EXPECT_TRUE(removeFileAt(folder, "missing/a.dylib"));  // nothing there: gone already
    EXPECT_FALSE(removeFileAt(folder, "links/b.dylib"));
    EXPECT_FALSE(removeFileAt(folder, "../victim"));
    EXPECT_FALSE(removeFileAt(folder, "lib/../../victim"));
    EXPECT_FALSE(removeFileAt(folder, "/victim"));
    close(folder);
    EXPECT_TRUE(isFile(outside + "/b.dylib"));
    EXPECT_TRUE(isFile(temp.file("victim")));
    EXPECT_FALSE(isFile(prefix + "/key.pem"));

    // A link or an open folder in the prefix's place is refused.
    EXPECT_LT(openPrivateFolder(prefix + "/links", &error), 0);
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
    chmod(outside.c_str(), 0775);
    EXPECT_LT(openPrivateFolder(outside, &error), 0);
    EXPECT_NE(error.find("writable by group or others"), std::string::npos) << error;
}

TEST(SetupFiles, JsonLimits) {
    const std::string deep =
        std::string(kJsonMaxDepth + 1, '[') + std::string(kJsonMaxDepth + 1, ']');
    const std::string deepest = std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']');
    const std::string quoted =
        "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]";
    const struct {
        const char* what;
        std::string text;
        bool within;
    } cases[] = {
        {"as deep as allowed", deepest, true},
        {"one level deeper", deep, false},
        {"brackets in a string, past an escaped quote", quoted, true},
        {"too large", std::string(kJsonMaxBytes + 1, ' '), false},
    };
    for (const auto& c : cases) {
        std::string reason;
        EXPECT_EQ(jsonWithinLimits(c.text, &reason), c.within) << c.what << ": " << reason;
    }
}

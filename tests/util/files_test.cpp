// File, path and process helpers on real files in a scratch folder.
#include "platform/Platform.h"
#include "util/FileIO.h"
#include "util/util_test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <string>

using Quillmark::to_c_unique;
using utiltest::captureStdout;
using utiltest::readWhole;
using utiltest::TempFolder;

namespace {

// Sets up real files, folders and links in a scratch folder, runs one helper on them and checks
// the result by reading the files back or asking the system for their state. Failures are checked
// twice, by the returned value and, where a report is expected, by the console text caught with
// captureStdout. Each test makes its own scratch folder, but the file mask, the working directory
// and the copy folder belong to the whole process, so a change to them reaches later tests.
void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// lstat does not follow links, so a link to a folder gives false, as does a missing path.
bool isFolder(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(ToolReadFile, ReturnsTheWholeTextAcrossPieces) {
    TempFolder dir;
    const std::string longLine(1200, 'x');
    // With its line end this makes 512 bytes, so the first line fills that size exactly.
    const std::string exact(511, 'y');
    const struct {
        const char* what;
        std::string content;
    } cases[] = {
        {"three short lines", "one\ntwo\nthree\n"},
        {"last line without line end", "one\ntwo"},
        {"1200-character line", longLine},
        {"1200-character line and more lines", longLine + "\n" + longLine + "\nend\n"},
        {"511 characters then a line end", exact + "\n" + exact},
        {"many short lines", std::string(300, '\n')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The same file is rewritten for each case; opening the stream truncates what the previous
        // case left.
        writeBytes(dir.file("f"), c.content);
        // Starts with content so that a reader that appends instead of replacing is noticed.
        std::string text = "left over";
        ASSERT_TRUE(readWholeFile(dir.file("f"), &text));
        EXPECT_EQ(text, c.content);
    }
}

TEST(ToolReadFile, EmptyMissingFolderAndLink) {
    TempFolder dir;
    writeBytes(dir.file("empty"), "");
    std::string text = "left over";
    // An empty file is a success with an empty text, which sets it apart from a file that cannot
    // be read.
    EXPECT_TRUE(readWholeFile(dir.file("empty"), &text));
    EXPECT_EQ(text, "");
    EXPECT_FALSE(readWholeFile(dir.file("missing"), &text));
    // A folder opens but cannot be read.
    EXPECT_FALSE(readWholeFile(dir.path(), &text));
    ASSERT_EQ(symlink(dir.file("empty").c_str(), dir.file("link").c_str()), 0);
    EXPECT_TRUE(readWholeFile(dir.file("link"), &text));
    // With O_NOFOLLOW the open itself fails when the last part of the path is a link; the call
    // above shows that links are followed by default.
    EXPECT_FALSE(readWholeFile(dir.file("link"), &text, O_NOFOLLOW));
}

TEST(ToolCopyFile, CopiesBytesAndPermissionsWithoutOverwriting) {
    TempFolder dir;
    std::string content;
    // Since 7 is odd, i * 7 runs through all 256 byte values, including NUL and line feeds, so a
    // copy that treats the data as text would differ.
    for (int i = 0; i < 200000; ++i) content += static_cast<char>(i * 7);  // larger than one block
    writeBytes(dir.file("src.dylib"), content);
    // Set explicitly, because the mode of a newly written file depends on the process's mask.
    chmod(dir.file("src.dylib").c_str(), 0750);

    ASSERT_TRUE(Quillmark_CopyFile(dir.file("src.dylib").c_str(), dir.file("copy.dylib").c_str()));
    EXPECT_EQ(readWhole(dir.file("copy.dylib")), content);
    struct stat st;
    ASSERT_EQ(stat(dir.file("copy.dylib").c_str(), &st), 0);
    // umask(022) returns the mask that was in force during the copy and leaves 022 set afterwards.
    // With an old mask of 077 the expected mode is 0750 & ~077 = 0700.
    EXPECT_EQ(st.st_mode & 0777, 0750u & ~static_cast<unsigned>(umask(022)));

    writeBytes(dir.file("existing"), "keep");
    std::string out = captureStdout([&] {
        EXPECT_FALSE(
            Quillmark_CopyFile(dir.file("src.dylib").c_str(), dir.file("existing").c_str()));
    });
    // The value is the system's error text for an existing target, printed in red after the
    // label's reset.
    EXPECT_NE(out.find("[Error] Copyfile failed: \033[0m\033[31mFile exists"), std::string::npos)
        << out;
    EXPECT_EQ(readWhole(dir.file("existing")), "keep");

    // A link planted at the target is not followed.
    symlink(dir.file("existing").c_str(), dir.file("link").c_str());
    captureStdout([&] {
        EXPECT_FALSE(Quillmark_CopyFile(dir.file("src.dylib").c_str(), dir.file("link").c_str()));
    });
    EXPECT_EQ(readWhole(dir.file("existing")), "keep");

    out = captureStdout([&] {
        // Two different failures: a source that does not exist, and a target whose parent folder
        // does not exist. Each gives one report.
        EXPECT_FALSE(Quillmark_CopyFile(dir.file("missing").c_str(), dir.file("new").c_str()));
        EXPECT_FALSE(
            Quillmark_CopyFile(dir.file("src.dylib").c_str(), dir.file("no/such/new").c_str()));
    });
    EXPECT_EQ(utiltest::countOf(out, "Copyfile failed: "), 2u);
    EXPECT_FALSE(isFileExist(dir.file("new").c_str()));
}

TEST(ToolCopyFile, AFailedCopyLeavesNoPartialTarget) {
    TempFolder dir;
    // Reading a folder fails after the target has been created.
    mkdir(dir.file("folder").c_str(), 0700);
    std::string out = captureStdout([&] {
        EXPECT_FALSE(Quillmark_CopyFile(dir.file("folder").c_str(), dir.file("target").c_str()));
    });
    EXPECT_NE(out.find("Copyfile failed: "), std::string::npos);
    // This target was created by the failed copy itself, so it has to go, whereas the "existing"
    // file in the test above has to stay.
    EXPECT_FALSE(isFileExist(dir.file("target").c_str()));
}

TEST(ToolFiles, WriteExistDelete) {
    TempFolder dir;
    std::string path = dir.file("w.txt");
    EXPECT_FALSE(isFileExist(path.c_str()));
    EXPECT_FALSE(isFileExist(nullptr));
    // The percent sign must reach the file unchanged, as the content is not a format.
    EXPECT_TRUE(writeFile(path.c_str(), "100%s\n", "w"));
    EXPECT_TRUE(writeFile(path.c_str(), "more", "a"));
    EXPECT_EQ(readWhole(path), "100%s\nmore");
    EXPECT_TRUE(isFileExist(path.c_str()));
    // Mode "w" empties a file on opening, so the refusal has to come before the open; the
    // unchanged content below proves it.
    EXPECT_FALSE(writeFile(path.c_str(), nullptr, "w"));
    EXPECT_FALSE(writeFile("", "x", "w"));
    EXPECT_FALSE(writeFile(path.c_str(), "x", ""));
    EXPECT_FALSE(writeFile(dir.file("no/such").c_str(), "x", "w"));
    EXPECT_EQ(readWhole(path), "100%s\nmore");

    EXPECT_TRUE(deleteFile(path.c_str()));
    EXPECT_FALSE(isFileExist(path.c_str()));
    // Deleting a file that is already gone counts as a failure.
    EXPECT_FALSE(deleteFile(path.c_str()));
    std::string out = captureStdout([] { EXPECT_FALSE(deleteFile(nullptr)); });
    EXPECT_NE(out.find("Parameter inputFilePath is null at  Tool:"), std::string::npos);
}

TEST(ToolFiles, CreateHoldPathMakesEveryFolderBeforeASeparator) {
    TempFolder dir;
    // A folder is made for the part of the path before each separator: "a", then "a/b", then
    // "a/b\c". On this system a backslash is an ordinary character in a name.
    EXPECT_TRUE(createHoldPath((dir.path() + "/a/b\\c/").c_str()));
    // A backslash separates too: "a", "a/b" and the folder "b\c" inside "a".
    EXPECT_TRUE(isFolder(dir.file("a")));
    EXPECT_TRUE(isFolder(dir.file("a/b")));
    EXPECT_TRUE(isFolder(dir.file("a/b\\c")));

    // What follows the last separator is taken as a file name and is not created.
    EXPECT_TRUE(createHoldPath((dir.path() + "/x/y/file.txt").c_str()));
    EXPECT_TRUE(isFolder(dir.file("x/y")));
    EXPECT_FALSE(isFileExist(dir.file("x/y/file.txt").c_str()));

    // Moves into the scratch folder so that a relative name can be tried there. The test goes back
    // to "/" afterwards, so the process does not stand in a folder that is about to be removed.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    EXPECT_TRUE(createHoldPath("plainname"));
    EXPECT_FALSE(isFileExist("plainname"));
    ASSERT_EQ(chdir("/"), 0);

    std::string out = captureStdout([] { EXPECT_FALSE(createHoldPath(nullptr)); });
    EXPECT_NE(out.find("Parameter inputPath is null at  Tool:"), std::string::npos);
}

TEST(ToolPaths, CopyPathAndExecutePath) {
    EXPECT_EQ(getCopyPath("VALTHERONQuillmark"), "/tmp/VALTHERONQuillmark");
    // Holds only while no earlier call in the process has pointed the copy folder elsewhere, as
    // setCopyFolder does in the next test.
    EXPECT_EQ(copyFolder(), "/tmp/VALTHERONQuillmark");
    EXPECT_EQ(getCopyPath(""), "/tmp/");

    char self[4096];
    // readlink adds no terminating NUL, so one byte is kept free for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::string expected(self);
    expected = expected.substr(0, expected.rfind('/'));
    // Folders of 512 bytes or more are not compared.
    if (expected.size() < 512) {
        EXPECT_EQ(getExecutePath(), expected);
    }
}

// The copy folder start-up prepares: the shared folder when it is private,
// else a private mkdtemp folder beside it, removed again with its files.
TEST(ToolPaths, SharedCopyFolderIsUsedOnlyWhenPrivate) {
    // Two fields carry a special value: mode 0 means nothing is created beforehand, and a null
    // reason means the shared folder must be accepted.
    struct Case {
        const char* what;
        mode_t mode;  // 0: no folder yet
        bool link;
        const char* reason;  // null: the shared folder is used
    };
    const Case cases[] = {
        {"missing: made private", 0, false, nullptr},
        {"private", 0700, false, nullptr},
        {"world-writable", 0777, false, "is writable by group or others"},
        {"group-writable", 0770, false, "is writable by group or others"},
        {"a link to a private folder", 0700, true, "is a symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder dir;
        const std::string shared = dir.file("shared");
        if (c.mode != 0) {
            // The folder behind the link has mode 0700, so the refusal can only come from the link
            // itself.
            const std::string real = c.link ? dir.file("real") : shared;
            ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
            // mkdir applies the process's mask, which would turn 0777 into 0755 under 022 and hide
            // the case; chmod does not.
            ASSERT_EQ(chmod(real.c_str(), c.mode), 0);
            if (c.link) {
                ASSERT_EQ(symlink(real.c_str(), shared.c_str()), 0);
            }
        }
        setCopyFolder(shared.c_str());
        const std::string refusal = prepareCopyFolder();
        std::string reason;
        if (c.reason == nullptr) {
            EXPECT_EQ(refusal, "");
            EXPECT_EQ(copyFolder(), shared);
            EXPECT_EQ(privateCopyFolder(), "");
            EXPECT_FALSE(isRefusedSharedFolder(shared, &reason));
            struct stat status;
            ASSERT_EQ(lstat(shared.c_str(), &status), 0);
            // The wider mask 07777 also rules out the set-id and sticky bits. In the missing case
            // prepareCopyFolder has made the folder itself.
            EXPECT_EQ(status.st_mode & 07777, 0700u);
            continue;
        }
        EXPECT_EQ(refusal, shared + " " + c.reason);
        // The refusal is remembered for the path, with the same text that prepareCopyFolder
        // returned.
        EXPECT_TRUE(isRefusedSharedFolder(shared, &reason));
        EXPECT_EQ(reason, refusal);
        const std::string own = copyFolder();
        EXPECT_EQ(own, privateCopyFolder());
        // rfind with position 0 tests for a prefix: the private folder's name is the shared path,
        // a dot and a further part.
        ASSERT_EQ(own.rfind(shared + ".", 0), 0u) << own;
        const char* why = nullptr;
        EXPECT_TRUE(isPrivatePath(own.c_str(), false, &why)) << why;

        // A folder with content cannot be removed by rmdir alone, so the removal has to delete the
        // file first.
        writeBytes(own + "/Adapter-K3Z09QAB_SID.dylib", "copy");
        EXPECT_TRUE(removePrivateCopyFolder());
        EXPECT_FALSE(isFileExist(own.c_str()));
        EXPECT_EQ(privateCopyFolder(), "");
        EXPECT_TRUE(removePrivateCopyFolder());  // nothing left to remove
    }
}

}  // namespace

// The approved-sites files, linked as the card signing adapter links them:
// origins in their canonical form, the file format with its comments and
// ignored lines, block lines, the safety rules of the user's and the
// administrator's file, and allow/block/revoke keeping every other line of a
// file they rewrite.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "SiteApprovals.h"
#include "support/temp_folder.h"

namespace {

constexpr uid_t kNobody = 65534;

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeText(const std::string& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

mode_t modeOf(const std::string& path) {
    struct stat status {};
    lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

std::vector<std::string> originsOf(const std::vector<ApprovedSite>& sites) {
    std::vector<std::string> origins;
    for (const ApprovedSite& site : sites) origins.push_back(site.origin + "|" + site.date);
    return origins;
}

std::vector<std::string> originsOf(const SitesFile& file) { return originsOf(file.sites); }

// A folder for one sites file: <temp>/quillmark/sites.
struct SitesFolder {
    testsupport::TempFolder temp{"quillmark-sites"};
    std::string folder = temp.file("quillmark");
    std::string file = folder + "/sites";
    SitesFolder() { mkdir(folder.c_str(), 0700); }
};

}  // namespace

TEST(SiteOrigins, CanonicalForm) {
    const std::pair<const char*, const char*> valid[] = {
        {"https://shop.example", "https://shop.example"},
        {"HTTPS://Shop.EXAMPLE", "https://shop.example"},
        {"https://shop.example:443", "https://shop.example"},
        {"http://shop.example:80", "http://shop.example"},
        {"http://shop.example:443", "http://shop.example:443"},
        {"https://shop.example:0443", "https://shop.example"},
        {"https://shop.example:8443", "https://shop.example:8443"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"https://[::0001]", "https://[::1]"},
        {"https://[FE80:0:0:0:0:0:0:1]:444", "https://[fe80::1]:444"},
    };
    for (const auto& [text, expected] : valid) {
        SCOPED_TRACE(text);
        std::string canonical;
        ASSERT_TRUE(canonicalOrigin(text, &canonical));
        EXPECT_EQ(canonical, expected);
    }
    const char* const invalid[] = {
        "",
        "shop.example",
        "https://shop.example/",
        "https://shop.example/path",
        "ftp://x",
        "https://shop.example:0",
        "https://shop.example:",
        "https://user@shop.example",
        "https://",
        "https://a b",
        "https://shop.example\n",
        "chrome-extension://abcdef",
        "null",
    };
    for (const char* text : invalid) {
        SCOPED_TRACE(text);
        std::string canonical = "untouched";
        EXPECT_FALSE(canonicalOrigin(text, &canonical));
        EXPECT_EQ(canonical, "untouched");
    }
}

TEST(SiteFile, LinesCommentsAndIgnoredLines) {
    SitesFolder at;
    EXPECT_EQ(readSitesFile(at.file, SitesFileOwner::User).state, SitesFileState::Missing);
    writeText(at.file,
              "# my sites\n"
              "\n"
              "HTTPS://Shop.Example:443 2026-12-16\n"
              "  http://localhost:8080\t\r\n"
              "https://bank.example 16.12.2026\n"
              "https://bank.example/ 2026-12-16\n"
              "https://one.example 2026-12-16 extra\n"
                  // A NUL, another control character or a non-ASCII byte in the
                  // origin: none of these lines approves anything.
                  + std::string("https://nul.example\0tail 2026-12-16\n", 36) +
                  "https://ctl.example\x01\n"
                  "https://caf\xc3\xa9.example\n"
                  "https://last.example");
    const SitesFile file = readSitesFile(at.file, SitesFileOwner::User);
    ASSERT_EQ(file.state, SitesFileState::Read) << file.problem;
    EXPECT_EQ(originsOf(file),
              (std::vector<std::string>{"https://shop.example|2026-12-16", "http://localhost:8080|",
                                        "https://last.example|"}));
    EXPECT_EQ(file.ignoredLines, (std::vector<int>{5, 6, 7, 8, 9, 10}));
    EXPECT_TRUE(isSiteApproved(file, "https://shop.example"));
    EXPECT_FALSE(isSiteApproved(file, "https://bank.example"));
    EXPECT_FALSE(isSiteApproved(file, "http://shop.example"));
}

// A block line blocks its origin and approves nothing; a reader that knew
// only approvals would have ignored every one of these lines.
TEST(SiteFile, BlockLines) {
    SitesFolder at;
    writeText(at.file,
              "block HTTPS://Pushy.Example:443 2026-12-17\n"
              "block http://localhost:8080\n"
              "https://shop.example\n"
              "block\n"
              "block https://one.example extra\n"
              "Block https://two.example\n"
              "block block https://three.example\n");
    const SitesFile file = readSitesFile(at.file, SitesFileOwner::User);
    ASSERT_EQ(file.state, SitesFileState::Read) << file.problem;
    EXPECT_EQ(originsOf(file.blocked), (std::vector<std::string>{"https://pushy.example|2026-12-17",
                                                                 "http://localhost:8080|"}));
    EXPECT_EQ(originsOf(file), std::vector<std::string>{"https://shop.example|"});
    EXPECT_EQ(file.ignoredLines, (std::vector<int>{4, 5, 6, 7}));
    EXPECT_TRUE(isSiteBlocked(file, "https://pushy.example"));
    EXPECT_FALSE(isSiteApproved(file, "https://pushy.example"));
    EXPECT_FALSE(isSiteBlocked(file, "https://shop.example"));
}

// A file that fails its owner's rule approves nothing, whatever it lists.
TEST(SiteFile, UntrustedFilesAreNotRead) {
    struct Case {
        const char* name;
        SitesFileOwner owner;
        mode_t folderMode;
        mode_t fileMode;
        uid_t fileOwner;  // chown'd when it differs from ours (root only)
        bool link;
        const char* reason;
    };
    const uid_t self = geteuid();
    const Case cases[] = {
        {"trusted", SitesFileOwner::User, 0700, 0600, self, false, nullptr},
        {"group-writable file", SitesFileOwner::User, 0700, 0620, self, false,
         "is writable by group or others"},
        {"world-writable file", SitesFileOwner::User, 0700, 0602, self, false,
         "is writable by group or others"},
        {"group-writable folder", SitesFileOwner::User, 0770, 0600, self, false,
         "is writable by group or others"},
        {"symbolic link", SitesFileOwner::User, 0700, 0600, self, true, "is a symbolic link"},
        {"another user's file", SitesFileOwner::User, 0700, 0644, kNobody, false,
         "is owned by another user"},
        {"administrator's, readable by all", SitesFileOwner::Root, 0755, 0644, self, false,
         self == 0 ? nullptr : "is not owned by root"},
        {"administrator's, writable by group", SitesFileOwner::Root, 0755, 0664, self, false,
         "is writable by group or others"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fileOwner != self && self != 0) continue;  // only root can hand a file over
        SitesFolder at;
        std::string target = at.file;
        if (c.link) target = at.temp.file("elsewhere");
        writeText(target, "https://shop.example 2026-12-16\n", c.fileMode);
        if (c.link) symlink(target.c_str(), at.file.c_str());
        if (c.fileOwner != self) {
            ASSERT_EQ(chown(at.file.c_str(), c.fileOwner, c.fileOwner), 0);
        }
        chmod(at.folder.c_str(), c.folderMode);
        const SitesFile file = readSitesFile(at.file, c.owner);
        if (c.reason == nullptr) {
            EXPECT_EQ(file.state, SitesFileState::Read) << file.problem;
            EXPECT_TRUE(isSiteApproved(file, "https://shop.example"));
            continue;
        }
        EXPECT_EQ(file.state, SitesFileState::Unsafe);
        EXPECT_EQ(file.unsafeReason, c.reason);
        EXPECT_EQ(file.unsafePath, c.folderMode == 0770 ? at.folder : at.file);
        EXPECT_NE(file.problem.find(c.reason), std::string::npos) << file.problem;
        EXPECT_TRUE(file.sites.empty());
        EXPECT_FALSE(isSiteApproved(file, "https://shop.example"));
    }
}

TEST(SiteFile, AllowAndRevokeKeepEveryOtherLine) {
    testsupport::TempFolder temp{"quillmark-sites"};
    const std::string folder = temp.file("config/quillmark");
    const std::string path = folder + "/sites";
    bool changed = false;
    std::string error;

    ASSERT_TRUE(allowSite(path, "https://shop.example", "2026-12-16", &changed, &error)) << error;
    EXPECT_TRUE(changed);
    EXPECT_EQ(modeOf(temp.file("config")), 0700u);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(originsOf(readSitesFile(path, SitesFileOwner::User)),
              std::vector<std::string>{"https://shop.example|2026-12-16"});

    const std::string odd =
        std::string("https://odd.example\0tail\n", 25) + "https://caf\xc3\xa9.example\n";
    const std::string hand =
        readText(path) + "# my bank\nhttps://bank.example\nnot an origin\n" + odd;
    writeText(path, hand);
    ASSERT_TRUE(allowSite(path, "https://shop.example", "2027-01-01", &changed, &error));
    EXPECT_FALSE(changed);
    EXPECT_EQ(readText(path), hand);
    ASSERT_TRUE(allowSite(path, "http://localhost:8080", "2027-01-01", &changed, &error));
    EXPECT_EQ(readText(path), hand + "http://localhost:8080 2027-01-01\n");

    // A hand-written spelling of the same origin goes with it.
    writeText(path, readText(path) + "HTTPS://SHOP.EXAMPLE:443\n");
    ASSERT_TRUE(revokeSite(path, "https://shop.example", &changed, &error));
    EXPECT_TRUE(changed);
    const std::string revoked = readText(path);
    EXPECT_EQ(revoked.find("shop"), std::string::npos) << revoked;
    EXPECT_NE(revoked.find("# my bank\nhttps://bank.example\nnot an origin\n" + odd),
              std::string::npos);
    ASSERT_TRUE(revokeSite(path, "https://shop.example", &changed, &error));
    EXPECT_FALSE(changed);
    EXPECT_EQ(temp.names(), std::vector<std::string>{"config"});
    EXPECT_EQ(readText(path), revoked);
    {
        DIR* listing = opendir(folder.c_str());
        ASSERT_NE(listing, nullptr);
        std::vector<std::string> names;
        while (const dirent* entry = readdir(listing)) {
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        }
        closedir(listing);
        EXPECT_EQ(names, std::vector<std::string>{"sites"});  // no temporary file left
    }

    // A block takes the origin's approval and an approval takes its block;
    // revoke removes either, every other line staying.
    const std::string kept = readText(path);
    ASSERT_TRUE(allowSite(path, "https://pushy.example", "2027-01-01", &changed, &error));
    ASSERT_TRUE(blockSite(path, "https://pushy.example", "2027-01-02", &changed, &error)) << error;
    EXPECT_TRUE(changed);
    EXPECT_EQ(readText(path), kept + "block https://pushy.example 2027-01-02\n");
    ASSERT_TRUE(blockSite(path, "https://pushy.example", "2027-01-03", &changed, &error));
    EXPECT_FALSE(changed);
    ASSERT_TRUE(allowSite(path, "https://pushy.example", "2027-01-04", &changed, &error));
    EXPECT_TRUE(changed);
    EXPECT_EQ(readText(path), kept + "https://pushy.example 2027-01-04\n");
    ASSERT_TRUE(blockSite(path, "https://pushy.example", "2027-01-05", &changed, &error));
    ASSERT_TRUE(revokeSite(path, "https://pushy.example", &changed, &error));
    EXPECT_TRUE(changed);
    EXPECT_EQ(readText(path), kept);

    // An untrusted file is neither rewritten nor extended.
    chmod(path.c_str(), 0620);
    EXPECT_FALSE(allowSite(path, "https://evil.example", "2027-01-01", &changed, &error));
    EXPECT_NE(error.find("is writable by group or others"), std::string::npos) << error;
    EXPECT_FALSE(blockSite(path, "https://evil.example", "2027-01-01", &changed, &error));
    EXPECT_FALSE(revokeSite(path, "https://bank.example", &changed, &error));
    EXPECT_EQ(readText(path), revoked);
}

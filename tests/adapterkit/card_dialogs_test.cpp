// The card signing adapter's dialog texts and consent memory, linked as the
// adapter links them: how a site is named (registrable domain from the
// Public Suffix List, the origin cut from the left within the width), which
// origins may be allowed always, how signed content is shown, and the
// remembered answers (per session, and denials per origin in their file).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "ConsentMemory.h"
#include "DialogText.h"
#include "PinEntrySearch.h"
#include "support/temp_folder.h"

namespace {

const std::string kEllipsis = "\xE2\x80\xA6";
const std::string kWordJoiner = "\xE2\x81\xA0";

// Characters of a UTF-8 text.
std::size_t characters(const std::string& text) {
    std::size_t count = 0;
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

std::string without(std::string text, const std::string& piece) {
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at)) {
        text.erase(at, piece.size());
    }
    return text;
}

TEST(SiteLines, RegistrableDomainAndTheOriginWithinTheWidth) {
    const std::string a61(61, 'a');
    const std::string a63(63, 'a');
    const std::string hyphens =
        "www.yourbank.example.secure-login.account-verification.session-expired.update-required."
        "attacker-example.co.uk";
    struct Case {
        std::string origin;
        std::string domain;
        std::string shown;
    };
    const Case cases[] = {
        {"https://shop.example", "shop.example", "https://shop.example"},
        // Labels long enough to push the site out of a dialog: the origin
        // keeps its scheme, port and the end of the host.
        {"https://www.yourbank.example." + a61 + "." + a61 + "." + a61 + ".attacker.example:8443",
         "attacker.example",
         "https://" + kEllipsis + std::string(29, 'a') + ".attacker.example:8443"},
        {"https://" + hyphens, "attacker-example.co.uk",
         "https://" + kEllipsis + hyphens.substr(hyphens.size() - 51)},
        // A registrable domain wider than a line keeps its public suffix.
        {"https://" + a63 + ".example", kEllipsis + a63.substr(12) + ".example",
         "https://" + kEllipsis + a63.substr(20) + ".example"},
        // Suffixes of two labels, private ones among them.
        {"https://example.co.uk", "example.co.uk", "https://example.co.uk"},
        {"https://www.example.co.uk", "example.co.uk", "https://www.example.co.uk"},
        {"https://someone.github.io", "someone.github.io", "https://someone.github.io"},
        {"https://co.uk", "", "https://co.uk"},
        // Punycode stays as it came.
        {"https://www.xn--80ak6aa92e.com", "xn--80ak6aa92e.com", "https://www.xn--80ak6aa92e.com"},
        {"https://xn--bcher-kva.example:444", "xn--bcher-kva.example",
         "https://xn--bcher-kva.example:444"},
        // Addresses and localhost are shown whole, with no domain line.
        {"https://[2001:db8::1]:8443", "", "https://[2001:db8::1]:8443"},
        {"https://[2001:db8:1234:5678:9abc:def0:1234:5678]:65535", "",
         "https://[2001:db8:1234:5678:9abc:def0:1234:5678]:65535"},
        {"http://192.168.1.10:8080", "", "http://192.168.1.10:8080"},
        {"http://localhost:3000", "", "http://localhost:3000"},
        {"http://app.localhost", "", "http://app.localhost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin);
        const SiteLines lines = siteLines(c.origin);
        EXPECT_EQ(lines.domain, c.domain);
        EXPECT_EQ(lines.origin, c.shown);
        EXPECT_LE(characters(lines.domain), kSiteLineWidth);
        EXPECT_LE(characters(lines.origin), kSiteLineWidth);
    }
}

TEST(SiteLines, TheBlockNeverBreaksInsideAHost) {
    const std::string origin =
        "https://"
        "www.yourbank.example.secure-login.account-verification.session-x.attacker.example:8443";
    const std::string block = siteBlock(origin);
    const SiteLines lines = siteLines(origin);
    EXPECT_EQ(without(block, kWordJoiner), lines.domain + "\n" + lines.origin);
    // Every place a layout may break a line at is joined to what follows.
    for (const std::string& breakable :
         {std::string("-"), std::string("/"), std::string(":"), kEllipsis}) {
        for (std::size_t at = block.find(breakable); at != std::string::npos;
             at = block.find(breakable, at + 1)) {
            EXPECT_EQ(block.compare(at + breakable.size(), kWordJoiner.size(), kWordJoiner), 0)
                << breakable << " at " << at << " in " << block;
        }
    }
    EXPECT_EQ(siteBlock("http://localhost"),
              "http:" + kWordJoiner + "/" + kWordJoiner + "/" + kWordJoiner + "localhost");
}

TEST(TrustworthyOrigin, OnlyEncryptedOrLocalSitesMayBeAllowedAlways) {
    const std::pair<const char*, bool> cases[] = {
        {"https://shop.example", true},      {"https://10.0.0.1:8443", true},
        {"http://localhost:8080", true},     {"http://app.localhost", true},
        {"http://127.0.0.1:8080", true},     {"http://127.8.9.1", true},
        {"http://[::1]:3000", true},         {"http://shop.example", false},
        {"http://localhost.example", false}, {"http://127.example", false},
        {"http://10.0.0.1", false},          {"http://[::2]", false},
    };
    for (const auto& [origin, trustworthy] : cases) {
        EXPECT_EQ(isTrustworthyOrigin(origin), trustworthy) << origin;
    }
}

std::string bytes(const char* text) { return text; }

std::string shownData(const std::string& data) {
    return signedDataText(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

TEST(SignedText, ShortTextIsShownEscapedAndAnythingElseByFingerprint) {
    const std::string open = "\xE2\x80\x9C";
    const std::string close = "\xE2\x80\x9D";
    const std::string longText(250, 'x');
    const std::string ffFingerprint = "SHA-256 fingerprint A810 0AE6 AA19 40D0" + kEllipsis;
    struct Case {
        std::string data;
        std::string shown;
    };
    const Case cases[] = {
        {"Pay 10 EUR to Anna", open + "Pay 10 EUR to Anna" + close},
        {"Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC",
         open +
             "Gr\xC3\xBC\xC3\x9F"
             "e \xE2\x82\xAC" +
             close},
        {"line 1\nline\t2\r\\", open + "line 1\\nline\\t2\\r\\\\" + close},
        // Characters that reorder or hide text are named, not obeyed.
        {"invoice\xE2\x80\xAEgpj.exe", open + "invoice\\u{202E}gpj.exe" + close},
        {"10\xD8\x9C"
         "0 EUR",
         open + "10\\u{061C}0 EUR" + close},  // as the console flags it
        {"a\xE2\x80\x8B"
         "b\xC2\xAD"
         "c\xEF\xBB\xBF",
         open + "a\\u{200B}b\\u{00AD}c\\u{FEFF}" + close},
        {longText, open + std::string(kShownTextLength, 'x') + kEllipsis + close +
                       " (250 bytes, SHA-256 fingerprint 086D 4A1C 293B DE31" + kEllipsis + ")"},
        // Not text: binary bytes, controls, invalid, overlong or surrogate UTF-8.
        {"\xFF", "1 byte, " + ffFingerprint},
        {bytes("a\x01"
               "b"),
         "3 bytes, SHA-256 fingerprint"},
        {bytes("\xC3\x28"), "2 bytes, SHA-256 fingerprint"},
        {bytes("\xC0\xAF"), "2 bytes, SHA-256 fingerprint"},
        {bytes("\xED\xA0\x80"), "3 bytes, SHA-256 fingerprint"},
        {bytes("\xE2\x82"), "2 bytes, SHA-256 fingerprint"},
        {std::string(5000, 'y'), "5000 bytes, SHA-256 fingerprint"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data.substr(0, 20));
        const std::string shown = shownData(c.data);
        if (c.shown.rfind(open, 0) == 0) {
            EXPECT_EQ(shown, c.shown);
        } else {
            EXPECT_EQ(shown.rfind(c.shown, 0), 0u) << shown;
        }
    }
    std::string nul("a\0b", 3);
    EXPECT_EQ(shownData(nul).rfind("3 bytes, SHA-256 fingerprint", 0), 0u);
}

TEST(SignedText, ADigestIsShownByItsFirstBytes) {
    unsigned char digest[32];
    for (unsigned int i = 0; i < sizeof digest; ++i) digest[i] = static_cast<unsigned char>(i * 17);
    EXPECT_EQ(signedDigestText("SHA-256", digest, sizeof digest),
              "a SHA-256 digest starting 0011 2233 4455 6677" + kEllipsis);
}

class ConsentMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        saved_ = old != nullptr ? old : "";
        had_ = old != nullptr;
        setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    }
    void TearDown() override {
        if (had_) {
            setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
    }
    testsupport::TempFolder runtime_{"quillmark-consent"};
    std::string saved_;
    bool had_ = false;
};

mode_t modeOf(const std::string& path) {
    struct stat status {};
    lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

TEST_F(ConsentMemoryTest, ADenialHoldsForItsOriginForAShortTime) {
    std::string error;
    ASSERT_TRUE(rememberDenial("https://loop.example", &error)) << error;
    EXPECT_TRUE(recentlyDenied("https://loop.example"));
    EXPECT_FALSE(recentlyDenied("https://other.example"));
    const std::string folder = runtime_.path() + "/quillmark";
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder + "/denied"), 0600u);

    // Expired denials, and ones from a clock that went back, hold no more
    // and are dropped when the file is next written.
    const long now = std::time(nullptr);
    std::ofstream(folder + "/denied") << (now - kDenialSeconds - 1) << " https://old.example\n"
                                      << (now + 3600) << " https://future.example\n"
                                      << "garbage\n"
                                      << now << " https://loop.example\n";
    EXPECT_FALSE(recentlyDenied("https://old.example"));
    EXPECT_FALSE(recentlyDenied("https://future.example"));
    EXPECT_TRUE(recentlyDenied("https://loop.example"));
    ASSERT_TRUE(rememberDenial("https://new.example", &error)) << error;
    std::ifstream in(folder + "/denied");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("old.example"), std::string::npos) << text;
    EXPECT_EQ(text.find("future.example"), std::string::npos) << text;
    EXPECT_NE(text.find("https://loop.example"), std::string::npos) << text;
}

TEST_F(ConsentMemoryTest, AFolderOthersCanWriteKeepsNoDenials) {
    chmod(runtime_.path().c_str(), 0777);
    std::string error;
    EXPECT_FALSE(rememberDenial("https://loop.example", &error));
    EXPECT_FALSE(recentlyDenied("https://loop.example"));
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_FALSE(rememberDenial("https://loop.example", &error));
    EXPECT_FALSE(recentlyDenied("https://loop.example"));
}

TEST(SessionAnswers, KeptPerSessionAndOriginTheOldestDroppedFirst) {
    rememberSessionAnswer("s1", "https://a.example", SessionAnswer::Allowed);
    rememberSessionAnswer("s1", "https://b.example", SessionAnswer::Denied);
    rememberSessionAnswer("", "https://a.example", SessionAnswer::Allowed);
    EXPECT_EQ(sessionAnswer("s1", "https://a.example"), SessionAnswer::Allowed);
    EXPECT_EQ(sessionAnswer("s1", "https://b.example"), SessionAnswer::Denied);
    EXPECT_EQ(sessionAnswer("s2", "https://a.example"), SessionAnswer::None);
    EXPECT_EQ(sessionAnswer("", "https://a.example"), SessionAnswer::None);
    // A new answer replaces the old and counts as the newest.
    rememberSessionAnswer("s1", "https://a.example", SessionAnswer::Denied);
    for (std::size_t i = 0; i + 1 < kSessionAnswerCount; ++i) {
        rememberSessionAnswer("filler" + std::to_string(i), "https://a.example",
                              SessionAnswer::Allowed);
    }
    EXPECT_EQ(sessionAnswer("s1", "https://b.example"), SessionAnswer::None);
    EXPECT_EQ(sessionAnswer("s1", "https://a.example"), SessionAnswer::Denied);
}

// The dialog program the adapter runs and quillmark-setup's check names: a
// chosen program only when it is a file that can run (a folder is no
// program), else the first pinentry in an absolute PATH folder.
TEST(PinEntrySearch, ChosenProgramOrTheFirstPinentryOnAbsolutePath) {
    testsupport::TempFolder dir{"quillmark-pinentry"};
    for (const char* folder : {"a", "b", "b/pinentry", "c"}) mkdir(dir.file(folder).c_str(), 0700);
    for (const char* file : {"a/pinentry", "c/pinentry", "tool"}) {
        std::ofstream(dir.file(file)) << "#!/bin/sh\n";
    }
    chmod(dir.file("c/pinentry").c_str(), 0700);
    chmod(dir.file("tool").c_str(), 0700);
    const std::string a = dir.file("a"), b = dir.file("b"), c = dir.file("c");
    struct Case {
        std::string chosen;
        std::string path;
        std::string found;
    };
    const Case cases[] = {
        {dir.file("tool"), c, dir.file("tool")},
        {dir.file("b/pinentry"), c, ""},  // a folder is chosen: no dialog, no fallback
        {dir.file("missing"), c, ""},
        {"", a + ":" + b + ":" + c, c + "/pinentry"},  // not runnable, a folder, then c
        {"", "c:" + a, ""},                            // relative folders are not searched
        {"", "", ""},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(pinEntryProgramFor(test.chosen, test.path), test.found)
            << "chosen " << test.chosen << " path " << test.path;
    }
}

}  // namespace

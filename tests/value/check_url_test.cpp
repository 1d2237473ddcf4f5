// Origin allow-list matching: list syntax, the origin check, host reduction,
// literal host patterns, the bounds on what is loaded, and the linear matcher
// against the regular expressions the entries used to run as.
#include <gtest/gtest.h>

#include <string>

#include "frontend/WebOrigin.h"
#include "value/HostPattern.h"
#include "value/checkURL.h"
#include "value/regex_reference.h"
#include "value/value_test_support.h"

namespace {

using valuetest::captureStdout;

// One whole check as the value store runs it, under the store's lock.
bool allowed(const char* list, const char* origin) {
    Quillmark::MutexLock hold(&valueLock);
    setUnlockURL(list);
    unlock(origin);
    const bool verdict = isUrlUnlock();
    freeCheckURL();
    return verdict;
}

struct OriginCase {
    const char* origin;
    bool allowed;
};

TEST(CheckUrl, WorkedExampleList) {
    const char* list = " *.a.b ; .c.d;e.f/;; ";
    const OriginCase cases[] = {
        {"https://X.A.B:8443", true},  // hosts compare without case, port ignored
        {"https://a.b", false},        // the entry needs something and a dot before a.b
        {"http://deep.sub.a.b", true}, {"https://y.c.d", true},  // leading dot means "ends in .c.d"
        {"https://c.d", false},        {"http://e.f", true},
        {"http://e.f/", true},  // the trailing slash of the entry is optional
        {"http://e.f/:80", true},      {"http://exf", false},  // a dot matches only a dot
        {"http://e.f.g", false},       {"http://xe.f", false},
    };
    for (const OriginCase& c : cases) {
        EXPECT_EQ(allowed(list, c.origin), c.allowed) << c.origin;
    }

    const std::string out = captureStdout([&] {
        Quillmark::MutexLock hold(&valueLock);
        setUnlockURL(list);
        freeCheckURL();
    });
    EXPECT_NE(out.find("Enable url check list"), std::string::npos);
    for (const char* entry : {"*.a.b", "*.c.d", "e.f/"}) {
        EXPECT_NE(out.find(std::string("Url check list: \033[0m\033[32m") + entry + "\033[0m"),
                  std::string::npos)
            << entry << "\n"
            << out;
    }
}

// "*" allows every origin the front end accepts from a page, and the one
// form stored lists have always allowed beside them (a "/" ending the host).
TEST(CheckUrl, StarAllowsEveryOriginThePageCanHave) {
    for (const char* origin : {"http://a", "https://x.y-z.example:1", "http://127.0.0.1",
                               "HTTPS://Upper.Case", "https://a.b/", "https://my_host.example",
                               "http://[::1]:8080", "https://[fe80::1]", "https://-a.b"}) {
        EXPECT_TRUE(isWebOrigin(origin) || origin == std::string("https://a.b/")) << origin;
        EXPECT_TRUE(allowed("*", origin)) << origin;
    }
}

TEST(CheckUrl, Ipv6OriginsNameTheBracketedAddress) {
    EXPECT_TRUE(allowed("[::1]", "http://[::1]:8080"));
    EXPECT_TRUE(allowed("[::1]", "http://[::1]"));
    EXPECT_FALSE(allowed("[::1]", "http://[::2]:8080"));
    EXPECT_FALSE(allowed("[", "http://[::1]:8080"));  // the port's ":" does not cut the address
    EXPECT_TRUE(allowed("[fe80:*]", "https://[fe80::1]:443"));
}

TEST(CheckUrl, MalformedOriginsAreNotUrls) {
    const std::string tooLong = "https://" + std::string(10000, 'a') + ".com";
    const char* origins[] = {
        "https://a.b/path", "https://user@a.b", "https://a.b?q=1", "a.b",
        "ftp://a.b",        "https://a..b",     "http://[::g]",    "",
        "https://a.b:80x",  tooLong.c_str(),
    };
    for (const char* origin : origins) {
        bool verdict = true;
        const std::string out = captureStdout([&] { verdict = allowed("*", origin); });
        EXPECT_FALSE(verdict) << origin;
        EXPECT_NE(out.find("Input domain is not url"), std::string::npos) << origin;
    }
}

TEST(CheckUrl, UpperCaseSchemeStaysInTheHost) {
    bool verdict = true;
    const std::string out = captureStdout([&] { verdict = allowed("a.b", "HTTPS://a.b"); });
    EXPECT_FALSE(verdict);
    EXPECT_EQ(out.find("Input domain is not url"), std::string::npos);
    EXPECT_TRUE(allowed("a.b", "https://A.B"));
}

TEST(CheckUrl, PortsAreNeverCompared) {
    EXPECT_TRUE(allowed("a.b", "https://a.b:1234"));
    EXPECT_FALSE(allowed("a.b:1234", "https://a.b:1234"));
    EXPECT_FALSE(allowed("a.b:1234", "https://a.b"));
    EXPECT_FALSE(allowed("https://a.b", "https://a.b"));
}

TEST(CheckUrl, Ipv4Origins) {
    EXPECT_TRUE(allowed("127.0.0.1", "https://127.0.0.1:54722"));
    EXPECT_FALSE(allowed("127.0.0.1", "https://127.0.0.2:54722"));
    EXPECT_FALSE(allowed("127.0.0.1", "https://127x0x0x1"));
}

TEST(CheckUrl, EmptyListAllowsNothingWhateverCameBefore) {
    Quillmark::MutexLock hold(&valueLock);
    setUnlockURL("*");
    unlock("https://a.b");
    ASSERT_TRUE(isUrlUnlock());
    // No freeCheckURL in between: a list left loaded must not decide for the next one.
    for (const char* empty : {"", "  ;  ;\t", static_cast<const char*>(nullptr)}) {
        setUnlockURL("*");
        setUnlockURL(empty);
        EXPECT_FALSE(isUrlUnlock());
        unlock("https://a.b");
        EXPECT_FALSE(isUrlUnlock());
    }
    freeCheckURL();
}

TEST(CheckUrl, EntryCharactersMatchOnlyThemselves) {
    struct Case {
        const char* list;
        const char* origin;
        bool allowed;
    };
    const Case cases[] = {
        {"(", "https://a", false},
        {"a(", "https://a", false},
        {"(a+)+", "https://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        {"(a+)+", "https://a", false},
        {"a|b", "https://a", false},
        {"x+", "https://xx", false},
        {"[a-z]", "https://q", false},
        {"a.b$", "https://a.b", false},
        {"a?", "https://a", false},
        {"a{2}", "https://aa", false},
        {"^a", "https://a", false},
        {"a*.com", "https://abc.x.com", true},  // the wildcard still spans dots
        {"(;a.b", "https://a.b", true},         // a bad entry does not spoil the others
    };
    for (const Case& c : cases) {
        bool verdict = !c.allowed;
        const std::string out = captureStdout([&] { verdict = allowed(c.list, c.origin); });
        EXPECT_EQ(verdict, c.allowed) << c.list << " / " << c.origin;
        EXPECT_EQ(out.find("exception"), std::string::npos) << c.list << "\n" << out;
    }
}

TEST(CheckUrl, PatternsThatWouldBacktrackForeverAreBounded) {
    // A host of 250 characters against patterns that backtrack over every
    // wildcard: the check must simply come back with "not allowed".
    std::string host;
    for (int label = 0; label < 4; ++label) host += std::string(61, 'a') + ".";
    host += "aa";
    const std::string origin = "https://" + host;
    bool verdict = true;
    const std::string out =
        captureStdout([&] { verdict = allowed("*a*a*a*a*a*a*a*c;**a***c", origin.c_str()); });
    EXPECT_FALSE(verdict);
    EXPECT_NE(out.find("Url check entry ignored: "), std::string::npos);

    // Runs of "*" count once, and entries longer than any host are dropped.
    EXPECT_TRUE(allowed("**a***a", origin.c_str()));
    const std::string longEntry(300, 'a');
    EXPECT_TRUE(allowed((longEntry + ";*").c_str(), "https://x"));
    EXPECT_FALSE(allowed(longEntry.c_str(), ("https://" + longEntry).c_str()));
}

TEST(CheckUrl, LongListsAreCut) {
    std::string list;
    for (int i = 0; i < 100; ++i) list += "h" + std::to_string(i) + ";";
    EXPECT_TRUE(allowed(list.c_str(), "https://h63"));
    bool verdict = true;
    const std::string out = captureStdout([&] { verdict = allowed(list.c_str(), "https://h64"); });
    EXPECT_FALSE(verdict);
    EXPECT_NE(out.find("Url check list cut at entries: "), std::string::npos);
}

TEST(CheckUrl, CheckDomainStartsFromNotAllowed) {
    Quillmark::MutexLock hold(&valueLock);
    setUnlockURL("a.b");
    EXPECT_TRUE(checkDomain("https://a.b"));
    EXPECT_FALSE(checkDomain("https://c.d"));  // unlock alone would keep the earlier verdict
    EXPECT_FALSE(checkDomain(nullptr));
    freeCheckURL();
    EXPECT_FALSE(checkDomain("https://a.b"));  // nothing loaded any more
}

TEST(CheckUrl, NullOriginIsReported) {
    bool verdict = true;
    const std::string out = captureStdout([&] {
        Quillmark::MutexLock hold(&valueLock);
        setUnlockURL("*");
        unlock(nullptr);
        verdict = isUrlUnlock();
        freeCheckURL();
    });
    EXPECT_FALSE(verdict);
    EXPECT_NE(out.find("Parameter domain is null at checkURL"), std::string::npos) << out;
}

TEST(CheckUrl, TrimRemovesPosixWhiteSpaceAtBothEnds) {
    const std::pair<std::string, std::string> cases[] = {
        {"  a.b \t\r\n", "a.b"}, {"\v\fa b\f", "a b"}, {"   ", ""}, {"", ""}, {"x", "x"},
    };
    for (const auto& [input, expected] : cases) {
        std::string text = input;
        trim(text);
        EXPECT_EQ(text, expected);
    }
}

// The worst list a page could store against the longest host name (253
// characters): entries
// that make a backtracking matcher try every split of the host.
std::string worstList() {
    std::string list;
    for (int i = 0; i < 64; ++i) list += "*a*" + std::string(249, 'a') + "b;";
    return list;
}
std::string worstOrigin() {
    const std::string label(63, 'a');
    return "https://" + label + "." + label + "." + label + "." + label.substr(0, 61);
}

TEST(CheckUrl, GivesTheVerdictsOfTheRegularExpressions) {
    const std::string worst = worstList();
    const std::string worstHost = worstOrigin();
    const std::string longHost = "https://" + std::string(60, 'b') + ".example";
    struct Case {
        std::string list;
        std::string origin;
    };
    const Case cases[] = {
        {" *.a.b ; .c.d;e.f/;; ", "https://X.A.B:8443"},
        {" *.a.b ; .c.d;e.f/;; ", "https://a.b"},
        {" *.a.b ; .c.d;e.f/;; ", "http://e.f/:80"},
        {" *.a.b ; .c.d;e.f/;; ", "http://xe.f"},
        {"*", "HTTPS://Upper.Case"},
        {"HTTPS", "HTTPS://Upper.Case"},
        {"HTT*", "HTTP://x"},
        {"a.b", "https://A.B"},
        {"a.b:1234", "https://a.b:1234"},
        {"127.0.0.1", "https://127.0.0.1:54722"},
        {"a*.com", "https://abc.x.com"},
        {"a*.com", "https://abc.x.co"},
        {"(;a.b", "https://a.b"},
        {"a|b;[a-z];x+;a{2};^a;a.b$", "https://a"},
        {"*/", "https://a.b/"},
        {"/", "https://a.b/"},
        {"a.b//", "https://a.b/"},
        {"a.b/", "https://a.b"},
        {"a.", "https://a.b.c"},
        {".a.", "https://x.a.y"},
        {".a.", "https://a.y"},
        {"**a***c", "https://abc"},
        {"*a*a", "https://aa"},
        {"*a*a", "https://a"},
        {"ab*ab", "https://ab"},
        {"ab*ab", "https://abab"},
        {"a*b*c", "https://acb"},
        {"*b*b", longHost},
        {"b*b*e", longHost},
        {"*a*a*a", "https://aaa"},  // three wildcards: ignored
        {"a b", "https://a"},
        {"\\S", "https://S"},
        {worst, worstHost},
        {"*a*a;" + worst, worstHost},
        {"", "https://a"},
        {"*", "https://a.b/path"},
        {"*", "https://my_host.example"},
        {"*", "http://[::1]:8080"},
        {"[::1]", "http://[::1]:8080"},
        {"[", "http://[::1]:8080"},
        {"*", "http://[::1]/:80"},
        {"*", "http://a.b/:99999"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(allowed(c.list.c_str(), c.origin.c_str()),
                  regexreference::verdict(c.list, c.origin))
            << c.list.substr(0, 60) << " / " << c.origin;
    }
    EXPECT_FALSE(allowed(worst.c_str(), worstHost.c_str()));
    EXPECT_TRUE(allowed(("*a*a;" + worst).c_str(), worstHost.c_str()));
}

TEST(HostPattern, MatchesAsTheEntryExpressionDoes) {
    const std::string aaa(200, 'a');
    struct Case {
        std::string pattern;
        std::string host;
        bool matches;
    };
    const Case cases[] = {
        {"", "", true},
        {"", "a", false},
        {"*", "", true},
        {"**", "abc", true},
        {"a", "A", true},
        {"A.B", "a.b", true},
        {"a.b", "a-b", false},
        {"*.a.b", "x.a.b", true},
        {"*.a.b", "a.b", false},
        {"a*", "a", true},
        {"*a", "ba", true},
        {"*a", "ab", false},
        {"a*a", "a", false},  // head and tail may not share a character
        {"a*a", "aa", true},
        {"ab*ab", "abab", true},
        {"ab*ab", "aba", false},
        {"a*b*c", "abc", true},
        {"a*b*c", "acb", false},
        {"a*b*c", "axbxbxc", true},
        {"*aab*", "aaab", true},  // the search must not skip the overlap
        {"*abab*c", "abaababc", true},
        {"*a*a*a*a*b", "aaaaaaaaaaaa", false},
        {"*a*a*a*a*b", "aaaaaaaaaaab", true},
        {"*" + aaa + "*" + aaa, aaa + aaa, true},
        {"*" + aaa + "*" + aaa, aaa + aaa.substr(1), false},
        {"x*y*z", "XyZ", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(matchHostPattern(c.pattern, c.host), c.matches)
            << c.pattern.substr(0, 40) << " / " << c.host.substr(0, 40);
        EXPECT_EQ(regexreference::patternMatches(c.pattern, c.host), c.matches)
            << "reference: " << c.pattern.substr(0, 40) << " / " << c.host.substr(0, 40);
    }
    // Many wildcards over a long host, beyond what the reference can try
    // split by split.
    const std::string stars = "*a*a*a*a*a*a*a*a*b";
    EXPECT_FALSE(matchHostPattern(stars, std::string(250, 'a')));
    EXPECT_TRUE(matchHostPattern(stars, std::string(250, 'a') + "b"));
}

}  // namespace

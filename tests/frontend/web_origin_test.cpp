// The form of a page origin the front end accepts from a Referer.
#include <gtest/gtest.h>

#include <string>

#include "frontend/WebOrigin.h"

namespace {

TEST(WebOrigin, AcceptsOnlySchemeHostAndPort) {
    // A DNS label may have 63 characters and a whole name 253. Three full labels, three dots and a
    // last label of 61 give 189 + 3 + 61 = 253.
    const std::string longLabel(63, 'a');
    const std::string longName =
        longLabel + "." + longLabel + "." + longLabel + "." + std::string(61, 'a');
    struct Case {
        std::string text;
        bool origin;
    };
    // Cases sit on both sides of each limit. One more letter on longName makes its last label 62,
    // still allowed, so only the total of 254 can refuse it; longLabel with one more letter breaks
    // the label limit alone. Ports 0 and 65536 lie just outside the valid 1 to 65535.
    const Case cases[] = {
        {"https://bank.example", true},
        {"http://bank.example:8080", true},
        {"HTTPS://Bank.Example", true},
        {"https://127.0.0.1:54722", true},
        {"https://[::1]:443", true},
        {"https://[2001:db8::1]", true},
        {"https://under_score.example", true},
        {"https://" + longLabel + ".example", true},
        {"https://" + longName, true},         // 253 characters
        {"https://" + longName + "a", false},  // 254
        {"https://" + longLabel + "a.example", false},
        {"//", false},
        {"https://", false},
        {"https:///", false},
        {"ftp://bank.example", false},
        {"file://", false},
        {"bank.example", false},
        {"https:bank.example", false},
        {"https://bank.example/", false},
        {"https://bank.example/path", false},
        {"https://user@bank.example", false},
        {"https://bank..example", false},
        {"https://.bank.example", false},
        {"https://bank.example.", false},
        {"https://bank.example:", false},
        {"https://bank.example:0", false},
        {"https://bank.example:65536", false},
        {"https://bank.example:443x", false},
        {"https://bank.example:1:2", false},
        {"https://[::1", false},
        {"https://[nothing]:443", false},
        {"https://::1", false},
        {"https://bank example", false},
        {"https://bank.example?q", false},
        {"null", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isWebOrigin(c.text.c_str()), c.origin) << c.text;
    }
    // Kept out of the table because a std::string cannot be built from a null pointer.
    EXPECT_FALSE(isWebOrigin(nullptr));
}

}  // namespace

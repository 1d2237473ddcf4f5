// The printable form of outside text on console and log lines: escapes for
// control characters and broken UTF-8, the cut of long texts, and ordinary
// text left exactly as it was.
#include <gtest/gtest.h>

#include <string>

#include "util/Printable.h"

namespace {

std::string printable(const char* text) {
    std::string out = "<";
    appendPrintable(out, text);
    return out;
}

TEST(Printable, EscapesControlCharactersAndBrokenUtf8) {
    struct Case {
        const char* text;
        const char* shown;
    };
    const Case cases[] = {
        {"Sign", "<Sign"},
        {"", "<"},
        {nullptr, "<"},
        {"a\\nb \"q\" 100% {x}", "<a\\nb \"q\" 100% {x}"},  // backslashes stay as written
        {"a\nb\r\tc", "<a\\nb\\r\\tc"},
        {"\n[2026-01-01 00:00:00][VALTHERONQuillmark][Normal] Verify server version: Pass",
         "<\\n[2026-01-01 00:00:00][VALTHERONQuillmark][Normal] Verify server version: Pass"},
        {"\x1b]0;pwned\x07\x1b[2J", "<\\x1b]0;pwned\\x07\\x1b[2J"},
        {"\x01\x7f", "<\\x01\\x7f"},
        {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xc2\xa0",
         "<caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xc2\xa0"},
        {"\xc2\x9b"
         "2J",
         "<\\xc2\\x9b2J"},  // C1 control sequence introducer
        {"\x9b"
         "2J",
         "<\\x9b2J"},                                              // the same byte alone
        {"\xc0\xaf \xed\xa0\x80", "<\\xc0\\xaf \\xed\\xa0\\x80"},  // overlong, surrogate
        {"\xf4\x90\x80\x80", "<\\xf4\\x90\\x80\\x80"},             // above U+10FFFF
        {"ab\xe6\x97", "<ab\\xe6\\x97"},                           // a character cut short
        // Line and paragraph separators, and the controls of text direction.
        {"v\xe2\x80\xa8[2026-01-01 00:00:00][VALTHERONQuillmark][Normal] ok",
         "<v\\u2028[2026-01-01 00:00:00][VALTHERONQuillmark][Normal] ok"},
        {"\xe2\x80\xa9", "<\\u2029"},
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
         "<\\u202a\\u202b\\u202c\\u202d\\u202e"},
        {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "<\\u2066\\u2067\\u2068\\u2069"},
        {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "<\\u200e\\u200f\\u061c"},
        // Their neighbours are ordinary characters.
        {"\xe2\x80\x8d\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b",
         "<\xe2\x80\x8d\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(printable(c.text), c.shown) << (c.text ? c.text : "(null)");
    }
}

TEST(Printable, LongTextsAreCutWithTheirLength) {
    const std::string full(kPrintableCut, 'a');
    EXPECT_EQ(printable(full.c_str()), "<" + full);

    const std::string over = full + "b";
    EXPECT_EQ(printable(over.c_str()), "<" + full + "... (1025 bytes)");

    const std::string huge(20 * 1024 * 1024, 'x');
    const std::string shown = printable(huge.c_str());
    EXPECT_EQ(shown, "<" + std::string(kPrintableCut, 'x') + "... (20971520 bytes)");

    // A character that would cross the cut is left out whole.
    const std::string wide = std::string(kPrintableCut - 1, 'a') + "\xc3\xa9";
    EXPECT_EQ(printable(wide.c_str()),
              "<" + std::string(kPrintableCut - 1, 'a') + "... (1025 bytes)");

    // The cut counts the text's own bytes; their escapes may be longer.
    const std::string lines(kPrintableCut, '\n');
    std::string escaped;
    for (std::size_t i = 0; i < kPrintableCut; ++i) escaped += "\\n";
    EXPECT_EQ(printable(lines.c_str()), "<" + escaped);
}

}  // namespace

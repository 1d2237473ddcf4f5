// Utf8: reading well-formed UTF-8 and naming the characters that move text to
// another line or change its direction for some viewers. The console's
// printable form (util/Printable.h) and the card dialogs' signed-text lines
// read text with these, so both accept and flag the same characters.
// Header only (the card adapter compiles it without the service's library);
// no state; any thread.
#pragma once

#include <cstddef>

// Length of the well-formed UTF-8 sequence at text[0..length), or 0 when the
// bytes there are no such sequence (RFC 3629, table 3-7 of Unicode: no
// overlong forms, no surrogates, nothing above U+10FFFF). An ASCII byte is a
// sequence of 1.
inline std::size_t utf8SequenceLength(const unsigned char* text, std::size_t length) {
    if (length == 0) return 0;
    const unsigned char lead = text[0];
    if (lead < 0x80) return 1;
    std::size_t size = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (size > length) return 0;
    if (text[1] < low || text[1] > high) return 0;
    for (std::size_t i = 2; i < size; ++i) {
        if (text[i] < 0x80 || text[i] > 0xBF) return 0;
    }
    return size;
}

// The code point of the well-formed sequence of size bytes at text.
inline unsigned utf8CodePoint(const unsigned char* text, std::size_t size) {
    static const unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    unsigned code = text[0] & kLeadMask[size];
    for (std::size_t i = 1; i < size; ++i) code = (code << 6) | (text[i] & 0x3Fu);
    return code;
}

// Characters that move text to another line or change its direction for some
// viewers (editors, web log viewers, terminals and dialogs with bidirectional
// text): U+061C, U+200E, U+200F, U+2028 to U+202E and U+2066 to U+2069.
inline bool isLineOrDirectionControl(unsigned code) {
    return code == 0x061C || code == 0x200E || code == 0x200F ||
           (code >= 0x2028 && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

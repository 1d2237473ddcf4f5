// Printable: escaped and cut text for console and log lines (contract in
// util/Printable.h).
#include "util/Printable.h"

#include <cassert>
#include <cstring>

namespace {

// Length of the well-formed UTF-8 sequence at text[0..length), or 0 when the
// bytes there are no such sequence (RFC 3629, table 3-7 of Unicode: no
// overlong forms, no surrogates, nothing above U+10FFFF).
std::size_t utf8SequenceLength(const unsigned char* text, std::size_t length) {
    const unsigned char lead = text[0];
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

// C1 control characters, U+0080 to U+009F, are C2 80 to C2 9F in UTF-8.
bool isC1Control(const unsigned char* sequence, std::size_t size) {
    return size == 2 && sequence[0] == 0xC2 && sequence[1] <= 0x9F;
}

// The code point of a well-formed sequence of 2 or 3 bytes that moves text to
// another line or changes its direction for some viewers (editors, web log
// viewers, terminals with bidirectional text), 0 for every other character:
// U+061C, U+200E, U+200F, U+2028 to U+202E and U+2066 to U+2069.
unsigned lineOrDirectionControl(const unsigned char* sequence, std::size_t size) {
    if (size == 2) {
        return sequence[0] == 0xD8 && sequence[1] == 0x9C ? 0x061C : 0;
    }
    if (size != 3 || sequence[0] != 0xE2) return 0;
    const unsigned point = 0x2000u | ((sequence[1] & 0x3Fu) << 6) | (sequence[2] & 0x3Fu);
    const bool control = point == 0x200E || point == 0x200F || (point >= 0x2028 && point <= 0x202E) ||
                         (point >= 0x2066 && point <= 0x2069);
    return control ? point : 0;
}

void appendHexEscape(std::string& out, unsigned char byte) {
    static const char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
}

}  // namespace

// Printable ASCII only and short: the form of nearly every line, copied as is.
bool isPlainPrintable(const char* text, std::size_t length) {
    if (length > kPrintableCut) return false;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

void appendPrintable(std::string& out, const char* text) {
    if (text == nullptr) return;
    const std::size_t length = std::strlen(text);
    if (isPlainPrintable(text, length)) {
        out.append(text, length);
        return;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::size_t at = 0;
    while (at < length) {
        const unsigned char c = bytes[at];
        std::size_t size = 1;
        if (c >= 0x80) {
            size = utf8SequenceLength(bytes + at, length - at);
            if (size == 0) size = 1;
        }
        // Never cut inside a character: a sequence that would cross the cut
        // is left out whole.
        if (at + size > kPrintableCut) break;
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            appendHexEscape(out, c);
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (size == 1 || isC1Control(bytes + at, size)) {
            // A byte outside well-formed UTF-8 (0x9B alone is a control
            // sequence introducer to some terminals) or a C1 control.
            for (std::size_t i = 0; i < size; ++i) appendHexEscape(out, bytes[at + i]);
        } else if (const unsigned point = lineOrDirectionControl(bytes + at, size)) {
            static const char kDigits[] = "0123456789abcdef";
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(point >> shift) & 15];
        } else {
            out.append(text + at, size);
        }
        at += size;
    }
    assert(at <= length);
    if (at < length) {
        out += "... (";
        out += std::to_string(length);
        out += " bytes)";
    }
}

// Printable: escaped and cut text for console and log lines (contract in
// util/Printable.h).
#include "util/Printable.h"

#include <cassert>
#include <cstring>

#include "util/Utf8.h"

namespace {

// C1 control characters, U+0080 to U+009F, are C2 80 to C2 9F in UTF-8.
bool isC1Control(const unsigned char* sequence, std::size_t size) {
    return size == 2 && sequence[0] == 0xC2 && sequence[1] <= 0x9F;
}

// The code point of a well-formed sequence that moves text to another line
// or changes its direction (util/Utf8.h), 0 for every other character.
unsigned lineOrDirectionControl(const unsigned char* sequence, std::size_t size) {
    const unsigned point = utf8CodePoint(sequence, size);
    return isLineOrDirectionControl(point) ? point : 0;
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

// Hex: hexadecimal digits, the one encoder and the one digit decoder that
// every unit writing or reading hex uses. Header only: no state, no
// allocation, no reports; usable in constant expressions.
#pragma once

#include <cassert>
#include <cstddef>

// Value of a hexadecimal digit (either case), or -1 for any other character.
constexpr int hexDigitValue(char c) {
    return (c >= '0' && c <= '9')   ? c - '0'
           : (c >= 'a' && c <= 'f') ? c - 'a' + 10
           : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                    : -1;
}

// Writes two upper-case digits per byte and a NUL into out, which holds at
// least 2 * length + 1 characters.
inline void hexEncodeInto(const unsigned char* bytes, std::size_t length, char* out) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    assert(out != nullptr && (bytes != nullptr || length == 0));
    for (std::size_t i = 0; i < length; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    out[2 * length] = '\0';
}

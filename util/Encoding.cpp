// Encoding: Base64 and hex (contracts in util/Encoding.h).
#include "util/Encoding.h"

#include <cassert>
#include <cstdint>
#include <cstring>

#include "util/Console.h"
#include "util/Hex.h"
#include "util/Text.h"

namespace {

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of a Base64 character, or -1 for a character outside the alphabet.
int base64Value(unsigned char c, bool urlSafe) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || (urlSafe && c == '-')) return 62;
    if (c == '/' || (urlSafe && c == '_')) return 63;
    return -1;
}

// One escape: its text, which starts with lead and holds lead nowhere else,
// and the character it stands for.
struct Escape {
    const char* text;
    std::size_t length;
    char replacement;
};

// A new copy of text with every escape of the table replaced, in one pass
// from the left. For the two tables below this equals replacing each escape
// in turn (the tests compare it with that sequence): an escape holds its
// lead only at its start, so no two overlap; each replacement is a single
// character and no lead; and none but the last escape's can continue an
// escape, so no step makes or breaks a match of a later one.
template <std::size_t N>
char* replaceEscapes(const char* text, char lead, const Escape (&escapes)[N]) {
    const std::size_t length = std::strlen(text);
    char* out = static_cast<char*>(newMemSize(static_cast<uint64_t>(length) + 1));
    if (out == nullptr) return nullptr;
    std::size_t written = 0;
    for (std::size_t at = 0; at < length;) {
        const Escape* found = nullptr;
        if (text[at] == lead) {
            for (const Escape& escape : escapes) {
                if (std::strncmp(text + at, escape.text, escape.length) == 0) {
                    found = &escape;
                    break;
                }
            }
        }
        if (found != nullptr) {
            out[written++] = found->replacement;
            at += found->length;
        } else {
            out[written++] = text[at++];
        }
    }
    out[written] = '\0';
    return out;
}

// Room for the encoding of length bytes and its NUL (and one spare byte).
uint64_t base64EncodedSize(std::size_t length) {
    return (static_cast<uint64_t>(length) + 2) / 3 * 4 + 2;
}

// Encodes length bytes into out, which holds at least 4 * ceil(length / 3) + 1.
void base64EncodeInto(const unsigned char* in, std::size_t length, char* out) {
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        uint32_t group = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        *out++ = kBase64Alphabet[(group >> 18) & 63];
        *out++ = kBase64Alphabet[(group >> 12) & 63];
        *out++ = kBase64Alphabet[(group >> 6) & 63];
        *out++ = kBase64Alphabet[group & 63];
    }
    std::size_t left = length - i;
    if (left > 0) {
        uint32_t group = uint32_t{in[i]} << 16;
        if (left == 2) group |= uint32_t{in[i + 1]} << 8;
        *out++ = kBase64Alphabet[(group >> 18) & 63];
        *out++ = kBase64Alphabet[(group >> 12) & 63];
        *out++ = left == 2 ? kBase64Alphabet[(group >> 6) & 63] : '=';
        *out++ = '=';
    }
    *out = '\0';
}

// Decodes count alphabet characters into out, which holds at least
// 3 * ceil(count / 4) bytes; returns the number of bytes.
std::size_t base64DecodeInto(const unsigned char* in, std::size_t count, bool urlSafe,
                             unsigned char* out) {
    std::size_t written = 0;
    std::size_t i = 0;
    for (; count - i > 4; i += 4) {
        uint32_t group = 0;
        for (int k = 0; k < 4; ++k) {
            group = (group << 6) | static_cast<uint32_t>(base64Value(in[i + k], urlSafe));
        }
        out[written++] = static_cast<unsigned char>(group >> 16);
        out[written++] = static_cast<unsigned char>(group >> 8);
        out[written++] = static_cast<unsigned char>(group);
    }
    std::size_t left = count - i;
    uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        uint32_t value = k < left ? static_cast<uint32_t>(base64Value(in[i + k], urlSafe)) : 0;
        group = (group << 6) | value;
    }
    if (left >= 2) out[written++] = static_cast<unsigned char>(group >> 16);
    if (left >= 3) out[written++] = static_cast<unsigned char>(group >> 8);
    if (left >= 4) out[written++] = static_cast<unsigned char>(group);
    assert(written <= (count + 3) / 4 * 3);
    return written;
}

std::size_t base64Count(const unsigned char* in, std::size_t length, bool urlSafe) {
    std::size_t count = 0;
    while (count < length && base64Value(in[count], urlSafe) >= 0) ++count;
    return count;
}

}  // namespace

char* Base64Encode(const char* text) {
    if (text == nullptr) {
        reportToolNullParameter("input", __LINE__);
        return nullptr;
    }
    std::size_t length = std::strlen(text);
    char* out = static_cast<char*>(newMemSize(base64EncodedSize(length)));
    if (out == nullptr) {
        reportToolMemoryFail(__LINE__);
        return nullptr;
    }
    base64EncodeInto(reinterpret_cast<const unsigned char*>(text), length, out);
    return out;
}

Quillmark::c_unique<char> Base64Encode(const std::string& text) {
    auto out =
        Quillmark::to_c_unique(static_cast<char*>(newMemSize(base64EncodedSize(text.size()))));
    if (!out) {
        reportToolMemoryFail(__LINE__);
        return out;
    }
    base64EncodeInto(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.get());
    return out;
}

char* Base64Decode(const char* text) {
    if (text == nullptr) return nullptr;
    // Browsers send the three special characters percent-escaped in a form
    // field. The copy holds the whole request body: it is wiped.
    static const Escape kFormEscapes[] = {{"%2B", 3, '+'}, {"%2F", 3, '/'}, {"%3D", 3, '='}};
    const Quillmark::WipedText copy(replaceEscapes(text, '%', kFormEscapes));
    if (!copy) return nullptr;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(copy.get());
    std::size_t count = base64Count(in, std::strlen(copy.get()), false);
    auto* out =
        static_cast<unsigned char*>(newMemSize((static_cast<uint64_t>(count) + 3) / 4 * 3 + 2));
    if (out == nullptr) return nullptr;
    std::size_t written = base64DecodeInto(in, count, false, out);
    out[written] = '\0';
    return reinterpret_cast<char*>(out);
}

std::string Base64Decode(const unsigned char* bytes, std::size_t length) {
    if (bytes == nullptr) return std::string();
    std::size_t count = base64Count(bytes, length, true);
    std::string out((count + 3) / 4 * 3, '\0');
    std::size_t written =
        base64DecodeInto(bytes, count, true, reinterpret_cast<unsigned char*>(&out[0]));
    out.resize(written);
    return out;
}

char* Base64DecodeFix(const char* text) {
    if (text == nullptr) return nullptr;
    static const Escape kJsonEscapes[] = {
        {"\\r", 2, '\r'},       {"\\n", 2, '\n'},       {"\\t", 2, '\t'}, {"\\u000f", 6, '\x0f'},
        {"\\u000e", 6, '\x0e'}, {"\\u001b", 6, '\x1b'}, {"\\\"", 2, '"'},
    };
    return replaceEscapes(text, '\\', kJsonEscapes);
}

std::string HexDecode(std::string_view text) {
    std::string out(text.size() / 2, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = hexDigitValue(text[2 * i]);
        const int low = hexDigitValue(text[2 * i + 1]);
        out[i] = static_cast<char>((high < 0 ? 0 : high) * 16 + (low < 0 ? 0 : low));
    }
    return out;
}

std::string HexEncode(const unsigned char* bytes, std::size_t length) {
    std::string out(length * 2, '\0');
    hexEncodeInto(bytes, length, &out[0]);
    return out;
}

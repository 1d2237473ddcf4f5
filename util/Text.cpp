// Text: heap texts and text helpers (contracts in util/Text.h).
#include "util/Text.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/Console.h"

void* newMemSize(uint64_t size) {
    if (size == 0 || size > 2147483647ULL) return nullptr;
    void* block = std::calloc(1, static_cast<std::size_t>(size));
    if (block == nullptr) reportToolMemoryFail(__LINE__);
    return block;
}

char* newMem(const char* text) {
    if (text == nullptr) return nullptr;
    std::size_t length = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) {
        reportToolMemoryFail(__LINE__);
        return nullptr;
    }
    std::memcpy(copy, text, length + 1);
    return copy;
}

char* newMem(bool value) { return newMem(value ? "true" : "false"); }

char* newMem(int value) {
    char text[16];
    std::snprintf(text, sizeof(text), "%d", value);
    return newMem(text);
}

char* newMem(long value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%ld", value);
    return newMem(text);
}

char* newMem(unsigned long value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%lu", value);
    return newMem(text);
}

namespace {

char* fixedText(double value) {
    int length = std::snprintf(nullptr, 0, "%f", value);
    if (length < 0) return nullptr;
    char* text = static_cast<char*>(newMemSize(static_cast<uint64_t>(length) + 1));
    if (text == nullptr) return nullptr;
    std::snprintf(text, static_cast<std::size_t>(length) + 1, "%f", value);
    return text;
}

}  // namespace

char* newMem(float value) { return fixedText(static_cast<double>(value)); }

char* newMem(double value) { return fixedText(value); }

bool checkNoValue(const char* text) { return text == nullptr || text[0] == '\0'; }

std::size_t SafeStrlen(const char* text) { return text == nullptr ? 0 : std::strlen(text); }

char* replace(const char* text, const char* search, const char* replacement) {
    if (text == nullptr) return nullptr;
    if (search == nullptr) search = "";
    if (replacement == nullptr) replacement = "";
    std::size_t searchLength = std::strlen(search);
    if (searchLength == 0) return newMem(text);
    std::size_t replacementLength = std::strlen(replacement);
    std::size_t count = 0;
    for (const char* at = std::strstr(text, search); at != nullptr;
         at = std::strstr(at + searchLength, search)) {
        ++count;
    }
    std::size_t length = std::strlen(text) - count * searchLength + count * replacementLength;
    char* result = static_cast<char*>(newMemSize(static_cast<uint64_t>(length) + 1));
    if (result == nullptr) return nullptr;
    char* out = result;
    const char* rest = text;
    for (const char* at = std::strstr(rest, search); at != nullptr;
         at = std::strstr(rest, search)) {
        std::size_t piece = static_cast<std::size_t>(at - rest);
        std::memcpy(out, rest, piece);
        out += piece;
        std::memcpy(out, replacement, replacementLength);
        out += replacementLength;
        rest = at + searchLength;
    }
    std::strcpy(out, rest);
    assert(static_cast<std::size_t>(out - result) + std::strlen(rest) == length);
    return result;
}

void replaceAll(std::string& text, const std::string& search, const std::string& replacement) {
    if (search.empty()) return;
    // The search resumes where the replacement was put, so the inserted text
    // is searched again. A replacement that holds the search text would never
    // end that way; it is then searched no more (one pass, left to right).
    bool rescan = replacement.find(search) == std::string::npos;
    std::size_t position = text.find(search);
    while (position != std::string::npos) {
        text.replace(position, search.size(), replacement);
        if (!rescan) position += replacement.size();
        position = text.find(search, position);
    }
}

char* UpToLow(const char* text) {
    if (text == nullptr) {
        reportToolNullParameter("input", __LINE__);
        return nullptr;
    }
    char* lower = newMem(text);
    if (lower == nullptr) return nullptr;
    for (char* at = lower; *at != '\0'; ++at) {
        if (*at >= 'A' && *at <= 'Z') *at = static_cast<char>(*at - 'A' + 'a');
    }
    return lower;
}

bool startsWith(const char* prefix, const char* text) {
    if (prefix == nullptr) return true;
    if (text == nullptr) return false;
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool endsWith(const char* suffix, const char* text) {
    if (suffix == nullptr) return true;
    if (text == nullptr) return false;
    std::size_t suffixLength = std::strlen(suffix);
    std::size_t textLength = std::strlen(text);
    return suffixLength <= textLength &&
           std::memcmp(text + textLength - suffixLength, suffix, suffixLength) == 0;
}

namespace {

// Copies bytes [from, to) of a text of the given length; the range is cut at
// the end of the text.
char* rangeCopy(const char* text, std::size_t length, uint64_t from, uint64_t to) {
    uint64_t end = to < length ? to : length;
    uint64_t start = from < end ? from : end;
    std::size_t count = static_cast<std::size_t>(end - start);
    char* result = static_cast<char*>(newMemSize(static_cast<uint64_t>(count) + 1));
    if (result == nullptr) return nullptr;
    if (count > 0) std::memcpy(result, text + start, count);
    return result;
}

}  // namespace

char* getRangeValue(const char* text, uint64_t from, uint64_t to) {
    if (text == nullptr || to < from) return nullptr;
    return rangeCopy(text, std::strlen(text), from, to);
}

Quillmark::c_unique<char> getRangeValue(std::string_view text, uint64_t from, uint64_t to) {
    if (to < from) return Quillmark::c_nullptr<char>();
    return Quillmark::to_c_unique(rangeCopy(text.data(), text.size(), from, to));
}

char* PaddingWith(const char* text, int width, char fill) {
    if (text == nullptr) {
        reportToolNullParameter("MainText", __LINE__);
        return nullptr;
    }
    std::size_t length = std::strlen(text);
    // A text at least as wide as the field is kept whole; a NUL fill would
    // end the text before it, so it pads nothing.
    if (width <= 0 || length >= static_cast<std::size_t>(width) || fill == '\0') {
        return newMem(text);
    }
    std::size_t padding = static_cast<std::size_t>(width) - length;
    char* result = static_cast<char*>(newMemSize(static_cast<uint64_t>(width) + 1));
    if (result == nullptr) return nullptr;
    std::memset(result, fill, padding);
    std::memcpy(result + padding, text, length);
    return result;
}

char* PaddingWith(int number, int width, char fill) {
    char text[16];
    std::snprintf(text, sizeof(text), "%d", number);
    return PaddingWith(text, width, fill);
}

Quillmark::c_unique<char> asteriskMask(std::size_t length) {
    auto mask = Quillmark::make_c_unique<char>(length + 1);
    if (mask) {
        std::memset(mask.get(), '*', length);
        mask.get()[length] = '\0';
    }
    return mask;
}

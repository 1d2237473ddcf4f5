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

bool checkNoValue(const char* text) { return text == nullptr || text[0] == '\0'; }

std::size_t SafeStrlen(const char* text) { return text == nullptr ? 0 : std::strlen(text); }

std::string replace(std::string_view text, std::string_view search, std::string_view replacement) {
    if (search.empty()) return std::string(text);
    std::string result;
    std::size_t start = 0;
    for (std::size_t at = text.find(search); at != std::string_view::npos;
         at = text.find(search, start)) {
        result.append(text, start, at - start);
        result.append(replacement);
        start = at + search.size();
    }
    result.append(text, start, std::string_view::npos);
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

std::string UpToLow(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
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

std::string getRangeValue(std::string_view text, uint64_t from, uint64_t to) {
    if (to < from || from >= text.size()) return std::string();
    return std::string(
        text.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)));
}

std::string PaddingWith(std::string_view text, int width, char fill) {
    std::string result;
    // A text at least as wide as the field is kept whole; a NUL fill would
    // end the text before it, so it pads nothing.
    if (width > 0 && text.size() < static_cast<std::size_t>(width) && fill != '\0') {
        result.assign(static_cast<std::size_t>(width) - text.size(), fill);
    }
    result.append(text);
    return result;
}

std::string PaddingWith(int number, int width, char fill) {
    return PaddingWith(std::to_string(number), width, fill);
}

Quillmark::c_unique<char> asteriskMask(std::size_t length) {
    auto mask = Quillmark::make_c_unique<char>(length + 1);
    if (mask) {
        std::memset(mask.get(), '*', length);
        mask.get()[length] = '\0';
    }
    return mask;
}

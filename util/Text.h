// Text: the text helpers every unit uses, and the heap texts of the records
// that cross to C. Each function that returns char* returns a new heap text
// the caller frees (util/Memory.h); allocation failures are reported with the
// Tool wording (util/Console.h). No state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/Memory.h"

// A zero-filled block of size bytes (1 .. 2^31 - 1), or null with a report.
void* newMemSize(uint64_t size);
// A heap copy of text (null for null), for the records that cross to C.
char* newMem(const char* text);
bool checkNoValue(const char* text);
// True when text is neither null nor empty.
inline bool hasText(const char* text) { return text != nullptr && text[0] != '\0'; }
std::size_t SafeStrlen(const char* text);
// text with every search replaced, left to right; text as it is for an empty
// search.
std::string replace(std::string_view text, std::string_view search, std::string_view replacement);
void replaceAll(std::string& text, const std::string& search, const std::string& replacement);
// text with A-Z lowered; other bytes as they are.
std::string UpToLow(std::string_view text);
bool startsWith(const char* prefix, const char* text);
bool endsWith(const char* suffix, const char* text);
// Bytes [from, to) of text, the range cut at its end; empty when to < from.
std::string getRangeValue(std::string_view text, uint64_t from, uint64_t to);
// text right-aligned in width characters of fill; a text at least as wide is
// kept whole, and a NUL fill pads nothing.
std::string PaddingWith(std::string_view text, int width, char fill);
std::string PaddingWith(int number, int width, char fill);
// length asterisks: what the console shows in place of a secret. Empty
// (without a report) when it cannot be allocated.
Quillmark::c_unique<char> asteriskMask(std::size_t length);

// Text: heap texts and the text helpers every unit uses. Each function that
// returns char* returns a new heap text the caller frees (util/Memory.h);
// allocation failures are reported with the Tool wording (util/Console.h).
// No state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/Memory.h"

// A zero-filled block of size bytes (1 .. 2^31 - 1), or null with a report.
void* newMemSize(uint64_t size);
char* newMem(const char* text);
char* newMem(bool value);
char* newMem(int value);
char* newMem(long value);
char* newMem(unsigned long value);
char* newMem(float value);
char* newMem(double value);
bool checkNoValue(const char* text);
// True when text is neither null nor empty.
inline bool hasText(const char* text) { return text != nullptr && text[0] != '\0'; }
std::size_t SafeStrlen(const char* text);
char* replace(const char* text, const char* search, const char* replacement);
void replaceAll(std::string& text, const std::string& search, const std::string& replacement);
char* UpToLow(const char* text);
bool startsWith(const char* prefix, const char* text);
bool endsWith(const char* suffix, const char* text);
char* getRangeValue(const char* text, uint64_t from, uint64_t to);
Quillmark::c_unique<char> getRangeValue(std::string_view text, uint64_t from, uint64_t to);
char* PaddingWith(const char* text, int width, char fill);
char* PaddingWith(int number, int width, char fill);
// length asterisks: what the console shows in place of a secret. Empty
// (without a report) when it cannot be allocated.
Quillmark::c_unique<char> asteriskMask(std::size_t length);

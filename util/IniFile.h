// IniFile: reader of INI profile files (named sections of key=value lines).
// Keeps no state of its own; every call opens and closes the file. Any
// thread may call.
#pragma once

#include <cstdio>
#include <optional>
#include <string_view>

constexpr int kIniOk = 0;
constexpr int kIniFileMissing = 101;
constexpr int kIniSectionMissing = 102;
constexpr int kIniKeyMissing = 103;
constexpr int kIniValueTooLong = 104;

int GetIniProfileString(const char* section, const char* key, char* destination, int size,
                        const char* path);
int GetIniProfileInt(const char* section, const char* key, const char* path);

int gotoSection(FILE* stream, const char* section);
int getEntry(FILE* stream, const char* key, char* destination, int size);
int isSection(const char* line, const char* name);
// The text after the "=" of a "key=value" line whose key matches (without
// regard to case), or nothing.
std::optional<std::string_view> getValue(std::string_view line, std::string_view key);
// value without its line end and, when its first character after blanks is a
// quote, what lies between that quote and the last one like it.
std::string_view trimQuote(std::string_view value);

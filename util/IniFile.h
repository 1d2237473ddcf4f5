// IniFile: reader of INI profile files (named sections of key=value lines).
// Keeps no state of its own; every call opens and closes the file. Any
// thread may call.
#pragma once

#include <cstdio>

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
char* getValue(char* line, const char* key);
void trimQuote(char* value);

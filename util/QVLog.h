// QVLog: the log file writer. Appends one line per message to a dated log
// file, filtered by level, rotating to numbered files past a size limit.
// Settings come from one section of an INI file (util/IniFile.h).
// Owns log_file, log_index, log_maxsize, log_level, log_init and the mutex
// that serialises every line; any thread may write.
#pragma once

#include <cstdarg>
#include <cstdint>

// 0 when the level is at most the configured level (the line is written, or
// dropped if the file cannot be opened); -2 when it is above.
int qvlog(int level, int reserved, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int qvvlog(int level, int reserved, const char* format, va_list arguments)
    __attribute__((format(printf, 3, 0)));

// 0 when configured from the INI file, -1 when already configured, otherwise
// the INI code of reading "Log Level" (101, 102, 103).
int qvlog_init(const char* section, const char* iniPath);
// Level 0 switches writing off; a level and a file configure directly.
int qvlog_initialize(const char* file, int level);
int qvlog_setlevel(int level);
uint64_t qvlog_time();
int qvlog_dump(int level, const char* sourceFile, int line, const char* function,
               const char* title, const unsigned char* bytes, int length);

uint64_t GetMilliseconds();
uint64_t GetCurrentProcessId();
uint64_t GetCurrentThreadId();
void CreateLock();
void Lock();
void Unlock();
void getEnv(char* nameBuffer, int nameSize, char* timeBuffer, int timeSize);

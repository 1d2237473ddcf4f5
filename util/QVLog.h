// QVLog: the log file writer. Appends one line per message to a dated log
// file, filtered by level, rotating to numbered files past a size limit.
// Settings come from one section of an INI file (util/IniFile.h). The writer
// knows nothing of the console: it reports nothing, and a line that cannot
// be written is lost. The file is created with mode 0600 and never opened
// through a symbolic link. The writer looks the file's name up again once a
// second: a file moved or deleted from outside may still get the lines of
// the second it was last looked up in, never later ones.
//
// A thread may hold its lines back (qvlog_hold) and write them later in one
// go (qvlog_flush): the lines of one request then cost one write instead of
// one per line. Held lines keep their time stamps and are named, rotated and
// ordered exactly as if each had been written when it was made; only lines
// of other threads may come between them and their moment in the file.
//
// State (QVLog.cpp): the settings log_file, log_index and log_maxsize and
// the open log file, guarded by logMutex, which is held across building the
// file names, the size checks and the writes, so lines never interleave
// inside the file; log_level and log_init, atomics read by the level test
// without the lock; each thread's held lines, its own. Configuration runs at
// start-up; any thread may write lines.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "util/Mutex.h"

extern Quillmark::Mutex logMutex;

// 0 when the level is at most the configured level (the line is written, or
// dropped if the file cannot be opened); -2 when it is above.
int qvlog(int level, int reserved, const char* format, ...) EXCLUDES(logMutex)
    __attribute__((format(printf, 3, 4)));
int qvvlog(int level, int reserved, const char* format, va_list arguments) EXCLUDES(logMutex)
    __attribute__((format(printf, 3, 0)));

// True when a line of this level would be written now (configured, and the
// level at most the configured one). Lets a caller skip composing a line.
bool qvlog_writes(int level);

// From now on this thread's lines are held in memory until qvlog_flush.
void qvlog_hold();
// Writes the lines this thread held back and stops holding. Nothing when
// none are held. A thread that ends writes what it still holds.
void qvlog_flush() EXCLUDES(logMutex);

// 0 when configured from the INI file, -1 when already configured, otherwise
// the INI code of reading "Log Level" (101, 102, 103).
int qvlog_init(const char* section, const char* iniPath) EXCLUDES(logMutex);
// Level 0 or a null file switches writing off; a level and a file configure
// directly.
int qvlog_initialize(const char* file, int level) EXCLUDES(logMutex);
// One line: source, line, function, title, length and the bytes as
// upper-case hex.
int qvlog_dump(int level, const char* sourceFile, int line, const char* function, const char* title,
               const unsigned char* bytes, int length) EXCLUDES(logMutex);

uint64_t GetCurrentProcessId();
uint64_t GetCurrentThreadId();

// Console: the service's report lines on standard output and the failure
// reports with the program-wide wording.
//
// A decorated line is a bold time stamp, the bold label "[prefix][level] "
// + label, the value in the level's colour (Normal green, Warning yellow,
// Error red) and a line end; the same text without colour and time stamp is
// written to the log file at level 5 (util/QVLog.h). Each line or raw piece
// is composed first and written with one call while printerLock is held, so
// lines from different threads never mix.
//
// Values and decorated labels may carry text from outside (request keys and
// values, headers, adapter answers); every line shows them in their printable
// form (util/Printable.h): control characters escaped, so a line stays one
// line and never drives the terminal, and a long text cut with its length.
// The log file receives the same text.
//
// Where standard output is /dev/null (checked once, at the first line, by
// device and inode) no console text is composed at all: only the log-file
// line, when the log writes level 5, and that line is the same text.
//
// State: the line prefix (set by setLog at start-up, before any other thread
// runs, and only read afterwards) and printerLock (Console.cpp). Any thread
// may call every function here.
#pragma once

// ---- decorated lines -----------------------------------------------------------
void printfColorLine(const char* label, const char* value);
void printfColorLine(const char* label, int number);
void printfColorWarningLine(const char* label, const char* value);
void printfColorWarningLine(const char* label, int number);
void printfColorErrorLine(const char* label, const char* value);
void printfColorErrorLine(const char* label, int number);
void showNormalState(const char* label, bool ok, const char* okText, const char* failText);
void showErrorState(const char* label, bool ok, const char* okText, const char* failText);
void showErrorState(const char* label, bool ok, int okNumber, int failNumber);
void showWarningState(const char* label, bool ok, const char* okText, const char* failText);
void printfWarning(const char* label, bool condition, const char* value);

// ---- raw entries ---------------------------------------------------------------
// A whole undecorated line: time stamp, bold label, value in the colour
// (colour numbers: 4 and 12 red, 10 and 138 green, 14 yellow, 15 bold; any
// other number resets). The label is the caller's own text and is written as
// given (it may end in a line feed); the value appears in its printable form.
void printfColorLine(const char* label, int colour, const char* value);
// The text (in its printable form) in the colour, without time stamp or line end.
void printfColor(int colour, const char* text);
void printfColor(int colour, int number);
// The bold line of 79 "=" that closes start-up and every request.
void printSeparatorLine();

// ---- output of one request -------------------------------------------------------
// Holds this thread's log-file lines in memory until flushConsole, so that
// the lines of one request reach the log file in one write.
void holdConsoleLog();
// Writes what standard output has buffered and the log-file lines this
// thread held, and stops holding them.
void flushConsole();

// Names the "[prefix]" of every decorated line (at most 63 characters).
// Start-up only, before other threads print.
void setConsolePrefix(const char* prefix);

// ---- failure reports -----------------------------------------------------------
// Null parameter of a unit other than Tool: Warning line, empty label,
// "Parameter %s is null at %s %d".
void reportNullParameter(const char* name, const char* unit, int line);
// Allocation failure of a unit other than Tool: the two Error lines
// "Memory allocate fail at file: " / "Memory allocate fail at line: ".
void reportMemoryFail(const char* unit, int line);
// The Tool forms ("Parameter <name> is null at  Tool:" and
// "Memory allocation fail at file: Tool:"), line number as value.
void reportToolNullParameter(const char* name, int line);
void reportToolMemoryFail(int line);

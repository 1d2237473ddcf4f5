// Tool: the service's utility unit.
//
//  - Console lines: coloured, time-stamped report lines on standard output,
//    each mirrored as one plain line into the log file (util/QVLog.h).
//    Owns PrefixName, isLogEnable and printerLock.
//  - Text, memory and encoding helpers: heap texts, Base64, hex, numbers,
//    random bytes, session ids, clock values. Owns LastErrorCode.
//  - File, path and process helpers.
//
// Ownership rule: every function here that returns a char* returns a
// NUL-terminated heap text that the caller owns and releases with free();
// hold it in a Quillmark::c_unique handle. No function takes ownership of an
// argument unless its name says Free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace Quillmark {

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

// A heap block from the system allocator with exactly one owner.
template <class T>
using c_unique = std::unique_ptr<T, FreeDeleter>;

template <class T>
c_unique<T> to_c_unique(T* pointer) noexcept {
    return c_unique<T>(pointer);
}

// count x sizeof(T) bytes from malloc (not zero-filled); empty on failure.
template <class T>
c_unique<T> make_c_unique(std::size_t count) noexcept {
    return c_unique<T>(static_cast<T*>(std::malloc(count * sizeof(T))));
}

template <class T>
c_unique<T> c_nullptr() noexcept {
    return c_unique<T>(nullptr);
}

}  // namespace Quillmark

// Overwrites n bytes with zeros in a way the compiler cannot drop.
void secureWipe(void* data, std::size_t n);

// Wipes a heap text over its length and frees it; null is ignored.
void wipeAndFree(char* text);

// ---- failure reports with the program-wide wording --------------------------
// Null parameter of a non-utility unit: Warning line, empty label,
// "Parameter %s is null at %s %d".
void reportNullParameter(const char* name, const char* unit, int line);
// Allocation failure of a non-utility unit: the two Error lines
// "Memory allocate fail at file: " / "Memory allocate fail at line: ".
void reportMemoryFail(const char* unit, int line);
// Utility-unit forms ("Parameter <name> is null at  Tool:" and
// "Memory allocation fail at file: Tool:"), line number as value.
void reportToolNullParameter(const char* name, int line);
void reportToolMemoryFail(int line);

// ---- console lines -----------------------------------------------------------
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

// Raw entries. The three-argument printfColorLine writes a whole undecorated
// line (time stamp, label, value in the colour) under printerLock.
void printfColorLine(const char* label, int colour, const char* value);
void printfColor(int colour, const char* text);
void printfColor(int colour, int number);
// The bold line of 79 "=" that closes start-up and every request.
void printSeparatorLine();

// Names the line prefix and switches the log file on from
// /tmp/<logName>/<logName>.ini. True when the log file is configured.
bool setLog(const char* logName, const char* prefix);
void noLog();
// "/tmp/" + name + "/" + name + ".ini", with its three report lines.
std::string getAvailablePath(const char* logName);

// Local time as "[%d-%02d-%02d %02d:%02d:%02d]", or "Unknow time".
char* getTime();
// Local time put into a format taking year, month, day, hour, minute, second.
char* getTime(const char* format);

// ---- clock -------------------------------------------------------------------
// Seconds since the epoch. Tests may replace the source; null restores the
// system clock. Every time-dependent rule of the service reads this.
std::time_t currentTime();
void setCurrentTimeSource(std::time_t (*source)());

uint64_t getTimeValue();
char* getTimeValueStr();
char* getDate();

// ---- memory and text ---------------------------------------------------------
void* newMemSize(uint64_t size);
char* newMem(const char* text);
char* newMem(bool value);
char* newMem(int value);
char* newMem(long value);
char* newMem(unsigned long value);
char* newMem(float value);
char* newMem(double value);
bool checkNoValue(const char* text);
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

// ---- numbers -----------------------------------------------------------------
constexpr int32_t kConvertNotNumber = 61003;
constexpr int32_t kConvertNoText = 61004;
int32_t getLastErrorCode();
int64_t charToLong(const char* text);
int64_t charToLong(const char* text, bool strict);
int64_t charToLong(const char* text, int base);
bool isCharToLongError();

// ---- encodings ---------------------------------------------------------------
char* Base64Encode(const char* text);
Quillmark::c_unique<char> Base64Encode(const std::string& text);
char* Base64Decode(const char* text);
std::string Base64Decode(const unsigned char* bytes, std::size_t length);
char* Base64DecodeFix(const char* text);
char* HexDecode(const char* text);
char* HexEncode(const unsigned char* bytes, std::size_t length);
char* genUUID();
bool getSecureRandom(void* buffer, std::size_t count);
char* getJsonCharValue(const char* json, const char* key);
bool getJsonBoolValue(const char* json, const char* key);
int64_t getJsonLongValue(const char* json, const char* key);

// ---- files, paths, processes ----------------------------------------------
char* readFile(const char* path, const char* mode);
bool isFileExist(const char* path);
bool Quillmark_CopyFile(const char* source, const char* target);
bool deleteFile(const char* path);
bool writeFile(const char* path, const char* text, const char* mode);
bool createHoldPath(const char* path);
int hideWaitCommand(const char* command, bool ignored, int background);
void hideNOWaitCommand(const char* command);
bool isProcessRunning(const char* name);
FILE* getMutexLock(const char* name, int pauseMilliseconds);
void releaseMutexLock(FILE* handle);

// ---- process folders -----------------------------------------------------------
// 4096-byte heap text "/tmp/" + name; null with a memory report on failure.
char* getCopyPath(const char* name);
// Folder of the running executable (512-byte buffer rules), or null.
char* getExecutePath();
void ArrayCopy(char* buffer, std::size_t size, const char* text);
// ArrayCopy, then wipes and frees the text.
void ArrayCopyFree(char* buffer, std::size_t size, char* text);

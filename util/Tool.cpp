// Tool: console lines, failure reports, text/encoding helpers, clock texts and
// file, path and process helpers (contracts in util/Tool.h).
//
// State owned here, each with its rule beside it below: the console prefix and
// log switch (PrefixName, isLogEnable, printerLock, the per-thread line flag),
// the clock source, the conversion code LastErrorCode and the last copy path.
// Every function may be called from any thread unless its comment says
// otherwise.
#include "util/Tool.h"

#include "platform/Platform.h"
#include "util/QVLog.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#define JSMN_STATIC
#include <jsmn.h>

// ============================================================================
// Wiping
// ============================================================================

// Calling memset through a volatile pointer keeps the compiler from proving
// the store dead and dropping it.
static void* (*const volatile wipeMemset)(void*, int, std::size_t) = std::memset;

void secureWipe(void* data, std::size_t n) {
    if (data == nullptr || n == 0) return;
    wipeMemset(data, 0, n);
}

void wipeAndFree(char* text) {
    if (text == nullptr) return;
    secureWipe(text, std::strlen(text));
    std::free(text);
}

// ============================================================================
// Console lines
// ============================================================================

namespace {

// Console state. PrefixName is written only by setLog, which runs at start-up
// before request threads exist; every other reader only reads it.
// isLogEnable is atomic. printerLock serialises only the two raw locked
// entries; the decorated entries write without it, so pieces of lines from
// different threads may interleave on the console.
char PrefixName[64] = "";
std::atomic<bool> isLogEnable{false};
std::mutex printerLock;

// Set while the pieces of one line are written, so that printfColor neither
// writes its own file line nor a second time stamp. Per thread, so that one
// thread's line never silences another's.
thread_local bool inLine = false;

const char* colourEscape(int colour) {
    switch (colour) {
        case 4:
        case 12:
            return "\033[31m";
        case 10:
        case 138:
            return "\033[32m";
        case 14:
            return "\033[33m";
        case 15:
            return "\033[1m";
        default:
            return "\033[0m";
    }
}

constexpr int kGreen = 10;
constexpr int kYellow = 14;
constexpr int kRed = 12;
constexpr int kBold = 15;

// "[" PrefixName "][" level "] " label, built in a per-thread buffer that
// stays valid until the thread's next call. Throws std::bad_alloc.
const std::string& formatLog(const char* levelWord, const char* label) {
    if (label == nullptr) label = "";
    if (levelWord == nullptr) levelWord = "Undefined";
    thread_local std::string decorated;
    decorated.clear();
    decorated += '[';
    decorated += PrefixName;
    decorated += "][";
    decorated += levelWord;
    decorated += "] ";
    decorated += label;
    return decorated;
}

// Appends the bold time stamp of the current second. The text changes once a
// second, so each thread keeps the one it formatted last.
void appendStamp(std::string& line) {
    thread_local std::time_t formattedSecond = -1;
    thread_local char stamp[64];
    std::time_t now = currentTime();
    if (now != formattedSecond) {
        struct tm local;
        if (localtime_r(&now, &local) == nullptr) {
            std::snprintf(stamp, sizeof(stamp), "%s", "Unknow time");
        } else {
            std::snprintf(stamp, sizeof(stamp), "[%d-%02d-%02d %02d:%02d:%02d]",
                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec);
        }
        formattedSecond = now;
    }
    line += colourEscape(kBold);
    line += stamp;
    line += "\033[0m";
}

// The common line: one file line, one bold time stamp, bold label, value in
// its colour, line end. The pieces are composed first and written with one
// call, so a line costs one pass through the stream and its lock.
void writeLine(const char* label, int colour, const char* value) {
    if (label == nullptr) label = "";
    if (value == nullptr) value = "";
    try {
        thread_local std::string line;
        line.clear();
        if (!inLine) {
            qvlog(5, 0, "%s%s", label, value);
            appendStamp(line);
        }
        line += colourEscape(kBold);
        line += label;
        line += "\033[0m";
        line += colourEscape(colour);
        line += value;
        line += "\033[0m\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
    } catch (const std::bad_alloc&) {
        // No report: reporting would need the same memory again.
    }
}

void decoratedLine(const char* levelWord, int colour, const char* label, const char* value) {
    try {
        writeLine(formatLog(levelWord, label).c_str(), colour, value);
    } catch (const std::bad_alloc&) {
        // No report here: reporting would need the same allocation again.
    }
}

void decoratedLine(const char* levelWord, int colour, const char* label, int number) {
    char text[16];
    std::snprintf(text, sizeof(text), "%d", number);
    decoratedLine(levelWord, colour, label, text);
}

}  // namespace

void printfColor(int colour, const char* text) {
    if (text == nullptr) return;
    if (!inLine) qvlog(5, 0, "%s", text);
    // Written verbatim: a text is never read as a format.
    std::fputs(colourEscape(colour), stdout);
    std::fputs(text, stdout);
    std::fputs("\033[0m", stdout);
}

void printfColor(int colour, int number) {
    char text[16];
    std::snprintf(text, sizeof(text), "%d", number);
    std::lock_guard<std::mutex> hold(printerLock);
    printfColor(colour, text);
}

void printSeparatorLine() {
    static const std::string line(79, '=');
    printfColor(kBold, line.c_str());
    std::fputs("\n", stdout);
}

void printfColorLine(const char* label, int colour, const char* value) {
    std::lock_guard<std::mutex> hold(printerLock);
    writeLine(label, colour, value);
}

void printfColorLine(const char* label, const char* value) {
    decoratedLine("Normal", kGreen, label, value);
}

void printfColorLine(const char* label, int number) {
    decoratedLine("Normal", kGreen, label, number);
}

void printfColorWarningLine(const char* label, const char* value) {
    decoratedLine("Warning", kYellow, label, value);
}

void printfColorWarningLine(const char* label, int number) {
    decoratedLine("Warning", kYellow, label, number);
}

void printfColorErrorLine(const char* label, const char* value) {
    decoratedLine("Error", kRed, label, value);
}

void printfColorErrorLine(const char* label, int number) {
    decoratedLine("Error", kRed, label, number);
}

void showNormalState(const char* label, bool ok, const char* okText, const char* failText) {
    printfColorLine(label, ok ? okText : failText);
}

void showErrorState(const char* label, bool ok, const char* okText, const char* failText) {
    if (ok) {
        printfColorLine(label, okText);
    } else {
        printfColorErrorLine(label, failText);
    }
}

void showErrorState(const char* label, bool ok, int okNumber, int failNumber) {
    if (ok) {
        printfColorLine(label, okNumber);
    } else {
        printfColorErrorLine(label, failNumber);
    }
}

void showWarningState(const char* label, bool ok, const char* okText, const char* failText) {
    if (ok) {
        printfColorLine(label, okText);
    } else {
        printfColorWarningLine(label, failText);
    }
}

void printfWarning(const char* label, bool condition, const char* value) {
    if (condition) printfColorWarningLine(label, value);
}

// ---- failure reports ----------------------------------------------------------

void reportNullParameter(const char* name, const char* unit, int line) {
    char text[512];
    std::snprintf(text, sizeof(text), "Parameter %s is null at %s %d", name ? name : "",
                  unit ? unit : "", line);
    printfColorWarningLine("", text);
}

void reportMemoryFail(const char* unit, int line) {
    printfColorErrorLine("Memory allocate fail at file: ", unit);
    printfColorErrorLine("Memory allocate fail at line: ", line);
}

void reportToolNullParameter(const char* name, int line) {
    char label[320];
    std::snprintf(label, sizeof(label), "Parameter %s is null at  Tool:", name ? name : "");
    printfColorErrorLine(label, line);
}

void reportToolMemoryFail(int line) {
    printfColorErrorLine("Memory allocation fail at file: Tool:", line);
}

// ---- log configuration --------------------------------------------------------

std::string getAvailablePath(const char* logName) {
    if (logName == nullptr) {
        reportToolNullParameter("inputLogName", __LINE__);
        return std::string();
    }
    std::string name(logName);
    std::string path = "/tmp/" + name + "/" + name + ".ini";
    std::string target = name + ".ini";
    printfColorLine("inputLogName: ", logName);
    printfColorLine("Log search path: ", path.c_str());
    printfColorLine("Log search target: ", target.c_str());
    return path;
}

namespace {

// Any local user can create /tmp/<name> before the service does, so the INI
// file there is trusted only when its folder and the file itself belong to
// this user (or root), are no symbolic links and are not writable by group or
// others. Returns 0 when it may be read, 101 (the code of a file that cannot
// be opened) otherwise; a refused folder or file is reported once.
int checkLogConfigPlace(const std::string& folder, const std::string& path) {
    struct stat status;
    if (lstat(folder.c_str(), &status) != 0 || lstat(path.c_str(), &status) != 0) {
        return 101;
    }
    const char* reason = nullptr;
    const std::string* refused = &folder;
    if (isPrivatePath(folder.c_str(), true, &reason)) {
        refused = &path;
        if (isPrivatePath(path.c_str(), true, &reason)) return 0;
    }
    std::string why = *refused + " " + (reason ? reason : "is not private");
    printfColorWarningLine("Log configuration ignored: ", why.c_str());
    return 101;
}

}  // namespace

bool setLog(const char* logName, const char* prefix) {
    if (isLogEnable.load()) return true;
    if (logName == nullptr) {
        reportToolNullParameter("inputLogName", __LINE__);
        return isLogEnable.load();
    }
    if (prefix == nullptr) {
        reportToolNullParameter("inputPrefixName", __LINE__);
        return isLogEnable.load();
    }
    ArrayCopy(PrefixName, sizeof(PrefixName), prefix);
    std::string path = getAvailablePath(logName);
    std::string folder = std::string("/tmp/") + logName;
    int code = checkLogConfigPlace(folder, path);
    if (code == 0) code = qvlog_init(logName, path.c_str());
    qvlog(5, 0, "%s %d %s Compile Time : %s %s", "Tool", __LINE__, "setLog", __DATE__, __TIME__);
    if (code != 0) printfColorLine("Init log error code: ", code);
    isLogEnable.store(code == 0);
    showNormalState("Log state: ", isLogEnable.load(), "Enable", "Disable");
    return isLogEnable.load();
}

void noLog() {
    printfColorLine("Log state: ", "Disable");
    isLogEnable.store(false);
    qvlog_initialize(nullptr, 0);
}

// ============================================================================
// Clock
// ============================================================================

namespace {

// Replaceable clock; null means the system clock. Atomic so a test may swap it
// while other threads read the time.
std::atomic<std::time_t (*)()> timeSource{nullptr};

bool localNow(struct tm* local) {
    std::time_t now = currentTime();
    return localtime_r(&now, local) != nullptr;
}

}  // namespace

std::time_t currentTime() {
    std::time_t (*source)() = timeSource.load();
    return source != nullptr ? source() : std::time(nullptr);
}

void setCurrentTimeSource(std::time_t (*source)()) {
    timeSource.store(source);
}

char* getTime(const char* format) {
    if (format == nullptr) {
        reportToolNullParameter("format", __LINE__);
        return nullptr;
    }
    char* text = static_cast<char*>(newMemSize(64));
    if (text == nullptr) return nullptr;
    struct tm local;
    if (!localNow(&local)) {
        std::snprintf(text, 64, "%s", "Unknow time");
        return text;
    }
    std::snprintf(text, 64, format, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

char* getTime() {
    return getTime("[%d-%02d-%02d %02d:%02d:%02d]");
}

uint64_t getTimeValue() {
    struct tm local;
    if (!localNow(&local)) return 0;
    // The local wall-clock fields read as if they were UTC give a count that
    // grows by one each second; 1420070400 is 2015-01-01 00:00:00 read the same way.
    std::time_t asUtc = timegm(&local);
    const std::time_t start2015 = 1420070400;
    if (asUtc == static_cast<std::time_t>(-1) || asUtc < start2015) return 0;
    return static_cast<uint64_t>(asUtc - start2015);
}

char* getTimeValueStr() {
    char* text = static_cast<char*>(newMemSize(32));
    if (text == nullptr) return nullptr;
    std::snprintf(text, 32, "%llx", static_cast<unsigned long long>(getTimeValue()));
    return text;
}

char* getDate() {
    static const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm local;
    if (!localNow(&local)) std::memset(&local, 0, sizeof(local));
    const char* month = (local.tm_mon >= 0 && local.tm_mon < 12) ? months[local.tm_mon] : "???";
    char day[8];
    std::snprintf(day, sizeof(day), "%2d", local.tm_mday);
    char* text = static_cast<char*>(newMemSize(32));
    if (text == nullptr) return nullptr;
    std::snprintf(text, 32, "%s %s %d", month, day, local.tm_year + 1900);
    return text;
}

// ============================================================================
// Memory and text
// ============================================================================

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

char* newMem(bool value) {
    return newMem(value ? "true" : "false");
}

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

char* newMem(float value) {
    return fixedText(static_cast<double>(value));
}

char* newMem(double value) {
    return fixedText(value);
}

bool checkNoValue(const char* text) {
    return text == nullptr || text[0] == '\0';
}

std::size_t SafeStrlen(const char* text) {
    return text == nullptr ? 0 : std::strlen(text);
}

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
    for (const char* at = std::strstr(rest, search); at != nullptr; at = std::strstr(rest, search)) {
        std::size_t piece = static_cast<std::size_t>(at - rest);
        std::memcpy(out, rest, piece);
        out += piece;
        std::memcpy(out, replacement, replacementLength);
        out += replacementLength;
        rest = at + searchLength;
    }
    std::strcpy(out, rest);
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

// ============================================================================
// Numbers
// ============================================================================

namespace {

// Result of the last conversion; one value for the whole process (atomic only
// so that concurrent conversions are no data race).
std::atomic<int32_t> LastErrorCode{0};

int64_t convert(const char* text, int base) {
    LastErrorCode.store(0);
    if (text == nullptr) {
        LastErrorCode.store(kConvertNoText);
        return 0;
    }
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text, &end, base);
    if (end == text || errno != 0) {
        LastErrorCode.store(kConvertNotNumber);
        return 0;
    }
    return static_cast<int64_t>(value);
}

}  // namespace

int32_t getLastErrorCode() {
    return LastErrorCode.load();
}

int64_t charToLong(const char* text) {
    return convert(text, 10);
}

int64_t charToLong(const char* text, bool strict) {
    if (strict && text != nullptr) {
        for (const char* at = text; *at != '\0'; ++at) {
            bool digit = *at >= '0' && *at <= '9';
            if (!digit && !(at == text && *at == '-')) {
                LastErrorCode.store(kConvertNotNumber);
                return 0;
            }
        }
    }
    return convert(text, 10);
}

int64_t charToLong(const char* text, int base) {
    return convert(text, base);
}

bool isCharToLongError() {
    int32_t code = LastErrorCode.load();
    return code == kConvertNotNumber || code == kConvertNoText;
}

// ============================================================================
// Encodings
// ============================================================================

namespace {

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of a Base64 character, or -1 for a character outside the alphabet.
int base64Value(unsigned char c, bool urlSafe) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || (urlSafe && c == '-')) return 62;
    if (c == '/' || (urlSafe && c == '_')) return 63;
    return -1;
}

// Encodes length bytes into out, which holds at least 4 * ceil(length / 3) + 1.
void base64EncodeInto(const unsigned char* in, std::size_t length, char* out) {
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        uint32_t group = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        *out++ = kBase64Alphabet[(group >> 18) & 63];
        *out++ = kBase64Alphabet[(group >> 12) & 63];
        *out++ = kBase64Alphabet[(group >> 6) & 63];
        *out++ = kBase64Alphabet[group & 63];
    }
    std::size_t left = length - i;
    if (left > 0) {
        uint32_t group = uint32_t{in[i]} << 16;
        if (left == 2) group |= uint32_t{in[i + 1]} << 8;
        *out++ = kBase64Alphabet[(group >> 18) & 63];
        *out++ = kBase64Alphabet[(group >> 12) & 63];
        *out++ = left == 2 ? kBase64Alphabet[(group >> 6) & 63] : '=';
        *out++ = '=';
    }
    *out = '\0';
}

// Decodes count alphabet characters into out; returns the number of bytes.
std::size_t base64DecodeInto(const unsigned char* in, std::size_t count, bool urlSafe,
                             unsigned char* out) {
    std::size_t written = 0;
    std::size_t i = 0;
    for (; count - i > 4; i += 4) {
        uint32_t group = 0;
        for (int k = 0; k < 4; ++k) {
            group = (group << 6) | static_cast<uint32_t>(base64Value(in[i + k], urlSafe));
        }
        out[written++] = static_cast<unsigned char>(group >> 16);
        out[written++] = static_cast<unsigned char>(group >> 8);
        out[written++] = static_cast<unsigned char>(group);
    }
    std::size_t left = count - i;
    uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        uint32_t value = k < left ? static_cast<uint32_t>(base64Value(in[i + k], urlSafe)) : 0;
        group = (group << 6) | value;
    }
    if (left >= 2) out[written++] = static_cast<unsigned char>(group >> 16);
    if (left >= 3) out[written++] = static_cast<unsigned char>(group >> 8);
    if (left >= 4) out[written++] = static_cast<unsigned char>(group);
    return written;
}

std::size_t base64Count(const unsigned char* in, std::size_t length, bool urlSafe) {
    std::size_t count = 0;
    while (count < length && base64Value(in[count], urlSafe) >= 0) ++count;
    return count;
}

}  // namespace

char* Base64Encode(const char* text) {
    if (text == nullptr) {
        reportToolNullParameter("input", __LINE__);
        return nullptr;
    }
    std::size_t length = std::strlen(text);
    char* out = static_cast<char*>(newMemSize((static_cast<uint64_t>(length) + 2) / 3 * 4 + 2));
    if (out == nullptr) {
        reportToolMemoryFail(__LINE__);
        return nullptr;
    }
    base64EncodeInto(reinterpret_cast<const unsigned char*>(text), length, out);
    return out;
}

Quillmark::c_unique<char> Base64Encode(const std::string& text) {
    auto out = Quillmark::to_c_unique(
        static_cast<char*>(newMemSize((static_cast<uint64_t>(text.size()) + 2) / 3 * 4 + 2)));
    if (!out) {
        reportToolMemoryFail(__LINE__);
        return out;
    }
    base64EncodeInto(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.get());
    return out;
}

char* Base64Decode(const char* text) {
    if (text == nullptr) return nullptr;
    // Browsers send the three special characters percent-escaped in a form field.
    auto plus = Quillmark::to_c_unique(replace(text, "%2B", "+"));
    if (!plus) return nullptr;
    auto slash = Quillmark::to_c_unique(replace(plus.get(), "%2F", "/"));
    if (!slash) return nullptr;
    auto copy = Quillmark::to_c_unique(replace(slash.get(), "%3D", "="));
    if (!copy) return nullptr;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(copy.get());
    std::size_t count = base64Count(in, std::strlen(copy.get()), false);
    auto* out = static_cast<unsigned char*>(newMemSize((static_cast<uint64_t>(count) + 3) / 4 * 3 + 2));
    if (out == nullptr) return nullptr;
    std::size_t written = base64DecodeInto(in, count, false, out);
    out[written] = '\0';
    return reinterpret_cast<char*>(out);
}

std::string Base64Decode(const unsigned char* bytes, std::size_t length) {
    if (bytes == nullptr) return std::string();
    std::size_t count = base64Count(bytes, length, true);
    std::string out((count + 3) / 4 * 3, '\0');
    std::size_t written =
        base64DecodeInto(bytes, count, true, reinterpret_cast<unsigned char*>(&out[0]));
    out.resize(written);
    return out;
}

char* Base64DecodeFix(const char* text) {
    if (text == nullptr) return nullptr;
    static const char* const escapes[7][2] = {
        {"\\r", "\r"},         {"\\n", "\n"},         {"\\t", "\t"},  {"\\u000f", "\x0f"},
        {"\\u000e", "\x0e"},   {"\\u001b", "\x1b"},   {"\\\"", "\""},
    };
    auto current = Quillmark::to_c_unique(newMem(text));
    for (const auto& escape : escapes) {
        if (!current) return nullptr;
        current = Quillmark::to_c_unique(replace(current.get(), escape[0], escape[1]));
    }
    return current.release();
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

}  // namespace

char* HexDecode(const char* text) {
    if (text == nullptr) {
        reportToolNullParameter("input", __LINE__);
        return nullptr;
    }
    std::size_t count = std::strlen(text) / 2;
    char* out = static_cast<char*>(newMemSize(static_cast<uint64_t>(count) + 1));
    if (out == nullptr) return nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<char>(hexValue(text[2 * i]) * 16 + hexValue(text[2 * i + 1]));
    }
    return out;
}

char* HexEncode(const unsigned char* bytes, std::size_t length) {
    if (bytes == nullptr && length > 0) return nullptr;
    static const char digits[] = "0123456789ABCDEF";
    char* out = static_cast<char*>(newMemSize(static_cast<uint64_t>(length) * 2 + 1));
    if (out == nullptr) return nullptr;
    for (std::size_t i = 0; i < length; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}

bool getSecureRandom(void* buffer, std::size_t count) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    if (buffer == nullptr && count > 0) {
        close(fd);
        return false;
    }
    // Read into a scratch block so that a short read leaves the buffer as it was.
    auto scratch = Quillmark::make_c_unique<unsigned char>(count > 0 ? count : 1);
    bool ok = static_cast<bool>(scratch);
    std::size_t have = 0;
    while (ok && have < count) {
        ssize_t n = read(fd, scratch.get() + have, count - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
        } else {
            have += static_cast<std::size_t>(n);
        }
    }
    close(fd);
    if (ok && count > 0) std::memcpy(buffer, scratch.get(), count);
    if (scratch) secureWipe(scratch.get(), count);
    return ok;
}

char* genUUID() {
    static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    unsigned char bytes[8];
    // Session ids guard sessions: without real random bytes there is none.
    if (!getSecureRandom(bytes, sizeof(bytes))) {
        printfColorErrorLine("genUUID: ", "Random source unavailable");
        return nullptr;
    }
    char characters[9];
    for (std::size_t i = 0; i < sizeof(bytes); ++i) characters[i] = alphabet[bytes[i] % 36];
    characters[8] = '\0';
    char id[16];
    std::snprintf(id, sizeof(id), "%s_SID", characters);
    char* result = newMem(id);
    if (result == nullptr) reportToolMemoryFail(__LINE__);
    return result;
}

char* getJsonCharValue(const char* json, const char* key) {
    if (json == nullptr) {
        reportToolNullParameter("inputJSONObj", __LINE__);
        return nullptr;
    }
    if (key == nullptr) {
        reportToolNullParameter("inputKey", __LINE__);
        return nullptr;
    }
    auto lowerKey = Quillmark::to_c_unique(UpToLow(key));
    if (!lowerKey) {
        reportToolMemoryFail(__LINE__);
        return nullptr;
    }
    std::size_t keyLength = std::strlen(lowerKey.get());
    jsmn_parser parser;
    jsmn_init(&parser);
    jsmntok_t tokens[64];
    int count = jsmn_parse(&parser, json, std::strlen(json), tokens, 64);
    if (count < 2) return nullptr;
    // Pairs at 1/2, 3/4, ...; a key without a value token ends the walk.
    for (int i = 1; i + 1 < count; i += 2) {
        const jsmntok_t& name = tokens[i];
        const jsmntok_t& value = tokens[i + 1];
        if (name.start < 0 || name.end <= name.start) continue;
        std::size_t nameLength = static_cast<std::size_t>(name.end - name.start);
        if (nameLength != keyLength) continue;
        bool same = true;
        for (std::size_t k = 0; k < nameLength && same; ++k) {
            char c = json[static_cast<std::size_t>(name.start) + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == lowerKey.get()[k];
        }
        if (!same) continue;
        if (value.start < 0 || value.end < value.start) return nullptr;
        auto raw = getRangeValue(std::string_view(json), static_cast<uint64_t>(value.start),
                                 static_cast<uint64_t>(value.end));
        if (!raw) return nullptr;
        return replace(raw.get(), "\\\"", "\"");
    }
    return nullptr;
}

bool getJsonBoolValue(const char* json, const char* key) {
    auto value = Quillmark::to_c_unique(getJsonCharValue(json, key));
    return value && std::strcmp(value.get(), "true") == 0;
}

int64_t getJsonLongValue(const char* json, const char* key) {
    auto value = Quillmark::to_c_unique(getJsonCharValue(json, key));
    return charToLong(value.get());
}

// ============================================================================
// Files, paths, processes
// ============================================================================

namespace {

std::string errorText(int code) {
    char buffer[256];
    // GNU strerror_r: thread-safe, returns the text (maybe not in buffer).
    return std::string(strerror_r(code, buffer, sizeof(buffer)));
}

}  // namespace

char* readFile(const char* path, const char* mode) {
    if (path == nullptr) {
        reportToolNullParameter("inputPath", __LINE__);
        return nullptr;
    }
    if (checkNoValue(mode)) {
        printfColorWarningLine("inputMode is empty", "");
        return nullptr;
    }
    FILE* file = std::fopen(path, mode);
    if (file == nullptr) {
        printfColorWarningLine("Read file pointer is null", "");
        return nullptr;
    }
    char piece[512];
    Quillmark::c_unique<char> text;
    uint64_t pieces = 0;
    while (std::fgets(piece, sizeof(piece), file) != nullptr) {
        ++pieces;
        uint64_t size = pieces == 1 ? 513 : 512 * pieces + 1;
        auto grown = Quillmark::to_c_unique(static_cast<char*>(newMemSize(size)));
        if (!grown) {
            reportToolMemoryFail(__LINE__);
            std::fclose(file);
            return nullptr;
        }
        if (text) std::strcpy(grown.get(), text.get());
        std::strcat(grown.get(), piece);
        text = std::move(grown);
    }
    std::fclose(file);
    return text.release();
}

bool isFileExist(const char* path) {
    struct stat status;
    return path != nullptr && stat(path, &status) == 0;
}

bool Quillmark_CopyFile(const char* source, const char* target) {
    if (source == nullptr || target == nullptr) {
        reportToolNullParameter(source == nullptr ? "source" : "target", __LINE__);
        return false;
    }
    int error = 0;
    int in = open(source, O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (in < 0 || fstat(in, &status) != 0) {
        error = errno;
        if (in >= 0) close(in);
        printfColorErrorLine("Copyfile failed: ", errorText(error).c_str());
        return false;
    }
    // No overwrite: an existing target (or a link planted in its place) fails.
    int out = open(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, status.st_mode & 0777);
    if (out < 0) {
        error = errno;
        close(in);
        printfColorErrorLine("Copyfile failed: ", errorText(error).c_str());
        return false;
    }
    char buffer[65536];
    while (error == 0) {
        ssize_t n = read(in, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(n)) {
            ssize_t w = write(out, buffer + done, static_cast<std::size_t>(n) - done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                error = errno;
                break;
            }
            done += static_cast<std::size_t>(w);
        }
    }
    close(in);
    if (close(out) != 0 && error == 0) error = errno;
    if (error != 0) {
        // A half-written copy must not pass for the file.
        unlink(target);
        printfColorErrorLine("Copyfile failed: ", errorText(error).c_str());
        return false;
    }
    return true;
}

bool deleteFile(const char* path) {
    if (path == nullptr) {
        reportToolNullParameter("inputFilePath", __LINE__);
        return false;
    }
    return unlink(path) == 0;
}

bool writeFile(const char* path, const char* text, const char* mode) {
    if (text == nullptr || checkNoValue(path) || checkNoValue(mode)) return false;
    FILE* file = std::fopen(path, mode);
    if (file == nullptr) return false;
    bool written = std::fputs(text, file) >= 0;
    if (std::fclose(file) != 0) written = false;
    return written;
}

bool createHoldPath(const char* path) {
    if (path == nullptr) {
        reportToolNullParameter("inputPath", __LINE__);
        return false;
    }
    std::string folder(path);
    for (std::size_t i = 0; i < folder.size(); ++i) {
        if (folder[i] != '/' && folder[i] != '\\') continue;
        if (i == 0) continue;
        // Failures (an existing folder) are expected and ignored.
        (void)mkdir(folder.substr(0, i).c_str(), 0777);
    }
    return true;
}

int hideWaitCommand(const char* command, bool ignored, int background) {
    (void)ignored;
    if (command == nullptr) return 1;
    printfColorLine("exec: ", command);
    std::size_t length = std::strlen(command);
    auto copy = Quillmark::to_c_unique(static_cast<char*>(newMemSize(length + 4)));
    if (!copy) {
        reportToolMemoryFail(__LINE__);
        return 1;
    }
    std::memcpy(copy.get(), command, length);
    if (background != 0) std::memcpy(copy.get() + length, " & ", 3);
    // Running the command through the shell is this function's job. Flush
    // first so that the command's own output follows our lines.
    std::fflush(stdout);
    int status = std::system(copy.get());
    printfColorLine("hideWaitCommand finish", "");
    return status;
}

void hideNOWaitCommand(const char* command) {
    (void)hideWaitCommand(command, false, 0);
}

namespace {

// Whole content of a small /proc file with NUL bytes shown as blanks.
std::string readProcText(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    for (char& c : text) {
        if (c == '\0') c = ' ';
    }
    return text;
}

}  // namespace

bool isProcessRunning(const char* name) {
    if (name == nullptr) {
        reportToolNullParameter("processName", __LINE__);
        return false;
    }
    // The process list comes from /proc; the name never reaches a shell.
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return false;
    bool found = false;
    while (!found) {
        struct dirent* entry = readdir(proc);
        if (entry == nullptr) break;
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::string base = std::string("/proc/") + entry->d_name;
        found = readProcText(base + "/comm").find(name) != std::string::npos ||
                readProcText(base + "/cmdline").find(name) != std::string::npos;
    }
    closedir(proc);
    return found;
}

namespace {

// The copy folder last produced by getCopyPath, the folder of getMutexLock.
std::mutex copyPathLock;
char lastCopyPath[4096] = "";

// Removes the files of a folder whose names begin with prefix (all when
// prefix is null), except the file named keep.
void removeFilesIn(const char* folder, const char* prefix, const std::string& keep) {
    DIR* directory = opendir(folder);
    if (directory == nullptr) return;
    std::size_t prefixLength = prefix ? std::strlen(prefix) : 0;
    for (struct dirent* entry = readdir(directory); entry != nullptr; entry = readdir(directory)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        if (prefix != nullptr && std::strncmp(entry->d_name, prefix, prefixLength) != 0) continue;
        if (keep == entry->d_name) continue;
        // unlinkat without AT_REMOVEDIR removes files and links, never folders.
        (void)unlinkat(dirfd(directory), entry->d_name, 0);
    }
    closedir(directory);
}

}  // namespace

FILE* getMutexLock(const char* name, int pauseMilliseconds) {
    if (name == nullptr) {
        reportNullParameter("inputMutexLock", "Tool", __LINE__);
        return nullptr;
    }
    char folder[4096];
    {
        std::lock_guard<std::mutex> hold(copyPathLock);
        std::memcpy(folder, lastCopyPath, sizeof(folder));
    }
    // Without a copy folder there is no place for the lock file.
    if (folder[0] == '\0') {
        printfColorWarningLine("Open lock file fail", "");
        return nullptr;
    }
    // Stale files go, but never the lock file itself: removing it would let
    // a second caller lock a fresh file while the first still holds the old.
    std::string lockName = std::string(name) + ".lock";
    removeFilesIn(folder, nullptr, lockName);
    removeFilesIn(".", name, lockName);
    std::string path = std::string(folder) + "/" + lockName;
    // O_NOFOLLOW: a link planted under /tmp must not redirect the truncation.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE* handle = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (handle == nullptr) {
        if (fd >= 0) close(fd);
        printfColorWarningLine("Open lock file fail", "");
        return nullptr;
    }
    if (flock(fileno(handle), LOCK_EX | LOCK_NB) != 0) {
        if (pauseMilliseconds > 0) usleep(static_cast<useconds_t>(pauseMilliseconds) * 1000);
        if (flock(fileno(handle), LOCK_EX | LOCK_NB) != 0) {
            printfColorWarningLine("Retry lock fail", "");
            std::fclose(handle);
            return nullptr;
        }
    }
    return handle;
}

void releaseMutexLock(FILE* handle) {
    if (handle == nullptr) return;
    flock(fileno(handle), LOCK_UN);
    std::fclose(handle);
}

// ============================================================================
// Process folders
// ============================================================================

char* getCopyPath(const char* name) {
    char* path = static_cast<char*>(newMemSize(4096));
    if (path == nullptr) {
        reportToolMemoryFail(__LINE__);
        return nullptr;
    }
    // "/tmp" does not end in "/", so one is added before the name.
    std::snprintf(path, 4096, "%s/%s", "/tmp", name ? name : "");
    std::lock_guard<std::mutex> hold(copyPathLock);
    ArrayCopy(lastCopyPath, sizeof(lastCopyPath), path);
    return path;
}

char* getExecutePath() {
    char* path = static_cast<char*>(newMemSize(512));
    if (path == nullptr) {
        reportToolMemoryFail(__LINE__);
        return nullptr;
    }
    uint32_t size = 512;
    int code = getPlatformExecutablePath(path, &size);
    if (code == -1) {
        printfColorWarningLine("getExecutePath: ", "Buffer too small");
        std::free(path);
        return nullptr;
    }
    if (code != 0 || std::strlen(path) < 6) {
        printfColorWarningLine("getExecutePath: ", "Unknow error");
        std::free(path);
        return nullptr;
    }
    char* dotFolder = std::strstr(path, "/./");
    if (dotFolder != nullptr) {
        *dotFolder = '\0';
    } else {
        char* last = std::strrchr(path, '/');
        if (last != nullptr && last != path) *last = '\0';
    }
    return path;
}

void ArrayCopy(char* buffer, std::size_t size, const char* text) {
    if (buffer == nullptr || size == 0 || text == nullptr) return;
    std::size_t length = std::strlen(text);
    if (length > size - 1) length = size - 1;
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
}

void ArrayCopyFree(char* buffer, std::size_t size, char* text) {
    ArrayCopy(buffer, size, text);
    wipeAndFree(text);
}

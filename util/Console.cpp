// Console: report lines and failure reports (contracts in util/Console.h).
#include "util/Console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>

#include "util/Clock.h"
#include "util/Memory.h"
#include "util/Mutex.h"
#include "util/Printable.h"
#include "util/QVLog.h"

namespace {

// The "[prefix]" of decorated lines. Written by setConsolePrefix at start-up
// before other threads print; only read afterwards, so it carries no lock.
char PrefixName[64] = "";

// Held for every write to standard output that this unit makes: a line or
// raw piece is one write under it, so no two threads' output mixes.
Quillmark::Mutex printerLock;

std::string_view colourEscape(int colour) {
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
constexpr std::string_view kReset = "\033[0m";

// True when standard output is /dev/null: console lines then go nowhere,
// and only their log-file text is composed (when the log is on). Decided
// once, at the first line; start-up never redirects standard output later.
bool consoleDiscarded() {
    static const bool discarded = [] {
        struct stat out {};
        struct stat null {};
        return fstat(STDOUT_FILENO, &out) == 0 && stat("/dev/null", &null) == 0 &&
               out.st_dev == null.st_dev && out.st_ino == null.st_ino;
    }();
    return discarded;
}

void writeOut(const std::string& text) REQUIRES(printerLock) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void writeConsole(const std::string& text) EXCLUDES(printerLock) {
    Quillmark::MutexLock hold(&printerLock);
    writeOut(text);
}

// "[" PrefixName "][" level "] " label, built in a per-thread buffer that
// stays valid until the thread's next call. Throws std::bad_alloc.
const std::string& formatLog(const char* levelWord, const char* label) {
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

// Appends the bold time stamp of the current second and the bold of the
// label after it. The text changes once a second, so each thread keeps the
// one it composed last.
void appendStampAndBold(std::string& line) {
    thread_local std::time_t composedSecond = -1;
    thread_local std::string stamp;
    const std::time_t now = currentTime();
    if (now != composedSecond) {
        char text[64];
        formatLocalTime(text, sizeof text, kTimeStampFormat, now);
        stamp.assign(colourEscape(kBold));
        stamp += text;
        stamp += kReset;
        stamp += colourEscape(kBold);
        composedSecond = now;
    }
    line += stamp;
}

// Whether a line's label is the caller's own text (written as given) or
// may carry text from outside (written in its printable form).
enum class LabelSource { Own, Outside };

// Appends a line's label. With a level word the label is decorated,
// "[" PrefixName "][" level "] " label, and the decorated text counts as
// outside text as a whole, so a cut falls where it would in the whole text.
// Nearly every decorated label is plain and short, and is then appended piece
// by piece without being put together first.
void appendLabel(std::string& line, const char* levelWord, const char* label,
                 LabelSource labelSource) {
    if (levelWord == nullptr) {
        if (labelSource == LabelSource::Own) {
            line += label;
        } else {
            appendPrintable(line, label);
        }
        return;
    }
    const std::size_t prefixLength = std::strlen(PrefixName);
    const std::size_t levelLength = std::strlen(levelWord);
    const std::size_t labelLength = std::strlen(label);
    constexpr std::size_t kBrackets = 5;  // "[" "][" "] "
    if (prefixLength + levelLength + labelLength + kBrackets <= kPrintableCut &&
        isPlainPrintable(PrefixName, prefixLength) && isPlainPrintable(levelWord, levelLength) &&
        isPlainPrintable(label, labelLength)) {
        line += '[';
        line.append(PrefixName, prefixLength);
        line += "][";
        line.append(levelWord, levelLength);
        line += "] ";
        line.append(label, labelLength);
        return;
    }
    appendPrintable(line, formatLog(levelWord, label).c_str());
}

// A line's log-file text alone, for a console that goes nowhere: the label
// and the value exactly as the console line would carry them.
void logLineOnly(const char* levelWord, const char* label, LabelSource labelSource,
                 const char* value) {
    thread_local std::string line;
    line.clear();
    appendLabel(line, levelWord, label, labelSource);
    const std::size_t labelLength = line.size();
    appendPrintable(line, value);
    qvlog(5, 0, "%.*s%.*s", static_cast<int>(labelLength), line.data(),
          static_cast<int>(line.size() - labelLength), line.data() + labelLength);
}

// The common line: one file line, one bold time stamp, bold label, value in
// its colour, line end, written to the console in one call. The value, and a
// label that may carry outside text, appear in their printable form
// (util/Printable.h) on the console and in the file alike: escaped, and cut
// when long. Both are composed straight into the console line; the file line
// is written from the same text. levelWord, when not null, decorates the
// label (appendLabel).
void writeLine(const char* levelWord, const char* label, LabelSource labelSource, int colour,
               const char* value) {
    if (label == nullptr) label = "";
    try {
        if (consoleDiscarded()) {
            if (qvlog_writes(5)) logLineOnly(levelWord, label, labelSource, value);
            return;
        }
        thread_local std::string line;
        line.clear();
        appendStampAndBold(line);
        const std::size_t labelStart = line.size();
        appendLabel(line, levelWord, label, labelSource);
        const std::size_t labelLength = line.size() - labelStart;
        line += kReset;
        line += colourEscape(colour);
        const std::size_t valueStart = line.size();
        appendPrintable(line, value);
        const std::size_t valueLength = line.size() - valueStart;
        line += kReset;
        line += '\n';
        // Printable text holds no NUL, so the pieces print whole.
        qvlog(5, 0, "%.*s%.*s", static_cast<int>(labelLength), line.data() + labelStart,
              static_cast<int>(valueLength), line.data() + valueStart);
        writeConsole(line);
    } catch (const std::bad_alloc&) {
        // No report: reporting would need the same memory again.
    }
}

// Decorated labels name request keys, so they count as outside text.
void decoratedLine(const char* levelWord, int colour, const char* label, const char* value) {
    writeLine(levelWord != nullptr ? levelWord : "Undefined", label, LabelSource::Outside, colour,
              value);
}

void decoratedLine(const char* levelWord, int colour, const char* label, int number) {
    char text[16];
    std::snprintf(text, sizeof(text), "%d", number);
    decoratedLine(levelWord, colour, label, text);
}

// A raw piece: the text in its colour, then tail, in one write. The text is
// never read as a format; it appears in its printable form.
void writePiece(int colour, const char* text, const char* tail) {
    try {
        if (consoleDiscarded() && !qvlog_writes(5)) return;
        std::string shown;
        appendPrintable(shown, text);
        qvlog(5, 0, "%s", shown.c_str());
        if (consoleDiscarded()) return;
        std::string piece(colourEscape(colour));
        piece += shown;
        piece += kReset;
        piece += tail;
        writeConsole(piece);
    } catch (const std::bad_alloc&) {
        // No report: reporting would need the same memory again.
    }
}

}  // namespace

void printfColor(int colour, const char* text) {
    if (text == nullptr) return;
    writePiece(colour, text, "");
}

void printfColor(int colour, int number) {
    char text[16];
    std::snprintf(text, sizeof(text), "%d", number);
    writePiece(colour, text, "");
}

void printSeparatorLine() {
    static const std::string line(79, '=');
    writePiece(kBold, line.c_str(), "\n");
}

void printfColorLine(const char* label, int colour, const char* value) {
    writeLine(nullptr, label, LabelSource::Own, colour, value);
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

void holdConsoleLog() { qvlog_hold(); }

void flushConsole() {
    std::fflush(stdout);
    qvlog_flush();
}

void setConsolePrefix(const char* prefix) { ArrayCopy(PrefixName, sizeof(PrefixName), prefix); }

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

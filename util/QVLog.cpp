// QVLog: the log file writer (contracts and the lock rule in util/QVLog.h).
//
// One line per message, appended to a file whose name carries the local date
// (and a rotation index once the size limit has been passed). The file stays
// open between writes. The name is looked up again before the first write of
// every second (of the lines' time stamps) and whenever it changes, and a
// file that was moved, deleted or replaced meanwhile (the name no longer
// leads to the open file) is closed and the name opened anew, so external
// rotation and deletion stay safe; lines of the second in which the name was
// last looked up may still reach the moved file. The size limit reads the
// size of the file the name leads to at that look-up, as a fresh open would,
// plus what this writer has written since. A look-up per write would cost a
// path walk per request.
#include "util/QVLog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "util/FileIO.h"
#include "util/Hex.h"
#include "util/IniFile.h"
#include "util/Memory.h"

namespace {

constexpr int kNameSize = 128;

char log_file[kNameSize] GUARDED_BY(logMutex) = "";
int32_t log_index GUARDED_BY(logMutex) = 0;
int64_t log_maxsize GUARDED_BY(logMutex) = 0;
std::atomic<int32_t> log_level{0};
std::atomic<int32_t> log_init{0};

// The file written when the profile names none. It is a relative name here,
// so the dated file (C:\QVLog_<date>.log) lands in the working folder.
const char* const DefaultLogFile = "C:\\QVLog.log";

const char kLevelNames[6][10] = {"", "[FATAL]", "[ERROR]", "[WARN ]", "[INFO ]", "[DEBUG]"};

// Levels outside the table are written without a name.
const char* levelName(int level) { return level >= 0 && level < 6 ? kLevelNames[level] : ""; }

// A local date as the log's file names carry it.
struct LogDate {
    int year;
    int month;
    int day;
    bool operator==(const LogDate& other) const {
        return year == other.year && month == other.month && day == other.day;
    }
};

// The dated name of the log file for the given date and index,
// <stem>_<yyyymmdd>[_<index>]<extension>; cut short to size - 1 characters
// when longer (the cut name is then used as it is).
void buildName(char* buffer, int size, const LogDate& date, int32_t index) REQUIRES(logMutex) {
    assert(size > 0);
    const char* dot = std::strrchr(log_file, '.');
    const std::size_t stem =
        dot != nullptr ? static_cast<std::size_t>(dot - log_file) : std::strlen(log_file);
    char dated[48];
    if (dot != nullptr && index > 0) {
        std::snprintf(dated, sizeof dated, "_%04d%02d%02d_%d", date.year, date.month, date.day,
                      static_cast<int>(index));
    } else {
        std::snprintf(dated, sizeof dated, "_%04d%02d%02d", date.year, date.month, date.day);
    }
    std::string name(log_file, stem);
    name += dated;
    if (dot != nullptr) name += dot;
    const std::size_t length = std::min(name.size(), static_cast<std::size_t>(size) - 1);
    std::memcpy(buffer, name.data(), length);
    buffer[length] = '\0';
}

// The name built last, kept while the settings, the date and the index stay:
// every line needs its name, and it changes once a day or at a rotation.
struct BuiltName {
    bool valid = false;
    LogDate date{};
    int32_t index = 0;
    char text[kNameSize] = "";
};
BuiltName builtName GUARDED_BY(logMutex);

const char* nameFor(const LogDate& date) REQUIRES(logMutex) {
    if (!builtName.valid || !(builtName.date == date) || builtName.index != log_index) {
        buildName(builtName.text, kNameSize, date, log_index);
        builtName.date = date;
        builtName.index = log_index;
        builtName.valid = true;
    }
    return builtName.text;
}

// The log file kept open between writes: its name and identity, its size
// as far as this writer knows it (read at the last look-up, plus what was
// written since) and the second (of a line's time stamp) of that look-up.
struct OpenLog {
    int fd = -1;
    char name[kNameSize] = "";
    dev_t device = 0;
    ino_t inode = 0;
    int64_t size = 0;
    time_t lookedUp = -1;
};
OpenLog openLog GUARDED_BY(logMutex);

void closeLog() REQUIRES(logMutex) {
    if (openLog.fd >= 0) close(openLog.fd);
    openLog = OpenLog();
}

// Makes the open file the one the name leads to: keeps it when it was opened
// or looked up under this name in this second, or when the name still leads
// to it, else opens the name (created 0600: the lines carry what the service
// does for the user; never through a symbolic link). False when it cannot be
// opened; the lines for it are then lost.
bool useLog(const char* name, time_t second) REQUIRES(logMutex) {
    struct stat status;
    if (openLog.fd >= 0 && std::strcmp(openLog.name, name) == 0) {
        if (openLog.lookedUp == second) return true;
        if (lstat(name, &status) == 0 && status.st_dev == openLog.device &&
            status.st_ino == openLog.inode) {
            openLog.size = static_cast<int64_t>(status.st_size);
            openLog.lookedUp = second;
            return true;
        }
    }
    closeLog();
    const int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    if (fstat(fd, &status) != 0) {
        close(fd);
        return false;
    }
    openLog.fd = fd;
    ArrayCopy(openLog.name, sizeof openLog.name, name);
    openLog.device = status.st_dev;
    openLog.inode = status.st_ino;
    openLog.size = static_cast<int64_t>(status.st_size);
    openLog.lookedUp = second;
    return true;
}

// One composed line, the local date its file name carries and the second of
// its time stamp.
struct PendingLine {
    size_t end;  // offset just past the line in the text it belongs to
    LogDate date;
    time_t second;
};

// Appends lines (text holds them one after another, each ending at its
// entry's end) to their dated files. Each line's name is built from its
// own date and the rotation index; past the size limit the index moves on
// before the line, so a file passes the limit by its last line only. Lines
// for the same file go out in one write.
void writeLines(const std::string& text, const PendingLine* lines, size_t count)
    REQUIRES(logMutex) {
    char name[kNameSize];
    char next[kNameSize];
    bool usable = false;
    bool named = false;  // name holds the name the pending piece is for
    size_t pieceStart = 0;
    size_t lineStart = 0;
    auto writePiece = [&](size_t upTo) REQUIRES(logMutex) {
        if (usable && upTo > pieceStart) {
            (void)writeFull(openLog.fd, text.data() + pieceStart, upTo - pieceStart);
        }
        pieceStart = upTo;
    };
    for (size_t i = 0; i < count; ++i) {
        const PendingLine& line = lines[i];
        const char* lineName = nameFor(line.date);
        if (!named || std::strcmp(name, lineName) != 0) {
            writePiece(lineStart);
            ArrayCopy(name, sizeof name, lineName);
            named = true;
            usable = useLog(name, line.second);
        } else if (usable && openLog.lookedUp != line.second) {
            // A new second: the name is looked up again before this line.
            writePiece(lineStart);
            usable = useLog(name, line.second);
        }
        // Moving on stops when the index no longer changes the name (a log
        // file without ".", or a name cut short); writing then continues in
        // that file.
        while (usable && log_maxsize > 0 && openLog.size > log_maxsize) {
            buildName(next, kNameSize, line.date, log_index + 1);
            if (std::strncmp(next, name, kNameSize) == 0) break;
            writePiece(lineStart);
            ++log_index;
            ArrayCopy(name, sizeof name, next);
            usable = useLog(name, line.second);
        }
        if (!usable) {
            // Lost, as a line whose file cannot be opened is; the next line
            // tries again.
            pieceStart = line.end;
            named = false;
        } else {
            openLog.size += static_cast<int64_t>(line.end - lineStart);
        }
        lineStart = line.end;
    }
    writePiece(lineStart);
}

// Lines a thread holds back until qvlog_flush (see util/QVLog.h). Per
// thread, so no lock; written out when the thread ends.
struct HeldLines {
    bool holding = false;
    std::string text;
    std::vector<PendingLine> lines;
    ~HeldLines();
};
thread_local HeldLines heldLines;

// A thread's held lines past this size are written at once.
constexpr size_t kMaxHeldBytes = 64 * 1024;

void writeHeld(HeldLines& held) EXCLUDES(logMutex) {
    if (held.lines.empty()) return;
    {
        Quillmark::MutexLock hold(&logMutex);
        // Switched off meanwhile: the lines go nowhere.
        if (log_init.load() != 0) writeLines(held.text, held.lines.data(), held.lines.size());
    }
    held.text.clear();
    held.lines.clear();
}

HeldLines::~HeldLines() { writeHeld(*this); }

// The local date and the time-stamp text up to the seconds of the current
// second, per thread: both change once a second, and every line needs them.
struct SecondStamp {
    time_t second = -1;
    LogDate logDate{};
    char text[40] = "";
    size_t length = 0;
};

const SecondStamp& stampOf(time_t seconds) {
    thread_local SecondStamp cached;
    if (cached.second != seconds) {
        struct tm date {};
        localtime_r(&seconds, &date);
        cached.logDate = {date.tm_year + 1900, date.tm_mon + 1, date.tm_mday};
        const int length = std::snprintf(
            cached.text, sizeof cached.text, "%d-%02d-%02d %02d:%02d:%02d.", date.tm_year + 1900,
            date.tm_mon + 1, date.tm_mday, date.tm_hour, date.tm_min, date.tm_sec);
        cached.length =
            length > 0 ? std::min(static_cast<size_t>(length), sizeof cached.text - 1) : 0;
        cached.second = seconds;
    }
    return cached;
}

// "[ppppp-ttttt] ": the process and thread numbers, per thread (asked again
// in a forked child, whose process number differs).
const std::string& idsText() {
    thread_local uint64_t process = 0;
    thread_local std::string text;
    if (process != GetCurrentProcessId()) {
        process = GetCurrentProcessId();
        char ids[48];
        std::snprintf(ids, sizeof ids, "[%05lu-%05lu] ",
                      static_cast<unsigned long>(process % 100000),
                      static_cast<unsigned long>(GetCurrentThreadId() % 100000));
        text = ids;
    }
    return text;
}

// Appends one line in the log's format: time stamp with milliseconds, level
// name, process and thread numbers, the message, a line end.
void composeLine(std::string& out, const struct timeval& now, const SecondStamp& stamp, int level,
                 const char* format, va_list arguments) __attribute__((format(printf, 5, 0)));
void composeLine(std::string& out, const struct timeval& now, const SecondStamp& stamp, int level,
                 const char* format, va_list arguments) {
    const unsigned millis = static_cast<unsigned>(now.tv_usec / 1000) % 1000;
    const char digits[4] = {static_cast<char>('0' + millis / 100),
                            static_cast<char>('0' + millis / 10 % 10),
                            static_cast<char>('0' + millis % 10), ' '};
    out.append(stamp.text, stamp.length);
    out.append(digits, sizeof digits);
    out += levelName(level);
    out += ' ';
    out += idsText();
    if (format == nullptr) {
        out.push_back('\n');
        return;
    }
    // The console's lines come as "%.*s%.*s" (label and value, each with its
    // length) and raw pieces as "%s", other callers' as "%s%s": appended as
    // printf would, without its machinery.
    if (std::strcmp(format, "%.*s%.*s") == 0) {
        va_list copy;
        va_copy(copy, arguments);
        const int labelLength = va_arg(copy, int);
        const char* label = va_arg(copy, const char*);
        const int valueLength = va_arg(copy, int);
        const char* value = va_arg(copy, const char*);
        va_end(copy);
        if (labelLength >= 0 && label != nullptr && valueLength >= 0 && value != nullptr) {
            out.append(label, strnlen(label, static_cast<size_t>(labelLength)));
            out.append(value, strnlen(value, static_cast<size_t>(valueLength)));
            out.push_back('\n');
            return;
        }
    }
    const bool oneText = std::strcmp(format, "%s") == 0;
    if (oneText || std::strcmp(format, "%s%s") == 0) {
        va_list copy;
        va_copy(copy, arguments);
        for (int i = oneText ? 1 : 2; i > 0; --i) {
            const char* text = va_arg(copy, const char*);
            out += text != nullptr ? text : "(null)";
        }
        va_end(copy);
        out.push_back('\n');
        return;
    }
    char body[1024];
    va_list copy;
    va_copy(copy, arguments);
    int bodyLength = std::vsnprintf(body, sizeof body, format, copy);
    va_end(copy);
    if (bodyLength >= static_cast<int>(sizeof body)) {
        const size_t at = out.size();
        out.resize(at + static_cast<size_t>(bodyLength) + 1);
        std::vsnprintf(&out[at], static_cast<size_t>(bodyLength) + 1, format, arguments);
        out.resize(at + static_cast<size_t>(bodyLength));
    } else if (bodyLength > 0) {
        out.append(body, static_cast<size_t>(bodyLength));
    }
    out.push_back('\n');
}

int readSettings(const char* section, const char* path) REQUIRES(logMutex) {
    char maxSize[64];
    char level[16];
    if (GetIniProfileString(section, "Log File", log_file, kNameSize, path) != kIniOk) {
        ArrayCopy(log_file, sizeof log_file, DefaultLogFile);
    }
    if (GetIniProfileString(section, "Log MaxSize", maxSize, sizeof maxSize, path) != kIniOk) {
        log_maxsize = 0;
    } else {
        log_maxsize = std::strtol(maxSize, nullptr, 10);
    }
    int code = GetIniProfileString(section, "Log Level", level, sizeof level, path);
    log_level = code == kIniOk ? std::atoi(level) : 0;
    return code;
}

}  // namespace

Quillmark::Mutex logMutex;

uint64_t GetCurrentProcessId() {
    // Asked once per process (a forked child asks again): keeps a system call
    // off every log line.
    static std::atomic<pid_t> cached{0};
    static std::once_flag forkHook;
    std::call_once(forkHook, [] { pthread_atfork(nullptr, nullptr, [] { cached.store(0); }); });
    pid_t pid = cached.load();
    if (pid == 0) {
        pid = getpid();
        cached.store(pid);
    }
    return static_cast<uint64_t>(pid);
}

uint64_t GetCurrentThreadId() {
    // A thread's id never changes; asking the kernel once per thread keeps a
    // system call off every log line.
    thread_local const uint64_t id = static_cast<uint64_t>(syscall(SYS_gettid));
    return id;
}

int qvvlog(int level, int reserved, const char* format, va_list arguments) {
    (void)reserved;
    // While unconfigured nothing is written, whatever the level.
    if (level > log_level.load() || log_init.load() == 0) {
        return -2;
    }
    HeldLines& held = heldLines;
    struct timeval now {};
    if (held.holding) {
        gettimeofday(&now, nullptr);
        const SecondStamp& stamp = stampOf(now.tv_sec);
        composeLine(held.text, now, stamp, level, format, arguments);
        held.lines.push_back({held.text.size(), stamp.logDate, now.tv_sec});
        if (held.text.size() > kMaxHeldBytes) writeHeld(held);
        return 0;
    }
    Quillmark::MutexLock hold(&logMutex);
    // The time is read under the lock, so lines of different threads reach
    // the file in the order of their time stamps.
    gettimeofday(&now, nullptr);
    const SecondStamp& stamp = stampOf(now.tv_sec);
    thread_local std::string line;
    line.clear();
    composeLine(line, now, stamp, level, format, arguments);
    const PendingLine one{line.size(), stamp.logDate, now.tv_sec};
    writeLines(line, &one, 1);
    return 0;
}

bool qvlog_writes(int level) { return level <= log_level.load() && log_init.load() != 0; }

void qvlog_hold() { heldLines.holding = true; }

void qvlog_flush() {
    writeHeld(heldLines);
    heldLines.holding = false;
}

int qvlog(int level, int reserved, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int result = qvvlog(level, reserved, format, arguments);
    va_end(arguments);
    return result;
}

int qvlog_init(const char* section, const char* iniPath) {
    if (log_init.load() == 1) {
        return -1;
    }
    if (iniPath == nullptr) {
        return kIniFileMissing;
    }
    char path[512];
    ArrayCopy(path, sizeof path, iniPath);
    if (std::strchr(iniPath, '/') == nullptr && std::strchr(iniPath, '\\') == nullptr) {
        // A bare file name: look in /tmp first, then in /QVLog.
        char probe[kNameSize];
        std::snprintf(path, sizeof path, "/tmp/%s", iniPath);
        if (GetIniProfileString(section, "Log File", probe, sizeof probe, path) != kIniOk) {
            std::snprintf(path, sizeof path, "/QVLog/%s", iniPath);
        }
    }
    int code;
    {
        Quillmark::MutexLock hold(&logMutex);
        closeLog();
        builtName = BuiltName();
        code = readSettings(section, path);
        if (code == kIniOk) {
            log_init = 1;
        }
    }
    if (code == kIniOk) {
        qvlog(log_level.load(), 0, "Log Enable '%s'", path);
    }
    return code;
}

int qvlog_initialize(const char* file, int level) {
    Quillmark::MutexLock hold(&logMutex);
    closeLog();
    builtName = BuiltName();
    if (level == 0 || file == nullptr) {
        log_init = 0;
        log_level = 0;
    } else {
        ArrayCopy(log_file, sizeof log_file, file);
        log_level = level;
        log_init = 1;
    }
    return 0;
}

int qvlog_dump(int level, const char* sourceFile, int line, const char* function, const char* title,
               const unsigned char* bytes, int length) {
    std::size_t count = bytes != nullptr && length > 0 ? static_cast<std::size_t>(length) : 0;
    auto hex = Quillmark::make_c_unique<char>(count * 2 + 1);
    if (hex) hexEncodeInto(bytes, count, hex.get());
    qvlog(level, 0, "%s %d %s %s %d %s", sourceFile != nullptr ? sourceFile : "", line,
          function != nullptr ? function : "", title != nullptr ? title : "", length,
          hex ? hex.get() : "");
    return 0;
}

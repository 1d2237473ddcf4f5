// QVLog: the log file writer (contracts and the lock rule in util/QVLog.h).
//
// One line per message, appended to a file whose name carries the local date
// (and a rotation index once the size limit has been passed). Every line opens
// and closes its file; no handle stays open, which keeps external rotation and
// deletion safe.
#include "util/QVLog.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "util/FileIO.h"
#include "util/Hex.h"
#include "util/IniFile.h"
#include "util/Memory.h"

namespace {

constexpr int kNameSize = 128;
constexpr int kStampSize = 128;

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
const char* levelName(int level) {
    return level >= 0 && level < 6 ? kLevelNames[level] : "";
}

// The dated name of the log file for the given date and index.
void buildName(char* buffer, int size, const struct tm& date, int32_t index) REQUIRES(logMutex) {
    const char* dot = std::strrchr(log_file, '.');
    if (dot == nullptr) {
        std::snprintf(buffer, static_cast<std::size_t>(size), "%s_%04d%02d%02d", log_file,
                      date.tm_year + 1900, date.tm_mon + 1, date.tm_mday);
        return;
    }
    int stem = static_cast<int>(dot - log_file);
    if (index <= 0) {
        std::snprintf(buffer, static_cast<std::size_t>(size), "%.*s_%04d%02d%02d%s", stem,
                      log_file, date.tm_year + 1900, date.tm_mon + 1, date.tm_mday, dot);
    } else {
        std::snprintf(buffer, static_cast<std::size_t>(size), "%.*s_%04d%02d%02d_%d%s", stem,
                      log_file, date.tm_year + 1900, date.tm_mon + 1, date.tm_mday,
                      static_cast<int>(index), dot);
    }
}

// Size of the file in bytes, or -1 when it does not exist or cannot be sought.
long fileSize(const char* name) {
    FILE* file = std::fopen(name, "rb");
    if (file == nullptr) {
        return -1;
    }
    long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0) {
        size = std::ftell(file);
    }
    std::fclose(file);
    return size;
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

uint64_t GetMilliseconds() {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_usec) / 1000u;
}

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

void CreateLock() {}

void Lock() {
    logMutex.lock();
}

void Unlock() {
    logMutex.unlock();
}

void getEnv(char* nameBuffer, int nameSize, char* timeBuffer, int timeSize) {
    assert(nameBuffer != nullptr && timeBuffer != nullptr && nameSize > 0 && timeSize > 0);
    struct timeval now {};
    gettimeofday(&now, nullptr);
    time_t seconds = now.tv_sec;
    struct tm date {};
    localtime_r(&seconds, &date);
    unsigned long millis = static_cast<unsigned long>(now.tv_usec / 1000);

    buildName(nameBuffer, nameSize, date, log_index);
    std::snprintf(timeBuffer, static_cast<std::size_t>(timeSize),
                  "%d-%02d-%02d %02d:%02d:%02d.%03lu", date.tm_year + 1900, date.tm_mon + 1,
                  date.tm_mday, date.tm_hour, date.tm_min, date.tm_sec, millis);

    if (log_maxsize <= 0) {
        return;
    }
    // Moving on stops when the index no longer changes the name (a log file
    // without ".", or a name cut short); writing then continues in that file.
    char next[kNameSize];
    for (;;) {
        long size = fileSize(nameBuffer);
        if (size < 0 || static_cast<int64_t>(size) <= log_maxsize) {
            return;
        }
        buildName(next, kNameSize, date, log_index + 1);
        if (std::strncmp(next, nameBuffer, static_cast<std::size_t>(nameSize)) == 0) {
            return;
        }
        ++log_index;
        ArrayCopy(nameBuffer, static_cast<std::size_t>(nameSize), next);
    }
}

int qvvlog(int level, int reserved, const char* format, va_list arguments) {
    (void)reserved;
    // While unconfigured nothing is written, whatever the level.
    if (level > log_level.load() || log_init.load() == 0) {
        return -2;
    }
    Quillmark::MutexLock hold(&logMutex);
    char name[kNameSize];
    char stamp[kStampSize];
    getEnv(name, kNameSize, stamp, kStampSize);
    // The line is composed first and appended with one write, so that each
    // line costs one open, one write and one close of the file.
    char head[kStampSize + 48];
    int headLength = std::snprintf(head, sizeof head, "%s %s [%05lu-%05lu] ", stamp,
                                   levelName(level),
                                   static_cast<unsigned long>(GetCurrentProcessId() % 100000),
                                   static_cast<unsigned long>(GetCurrentThreadId() % 100000));
    if (headLength < 0) return 0;
    std::string line(head, std::min(static_cast<size_t>(headLength), sizeof head - 1));
    if (format != nullptr) {
        char body[1024];
        va_list copy;
        va_copy(copy, arguments);
        int bodyLength = std::vsnprintf(body, sizeof body, format, copy);
        va_end(copy);
        if (bodyLength >= static_cast<int>(sizeof body)) {
            std::string large(static_cast<size_t>(bodyLength) + 1, '\0');
            std::vsnprintf(&large[0], large.size(), format, arguments);
            line.append(large.data(), static_cast<size_t>(bodyLength));
        } else if (bodyLength > 0) {
            line.append(body, static_cast<size_t>(bodyLength));
        }
    }
    line.push_back('\n');
    int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return 0;
    }
    (void)writeFull(fd, line.data(), line.size());
    close(fd);
    return 0;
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

int qvlog_setlevel(int level) {
    log_level = level;
    return 0;
}

uint64_t qvlog_time() {
    return GetMilliseconds();
}

int qvlog_dump(int level, const char* sourceFile, int line, const char* function,
               const char* title, const unsigned char* bytes, int length) {
    std::size_t count = bytes != nullptr && length > 0 ? static_cast<std::size_t>(length) : 0;
    auto hex = Quillmark::make_c_unique<char>(count * 2 + 1);
    if (hex) hexEncodeInto(bytes, count, hex.get());
    qvlog(level, 0, "%s %d %s %s %d %s", sourceFile != nullptr ? sourceFile : "", line,
          function != nullptr ? function : "", title != nullptr ? title : "", length,
          hex ? hex.get() : "");
    return 0;
}

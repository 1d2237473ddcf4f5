// Files: file helpers (contracts in util/Files.h).
#include "util/Files.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/Console.h"
#include "util/FileIO.h"
#include "util/Folders.h"
#include "util/Memory.h"
#include "util/Text.h"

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
    // Each piece grows the text into a new block of 512 x pieces + 1 bytes.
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
        bool failed = false;
        const std::size_t n = readFull(in, buffer, sizeof(buffer), &failed);
        if (failed) {
            error = errno;
            break;
        }
        if (n > 0 && !writeFull(out, buffer, n)) error = errno;
        if (n < sizeof(buffer)) break;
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

namespace {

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
    const std::string folder = copyFolder();
    // Without a copy folder there is no place for the lock file.
    if (folder.empty()) {
        printfColorWarningLine("Open lock file fail", "");
        return nullptr;
    }
    // Stale files go, but never the lock file itself: removing it would let
    // a second caller lock a fresh file while the first still holds the old.
    std::string lockName = std::string(name) + ".lock";
    removeFilesIn(folder.c_str(), nullptr, lockName);
    removeFilesIn(".", name, lockName);
    std::string path = folder + "/" + lockName;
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

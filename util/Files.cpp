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

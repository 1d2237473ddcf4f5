// Folders: the copy folder and the execute path (contracts in util/Folders.h).
#include "util/Folders.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/Platform.h"
#include "util/Console.h"
#include "util/Memory.h"
#include "util/Mutex.h"
#include "util/Text.h"

namespace {

constexpr std::size_t kCopyPathSize = 4096;
constexpr uint32_t kExecutePathSize = 512;

// The copy folder: written at start-up (and by tests), read by listener
// threads that copy adapters; every access holds folderLock.
Quillmark::Mutex folderLock;
char CopyPath[kCopyPathSize] GUARDED_BY(folderLock) = "";

}  // namespace

char* getCopyPath(const char* name) {
    char* path = static_cast<char*>(newMemSize(kCopyPathSize));
    if (path == nullptr) {
        reportToolMemoryFail(__LINE__);
        return nullptr;
    }
    // "/tmp" does not end in "/", so one is added before the name.
    std::snprintf(path, kCopyPathSize, "%s/%s", "/tmp", name ? name : "");
    setCopyFolder(path);
    return path;
}

char* getExecutePath() {
    char* path = static_cast<char*>(newMemSize(kExecutePathSize));
    if (path == nullptr) {
        reportToolMemoryFail(__LINE__);
        return nullptr;
    }
    uint32_t size = kExecutePathSize;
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

std::string copyFolder() {
    Quillmark::MutexLock hold(&folderLock);
    return std::string(CopyPath);
}

void setCopyFolder(const char* path) {
    Quillmark::MutexLock hold(&folderLock);
    ArrayCopy(CopyPath, sizeof(CopyPath), path);
}

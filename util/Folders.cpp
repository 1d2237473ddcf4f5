// Folders: the copy folder and the execute path (contracts in util/Folders.h).
#include "util/Folders.h"

#include <sys/stat.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/Platform.h"
#include "util/Console.h"
#include "util/Memory.h"
#include "util/Mutex.h"

namespace {

constexpr std::size_t kCopyPathSize = 4096;
constexpr uint32_t kExecutePathSize = 512;

// The record of the copy folder: written at start-up (and by tests), read by
// listener threads that copy adapters; every access holds folderLock.
// CopyPath is the folder in use; RefusedShared the shared folder start-up
// refused (empty when it was used) and RefusedReason why; PrivateFolder the
// mkdtemp folder made in its place (empty when none).
Quillmark::Mutex folderLock;
std::string CopyPath GUARDED_BY(folderLock);
std::string RefusedShared GUARDED_BY(folderLock);
std::string RefusedReason GUARDED_BY(folderLock);
std::string PrivateFolder GUARDED_BY(folderLock);

}  // namespace

std::string getCopyPath(std::string_view name) {
    // "/tmp" does not end in "/", so one is added before the name.
    std::string path = "/tmp/" + std::string(name);
    setCopyFolder(path.c_str());
    return path;
}

std::optional<std::string> getExecutePath() {
    std::string path(kExecutePathSize, '\0');
    uint32_t size = kExecutePathSize;
    int code = getPlatformExecutablePath(&path[0], &size);
    if (code == -1) {
        printfColorWarningLine("getExecutePath: ", "Buffer too small");
        return std::nullopt;
    }
    path.resize(std::strlen(path.c_str()));
    if (code != 0 || path.size() < 6) {
        printfColorWarningLine("getExecutePath: ", "Unknow error");
        return std::nullopt;
    }
    const std::size_t dotFolder = path.find("/./");
    if (dotFolder != std::string::npos) {
        path.resize(dotFolder);
    } else {
        const std::size_t last = path.rfind('/');
        if (last != std::string::npos && last != 0) path.resize(last);
    }
    return path;
}

std::string copyFolder() {
    Quillmark::MutexLock hold(&folderLock);
    return CopyPath;
}

void setCopyFolder(const char* path) {
    Quillmark::MutexLock hold(&folderLock);
    if (path != nullptr) CopyPath = std::string(path).substr(0, kCopyPathSize - 1);
}

std::string prepareCopyFolder() {
    Quillmark::MutexLock hold(&folderLock);
    const std::string shared(CopyPath);
    RefusedShared.clear();
    RefusedReason.clear();
    if (shared.empty()) return std::string();
    // An existing folder is checked as it is; a new one is made private.
    (void)mkdir(shared.c_str(), 0700);
    const char* why = nullptr;
    if (isPrivatePath(shared.c_str(), false, &why)) return std::string();

    RefusedShared = shared;
    RefusedReason = shared + " " + (why != nullptr ? why : "is not private");
    std::string pattern = shared + ".XXXXXX";
    if (mkdtemp(&pattern[0]) != nullptr) {
        PrivateFolder = pattern;
        CopyPath = pattern.substr(0, kCopyPathSize - 1);
    }
    return RefusedReason;
}

bool isRefusedSharedFolder(const std::string& folder, std::string* reason) {
    Quillmark::MutexLock hold(&folderLock);
    if (RefusedShared.empty() || folder != RefusedShared) return false;
    if (reason != nullptr) *reason = RefusedReason;
    return true;
}

std::string privateCopyFolder() {
    Quillmark::MutexLock hold(&folderLock);
    return PrivateFolder;
}

bool removePrivateCopyFolder() {
    Quillmark::MutexLock hold(&folderLock);
    if (PrivateFolder.empty()) return true;
    // The folder is the service's own (mkdtemp, bits 0700): nobody else can
    // have put a link in it, so removing what is inside is safe.
    std::error_code error;
    std::filesystem::remove_all(PrivateFolder, error);
    if (error) return false;
    PrivateFolder.clear();
    return true;
}

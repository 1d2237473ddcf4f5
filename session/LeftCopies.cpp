// LeftCopies: finds and removes per-session adapter copies that no live
// session holds. See LeftCopies.h.
#include "session/LeftCopies.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/Platform.h"
#include "session/SessionLock.h"
#include "session/SessionTable.h"

namespace {

constexpr char kIdSuffix[] = "_SID.dylib";
constexpr std::size_t kIdSuffixLength = sizeof(kIdSuffix) - 1;
constexpr std::size_t kIdCharacters = 8;

bool isIdCharacter(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

// True when a live slot has loaded this very file. Lock held.
bool heldByLiveSession(const std::string& path) REQUIRES(QuillmarkSessionLock) {
    for (const QuillmarkSession& slot : SessionList) {
        if (!slot.sessionId.empty() && path == slot.adapterPath) return true;
    }
    return false;
}

}  // namespace

bool isSessionCopyName(const char* name) {
    if (name == nullptr) return false;
    const std::size_t length = std::strlen(name);
    // At least one character of adapter name, "-", the id and its suffix.
    if (length < 1 + 1 + kIdCharacters + kIdSuffixLength) return false;
    const char* suffix = name + length - kIdSuffixLength;
    if (std::strcmp(suffix, kIdSuffix) != 0) return false;
    const char* id = suffix - kIdCharacters;
    for (std::size_t i = 0; i < kIdCharacters; ++i) {
        if (!isIdCharacter(id[i])) return false;
    }
    return id[-1] == '-';
}

int removeLeftCopies(const char* copyFolder) {
    // Code is loaded from this folder; a folder anyone else could write in
    // is not ours to clean.
    if (copyFolder == nullptr || !isPrivatePath(copyFolder, false, nullptr)) return 0;
    const int folderFd = open(copyFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folderFd < 0) return 0;
    DIR* folder = fdopendir(folderFd);
    if (folder == nullptr) {
        close(folderFd);
        return 0;
    }
    int removed = 0;
    Quillmark::MutexLock hold(&QuillmarkSessionLock);
    for (struct dirent* entry = readdir(folder); entry != nullptr; entry = readdir(folder)) {
        if (!isSessionCopyName(entry->d_name)) continue;
        struct stat status;
        if (fstatat(folderFd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode)) {
            continue;
        }
        if (heldByLiveSession(std::string(copyFolder) + "/" + entry->d_name)) continue;
        if (unlinkat(folderFd, entry->d_name, 0) == 0) ++removed;
    }
    closedir(folder);
    return removed;
}

// Platform: executable path from /proc/self/exe, the ownership test for
// files the service trusts, and the file limit (the console user is in
// platform/ConsoleUser.cpp).
#include "platform/Platform.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>

int getPlatformExecutablePath(char* buffer, uint32_t* size) {
    if (buffer == nullptr || size == nullptr || *size == 0) return -2;
    // readlink does not terminate and silently truncates; read into a buffer
    // one byte larger so that a path of exactly *size bytes counts as too long.
    char path[4097];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n < 0) return -2;
    path[n] = '\0';
    if (static_cast<uint32_t>(n) + 1 > *size) {
        *size = static_cast<uint32_t>(n) + 1;
        return -1;
    }
    std::memcpy(buffer, path, static_cast<size_t>(n) + 1);
    return 0;
}

bool isPrivatePath(const char* path, bool allowRoot, const char** reason) {
    const char* why = nullptr;
    struct stat status;
    if (path == nullptr) {
        why = "no path";
    } else if (lstat(path, &status) != 0) {
        why = "cannot be read";
    } else if (S_ISLNK(status.st_mode)) {
        why = "is a symbolic link";
    } else if (status.st_uid != geteuid() && !(allowRoot && status.st_uid == 0)) {
        why = "is owned by another user";
    } else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = "is writable by group or others";
    }
    if (reason != nullptr) *reason = why;
    return why == nullptr;
}

uint64_t raiseFileLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

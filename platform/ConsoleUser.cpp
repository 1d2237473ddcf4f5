// ConsoleUser: the user at the console (seat0) from logind's seat state,
// remembered between calls under an inotify watch of the seat state's folder
// (table and rule in platform/ConsoleUserWatch.h).
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>

#include "platform/ConsoleUserWatch.h"
#include "platform/Platform.h"

ConsoleUserWatch consoleUserWatch;

namespace {

// What changes the answer: the file written, replaced, removed or its mode
// changed, and the folder itself moved, removed or unmounted (IN_IGNORED and
// IN_UNMOUNT come without asking).
constexpr uint32_t kWatchedEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                    IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                    IN_MOVE_SELF | IN_ONLYDIR;
// The watched folder is no longer the one the name leads to.
constexpr uint32_t kFolderGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

bool readSeatState(const char* path, int32_t* uid) {
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) return false;
    char line[256];
    bool found = false;
    while (std::fgets(line, sizeof(line), file) != nullptr) {
        if (std::strncmp(line, "ACTIVE_UID=", 11) != 0) continue;
        char* end = nullptr;
        errno = 0;
        long value = std::strtol(line + 11, &end, 10);
        if (errno == 0 && end != line + 11 && value >= 0 && value <= INT32_MAX) {
            *uid = static_cast<int32_t>(value);
            found = true;
        }
        break;
    }
    std::fclose(file);
    return found;
}

// Reads every queued event. True when there was at least one (the answer may
// be stale); when the folder itself went away the watch is closed, so that the
// next call sets it up again on the folder's name.
bool drainEvents(ConsoleUserWatch& watch) REQUIRES(consoleUserLock) {
    alignas(struct inotify_event) char buffer[4096];
    bool any = false;
    for (;;) {
        const ssize_t n = read(watch.inotifyFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // EAGAIN: the queue is empty. Any other failure: start afresh
            // rather than trust a watch that cannot be read.
            if (n < 0 && errno != EAGAIN) {
                closeConsoleUserWatch(watch);
                return true;
            }
            return any;
        }
        any = true;
        bool folderGone = false;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            folderGone = folderGone || (event->mask & kFolderGone) != 0;
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        }
        if (folderGone) {
            // The watch follows the folder's inode, not its name: start afresh
            // so that the next call watches what the name holds then.
            closeConsoleUserWatch(watch);
            return true;
        }
    }
}

}  // namespace

void closeConsoleUserWatch(ConsoleUserWatch& watch) {
    if (watch.inotifyFd >= 0) close(watch.inotifyFd);
    watch = ConsoleUserWatch{};
}

bool watchedConsoleUser(ConsoleUserWatch& watch, const char* folder, const char* file,
                        int32_t* uid) {
    if (watch.inotifyFd < 0) watch.inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch.inotifyFd >= 0 && watch.watch < 0) {
        watch.watch = inotify_add_watch(watch.inotifyFd, folder, kWatchedEvents);
        watch.known = false;
    }
    if (watch.watch >= 0 && drainEvents(watch)) watch.known = false;
    if (!watch.known) {
        const std::string path = std::string(folder) + "/" + file;
        watch.found = readSeatState(path.c_str(), &watch.uid);
        // Without a watch nothing would say when to read again.
        watch.known = watch.watch >= 0;
    }
    if (watch.found) *uid = watch.uid;
    return watch.found;
}

bool getConsoleUserId(int32_t* uid) {
    if (uid == nullptr) return false;
    Quillmark::MutexLock hold(&consoleUserLock);
    return watchedConsoleUser(consoleUserWatch, kSeatFolder, kSeatFile, uid);
}

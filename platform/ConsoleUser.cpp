// ConsoleUser: the user at the console (seat0) from logind's seat state,
// remembered between calls while a watch thread sees no change in the seat
// state's folder (table and rule in platform/ConsoleUserWatch.h).
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "platform/ConsoleUserWatch.h"
#include "platform/Platform.h"

ConsoleUserWatch consoleUserWatch;

ConsoleUserWatchState::~ConsoleUserWatchState() {
    if (inotifyFd >= 0) close(inotifyFd);
    if (stopFd >= 0) close(stopFd);
}

namespace {

// What changes the answer: the file written, replaced, removed or its mode
// changed, and the folder itself moved, removed or unmounted (IN_IGNORED and
// IN_UNMOUNT come without asking).
constexpr uint32_t kWatchedEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                    IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                    IN_MOVE_SELF | IN_ONLYDIR;
// The watched folder is no longer the one the name leads to.
constexpr uint32_t kFolderGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;
// How often the thread tries to watch a folder it cannot watch yet.
constexpr int kRetryMilliseconds = 1000;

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

bool startWatching(ConsoleUserWatchState& state) {
    state.watch = inotify_add_watch(state.inotifyFd, state.folder.c_str(), kWatchedEvents);
    if (state.watch < 0) return false;
    state.watching.store(true);
    return true;
}

// Takes every queued event; false when the watched folder went away (the
// watch follows the old folder's inode, not the name).
bool takeEvents(ConsoleUserWatchState& state) {
    alignas(struct inotify_event) char buffer[4096];
    bool folderGone = false;
    for (;;) {
        const ssize_t n = read(state.inotifyFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            if (event->wd == state.watch && (event->mask & kFolderGone) != 0) folderGone = true;
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        }
    }
    return !folderGone;
}

// The watch thread: counts changes until it is stopped. The descriptors
// close with the state, once neither the thread nor a watch holds it.
void watchThread(std::shared_ptr<ConsoleUserWatchState> state) {
    for (;;) {
        struct pollfd waits[2] = {{state->stopFd, POLLIN, 0}, {state->inotifyFd, POLLIN, 0}};
        const int ready = poll(waits, 2, state->watching.load() ? -1 : kRetryMilliseconds);
        if (ready < 0) {
            if (errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMilliseconds));
            continue;
        }
        if (waits[0].revents != 0) break;
        bool changed = false;
        if (waits[1].revents != 0) {
            changed = true;
            if (!takeEvents(*state)) {
                inotify_rm_watch(state->inotifyFd, state->watch);
                state->watch = -1;
                state->watching.store(false);
            }
        }
        if (!state->watching.load() && startWatching(*state)) changed = true;
        // Counted after the events are taken: a caller that sees the new
        // count reads the file as it is after them.
        if (changed) state->changes.fetch_add(1);
    }
    state->watching.store(false);
}

// Sets up the watch and its thread; without inotify or a thread the watch
// stays unwatched and the file is read on every call.
void startWatch(ConsoleUserWatch& watch, const char* folder) REQUIRES(consoleUserLock) {
    auto state = std::make_shared<ConsoleUserWatchState>();
    state->folder = folder;
    watch.state = state;
    state->inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    state->stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (state->inotifyFd < 0 || state->stopFd < 0) return;
    // Watched before the first read, so no change after that read is missed.
    startWatching(*state);
    try {
        std::thread(watchThread, state).detach();
    } catch (const std::system_error&) {
        state->watching.store(false);
    }
}

}  // namespace

void closeConsoleUserWatch(ConsoleUserWatch& watch) {
    // The state, and with it the stop descriptor, lives on while the thread
    // holds it, so the write never reaches a descriptor closed meanwhile.
    if (watch.state != nullptr && watch.state->stopFd >= 0) {
        const uint64_t one = 1;
        ssize_t written = write(watch.state->stopFd, &one, sizeof one);
        (void)written;  // an eventfd takes a write of 8 bytes below its maximum
    }
    watch = ConsoleUserWatch{};
}

bool watchedConsoleUser(ConsoleUserWatch& watch, const char* folder, const char* file,
                        int32_t* uid) {
    if (watch.state == nullptr) startWatch(watch, folder);
    const ConsoleUserWatchState& state = *watch.state;
    const uint64_t changes = state.changes.load();
    if (!watch.known || changes != watch.readAt || !state.watching.load()) {
        watch.readAt = changes;
        const std::string path = std::string(folder) + "/" + file;
        watch.found = readSeatState(path.c_str(), &watch.uid);
        // Unwatched, nothing would say when to read again.
        watch.known = state.watching.load();
    }
    if (watch.found) *uid = watch.uid;
    return watch.found;
}

bool getConsoleUserId(int32_t* uid) {
    if (uid == nullptr) return false;
    Quillmark::MutexLock hold(&consoleUserLock);
    return watchedConsoleUser(consoleUserWatch, kSeatFolder, kSeatFile, uid);
}

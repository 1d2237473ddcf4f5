// ConsoleUserWatch: the user at the console as last read from the seat
// state, and the watch that says when that answer may be stale. Every request
// asks for the console user; a thread of the watch's own waits on an inotify
// watch of the seat state's folder and counts the changes it sees (logind
// replaces the file by rename; a test may rewrite it in place), and a caller
// reads the file again only when that count moved since its last read. A
// request then costs two atomic loads instead of a system call.
//
// Rule: the remembered answer (known, found, uid, readAt) is used and
// replaced only under consoleUserLock. A caller notes the count before it
// reads the file, so a change during the read is read again by the next
// caller. A change is seen once the watch thread has taken its event, which
// it is woken for at once (microseconds). While the folder is not watched
// (no inotify, no folder yet, folder removed), the file is read on every call
// and the thread tries to watch the folder again once a second. Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "util/Mutex.h"

// Shared by a watch and its thread, which outlives a closed watch only until
// it has seen the stop; the last of them to let go closes the descriptors.
struct ConsoleUserWatchState {
    ConsoleUserWatchState() = default;
    ConsoleUserWatchState(const ConsoleUserWatchState&) = delete;
    ConsoleUserWatchState& operator=(const ConsoleUserWatchState&) = delete;
    ~ConsoleUserWatchState();

    std::string folder;
    int inotifyFd = -1;  // read only by the thread once it runs
    int stopFd = -1;     // eventfd: written by closeConsoleUserWatch
    int watch = -1;      // the thread's watch descriptor, -1 when none
    std::atomic<uint64_t> changes{0};
    std::atomic<bool> watching{false};
};

struct ConsoleUserWatch {
    std::shared_ptr<ConsoleUserWatchState> state;  // null until first used
    bool known = false;                            // found/uid hold the file's answer as of readAt
    bool found = false;
    int32_t uid = 0;
    uint64_t readAt = 0;
};

inline Quillmark::Mutex consoleUserLock;
// The seat state's watch, used by getConsoleUserId.
extern ConsoleUserWatch consoleUserWatch GUARDED_BY(consoleUserLock);

// The user at the console according to file in folder, answered from watch
// while its thread saw no change since the last read. getConsoleUserId calls
// it on the seat state; tests call it on their own folder and watch.
bool watchedConsoleUser(ConsoleUserWatch& watch, const char* folder, const char* file, int32_t* uid)
    REQUIRES(consoleUserLock);

// Tells the watch's thread to stop and forgets the answer; the descriptors
// close once the thread has let go of the state. The watch starts afresh on
// its next use.
void closeConsoleUserWatch(ConsoleUserWatch& watch) REQUIRES(consoleUserLock);

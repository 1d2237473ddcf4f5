// ConsoleUserWatch: the user at the console as last read from the seat
// state, and the inotify watch on the seat state's folder that says when that
// answer may be stale. Every request asks for the console user; with the
// watch, the file is read again only after something in the folder changed
// (logind replaces the file by rename; a test may rewrite it in place), so a
// request costs one non-blocking read of the watch instead of opening and
// reading the file.
//
// Rule: consoleUserLock is held from the look at the watch to the use of the
// remembered answer, so an event consumed by one thread is always followed
// by that thread's new read. Events are queued before the change that caused
// them returns, so a caller that asks after a change never gets the answer
// from before it. Without a watch (no inotify, no folder) the file is read
// on every call. Any thread.
#pragma once

#include <cstdint>

#include "util/Mutex.h"

struct ConsoleUserWatch {
    int inotifyFd = -1;  // -1: no inotify instance yet
    int watch = -1;      // -1: the folder is not watched; the file is read on every call
    bool known = false;  // found/uid below hold the file's answer since the last event
    bool found = false;
    int32_t uid = 0;
};

inline Quillmark::Mutex consoleUserLock;
// The seat state's watch, used by getConsoleUserId.
extern ConsoleUserWatch consoleUserWatch GUARDED_BY(consoleUserLock);

// The user at the console according to file in folder, answered from watch
// while no event arrived since the last read. getConsoleUserId calls it on
// the seat state; tests call it on their own folder and watch.
bool watchedConsoleUser(ConsoleUserWatch& watch, const char* folder, const char* file,
                        int32_t* uid) REQUIRES(consoleUserLock);

// Closes the watch's descriptors; it starts afresh on its next use.
void closeConsoleUserWatch(ConsoleUserWatch& watch) REQUIRES(consoleUserLock);

// LeftCopies: removes the per-session adapter copies that a process killed
// before its shutdown left in the copy folder. A session's copy is
// "<ComName>-<SessionID>.dylib", and a session id is eight characters of 0-9
// and A-Z followed by "_SID"; only files of exactly that form are touched.
//
// Keeps no state. removeLeftCopies takes QuillmarkSessionLock (see
// QuillmarkSession.h) so that the copies of sessions opened by this process
// are never taken for left ones; call it from the main thread at start-up,
// never from inside a dispatch.
#pragma once

#include "session/SessionLock.h"

// True when name (a file name without folder) has the form of a per-session
// copy.
bool isSessionCopyName(const char* name);

// Removes from copyFolder every regular file whose name has the form of a
// per-session copy and that no live session of this process has loaded.
// Nothing is removed unless the folder passes the private-folder check (owned
// by this user, no symbolic link, not writable by group or others). Returns
// how many files were removed.
int removeLeftCopies(const char* copyFolder) EXCLUDES(QuillmarkSessionLock);

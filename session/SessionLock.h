// SessionLock: the two kinds of session lock and their rule.
//
// QuillmarkSessionLock, the table lock, guards the session table (the slots'
// fields in SessionList and ExecutePath, session/SessionTable.h) and the
// creation queue (Queue and Age, session/QuillmarkQueue.cpp). It is held only
// for short steps: finding, pinning, claiming, detaching and freeing a slot,
// and reading or writing its fields. No adapter runs under it.
//
// A slot's call lock (callLock in its record, session/SessionTable.h) guards
// the slot's loaded library and entry points and is held for every call into
// that adapter (its version query, page calls, its release call and the
// unload), so one copy of a library never runs two calls at once, while the
// adapters of different sessions run side by side.
//
// Sessions whose own copy could not be made load the installed file itself,
// so they share one library and its globals: their calls also hold
// InstalledFileCallLock, taken after the slot's call lock, so that such a
// library too runs one call at a time.
//
// Order: a call lock is never taken while the table lock is held; the table
// lock may be taken (briefly) while a call lock is held. Neither lock is
// recursive: nothing that runs under a call lock (an adapter call included)
// may call the dispatcher again.
#pragma once

#include "util/Mutex.h"

inline Quillmark::Mutex QuillmarkSessionLock;
inline Quillmark::Mutex InstalledFileCallLock;

constexpr int kQuillmarkSessionCount = 32;

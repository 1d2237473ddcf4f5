// QuillmarkSession: sessions and adapters, and the dispatcher that ties them
// together. A page's request map comes in; the dispatcher finds or creates
// the session, loads and version-checks a new session's adapter, answers the
// built-in function names itself (release, echo, the value store) and
// forwards every other call to the adapter.
//
// The parts, each with its own header:
//   session/SessionLock.h     the dispatch lock and its rule
//   session/SessionTable.h    the 32 session slots (SessionList)
//   session/QuillmarkQueue.h  the creation order of the slots
//   session/PathTable.h       the adapters a page may load, name checks
//   session/AdapterLibrary.h  copy, load, entry points, calls, release
//   session/VersionGate.h     the version query and the minimum versions
//   session/ResultCodes.h     the result codes
//
// The three entry points below may be called from any thread (listener
// threads, the main thread); each takes the dispatch lock for its whole run
// (the rule is in session/SessionLock.h).
#pragma once

#include <cstdint>

#include "QuillmarkAdapter.h"
#include "QuillmarkJsonMap.h"
#include "session/AdapterLibrary.h"
#include "session/PathTable.h"
#include "session/ResultCodes.h"
#include "session/SessionLock.h"
#include "session/SessionTable.h"
#include "session/VersionGate.h"
#include "util/ServiceIdentity.h"

// Start-up: names the log, records the copy folder (created private, 0700)
// and the executable's folder, and starts the value store.
void QuillmarkSession_Init(const char* copyPath, const char* executePath)
    EXCLUDES(QuillmarkSessionLock);

// Answers a page's request map; the caller frees the answer with
// QuillmarkJsonFinal. Null for a null request or origin or when no answer
// map can be allocated. processId is not used.
QuillmarkJsonMap* QuillmarkSession_Process(uint32_t processId, QuillmarkJsonMap* request,
                                           const char* origin) EXCLUDES(QuillmarkSessionLock);

// Releases every session, oldest first. Never from inside a dispatch or an
// adapter call.
void QuillmarkSession_Final() EXCLUDES(QuillmarkSessionLock);

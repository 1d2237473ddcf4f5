// QuillmarkSession: sessions and adapters, and the dispatcher that ties them
// together. A page's request map comes in; the dispatcher finds or creates
// the session, loads and version-checks a new session's adapter, answers the
// built-in function names itself (release, echo, the value store) and
// forwards every other call to the adapter.
//
// The parts, each with its own header:
//   session/SessionLock.h     the table lock, the call locks and their rule
//   session/SessionTable.h    the 32 session slots (SessionList)
//   session/QuillmarkQueue.h  the creation order of the slots
//   session/PathTable.h       the adapters a page may load, name checks
//   session/AdapterLibrary.h  copy, load, entry points, calls, release
//   session/VersionGate.h     the version query and the minimum versions
//   session/ResultCodes.h     the result codes and built-in names
//
// The entry points below may be called from any thread (listener threads,
// workers, the main thread). They take the table lock for short steps and a
// session's call lock for its adapter calls (the rule is in
// session/SessionLock.h): requests of different sessions run side by side,
// and the built-in names never wait for another session's adapter call.
#pragma once

#include <cstdint>
#include <string>

#include "QuillmarkAdapter.h"
#include "QuillmarkJsonMap.h"
#include "session/AdapterLibrary.h"
#include "session/PathTable.h"
#include "session/ResultCodes.h"
#include "session/SessionLock.h"
#include "session/SessionTable.h"
#include "session/VersionGate.h"
#include "util/ServiceIdentity.h"

// How long the shutdown waits for running calls.
constexpr int kQuillmarkFinalWaitMilliseconds = 10000;

// Start-up: names the log, records the copy folder (created private, 0700)
// and the executable's folder, and starts the value store.
void QuillmarkSession_Init(const std::string& copyPath, const std::string& executePath)
    EXCLUDES(QuillmarkSessionLock);

// Answers a page's request map from origin; the caller frees the answer with
// QuillmarkJsonFinal. Null for a null request or when memory runs out (no
// answer map, or a text of the dispatch). processId is not used.
QuillmarkJsonMap* QuillmarkSession_Process(uint32_t processId, QuillmarkJsonMap* request,
                                           const std::string& origin)
    EXCLUDES(QuillmarkSessionLock);

// True when the dispatcher answers the request without calling any adapter
// and without waiting for one: an echo or a value-store name on a session
// id, or a release without one. Such a request may run on a listener thread.
bool QuillmarkSession_canAnswerAtOnce(QuillmarkJsonMap* request);

// Releases every idle session, oldest first; a session whose call runs is
// released when its call ends, waited for at most waitMilliseconds. Returns
// the ids of the sessions still running then (comma separated, a Warning line
// names them; they are never released), empty when none. Never from inside a
// dispatch or an adapter call.
std::string QuillmarkSession_Final(int waitMilliseconds = kQuillmarkFinalWaitMilliseconds)
    EXCLUDES(QuillmarkSessionLock);

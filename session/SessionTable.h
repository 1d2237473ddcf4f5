// SessionTable: the 32 session slots and the folder adapters are installed
// under. Each slot owns its texts (the origin that opened it among them), its
// loaded library and its per-session copy file until it is released. Every
// slot field and ExecutePath are read and written only by the holder of the
// table lock QuillmarkSessionLock; the slot's adapter is called only under its
// call lock (both in session/SessionLock.h).
//
// A slot's life: free -> claimed by a new session (pinned by the opener while
// its library loads) -> live (found by its id) -> detached (released, evicted
// or shut down: no longer found, no longer evictable) -> free again once the
// last pin is gone and the release has run. A pin (busy) is held by every
// request that calls the slot's adapter, from before it waits for the call
// lock until after the call; a slot with pins is never released under them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "QuillmarkAdapter.h"
#include "session/SessionLock.h"
#include "util/Memory.h"

constexpr std::size_t kQuillmarkPathSize = 4096;
// Installed library path and per-session copy path.
constexpr std::size_t kQuillmarkLibraryPathSize = 512;

// One slot of the session table. A null or empty sessionId marks a free
// slot (unless it is detached or pinned). The texts are owned by the slot
// and go with it; the library handle and the copy file are given back by the
// release (QuillmarkRunRelease), which alone empties a slot.
struct QuillmarkSession {
    Quillmark::c_unique<char> sessionId;
    Quillmark::c_unique<char> adapterName;
    Quillmark::c_unique<char> adapterVersion;
    Quillmark::c_unique<char> installerVersion;  // may be null
    char adapterPath[kQuillmarkPathSize];
    void* libraryHandle;
    QuillmarkCallMethod callMethod;                // may be null
    QuillmarkCallJsonMapMethod callJsonMapMethod;  // may be null
    uint32_t browserMode;
    int64_t initTime;
    Quillmark::c_unique<char> origin;  // the page origin that opened the session
    int busy;        // pins: requests calling (or waiting to call) the adapter, the opener
    bool detached;   // released: not found by id; freed when busy drops to zero
    bool abandoned;  // left running at shutdown: its release never runs
};

// Sessions one origin may hold once the table is full: an origin holding this
// many loses its own oldest for a new one, so it can never evict everyone.
constexpr int kQuillmarkSessionsPerOrigin = 8;

// Every slot starts zero, that is free.
extern QuillmarkSession SessionList[kQuillmarkSessionCount] GUARDED_BY(QuillmarkSessionLock);
// The executable's folder: adapters are installed as
// <ExecutePath>/<LibDir>/<ComName>.dylib. Set by QuillmarkSession_Init.
extern char ExecutePath[kQuillmarkPathSize] GUARDED_BY(QuillmarkSessionLock);

// A slot no session holds, detached or not: free to claim.
bool isFreeSlot(const QuillmarkSession& slot);
// Index of the live (not detached) slot holding sessionId, or -1.
int findSession(const char* sessionId) REQUIRES(QuillmarkSessionLock);
// A new session id that no slot holds; empty when none can be made (no
// random source, or 100 collisions in a row).
Quillmark::c_unique<char> newSessionId() REQUIRES(QuillmarkSessionLock);
// The slot a full table gives up for a new session of origin: the oldest idle
// one (no pins) of that origin's own sessions when it holds
// kQuillmarkSessionsPerOrigin or more (-1 when all of those are busy), else
// the oldest idle session of all.
// A session whose call runs is never chosen. -1 when no session is idle.
int sessionToEvict(const char* origin) REQUIRES(QuillmarkSessionLock);

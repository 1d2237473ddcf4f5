// SessionTable: the 32 session slots and the folder adapters are installed
// under. Each slot owns its texts (the origin that opened it among them), its
// loaded library and its per-session copy file until it is released. Every slot and ExecutePath are read and written
// only by the holder of QuillmarkSessionLock (session/SessionLock.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "QuillmarkAdapter.h"
#include "session/SessionLock.h"
#include "util/Memory.h"

constexpr int kQuillmarkSessionCount = 32;
constexpr std::size_t kQuillmarkPathSize = 4096;
// Installed library path and per-session copy path.
constexpr std::size_t kQuillmarkLibraryPathSize = 512;

// One slot of the session table. A null or empty sessionId marks a free slot.
struct QuillmarkSession {
    char* sessionId;
    char* adapterName;
    char* adapterVersion;
    char* installerVersion;  // may be null
    char adapterPath[kQuillmarkPathSize];
    void* libraryHandle;
    QuillmarkCallMethod callMethod;                // may be null
    QuillmarkCallJsonMapMethod callJsonMapMethod;  // may be null
    uint32_t browserMode;
    int64_t initTime;
    char* origin;  // the page origin that opened the session; owned
};

// Sessions one origin may hold once the table is full: an origin holding this
// many loses its own oldest for a new one, so it can never evict everyone.
constexpr int kQuillmarkSessionsPerOrigin = 8;

// Every slot starts zero, that is free.
extern QuillmarkSession SessionList[kQuillmarkSessionCount] GUARDED_BY(QuillmarkSessionLock);
// The executable's folder: adapters are installed as
// <ExecutePath>/<LibDir>/<ComName>.dylib. Set by QuillmarkSession_Init.
extern char ExecutePath[kQuillmarkPathSize] GUARDED_BY(QuillmarkSessionLock);

// Index of the slot holding sessionId, or -1.
int findSession(const char* sessionId) REQUIRES(QuillmarkSessionLock);
// A new session id that no slot holds; empty when none can be made (no
// random source, or 100 collisions in a row).
Quillmark::c_unique<char> newSessionId() REQUIRES(QuillmarkSessionLock);
// The slot a full table gives up for a new session of origin: the oldest of
// that origin's own sessions when it holds kQuillmarkSessionsPerOrigin or
// more, else the oldest session of all (the creation queue's choice). -1 when
// the queue is empty.
int sessionToEvict(const char* origin) REQUIRES(QuillmarkSessionLock);

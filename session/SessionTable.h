// SessionTable: the 32 session slots and the folder adapters are installed
// under. Each slot is the record of one session and owns its parts: its texts
// (the origin that opened it among them), its per-session copy file, its
// loaded library with the entry points, and its call lock. The slot's fields
// and ExecutePath are read and written only by the holder of the table lock
// QuillmarkSessionLock; the loaded library and its entry points only by the
// holder of the slot's call lock (both locks' rule in session/SessionLock.h).
//
// A slot's life: free -> claimed by a new session (pinned by the opener while
// its library loads) -> live (found by its id) -> detached (released, evicted
// or shut down: no longer found, no longer evictable) -> free again once the
// last pin is gone and the release has run. A pin (busy) is held by every
// request that calls the slot's adapter, from before it waits for the call
// lock until after the call; a slot with pins is never released under them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "QuillmarkAdapter.h"
#include "session/SessionLock.h"
#include "util/Memory.h"

// Longest installed library path and per-session copy path (in bytes): a
// longer one is refused, never cut, since a cut path could name another file.
constexpr std::size_t kQuillmarkLibraryPathMax = 511;

// A loaded adapter library: unloaded by reset, or when the handle goes.
// Move-only.
class LibraryHandle {
public:
    LibraryHandle() = default;
    explicit LibraryHandle(void* handle) : handle_(handle) {}
    LibraryHandle(LibraryHandle&& other) noexcept : handle_(other.handle_) {
        other.handle_ = nullptr;
    }
    LibraryHandle& operator=(LibraryHandle&& other) noexcept;
    LibraryHandle(const LibraryHandle&) = delete;
    LibraryHandle& operator=(const LibraryHandle&) = delete;
    ~LibraryHandle() {
        if (handle_ != nullptr) reset();
    }

    void* get() const { return handle_; }
    // Unloads the library (CP_FreeLibrary, session/AdapterLibrary.h, with its
    // lines, also for a handle that holds none). True when it is unloaded.
    bool reset();

private:
    void* handle_ = nullptr;
};

// The entry points of a loaded adapter.
struct AdapterEntryPoints {
    QuillmarkCallMethod callMethod = nullptr;                // may be null
    QuillmarkCallJsonMapMethod callJsonMapMethod = nullptr;  // may be null
};

// What a slot's adapter calls use: the library and its entry points, which
// are valid while the library is loaded.
struct SessionAdapter {
    LibraryHandle library;
    AdapterEntryPoints entry;
    // Loaded from the installed file, which other sessions may share: calls
    // then also hold InstalledFileCallLock (session/SessionLock.h).
    bool sharesInstalledFile = false;
    // Unloads the library and forgets its entry points; true when unloaded.
    bool reset();
};

// A session's own copy of its adapter library: deleted by reset, or when
// the record goes. Empty when the library was loaded from the installed file.
// Move-only.
class SessionCopy {
public:
    SessionCopy() = default;
    explicit SessionCopy(std::string path) : path_(std::move(path)) {}
    SessionCopy(SessionCopy&& other) noexcept : path_(std::move(other.path_)) {
        other.path_.clear();
    }
    SessionCopy& operator=(SessionCopy&& other) noexcept;
    SessionCopy(const SessionCopy&) = delete;
    SessionCopy& operator=(const SessionCopy&) = delete;
    ~SessionCopy() { reset(); }

    const std::string& path() const { return path_; }
    // Deletes the copy; true when a copy was deleted.
    bool reset();

private:
    std::string path_;
};

// One slot of the session table: the record of one session, owning all its
// parts. An empty sessionId marks a free slot (unless it is detached
// or pinned). Every field but callLock and adapter belongs to the table lock;
// adapter belongs to the slot's own call lock, callLock, held for every call
// into the slot's adapter (the rule of both locks is in
// session/SessionLock.h). The parts go by the release (QuillmarkRunRelease),
// which alone empties a slot: texts and copy under the table lock, the
// adapter's release call and unload under the call lock.
struct QuillmarkSession {
    std::string sessionId GUARDED_BY(QuillmarkSessionLock);
    std::string adapterName GUARDED_BY(QuillmarkSessionLock);
    std::string adapterVersion GUARDED_BY(QuillmarkSessionLock);
    // none when the page named no installer (the answer then carries a null)
    std::optional<std::string> installerVersion GUARDED_BY(QuillmarkSessionLock);
    // The file the library was loaded from: the copy, or the installed file.
    std::string adapterPath GUARDED_BY(QuillmarkSessionLock);
    SessionCopy copy GUARDED_BY(QuillmarkSessionLock);
    // The adapter's optional cancel entry point (null when it has none): it
    // runs beside a call, without the call lock, under a pin.
    QuillmarkCancelCallMethod cancelMethod GUARDED_BY(QuillmarkSessionLock) = nullptr;
    uint32_t browserMode GUARDED_BY(QuillmarkSessionLock) = 0;
    int64_t initTime GUARDED_BY(QuillmarkSessionLock) = 0;
    // the page origin that opened the session
    std::string origin GUARDED_BY(QuillmarkSessionLock);
    // pins: requests calling (or waiting to call) the adapter, the opener
    int busy GUARDED_BY(QuillmarkSessionLock) = 0;
    // released: not found by id; freed when busy drops to zero
    bool detached GUARDED_BY(QuillmarkSessionLock) = false;
    // left running at shutdown: its release never runs
    bool abandoned GUARDED_BY(QuillmarkSessionLock) = false;

    Quillmark::Mutex callLock;
    SessionAdapter adapter GUARDED_BY(callLock);
};

// Sessions one origin may hold once the table is full: an origin holding this
// many loses its own oldest for a new one, so it can never evict everyone.
constexpr int kQuillmarkSessionsPerOrigin = 8;

// Every slot starts free. The table is never destroyed: a call left running
// at shutdown may still be inside its adapter when the process ends, so a
// slot's parts go by its release only, never at exit.
using QuillmarkSessionTable = std::array<QuillmarkSession, kQuillmarkSessionCount>;
extern QuillmarkSessionTable& SessionList;
// The executable's folder: adapters are installed as
// <ExecutePath>/<LibDir>/<ComName>.dylib. Set by QuillmarkSession_Init.
extern std::string& ExecutePath GUARDED_BY(QuillmarkSessionLock);

// A slot no session holds, detached or not: free to claim.
bool isFreeSlot(const QuillmarkSession& slot) REQUIRES(QuillmarkSessionLock);
// Index of the live (not detached) slot holding sessionId, or -1.
int findSession(std::string_view sessionId) REQUIRES(QuillmarkSessionLock);
// A new session id that no slot holds; empty when none can be made (no
// random source, or 100 collisions in a row).
std::string newSessionId() REQUIRES(QuillmarkSessionLock);
// The slot a full table gives up for a new session of origin: the oldest idle
// one (no pins) of that origin's own sessions when it holds
// kQuillmarkSessionsPerOrigin or more (-1 when all of those are busy), else
// the oldest idle session of all.
// A session whose call runs is never chosen. -1 when no session is idle.
int sessionToEvict(std::string_view origin) REQUIRES(QuillmarkSessionLock);

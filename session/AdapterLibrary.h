// AdapterLibrary: the adapter library of a session. Resolves the library a
// new session asks for through the path table, claims its slot, copies the
// library into the copy folder (util/Folders.h) and loads it, finds its entry
// points, calls it, and releases it again: release call, unload, copy deleted.
//
// Locks (rule in session/SessionLock.h): slot fields are read and written
// under the table lock in short steps; every call into a slot's adapter runs
// under that slot's call lock and never under the table lock. A request that
// calls an adapter holds a SessionPin on its slot for the whole call, so the
// slot is neither evicted nor released under the call: a release of a pinned
// slot detaches it at once and runs when the last pin goes.
//
// Any thread may call these (listener threads, workers, the main thread).
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "map/JsonMap.h"
#include "session/SessionTable.h"
#include "util/Memory.h"

// One pin on a slot (see session/SessionTable.h). Dropping the last pin of a
// detached slot runs its release on the dropping thread. Move-only.
class SessionPin {
public:
    SessionPin() = default;
    // Adopts a pin the caller has just counted in the slot under the table lock.
    explicit SessionPin(int index) : index_(index) {}
    SessionPin(SessionPin&& other) noexcept : index_(other.index_) { other.index_ = -1; }
    SessionPin& operator=(SessionPin&& other) noexcept EXCLUDES(QuillmarkSessionLock);
    SessionPin(const SessionPin&) = delete;
    SessionPin& operator=(const SessionPin&) = delete;
    ~SessionPin() EXCLUDES(QuillmarkSessionLock) { drop(); }

    explicit operator bool() const { return index_ >= 0; }
    int index() const { return index_; }
    // Gives the pin up.
    void drop() EXCLUDES(QuillmarkSessionLock);
    // Detaches the slot and gives the pin up: the release runs now, or when
    // the last other pin goes.
    void release() EXCLUDES(QuillmarkSessionLock);

private:
    int index_ = -1;
};

// Releases a pinned new session when the scope it guards is left by an
// exception (memory running out while the session opens), so no half-opened
// session stays behind to be found by its id. Holds a reference: the pin
// must outlive it.
class ReleaseOnThrow {
public:
    explicit ReleaseOnThrow(SessionPin& pin) : pin_(pin) {}
    ReleaseOnThrow(const ReleaseOnThrow&) = delete;
    ReleaseOnThrow& operator=(const ReleaseOnThrow&) = delete;
    ~ReleaseOnThrow() EXCLUDES(QuillmarkSessionLock) {
        if (std::uncaught_exceptions() > exceptions_) pin_.release();
    }

private:
    SessionPin& pin_;
    const int exceptions_ = std::uncaught_exceptions();
};

// Resolves the adapter a new session's request names (PathID, or LibDir and
// ComName checked against the path table), claims a slot for newId (which
// the slot then owns, with a copy of the page's origin) and loads the library
// with its entry points. Returns the pinned slot, or an empty pin when the
// dispatch ends here (answer set to 61009, 61902, 61906 or 61908 where a
// result applies).
SessionPin loadAdapter(QuillmarkJsonMap* request, const char* origin, std::string& newId,
                       QuillmarkJsonMap*& answer) EXCLUDES(QuillmarkSessionLock);

// Calls an adapter with a map: through callJsonMapMethod when it has one,
// else through callMethod with the map's JSON text (for the service's own
// maps, which have none, the map written as JSON). None when the adapter
// answers null or has no entry point. The adapter's own answer block is
// wiped and freed. Takes no lock: the caller holds the slot's call lock.
std::optional<std::string> callAdapter(const AdapterEntryPoints& entry, QuillmarkJsonMap* map,
                                       const char* functionName);
// Calls the adapter of the pinned slot index under its call lock (the pin
// keeps the library loaded and the record the slot's).
std::optional<std::string> callSessionAdapter(int index, QuillmarkJsonMap* map,
                                              const char* functionName)
    EXCLUDES(QuillmarkSessionLock);

// Tells the adapter of the live session sessionId that the page stopped
// asking for its running call, through the adapter's optional
// cancelCallMethod, without the call lock (the call holds it). False when the
// session is gone (released or evicted) or its adapter has no such entry
// point. Any thread but one running the session's call; the slot is pinned
// meanwhile, so this thread may end up running the session's release.
bool cancelSessionCall(const char* sessionId) EXCLUDES(QuillmarkSessionLock);

// A map holding the three entries of one of the service's own calls
// (functionname, AdapterJsonKeyCheck "true", QuillmarkFunctionIndex).
QuillmarkJsonMapHandle serviceCallMap(const char* functionName, const char* functionIndex);

// Detaches live slot index (no longer found, its queue entry removed). True
// when nothing pins it: the caller then owns its release and runs
// QuillmarkRunRelease once it has let the table lock go. False: the last pin
// runs the release.
bool QuillmarkDetachSession(int index) REQUIRES(QuillmarkSessionLock);
// Releases what detached slot index holds: texts, release call and unload
// (under the slot's call lock), copy file; then the slot is free. Only the
// owner of the release (see above).
void QuillmarkRunRelease(int index) EXCLUDES(QuillmarkSessionLock);
// Releases the live session sessionId, unless it is in browser mode and
// evenInBrowserMode is false ("[Browser mode] Skip release process"). A
// session whose call runs is detached at once and released when the call
// ends; the caller does not wait for that. Nothing for an unknown id.
void QuillmarkReleaseSession(const char* sessionId, bool evenInBrowserMode)
    EXCLUDES(QuillmarkSessionLock);

// Called with the id of every session whose release runs, before its adapter
// is released (the main-thread hand-off drops the session's result there).
// Set once at start-up; null for none.
void setSessionReleasedHook(void (*hook)(const char* sessionId));

// Waits until no detached slot is pinned or being released, at most
// milliseconds. The ids of the sessions still running then (comma separated;
// empty when none); their slots are abandoned: their releases never run.
std::string QuillmarkAwaitReleases(int milliseconds) EXCLUDES(QuillmarkSessionLock);

// Unloads a library; true also for a null handle.
bool CP_FreeLibrary(void* handle);

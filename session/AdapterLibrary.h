// AdapterLibrary: the adapter library of a session. Resolves the library a
// new session asks for through the path table, claims its slot, copies the
// library into the copy folder (util/Folders.h) and loads it, finds its entry
// points, calls it, and releases it again: release call, unload, copy deleted.
//
// Works on the session table: every function marked REQUIRES runs under
// QuillmarkSessionLock (session/SessionLock.h). callAdapter, serviceCallMap
// and CP_FreeLibrary touch no shared state themselves; callAdapter runs an
// adapter, so it too is called only under the lock.
#pragma once

#include "map/JsonMap.h"
#include "session/SessionTable.h"
#include "util/Memory.h"

// Resolves the adapter a new session's request names (PathID, or LibDir and
// ComName checked against the path table), claims a slot for newId (which
// the slot then owns, with a copy of the page's origin) and loads the library
// with its entry points. Returns the slot index, or -1 when the dispatch ends
// here (answer set to 61009, 61902 or 61906 where a result applies).
int loadAdapter(QuillmarkJsonMap* request, const char* origin, Quillmark::c_unique<char>& newId,
                QuillmarkJsonMap*& answer) REQUIRES(QuillmarkSessionLock);

// Calls the slot's adapter with a map: through callJsonMapMethod when it has
// one, else through callMethod with the map's JSON text (for the service's own
// maps, which have none, the map written as JSON). Null when the adapter
// answers null or has no entry point.
Quillmark::c_unique<char> callAdapter(const QuillmarkSession& slot, QuillmarkJsonMap* map,
                                      const char* functionName);

// A map holding the three entries of one of the service's own calls
// (functionname, AdapterJsonKeyCheck "true", QuillmarkFunctionIndex).
QuillmarkJsonMapHandle serviceCallMap(const char* functionName, const char* functionIndex);

// Releases slot index (0..31) and removes its queue entry.
void QuillmarkReleaseSession(int index) REQUIRES(QuillmarkSessionLock);
// Releases what slot index holds: texts, release call, unload, copy file.
// Nothing for an index outside 0..31 or a free slot.
void QuillmarkSession_freeSession(int index) REQUIRES(QuillmarkSessionLock);
// Unloads a library; true also for a null handle.
bool CP_FreeLibrary(void* handle);

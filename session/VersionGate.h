// VersionGate: the version check of a new session. Asks the session's
// adapter for its version, lets an adapter refuse with a code of its own,
// and checks the page's minimum versions of the service and of the adapter.
// versionGate runs under QuillmarkSessionLock (session/SessionLock.h) like
// every dispatch; checkVersion touches no shared state.
#pragma once

#include "QuillmarkJsonMap.h"
#include "session/SessionLock.h"

// Compares dotted versions: -1 a lower, 0 equal, 1 a higher, 3 not
// comparable, 61001 when a or b is null.
int checkVersion(const char* a, const char* b);

// Asks slot index's adapter for its version and checks the request's
// minimum versions, adding "ServerVersion", "LibVersion" and, for an
// "InstallerName", "InstallerVersion" to the answer. False when the
// dispatch ends here: the slot is released and the answer holds the result
// (61203, 61204 or the adapter's 61000-61999 code) or is left as it was.
bool versionGate(int index, QuillmarkJsonMap* request, QuillmarkJsonMap*& answer)
    REQUIRES(QuillmarkSessionLock);

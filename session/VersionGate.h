// VersionGate: the version check of a new session. Asks the session's
// adapter for its version, lets an adapter refuse with a code of its own,
// and checks the page's minimum versions of the service and of the adapter.
// versionGate calls the adapter under the slot's call lock and stores the
// versions under the table lock (session/SessionLock.h); checkVersion
// touches no shared state.
#pragma once

#include "QuillmarkJsonMap.h"
#include "session/AdapterLibrary.h"
#include "session/SessionLock.h"

// Compares dotted versions: -1 a lower, 0 equal, 1 a higher, 3 not
// comparable, 61001 when a or b is null.
int checkVersion(const char* a, const char* b);

// Asks the pinned new session's adapter for its version and checks the
// request's minimum versions, adding "ServerVersion", "LibVersion" and, for
// an "InstallerName", "InstallerVersion" to the answer. False when the
// dispatch ends here: the session is released (the pin with it) and the
// answer holds the result (61203, 61204 or the adapter's 61000-61999 code)
// or is left as it was.
bool versionGate(SessionPin& pin, QuillmarkJsonMap* request, QuillmarkJsonMap*& answer)
    EXCLUDES(QuillmarkSessionLock);

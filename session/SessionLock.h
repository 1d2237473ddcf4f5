// SessionLock: the dispatch lock. It guards the session table (SessionList
// and ExecutePath, session/SessionTable.h), the creation queue (Queue and
// Age, session/QuillmarkQueue.cpp) and every loaded adapter: no two
// dispatches, and no dispatch and the shutdown release, ever use them at the
// same time. QuillmarkSession_Process, QuillmarkSession_Final and
// QuillmarkSession_Init take it for their whole run; it is not recursive, so
// nothing that runs under it (an adapter call included) may call them again.
#pragma once

#include "util/Mutex.h"

inline Quillmark::Mutex QuillmarkSessionLock;

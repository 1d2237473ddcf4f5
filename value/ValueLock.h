// ValueLock: the value store's one lock. It guards the store's table and keys
// (value/QuillmarkValue.cpp) and the allow-list state (value/checkURL.cpp):
// every store and every read holds it from its first look at the table to
// its last, and an allow-list is loaded, checked and emptied (setUnlockURL ..
// freeCheckURL) without letting it go, so no store, read or check
// interleaves with another.
#pragma once

#include "util/Mutex.h"

inline Quillmark::Mutex valueLock;

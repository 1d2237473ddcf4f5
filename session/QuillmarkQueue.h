// QuillmarkQueue: the order in which session slots were claimed.
//
// Owns Queue (one creation stamp per session slot, all-ones for "no entry")
// and Age (the next stamp; never reset, so stamps are never reused). The
// oldest entry is the slot that is evicted when all slots are in use.
//
// Thread rule: Queue and Age carry no lock of their own. They belong to the
// session table and are used only by the holder of QuillmarkSessionLock
// (session/SessionLock.h).
#pragma once

#include <cstdint>

#include "session/SessionLock.h"

constexpr int kQuillmarkQueueSize = 32;
constexpr uint64_t kQuillmarkQueueEmpty = UINT64_MAX;

// Marks every entry as empty. Age is not touched.
void QuillmarkQueue_initQueue() REQUIRES(QuillmarkSessionLock);
// Gives slot index the next stamp; false (and no change) for an index
// outside 0..31.
bool QuillmarkQueue_setQueue(int index) REQUIRES(QuillmarkSessionLock);
// Index of the entry with the smallest stamp, -1 when the queue is empty.
int QuillmarkQueue_getQueue() REQUIRES(QuillmarkSessionLock);
// Removes the entry of slot index; the caller passes a valid index.
void QuillmarkQueue_removeQueue(int index) REQUIRES(QuillmarkSessionLock);
// The stamp of slot index (kQuillmarkQueueEmpty when it has none or the
// index is invalid). For reports and tests.
uint64_t QuillmarkQueue_getStamp(int index) REQUIRES(QuillmarkSessionLock);

// MainThread: the hand-off of calls that must run on the process main thread,
// and the shutdown signal.
//
// Thread rule. The hand-off slot (isCallMainThreadFinish, JsonMap, Origin,
// result, iHeartBeats; MainThread.cpp) has one caller per side:
//  - the front end, on a listener thread, calls handOffMainThreadCall: the
//    post and the collect (or heartbeat count) each run entirely under
//    slotLock, so they never interleave;
//  - the main loop, on the main thread only, calls runMainThreadCall when
//    isMainThreadCallPending() is true. It reads the posted map and origin
//    under slotLock, runs the call without it, and stores the result under
//    it before setting isCallMainThreadFinish; the flag orders the rest: the
//    posted map and origin stay untouched until the flag says the call ended.
// The shutdown signal (QuillmarkClose, isFinal with cv_lock and cv) is
// atomic flags plus a condition variable; any thread may signal or sleep.
#pragma once

#include <atomic>
#include <cstdint>

#include "QuillmarkJsonMap.h"
#include "util/Mutex.h"

// Guards the hand-off slot's JsonMap, Origin and result.
extern Quillmark::Mutex slotLock;

// The main loop's idle turn and the hand-off wait's poll, in milliseconds.
constexpr int kMainLoopIdleMilliseconds = 100;

// ---- shutdown signal -----------------------------------------------------------
// True once QuillmarkFinal has run; the main loop then ends.
extern std::atomic<bool> QuillmarkClose;

// Shuts the service down: releases every session oldest first, sets
// QuillmarkClose and wakes the main thread. Any thread (a listener thread
// when the console user changed, the main thread after a failure), but never
// inside a dispatch: it waits for the session table.
void QuillmarkFinal();

// Interruptible sleep: returns after the duration, at shutdown, or at once
// when shutdown has already been signalled.
void cv_sleep(int milliseconds);
// Signals shutdown: every cv_sleep in progress returns, later ones at once.
void cv_finalize();
bool hasFinalized();

// ---- main-thread hand-off ------------------------------------------------------
// Main side, main thread only: runs the posted call when
// isMainThreadCallPending() is true.
bool isMainThreadCallPending();
void runMainThreadCall() EXCLUDES(slotLock);
// Front-end side, on a listener thread: posts requestMap when the slot is
// idle, waits up to 7 seconds, then leaves in *answerMap the collected
// result, the heartbeat answer, or null (no answer: another request took the
// result). Returns true when requestMap now belongs to the slot.
bool handOffMainThreadCall(QuillmarkJsonMap* requestMap, const char* origin,
                           QuillmarkJsonMap** answerMap) EXCLUDES(slotLock);
// Heartbeats answered since the last collected result.
int32_t getHeartBeats();
// Releases a result no request collected (after a failure, before shutdown).
void releaseMainThreadResult() EXCLUDES(slotLock);

// MainThread: the queue of calls that must run on the process main thread,
// and the shutdown signal.
//
// Main-thread calls. A page marks a call for the main thread; the call is
// keyed by its session (a request without a session id by its origin): one
// call per key at a time. Calls of different keys queue in arrival order and
// the main loop runs them one after another. The request that posts a call,
// and every request that asks again for the same key while it waits or
// runs, waits without holding any thread: its reply is called later, at the
// latest kMainThreadWaitSeconds after it asked (the heartbeat answer). A
// finished call's result belongs to the posting session and origin: the next
// such request collects it; a request of another origin gets a heartbeat. A
// result nobody collected is kept until the session is released, and a
// re-ask never starts the same call twice. A page that stops asking for its
// session's running call is told to its adapter (kMainThreadAbandonSeconds).
//
// Thread rule. The queue (MainThread.cpp) is guarded by slotLock. The front
// end posts and asks (handOffMainThreadCall) from listener threads; the main
// loop, on the main thread only, runs runMainThreadCall when
// isMainThreadCallPending() is true, without slotLock while the call runs;
// the heartbeat clock (a thread of its own, started with the first call)
// answers the requests whose wait is over and starts a short thread that
// tells an abandoned call's adapter; the session release drops a
// session's calls (dropMainThreadCalls) from whatever thread releases it.
// Replies are called with slotLock held and must not call back into here.
//
// The shutdown signal (QuillmarkClose, isFinal with cv_lock and cv) is
// atomic flags plus a condition variable; any thread may signal or sleep.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "QuillmarkJsonMap.h"
#include "util/Mutex.h"

// Guards the main-thread queue.
extern Quillmark::Mutex slotLock;

// The main loop's idle turn, in milliseconds.
constexpr int kMainLoopIdleMilliseconds = 100;
// The longest a request waits for a main-thread result before its heartbeat.
constexpr int kMainThreadWaitSeconds = 7;
// A running call of a session that no request asked for this long (two
// heartbeat periods: the page is gone) is abandoned: its adapter is told
// (cancelSessionCall), so that it closes the dialog the call waits in, and
// one Warning names the session. The call's late result is then dropped
// unless the page comes back for it; an adapter that cannot be told (no
// such entry point) runs on and its result is kept, as for any call.
constexpr int kMainThreadAbandonSeconds = 2 * kMainThreadWaitSeconds;

// ---- shutdown signal -----------------------------------------------------------
// True once QuillmarkFinal has run; the main loop then ends.
extern std::atomic<bool> QuillmarkClose;

// Shuts the service down: releases every idle session oldest first, waits
// for running calls (at most 10 s, a Warning names the sessions left), sets
// QuillmarkClose and wakes the main thread. Any thread, but never inside a
// dispatch.
void QuillmarkFinal();
// Asks the main loop to run QuillmarkFinal at its next turn and returns at
// once, so that a listener never waits for the shutdown. Any thread.
void requestFinal();
bool finalRequested();
// True when the shutdown left sessions whose calls still run: their requests
// stay suspended, so the listeners cannot be stopped the orderly way.
bool callsLeftRunning();

// Interruptible sleep: returns after the duration, at shutdown, or at once
// when shutdown has already been signalled.
void cv_sleep(int milliseconds);
// Signals shutdown: every cv_sleep in progress returns, later ones at once.
void cv_finalize();
bool hasFinalized();

// ---- main-thread queue ---------------------------------------------------------
// A request's way back: called exactly once with its answer map, which the
// callee then owns (null: the request gets no answer).
using MainThreadReply = std::function<void(QuillmarkJsonMap* answer)>;

// Main side, main thread only: runs the oldest queued call when
// isMainThreadCallPending() is true.
bool isMainThreadCallPending();
void runMainThreadCall() EXCLUDES(slotLock);
// Front-end side: takes requestMap (a marked request of origin) and posts it
// as a new call or joins the call of its key. reply is called at once (a
// finished call's answer) or later from another thread.
void handOffMainThreadCall(QuillmarkJsonMap* requestMap, const char* origin, MainThreadReply reply)
    EXCLUDES(slotLock);
// Heartbeats answered to the posting origin since the last collected result.
int32_t getHeartBeats();
// The session's queued calls go (their requests get a heartbeat) and its
// uncollected result is freed; a running call's result is freed once it
// finishes unless a waiting request of its own takes it.
void dropMainThreadCalls(const char* sessionId) EXCLUDES(slotLock);
// Shutdown: every waiting request gets a heartbeat and every queued call and
// uncollected result goes.
void releaseMainThreadResult() EXCLUDES(slotLock);

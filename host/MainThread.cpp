// MainThread: the main-thread hand-off and the shutdown signal (contracts
// and the thread rule in host/MainThread.h).
#include "host/MainThread.h"

#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "host/Signals.h"
#include "map/JsonMap.h"
#include "session/QuillmarkSession.h"
#include "util/Clock.h"
#include "util/Console.h"
#include "util/Memory.h"
#include "util/Text.h"

namespace {

constexpr int kMainThreadWaitSeconds = 7;

// ---- shutdown signal -----------------------------------------------------------
// isFinal is written under cv_lock so that a thread about to wait on cv
// cannot miss the wake-up of cv_finalize; it is read without the lock.
Quillmark::Mutex cv_lock;
Quillmark::CondVar cv;
std::atomic<bool> isFinal{false};

// ---- main-thread hand-off slot (rule in host/MainThread.h) -----------------------
// False while a posted call waits or runs; set by the main side when it ends.
std::atomic<bool> isCallMainThreadFinish{true};
QuillmarkJsonMap* JsonMap GUARDED_BY(slotLock) = nullptr;        // posted request; owned by the slot
Quillmark::c_unique<char> Origin GUARDED_BY(slotLock);           // the posting request's origin
QuillmarkJsonMap* result GUARDED_BY(slotLock) = nullptr;         // the finished call's answer
std::atomic<int32_t> iHeartBeats{0};

}  // namespace

Quillmark::Mutex slotLock;
std::atomic<bool> QuillmarkClose{false};

// ---- shutdown signal -----------------------------------------------------------

void QuillmarkFinal() {
    QuillmarkSession_Final();
    printfColorLine("[QuillmarkFinal] ", "Release adapters success");
    QuillmarkClose.store(true);
    cv_finalize();
    printfColorLine("[QuillmarkFinal] ", "Ready to suicide");
    std::fflush(stdout);
}

void cv_sleep(int milliseconds) {
    Quillmark::MutexLock hold(&cv_lock);
    if (isFinal.load()) return;
    cv.waitFor(&cv_lock, std::chrono::milliseconds(milliseconds));
}

void cv_finalize() {
    {
        Quillmark::MutexLock hold(&cv_lock);
        isFinal.store(true);
    }
    cv.notifyAll();
    // The main loop waits on the signals' wake-up pipe, not on cv.
    wakeMainLoop();
}

bool hasFinalized() { return isFinal.load(); }

// ---- main-thread hand-off ------------------------------------------------------------

bool isMainThreadCallPending() { return !isCallMainThreadFinish.load(); }

void runMainThreadCall() {
    printfColorLine("Main thread mode call start", "");
    std::fflush(stdout);
    QuillmarkJsonMap* request = nullptr;
    const char* origin = nullptr;
    {
        Quillmark::MutexLock hold(&slotLock);
        assert(!isCallMainThreadFinish.load() && JsonMap != nullptr);
        request = JsonMap;
        origin = Origin.get();
    }
    // The poster leaves the map and origin alone until the flag below is set.
    QuillmarkJsonMap* answer = QuillmarkSession_Process(0, request, origin);
    {
        Quillmark::MutexLock hold(&slotLock);
        result = answer;
    }
    printfColorLine("Main thread mode call finish", "");
    isCallMainThreadFinish.store(true);
}

int32_t getHeartBeats() { return iHeartBeats.load(); }

void releaseMainThreadResult() {
    Quillmark::MutexLock hold(&slotLock);
    QuillmarkJsonFinal(result);
}

bool handOffMainThreadCall(QuillmarkJsonMap* requestMap, const char* origin,
                           QuillmarkJsonMap** answerMap) {
    bool posted = false;
    {
        Quillmark::MutexLock hold(&slotLock);
        if (JsonMap == nullptr && isCallMainThreadFinish.load()) {
            JsonMap = requestMap;
            Origin = Quillmark::to_c_unique(newMem(origin));
            isCallMainThreadFinish.store(false);
            posted = true;
            printfColorLine("Start main thread", "");
        } else {
            printfColorLine("Wait main thread result", "");
        }
    }
    // The main thread's lines of the call follow this request's lines so far.
    flushConsole();

    const uint64_t start = getTimeValue();
    for (;;) {
        if (isCallMainThreadFinish.load()) {
            printfColorLine("Main thread mode finish!", "");
            break;
        }
        if (hasFinalized()) {
            // After shutdown cv_sleep returns at once; pace the wait instead of
            // spinning on the processor until it ends.
            std::this_thread::sleep_for(std::chrono::milliseconds(kMainLoopIdleMilliseconds));
        } else {
            cv_sleep(kMainLoopIdleMilliseconds);
        }
        if (isCallMainThreadFinish.load()) break;
        if (getTimeValue() >= start + kMainThreadWaitSeconds) break;
    }

    Quillmark::MutexLock hold(&slotLock);
    if (JsonMap == nullptr) {
        // The result was taken by another request meanwhile: no answer.
        QuillmarkJsonFinal(*answerMap);
    } else if (Origin == nullptr || origin == nullptr || std::strcmp(origin, Origin.get()) != 0) {
        // A call of another origin occupies the slot: ask the page to come
        // back, as for a running call, without touching the poster's result
        // or its heartbeat count.
        printfColorLine("", "No result from component yet send heartbeat");
        addQuillmarkJsonMapUnit(*answerMap, "result", "heartbeat");
    } else if (!isCallMainThreadFinish.load()) {
        printfColorLine("", "No result from component yet send heartbeat");
        addQuillmarkJsonMapUnit(*answerMap, "result", "heartbeat");
        iHeartBeats.fetch_add(1);
    } else {
        iHeartBeats.store(0);
        QuillmarkJsonFinal(*answerMap);
        *answerMap = result;
        result = nullptr;
        QuillmarkJsonFinal(JsonMap);
        Origin.reset();
    }
    return posted;
}

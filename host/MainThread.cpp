// MainThread: the main-thread queue and the shutdown signal (contracts and
// the thread rule in host/MainThread.h).
#include "host/MainThread.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/Signals.h"
#include "map/Json.h"
#include "map/JsonMap.h"
#include "session/AdapterLibrary.h"
#include "session/QuillmarkSession.h"
#include "util/Console.h"
#include "util/Memory.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---- shutdown signal -----------------------------------------------------------
// isFinal is written under cv_lock so that a thread about to wait on cv
// cannot miss the wake-up of cv_finalize; it is read without the lock.
Quillmark::Mutex cv_lock;
Quillmark::CondVar cv;
std::atomic<bool> isFinal{false};
std::atomic<bool> leftRunning{false};
std::atomic<bool> finalAsked{false};

// ---- main-thread queue (rule in host/MainThread.h) -------------------------------
struct Waiter {
    std::string origin;
    MainThreadReply reply;
    Clock::time_point deadline;
};

enum class CallState { Queued, Running, Finished };

struct MainThreadCall {
    std::string sessionId;  // empty for a request without one
    std::string origin;     // the posting request's origin
    QuillmarkJsonMapHandle request;
    QuillmarkJsonMap* result = nullptr;  // owned until collected
    CallState state = CallState::Queued;
    bool sessionGone = false;  // released while the call ran
    bool taken = false;        // the result went to a request
    std::vector<Waiter> waiters;
    Clock::time_point lastAsked;  // when a request of its key last posted or asked
    bool cancelSent = false;      // the page stopped asking and its adapter was told
    bool dropResult = false;      // the adapter took the word: nobody waits for the result
};

using CallList = std::list<std::shared_ptr<MainThreadCall>>;

// The queue and the clock's wake-up are made once and never destroyed: the
// heartbeat clock thread uses them until the process ends.
CallList* const calls PT_GUARDED_BY(slotLock) = new CallList;
Quillmark::CondVar* const clockWake = new Quillmark::CondVar;
bool clockStarted GUARDED_BY(slotLock) = false;
std::atomic<int> queuedCalls{0};
std::atomic<int32_t> iHeartBeats{0};

void heartbeat(Waiter& waiter, bool ownCall) REQUIRES(slotLock) {
    printfColorLine("", "No result from component yet send heartbeat");
    QuillmarkJsonMap* answer = newQuillmarkJsonMap();
    if (answer != nullptr) addQuillmarkJsonMapUnit(answer, "result", "heartbeat");
    // Only the posting origin's heartbeats count; another origin's request
    // leaves the poster's count alone.
    if (ownCall) iHeartBeats.fetch_add(1);
    waiter.reply(answer);
}

// Answers a request of a finished call: the result for the posting origin
// while nobody took it, a heartbeat for another origin, no answer when the
// result was taken already. True when this request took the result. A
// request that finds its call finished when it asks says so; one that was
// waiting when the call ended does not.
bool answerFinished(MainThreadCall& call, Waiter& waiter, bool foundFinished) REQUIRES(slotLock) {
    if (foundFinished) printfColorLine("Main thread mode finish!", "");
    if (waiter.origin != call.origin) {
        heartbeat(waiter, false);
        return false;
    }
    if (call.taken) {
        waiter.reply(nullptr);
        return false;
    }
    iHeartBeats.store(0);
    QuillmarkJsonMap* result = call.result;
    call.result = nullptr;
    call.taken = true;
    waiter.reply(result);
    return true;
}

void erase(const MainThreadCall* call) REQUIRES(slotLock) {
    calls->remove_if(
        [call](const std::shared_ptr<MainThreadCall>& entry) { return entry.get() == call; });
}

// Frees a finished call's result that nobody took and removes the call.
void dropFinished(MainThreadCall& call) REQUIRES(slotLock) {
    QuillmarkJsonFinal(call.result);
    call.result = nullptr;
    erase(&call);
}

// Tells the adapter, on a thread of its own (the adapter must not be called
// with slotLock held, and the clock must not wait for it), that the page
// stopped asking for the running call. The late result is dropped unless the
// page comes back for it; an adapter that cannot be told keeps it, as before.
void cancelAbandonedCall(const std::shared_ptr<MainThreadCall>& call) REQUIRES(slotLock) {
    call->cancelSent = true;
    call->dropResult = true;
    std::thread([call, sessionId = call->sessionId] {
        const bool told = cancelSessionCall(sessionId.c_str());
        printfColorWarningLine(told ? "Page stopped asking, its main-thread call is cancelled: "
                                    : "Page stopped asking, its main-thread call runs on: ",
                               sessionId.c_str());
        // Nothing else may be written for a long while: the line is not left
        // in the buffer.
        std::fflush(stdout);
        if (told) return;
        Quillmark::MutexLock hold(&slotLock);
        call->dropResult = false;
    }).detach();
}

// Answers the requests whose wait is over with a heartbeat and tells the
// adapter of a running call nobody asked for in kMainThreadAbandonSeconds;
// sleeps until the next deadline or a new request.
void clockLoop() {
    Quillmark::MutexLock hold(&slotLock);
    for (;;) {
        const Clock::time_point now = Clock::now();
        Clock::time_point next = now + std::chrono::seconds(1);
        for (const auto& call : *calls) {
            if (call->state == CallState::Finished) continue;
            // A call without a session has no adapter to tell yet.
            if (call->state == CallState::Running && !call->cancelSent &&
                !call->sessionId.empty() &&
                now - call->lastAsked > std::chrono::seconds(kMainThreadAbandonSeconds)) {
                cancelAbandonedCall(call);
            }
            auto& waiters = call->waiters;
            for (auto waiter = waiters.begin(); waiter != waiters.end();) {
                if (waiter->deadline <= now) {
                    heartbeat(*waiter, waiter->origin == call->origin);
                    waiter = waiters.erase(waiter);
                } else {
                    next = std::min(next, waiter->deadline);
                    ++waiter;
                }
            }
        }
        clockWake->waitFor(&slotLock,
                           std::chrono::duration_cast<std::chrono::milliseconds>(next - now) +
                               std::chrono::milliseconds(1));
    }
}

}  // namespace

Quillmark::Mutex slotLock;
std::atomic<bool> QuillmarkClose{false};

// ---- shutdown signal -----------------------------------------------------------

void QuillmarkFinal() {
    if (!QuillmarkSession_Final().empty()) leftRunning.store(true);
    printfColorLine("[QuillmarkFinal] ", "Release adapters success");
    QuillmarkClose.store(true);
    cv_finalize();
    printfColorLine("[QuillmarkFinal] ", "Ready to suicide");
    std::fflush(stdout);
}

bool callsLeftRunning() { return leftRunning.load(); }

void requestFinal() {
    finalAsked.store(true);
    wakeMainLoop();
}

bool finalRequested() { return finalAsked.load(); }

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

// ---- main-thread queue ---------------------------------------------------------------

bool isMainThreadCallPending() { return queuedCalls.load() > 0; }

void runMainThreadCall() {
    std::shared_ptr<MainThreadCall> call;
    {
        Quillmark::MutexLock hold(&slotLock);
        for (const auto& entry : *calls) {
            if (entry->state == CallState::Queued) {
                call = entry;
                break;
            }
        }
        if (!call) return;
        call->state = CallState::Running;
        queuedCalls.fetch_sub(1);
    }
    printfColorLine("Main thread mode call start", "");
    std::fflush(stdout);
    // Only this thread touches a running call's request map and origin.
    QuillmarkJsonMap* answer = QuillmarkSession_Process(0, call->request.get(), call->origin);
    printfColorLine("Main thread mode call finish", "");

    Quillmark::MutexLock hold(&slotLock);
    call->state = CallState::Finished;
    call->result = answer;
    call->request.reset();
    std::vector<Waiter> waiters = std::move(call->waiters);
    call->waiters.clear();
    bool taken = false;
    for (Waiter& waiter : waiters) {
        if (answerFinished(*call, waiter, false)) taken = true;
    }
    if (taken || call->sessionGone || call->dropResult) dropFinished(*call);
}

void handOffMainThreadCall(QuillmarkJsonMap* requestMap, const char* origin,
                           MainThreadReply reply) {
    QuillmarkJsonMapHandle request(requestMap);
    const std::string sessionId = getQuillmarkJsonText(requestMap, "SessionId").value_or("");
    Waiter waiter{origin != nullptr ? origin : "", std::move(reply),
                  Clock::now() + std::chrono::seconds(kMainThreadWaitSeconds)};

    Quillmark::MutexLock hold(&slotLock);
    if (!clockStarted) {
        std::thread(clockLoop).detach();
        clockStarted = true;
    }
    auto same = std::find_if(calls->begin(), calls->end(), [&](const auto& call) {
        return call->sessionId == sessionId &&
               (!sessionId.empty() || call->origin == waiter.origin);
    });
    if (same == calls->end()) {
        auto call = std::make_shared<MainThreadCall>();
        call->sessionId = sessionId;
        call->origin = waiter.origin;
        call->request = std::move(request);
        call->lastAsked = Clock::now();
        call->waiters.push_back(std::move(waiter));
        calls->push_back(std::move(call));
        queuedCalls.fetch_add(1);
        printfColorLine("Start main thread", "");
        wakeMainLoop();
        clockWake->notifyAll();
        return;
    }
    printfColorLine("Wait main thread result", "");
    MainThreadCall& call = **same;
    if (call.state == CallState::Finished) {
        if (answerFinished(call, waiter, true)) {
            QuillmarkJsonFinal(call.result);
            erase(&call);
        }
        return;
    }
    call.lastAsked = Clock::now();
    call.dropResult = false;  // the page came back: the result is its own again
    call.waiters.push_back(std::move(waiter));
    clockWake->notifyAll();
}

int32_t getHeartBeats() { return iHeartBeats.load(); }

void dropMainThreadCalls(const char* sessionId) {
    if (sessionId == nullptr) return;
    Quillmark::MutexLock hold(&slotLock);
    for (auto entry = calls->begin(); entry != calls->end();) {
        MainThreadCall& call = **entry;
        if (call.sessionId != sessionId) {
            ++entry;
            continue;
        }
        if (call.state == CallState::Running) {
            call.sessionGone = true;
            ++entry;
            continue;
        }
        if (call.state == CallState::Queued) queuedCalls.fetch_sub(1);
        for (Waiter& waiter : call.waiters) heartbeat(waiter, false);
        QuillmarkJsonFinal(call.result);
        entry = calls->erase(entry);
    }
}

void releaseMainThreadResult() {
    Quillmark::MutexLock hold(&slotLock);
    for (auto entry = calls->begin(); entry != calls->end();) {
        MainThreadCall& call = **entry;
        for (Waiter& waiter : call.waiters) heartbeat(waiter, false);
        call.waiters.clear();
        if (call.state == CallState::Running) {
            ++entry;
            continue;
        }
        if (call.state == CallState::Queued) queuedCalls.fetch_sub(1);
        QuillmarkJsonFinal(call.result);
        entry = calls->erase(entry);
    }
}

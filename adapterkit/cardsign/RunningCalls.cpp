// RunningCalls: the table of the adapter's calls in progress (contracts and
// the thread rule in RunningCalls.h).
#include "RunningCalls.h"

#include <signal.h>

#include <algorithm>
#include <cassert>
#include <thread>
#include <utility>
#include <vector>

Quillmark::Mutex RunningCallsLock;

namespace {

struct CallRecord {
    std::thread::id thread;
    std::string sessionId;
    int dialogPid = -1;  // the open dialog program, -1 when none
    bool abandoned = false;
};

std::vector<CallRecord> Calls GUARDED_BY(RunningCallsLock);

CallRecord* ownCall() REQUIRES(RunningCallsLock) {
    const std::thread::id self = std::this_thread::get_id();
    for (CallRecord& call : Calls) {
        if (call.thread == self) return &call;
    }
    return nullptr;
}

}  // namespace

RunningCall::RunningCall(std::string sessionId) {
    Quillmark::MutexLock hold(&RunningCallsLock);
    // A call never starts another on its own thread.
    assert(ownCall() == nullptr);
    Calls.push_back(CallRecord{std::this_thread::get_id(), std::move(sessionId)});
}

RunningCall::~RunningCall() {
    Quillmark::MutexLock hold(&RunningCallsLock);
    const std::thread::id self = std::this_thread::get_id();
    Calls.erase(std::remove_if(Calls.begin(), Calls.end(),
                               [self](const CallRecord& call) { return call.thread == self; }),
                Calls.end());
}

bool callAbandoned() {
    Quillmark::MutexLock hold(&RunningCallsLock);
    const CallRecord* call = ownCall();
    return call != nullptr && call->abandoned;
}

OpenDialogProgram::OpenDialogProgram(int pid) {
    Quillmark::MutexLock hold(&RunningCallsLock);
    CallRecord* call = ownCall();
    if (call == nullptr || pid <= 0) return;
    if (call->abandoned) {
        kill(pid, SIGTERM);
        return;
    }
    call->dialogPid = pid;
}

OpenDialogProgram::~OpenDialogProgram() {
    Quillmark::MutexLock hold(&RunningCallsLock);
    CallRecord* call = ownCall();
    if (call != nullptr) call->dialogPid = -1;
}

void abandonSessionCalls(const std::string& sessionId) {
    if (sessionId.empty()) return;
    Quillmark::MutexLock hold(&RunningCallsLock);
    for (CallRecord& call : Calls) {
        if (call.sessionId != sessionId) continue;
        call.abandoned = true;
        // The program is not reaped while it is recorded, so the id is still its.
        if (call.dialogPid > 0) kill(call.dialogPid, SIGTERM);
    }
}

// RunningCalls: the card adapter's calls in progress and the dialog program
// each has open, so that the service can close the dialog of a page that
// stopped asking (cancelCallMethod in QuillmarkAdapter.h).
//
// Each call is recorded, for as long as it runs, under the thread that runs
// it and the session it belongs to. The thread that shows a dialog records
// the dialog program's process id while the program is ours (started and not
// yet reaped), so another thread can end it without ever signalling a reused
// process id. A call marked abandoned opens no further dialog.
//
// The table is guarded by RunningCallsLock: the call's own thread records and
// reads, the service's cancelling thread marks and ends, at the same time.
// Sessions sharing one library file (no copy could be made) share the table,
// which keeps them apart by session id.
#pragma once

#include <string>

#include "util/Mutex.h"

extern Quillmark::Mutex RunningCallsLock;

// Records the call running on this thread as a call of sessionId (may be
// empty: such a call cannot be abandoned) until the record goes.
class RunningCall {
public:
    explicit RunningCall(std::string sessionId) EXCLUDES(RunningCallsLock);
    ~RunningCall() EXCLUDES(RunningCallsLock);
    RunningCall(const RunningCall&) = delete;
    RunningCall& operator=(const RunningCall&) = delete;
};

// True when the call on this thread was abandoned: it must not open a dialog,
// and a dialog that just failed was ended on purpose.
bool callAbandoned() EXCLUDES(RunningCallsLock);

// The dialog program pid is open for the call on this thread until the record
// goes, which must be before the program is reaped. A program opened for an
// abandoned call is ended at once.
class OpenDialogProgram {
public:
    explicit OpenDialogProgram(int pid) EXCLUDES(RunningCallsLock);
    ~OpenDialogProgram() EXCLUDES(RunningCallsLock);
    OpenDialogProgram(const OpenDialogProgram&) = delete;
    OpenDialogProgram& operator=(const OpenDialogProgram&) = delete;
};

// Marks every running call of sessionId abandoned and ends their open dialog
// programs (SIGTERM). Any thread; returns at once.
void abandonSessionCalls(const std::string& sessionId) EXCLUDES(RunningCallsLock);

// Signals: the stop request from SIGTERM and SIGINT and the main loop's
// wake-up pipe. See Signals.h for the state and the thread rule.
#include "host/Signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>

namespace {

// Written by the handler, read by any thread. A lock-free atomic is safe to
// store from a signal handler.
std::atomic<int> receivedSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler stores without a lock");

// The wake-up pipe, both ends non-blocking. -1 until installStopSignals.
// Written once before any other thread exists, read-only afterwards.
int wakeRead = -1;
int wakeWrite = -1;

void onStopSignal(int signal) {
    const int savedErrno = errno;
    int none = 0;
    receivedSignal.compare_exchange_strong(none, signal);
    wakeMainLoop();
    errno = savedErrno;
}

// Empties the pipe; true when it held a wake-up.
bool drainWakeups() {
    char buffer[64];
    bool woken = false;
    while (read(wakeRead, buffer, sizeof buffer) > 0) woken = true;
    return woken;
}

}  // namespace

bool installStopSignals() {
    if (wakeRead >= 0) return true;
    int ends[2];
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    wakeRead = ends[0];
    wakeWrite = ends[1];

    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND: a second signal of the same kind takes the default
    // action, the way out when a release hangs in an adapter.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    if (sigaction(SIGTERM, &action, nullptr) != 0 || sigaction(SIGINT, &action, nullptr) != 0) {
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        return false;
    }
    return true;
}

bool stopRequested() { return receivedSignal.load() != 0; }

const char* stopSignalName() {
    switch (receivedSignal.load()) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        default:
            return "";
    }
}

bool waitMainLoop(int milliseconds) {
    struct pollfd wake = {wakeRead, POLLIN, 0};
    // With no pipe (fd -1) poll ignores the entry and simply sleeps. A signal
    // handled on this thread ends the poll early (EINTR); its byte is in the
    // pipe by then, so the pipe alone tells whether we were woken.
    (void)poll(&wake, 1, milliseconds);
    return drainWakeups();
}

void wakeMainLoop() {
    if (wakeWrite < 0) return;
    const char byte = 1;
    // A full pipe already holds a wake-up: the failed write loses nothing.
    ssize_t written = write(wakeWrite, &byte, 1);
    (void)written;
}

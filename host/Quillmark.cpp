// Quillmark: start-up, the main loop and the shutdown tail (see
// host/Quillmark.h for the state owned here).
#include "host/Quillmark.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "frontend/Request.h"
#include "host/MainThread.h"
#include "host/Signals.h"
#include "message/Message.h"
#include "platform/Platform.h"
#include "session/LeftCopies.h"
#include "session/QuillmarkQueue.h"
#include "session/QuillmarkSession.h"
#include "util/Console.h"
#include "util/Folders.h"
#include "util/LogSwitch.h"
#include "util/Memory.h"
#include "util/ServiceIdentity.h"
#include "util/Text.h"

namespace {

// One internal thread per daemon that waits with epoll: select() cannot
// watch a descriptor numbered 1024 or above, so a flood of connections on one
// listener would leave the others unable to take any. Suspend and resume
// (with the inter-thread channel that wakes the daemon's thread on a resume)
// let a request wait for a worker or the main thread without holding the
// listener's thread.
constexpr unsigned int kIpv4Flags =
    MHD_USE_ERROR_LOG | MHD_USE_TLS | MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
constexpr unsigned int kIpv6Flags = kIpv4Flags | MHD_USE_IPv6;
static_assert(kIpv4Flags == 9739 && kIpv6Flags == 9755, "listener flag sets");

const char kBanner[] =
    "*************************************Quillmark*********************************";
static_assert(sizeof(kBanner) - 1 == 79, "banner is 79 characters");

// A start-up failure: the message is shown as "Exception: " and the status
// becomes the process's exit status.
struct StartupFailure : std::runtime_error {
    StartupFailure(const char* message, int status)
        : std::runtime_error(message), exitStatus(status) {}
    int exitStatus;
};

// The ports as they listen (0 until start-up reaches them) and the daemons,
// IPv4 then IPv6 per port (null for a listener that did not start). Main
// thread only.
uint16_t ports[3];
struct MHD_Daemon* daemons[3][2];

std::string portsText() {
    return std::to_string(ports[0]) + " " + std::to_string(ports[1]) + " " +
           std::to_string(ports[2]);
}

// Shutdown tail: runs on the main thread after the main loop or a failure.
int shutdownTail(int exitStatus) {
    stopMessageReceiver();
    // Requests waiting for a main-thread result get their heartbeat now.
    releaseMainThreadResult();
    // A request that triggered the shutdown has queued its answer; give the
    // listeners a moment to deliver it before they are stopped. Requests
    // whose call still runs on a worker are not waited for.
    for (int i = 0; i < 40 && pendingAnswers() > requestsOnWorkers(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A request whose adapter call never returned stays suspended, and the
    // library cannot stop a daemon that holds a suspended connection: then
    // the process ends without stopping them (the system closes the sockets).
    const bool stuck = callsLeftRunning() || requestsOnWorkers() > 0;
    for (int i = 0; i < 3; ++i) {
        for (int family = 0; family < 2; ++family) {
            if (daemons[i][family] != nullptr && !stuck) {
                MHD_stop_daemon(daemons[i][family]);
                daemons[i][family] = nullptr;
            }
        }
        printfColorLine("Releasing port: ", static_cast<int>(ports[i]));
    }
    // The private copy folder made in place of a refused shared one goes with
    // the process; its copies were deleted when the sessions were released.
    if (!privateCopyFolder().empty()) {
        showWarningState("Delete copy folder state: ", removePrivateCopyFolder(), "Success",
                         "Fail");
    }
    printfColorLine(kProcessName, " terminated.");
    std::fflush(stdout);
    if (stuck) {
        // The stuck worker threads still run an adapter's code: no exit
        // handler or destructor may run under them.
        std::_Exit(exitStatus);
    }
    return exitStatus;
}

// Starts the IPv4 and the IPv6 listener of every port; the number started.
int startListeners(const char* certificate, const char* key, const char* priorities) {
    prepareListenerLimits();
    int started = 0;
    for (int i = 0; i < 3; ++i) {
        struct sockaddr_in v4;
        std::memset(&v4, 0, sizeof(v4));
        v4.sin_family = AF_INET;
        v4.sin_port = htons(ports[i]);
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        daemons[i][0] = StartDaemon(kIpv4Flags, reinterpret_cast<const struct sockaddr*>(&v4),
                                    certificate, key, priorities);

        struct sockaddr_in6 v6;
        std::memset(&v6, 0, sizeof(v6));
        v6.sin6_family = kQuillmarkAfInet6;
        v6.sin6_port = htons(ports[i]);
        v6.sin6_addr = in6addr_loopback;
        daemons[i][1] = StartDaemon(kIpv6Flags, reinterpret_cast<const struct sockaddr*>(&v6),
                                    certificate, key, priorities);
        started += (daemons[i][0] != nullptr) + (daemons[i][1] != nullptr);
    }
    return started;
}

// Start-up in its order: copy folder, log, banner and build stamps, message
// hooks, execute path, ports, sessions and queue, certificate and key,
// console user, listeners. Throws StartupFailure.
void startUp(int& exitStatus) {
    getCopyPath(kProcessName);
    const std::string refusedCopyFolder = prepareCopyFolder();
    const std::string copyPath = copyFolder();
    if (copyPath.empty()) throw StartupFailure("Extract copy path: Failed", 2);

    setLog(kProcessName, kProcessName);
    printfColor(15, kBanner);
    std::fputs("\n", stdout);
    printfColorLine("Execute setting: ", kEditionPrefix);
    printfColorLine("Compile time: ", __DATE__ " " __TIME__);
    printfColorLine("Git time: ", QUILLMARK_GIT_TIME);

    // A released session's main-thread calls and results go with it.
    setSessionReleasedHook(dropMainThreadCalls);

    setStop(QuillmarkFinal);
    setRestart(QuillmarkFinal);
    setFinal(QuillmarkFinal);

    const std::optional<std::string> executeFolder = getExecutePath();
    if (!executeFolder || executeFolder->empty()) {
        throw StartupFailure("Extract execute path: Failed", 2);
    }
    const std::string& executePath = *executeFolder;
    if (!refusedCopyFolder.empty()) {
        // Adapters are loaded from the copy folder: a folder someone else can
        // write in is not used; the private one shown below is.
        printfColorErrorLine("Copy folder is not private: ", refusedCopyFolder.c_str());
    }
    printfColorLine("CopyPath: ", copyPath.c_str());
    printfColorLine("Execute path: ", executePath.c_str());

    for (int i = 0; i < 3; ++i) ports[i] = kListenPorts[i];
    printfColorLine("Support port: ", portsText().c_str());

    QuillmarkSession_Init(copyPath, executePath);
    {
        Quillmark::MutexLock hold(&QuillmarkSessionLock);
        QuillmarkQueue_initQueue();
    }
    printfColorLine("Quillmark Version: ", kQuillmarkServerVersion);

    // QUILLMARK_CERT_FILE names another certificate file, as QUILLMARK_KEY_FILE
    // does for the key: a service installed for every user reads each user's own.
    const char* certificateFile = std::getenv("QUILLMARK_CERT_FILE");
    std::string certPath = !checkNoValue(certificateFile)
                               ? std::string(certificateFile)
                               : executePath + "/" + kCertificateFileName;
    printfColorLine("Cert filepath: ", certPath.c_str());
    std::optional<std::string> certificate = QuillmarkReadCert(certPath.c_str());
    if (!certificate) {
        sendIPCMsg("VALTHERONQuillmark.exe", "VALTHERONQuillmarkMonitor.exe",
                   "QuillmarkInstruction_Stop", "");
        exitStatus = 2;
        throw StartupFailure("getCert: Failed", 2);
    }

    std::optional<Quillmark::SecretString> key = QuillmarkReadKey(executePath.c_str());
    if (!key) {
        exitStatus = 1;
        throw StartupFailure("getKey: Failed", 1);
    }

    std::string priorities =
        std::string("NORMAL:!VERS-TLS-ALL:!SHA1") + ":+VERS-TLS1.2" + ":+VERS-TLS1.3";

    // Before the listeners: no request may be checked against an unset uid.
    int32_t consoleUser = 0;
    if (getConsoleUserId(&consoleUser)) uid = consoleUser;

    const int started = startListeners(certificate->c_str(), key->c_str(), priorities.c_str());
    printfColorLine("", "HTTPS Mode");
    key.reset();
    certificate.reset();

    if (started == 0) {
        exitStatus = 1;
        throw StartupFailure("VALTHERONQuillmark initialization: Failed", 1);
    }
    // Only the process that holds the ports cleans up after a killed one.
    const int leftCopies = removeLeftCopies(copyPath.c_str());
    if (leftCopies > 0)
        printfColorLine("Removed adapter copies left by a stopped process: ", leftCopies);
    printfColorLine("VALTHERONQuillmark initialization: ", "Success");
    printSeparatorLine();
    std::fflush(stdout);
}

// Who carries out a stop signal: the main loop, or the stop watcher when
// the main thread is held in a main-thread call that does not end.
enum StopOwner { kNoOwner, kMainLoopOwns, kWatcherOwns };
std::atomic<int> stopOwner{kNoOwner};
std::atomic<bool> mainThreadInCall{false};

bool claimStop(int owner) {
    int none = kNoOwner;
    return stopOwner.compare_exchange_strong(none, owner);
}

// Parks a thread that lost the stop to the other one, which ends the process.
[[noreturn]] void parkForever() {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}

// The stop watcher's thread: carries out a stop signal that arrives while
// the main thread runs a main-thread call, so that a hung adapter there
// cannot keep the service from stopping. It never returns once it has the
// stop: the process ends here.
void stopWatcher() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kMainLoopIdleMilliseconds));
        if (!(stopRequested() || finalRequested()) || !mainThreadInCall.load()) continue;
        if (!claimStop(kWatcherOwns)) return;
        if (stopRequested()) printfColorLine("Stop signal: ", stopSignalName());
        QuillmarkFinal();
        std::_Exit(shutdownTail(0));
    }
}

void mainLoop() {
    while (!QuillmarkClose.load()) {
        std::fflush(stdout);
        if (stopRequested() || finalRequested()) {
            if (!claimStop(kMainLoopOwns)) parkForever();
            if (stopRequested()) printfColorLine("Stop signal: ", stopSignalName());
            QuillmarkFinal();
        } else if (isMainThreadCallPending()) {
            mainThreadInCall.store(true);
            runMainThreadCall();
            mainThreadInCall.store(false);
        } else {
            waitMainLoop(kMainLoopIdleMilliseconds);
        }
    }
    if (stopOwner.load() == kWatcherOwns) parkForever();
}

}  // namespace

int QuillmarkMain(int /*argc*/, char** /*argv*/) {
    int exitStatus = 0;
    // On a console every line appears as it is written. Into a pipe, a file or
    // a journal the lines are buffered and flushed at the end of each request
    // and at least every idle turn of the main loop: a write per line would
    // cost more than the request itself.
    if (isatty(STDOUT_FILENO)) {
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
    } else {
        std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    }
    if (!installStopSignals()) printfColorWarningLine("Stop signals: ", "Default action");
    try {
        startUp(exitStatus);
        std::thread(stopWatcher).detach();
        mainLoop();
    } catch (const StartupFailure& failure) {
        exitStatus = failure.exitStatus;
        printfColorErrorLine("Exception: ", failure.what());
        releaseMainThreadResult();
        QuillmarkFinal();
    } catch (const std::exception& failure) {
        printfColorErrorLine("Exception: ", failure.what());
        releaseMainThreadResult();
        QuillmarkFinal();
    }
    return shutdownTail(exitStatus);
}

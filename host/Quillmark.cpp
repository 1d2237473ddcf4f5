// Quillmark: start-up, the loopback HTTPS listeners, the main loop, shutdown
// and the main-thread hand-off. See Quillmark.h for the state owned here.
#include "host/Quillmark.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "frontend/Request.h"
#include "host/Signals.h"
#include "map/Json.h"
#include "message/Message.h"
#include "platform/Platform.h"
#include "session/QuillmarkQueue.h"
#include "session/LeftCopies.h"
#include "session/QuillmarkSession.h"
#include "util/QVLog.h"
#include "util/Tool.h"

namespace {

constexpr const char* kUnit = "Quillmark";
constexpr const char* kPortText = "port=56722 56822 56922";
constexpr uint16_t kPortOffset = 2000;
constexpr const char* kCertFileName = "/data.dat";
constexpr const char* kKeyFileName = "/key.pem";
constexpr const char* kKeyFileVariable = "QUILLMARK_KEY_FILE";
constexpr int kIdleSleepMilliseconds = 100;
constexpr int kMainThreadWaitSeconds = 7;
constexpr unsigned int kIpv4Flags = MHD_USE_ERROR_LOG | MHD_USE_TLS | MHD_USE_INTERNAL_POLLING_THREAD;
constexpr unsigned int kIpv6Flags = kIpv4Flags | MHD_USE_IPv6;
static_assert(kIpv4Flags == 11 && kIpv6Flags == 27, "listener flag sets");

const char kBanner[] =
    "*************************************Quillmark*********************************";
static_assert(sizeof(kBanner) - 1 == 79, "banner is 79 characters");

// A start-up failure: the message is shown as "Exception: " and the status
// becomes the process's exit status.
struct StartupFailure : std::runtime_error {
    StartupFailure(const char* message, int status) : std::runtime_error(message), exitStatus(status) {}
    int exitStatus;
};

// ---- process folders and listeners (main thread only) ------------------------
char CopyPath[4096];
uint16_t ports[3];
struct MHD_Daemon* daemons[3][2];

// ---- shutdown signal -----------------------------------------------------------
// isFinal is written under cv_lock so that a thread about to wait on cv
// cannot miss the wake-up of cv_finalize.
std::mutex cv_lock;
std::condition_variable cv;
std::atomic<bool> isFinal{false};

// ---- main-thread hand-off slot -------------------------------------------------
// Rule: posting (front-end step 1) and collecting or counting a heartbeat
// (front-end step 3) each run entirely under slotLock, so they never
// interleave. The main side takes no lock: it reads JsonMap and Origin only
// after loading false from isCallMainThreadFinish, and writes result only
// before storing true; the flag orders the plain values.
std::mutex slotLock;
std::atomic<bool> isCallMainThreadFinish{true};
QuillmarkJsonMap* JsonMap = nullptr;            // posted request; owned by the slot
Quillmark::c_unique<char> Origin;               // the posting request's origin
QuillmarkJsonMap* result = nullptr;             // the finished call's answer
std::atomic<int32_t> iHeartBeats{0};

void printNewline() { std::fputs("\n", stdout); }

std::string portsText() {
    return std::to_string(ports[0]) + " " + std::to_string(ports[1]) + " " + std::to_string(ports[2]);
}

// Shutdown tail: runs on the main thread after the main loop or a failure.
int shutdownTail(Quillmark::c_unique<char>& executePath, int exitStatus) {
    executePath.reset();
    stopMessageReceiver();
    // A request that triggered the shutdown has queued its answer; give the
    // listeners a moment to deliver it before they are stopped.
    for (int i = 0; i < 40 && pendingAnswers() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (int i = 0; i < 3; ++i) {
        for (int family = 0; family < 2; ++family) {
            if (daemons[i][family] != nullptr) {
                MHD_stop_daemon(daemons[i][family]);
                daemons[i][family] = nullptr;
            }
        }
        printfColorLine("Releasing port: ", static_cast<int>(ports[i]));
    }
    printfColorLine(kProcessName, " terminated.");
    std::fflush(stdout);
    return exitStatus;
}

// Start-up steps 1 to 19. Throws StartupFailure.
void startUp(Quillmark::c_unique<char>& executePath, int& exitStatus) {
    ArrayCopyFree(CopyPath, sizeof(CopyPath), getCopyPath(kProcessName));
    if (CopyPath[0] == '\0') throw StartupFailure("Extract copy path: Failed", 2);

    setLog(kProcessName, kProcessName);
    printfColor(15, kBanner);
    printNewline();
    printfColorLine("Execute setting: ", kEditionPrefix);
    printfColorLine("Compile time: ", __DATE__ " " __TIME__);
    printfColorLine("Git time: ", QUILLMARK_GIT_TIME);

    setStop(QuillmarkFinal);
    setRestart(QuillmarkFinal);
    setFinal(QuillmarkFinal);

    executePath = Quillmark::to_c_unique(getExecutePath());
    if (checkNoValue(executePath.get())) throw StartupFailure("Extract execute path: Failed", 2);
    printfColorLine("CopyPath: ", CopyPath);
    printfColorLine("Execute path: ", executePath.get());

    uint16_t parsed[3] = {0, 0, 0};
    std::sscanf(kPortText, "port=%hu %hu %hu", &parsed[0], &parsed[1], &parsed[2]);
    for (int i = 0; i < 3; ++i) ports[i] = static_cast<uint16_t>(parsed[i] - kPortOffset);
    printfColorLine("Support port: ", portsText().c_str());

    QuillmarkSession_Init(CopyPath, executePath.get());
    QuillmarkQueue_initQueue();
    printfColorLine("Quillmark Version: ", kHostVersion);

    std::string certPath = std::string(executePath.get()) + kCertFileName;
    printfColorLine("Cert filepath: ", certPath.c_str());
    auto certificate = Quillmark::to_c_unique(QuillmarkParseCert(certPath.c_str()));
    if (!certificate) {
        sendIPCMsg("VALTHERONQuillmark.exe", "VALTHERONQuillmarkMonitor.exe",
                   "QuillmarkInstruction_Stop", "");
        exitStatus = 2;
        throw StartupFailure("getCert: Failed", 2);
    }

    std::unique_ptr<char, void (*)(char*)> key(QuillmarkReadKey(executePath.get()), wipeAndFree);
    if (!key) {
        exitStatus = 1;
        throw StartupFailure("getKey: Failed", 1);
    }

    std::string priorities = std::string("NORMAL:!VERS-TLS-ALL:!SHA1") + ":+VERS-TLS1.2" + ":+VERS-TLS1.3";

    int32_t consoleUser = 0;
    if (getConsoleUserId(&consoleUser)) uid = consoleUser;

    int started = 0;
    for (int i = 0; i < 3; ++i) {
        struct sockaddr_in v4;
        std::memset(&v4, 0, sizeof(v4));
        v4.sin_family = AF_INET;
        v4.sin_port = _OSSwapInt16(ports[i]);
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        daemons[i][0] = StartDaemon(kIpv4Flags, reinterpret_cast<const struct sockaddr*>(&v4),
                                    certificate.get(), key.get(), priorities.c_str());

        struct sockaddr_in6 v6;
        std::memset(&v6, 0, sizeof(v6));
        v6.sin6_family = kQuillmarkAfInet6;
        v6.sin6_port = _OSSwapInt16(ports[i]);
        v6.sin6_addr = in6addr_loopback;
        daemons[i][1] = StartDaemon(kIpv6Flags, reinterpret_cast<const struct sockaddr*>(&v6),
                                    certificate.get(), key.get(), priorities.c_str());
        started += (daemons[i][0] != nullptr) + (daemons[i][1] != nullptr);
    }
    printfColorLine("", "HTTPS Mode");
    key.reset();
    certificate.reset();

    if (started == 0) {
        exitStatus = 1;
        throw StartupFailure("VALTHERONQuillmark initialization: Failed", 1);
    }
    // Only the process that holds the ports cleans up after a killed one.
    int leftCopies = removeLeftCopies(CopyPath);
    if (leftCopies > 0) printfColorLine("Removed adapter copies left by a stopped process: ", leftCopies);
    printfColorLine("VALTHERONQuillmark initialization: ", "Success");
    printSeparatorLine();
    std::fflush(stdout);
}

void mainLoop() {
    while (!QuillmarkClose.load()) {
        std::fflush(stdout);
        if (stopRequested()) {
            printfColorLine("Stop signal: ", stopSignalName());
            QuillmarkFinal();
        } else if (isMainThreadCallPending()) {
            runMainThreadCall();
        } else {
            waitMainLoop(kIdleSleepMilliseconds);
        }
    }
}

}  // namespace

int32_t uid = 0;
std::atomic<bool> QuillmarkClose{false};

int QuillmarkMain(int /*argc*/, char** /*argv*/) {
    int exitStatus = 0;
    Quillmark::c_unique<char> executePath;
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
        startUp(executePath, exitStatus);
        mainLoop();
    } catch (const StartupFailure& failure) {
        exitStatus = failure.exitStatus;
        printfColorErrorLine("Exception: ", failure.what());
        QuillmarkJsonFinal(result);
        QuillmarkFinal();
    } catch (const std::exception& failure) {
        printfColorErrorLine("Exception: ", failure.what());
        QuillmarkJsonFinal(result);
        QuillmarkFinal();
    }
    return shutdownTail(executePath, exitStatus);
}

void QuillmarkFinal() {
    QuillmarkSession_Final();
    printfColorLine("[QuillmarkFinal] ", "Release adapters success");
    QuillmarkClose.store(true);
    cv_finalize();
    printfColorLine("[QuillmarkFinal] ", "Ready to suicide");
    std::fflush(stdout);
}

void cv_sleep(int milliseconds) {
    std::unique_lock<std::mutex> guard(cv_lock);
    if (isFinal.load()) return;
    cv.wait_for(guard, std::chrono::milliseconds(milliseconds));
}

void cv_finalize() {
    {
        std::lock_guard<std::mutex> guard(cv_lock);
        isFinal.store(true);
    }
    cv.notify_all();
    wakeMainLoop();
}

bool hasFinalized() { return isFinal.load(); }

// ---- listeners --------------------------------------------------------------------

struct MHD_Daemon* StartDaemon(unsigned int flags, const struct sockaddr* address,
                               const char* certificate, const char* key,
                               const char* priorities) {
    uint16_t port = 0;
    bool ipv6 = false;
    if (address->sa_family == AF_INET) {
        port = _OSSwapInt16(reinterpret_cast<const struct sockaddr_in*>(address)->sin_port);
    } else if (address->sa_family == kQuillmarkAfInet6) {
        port = _OSSwapInt16(reinterpret_cast<const struct sockaddr_in6*>(address)->sin6_port);
        ipv6 = true;
    } else {
        printfColorErrorLine("Unknow address family: ", static_cast<int>(address->sa_family));
        return nullptr;
    }

    struct MHD_Daemon* daemon = MHD_start_daemon(
        flags, port, ipv6 ? nullptr : &apc, nullptr, &answer_to_connection, nullptr,
        MHD_OPTION_EXTERNAL_LOGGER, &MHD_Logger, nullptr,
        MHD_OPTION_SOCK_ADDR, address,
        MHD_OPTION_HTTPS_MEM_CERT, certificate,
        MHD_OPTION_HTTPS_MEM_KEY, key,
        MHD_OPTION_HTTPS_PRIORITIES, priorities,
        MHD_OPTION_NOTIFY_COMPLETED, &request_completed, nullptr,
        MHD_OPTION_END);

    std::string launch = std::string(kProcessName) + " at " + (ipv6 ? "[::1]:" : "127.0.0.1:") +
                         std::to_string(port) + " launch state: ";
    if (daemon != nullptr) {
        printfColorLine(launch.c_str(), "Success");
    } else {
        printfColorWarningLine(launch.c_str(), "Fail");
    }
    return daemon;
}

enum MHD_Result apc(void* /*context*/, const struct sockaddr* address, socklen_t /*length*/) {
    const auto* peer = reinterpret_cast<const struct sockaddr_in*>(address);
    if (address->sa_family == AF_INET && peer->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
        return MHD_YES;
    }
    char text[INET6_ADDRSTRLEN] = "";
    if (address->sa_family == AF_INET) inet_ntop(AF_INET, &peer->sin_addr, text, sizeof(text));
    printfColorWarningLine("Illegal connection ip: ", text);
    std::fflush(stdout);
    return MHD_NO;
}

// The library's diagnostics go to the log file and, unchanged, to standard
// output. The library's logger type returns nothing.
__attribute__((format(printf, 2, 0))) void MHD_Logger(void* /*context*/, const char* format,
                                                     va_list arguments) {
    va_list forLog;
    va_list forConsole;
    va_copy(forLog, arguments);
    va_copy(forConsole, arguments);
    qvvlog(5, 0, format, forLog);
    std::vprintf(format, forConsole);
    va_end(forLog);
    va_end(forConsole);
}

int QuillmarkReadFile(const char* path, std::string& out) {
    FILE* file = path != nullptr ? std::fopen(path, "rb") : nullptr;
    if (file == nullptr) return -1;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
        for (size_t i = 0; i < n; ++i) {
            if (buffer[i] != '\r') out.push_back(buffer[i]);
        }
    }
    std::fclose(file);
    return 0;
}

char* QuillmarkParseCert(const char* path) {
    std::string text;
    if (QuillmarkReadFile(path, text) != 0) return nullptr;
    printfColorLine("QuillmarkParseCert cert: ", text.c_str());
    return newMem(text.c_str());
}

char* QuillmarkReadKey(const char* executePath) {
    std::string path;
    const char* configured = std::getenv(kKeyFileVariable);
    if (!checkNoValue(configured)) {
        path = configured;
    } else if (executePath != nullptr) {
        path = std::string(executePath) + kKeyFileName;
    } else {
        return nullptr;
    }
    return QuillmarkReadKeyFile(path.c_str());
}

char* QuillmarkReadKeyFile(const char* path) {
    // Read straight into one block of the file's size, so that no copy of the
    // key is left behind in a grown buffer.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0 ||
        status.st_size > (1 << 20)) {
        close(fd);
        return nullptr;
    }
    size_t size = static_cast<size_t>(status.st_size);
    char* key = static_cast<char*>(std::calloc(size + 1, 1));
    if (key == nullptr) {
        close(fd);
        reportMemoryFail(kUnit, __LINE__);
        return nullptr;
    }
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, key + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got == 0) {
        wipeAndFree(key);
        return nullptr;
    }
    return key;
}

// ---- main-thread hand-off ------------------------------------------------------------

bool isMainThreadCallPending() { return !isCallMainThreadFinish.load(); }

void runMainThreadCall() {
    printfColorLine("Main thread mode call start", "");
    std::fflush(stdout);
    result = QuillmarkSession_Process(0, JsonMap, Origin.get());
    printfColorLine("Main thread mode call finish", "");
    isCallMainThreadFinish.store(true);
}

int32_t getHeartBeats() { return iHeartBeats.load(); }

bool handOffMainThreadCall(QuillmarkJsonMap* requestMap, const char* origin,
                           QuillmarkJsonMap** answerMap) {
    bool posted = false;
    {
        std::lock_guard<std::mutex> guard(slotLock);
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

    uint64_t start = getTimeValue();
    for (;;) {
        if (isCallMainThreadFinish.load()) {
            printfColorLine("Main thread mode finish!", "");
            break;
        }
        if (hasFinalized()) {
            // After shutdown cv_sleep returns at once; pace the wait instead of
            // spinning on the processor until it ends.
            std::this_thread::sleep_for(std::chrono::milliseconds(kIdleSleepMilliseconds));
        } else {
            cv_sleep(kIdleSleepMilliseconds);
        }
        if (isCallMainThreadFinish.load()) break;
        if (getTimeValue() >= start + kMainThreadWaitSeconds) break;
    }

    std::lock_guard<std::mutex> guard(slotLock);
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

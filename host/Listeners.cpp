// Listeners: the loopback HTTPS daemons, their peer check and logger, and
// the certificate and key files (contracts in host/Listeners.h).
#include "host/Listeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "frontend/Request.h"
#include "platform/PeerOwner.h"
#include "platform/Platform.h"
#include "util/Console.h"
#include "util/FileIO.h"
#include "util/Memory.h"
#include "util/QVLog.h"
#include "util/ServiceIdentity.h"
#include "util/Text.h"

namespace {

constexpr const char* kKeyFileVariable = "QUILLMARK_KEY_FILE";
// A private key file is a few kilobytes; anything past this is not one.
constexpr off_t kMaxKeyFileSize = 1 << 20;
constexpr int kListenerCount = 6;
constexpr int64_t kRefusalLineIntervalMilliseconds = 1000;

// The six listener records, claimed in start order (rule in host/Listeners.h).
ListenerRecord listenerTable[kListenerCount];
int listenersClaimed = 0;
// Connections per listener, set by prepareListenerLimits before any daemon
// starts; read-only afterwards.
unsigned int connectionsPerListener = kMaxConnectionsPerListener;

int64_t steadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// "address:port" of a socket address, with the IPv6 address in brackets.
std::string addressText(const struct sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = "";
    uint16_t port = 0;
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const struct sockaddr_in*>(address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
        return std::string(text) + ":" + std::to_string(port);
    }
    const auto* v6 = reinterpret_cast<const struct sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
    return "[" + std::string(text) + "]:" + std::to_string(port);
}

// The peer's address is the listener's own loopback address.
bool isOwnLoopback(const ListenerRecord& record, const struct sockaddr* peer) {
    if (peer->sa_family != record.address.ss_family) return false;
    if (peer->sa_family == AF_INET) {
        return reinterpret_cast<const struct sockaddr_in*>(peer)->sin_addr.s_addr ==
               htonl(INADDR_LOOPBACK);
    }
    return std::memcmp(&reinterpret_cast<const struct sockaddr_in6*>(peer)->sin6_addr,
                       &in6addr_loopback, sizeof(in6addr_loopback)) == 0;
}

// A paced refusal line: label, then the value and, when earlier refusals of
// this kind went unprinted, how many.
void refusalLine(RefusalPacing* pacing, const char* label, const std::string& value) {
    unsigned long unreported = 0;
    if (!paceRefusalLine(pacing, steadyMilliseconds(), &unreported)) return;
    std::string text = value;
    if (unreported > 0)
        text += ", " + std::to_string(unreported) + " more refused since the last line";
    printfColorWarningLine(label, text.c_str());
    std::fflush(stdout);
}

unsigned int heldConnections(const ListenerRecord& record) {
    struct MHD_Daemon* daemon = record.daemon.load();
    if (daemon == nullptr) return 0;
    const union MHD_DaemonInfo* info =
        MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
    return info != nullptr ? info->num_connections : 0;
}

}  // namespace

bool initListenerRecord(ListenerRecord* record, const struct sockaddr* address,
                        unsigned int connectionLimit) {
    size_t length = 0;
    if (address->sa_family == AF_INET) length = sizeof(struct sockaddr_in);
    if (address->sa_family == AF_INET6) length = sizeof(struct sockaddr_in6);
    if (length == 0) return false;
    std::memset(&record->address, 0, sizeof record->address);
    std::memcpy(&record->address, address, length);
    record->name = addressText(address);
    record->connectionLimit = connectionLimit;
    record->daemon.store(nullptr);
    record->overLimit = RefusalPacing();
    record->otherUser = RefusalPacing();
    record->ownerUnknown = RefusalPacing();
    return true;
}

bool paceRefusalLine(RefusalPacing* pacing, int64_t nowMilliseconds, unsigned long* unreported) {
    if (pacing->printed &&
        nowMilliseconds - pacing->lastLineMilliseconds < kRefusalLineIntervalMilliseconds) {
        ++pacing->unreported;
        return false;
    }
    *unreported = pacing->unreported;
    pacing->unreported = 0;
    pacing->printed = true;
    pacing->lastLineMilliseconds = nowMilliseconds;
    return true;
}

unsigned int prepareListenerLimits() {
    const uint64_t files = raiseFileLimit();
    uint64_t perListener = kMaxConnectionsPerListener;
    if (files != UINT64_MAX) {
        const uint64_t spare = files > kReservedDescriptors ? files - kReservedDescriptors : 0;
        perListener = std::min<uint64_t>(perListener, spare / kListenerCount);
    }
    // Even a tiny file limit leaves each listener a few connections; accept()
    // then fails on its own when the descriptors run out.
    perListener = std::max<uint64_t>(perListener, 8);
    connectionsPerListener = static_cast<unsigned int>(perListener);
    if (connectionsPerListener < kMaxConnectionsPerListener) {
        const std::string text = std::to_string(connectionsPerListener) + " (open file limit " +
                                 std::to_string(files) + ")";
        printfColorWarningLine("Connections per listener: ", text.c_str());
    }
    return connectionsPerListener;
}

struct MHD_Daemon* StartDaemon(unsigned int flags, const struct sockaddr* address,
                               const char* certificate, const char* key, const char* priorities) {
    uint16_t port = 0;
    bool ipv6 = false;
    if (address->sa_family == AF_INET) {
        port = ntohs(reinterpret_cast<const struct sockaddr_in*>(address)->sin_port);
    } else if (address->sa_family == kQuillmarkAfInet6) {
        port = ntohs(reinterpret_cast<const struct sockaddr_in6*>(address)->sin6_port);
        ipv6 = true;
    } else {
        printfColorErrorLine("Unknow address family: ", static_cast<int>(address->sa_family));
        return nullptr;
    }

    assert(listenersClaimed < kListenerCount);
    if (listenersClaimed >= kListenerCount) return nullptr;
    ListenerRecord* record = &listenerTable[listenersClaimed++];
    initListenerRecord(record, address, connectionsPerListener);

    // The accept policy enforces the connection limit, with a line; the
    // library's own limit, one above, only backs it up. At its own limit the
    // library stops accepting and leaves connections waiting unseen in the
    // kernel's queue.
    struct MHD_Daemon* daemon = MHD_start_daemon(
        flags, port, &apc, record, &answer_to_connection, nullptr, MHD_OPTION_EXTERNAL_LOGGER,
        &MHD_Logger, nullptr, MHD_OPTION_SOCK_ADDR, address, MHD_OPTION_HTTPS_MEM_CERT, certificate,
        MHD_OPTION_HTTPS_MEM_KEY, key, MHD_OPTION_HTTPS_PRIORITIES, priorities,
        MHD_OPTION_NOTIFY_COMPLETED, &request_completed, nullptr, MHD_OPTION_CONNECTION_LIMIT,
        record->connectionLimit + 1, MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSeconds,
        MHD_OPTION_END);
    record->daemon.store(daemon);

    std::string launch = std::string(kProcessName) + " at " + (ipv6 ? "[::1]:" : "127.0.0.1:") +
                         std::to_string(port) + " launch state: ";
    if (daemon != nullptr) {
        printfColorLine(launch.c_str(), "Success");
    } else {
        printfColorWarningLine(launch.c_str(), "Fail");
    }
    return daemon;
}

namespace {

// The unit a memory failure of the accept policy names.
constexpr const char* kAcceptUnit = "Listeners";

// The accept policy of apc.
enum MHD_Result acceptConnection(ListenerRecord* record, const struct sockaddr* address) {
    if (!isOwnLoopback(*record, address)) {
        char text[INET6_ADDRSTRLEN] = "";
        if (address->sa_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in*>(address)->sin_addr,
                      text, sizeof(text));
        } else if (address->sa_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<const struct sockaddr_in6*>(address)->sin6_addr,
                      text, sizeof(text));
        }
        printfColorWarningLine("Illegal connection ip: ", text);
        std::fflush(stdout);
        return MHD_NO;
    }

    const unsigned int held = heldConnections(*record);
    if (held >= record->connectionLimit) {
        refusalLine(&record->overLimit,
                    "Connection limit reached: ", record->name + " holds " + std::to_string(held));
        return MHD_NO;
    }

    // Any local process of any user can reach loopback, and a program sets
    // whatever Origin it likes: only the owner of the connecting socket
    // tells this user's browser from another user's program.
    TcpConnectionEnds ends;
    uint32_t owner = 0;
    const char* why = "no address";
    int found = kPeerOwnerUnknown;
    if (makeConnectionEnds(reinterpret_cast<const struct sockaddr*>(&record->address), address,
                           &ends)) {
        found = findPeerOwner(ends, &owner, &why);
    }
    if (found != kPeerOwnerFound) {
        refusalLine(&record->ownerUnknown, "Connection refused, peer owner not found: ",
                    addressText(address) + " at " + record->name + ": " + why);
        return MHD_NO;
    }
    if (owner != static_cast<uint32_t>(geteuid())) {
        refusalLine(&record->otherUser, "Connection of another user refused: ",
                    "uid " + std::to_string(owner) + " at " + record->name);
        return MHD_NO;
    }
    return MHD_YES;
}

}  // namespace

enum MHD_Result apc(void* context, const struct sockaddr* address, socklen_t /*length*/) {
    auto* record = static_cast<ListenerRecord*>(context);
    assert(record != nullptr);
    // No exception may leave into the server library: a connection whose
    // check runs out of memory is refused.
    try {
        return acceptConnection(record, address);
    } catch (const std::bad_alloc&) {
        reportMemoryFail(kAcceptUnit, __LINE__);
        return MHD_NO;
    }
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
    std::string text;
    if (path == nullptr || !readWholeFile(path, &text)) return -1;
    for (char c : text) {
        if (c != '\r') out.push_back(c);
    }
    return 0;
}

std::optional<std::string> QuillmarkReadCert(const char* path) {
    std::string text;
    if (QuillmarkReadFile(path, text) != 0) return std::nullopt;
    // The line keeps the label that log readers and their tools know.
    printfColorLine("QuillmarkParseCert cert: ", text.c_str());
    return text;
}

std::optional<Quillmark::SecretString> QuillmarkReadKey(const char* executePath) {
    std::string path;
    const char* configured = std::getenv(kKeyFileVariable);
    if (!checkNoValue(configured)) {
        path = configured;
    } else if (executePath != nullptr) {
        path = std::string(executePath) + "/" + kKeyFileName;
    } else {
        return std::nullopt;
    }
    return QuillmarkReadKeyFile(path.c_str());
}

std::optional<Quillmark::SecretString> QuillmarkReadKeyFile(const char* path) {
    // Read straight into one secret block of the file's size, so that no copy
    // of the key is left behind in a grown buffer.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0 ||
        status.st_size > kMaxKeyFileSize) {
        close(fd);
        return std::nullopt;
    }
    Quillmark::SecretString key;
    key.resize(static_cast<size_t>(status.st_size));
    const size_t got = readFull(fd, &key[0], key.size());
    close(fd);
    if (got == 0) return std::nullopt;
    key.resize(got);
    key.resize(std::strlen(key.c_str()));
    return key;
}

// Listeners: the loopback HTTPS daemons, their peer check and logger, and
// the certificate and key files (contracts in host/Listeners.h).
#include "host/Listeners.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frontend/Request.h"
#include "platform/Platform.h"
#include "util/Console.h"
#include "util/FileIO.h"
#include "util/Memory.h"
#include "util/QVLog.h"
#include "util/ServiceIdentity.h"
#include "util/Text.h"

namespace {

constexpr const char* kUnit = "Quillmark";
constexpr const char* kKeyFileVariable = "QUILLMARK_KEY_FILE";
// A private key file is a few kilobytes; anything past this is not one.
constexpr off_t kMaxKeyFileSize = 1 << 20;

}  // namespace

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
    std::string text;
    if (!readWholeFile(path, text)) return -1;
    for (char c : text) {
        if (c != '\r') out.push_back(c);
    }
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
        path = std::string(executePath) + "/" + kKeyFileName;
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
        status.st_size > kMaxKeyFileSize) {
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
    const size_t got = readFull(fd, key, size);
    close(fd);
    if (got == 0) {
        wipeAndFree(key);
        return nullptr;
    }
    return key;
}

// Listeners: the six loopback HTTPS listeners. Each port has an IPv4
// listener on 127.0.0.1 and an IPv6 listener on ::1, a libmicrohttpd daemon
// with one internal thread that polls its connections with epoll and runs
// the request callbacks (frontend/Request.h) of all of them. Also reads the
// certificate and the private key they serve with.
//
// Each daemon has a connection limit and an idle timeout, so that a flood of
// connections on one listener uses up neither the process's descriptors nor
// the other listeners' turn. Its accept policy (apc) takes a connection only
// from the loopback address it listens on, below the limit, and from a
// socket that belongs to the user running the service (platform/PeerOwner.h).
//
// State (Listeners.cpp): the table of six listener records, one per daemon,
// claimed in start order. A record is filled by StartDaemon on the main
// thread before its daemon starts; afterwards only that daemon's thread
// touches it (apc runs there), so it carries no lock. The daemons themselves
// belong to start-up (host/Quillmark.cpp). Start-up calls these on the main
// thread; apc and MHD_Logger run on the daemons' threads.
#pragma once

#include <sys/socket.h>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <optional>
#include <string>

#include <microhttpd.h>

#include "util/Memory.h"

// The listening ports, in start-up order.
constexpr uint16_t kListenPorts[3] = {54722, 54822, 54922};
// The listeners' certificate and, unless the environment names another file,
// their private key: files of these names in the executable's folder.
constexpr const char* kCertificateFileName = "data.dat";
constexpr const char* kKeyFileName = "key.pem";

// Connections one listener holds at most, when the file limit allows it.
constexpr unsigned int kMaxConnectionsPerListener = 1024;
// Descriptors kept free of the six listeners' connections: standard streams,
// listening and polling sockets, the log, adapters and what they open.
constexpr unsigned long kReservedDescriptors = 128;
// A connection that neither sends nor receives for this long is closed. The
// answers tell keep-alive clients 15 seconds; twice that leaves a client that
// comes back just inside that time on an open connection. A page waiting for
// a main-thread call gets its answer or a heartbeat within 7 seconds and asks
// again at once.
constexpr unsigned int kIdleTimeoutSeconds = 30;

// A refusal line of one kind, printed at most once a second: when it was
// last printed (steady clock, milliseconds) and the refusals since then.
struct RefusalPacing {
    int64_t lastLineMilliseconds = 0;
    bool printed = false;
    unsigned long unreported = 0;
};

// One listener: where it listens, how many connections it holds at most,
// its daemon once started, and the pacing of its refusal lines.
struct ListenerRecord {
    struct sockaddr_storage address {};
    std::string name;  // "127.0.0.1:54722" or "[::1]:54722"
    unsigned int connectionLimit = 0;
    std::atomic<struct MHD_Daemon*> daemon{nullptr};
    RefusalPacing overLimit;
    RefusalPacing otherUser;
    RefusalPacing ownerUnknown;
};

// Fills a record for a listener on the address (AF_INET or AF_INET6) with
// the connection limit. False for another family.
bool initListenerRecord(ListenerRecord* record, const struct sockaddr* address,
                        unsigned int connectionLimit);

// True when a refusal line of this kind may be printed now, at most once a
// second; *unreported then receives the refusals not printed since the last
// one. Otherwise the refusal is counted.
bool paceRefusalLine(RefusalPacing* pacing, int64_t nowMilliseconds, unsigned long* unreported);

// Raises the soft limit of open files to the hard limit and sets how many
// connections each listener holds: kMaxConnectionsPerListener, or what the
// file limit leaves for six listeners (a Warning line then says so). Start-up,
// before the first StartDaemon. Returns the connections per listener.
unsigned int prepareListenerLimits();

// Starts one daemon on the address (IPv4 or IPv6) with its accept policy
// apc, the certificate, key and TLS priorities, the connection limit and the
// idle timeout; prints its launch state. Null when it does not start.
struct MHD_Daemon* StartDaemon(unsigned int flags, const struct sockaddr* address,
                               const char* certificate, const char* key, const char* priorities);
// Accept policy of one listener (context: its record). Accepts a peer whose
// address is the listener's own loopback address (127.0.0.1 or ::1), while
// the listener holds fewer connections than its limit, and whose socket
// belongs to the user running the service; root is another user unless it
// runs the service. A peer whose socket cannot be found is refused. Each
// refusal prints a Warning line: one per attempt for a foreign address, at
// most one per second and listener for each of the other reasons.
enum MHD_Result apc(void* context, const struct sockaddr* address, socklen_t length);
// The library's diagnostics, to the log file and unchanged to standard output.
void MHD_Logger(void* context, const char* format, va_list arguments);
// Appends the file's content, without carriage returns, to out: 0, or -1 when
// the file cannot be opened.
int QuillmarkReadFile(const char* path, std::string& out);
// The certificate file's text as it is (read, not parsed: a file that holds
// no certificate is found out when the listeners start), or nothing when the
// file cannot be read.
std::optional<std::string> QuillmarkReadCert(const char* path);
// The private key named by the KeyFile setting, or nothing when there is
// none. KeyFile is "key.pem" in the execute path unless the environment
// variable QUILLMARK_KEY_FILE names another file.
std::optional<Quillmark::SecretString> QuillmarkReadKey(const char* executePath);
// The private key file at path (its text up to the first NUL), read into one
// secret block of its size, or nothing when it is missing, empty, unreadable
// or not a regular file.
std::optional<Quillmark::SecretString> QuillmarkReadKeyFile(const char* path);

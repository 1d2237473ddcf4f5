// PeerOwner: the owner of a loopback connection's peer socket (contracts in
// platform/PeerOwner.h).
#include "platform/PeerOwner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/FileIO.h"

namespace {

struct SockDiagRequest {
    struct nlmsghdr header;
    struct inet_diag_req_v2 request;
};

// The kernel's TCP states of a socket that a process still holds open.
// Listening sockets, half-open requests, closed and time-wait entries are
// never the peer of an accepted connection.
bool isLiveState(unsigned state) {
    switch (state) {
        case 1:   // ESTABLISHED
        case 4:   // FIN_WAIT1
        case 5:   // FIN_WAIT2
        case 8:   // CLOSE_WAIT
        case 9:   // LAST_ACK
        case 11:  // CLOSING
            return true;
        default:
            return false;
    }
}

size_t addressLength(int family) { return family == AF_INET ? 4 : 16; }

// An entry is the peer's socket when its own end is the peer's and its far
// end is the listener's, and it still belongs to an open file: a socket its
// process has closed (or a time-wait entry) has inode 0 and reports no owner.
bool isPeerSocket(const TcpConnectionEnds& ends, const unsigned char* source, uint16_t sourcePort,
                  const unsigned char* destination, uint16_t destinationPort, unsigned state,
                  unsigned long inode) {
    const size_t length = addressLength(ends.family);
    return sourcePort == ends.peerPort && destinationPort == ends.localPort &&
           std::memcmp(source, ends.peer, length) == 0 &&
           std::memcmp(destination, ends.local, length) == 0 && isLiveState(state) && inode != 0;
}

// /proc/net/tcp prints each 32-bit word of an address as the hexadecimal of
// its value in host order; reading the word back and storing it in host
// order gives the address bytes again.
bool readProcAddress(const char* text, int family, unsigned char* address, uint16_t* port) {
    const size_t words = addressLength(family) / 4;
    for (size_t i = 0; i < words; ++i) {
        char piece[9];
        std::memcpy(piece, text + i * 8, 8);
        piece[8] = '\0';
        char* end = nullptr;
        const unsigned long value = std::strtoul(piece, &end, 16);
        if (end != piece + 8) return false;
        const uint32_t word = static_cast<uint32_t>(value);
        std::memcpy(address + i * 4, &word, 4);
    }
    const char* colon = text + words * 8;
    if (*colon != ':') return false;
    char* end = nullptr;
    const unsigned long value = std::strtoul(colon + 1, &end, 16);
    if (end != colon + 5 || value > 0xFFFF) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

bool makeConnectionEnds(const struct sockaddr* local, const struct sockaddr* peer,
                        TcpConnectionEnds* ends) {
    if (local == nullptr || peer == nullptr || ends == nullptr) return false;
    if (local->sa_family != peer->sa_family) return false;
    *ends = TcpConnectionEnds();
    ends->family = local->sa_family;
    if (local->sa_family == AF_INET) {
        const auto* l = reinterpret_cast<const struct sockaddr_in*>(local);
        const auto* p = reinterpret_cast<const struct sockaddr_in*>(peer);
        std::memcpy(ends->local, &l->sin_addr, 4);
        std::memcpy(ends->peer, &p->sin_addr, 4);
        ends->localPort = ntohs(l->sin_port);
        ends->peerPort = ntohs(p->sin_port);
        return true;
    }
    if (local->sa_family == AF_INET6) {
        const auto* l = reinterpret_cast<const struct sockaddr_in6*>(local);
        const auto* p = reinterpret_cast<const struct sockaddr_in6*>(peer);
        std::memcpy(ends->local, &l->sin6_addr, 16);
        std::memcpy(ends->peer, &p->sin6_addr, 16);
        ends->localPort = ntohs(l->sin6_port);
        ends->peerPort = ntohs(p->sin6_port);
        return true;
    }
    return false;
}

size_t sockDiagRequestSize() { return sizeof(SockDiagRequest); }

void buildSockDiagRequest(const TcpConnectionEnds& ends, uint32_t sequence, void* buffer) {
    SockDiagRequest message;
    std::memset(&message, 0, sizeof message);
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // No NLM_F_DUMP: the kernel looks up exactly the socket named by the id.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = static_cast<__u8>(ends.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0U;
    // The socket asked for is the peer's: its own end (source) is the peer,
    // its far end (destination) is the listener.
    message.request.id.idiag_sport = htons(ends.peerPort);
    message.request.id.idiag_dport = htons(ends.localPort);
    std::memcpy(message.request.id.idiag_src, ends.peer, addressLength(ends.family));
    std::memcpy(message.request.id.idiag_dst, ends.local, addressLength(ends.family));
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    std::memcpy(buffer, &message, sizeof message);
}

int parseSockDiagReply(const void* reply, size_t length, const TcpConnectionEnds& ends,
                       uint32_t sequence, uint32_t* uid) {
    size_t offset = 0;
    // offset never passes length: a message whose aligned length is more than
    // what is left ends the reading.
    while (length - offset >= sizeof(struct nlmsghdr)) {
        struct nlmsghdr header;
        std::memcpy(&header, static_cast<const char*>(reply) + offset, sizeof header);
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > length - offset) break;
        const char* payload = static_cast<const char*>(reply) + offset + NLMSG_HDRLEN;
        const size_t payloadLength = header.nlmsg_len - NLMSG_HDRLEN;
        if (header.nlmsg_seq == sequence) {
            if (header.nlmsg_type == NLMSG_ERROR) {
                struct nlmsgerr error;
                if (payloadLength < sizeof error) return kPeerOwnerUnknown;
                std::memcpy(&error, payload, sizeof error);
                return error.error == -ENOENT ? kPeerOwnerGone : kPeerOwnerUnknown;
            }
            if (header.nlmsg_type == NLMSG_DONE) return kPeerOwnerGone;
            if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
                struct inet_diag_msg entry;
                if (payloadLength < sizeof entry) return kPeerOwnerUnknown;
                std::memcpy(&entry, payload, sizeof entry);
                if (entry.idiag_family != ends.family ||
                    !isPeerSocket(ends, reinterpret_cast<const unsigned char*>(entry.id.idiag_src),
                                  ntohs(entry.id.idiag_sport),
                                  reinterpret_cast<const unsigned char*>(entry.id.idiag_dst),
                                  ntohs(entry.id.idiag_dport), entry.idiag_state,
                                  entry.idiag_inode)) {
                    return kPeerOwnerGone;
                }
                *uid = entry.idiag_uid;
                return kPeerOwnerFound;
            }
        }
        const size_t step = NLMSG_ALIGN(static_cast<size_t>(header.nlmsg_len));
        if (step > length - offset) break;
        offset += step;
    }
    return kPeerOwnerUnknown;
}

bool matchProcNetTcpLine(const char* line, const TcpConnectionEnds& ends, uint32_t* uid) {
    // "  sl  local_address rem_address   st tx_queue:rx_queue tr:when retrnsmt   uid  timeout inode"
    char local[40];
    char remote[40];
    unsigned state = 0;
    unsigned long owner = 0;
    unsigned long inode = 0;
    if (std::sscanf(line, " %*u: %39s %39s %x %*s %*s %*s %lu %*d %lu", local, remote, &state,
                    &owner, &inode) != 5) {
        return false;
    }
    const size_t hexLength = addressLength(ends.family) * 2 + 5;
    if (std::strlen(local) != hexLength || std::strlen(remote) != hexLength) return false;
    unsigned char source[16] = {};
    unsigned char destination[16] = {};
    uint16_t sourcePort = 0;
    uint16_t destinationPort = 0;
    if (!readProcAddress(local, ends.family, source, &sourcePort) ||
        !readProcAddress(remote, ends.family, destination, &destinationPort)) {
        return false;
    }
    if (!isPeerSocket(ends, source, sourcePort, destination, destinationPort, state, inode)) {
        return false;
    }
    *uid = static_cast<uint32_t>(owner);
    return true;
}

int peerOwnerFromNetlink(const TcpConnectionEnds& ends, uint32_t* uid) {
    if (ends.family != AF_INET && ends.family != AF_INET6) return kPeerOwnerUnknown;
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return kPeerOwnerUnknown;
    // The kernel answers while the request is sent; the limit only keeps a
    // listener thread from waiting forever on a kernel that never does.
    struct timeval limit {
        1, 0
    };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    static_assert(sizeof(SockDiagRequest) == NLMSG_LENGTH(sizeof(struct inet_diag_req_v2)),
                  "request without padding");
    unsigned char request[sizeof(SockDiagRequest)];
    const uint32_t sequence = 1;
    buildSockDiagRequest(ends, sequence, request);
    struct sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    int found = kPeerOwnerUnknown;
    if (sendto(fd, request, sizeof request, 0, reinterpret_cast<struct sockaddr*>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(sizeof request)) {
        // Aligned for the netlink headers; one entry without extensions is
        // far smaller than this.
        alignas(struct nlmsghdr) unsigned char reply[8192];
        // Only the kernel (port id 0) answers; a message another process
        // sent to this socket is passed over. A few reads at most, each
        // bounded by the time limit.
        for (int reads = 0; reads < 4; ++reads) {
            struct sockaddr_nl from;
            socklen_t fromLength;
            ssize_t got;
            do {
                std::memset(&from, 0, sizeof from);
                fromLength = sizeof from;
                got = recvfrom(fd, reply, sizeof reply, 0,
                               reinterpret_cast<struct sockaddr*>(&from), &fromLength);
            } while (got < 0 && errno == EINTR);
            if (got <= 0) break;
            if (fromLength < sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0)
                continue;
            found = parseSockDiagReply(reply, static_cast<size_t>(got), ends, sequence, uid);
            break;
        }
    }
    close(fd);
    return found;
}

int peerOwnerFromProc(const TcpConnectionEnds& ends, uint32_t* uid) {
    const char* table = ends.family == AF_INET6 ? "/proc/net/tcp6" : "/proc/net/tcp";
    if (ends.family != AF_INET && ends.family != AF_INET6) return kPeerOwnerUnknown;
    std::string text;
    if (!readWholeFile(table, &text)) return kPeerOwnerUnknown;
    size_t start = text.find('\n');  // the heading
    while (start != std::string::npos && start + 1 < text.size()) {
        size_t end = text.find('\n', start + 1);
        std::string line =
            text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
        if (matchProcNetTcpLine(line.c_str(), ends, uid)) return kPeerOwnerFound;
        start = end;
    }
    return kPeerOwnerGone;
}

int findPeerOwner(const TcpConnectionEnds& ends, uint32_t* uid, const char** why) {
    const char* reason = nullptr;
    int found = peerOwnerFromNetlink(ends, uid);
    if (found == kPeerOwnerUnknown) {
        found = peerOwnerFromProc(ends, uid);
        if (found == kPeerOwnerGone) reason = "no such socket in /proc/net/tcp";
        if (found == kPeerOwnerUnknown) reason = "socket table cannot be read";
    } else if (found == kPeerOwnerGone) {
        reason = "no such socket";
    }
    if (why != nullptr) *why = reason;
    return found;
}

// PeerOwner: which local user owns the other end of a loopback TCP
// connection. The kernel's socket table is asked for the peer's socket, the
// one whose source is the peer's address and port and whose destination is
// the listener's: through sock_diag netlink (an exact lookup, as `ss` does),
// and through /proc/net/tcp or /proc/net/tcp6 when netlink cannot be asked.
// Keeps no state and prints nothing; any thread. The request and reply
// layouts and the /proc line reader are pure and exposed for tests.
#pragma once

#include <sys/socket.h>
#include <cstddef>
#include <cstdint>

// The two ends of one connection as the service sees it. Addresses in
// network byte order (the first 4 bytes for IPv4), ports in host order.
struct TcpConnectionEnds {
    int family = 0;                // AF_INET or AF_INET6
    unsigned char local[16] = {};  // the listener's address
    uint16_t localPort = 0;
    unsigned char peer[16] = {};  // the connecting socket's address
    uint16_t peerPort = 0;
};

// Outcome of a lookup.
constexpr int kPeerOwnerFound = 0;    // *uid holds the owner
constexpr int kPeerOwnerGone = 1;     // no live socket has these ends (closed, or not local)
constexpr int kPeerOwnerUnknown = 2;  // the socket table could not be read

// Fills ends from the listener's address and the peer's (both of one family,
// AF_INET or AF_INET6). False for any other family or a mismatch.
bool makeConnectionEnds(const struct sockaddr* local, const struct sockaddr* peer,
                        TcpConnectionEnds* ends);

// The owner of the peer's socket: netlink first, /proc when netlink cannot
// be asked. *why (when given) receives a short reason unless found.
int findPeerOwner(const TcpConnectionEnds& ends, uint32_t* uid, const char** why);

// The two sources on their own.
int peerOwnerFromNetlink(const TcpConnectionEnds& ends, uint32_t* uid);
int peerOwnerFromProc(const TcpConnectionEnds& ends, uint32_t* uid);

// ---- pure parts -----------------------------------------------------------------
// Size of the exact-lookup request (netlink header and inet_diag_req_v2).
size_t sockDiagRequestSize();
// Writes the exact-lookup request for the peer's socket into buffer (at
// least sockDiagRequestSize() bytes) with the sequence number.
void buildSockDiagRequest(const TcpConnectionEnds& ends, uint32_t sequence, void* buffer);
// Reads the kernel's answer to that request: found only for a message that
// describes exactly the peer's socket in a state that a live socket has
// (never a listening, request or time-wait entry, whose owner is not known).
int parseSockDiagReply(const void* reply, size_t length, const TcpConnectionEnds& ends,
                       uint32_t sequence, uint32_t* uid);
// Reads one line of /proc/net/tcp (AF_INET) or /proc/net/tcp6 (AF_INET6):
// true when it is the peer's live socket, with its owner in *uid.
bool matchProcNetTcpLine(const char* line, const TcpConnectionEnds& ends, uint32_t* uid);

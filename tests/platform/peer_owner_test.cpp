// PeerOwner: the owner of a loopback connection's peer socket, looked up
// through netlink and through /proc on real connections made by the test
// (also one made by a child running as another user), and the request,
// reply and /proc readers on hand-made input.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/PeerOwner.h"
#include "support/loopback.h"

namespace {

// Pairs a lookup with the name shown in failure traces. Both lookups have the same signature and
// must give the same answer for the same connection, so the tests on real connections loop over
// them with one set of expectations.
struct Source {
    const char* name;
    int (*lookup)(const TcpConnectionEnds&, uint32_t*);
};

const Source kSources[] = {{"netlink", &peerOwnerFromNetlink}, {"proc", &peerOwnerFromProc}};

// A listener on an ephemeral loopback port and one accepted connection.
struct Connection {
    // A value of -1 means nothing is open. A test that closes a descriptor early must set it back
    // to -1, or the destructor would close the same number again, which may by then belong to
    // something else.
    int listener = -1;
    // With a child process this holds the write end of the pipe rather than a socket. Closing it
    // is still what ends the connection's client side.
    int client = -1;
    int accepted = -1;
    // The zeroed storage matters: the port is never filled in before bind, and port 0 is what
    // makes the kernel pick a free one.
    struct sockaddr_storage local {};  // the listener's address
    struct sockaddr_storage peer {};   // the client's address, as accept saw it
    // Runs on early returns from a failed assertion too. The struct is passed by reference because
    // a copy would close the same descriptors a second time.
    ~Connection() {
        for (int fd : {accepted, client, listener}) {
            if (fd >= 0) close(fd);
        }
    }
};

using testsupport::hasIpv6Loopback;

// Opens a listener, then connects to it: here, or, when connectAs is given,
// from a child process that runs as that user and keeps its socket open
// until the pipe closes.
void connect(int family, Connection& c, int* childPid = nullptr, uid_t connectAs = 0) {
    // Descriptors go straight into c as they are opened, so a later assertion that leaves this
    // function still has them closed by the destructor.
    c.listener = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(c.listener, 0);
    socklen_t length;
    if (family == AF_INET) {
        auto* address = reinterpret_cast<struct sockaddr_in*>(&c.local);
        address->sin_family = AF_INET;
        address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *address;
    } else {
        auto* address = reinterpret_cast<struct sockaddr_in6*>(&c.local);
        address->sin6_family = AF_INET6;
        address->sin6_addr = in6addr_loopback;
        length = sizeof *address;
    }
    ASSERT_EQ(0, bind(c.listener, reinterpret_cast<struct sockaddr*>(&c.local), length));
    ASSERT_EQ(0, listen(c.listener, 4));
    // Replaces port 0 with the port the kernel chose. The client needs it as its target, and
    // endsOf needs it as the local end.
    ASSERT_EQ(0, getsockname(c.listener, reinterpret_cast<struct sockaddr*>(&c.local), &length));
    if (childPid == nullptr) {
        c.client = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // This blocking connect can come before accept on the same thread, because the kernel
        // completes the handshake for a listening socket and queues the connection.
        ASSERT_EQ(0, ::connect(c.client, reinterpret_cast<struct sockaddr*>(&c.local), length));
    } else {
        int gate[2];
        ASSERT_EQ(0, pipe(gate));
        *childPid = fork();
        ASSERT_GE(*childPid, 0);
        if (*childPid == 0) {
            // The child must drop its own copy of the write end. Otherwise the pipe would keep a
            // writer after the parent closed its end, and the read below would never return.
            close(gate[1]);
            // The group goes first, since after giving up root the process may no longer change
            // it. Both changes come before socket(), because a socket's owner is taken from the
            // process that creates it.
            if (setresgid(connectAs, connectAs, connectAs) != 0 ||
                setresuid(connectAs, connectAs, connectAs) != 0) {
                // Uses _exit so that the forked copy runs no exit handlers and flushes no
                // inherited output buffers. Codes 3 and 4 tell a failed change of user from a
                // failed connect.
                _exit(3);
            }
            int fd = socket(family, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<struct sockaddr*>(&c.local), length) != 0) _exit(4);
            char byte;
            // Nothing is ever written to the pipe, so read blocks while the parent holds the write
            // end and returns 0 once it is closed. The child's socket stays open for that whole
            // time.
            while (read(gate[0], &byte, 1) > 0) {
            }
            _exit(0);
        }
        close(gate[0]);
        c.client = gate[1];  // closing it lets the child end
    }
    socklen_t peerLength = sizeof c.peer;
    // Waits for the child's connection when there is one, so the peer's socket exists before any
    // lookup starts.
    c.accepted = accept(c.listener, reinterpret_cast<struct sockaddr*>(&c.peer), &peerLength);
    ASSERT_GE(c.accepted, 0);
}

// Describes the connection as the accepting side sees it: local is the listener, peer is the
// client. It uses saved addresses, so it also works after the client is closed. The check is an
// EXPECT because ASSERT cannot be used in a function that returns a value.
TcpConnectionEnds endsOf(const Connection& c) {
    TcpConnectionEnds ends;
    EXPECT_TRUE(makeConnectionEnds(reinterpret_cast<const struct sockaddr*>(&c.local),
                                   reinterpret_cast<const struct sockaddr*>(&c.peer), &ends));
    return ends;
}

TEST(PeerOwner, OwnConnectionIsFoundThroughBothSources) {
    for (int family : {AF_INET, AF_INET6}) {
        if (family == AF_INET6 && !hasIpv6Loopback()) continue;
        Connection c;
        connect(family, c);
        const TcpConnectionEnds ends = endsOf(c);
        for (const Source& source : kSources) {
            SCOPED_TRACE(std::string(source.name) + (family == AF_INET ? " IPv4" : " IPv6"));
            // Starts from a value other than 0, so that a lookup which reports success without
            // writing the owner is noticed even when the test runs as root.
            uint32_t uid = 12345;
            EXPECT_EQ(kPeerOwnerFound, source.lookup(ends, &uid));
            EXPECT_EQ(geteuid(), uid);

            // Exact ends only: the same peer towards another port is no socket.
            TcpConnectionEnds other = ends;
            // Flipping the lowest bit always gives a different port within 16 bits, for example
            // 40001 becomes 40000 and 40000 becomes 40001.
            other.localPort = static_cast<uint16_t>(other.localPort ^ 1);
            EXPECT_EQ(kPeerOwnerGone, source.lookup(other, &uid));
        }
        uint32_t uid = 0;
        const char* why = "unset";
        EXPECT_EQ(kPeerOwnerFound, findPeerOwner(ends, &uid, &why));
        EXPECT_EQ(nullptr, why);
    }
}

TEST(PeerOwner, ClosedPeerIsGone) {
    // Closed gracefully, the peer's socket lingers ownerless in FIN_WAIT2 or
    // TIME_WAIT; reset, it disappears at once. Neither has an owner any more.
    for (bool reset : {false, true}) {
        Connection c;
        connect(AF_INET, c);
        // Lingering switched on with a time of 0 makes close send a reset instead of the usual
        // FIN. In the other round the accepted end stays open, so the client's FIN is not answered
        // by one from that side.
        if (reset) {
            struct linger off {
                1, 0
            };
            ASSERT_EQ(0, setsockopt(c.client, SOL_SOCKET, SO_LINGER, &off, sizeof off));
        }
        close(c.client);
        c.client = -1;
        const TcpConnectionEnds ends = endsOf(c);
        for (const Source& source : kSources) {
            SCOPED_TRACE(std::string(source.name) + (reset ? " reset" : " closed"));
            uint32_t uid = 0;
            EXPECT_EQ(kPeerOwnerGone, source.lookup(ends, &uid));
        }
        uint32_t uid = 0;
        const char* why = nullptr;
        EXPECT_EQ(kPeerOwnerGone, findPeerOwner(ends, &uid, &why));
        EXPECT_STREQ("no such socket", why);
    }
}

TEST(PeerOwner, AnotherUsersConnectionNamesThatUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    // Differs from the test's own user, which is root here, and from the initial uid of 0. A
    // lookup that names the caller or writes nothing therefore fails.
    const uid_t nobody = 65534;
    Connection c;
    int child = -1;
    connect(AF_INET, c, &child, nobody);
    const TcpConnectionEnds ends = endsOf(c);
    for (const Source& source : kSources) {
        SCOPED_TRACE(source.name);
        uint32_t uid = 0;
        EXPECT_EQ(kPeerOwnerFound, source.lookup(ends, &uid));
        EXPECT_EQ(nobody, uid);
    }
    // Must come before waitpid: the child leaves its read loop only when this end closes, so
    // waiting first would never finish.
    close(c.client);
    c.client = -1;
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// ---- pure parts ---------------------------------------------------------------------

TcpConnectionEnds sampleEnds() {
    // Fixed ends shared by the request, reply and /proc tests. Addresses are kept as bytes in
    // network order and ports in host order, which is why the checks apply htons to the ports.
    TcpConnectionEnds ends;
    ends.family = AF_INET;
    const unsigned char loopback[4] = {127, 0, 0, 1};
    std::memcpy(ends.local, loopback, 4);
    std::memcpy(ends.peer, loopback, 4);
    ends.localPort = 54722;
    ends.peerPort = 40000;
    return ends;
}

TEST(PeerOwner, RequestAsksForThePeersSocketExactly) {
    const TcpConnectionEnds ends = sampleEnds();
    // The eight extra bytes are a guard area filled with a known pattern; the first of them shows
    // whether the builder ran over its stated size.
    std::vector<unsigned char> bytes(sockDiagRequestSize() + 8, 0xA5);
    buildSockDiagRequest(ends, 77, bytes.data());
    EXPECT_EQ(0xA5, bytes[sockDiagRequestSize()]);  // nothing written past the request

    struct nlmsghdr header;
    struct inet_diag_req_v2 request;
    // Copied out rather than cast, since a byte buffer need not be aligned for these structs.
    std::memcpy(&header, bytes.data(), sizeof header);
    std::memcpy(&request, bytes.data() + NLMSG_HDRLEN, sizeof request);
    EXPECT_EQ(sockDiagRequestSize(), header.nlmsg_len);
    EXPECT_EQ(SOCK_DIAG_BY_FAMILY, header.nlmsg_type);
    EXPECT_EQ(NLM_F_REQUEST, header.nlmsg_flags);  // a lookup, not a dump
    EXPECT_EQ(77u, header.nlmsg_seq);
    EXPECT_EQ(AF_INET, request.sdiag_family);
    EXPECT_EQ(IPPROTO_TCP, request.sdiag_protocol);
    EXPECT_EQ(htons(40000), request.id.idiag_sport);  // the peer's own end
    EXPECT_EQ(htons(54722), request.id.idiag_dport);  // the listener
    // Both addresses are the loopback, so they cannot show whether the two ends were swapped. The
    // differing ports above do that.
    EXPECT_EQ(htonl(INADDR_LOOPBACK), request.id.idiag_src[0]);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), request.id.idiag_dst[0]);
    EXPECT_EQ(INET_DIAG_NOCOOKIE, request.id.idiag_cookie[0]);
    EXPECT_EQ(INET_DIAG_NOCOOKIE, request.id.idiag_cookie[1]);
}

// A reply of one message: an error code, or an entry built from the ends.
std::vector<unsigned char> reply(uint32_t sequence, int error, unsigned state = 1,
                                 unsigned inode = 999, bool swapped = false) {
    const TcpConnectionEnds ends = sampleEnds();
    std::vector<unsigned char> bytes;
    struct nlmsghdr header {};
    header.nlmsg_seq = sequence;
    if (error != 0) {
        struct nlmsgerr body {};
        body.error = error;
        header.nlmsg_type = NLMSG_ERROR;
        // The stated length counts header and body without padding, while the buffer is rounded up
        // to the netlink alignment.
        header.nlmsg_len = NLMSG_LENGTH(sizeof body);
        bytes.resize(NLMSG_ALIGN(header.nlmsg_len));
        std::memcpy(bytes.data() + NLMSG_HDRLEN, &body, sizeof body);
    } else {
        struct inet_diag_msg body {};
        body.idiag_family = AF_INET;
        body.idiag_state = static_cast<__u8>(state);
        body.idiag_uid = 1000;
        body.idiag_inode = inode;
        // Exchanging the ports alone is enough to describe the other end's socket, as both
        // addresses are the same.
        body.id.idiag_sport = htons(swapped ? ends.localPort : ends.peerPort);
        body.id.idiag_dport = htons(swapped ? ends.peerPort : ends.localPort);
        std::memcpy(body.id.idiag_src, ends.peer, 4);
        std::memcpy(body.id.idiag_dst, ends.local, 4);
        header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        header.nlmsg_len = NLMSG_LENGTH(sizeof body);
        bytes.resize(NLMSG_ALIGN(header.nlmsg_len));
        std::memcpy(bytes.data() + NLMSG_HDRLEN, &body, sizeof body);
    }
    std::memcpy(bytes.data(), &header, sizeof header);
    return bytes;
}

// A message of another request whose length is not a multiple of 4, and
// after it, past the reply's end, the answer: the reading stops at the end.
std::vector<unsigned char> oddThenAnswer(size_t* length) {
    struct nlmsghdr header {};
    // Gives 17 bytes, padded to 20 in the buffer, so the answer starts at offset 20 while the
    // reported length is 17. A reader that subtracts the padded 20 from an unsigned 17 would wrap
    // around, read on and wrongly find the owner.
    header.nlmsg_len = NLMSG_HDRLEN + 1;
    header.nlmsg_type = NLMSG_NOOP;
    header.nlmsg_seq = 9;
    std::vector<unsigned char> bytes(NLMSG_ALIGN(header.nlmsg_len));
    std::memcpy(bytes.data(), &header, sizeof header);
    *length = header.nlmsg_len;
    const std::vector<unsigned char> answer = reply(5, 0);
    bytes.insert(bytes.end(), answer.begin(), answer.end());
    return bytes;
}

TEST(PeerOwner, ReplyReading) {
    size_t oddLength = 0;
    const std::vector<unsigned char> odd = oddThenAnswer(&oddLength);
    // Gone is a definite answer: the kernel knows no such socket, or the entry is not a live one
    // with these ends. Unknown means the reply settles nothing, as with a refusal, a foreign
    // sequence number or missing bytes. Cutting 8 bytes leaves 80 of the 88 that the header
    // announces.
    const struct {
        const char* name;
        std::vector<unsigned char> bytes;
        size_t cut;  // bytes taken off the end
        int expected;
    } cases[] = {
        {"live entry", reply(5, 0), 0, kPeerOwnerFound},
        {"no such socket", reply(5, -ENOENT), 0, kPeerOwnerGone},
        {"refused", reply(5, -EPERM), 0, kPeerOwnerUnknown},
        {"time-wait entry", reply(5, 0, 6, 0), 0, kPeerOwnerGone},
        {"listening entry", reply(5, 0, 10), 0, kPeerOwnerGone},
        {"closed by its process", reply(5, 0, 5, 0), 0, kPeerOwnerGone},
        {"another socket", reply(5, 0, 1, 999, true), 0, kPeerOwnerGone},
        {"another request's answer", reply(6, 0), 0, kPeerOwnerUnknown},
        {"cut short", reply(5, 0), 8, kPeerOwnerUnknown},
        {"empty", {}, 0, kPeerOwnerUnknown},
        {"odd length at the end", odd, odd.size() - oddLength, kPeerOwnerUnknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t uid = 0;
        EXPECT_EQ(c.expected, parseSockDiagReply(c.bytes.data(), c.bytes.size() - c.cut,
                                                 sampleEnds(), 5, &uid));
        if (c.expected == kPeerOwnerFound) {
            EXPECT_EQ(1000u, uid);
        }
    }
}

TEST(PeerOwner, ProcLineReading) {
    // 127.0.0.1 prints as 0100007F on a little-endian machine; read back in
    // host order it is the same address on any machine.
    uint32_t word;
    const unsigned char loopback[4] = {127, 0, 0, 1};
    std::memcpy(&word, loopback, 4);
    char address[9];
    std::snprintf(address, sizeof address, "%08X", word);
    const std::string peer = std::string(address) + ":9C40";      // port 40000
    const std::string listener = std::string(address) + ":D5C2";  // port 54722
    auto line = [&](const std::string& local, const std::string& remote, const char* state,
                    const char* uid, const char* inode) {
        // Follows the column order of /proc/net/tcp: own address, remote address, state, queues
        // and timers, then uid, timeout and inode. The peer's row therefore has the peer's address
        // first.
        return "   3: " + local + " " + remote + " " + state +
               " 00000000:00000000 00:00000000 00000000  " + uid + "        0 " + inode +
               " 1 0000000000000000 20 4 30 10 -1";
    };
    // The rejected rows mostly differ from the matching one in a single respect, such as swapped
    // addresses, the state or an inode of 0. The row closed by its process still shows uid 1000,
    // which must not be taken for an owner.
    const struct {
        const char* name;
        std::string text;
        bool found;
    } cases[] = {
        {"peer's socket", line(peer, listener, "01", "1000", "4242"), true},
        {"our accepted end", line(listener, peer, "01", "0", "4243"), false},
        {"time-wait", line(peer, listener, "06", "0", "0"), false},
        {"closed by its process", line(peer, listener, "05", "1000", "0"), false},
        {"listening", line(peer, listener, "0A", "1000", "4242"), false},
        {"heading", "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when", false},
        {"short address", line("7F:9C40", listener, "01", "1000", "4242"), false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t uid = 0;
        EXPECT_EQ(c.found, matchProcNetTcpLine(c.text.c_str(), sampleEnds(), &uid));
        if (c.found) {
            EXPECT_EQ(1000u, uid);
        }
    }

    TcpConnectionEnds v6;
    v6.family = AF_INET6;
    // Setting the last byte alone gives ::1, which relies on a new TcpConnectionEnds having zeroed
    // addresses.
    v6.local[15] = 1;
    v6.peer[15] = 1;
    v6.localPort = 54722;
    v6.peerPort = 40000;
    // An IPv6 address is printed as four 32-bit words, each in host order. The first three are
    // zero, hence 24 zero digits, and the last prints as 01000000 on a little-endian machine.
    std::memcpy(&word, v6.peer + 12, 4);
    std::snprintf(address, sizeof address, "%08X", word);
    const std::string six = std::string("000000000000000000000000") + address;
    uint32_t uid = 0;
    EXPECT_TRUE(
        matchProcNetTcpLine(line(six + ":9C40", six + ":D5C2", "01", "7", "9").c_str(), v6, &uid));
    // The uid 7 and the inode 9 differ, so reading the wrong column would show.
    EXPECT_EQ(7u, uid);
}

}  // namespace

// The listeners' accept policy on connections the test makes itself: the
// loopback address check for both families, the owner check (this user
// accepted, another user refused, a peer whose socket is gone refused), and
// the once-a-second pacing of the refusal lines.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <regex>
#include <string>

#include "host/Listeners.h"
#include "support/loopback.h"
#include "util/util_test_support.h"

namespace {

using utiltest::countOf;

// Standard output of the action without colour escapes.
template <class F>
std::string captureLines(F&& action) {
    static const std::regex colour("\x1b\\[[0-9;]*m");
    return std::regex_replace(utiltest::captureStdout(action), colour, "");
}

// A listening socket on an ephemeral loopback port with its record, as a
// daemon's accept policy sees it (no daemon: it holds no connections).
struct TestListener {
    int fd = -1;
    ListenerRecord record;
    struct sockaddr_storage address {};
    socklen_t length = 0;

    explicit TestListener(int family) {
        fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (family == AF_INET) {
            auto* v4 = reinterpret_cast<struct sockaddr_in*>(&address);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *v4;
        } else {
            auto* v6 = reinterpret_cast<struct sockaddr_in6*>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_loopback;
            length = sizeof *v6;
        }
        EXPECT_EQ(0, bind(fd, reinterpret_cast<struct sockaddr*>(&address), length));
        EXPECT_EQ(0, listen(fd, 8));
        EXPECT_EQ(0, getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length));
        EXPECT_TRUE(initListenerRecord(&record, reinterpret_cast<struct sockaddr*>(&address), 4));
    }
    ~TestListener() { close(fd); }

    // Accepts one connection; its peer address goes to peer.
    int take(struct sockaddr_storage* peer) {
        socklen_t peerLength = sizeof *peer;
        return accept(fd, reinterpret_cast<struct sockaddr*>(peer), &peerLength);
    }
    enum MHD_Result policy(const struct sockaddr_storage& peer, std::string* output) {
        enum MHD_Result verdict = MHD_NO;
        *output = captureLines([&] {
            verdict = apc(&record, reinterpret_cast<const struct sockaddr*>(&peer),
                          sizeof(struct sockaddr_storage));
        });
        return verdict;
    }
};

using testsupport::hasIpv6Loopback;

TEST(AcceptPolicy, OwnConnectionAcceptedAndGonePeerRefused) {
    for (int family : {AF_INET, AF_INET6}) {
        if (family == AF_INET6 && !hasIpv6Loopback()) continue;
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        TestListener listener(family);
        int client = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(0, connect(client, reinterpret_cast<struct sockaddr*>(&listener.address),
                             listener.length));
        struct sockaddr_storage peer {};
        int accepted = listener.take(&peer);
        ASSERT_GE(accepted, 0);
        std::string output;
        EXPECT_EQ(MHD_YES, listener.policy(peer, &output));
        EXPECT_EQ("", output);

        // The client's socket is gone before the check: refused, fail closed.
        struct linger reset {
            1, 0
        };
        setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(client);
        EXPECT_EQ(MHD_NO, listener.policy(peer, &output));
        EXPECT_EQ(1u, countOf(output, "[Warning] Connection refused, peer owner not found: "))
            << output;
        EXPECT_NE(std::string::npos,
                  output.find(std::string(" at ") + listener.record.name + ": no such socket"))
            << output;
        close(accepted);
    }
}

TEST(AcceptPolicy, AnotherUsersConnectionRefusedWithItsUid) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    TestListener listener(AF_INET);
    int gate[2];
    ASSERT_EQ(0, pipe(gate));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(gate[1]);
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<struct sockaddr*>(&listener.address), listener.length) !=
            0) {
            _exit(4);
        }
        char byte;
        while (read(gate[0], &byte, 1) > 0) {
        }
        _exit(0);
    }
    close(gate[0]);
    struct sockaddr_storage peer {};
    int accepted = listener.take(&peer);
    ASSERT_GE(accepted, 0);
    std::string output;
    EXPECT_EQ(MHD_NO, listener.policy(peer, &output));
    EXPECT_NE(
        std::string::npos,
        output.find(std::string("[Warning] Connection of another user refused: uid 65534 at ") +
                    listener.record.name))
        << output;
    close(gate[1]);
    close(accepted);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(AcceptPolicy, ForeignAddressesRefusedBeforeAnyLookup) {
    struct sockaddr_in v4 {};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(54722);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ListenerRecord ipv4;
    ASSERT_TRUE(initListenerRecord(&ipv4, reinterpret_cast<struct sockaddr*>(&v4), 4));
    EXPECT_EQ(ipv4.name, "127.0.0.1:54722");
    struct sockaddr_in6 v6 {};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(54822);
    v6.sin6_addr = in6addr_loopback;
    ListenerRecord ipv6;
    ASSERT_TRUE(initListenerRecord(&ipv6, reinterpret_cast<struct sockaddr*>(&v6), 4));
    EXPECT_EQ(ipv6.name, "[::1]:54822");

    struct sockaddr_in other4 = v4;
    inet_pton(AF_INET, "127.0.0.2", &other4.sin_addr);
    struct sockaddr_in6 other6 = v6;
    inet_pton(AF_INET6, "::2", &other6.sin6_addr);
    const struct {
        ListenerRecord* record;
        const struct sockaddr* peer;
        const char* line;
    } cases[] = {
        {&ipv4, reinterpret_cast<struct sockaddr*>(&other4), "Illegal connection ip: 127.0.0.2"},
        {&ipv6, reinterpret_cast<struct sockaddr*>(&other6), "Illegal connection ip: ::2"},
        {&ipv4, reinterpret_cast<struct sockaddr*>(&v6), "Illegal connection ip: ::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        enum MHD_Result verdict = MHD_YES;
        std::string output = captureLines([&] { verdict = apc(c.record, c.peer, sizeof v6); });
        EXPECT_EQ(MHD_NO, verdict);
        EXPECT_EQ(1u, countOf(output, c.line)) << output;
    }
}

TEST(AcceptPolicy, RefusalLinesAtMostOnceASecond) {
    RefusalPacing pacing;
    const struct {
        int64_t now;
        bool printed;
        unsigned long unreported;
    } steps[] = {
        {5000, true, 0},  // the first refusal is reported at once
        {5001, false, 0}, {5999, false, 0},
        {6000, true, 2},  // a second later, with the two in between
        {6500, false, 0}, {9000, true, 1},
        {9000, false, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.now);
        unsigned long unreported = 99;
        EXPECT_EQ(step.printed, paceRefusalLine(&pacing, step.now, &unreported));
        if (step.printed) {
            EXPECT_EQ(step.unreported, unreported);
        }
    }
}

}  // namespace

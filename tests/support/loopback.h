// Whether this machine has the IPv6 loopback address, for tests that connect
// to ::1 and skip that family where it is missing. Header only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

inline bool hasIpv6Loopback() {
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    struct sockaddr_in6 address {};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool ok =
        fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

}  // namespace testsupport

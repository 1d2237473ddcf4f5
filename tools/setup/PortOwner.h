// PortOwner: which process listens on a loopback port, found the way ss and
// lsof do it: the listening socket's inode in /proc/net/tcp or tcp6, then the
// process whose open files include that socket. Only the user's own
// processes (and, for root, all) can be named. Keeps no state.
#pragma once

#include <cstdint>
#include <string>

struct PortHolder {
    bool listening = false;  // some socket listens there
    int pid = 0;             // 0 when the process cannot be named
    std::string command;     // its name (comm)
    std::string executable;  // its executable, when readable
};

// The listener on port of the loopback address of family (AF_INET or
// AF_INET6); a socket bound to the wildcard address of either family counts,
// since it takes the port from the loopback address too.
PortHolder findPortHolder(int family, uint16_t port);

// The text a person reads: "process 123 (python3)".
std::string describeHolder(const PortHolder& holder);

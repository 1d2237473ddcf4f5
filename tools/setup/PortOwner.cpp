// PortOwner: /proc scan for the process holding a listening socket.
#include "tools/setup/PortOwner.h"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "tools/setup/Files.h"

namespace {

// Finds which process listens on a TCP port of the loopback address by reading /proc, and words
// the result for a person. The kernel's socket tables give the inode of each matching listener,
// and the open files of the running processes are then searched for a link to that inode. A
// listener can therefore be known while its process stays unknown, because other users' open files
// are usually unreadable. No state is kept, and each call reads /proc afresh.
constexpr const char* kListenState = "0A";

// The kernel writes each 32-bit word of the address in host (little-endian)
// order: 127.0.0.1 is 0100007F, ::1 is 00000000000000000000000001000000.
bool isLoopbackOrAny(const std::string& address, int family, bool v6Table) {
    const std::string anyV4 = "00000000";
    const std::string anyV6(32, '0');
    if (!v6Table) return address == anyV4 || (family == AF_INET && address == "0100007F");
    // The IPv6 wildcard counts for AF_INET as well, since such a socket can also accept IPv4
    // connections.
    return address == anyV6 ||
           (family == AF_INET6 && address == "00000000000000000000000001000000");
}

// Inodes of the sockets listening on port in one /proc/net table.
std::vector<std::string> listeningInodes(const char* table, int family, uint16_t port,
                                         bool v6Table) {
    // Stays empty when the table cannot be opened, for instance on a system without IPv6, so that
    // reads as no listener.
    std::vector<std::string> inodes;
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // The inode is the tenth field, so the nine before it are read only to reach it; a shorter
        // line is skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode)) {
            continue;
        }
        std::size_t colon = local.find(':');
        if (colon == std::string::npos || state != kListenState) continue;
        unsigned long localPort = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
        if (localPort != port || !isLoopbackOrAny(local.substr(0, colon), family, v6Table))
            continue;
        inodes.push_back(inode);
    }
    return inodes;
}

std::string firstLine(const std::string& path) {
    std::string text;
    if (!readWholeFile(path, &text)) return "";
    return text.substr(0, text.find('\n'));
}

// The pid of the process with an open file "socket:[inode]", 0 when none of
// the processes we may look into has it.
int processWithSocket(const std::string& inode) {
    const std::string wanted = "socket:[" + inode + "]";
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return 0;
    int found = 0;
    for (struct dirent* entry = readdir(processes); entry != nullptr && found == 0;
         entry = readdir(processes)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        // Only names that are entirely digits are processes; "self" or "net" stop strtol at once
        // and are skipped.
        if (*end != '\0' || pid <= 0) continue;
        const std::string fdFolder = std::string("/proc/") + entry->d_name + "/fd";
        DIR* files = opendir(fdFolder.c_str());
        // Fails for processes we may not inspect and for ones that ended during the scan; the
        // search goes on with the next.
        if (files == nullptr) continue;
        for (struct dirent* fd = readdir(files); fd != nullptr; fd = readdir(files)) {
            char target[64];
            std::string link = fdFolder + "/" + fd->d_name;
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            // readlink adds no terminator, which is why one byte of the buffer was held back.
            target[n] = '\0';
            if (wanted == target) {
                found = static_cast<int>(pid);
                // Leaves only the inner loop, so both folders still get closed; the outer loop
                // then ends because found is set.
                break;
            }
        }
        closedir(files);
    }
    closedir(processes);
    return found;
}

}  // namespace

PortHolder findPortHolder(int family, uint16_t port) {
    PortHolder holder;
    std::vector<std::string> inodes = listeningInodes("/proc/net/tcp", family, port, false);
    for (const std::string& inode : listeningInodes("/proc/net/tcp6", family, port, true))
        inodes.push_back(inode);
    for (const std::string& inode : inodes) {
        // Set before the process lookup, so a port held by a process we cannot see still counts as
        // taken.
        holder.listening = true;
        int pid = processWithSocket(inode);
        // Another matching socket may belong to a visible process, so the search continues; the
        // first one found wins.
        if (pid == 0) continue;
        holder.pid = pid;
        const std::string process = "/proc/" + std::to_string(pid);
        holder.command = firstLine(process + "/comm");
        char executable[4096];
        ssize_t n = readlink((process + "/exe").c_str(), executable, sizeof executable - 1);
        // The link can be unreadable even when the pid is known; executable is then not filled in
        // and describeHolder falls back to the command name.
        if (n > 0) holder.executable.assign(executable, static_cast<std::size_t>(n));
        break;
    }
    return holder;
}

// Meant for a holder with listening set, as pid 0 is worded as another user's process. Otherwise
// the text reads like "process 4321 (/usr/bin/example)".
std::string describeHolder(const PortHolder& holder) {
    if (holder.pid == 0) return "a process of another user";
    return "process " + std::to_string(holder.pid) + " (" +
           (holder.executable.empty() ? holder.command : holder.executable) + ")";
}

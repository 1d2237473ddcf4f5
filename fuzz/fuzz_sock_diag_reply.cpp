// Feeds any bytes to the reader of the kernel's socket-diagnostics answer as
// the reply, with the ends and sequence number the samples ask for: it must
// neither read outside the reply nor report an owner for anything but a live
// entry of exactly those ends.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/PeerOwner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // The ends of a loopback connection from port 40000 to a listener.
    struct sockaddr_in listener {};
    listener.sin_family = AF_INET;
    listener.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listener.sin_port = htons(54722);
    struct sockaddr_in peer = listener;
    peer.sin_port = htons(40000);
    TcpConnectionEnds ends;
    makeConnectionEnds(reinterpret_cast<const struct sockaddr*>(&listener),
                       reinterpret_cast<const struct sockaddr*>(&peer), &ends);
    // A copy of exactly size bytes, so that any read past the end is caught.
    std::vector<unsigned char> reply(data, data + size);
    uint32_t uid = 0xFFFFFFFFu;
    const int found = parseSockDiagReply(reply.data(), reply.size(), ends, 5, &uid);
    if (found != kPeerOwnerFound && found != kPeerOwnerGone && found != kPeerOwnerUnknown)
        std::abort();
    if (found != kPeerOwnerFound && uid != 0xFFFFFFFFu) std::abort();
    return 0;
}

// Feeds any bytes to the reader of the kernel's socket-diagnostics answer as
// the reply, with the ends and sequence number the samples ask for: it must
// neither read outside the reply nor report an owner for anything but a live
// entry of exactly those ends.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/PeerOwner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    TcpConnectionEnds ends;
    ends.family = AF_INET;
    const unsigned char loopback[4] = {127, 0, 0, 1};
    std::memcpy(ends.local, loopback, 4);
    std::memcpy(ends.peer, loopback, 4);
    ends.localPort = 54722;
    ends.peerPort = 40000;
    // A copy of exactly size bytes, so that any read past the end is caught.
    std::vector<unsigned char> reply(data, data + size);
    uint32_t uid = 0xFFFFFFFFu;
    const int found = parseSockDiagReply(reply.data(), reply.size(), ends, 5, &uid);
    if (found != kPeerOwnerFound && found != kPeerOwnerGone && found != kPeerOwnerUnknown) std::abort();
    if (found != kPeerOwnerFound && uid != 0xFFFFFFFFu) std::abort();
    return 0;
}

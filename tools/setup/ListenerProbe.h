// ListenerProbe: talks to one of the service's listeners as a page would:
// TCP to the loopback address, TLS verified against the local CA alone (and
// the address's name in the certificate), then an echo that opens a session
// on an installed adapter and a close that releases it again (without an
// adapter, a close without a session, which the service answers without
// loading anything). Keeps no state; single-threaded callers.
#pragma once

#include <cstdint>
#include <string>

enum class ListenerState {
    Answered,      // TLS verified and the service answered
    NotListening,  // connection refused
    TlsFailed,     // handshake failed or the certificate did not verify
    NoAnswer,      // TLS worked, but no answer of this service came back
};

struct ListenerResult {
    ListenerState state = ListenerState::NotListening;
    std::string detail;
};

// family AF_INET (127.0.0.1) or AF_INET6 (::1). pathId: the path-table row to
// echo with, "" for none.
ListenerResult probeListener(int family, uint16_t port, const std::string& caPath,
                             const std::string& pathId);

// True when this machine has an IPv6 loopback address.
bool hasIpv6Loopback();

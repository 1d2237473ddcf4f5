// WebOrigin: the form of a web origin (contract in frontend/WebOrigin.h).
#include "frontend/WebOrigin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstring>
#include <string>
#include <string_view>

namespace {

// Plain ASCII ranges keep the locale out of it, so the bytes of a non-ASCII UTF-8 letter are
// refused.
bool isLabelCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

bool isHostName(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    std::size_t labelLength = 0;
    for (char c : host) {
        // A dot must close a non-empty label, which refuses ".a" and "a..b"; the count then
        // restarts for the next label.
        if (c == '.') {
            if (labelLength == 0) return false;
            labelLength = 0;
        } else if (isLabelCharacter(c) && ++labelLength <= 63) {
            continue;
        } else {
            return false;
        }
    }
    // The last label has no dot to close it, so "a." ends here with a count of 0 and is refused.
    return labelLength > 0;
}

// "[" IPv6 address "]", the address as the system's parser reads it.
bool isBracketedIpv6(std::string_view host) {
    if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
    // inet_pton needs a terminated string, which a view into the longer origin is not.
    const std::string address(host.substr(1, host.size() - 2));
    struct in6_addr parsed;
    return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

bool isPort(std::string_view port) {
    // Five digits cap the value at 99999, so the sum cannot overflow; "00080" passes as 80,
    // "000080" does not.
    if (port.empty() || port.size() > 5) return false;
    unsigned long value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

}  // namespace

bool isWebOrigin(const char* text) {
    if (text == nullptr) return false;
    std::string_view rest(text);
    std::size_t schemeLength = 0;
    if (rest.size() >= 7 && strncasecmp(text, "http://", 7) == 0) {
        schemeLength = 7;
    } else if (rest.size() >= 8 && strncasecmp(text, "https://", 8) == 0) {
        schemeLength = 8;
    } else {
        return false;
    }
    rest.remove_prefix(schemeLength);
    // The port follows the last ":" after a bracketed address, else the first.
    const std::size_t bracket = rest.rfind(']');
    const std::size_t colon = rest.find(':', bracket == std::string_view::npos ? 0 : bracket);
    // Without a colon the host is all of the rest, so a trailing "/" or path fails the host check.
    // For "[::1]:8080" the search starts at the bracket, giving "[::1]" and "8080".
    const std::string_view host = rest.substr(0, colon);
    if (colon != std::string_view::npos && !isPort(rest.substr(colon + 1))) return false;
    return isHostName(host) || isBracketedIpv6(host);
}

// Feeds a domain list and an origin, split at the first NUL or line feed, to
// the allow-list check as the value store runs it, and stops at once when its
// verdict differs from that of the regular expressions the entries used to
// run as. The same two texts are also compared as one host pattern and a host.
#include <cstddef>
#include <cstdint>
#include <string>

#include "value/HostPattern.h"
#include "value/checkURL.h"

// fuzz/checkurl_reference.cpp
bool referenceVerdict(const std::string& list, const std::string& origin);
bool referencePatternMatches(const std::string& pattern, const std::string& host);

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Patterns with few wildcards over short hosts: the reference tries every
// split of the host, so longer ones would only slow the search down.
bool smallEnoughForTheReference(const std::string& pattern, const std::string& host) {
    std::size_t stars = 0;
    for (char c : pattern) stars += c == '*';
    return stars <= 3 && pattern.size() <= 96 && host.size() <= 96;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find_first_of(std::string("\0\n", 2));
    const std::string list = input.substr(0, split);
    // Text after a NUL inside the origin is cut off, as it would be in a C string.
    std::string origin = split == std::string::npos ? std::string() : input.substr(split + 1);
    origin = origin.substr(0, origin.find('\0'));

    bool verdict = false;
    {
        Quillmark::MutexLock hold(&valueLock);
        setUnlockURL(list.c_str());
        unlock(origin.c_str());
        verdict = isUrlUnlock();
        freeCheckURL();
    }
    if (verdict != referenceVerdict(list, origin)) __builtin_trap();

    // Hosts hold no white space; "*" would not span it.
    std::string host;
    for (char c : origin) {
        if (!isBlank(c)) host += c;
    }
    if (smallEnoughForTheReference(list, host) &&
        matchHostPattern(list, host) != referencePatternMatches(list, host)) {
        __builtin_trap();
    }
    return 0;
}

// Feeds a domain list and an origin, split at the first NUL or line feed, to
// the allow-list check as the value store runs it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "value/checkURL.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find_first_of(std::string("\0\n", 2));
    const std::string list = input.substr(0, split);
    // Text after a NUL inside the origin is cut off, as it would be in a C string.
    const std::string origin = split == std::string::npos ? std::string() : input.substr(split + 1);

    Quillmark::MutexLock hold(&valueLock);
    setUnlockURL(list.c_str());
    unlock(origin.c_str());
    (void)isUrlUnlock();
    freeCheckURL();
    return 0;
}

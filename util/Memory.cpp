// Memory: the wipe and the bounded copy (contracts in util/Memory.h).
#include "util/Memory.h"

#include <cassert>
#include <cstring>

// Calling memset through a volatile pointer keeps the compiler from proving
// the store dead and dropping it.
static void* (*const volatile wipeMemset)(void*, int, std::size_t) = std::memset;

void secureWipe(void* data, std::size_t n) {
    if (data == nullptr || n == 0) return;
    wipeMemset(data, 0, n);
}

void wipeAndFree(char* text) {
    if (text == nullptr) return;
    secureWipe(text, std::strlen(text));
    std::free(text);
}

void wipeBytesAndFree(void* bytes, std::size_t length) {
    if (bytes == nullptr) return;
    secureWipe(bytes, length);
    std::free(bytes);
}

char* copyBytes(const char* bytes, std::size_t length) {
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) return nullptr;
    if (length > 0) std::memcpy(copy, bytes, length);
    copy[length] = '\0';
    return copy;
}

void ArrayCopy(char* buffer, std::size_t size, const char* text) {
    if (buffer == nullptr || size == 0 || text == nullptr) return;
    const std::size_t length = strnlen(text, size - 1);
    assert(length < size);
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
}

void ArrayCopyFree(char* buffer, std::size_t size, char* text) {
    ArrayCopy(buffer, size, text);
    wipeAndFree(text);
}

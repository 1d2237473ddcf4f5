// Memory: owning handles for heap blocks from the system allocator, the wipe
// the compiler cannot drop, and the bounded copy into a fixed buffer.
// The lowest helpers of the service: no state, no console, no reports; any
// thread may call.
//
// Ownership rule of the whole service: every function that returns a char*
// returns a NUL-terminated heap text that the caller owns and releases with
// free(); hold it in a Quillmark::c_unique handle (or a WipedText when it may
// be a secret). No function takes ownership of an argument unless its name
// says Free.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

// Overwrites n bytes with zeros in a way the compiler cannot drop.
void secureWipe(void* data, std::size_t n);

// Wipes a heap text over its length and frees it; null is ignored.
void wipeAndFree(char* text);
// Wipes length bytes of a heap block and frees it; null is ignored.
void wipeBytesAndFree(void* bytes, std::size_t length);

// A malloc copy of length bytes with one NUL after them, or null (without a
// report: the caller says where it failed).
char* copyBytes(const char* bytes, std::size_t length);

// Copies text into a buffer of size bytes: at most size - 1 characters and
// always a terminating NUL. Nothing happens for a null text or buffer.
void ArrayCopy(char* buffer, std::size_t size, const char* text);
// ArrayCopy, then wipes and frees the text.
void ArrayCopyFree(char* buffer, std::size_t size, char* text);

namespace Quillmark {

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

// A heap block from the system allocator with exactly one owner.
template <class T>
using c_unique = std::unique_ptr<T, FreeDeleter>;

template <class T>
c_unique<T> to_c_unique(T* pointer) noexcept {
    return c_unique<T>(pointer);
}

// count x sizeof(T) bytes from malloc (not zero-filled); empty on failure.
template <class T>
c_unique<T> make_c_unique(std::size_t count) noexcept {
    return c_unique<T>(static_cast<T*>(std::malloc(count * sizeof(T))));
}

template <class T>
c_unique<T> c_nullptr() noexcept {
    return c_unique<T>(nullptr);
}

struct WipeFreeDeleter {
    void operator()(char* text) const noexcept { wipeAndFree(text); }
};

// A heap text that may hold a secret (a key, a shared secret, a decrypted
// value): wiped over its length before it is freed.
using WipedText = std::unique_ptr<char, WipeFreeDeleter>;

}  // namespace Quillmark

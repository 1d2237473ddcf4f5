// Memory: owning handles for heap blocks from the system allocator, the wipe
// the compiler cannot drop, and the bounded copy into a fixed buffer.
// The lowest helpers of the service: no state, no console, no reports; any
// thread may call.
//
// Ownership rule of the whole service: every function that returns a char*
// returns a NUL-terminated heap text that the caller owns and releases with
// free(); hold it in a Quillmark::c_unique handle (or a WipedText when it may
// be a secret). No function takes ownership of an argument unless its name
// says Free. Texts that hold a secret and need no C form are a
// Quillmark::SecretString.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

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

// The allocator of SecretString: every block is wiped before it goes back to
// the heap, so a string that grows leaves no copy of its old content behind.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
    void deallocate(T* block, std::size_t count) noexcept {
        secureWipe(block, count * sizeof(T));
        std::allocator<T>().deallocate(block, count);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const WipingAllocator<U>&) const noexcept {
        return false;
    }
};

using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// A text that holds a secret (a key, a decrypted value). Its blocks are wiped
// when they are released (WipingAllocator). A short text would sit in the
// string's own inline buffer, which no allocator sees: every SecretString
// therefore starts on the heap (capacity past the inline buffer), and its
// destructor wipes whatever buffer it holds last. Texts made from it by
// operators of the base (substr, +) are plain strings of that type and get
// neither guarantee: build secrets in place.
class SecretString : public WipingString {
public:
    SecretString() { reserve(kHeapCapacity); }
    explicit SecretString(std::string_view text) {
        reserve(text.size() > kHeapCapacity ? text.size() : kHeapCapacity);
        append(text.data(), text.size());
    }
    SecretString(const SecretString& other) : SecretString(std::string_view(other)) {}
    // The moved-from string is left empty and may be back in its inline
    // buffer: give it no new secret.
    SecretString(SecretString&& other) noexcept : WipingString(std::move(other)) {}
    SecretString& operator=(const SecretString& other) {
        if (this != &other) assign(other.data(), other.size());
        return *this;
    }
    SecretString& operator=(SecretString&& other) noexcept {
        WipingString::operator=(std::move(other));
        return *this;
    }
    ~SecretString() { secureWipe(data(), capacity()); }

private:
    // Past any inline buffer of the standard library's strings (15 or 22
    // characters).
    static constexpr std::size_t kHeapCapacity = 32;
};

}  // namespace Quillmark

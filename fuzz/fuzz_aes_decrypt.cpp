// Fuzz target: AES256_Decrypt_CBC on arbitrary bytes. The first 32 bytes are
// the key and the next 16 the vector when the input is that long (zeros
// otherwise); the rest is the cipher text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/AES.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    unsigned char key[32] = {};
    unsigned char iv[16] = {};
    const size_t keyBytes = size < sizeof key ? size : sizeof key;
    std::memcpy(key, data, keyBytes);
    const size_t ivBytes = size - keyBytes < sizeof iv ? size - keyBytes : sizeof iv;
    std::memcpy(iv, data + keyBytes, ivBytes);
    const size_t offset = keyBytes + ivBytes;

    // An exact-size copy so that any read past the cipher text is caught.
    std::vector<unsigned char> cipher(data + offset, data + size);
    int length = 0;
    char* plain = AES256_Decrypt_CBC(cipher.data(), cipher.size(), key, iv, length);
    std::free(plain);
    return 0;
}

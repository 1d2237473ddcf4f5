// Fuzz target: AES256_Decrypt_CBC on arbitrary bytes. The first 32 bytes are
// the key and the next 16 the vector when the input is that long (zeros
// otherwise); the rest is the cipher text. Decrypted on the table path and,
// where the processor has the AES instructions, again on the hardware path:
// both must give the same result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "crypto/AES.h"
#include "crypto/AesHardware.h"

namespace {

struct Result {
    std::optional<Quillmark::SecretString> text;
    int length;
};

Result decryptOn(SK_AesPath path, const std::vector<unsigned char>& cipher,
                 const unsigned char* key, const unsigned char* iv) {
    SK_SelectAesPath(path);
    Result result{std::nullopt, 0};
    result.text = AES256_Decrypt_CBC(cipher.data(), cipher.size(), key, iv, result.length);
    return result;
}

bool same(const Result& a, const Result& b) {
    if (!a.text || !b.text) return !a.text && !b.text;
    return a.length == b.length && *a.text == *b.text;
}

}  // namespace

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
    const Result table = decryptOn(SK_AesPath::Table, cipher, key, iv);
    if (SK_AesHardwareAvailable()) {
        const Result hardware = decryptOn(SK_AesPath::Hardware, cipher, key, iv);
        if (!same(table, hardware)) std::abort();
    }
    return 0;
}

// AES: AES-256-CBC text helpers over the cipher engine (crypto/Cipher.h).
//
// Encrypted form: "QuillmarkAESCBC" + text + NUL, PKCS#7 padded, AES-256-CBC
// under a caller-supplied 32-byte key and 16-byte vector, raw bytes. Keeps no
// state: each call has its own cipher context and heap blocks, so any thread
// may call. Plaintext blocks and cipher contexts are overwritten before they
// are released.
#include "crypto/AES.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/Cipher.h"
#include "util/Console.h"
#include "util/Memory.h"
#include "util/Random.h"

namespace {

constexpr const char* kUnit = "AES";
constexpr char kMarker[] = "QuillmarkAESCBC";
constexpr std::size_t kMarkerLength = sizeof kMarker - 1;
constexpr uint64_t kKeyLength = 32;
constexpr std::size_t kBlock = 16;

void reportEngineError(int code, int line) {
    char text[128];
    std::snprintf(text, sizeof text, "Error code %d = 0x%X at %d line in %s", code,
                  static_cast<unsigned>(code), line, kUnit);
    printfColorWarningLine("", text);
}

// The null checks both helpers make, with their reports.
bool argumentsGiven(const void* text, const unsigned char* key, const unsigned char* iv, int line) {
    if (text == nullptr) {
        reportNullParameter("inputText", kUnit, line);
        return false;
    }
    if (key == nullptr) {
        reportNullParameter("inputKey", kUnit, line);
        return false;
    }
    if (iv == nullptr) {
        reportNullParameter("inputIV", kUnit, line);
        return false;
    }
    return true;
}

// The engine's entry points of one direction.
struct Direction {
    int (*init)(SK_CipherContext*, uint64_t, const unsigned char*, uint64_t);
    int (*update)(SK_CipherContext*, const unsigned char*, uint64_t, unsigned char*, uint64_t*);
    int (*final)(SK_CipherContext*, unsigned char*, uint64_t*);
};
constexpr Direction kEncrypt{SK_EncryptInit, SK_EncryptUpdate, SK_EncryptFinal};
constexpr Direction kDecrypt{SK_DecryptInit, SK_DecryptUpdate, SK_DecryptFinal};

// One whole AES-256-CBC-PAD message through the engine: Init, the vector,
// one Update with all of the input, Final. Writes at most outputSize bytes and
// stores how many in *produced. On failure reports the engine's code with the
// line of the step that failed and returns false. The context (key schedule
// included) is wiped on every path.
bool runCbc(const Direction& direction, const unsigned char* key, const unsigned char* iv,
            const unsigned char* input, uint64_t inputLength, unsigned char* output,
            uint64_t outputSize, uint64_t* produced) {
    SK_CipherContext context{};
    uint64_t updateLength = outputSize;
    uint64_t finalLength = 0;
    int code = direction.init(&context, SK_CKM_AES_CBC_PAD, key, kKeyLength);
    int failedLine = __LINE__;
    if (code == SK_CKR_OK) {
        std::memcpy(context.chainValue, iv, kBlock);
        code = direction.update(&context, input, inputLength, output, &updateLength);
        failedLine = __LINE__;
    }
    if (code == SK_CKR_OK) {
        finalLength = outputSize - updateLength;
        code = direction.final(&context, output + updateLength, &finalLength);
        failedLine = __LINE__;
    }
    secureWipe(&context, sizeof context);
    if (code != SK_CKR_OK) {
        reportEngineError(code, failedLine);
        return false;
    }
    assert(updateLength + finalLength <= outputSize);
    *produced = updateLength + finalLength;
    return true;
}

// Overwrites a released plaintext block with random bytes, or zeros when the
// random source fails, so that the heap keeps nothing of the text.
void scrub(void* block, std::size_t size) {
    if (!getSecureRandom(block, size)) secureWipe(block, size);
}

}  // namespace

unsigned char* AES256_Encrypt_CBC(const char* text, const unsigned char* key,
                                  const unsigned char* iv, uint64_t* length) {
    if (!argumentsGiven(text, key, iv, __LINE__)) return nullptr;

    // Marker, text and its NUL are all encrypted.
    const std::size_t plainLength = std::strlen(text) + kMarkerLength + 1;
    auto plain = Quillmark::make_c_unique<char>(plainLength);
    if (!plain) {
        reportMemoryFail(kUnit, __LINE__);
        return nullptr;
    }
    std::snprintf(plain.get(), plainLength, "%s%s", kMarker, text);

    const std::size_t cipherSize = (plainLength / kBlock + 1) * kBlock;
    auto cipher = Quillmark::make_c_unique<unsigned char>(cipherSize);
    if (!cipher) {
        secureWipe(plain.get(), plainLength);
        reportMemoryFail(kUnit, __LINE__);
        return nullptr;
    }
    uint64_t produced = 0;
    const bool ok = runCbc(kEncrypt, key, iv, reinterpret_cast<const unsigned char*>(plain.get()),
                           plainLength, cipher.get(), cipherSize, &produced);
    secureWipe(plain.get(), plainLength);
    if (!ok) return nullptr;
    if (length != nullptr) *length = produced;
    return cipher.release();
}

char* AES256_Decrypt_CBC(const unsigned char* cipher, uint64_t cipherLength,
                         const unsigned char* key, const unsigned char* iv, int& length) {
    if (!argumentsGiven(cipher, key, iv, __LINE__)) return nullptr;

    // One spare byte keeps the result NUL-terminated even for a foreign
    // plaintext that has no NUL of its own.
    const std::size_t outputSize = static_cast<std::size_t>(cipherLength) + 1;
    auto plain = Quillmark::to_c_unique(static_cast<char*>(std::calloc(outputSize, 1)));
    if (!plain) {
        reportMemoryFail(kUnit, __LINE__);
        return nullptr;
    }
    unsigned char* out = reinterpret_cast<unsigned char*>(plain.get());

    uint64_t produced = 0;
    if (!runCbc(kDecrypt, key, iv, cipher, cipherLength, out, outputSize, &produced)) {
        // Whatever was decrypted before the failure is still plaintext.
        secureWipe(out, outputSize);
        return nullptr;
    }
    length = static_cast<int>(produced);
    // The last block was decrypted whole: clear its padding so the text ends
    // at the produced length.
    std::memset(out + produced, 0, outputSize - produced);

    if (produced < kMarkerLength || std::memcmp(out, kMarker, kMarkerLength) != 0) {
        return plain.release();
    }
    printfColorLine("AES: ", "Remove prefix");
    const char* body = plain.get() + kMarkerLength;
    const std::size_t bodySize = std::strlen(body) + 1;
    auto stripped = Quillmark::make_c_unique<char>(bodySize);
    if (!stripped) {
        scrub(out, outputSize);
        reportMemoryFail(kUnit, __LINE__);
        return nullptr;
    }
    std::memcpy(stripped.get(), body, bodySize);
    scrub(out, outputSize);
    return stripped.release();
}

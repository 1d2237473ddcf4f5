// AES: AES-256-CBC text helpers over the cipher engine (crypto/Cipher.h).
//
// Encrypted form: "QuillmarkAESCBC" + text + NUL, PKCS#7 padded, AES-256-CBC
// under a caller-supplied 32-byte key and 16-byte vector, raw bytes. Keeps no
// state: each call has its own cipher context and heap blocks, so any thread
// may call. Plaintext blocks and cipher contexts are overwritten before they
// are released.
#include "crypto/AES.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/Cipher.h"
#include "util/Tool.h"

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

// Overwrites a released plaintext block with random bytes, or zeros when the
// random source fails, so that the heap keeps nothing of the text.
void scrub(void* block, std::size_t size) {
    if (!getSecureRandom(block, size)) secureWipe(block, size);
}

}  // namespace

unsigned char* AES256_Encrypt_CBC(const char* text, const unsigned char* key,
                                  const unsigned char* iv, uint64_t* length) {
    if (text == nullptr) {
        reportNullParameter("inputText", kUnit, __LINE__);
        return nullptr;
    }
    if (key == nullptr) {
        reportNullParameter("inputKey", kUnit, __LINE__);
        return nullptr;
    }
    if (iv == nullptr) {
        reportNullParameter("inputIV", kUnit, __LINE__);
        return nullptr;
    }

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

    SK_CipherContext context{};
    uint64_t updateLength = cipherSize;
    uint64_t finalLength = 0;
    int code = SK_EncryptInit(&context, SK_CKM_AES_CBC_PAD, key, kKeyLength);
    int failedLine = __LINE__;
    if (code == SK_CKR_OK) {
        std::memcpy(context.chainValue, iv, kBlock);
        code = SK_EncryptUpdate(&context, reinterpret_cast<const unsigned char*>(plain.get()),
                                plainLength, cipher.get(), &updateLength);
        failedLine = __LINE__;
    }
    if (code == SK_CKR_OK) {
        finalLength = cipherSize - updateLength;
        code = SK_EncryptFinal(&context, cipher.get() + updateLength, &finalLength);
        failedLine = __LINE__;
    }
    secureWipe(&context, sizeof context);
    secureWipe(plain.get(), plainLength);
    if (code != SK_CKR_OK) {
        reportEngineError(code, failedLine);
        return nullptr;
    }
    if (length != nullptr) *length = updateLength + finalLength;
    return cipher.release();
}

char* AES256_Decrypt_CBC(const unsigned char* cipher, uint64_t cipherLength,
                         const unsigned char* key, const unsigned char* iv, int& length) {
    if (cipher == nullptr) {
        reportNullParameter("inputText", kUnit, __LINE__);
        return nullptr;
    }
    if (key == nullptr) {
        reportNullParameter("inputKey", kUnit, __LINE__);
        return nullptr;
    }
    if (iv == nullptr) {
        reportNullParameter("inputIV", kUnit, __LINE__);
        return nullptr;
    }

    // One spare byte keeps the result NUL-terminated even for a foreign
    // plaintext that has no NUL of its own.
    const std::size_t outputSize = static_cast<std::size_t>(cipherLength) + 1;
    auto plain = Quillmark::to_c_unique(static_cast<char*>(std::calloc(outputSize, 1)));
    if (!plain) {
        reportMemoryFail(kUnit, __LINE__);
        return nullptr;
    }
    unsigned char* out = reinterpret_cast<unsigned char*>(plain.get());

    SK_CipherContext context{};
    uint64_t updateLength = outputSize;
    uint64_t finalLength = 0;
    int code = SK_DecryptInit(&context, SK_CKM_AES_CBC_PAD, key, kKeyLength);
    int failedLine = __LINE__;
    if (code == SK_CKR_OK) {
        std::memcpy(context.chainValue, iv, kBlock);
        code = SK_DecryptUpdate(&context, cipher, cipherLength, out, &updateLength);
        failedLine = __LINE__;
    }
    if (code == SK_CKR_OK) {
        finalLength = outputSize - updateLength;
        code = SK_DecryptFinal(&context, out + updateLength, &finalLength);
        failedLine = __LINE__;
    }
    secureWipe(&context, sizeof context);
    if (code != SK_CKR_OK) {
        // Whatever was decrypted before the failure is still plaintext.
        secureWipe(out, outputSize);
        reportEngineError(code, failedLine);
        return nullptr;
    }
    const uint64_t produced = updateLength + finalLength;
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

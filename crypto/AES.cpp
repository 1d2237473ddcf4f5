// AES: AES-256-CBC text helpers over the cipher engine (crypto/Cipher.h).
//
// Encrypted form: "QuillmarkAESCBC" + text + NUL, PKCS#7 padded, AES-256-CBC
// under a caller-supplied 32-byte key and 16-byte vector, raw bytes. Keeps no
// state: each call has its own cipher context and heap blocks, so any thread
// may call. Plaintexts are held in SecretStrings and cipher contexts are
// wiped, so neither is left on the heap.
#include "crypto/AES.h"

#include <cassert>
#include <cstdio>
#include <cstring>

#include "crypto/Cipher.h"
#include "util/Console.h"
#include "util/Memory.h"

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

// The key checks both helpers make, with their reports.
bool keysGiven(const unsigned char* key, const unsigned char* iv, int line) {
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

}  // namespace

std::optional<std::string> AES256_Encrypt_CBC(std::string_view text, const unsigned char* key,
                                              const unsigned char* iv) {
    if (!keysGiven(key, iv, __LINE__)) return std::nullopt;
    text = text.substr(0, text.find('\0'));

    // Marker, text and its NUL are all encrypted.
    Quillmark::SecretString plain(kMarker);
    plain.append(text.data(), text.size());
    plain.push_back('\0');

    std::string cipher((plain.size() / kBlock + 1) * kBlock, '\0');
    uint64_t produced = 0;
    if (!runCbc(kEncrypt, key, iv, reinterpret_cast<const unsigned char*>(plain.data()),
                plain.size(), reinterpret_cast<unsigned char*>(&cipher[0]), cipher.size(),
                &produced)) {
        return std::nullopt;
    }
    cipher.resize(static_cast<std::size_t>(produced));
    return cipher;
}

std::optional<Quillmark::SecretString> AES256_Decrypt_CBC(const unsigned char* cipher,
                                                          uint64_t cipherLength,
                                                          const unsigned char* key,
                                                          const unsigned char* iv, int& length) {
    if (cipher == nullptr) {
        reportNullParameter("inputText", kUnit, __LINE__);
        return std::nullopt;
    }
    if (!keysGiven(key, iv, __LINE__)) return std::nullopt;

    // Decrypted in place in a secret, so that every byte of plaintext is
    // wiped when it is released, on the failure paths too.
    Quillmark::SecretString plain;
    plain.resize(static_cast<std::size_t>(cipherLength));
    uint64_t produced = 0;
    if (!runCbc(kDecrypt, key, iv, cipher, cipherLength,
                reinterpret_cast<unsigned char*>(&plain[0]), plain.size(), &produced)) {
        return std::nullopt;
    }
    length = static_cast<int>(produced);
    // The text ends at the produced length or at its first NUL, whichever
    // comes first: the padding of the last block is no part of it.
    plain.resize(static_cast<std::size_t>(produced));
    plain.resize(std::strlen(plain.c_str()));

    if (plain.compare(0, kMarkerLength, kMarker) != 0) return plain;
    printfColorLine("AES: ", "Remove prefix");
    plain.erase(0, kMarkerLength);
    return plain;
}

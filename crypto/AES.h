// AES: AES-256-CBC text helpers over the cipher engine (crypto/Cipher.h).
// The encrypted form is "QuillmarkAESCBC" + text + NUL, PKCS#7 padded.
// Keeps no state; any thread may call.
#pragma once

#include <cstdint>

// Cipher bytes (caller frees) or null; *length receives their count.
unsigned char* AES256_Encrypt_CBC(const char* text, const unsigned char* key,
                                  const unsigned char* iv, uint64_t* length);
// NUL-terminated plaintext without its marker (caller frees) or null; length
// receives the number of plaintext bytes the engine produced.
char* AES256_Decrypt_CBC(const unsigned char* cipher, uint64_t cipherLength,
                         const unsigned char* key, const unsigned char* iv, int& length);

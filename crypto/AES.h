// AES: AES-256-CBC text helpers over the cipher engine (crypto/Cipher.h).
// The encrypted form is "QuillmarkAESCBC" + text + NUL, PKCS#7 padded.
// Keeps no state; any thread may call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/Memory.h"

// The cipher bytes of text (up to its first NUL), or nothing when a key is
// missing or the engine fails (with the report).
std::optional<std::string> AES256_Encrypt_CBC(std::string_view text, const unsigned char* key,
                                              const unsigned char* iv);
// The plaintext without its marker, up to its first NUL, or nothing when an
// argument is missing or the engine fails (with the report); length receives
// the number of plaintext bytes the engine produced.
std::optional<Quillmark::SecretString> AES256_Decrypt_CBC(const unsigned char* cipher,
                                                          uint64_t cipherLength,
                                                          const unsigned char* key,
                                                          const unsigned char* iv, int& length);

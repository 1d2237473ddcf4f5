// Cipher: the service's symmetric cipher engine. DES and triple DES (keying
// options 1 and 2), AES-128/192/256 in ECB and CBC mode with or without
// PKCS#7 padding, and RC4, behind a streaming Init / Update / Final interface
// that takes PKCS#11 mechanism numbers and returns PKCS#11 result codes.
//
// State: none of its own. Everything lives in an SK_CipherContext that the
// caller owns (usually on its stack, zero-filled before Init); the constant
// tables are read-only. The engine never allocates. Different threads may use
// different contexts at once; one context belongs to one thread at a time.
// AES runs on the processor's AES instructions or on tables, a process-wide
// choice kept by crypto/AesHardware.h that changes no byte of any result.
//
// Calling order for one message: Init, then for CBC mechanisms the
// initialisation vector into chainValue, any number of Updates, one Final.
// A successful Final wipes the context; after an error it is left as it was
// and the caller zero-fills or drops it.
//
// Output lengths are in/out: on entry the space at the output, on return the
// bytes written or needed. An Update or Final with no output location is a
// size query (needed length stored, result 0); too little space stores the
// needed length, returns SK_CKR_BUFFER_TOO_SMALL and leaves the context as it
// was, so the same call can be repeated with a larger buffer.
#pragma once

#include <cstdint>

// Mechanism numbers.
constexpr uint64_t SK_CKM_RC4 = 0x111;
constexpr uint64_t SK_CKM_DES_ECB = 0x121;
constexpr uint64_t SK_CKM_DES_CBC = 0x122;
constexpr uint64_t SK_CKM_DES_CBC_PAD = 0x125;
constexpr uint64_t SK_CKM_DES3_ECB = 0x132;
constexpr uint64_t SK_CKM_DES3_CBC = 0x133;
constexpr uint64_t SK_CKM_DES3_CBC_PAD = 0x136;
constexpr uint64_t SK_CKM_AES_ECB = 0x1081;
constexpr uint64_t SK_CKM_AES_CBC = 0x1082;
constexpr uint64_t SK_CKM_AES_CBC_PAD = 0x1085;

// Result codes.
constexpr int SK_CKR_OK = 0;
constexpr int SK_CKR_ARGUMENTS_BAD = 7;
constexpr int SK_CKR_DATA_INVALID = 32;
constexpr int SK_CKR_DATA_LEN_RANGE = 33;
constexpr int SK_CKR_ENCRYPTED_DATA_INVALID = 64;
constexpr int SK_CKR_ENCRYPTED_DATA_LEN_RANGE = 65;
constexpr int SK_CKR_KEY_SIZE_RANGE = 98;
constexpr int SK_CKR_MECHANISM_INVALID = 112;
constexpr int SK_CKR_OPERATION_NOT_INITIALIZED = 145;
constexpr int SK_CKR_BUFFER_TOO_SMALL = 336;

// Expanded key material of one context.
//  DES family: three sub-key schedules (K1, K2, K3) of 16 rounds x 2 words,
//    each in the encryption or decryption form the direction needs.
//  AES: up to 60 round-key words; a word holds one column with its first
//    byte in the low-order bits.
//  RC4: the 256-byte permutation, then the indices i and j.
union SK_KeySchedule {
    uint32_t words[96];
    uint8_t bytes[384];
};

struct SK_CipherContext {
    uint64_t mechanism;  // as given to Init; 0 when Init refused it
    SK_KeySchedule keySchedule;
    uint64_t keyInfo;      // DES: 32/64/96; AES: round-key words 44/52/60; RC4: 65
    uint8_t pending[16];   // input not yet processed (or the held-back last block)
    uint64_t blockLength;  // 1 RC4, 8 DES family, 16 AES; 0 = not initialised
    uint64_t pendingLength;
    uint64_t holdLastBlock;  // 1 when decrypting a padded mechanism
    uint8_t chainValue[16];  // CBC chaining value; the caller writes the IV here after Init
};

int SK_EncryptInit(SK_CipherContext* context, uint64_t mechanism, const unsigned char* key,
                   uint64_t keyLength);
int SK_EncryptUpdate(SK_CipherContext* context, const unsigned char* input, uint64_t inputLength,
                     unsigned char* output, uint64_t* outputLength);
int SK_EncryptFinal(SK_CipherContext* context, unsigned char* output, uint64_t* outputLength);

int SK_DecryptInit(SK_CipherContext* context, uint64_t mechanism, const unsigned char* key,
                   uint64_t keyLength);
int SK_DecryptUpdate(SK_CipherContext* context, const unsigned char* input, uint64_t inputLength,
                     unsigned char* output, uint64_t* outputLength);
// Padded mechanisms: checks and strips the PKCS#7 padding of the held-back
// block. The whole block is decrypted into the output (which must hold one
// block); only the first *outputLength bytes are plaintext.
int SK_DecryptFinal(SK_CipherContext* context, unsigned char* output, uint64_t* outputLength);

// One block in the context's mode (ECB, or CBC through chainValue).
void SK_EncryptBlock(SK_CipherContext* context, const unsigned char* input, unsigned char* output);
void SK_DecryptBlock(SK_CipherContext* context, const unsigned char* input, unsigned char* output);
// RC4: output = input XOR keystream, advancing the context; both directions.
void SK_EncryptStream(SK_CipherContext* context, const unsigned char* input, uint64_t length,
                      unsigned char* output);

// CipherContext: the layout of one cipher engine context (crypto/Cipher.h),
// on its own so that the AES instruction path (crypto/AesHardware.cpp) reads
// the key schedule without depending on the engine that calls it. Header
// only; no state.
#pragma once

#include <cstdint>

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
    uint64_t mechanism;          // as given to Init; 0 when Init refused it
    SK_KeySchedule keySchedule;
    uint64_t keyInfo;            // DES: 32/64/96; AES: round-key words 44/52/60; RC4: 65
    uint8_t pending[16];         // input not yet processed (or the held-back last block)
    uint64_t blockLength;        // 1 RC4, 8 DES family, 16 AES; 0 = not initialised
    uint64_t pendingLength;
    uint64_t holdLastBlock;      // 1 when decrypting a padded mechanism
    uint8_t chainValue[16];      // CBC chaining value; the caller writes the IV here after Init
};

// Cipher: block cipher engine (see Cipher.h for the calling rules).
//
// Owns only read-only tables: the mechanism table, the DES tables (FIPS 46-3,
// written out, with the combined S-box/P tables derived at compile time) and
// the AES tables (FIPS-197, derived at compile time from the field
// arithmetic). No mutable process-wide state, no heap: the caller's context
// holds everything. The AES rows run either on these tables or on the
// processor's AES instructions, whichever crypto/AesHardware.h has selected;
// both keep the context in the same layout.
#include "crypto/Cipher.h"

#include <cstdio>
#include <cstring>

#include "crypto/AesHardware.h"
#include "util/Memory.h"

namespace {

// ---- mechanism table ---------------------------------------------------------

enum class CipherKind : uint8_t { RC4, DES, AES };
enum class ChainMode : uint8_t { Stream, ECB, CBC };

struct Mechanism {
    uint64_t number;
    CipherKind cipher;
    ChainMode mode;
    bool
        padded;  // PKCS#7: Final adds padding when encrypting, checks and strips it when decrypting
};

// Every mechanism the engine serves; Init refuses any other number. The DES
// rows differ only in name: the key length picks single, two-key or
// three-key triple DES.
constexpr Mechanism kMechanisms[] = {
    {SK_CKM_RC4, CipherKind::RC4, ChainMode::Stream, false},
    {SK_CKM_DES_ECB, CipherKind::DES, ChainMode::ECB, false},
    {SK_CKM_DES_CBC, CipherKind::DES, ChainMode::CBC, false},
    {SK_CKM_DES_CBC_PAD, CipherKind::DES, ChainMode::CBC, true},
    {SK_CKM_DES3_ECB, CipherKind::DES, ChainMode::ECB, false},
    {SK_CKM_DES3_CBC, CipherKind::DES, ChainMode::CBC, false},
    {SK_CKM_DES3_CBC_PAD, CipherKind::DES, ChainMode::CBC, true},
    {SK_CKM_AES_ECB, CipherKind::AES, ChainMode::ECB, false},
    {SK_CKM_AES_CBC, CipherKind::AES, ChainMode::CBC, false},
    {SK_CKM_AES_CBC_PAD, CipherKind::AES, ChainMode::CBC, true},
};

const Mechanism* findMechanism(uint64_t number) {
    for (const Mechanism& row : kMechanisms) {
        if (row.number == number) return &row;
    }
    return nullptr;
}

// ---- byte order helpers ------------------------------------------------------

inline uint32_t load32le(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store32le(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

inline uint32_t load32be(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void store32be(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

constexpr uint32_t rotl32(uint32_t v, unsigned n) { return (v << n) | (v >> ((32 - n) & 31)); }

// ---- AES (FIPS-197) ----------------------------------------------------------

constexpr uint8_t xtime(uint8_t a) { return uint8_t((a << 1) ^ ((a & 0x80) ? 0x1B : 0)); }

constexpr uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t product = 0;
    while (b) {
        if (b & 1) product ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return product;
}

constexpr uint8_t rotl8(uint8_t v, unsigned n) { return uint8_t((v << n) | (v >> (8 - n))); }

// State columns are words with row 0 in the low byte. te[x] is the MixColumns
// column (2s, s, s, 3s) of s = S(x); the contribution of row r is te rotated
// left by 8r bits. td[x] is likewise (14s, 9s, 13s, 11s) of s = InvS(x).
struct AesTables {
    uint8_t sbox[256];
    uint8_t invSbox[256];
    uint32_t te[256];
    uint32_t td[256];
};

constexpr AesTables makeAesTables() {
    AesTables t{};
    for (unsigned x = 0; x < 256; ++x) {
        // Multiplicative inverse as x^254 (0 maps to 0), then the affine map.
        uint8_t inverse = 1;
        uint8_t power = uint8_t(x);
        for (unsigned e = 254; e; e >>= 1) {
            if (e & 1) inverse = gmul(inverse, power);
            power = gmul(power, power);
        }
        if (x == 0) inverse = 0;
        const uint8_t s = uint8_t(inverse ^ rotl8(inverse, 1) ^ rotl8(inverse, 2) ^
                                  rotl8(inverse, 3) ^ rotl8(inverse, 4) ^ 0x63);
        t.sbox[x] = s;
        t.invSbox[s] = uint8_t(x);
    }
    for (unsigned x = 0; x < 256; ++x) {
        const uint8_t s = t.sbox[x];
        t.te[x] = uint32_t(gmul(s, 2)) | uint32_t(s) << 8 | uint32_t(s) << 16 |
                  uint32_t(gmul(s, 3)) << 24;
        const uint8_t v = t.invSbox[x];
        t.td[x] = uint32_t(gmul(v, 14)) | uint32_t(gmul(v, 9)) << 8 | uint32_t(gmul(v, 13)) << 16 |
                  uint32_t(gmul(v, 11)) << 24;
    }
    return t;
}

constexpr AesTables kAes = makeAesTables();
static_assert(kAes.sbox[0x00] == 0x63 && kAes.sbox[0x53] == 0xED && kAes.invSbox[0x63] == 0x00,
              "AES S-box");

inline uint32_t subWord(uint32_t w) {
    return uint32_t(kAes.sbox[w & 0xFF]) | uint32_t(kAes.sbox[(w >> 8) & 0xFF]) << 8 |
           uint32_t(kAes.sbox[(w >> 16) & 0xFF]) << 16 | uint32_t(kAes.sbox[w >> 24]) << 24;
}

// Doubles each byte of a word in GF(2^8). Shifts rather than a multiply by
// 0x1B, so that the loop over the schedule vectorises.
constexpr uint32_t xtimeWord(uint32_t w) {
    const uint32_t high = (w >> 7) & 0x01010101u;
    return ((w & 0x7F7F7F7Fu) << 1) ^ (high << 4) ^ (high << 3) ^ (high << 1) ^ high;
}

// InvMixColumns of one column word, as MixColumns after multiplying by
// {04}x^2 + {05} (each byte a_i becomes a_i ^ 4(a_i ^ a_i+2)). Arithmetic
// rather than table lookups: no key-dependent memory access.
constexpr uint32_t invMixColumn(uint32_t w) {
    const uint32_t u = w ^ xtimeWord(xtimeWord(w ^ rotl32(w, 16)));
    const uint32_t next = rotl32(u, 24);  // byte i holds a_i+1
    return xtimeWord(u ^ next) ^ next ^ rotl32(u, 16) ^ rotl32(u, 8);
}
// Column db 13 53 45 mixes to 8e 4d a1 bc (row 0 in the low byte).
static_assert(invMixColumn(0xBCA14D8Eu) == 0x455313DBu, "InvMixColumns");

// Key expansion for nk key words; writes 4 * (nk + 7) round-key words.
void aesExpandKey(uint32_t* w, const uint8_t* key, unsigned nk) {
    const unsigned total = 4 * (nk + 7);
    for (unsigned i = 0; i < nk; ++i) w[i] = load32le(key + 4 * i);
    uint8_t rcon = 1;
    // One group of nk words per pass (no division in the loop).
    for (unsigned i = nk; i < total; i += nk) {
        // RotWord moves byte 1 to byte 0: a right rotation of the word.
        w[i] = w[i - nk] ^ subWord(rotl32(w[i - 1], 24)) ^ rcon;
        rcon = xtime(rcon);
        for (unsigned j = 1; j < nk && i + j < total; ++j) {
            const uint32_t t = (nk > 6 && j == 4) ? subWord(w[i + j - 1]) : w[i + j - 1];
            w[i + j] = w[i + j - nk] ^ t;
        }
    }
}

inline uint32_t aesEncColumn(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return kAes.te[a & 0xFF] ^ rotl32(kAes.te[(b >> 8) & 0xFF], 8) ^
           rotl32(kAes.te[(c >> 16) & 0xFF], 16) ^ rotl32(kAes.te[d >> 24], 24) ^ k;
}

inline uint32_t aesEncLast(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return (uint32_t(kAes.sbox[a & 0xFF]) | uint32_t(kAes.sbox[(b >> 8) & 0xFF]) << 8 |
            uint32_t(kAes.sbox[(c >> 16) & 0xFF]) << 16 | uint32_t(kAes.sbox[d >> 24]) << 24) ^
           k;
}

inline uint32_t aesDecColumn(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return kAes.td[a & 0xFF] ^ rotl32(kAes.td[(b >> 8) & 0xFF], 8) ^
           rotl32(kAes.td[(c >> 16) & 0xFF], 16) ^ rotl32(kAes.td[d >> 24], 24) ^ k;
}

inline uint32_t aesDecLast(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return (uint32_t(kAes.invSbox[a & 0xFF]) | uint32_t(kAes.invSbox[(b >> 8) & 0xFF]) << 8 |
            uint32_t(kAes.invSbox[(c >> 16) & 0xFF]) << 16 |
            uint32_t(kAes.invSbox[d >> 24]) << 24) ^
           k;
}

// One block on state words s[4]. The round count is a template argument so
// that the compiler can unroll the rounds.
template <unsigned Rounds>
inline void aesEncryptState(const uint32_t* rk, uint32_t s[4]) {
    uint32_t s0 = s[0] ^ rk[0], s1 = s[1] ^ rk[1], s2 = s[2] ^ rk[2], s3 = s[3] ^ rk[3];
#pragma GCC unroll 14
    for (unsigned r = 1; r < Rounds; ++r) {
        rk += 4;
        const uint32_t t0 = aesEncColumn(s0, s1, s2, s3, rk[0]);
        const uint32_t t1 = aesEncColumn(s1, s2, s3, s0, rk[1]);
        const uint32_t t2 = aesEncColumn(s2, s3, s0, s1, rk[2]);
        const uint32_t t3 = aesEncColumn(s3, s0, s1, s2, rk[3]);
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    s[0] = aesEncLast(s0, s1, s2, s3, rk[0]);
    s[1] = aesEncLast(s1, s2, s3, s0, rk[1]);
    s[2] = aesEncLast(s2, s3, s0, s1, rk[2]);
    s[3] = aesEncLast(s3, s0, s1, s2, rk[3]);
}

// Equivalent inverse cipher: the schedule's inner round keys already went
// through InvMixColumns at Init, so rounds run the same shape as encryption.
template <unsigned Rounds>
inline void aesDecryptState(const uint32_t* w, uint32_t s[4]) {
    const uint32_t* rk = w + 4 * Rounds;
    uint32_t s0 = s[0] ^ rk[0], s1 = s[1] ^ rk[1], s2 = s[2] ^ rk[2], s3 = s[3] ^ rk[3];
#pragma GCC unroll 14
    for (unsigned r = Rounds - 1; r > 0; --r) {
        rk -= 4;
        const uint32_t t0 = aesDecColumn(s0, s3, s2, s1, rk[0]);
        const uint32_t t1 = aesDecColumn(s1, s0, s3, s2, rk[1]);
        const uint32_t t2 = aesDecColumn(s2, s1, s0, s3, rk[2]);
        const uint32_t t3 = aesDecColumn(s3, s2, s1, s0, rk[3]);
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    s[0] = aesDecLast(s0, s3, s2, s1, w[0]);
    s[1] = aesDecLast(s1, s0, s3, s2, w[1]);
    s[2] = aesDecLast(s2, s1, s0, s3, w[2]);
    s[3] = aesDecLast(s3, s2, s1, s0, w[3]);
}

inline void aesLoad(uint32_t s[4], const uint8_t* p) {
    s[0] = load32le(p);
    s[1] = load32le(p + 4);
    s[2] = load32le(p + 8);
    s[3] = load32le(p + 12);
}

inline void aesStore(uint8_t* p, const uint32_t s[4]) {
    store32le(p, s[0]);
    store32le(p + 4, s[1]);
    store32le(p + 8, s[2]);
    store32le(p + 12, s[3]);
}

template <unsigned Rounds>
void aesBlocksFixed(SK_CipherContext* context, ChainMode mode, bool encrypt, const uint8_t* in,
                    uint8_t* out, uint64_t blocks) {
    const uint32_t* w = context->keySchedule.words;
    uint32_t s[4];
    if (mode == ChainMode::ECB) {
        for (; blocks; --blocks, in += 16, out += 16) {
            aesLoad(s, in);
            if (encrypt) {
                aesEncryptState<Rounds>(w, s);
            } else {
                aesDecryptState<Rounds>(w, s);
            }
            aesStore(out, s);
        }
        return;
    }
    uint32_t chain[4];
    aesLoad(chain, context->chainValue);
    if (encrypt) {
        for (; blocks; --blocks, in += 16, out += 16) {
            s[0] = chain[0] ^ load32le(in);
            s[1] = chain[1] ^ load32le(in + 4);
            s[2] = chain[2] ^ load32le(in + 8);
            s[3] = chain[3] ^ load32le(in + 12);
            aesEncryptState<Rounds>(w, s);
            aesStore(out, s);
            chain[0] = s[0];
            chain[1] = s[1];
            chain[2] = s[2];
            chain[3] = s[3];
        }
    } else {
        for (; blocks; --blocks, in += 16, out += 16) {
            uint32_t cipher[4];
            aesLoad(cipher, in);  // read before writing: input and output may be the same
            s[0] = cipher[0];
            s[1] = cipher[1];
            s[2] = cipher[2];
            s[3] = cipher[3];
            aesDecryptState<Rounds>(w, s);
            s[0] ^= chain[0];
            s[1] ^= chain[1];
            s[2] ^= chain[2];
            s[3] ^= chain[3];
            aesStore(out, s);
            chain[0] = cipher[0];
            chain[1] = cipher[1];
            chain[2] = cipher[2];
            chain[3] = cipher[3];
        }
    }
    aesStore(context->chainValue, chain);
}

void aesBlocks(SK_CipherContext* context, ChainMode mode, bool encrypt, const uint8_t* in,
               uint8_t* out, uint64_t blocks) {
    if (SK_ActiveAesPath() == SK_AesPath::Hardware) {
        aesHardwareBlocks(context->keySchedule.words, context->keyInfo, context->chainValue,
                          mode == ChainMode::CBC, encrypt, in, out, blocks);
        return;
    }
    switch (context->keyInfo) {
        case 44:
            aesBlocksFixed<10>(context, mode, encrypt, in, out, blocks);
            break;
        case 52:
            aesBlocksFixed<12>(context, mode, encrypt, in, out, blocks);
            break;
        default:
            aesBlocksFixed<14>(context, mode, encrypt, in, out, blocks);
            break;
    }
}

// ---- DES and TDEA (FIPS 46-3, SP 800-67) ----------------------------------------
// Bit positions in the tables count from 1 at the most significant bit.

constexpr uint8_t kDesIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                                62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                                57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                                61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr uint8_t kDesP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                               2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr uint8_t kDesPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                 10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                 63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t kDesPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                 26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr uint8_t kDesShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// S1..S8, each four rows of sixteen.
constexpr uint8_t kDesS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

constexpr bool desSBoxRowsArePermutations() {
    for (const auto& box : kDesS) {
        for (unsigned row = 0; row < 4; ++row) {
            unsigned seen = 0;
            for (unsigned col = 0; col < 16; ++col) seen |= 1u << box[row * 16 + col];
            if (seen != 0xFFFF) return false;
        }
    }
    return true;
}
static_assert(desSBoxRowsArePermutations(), "DES S-box rows must be permutations of 0..15");

// Moves bit table[j] of an inBits-wide value to bit j of an outBits-wide one.
constexpr uint64_t permuteBits(uint64_t value, const uint8_t* table, unsigned inBits,
                               unsigned outBits) {
    uint64_t result = 0;
    for (unsigned j = 0; j < outBits; ++j) {
        result = (result << 1) | ((value >> (inBits - table[j])) & 1);
    }
    return result;
}

struct DesTables {
    uint8_t fp[64];      // final permutation, the inverse of IP
    uint32_t sp[8][64];  // S-box i looked up by its 6 input bits, already through P
};

constexpr DesTables makeDesTables() {
    DesTables t{};
    for (unsigned j = 0; j < 64; ++j) t.fp[kDesIP[j] - 1] = uint8_t(j + 1);
    for (unsigned box = 0; box < 8; ++box) {
        for (unsigned b = 0; b < 64; ++b) {
            const unsigned row = ((b >> 4) & 2) | (b & 1);
            const unsigned col = (b >> 1) & 0xF;
            const uint64_t placed = uint64_t(kDesS[box][row * 16 + col]) << (28 - 4 * box);
            t.sp[box][b] = uint32_t(permuteBits(placed, kDesP, 32, 32));
        }
    }
    return t;
}

constexpr DesTables kDes = makeDesTables();

constexpr unsigned kDesScheduleWords = 32;  // 16 rounds x 2 words

// Round keys of one DES key: word 2r holds the 6-bit groups 1-4 of round r,
// word 2r+1 the groups 5-8, one group per byte. decrypt reverses the rounds.
void desSchedule(uint32_t* schedule, const uint8_t* key, bool decrypt) {
    uint64_t k = 0;
    for (unsigned i = 0; i < 8; ++i) k = (k << 8) | key[i];
    const uint64_t cd = permuteBits(k, kDesPC1, 64, 56);
    uint32_t c = uint32_t(cd >> 28) & 0x0FFFFFFF;
    uint32_t d = uint32_t(cd) & 0x0FFFFFFF;
    for (unsigned round = 0; round < 16; ++round) {
        const unsigned n = kDesShifts[round];
        c = ((c << n) | (c >> (28 - n))) & 0x0FFFFFFF;
        d = ((d << n) | (d >> (28 - n))) & 0x0FFFFFFF;
        const uint64_t sub = permuteBits((uint64_t(c) << 28) | d, kDesPC2, 56, 48);
        uint32_t high = 0, low = 0;
        for (unsigned g = 0; g < 4; ++g) {
            high = (high << 8) | uint32_t((sub >> (42 - 6 * g)) & 0x3F);
            low = (low << 8) | uint32_t((sub >> (18 - 6 * g)) & 0x3F);
        }
        const unsigned slot = decrypt ? 15 - round : round;
        schedule[2 * slot] = high;
        schedule[2 * slot + 1] = low;
    }
}

inline uint32_t desF(uint32_t r, const uint32_t* k) {
    // Expansion E: group g (0-based) is bits 4g..4g+5 of R, wrapping round.
    return kDes.sp[0][(rotl32(r, 5) & 0x3F) ^ (k[0] >> 24)] ^
           kDes.sp[1][(rotl32(r, 9) & 0x3F) ^ ((k[0] >> 16) & 0xFF)] ^
           kDes.sp[2][(rotl32(r, 13) & 0x3F) ^ ((k[0] >> 8) & 0xFF)] ^
           kDes.sp[3][(rotl32(r, 17) & 0x3F) ^ (k[0] & 0xFF)] ^
           kDes.sp[4][(rotl32(r, 21) & 0x3F) ^ (k[1] >> 24)] ^
           kDes.sp[5][(rotl32(r, 25) & 0x3F) ^ ((k[1] >> 16) & 0xFF)] ^
           kDes.sp[6][(rotl32(r, 29) & 0x3F) ^ ((k[1] >> 8) & 0xFF)] ^
           kDes.sp[7][(rotl32(r, 1) & 0x3F) ^ (k[1] & 0xFF)];
}

// The 16 rounds on IP-permuted halves, ending with the swap of L16 and R16.
// Between the passes of TDEA the final and initial permutations cancel, so
// the passes chain directly on the halves.
inline void desRounds(uint32_t& left, uint32_t& right, const uint32_t* schedule) {
    uint32_t l = left, r = right;
    for (unsigned round = 0; round < 16; ++round) {
        const uint32_t t = l ^ desF(r, schedule + 2 * round);
        l = r;
        r = t;
    }
    left = r;
    right = l;
}

// E or D of the context's DES variant on one 64-bit block; the schedules
// were laid out at Init for the direction in use.
uint64_t desCrypt(const SK_CipherContext* context, bool encrypt, uint64_t block) {
    const uint32_t* s1 = context->keySchedule.words;
    const uint32_t* s2 = s1 + kDesScheduleWords;
    const uint32_t* s3 = s2 + kDesScheduleWords;
    const uint64_t x = permuteBits(block, kDesIP, 64, 64);
    uint32_t left = uint32_t(x >> 32), right = uint32_t(x);
    if (context->keyInfo == 32) {
        desRounds(left, right, s1);
    } else if (context->keyInfo == 64) {
        desRounds(left, right, s1);
        desRounds(left, right, s2);
        desRounds(left, right, s1);
    } else if (encrypt) {
        desRounds(left, right, s1);
        desRounds(left, right, s2);
        desRounds(left, right, s3);
    } else {
        desRounds(left, right, s3);
        desRounds(left, right, s2);
        desRounds(left, right, s1);
    }
    return permuteBits((uint64_t(left) << 32) | right, kDes.fp, 64, 64);
}

inline uint64_t load64be(const uint8_t* p) { return uint64_t(load32be(p)) << 32 | load32be(p + 4); }

inline void store64be(uint8_t* p, uint64_t v) {
    store32be(p, uint32_t(v >> 32));
    store32be(p + 4, uint32_t(v));
}

void desBlocks(SK_CipherContext* context, ChainMode mode, bool encrypt, const uint8_t* in,
               uint8_t* out, uint64_t blocks) {
    uint64_t chain = load64be(context->chainValue);
    for (; blocks; --blocks, in += 8, out += 8) {
        const uint64_t x = load64be(in);
        if (mode == ChainMode::ECB) {
            store64be(out, desCrypt(context, encrypt, x));
        } else if (encrypt) {
            chain = desCrypt(context, true, chain ^ x);
            store64be(out, chain);
        } else {
            store64be(out, desCrypt(context, false, x) ^ chain);
            chain = x;
        }
    }
    if (mode == ChainMode::CBC) store64be(context->chainValue, chain);
}

// ---- RC4 -----------------------------------------------------------------------

constexpr unsigned kRc4I = 256;  // byte offsets of i and j after the permutation
constexpr unsigned kRc4J = 257;

void rc4Schedule(SK_CipherContext* context, const uint8_t* key, uint64_t keyLength) {
    uint8_t* s = context->keySchedule.bytes;
    for (unsigned i = 0; i < 256; ++i) s[i] = uint8_t(i);
    uint8_t j = 0;
    for (unsigned i = 0; i < 256; ++i) {
        j = uint8_t(j + s[i] + key[i % keyLength]);
        const uint8_t t = s[i];
        s[i] = s[j];
        s[j] = t;
    }
    s[kRc4I] = 0;
    s[kRc4J] = 0;
}

// ---- shared driver -------------------------------------------------------------

void cryptBlocks(SK_CipherContext* context, const Mechanism& row, bool encrypt, const uint8_t* in,
                 uint8_t* out, uint64_t blocks) {
    if (row.cipher == CipherKind::AES) {
        aesBlocks(context, row.mode, encrypt, in, out, blocks);
    } else if (row.cipher == CipherKind::DES) {
        desBlocks(context, row.mode, encrypt, in, out, blocks);
    } else {
        SK_EncryptStream(context, in, blocks, out);
    }
}

// The row of an initialised context, or null when blockLength is 0.
const Mechanism* activeMechanism(const SK_CipherContext* context) {
    return context->blockLength == 0 ? nullptr : findMechanism(context->mechanism);
}

int cipherInit(SK_CipherContext* context, uint64_t mechanism, const unsigned char* key,
               uint64_t keyLength, bool encrypt) {
    if (context == nullptr) return SK_CKR_ARGUMENTS_BAD;
    // Start from a clean context so that nothing of an earlier message survives.
    std::memset(context, 0, sizeof *context);
    const Mechanism* row = findMechanism(mechanism);
    if (row == nullptr) return SK_CKR_MECHANISM_INVALID;
    context->mechanism = mechanism;
    const uint64_t minimum = row->cipher == CipherKind::RC4   ? 1
                             : row->cipher == CipherKind::DES ? 8
                                                              : 16;
    if (keyLength < minimum) return SK_CKR_KEY_SIZE_RANGE;
    if (key == nullptr) return SK_CKR_ARGUMENTS_BAD;

    switch (row->cipher) {
        case CipherKind::RC4:
            rc4Schedule(context, key, keyLength);
            context->keyInfo = 65;
            context->blockLength = 1;
            break;
        case CipherKind::DES: {
            // Lengths between the standard ones use the longest standard prefix.
            const unsigned keys = keyLength >= 24 ? 3 : keyLength >= 16 ? 2 : 1;
            uint32_t* schedule = context->keySchedule.words;
            desSchedule(schedule, key, !encrypt);
            if (keys >= 2) desSchedule(schedule + kDesScheduleWords, key + 8, encrypt);
            if (keys == 3) desSchedule(schedule + 2 * kDesScheduleWords, key + 16, !encrypt);
            context->keyInfo = 32 * keys;
            context->blockLength = 8;
            break;
        }
        case CipherKind::AES: {
            const unsigned nk = keyLength >= 32 ? 8 : keyLength >= 24 ? 6 : 4;
            uint32_t* w = context->keySchedule.words;
            const unsigned words = 4 * (nk + 7);
            if (SK_ActiveAesPath() == SK_AesPath::Hardware) {
                aesHardwareExpandKey(w, key, nk, !encrypt);
            } else {
                aesExpandKey(w, key, nk);
                if (!encrypt) {
                    // Equivalent inverse cipher: inner round keys through InvMixColumns.
                    for (unsigned i = 4; i < words - 4; ++i) w[i] = invMixColumn(w[i]);
                }
            }
            context->keyInfo = words;
            context->blockLength = 16;
            break;
        }
    }
    context->holdLastBlock = (!encrypt && row->padded) ? 1 : 0;
    return SK_CKR_OK;
}

// Update of either direction. hold is 1 when decryption keeps the last whole
// block back for Final, so at least one byte always stays pending.
int cipherUpdate(SK_CipherContext* context, const unsigned char* input, uint64_t inputLength,
                 unsigned char* output, uint64_t* outputLength, bool encrypt) {
    if (context == nullptr || outputLength == nullptr) return SK_CKR_ARGUMENTS_BAD;
    if (inputLength == 0) {
        *outputLength = 0;
        return SK_CKR_OK;
    }
    if (input == nullptr) return SK_CKR_DATA_INVALID;
    const Mechanism* row = activeMechanism(context);
    if (row == nullptr) return SK_CKR_OPERATION_NOT_INITIALIZED;

    const uint64_t block = context->blockLength;
    const uint64_t hold = encrypt ? 0 : context->holdLastBlock;
    const uint64_t total = context->pendingLength + inputLength;
    const uint64_t needed = total > hold ? (total - hold) / block * block : 0;
    if (output == nullptr) {
        *outputLength = needed;
        return SK_CKR_OK;
    }
    if (*outputLength < needed) {
        *outputLength = needed;
        return SK_CKR_BUFFER_TOO_SMALL;
    }
    *outputLength = needed;
    if (row->cipher == CipherKind::RC4) {
        SK_EncryptStream(context, input, inputLength, output);
        return SK_CKR_OK;
    }

    uint64_t rest = inputLength;
    if (context->pendingLength > 0) {
        if (context->pendingLength + rest < block + hold) {
            std::memcpy(context->pending + context->pendingLength, input, rest);
            context->pendingLength += rest;
            return SK_CKR_OK;
        }
        const uint64_t take = block - context->pendingLength;
        std::memcpy(context->pending + context->pendingLength, input, take);
        input += take;
        rest -= take;
        cryptBlocks(context, *row, encrypt, context->pending, output, 1);
        output += block;
        context->pendingLength = 0;
    }
    const uint64_t blocks = rest >= block + hold ? (rest - hold) / block : 0;
    cryptBlocks(context, *row, encrypt, input, output, blocks);
    input += blocks * block;
    rest -= blocks * block;
    std::memcpy(context->pending, input, rest);
    context->pendingLength = rest;
    return SK_CKR_OK;
}

void wipeContext(SK_CipherContext* context) { secureWipe(context, sizeof *context); }

// Final of an unpadded mechanism (and RC4), either direction.
int finishUnpadded(SK_CipherContext* context, uint64_t* outputLength) {
    if (context->pendingLength != 0) return SK_CKR_DATA_LEN_RANGE;
    *outputLength = 0;
    wipeContext(context);
    return SK_CKR_OK;
}

}  // namespace

int SK_EncryptInit(SK_CipherContext* context, uint64_t mechanism, const unsigned char* key,
                   uint64_t keyLength) {
    return cipherInit(context, mechanism, key, keyLength, true);
}

int SK_DecryptInit(SK_CipherContext* context, uint64_t mechanism, const unsigned char* key,
                   uint64_t keyLength) {
    return cipherInit(context, mechanism, key, keyLength, false);
}

int SK_EncryptUpdate(SK_CipherContext* context, const unsigned char* input, uint64_t inputLength,
                     unsigned char* output, uint64_t* outputLength) {
    return cipherUpdate(context, input, inputLength, output, outputLength, true);
}

int SK_DecryptUpdate(SK_CipherContext* context, const unsigned char* input, uint64_t inputLength,
                     unsigned char* output, uint64_t* outputLength) {
    return cipherUpdate(context, input, inputLength, output, outputLength, false);
}

int SK_EncryptFinal(SK_CipherContext* context, unsigned char* output, uint64_t* outputLength) {
    if (context == nullptr || outputLength == nullptr) return SK_CKR_ARGUMENTS_BAD;
    const Mechanism* row = activeMechanism(context);
    if (row == nullptr) return SK_CKR_OPERATION_NOT_INITIALIZED;
    if (!row->padded) return finishUnpadded(context, outputLength);

    const uint64_t block = context->blockLength;
    if (output == nullptr || *outputLength < block) {
        *outputLength = block;
        return output == nullptr ? SK_CKR_OK : SK_CKR_BUFFER_TOO_SMALL;
    }
    const uint8_t pad = uint8_t(block - context->pendingLength);
    std::memset(context->pending + context->pendingLength, pad, pad);
    cryptBlocks(context, *row, true, context->pending, output, 1);
    *outputLength = block;
    wipeContext(context);
    return SK_CKR_OK;
}

int SK_DecryptFinal(SK_CipherContext* context, unsigned char* output, uint64_t* outputLength) {
    if (context == nullptr || outputLength == nullptr) return SK_CKR_ARGUMENTS_BAD;
    const Mechanism* row = activeMechanism(context);
    if (row == nullptr) return SK_CKR_OPERATION_NOT_INITIALIZED;
    if (!row->padded) return finishUnpadded(context, outputLength);

    const uint64_t block = context->blockLength;
    if (output == nullptr || *outputLength < block) {
        *outputLength = block;
        return output == nullptr ? SK_CKR_OK : SK_CKR_BUFFER_TOO_SMALL;
    }
    if (context->pendingLength != block) {
        std::printf("p->Buse: %d\n", int(context->pendingLength));
        std::printf("bufsize: %d\n", int(block));
        return SK_CKR_ENCRYPTED_DATA_LEN_RANGE;
    }
    cryptBlocks(context, *row, false, context->pending, output, 1);
    const uint8_t pad = output[block - 1];
    if (pad == 0 || pad > block) return SK_CKR_ENCRYPTED_DATA_INVALID;
    // Look at every padding byte, whatever the first mismatch.
    uint8_t mismatch = 0;
    for (uint64_t i = block - pad; i < block; ++i) mismatch |= uint8_t(output[i] ^ pad);
    if (mismatch != 0) return SK_CKR_ENCRYPTED_DATA_INVALID;
    *outputLength = block - pad;
    wipeContext(context);
    return SK_CKR_OK;
}

void SK_EncryptBlock(SK_CipherContext* context, const unsigned char* input, unsigned char* output) {
    if (context == nullptr || input == nullptr || output == nullptr) return;
    const Mechanism* row = activeMechanism(context);
    if (row != nullptr) cryptBlocks(context, *row, true, input, output, 1);
}

void SK_DecryptBlock(SK_CipherContext* context, const unsigned char* input, unsigned char* output) {
    if (context == nullptr || input == nullptr || output == nullptr) return;
    const Mechanism* row = activeMechanism(context);
    if (row != nullptr) cryptBlocks(context, *row, false, input, output, 1);
}

void SK_EncryptStream(SK_CipherContext* context, const unsigned char* input, uint64_t length,
                      unsigned char* output) {
    if (context == nullptr || input == nullptr || output == nullptr) return;
    uint8_t* s = context->keySchedule.bytes;
    uint8_t i = s[kRc4I];
    uint8_t j = s[kRc4J];
    for (uint64_t n = 0; n < length; ++n) {
        i = uint8_t(i + 1);
        j = uint8_t(j + s[i]);
        const uint8_t t = s[i];
        s[i] = s[j];
        s[j] = t;
        output[n] = uint8_t(input[n] ^ s[uint8_t(s[i] + s[j])]);
    }
    s[kRc4I] = i;
    s[kRc4J] = j;
}

// AesHardware: AES on the processor's AES instructions (see AesHardware.h).
//
// Every function that uses the instructions carries the AES_NI target
// attribute instead of a build-wide flag, so the rest of the program keeps the
// baseline instruction set and still runs on a processor without them; these
// functions only run once CPUID has reported the instructions.
//
// Owns the selected path (selectedPath). Round keys are loaded from the
// context where a round uses them (the loads sit beside the chain of
// dependent rounds, not on it); no schedule is copied to the stack, so the
// engine's wipe of the context covers every copy the code makes.
#include "crypto/AesHardware.h"

#include <atomic>
#include <cassert>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

// 0 until the first engine call or a selection sets it, then 1 + SK_AesPath.
// Relaxed order is enough: a context is the same on both paths, so a thread
// that sees a change late merely finishes its call on the other path.
std::atomic<uint8_t> selectedPath{0};

#if defined(__x86_64__) || defined(__i386__)

bool processorHasAes() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_AES) != 0;
}

#define AES_NI __attribute__((target("aes")))

constexpr unsigned kBlock = 16;
// Blocks in flight where blocks are independent (ECB, CBC decryption): enough
// to cover the latency of the round instruction on current cores.
constexpr unsigned kLanes = 8;

AES_NI inline __m128i load128(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

AES_NI inline void store128(uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

AES_NI inline __m128i roundKey(const uint8_t* schedule, unsigned round) {
    return load128(schedule + kBlock * round);
}

// ---- key expansion -------------------------------------------------------------
//
// aeskeygenassist(x, rcon) yields, from words 1 and 3 of x: SubWord(x1),
// RotWord(SubWord(x1)) ^ rcon, SubWord(x3), RotWord(SubWord(x3)) ^ rcon. Each
// step broadcasts the word it needs and XORs it into the running XOR of the
// previous group. The round constant is an immediate, hence the templates.

// Word i of the result is the XOR of words 0..i of x.
AES_NI inline __m128i prefixXor(__m128i x) {
    x = _mm_xor_si128(x, _mm_slli_si128(x, 4));
    return _mm_xor_si128(x, _mm_slli_si128(x, 8));
}

// AES-128: the next four words from the previous four, stored at out.
template <int Rcon>
AES_NI inline void nextKeys128(__m128i& k, uint8_t* out) {
    k = _mm_xor_si128(prefixXor(k), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k, Rcon), 0xFF));
    store128(out, k);
}

// AES-192: the next group of six words, stored at out (only the first four
// when the group is the schedule's last). lo holds words 0-3 of a group, the
// low half of hi words 4-5; the high half of hi is never used.
template <int Rcon>
AES_NI inline void nextKeys192(__m128i& lo, __m128i& hi, uint8_t* out, bool lastGroup = false) {
    lo = _mm_xor_si128(prefixXor(lo), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(hi, Rcon), 0x55));
    store128(out, lo);
    if (lastGroup) return;
    hi = _mm_xor_si128(prefixXor(hi), _mm_shuffle_epi32(lo, 0xFF));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), hi);
}

// AES-256: the next group of eight words, stored at out (only the first four
// when the group is the schedule's last). The second half takes SubWord of
// the first half's last word, without rotation or round constant.
template <int Rcon>
AES_NI inline void nextKeys256(__m128i& lo, __m128i& hi, uint8_t* out, bool lastGroup = false) {
    lo = _mm_xor_si128(prefixXor(lo), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(hi, Rcon), 0xFF));
    store128(out, lo);
    if (lastGroup) return;
    hi = _mm_xor_si128(prefixXor(hi), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(lo, 0), 0xAA));
    store128(out + 16, hi);
}

AES_NI void expandKey128(uint8_t* w, const uint8_t* key) {
    __m128i k = load128(key);
    store128(w, k);
    nextKeys128<0x01>(k, w + 16);
    nextKeys128<0x02>(k, w + 32);
    nextKeys128<0x04>(k, w + 48);
    nextKeys128<0x08>(k, w + 64);
    nextKeys128<0x10>(k, w + 80);
    nextKeys128<0x20>(k, w + 96);
    nextKeys128<0x40>(k, w + 112);
    nextKeys128<0x80>(k, w + 128);
    nextKeys128<0x1B>(k, w + 144);
    nextKeys128<0x36>(k, w + 160);
}

// Groups of six words lie 24 bytes apart; 52 words in all.
AES_NI void expandKey192(uint8_t* w, const uint8_t* key) {
    __m128i lo = load128(key);
    __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(key + 16));
    store128(w, lo);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(w + 16), hi);
    nextKeys192<0x01>(lo, hi, w + 24);
    nextKeys192<0x02>(lo, hi, w + 48);
    nextKeys192<0x04>(lo, hi, w + 72);
    nextKeys192<0x08>(lo, hi, w + 96);
    nextKeys192<0x10>(lo, hi, w + 120);
    nextKeys192<0x20>(lo, hi, w + 144);
    nextKeys192<0x40>(lo, hi, w + 168);
    nextKeys192<0x80>(lo, hi, w + 192, true);
}

// Groups of eight words lie 32 bytes apart; 60 words in all.
AES_NI void expandKey256(uint8_t* w, const uint8_t* key) {
    __m128i lo = load128(key);
    __m128i hi = load128(key + 16);
    store128(w, lo);
    store128(w + 16, hi);
    nextKeys256<0x01>(lo, hi, w + 32);
    nextKeys256<0x02>(lo, hi, w + 64);
    nextKeys256<0x04>(lo, hi, w + 96);
    nextKeys256<0x08>(lo, hi, w + 128);
    nextKeys256<0x10>(lo, hi, w + 160);
    nextKeys256<0x20>(lo, hi, w + 192);
    nextKeys256<0x40>(lo, hi, w + 224, true);
}

// ---- rounds ----------------------------------------------------------------------

// Rounds 1..Rounds of the cipher on a state already XORed with round key 0.
template <unsigned Rounds>
AES_NI inline __m128i encryptRounds(const uint8_t* rk, __m128i s) {
#pragma GCC unroll 14
    for (unsigned r = 1; r < Rounds; ++r) s = _mm_aesenc_si128(s, roundKey(rk, r));
    return _mm_aesenclast_si128(s, roundKey(rk, Rounds));
}

// The equivalent inverse cipher runs the schedule backwards. lastKey is round
// key 0, or round key 0 XOR the CBC chaining value: the last round's XOR then
// also undoes the chaining.
template <unsigned Rounds>
AES_NI inline __m128i decryptBlock(const uint8_t* rk, __m128i s, __m128i lastKey) {
    s = _mm_xor_si128(s, roundKey(rk, Rounds));
#pragma GCC unroll 14
    for (unsigned r = Rounds - 1; r > 0; --r) s = _mm_aesdec_si128(s, roundKey(rk, r));
    return _mm_aesdeclast_si128(s, lastKey);
}

template <unsigned Rounds>
AES_NI inline void encryptLanes(const uint8_t* rk, __m128i (&s)[kLanes]) {
    const __m128i first = roundKey(rk, 0);
#pragma GCC unroll 8
    for (unsigned i = 0; i < kLanes; ++i) s[i] = _mm_xor_si128(s[i], first);
#pragma GCC unroll 14
    for (unsigned r = 1; r < Rounds; ++r) {
        const __m128i k = roundKey(rk, r);
#pragma GCC unroll 8
        for (unsigned i = 0; i < kLanes; ++i) s[i] = _mm_aesenc_si128(s[i], k);
    }
    const __m128i last = roundKey(rk, Rounds);
#pragma GCC unroll 8
    for (unsigned i = 0; i < kLanes; ++i) s[i] = _mm_aesenclast_si128(s[i], last);
}

// All inverse rounds but the last, which the caller runs with its own keys.
template <unsigned Rounds>
AES_NI inline void decryptLanesButLast(const uint8_t* rk, __m128i (&s)[kLanes]) {
    const __m128i first = roundKey(rk, Rounds);
#pragma GCC unroll 8
    for (unsigned i = 0; i < kLanes; ++i) s[i] = _mm_xor_si128(s[i], first);
#pragma GCC unroll 14
    for (unsigned r = Rounds - 1; r > 0; --r) {
        const __m128i k = roundKey(rk, r);
#pragma GCC unroll 8
        for (unsigned i = 0; i < kLanes; ++i) s[i] = _mm_aesdec_si128(s[i], k);
    }
}

AES_NI inline void loadLanes(__m128i (&s)[kLanes], const uint8_t* in) {
#pragma GCC unroll 8
    for (unsigned i = 0; i < kLanes; ++i) s[i] = load128(in + kBlock * i);
}

AES_NI inline void storeLanes(uint8_t* out, const __m128i (&s)[kLanes]) {
#pragma GCC unroll 8
    for (unsigned i = 0; i < kLanes; ++i) store128(out + kBlock * i, s[i]);
}

// Each group of lanes is read whole before any of it is written, so out may
// equal in or lie before it.
template <unsigned Rounds>
AES_NI void ecbEncrypt(const uint8_t* rk, const uint8_t* in, uint8_t* out, uint64_t blocks) {
    for (; blocks >= kLanes; blocks -= kLanes, in += kBlock * kLanes, out += kBlock * kLanes) {
        __m128i s[kLanes];
        loadLanes(s, in);
        encryptLanes<Rounds>(rk, s);
        storeLanes(out, s);
    }
    const __m128i first = roundKey(rk, 0);
    for (; blocks; --blocks, in += kBlock, out += kBlock) {
        store128(out, encryptRounds<Rounds>(rk, _mm_xor_si128(load128(in), first)));
    }
}

template <unsigned Rounds>
AES_NI void ecbDecrypt(const uint8_t* rk, const uint8_t* in, uint8_t* out, uint64_t blocks) {
    const __m128i last = roundKey(rk, 0);
    for (; blocks >= kLanes; blocks -= kLanes, in += kBlock * kLanes, out += kBlock * kLanes) {
        __m128i s[kLanes];
        loadLanes(s, in);
        decryptLanesButLast<Rounds>(rk, s);
#pragma GCC unroll 8
        for (unsigned i = 0; i < kLanes; ++i) s[i] = _mm_aesdeclast_si128(s[i], last);
        storeLanes(out, s);
    }
    for (; blocks; --blocks, in += kBlock, out += kBlock) {
        store128(out, decryptBlock<Rounds>(rk, load128(in), last));
    }
}

// CBC encryption is serial: each block waits for the one before. The next
// block's input and round key 0 join the last round's key, so that one
// block's last round feeds the next block's first with no XOR between them;
// the output block takes a second last round beside it.
template <unsigned Rounds>
AES_NI __m128i cbcEncrypt(const uint8_t* rk, __m128i chain, const uint8_t* in, uint8_t* out,
                          uint64_t blocks) {
    if (blocks == 0) return chain;
    const __m128i first = roundKey(rk, 0);
    const __m128i last = roundKey(rk, Rounds);
    __m128i s = _mm_xor_si128(chain, _mm_xor_si128(load128(in), first));
    for (;; in += kBlock, out += kBlock) {
#pragma GCC unroll 14
        for (unsigned r = 1; r < Rounds; ++r) s = _mm_aesenc_si128(s, roundKey(rk, r));
        chain = _mm_aesenclast_si128(s, last);
        if (--blocks == 0) break;
        // Read before the store below: out may equal in.
        const __m128i nextKey = _mm_xor_si128(last, _mm_xor_si128(load128(in + kBlock), first));
        store128(out, chain);
        s = _mm_aesenclast_si128(s, nextKey);
    }
    store128(out, chain);
    return chain;
}

template <unsigned Rounds>
AES_NI __m128i cbcDecrypt(const uint8_t* rk, __m128i chain, const uint8_t* in, uint8_t* out,
                          uint64_t blocks) {
    const __m128i last = roundKey(rk, 0);
    for (; blocks >= kLanes; blocks -= kLanes, in += kBlock * kLanes, out += kBlock * kLanes) {
        __m128i s[kLanes];
        loadLanes(s, in);
        decryptLanesButLast<Rounds>(rk, s);
        // The cipher blocks are read again for the chaining: still unwritten.
        s[0] = _mm_aesdeclast_si128(s[0], _mm_xor_si128(last, chain));
#pragma GCC unroll 8
        for (unsigned i = 1; i < kLanes; ++i) {
            s[i] = _mm_aesdeclast_si128(s[i], _mm_xor_si128(last, load128(in + kBlock * (i - 1))));
        }
        chain = load128(in + kBlock * (kLanes - 1));
        storeLanes(out, s);
    }
    for (; blocks; --blocks, in += kBlock, out += kBlock) {
        const __m128i cipher = load128(in);
        store128(out, decryptBlock<Rounds>(rk, cipher, _mm_xor_si128(last, chain)));
        chain = cipher;
    }
    return chain;
}

template <unsigned Rounds>
AES_NI void cryptBlocks(const uint8_t* rk, uint8_t* chainValue, bool cbc, bool encrypt,
                        const uint8_t* in, uint8_t* out, uint64_t blocks) {
    if (!cbc) {
        if (encrypt) {
            ecbEncrypt<Rounds>(rk, in, out, blocks);
        } else {
            ecbDecrypt<Rounds>(rk, in, out, blocks);
        }
        return;
    }
    __m128i chain = load128(chainValue);
    chain = encrypt ? cbcEncrypt<Rounds>(rk, chain, in, out, blocks)
                    : cbcDecrypt<Rounds>(rk, chain, in, out, blocks);
    store128(chainValue, chain);
}

}  // namespace

AES_NI void aesHardwareExpandKey(uint32_t* w, const uint8_t* key, unsigned nk, bool decrypt) {
    assert(nk == 4 || nk == 6 || nk == 8);
    uint8_t* schedule = reinterpret_cast<uint8_t*>(w);
    if (nk == 4) {
        expandKey128(schedule, key);
    } else if (nk == 6) {
        expandKey192(schedule, key);
    } else {
        expandKey256(schedule, key);
    }
    if (decrypt) {
        // Equivalent inverse cipher: inner round keys through InvMixColumns.
        for (unsigned r = 1; r < nk + 6; ++r) {
            store128(schedule + kBlock * r, _mm_aesimc_si128(roundKey(schedule, r)));
        }
    }
}

AES_NI void aesHardwareBlocks(const uint32_t* roundKeys, uint64_t roundKeyWords,
                              uint8_t* chainValue, bool cbc, bool encrypt, const uint8_t* in,
                              uint8_t* out, uint64_t blocks) {
    const auto* rk = reinterpret_cast<const uint8_t*>(roundKeys);
    switch (roundKeyWords) {
        case 44:
            cryptBlocks<10>(rk, chainValue, cbc, encrypt, in, out, blocks);
            break;
        case 52:
            cryptBlocks<12>(rk, chainValue, cbc, encrypt, in, out, blocks);
            break;
        default:
            assert(roundKeyWords == 60);
            cryptBlocks<14>(rk, chainValue, cbc, encrypt, in, out, blocks);
            break;
    }
}

#else  // no AES instructions on this architecture: the table path serves

bool processorHasAes() { return false; }

}  // namespace

void aesHardwareExpandKey(uint32_t*, const uint8_t*, unsigned, bool) {
    assert(!"hardware AES path selected without the instructions");
}

void aesHardwareBlocks(const uint32_t*, uint64_t, uint8_t*, bool, bool, const uint8_t*, uint8_t*,
                       uint64_t) {
    assert(!"hardware AES path selected without the instructions");
}

#endif

bool SK_AesHardwareAvailable() {
    static const bool available = processorHasAes();
    return available;
}

bool SK_SelectAesPath(SK_AesPath path) {
    if (path == SK_AesPath::Hardware && !SK_AesHardwareAvailable()) return false;
    selectedPath.store(uint8_t(1 + uint8_t(path)), std::memory_order_relaxed);
    return true;
}

SK_AesPath SK_ActiveAesPath() {
    uint8_t value = selectedPath.load(std::memory_order_relaxed);
    if (value == 0) {
        const SK_AesPath chosen =
            SK_AesHardwareAvailable() ? SK_AesPath::Hardware : SK_AesPath::Table;
        // A selection made meanwhile wins over the default.
        if (selectedPath.compare_exchange_strong(value, uint8_t(1 + uint8_t(chosen)),
                                                 std::memory_order_relaxed)) {
            return chosen;
        }
    }
    return SK_AesPath(value - 1);
}

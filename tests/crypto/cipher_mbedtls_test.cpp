// Cipher engine against mbed TLS as a second opinion: many random keys,
// vectors and lengths, with the input fed to Update in random pieces, on both
// AES paths.
#include <gtest/gtest.h>

#include <mbedtls/arc4.h>
#include <mbedtls/cipher.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "aes_path_support.h"
#include "crypto/Cipher.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Takes one draw of the generator per byte and keeps its low eight bits. The bytes therefore
// depend only on the seed and on how many draws came before, so an added or removed draw changes
// all the data after it.
Bytes randomBytes(std::mt19937& rng, std::size_t n) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<unsigned char>(rng());
    return out;
}

// The reference: one mbed TLS cipher call over the whole input.
Bytes reference(mbedtls_cipher_type_t type, bool padded, bool encrypt, const Bytes& key,
                const Bytes& iv, const Bytes& in) {
    mbedtls_cipher_context_t ctx;
    mbedtls_cipher_init(&ctx);
    // Encryption with padding adds at most one block, and 16 is the largest block in these tests.
    // The counts start at zero so that the resize below is defined even when the chain stops
    // early.
    Bytes out(in.size() + 16);
    std::size_t n = 0, f = 0;
    // Each step needs the ones before it, and the && chain stops at the first failure; the context
    // is freed either way. The key length is given in bits, so 24 bytes become 192.
    const bool ok = mbedtls_cipher_setup(&ctx, mbedtls_cipher_info_from_type(type)) == 0 &&
                    mbedtls_cipher_setkey(&ctx, key.data(), int(key.size() * 8),
                                          encrypt ? MBEDTLS_ENCRYPT : MBEDTLS_DECRYPT) == 0 &&
                    mbedtls_cipher_set_padding_mode(
                        &ctx, padded ? MBEDTLS_PADDING_PKCS7 : MBEDTLS_PADDING_NONE) == 0 &&
                    mbedtls_cipher_set_iv(&ctx, iv.data(), iv.size()) == 0 &&
                    mbedtls_cipher_update(&ctx, in.data(), in.size(), out.data(), &n) == 0 &&
                    mbedtls_cipher_finish(&ctx, out.data() + n, &f) == 0;
    mbedtls_cipher_free(&ctx);
    // EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns Bytes.
    EXPECT_TRUE(ok);
    out.resize(n + f);
    return out;
}

// The engine over the same input, cut into up to four pieces at random
// points; each Update first asks for its size, then gets exactly that.
Bytes engine(uint64_t mechanism, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in,
             std::mt19937& rng) {
    SK_CipherContext ctx{};
    const int init = encrypt ? SK_EncryptInit(&ctx, mechanism, key.data(), key.size())
                             : SK_DecryptInit(&ctx, mechanism, key.data(), key.size());
    EXPECT_EQ(init, SK_CKR_OK);
    // The IV is written straight into the context, and it has to happen after Init and before the
    // first Update. RC4 passes an empty IV and skips this.
    if (!iv.empty()) std::memcpy(ctx.chainValue, iv.data(), iv.size());
    // Both ends are always in the list, so the pieces cover the whole input. With 40 bytes and
    // extra cuts at 25 and 7, the sorted list 0, 7, 25, 40 gives pieces of 7, 18 and 15 bytes.
    // Equal cuts give an empty piece, which Update must accept too.
    std::vector<std::size_t> cuts = {0, in.size()};
    for (unsigned i = rng() % 4; i > 0; --i) cuts.push_back(in.empty() ? 0 : rng() % in.size());
    std::sort(cuts.begin(), cuts.end());

    Bytes out;
    for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
        const unsigned char* piece = in.data() + cuts[c];
        const uint64_t length = cuts[c + 1] - cuts[c];
        uint64_t needed = 0;
        int rc = encrypt ? SK_EncryptUpdate(&ctx, piece, length, nullptr, &needed)
                         : SK_DecryptUpdate(&ctx, piece, length, nullptr, &needed);
        EXPECT_EQ(rc, SK_CKR_OK);
        const std::size_t at = out.size();
        out.resize(at + needed + 1);  // +1 keeps data() valid for an empty piece
        // Capacity on the way in, bytes produced on the way out. Offering exactly the reported
        // size makes a size query that reports too little fail here.
        uint64_t written = needed;
        rc = encrypt ? SK_EncryptUpdate(&ctx, piece, length, out.data() + at, &written)
                     : SK_DecryptUpdate(&ctx, piece, length, out.data() + at, &written);
        EXPECT_EQ(rc, SK_CKR_OK);
        EXPECT_EQ(written, needed);
        out.resize(at + written);
    }
    const std::size_t at = out.size();
    // One block of 16 bytes is the most that Final can add, for padded encryption; the resize
    // below cuts it to what was really written.
    out.resize(at + 16);
    uint64_t f = 16;
    const int rc = encrypt ? SK_EncryptFinal(&ctx, out.data() + at, &f)
                           : SK_DecryptFinal(&ctx, out.data() + at, &f);
    EXPECT_EQ(rc, SK_CKR_OK);
    out.resize(at + f);
    return out;
}

// One engine mechanism beside the mbed TLS cipher that must agree with it. Lengths are in bytes,
// and block is also the IV length. The mechanism alone does not fix the key size: the first two
// rows share one and differ in keyLength.
struct Pairing {
    const char* name;
    uint64_t mechanism;
    mbedtls_cipher_type_t reference;
    std::size_t keyLength;
    std::size_t block;
    bool padded;
};

class AgainstMbedTls : public OnAesPath<Pairing> {};

TEST_P(AgainstMbedTls, RandomMessagesMatchBothWays) {
    const Pairing& p = param();
    // A fixed seed makes a failing round repeatable, and both AES paths see the same messages.
    std::mt19937 rng(0x5EED0000u + unsigned(p.mechanism));
    for (int round = 0; round < 300; ++round) {
        const Bytes key = randomBytes(rng, p.keyLength);
        const Bytes iv = randomBytes(rng, p.block);
        std::size_t length = rng() % 200;
        // Without padding, CBC takes whole blocks only: 187 becomes 187 - 11 = 176 for a 16-byte
        // block. Zero stays possible.
        if (!p.padded) length -= length % p.block;
        const Bytes plain = randomBytes(rng, length);

        const Bytes expected = reference(p.reference, p.padded, true, key, iv, plain);
        const Bytes cipher = engine(p.mechanism, true, key, iv, plain, rng);
        ASSERT_EQ(cipher, expected) << p.name << " round " << round << " length " << length;
        // The generator has moved on, so decryption is cut at other points than encryption was.
        ASSERT_EQ(engine(p.mechanism, false, key, iv, cipher, rng), plain)
            << p.name << " round " << round;
        ASSERT_EQ(reference(p.reference, p.padded, false, key, iv, cipher), plain);
    }
}

const Pairing kPairings[] = {
    {"AES-256-CBC PKCS#7", SK_CKM_AES_CBC_PAD, MBEDTLS_CIPHER_AES_256_CBC, 32, 16, true},
    {"AES-192-CBC PKCS#7", SK_CKM_AES_CBC_PAD, MBEDTLS_CIPHER_AES_192_CBC, 24, 16, true},
    {"AES-128-CBC", SK_CKM_AES_CBC, MBEDTLS_CIPHER_AES_128_CBC, 16, 16, false},
    {"DES3-CBC three-key", SK_CKM_DES3_CBC, MBEDTLS_CIPHER_DES_EDE3_CBC, 24, 8, false},
    {"DES3-CBC two-key", SK_CKM_DES3_CBC, MBEDTLS_CIPHER_DES_EDE_CBC, 16, 8, false},
    {"DES3-CBC PKCS#7", SK_CKM_DES3_CBC_PAD, MBEDTLS_CIPHER_DES_EDE3_CBC, 24, 8, true},
    {"DES-CBC PKCS#7", SK_CKM_DES_CBC_PAD, MBEDTLS_CIPHER_DES_CBC, 8, 8, true},
};

INSTANTIATE_TEST_SUITE_P(Random, AgainstMbedTls,
                         ::testing::Combine(::testing::ValuesIn(kPairings),
                                            ::testing::ValuesIn(kAesPaths)),
                         aesPathCaseName<Pairing>);

TEST(Rc4AgainstMbedTls, RandomKeysAndLengths) {
    std::mt19937 rng(0x5EED0111u);
    for (int round = 0; round < 100; ++round) {
        // Keys run from 1 to 32 bytes, as Init refuses an empty one. Messages run from 0 to 599
        // bytes, so the longer ones pass the 256 entries of the RC4 state.
        const Bytes key = randomBytes(rng, 1 + rng() % 32);
        const Bytes plain = randomBytes(rng, rng() % 600);
        Bytes expected(plain.size());
        mbedtls_arc4_context arc4;
        mbedtls_arc4_init(&arc4);
        mbedtls_arc4_setup(&arc4, key.data(), unsigned(key.size()));
        mbedtls_arc4_crypt(&arc4, plain.size(), plain.data(), expected.data());
        mbedtls_arc4_free(&arc4);
        ASSERT_EQ(engine(SK_CKM_RC4, true, key, {}, plain, rng), expected) << "round " << round;
    }
}

}  // namespace

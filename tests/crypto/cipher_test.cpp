// Cipher engine: published known-answer vectors (on both AES paths) and the
// Init / Update / Final contract (size queries, buffer-too-small, padding,
// lifecycle errors).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "aes_path_support.h"
#include "crypto/Cipher.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Reads two digits per byte, so "6bc1" gives 0x6b and 0xc1. A single digit left at the end is
// dropped, and a pair that does not start with a number makes std::stoul throw.
Bytes hex(const std::string& text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

Bytes ascii(const std::string& text) { return Bytes(text.begin(), text.end()); }

// rc is the result of the last engine call made. Only when it is SK_CKR_OK does out hold the
// finished text; after a failed Init it is empty, and after a later failure it still has its full
// working size.
struct Message {
    int rc = -1;
    Bytes out;
};

// One whole message: Init, IV, a single Update, Final.
Message crypt(bool encrypt, uint64_t mechanism, const Bytes& key, const Bytes& iv,
              const Bytes& in) {
    SK_CipherContext ctx{};
    Message run;
    run.rc = encrypt ? SK_EncryptInit(&ctx, mechanism, key.data(), key.size())
                     : SK_DecryptInit(&ctx, mechanism, key.data(), key.size());
    if (run.rc != SK_CKR_OK) return run;
    if (!iv.empty()) std::memcpy(ctx.chainValue, iv.data(), iv.size());
    // The 32 spare bytes leave room for a padding block, and the 0xAA filler makes bytes that were
    // counted but not written stand out in a comparison.
    run.out.assign(in.size() + 32, 0xAA);
    uint64_t n = run.out.size();
    run.rc = encrypt ? SK_EncryptUpdate(&ctx, in.data(), in.size(), run.out.data(), &n)
                     : SK_DecryptUpdate(&ctx, in.data(), in.size(), run.out.data(), &n);
    if (run.rc != SK_CKR_OK) return run;
    // Final writes straight after the Update output and is told what room is left. For 40 bytes
    // encrypted with padding, the buffer is 72, Update yields 32, Final is offered 40 and yields
    // 16, and the result is cut to 48.
    uint64_t f = run.out.size() - n;
    run.rc = encrypt ? SK_EncryptFinal(&ctx, run.out.data() + n, &f)
                     : SK_DecryptFinal(&ctx, run.out.data() + n, &f);
    if (run.rc == SK_CKR_OK) run.out.resize(n + f);
    return run;
}

// One published example; key, iv, plain and cipher are hex text that the test decodes, and source
// only labels a failure.
struct Vector {
    const char* source;
    uint64_t mechanism;
    const char* key;
    const char* iv;
    const char* plain;
    const char* cipher;
};

class KnownAnswer : public OnAesPath<Vector> {};

TEST_P(KnownAnswer, EncryptsAndDecrypts) {
    const Vector& v = param();
    const Bytes key = hex(v.key), iv = hex(v.iv), plain = hex(v.plain), cipher = hex(v.cipher);
    const Message enc = crypt(true, v.mechanism, key, iv, plain);
    ASSERT_EQ(enc.rc, SK_CKR_OK) << v.source;
    EXPECT_EQ(enc.out, cipher) << v.source;
    // Decryption starts from the published cipher text, not from the output above, so an error
    // that cancels itself out over a round trip cannot hide.
    const Message dec = crypt(false, v.mechanism, key, iv, cipher);
    ASSERT_EQ(dec.rc, SK_CKR_OK) << v.source;
    EXPECT_EQ(dec.out, plain) << v.source;
}

// The ECB rows use this as a filler, since ECB does not chain and the IV has no effect on the
// result. Its 16 bytes are copied into chainValue for the DES rows as well.
constexpr const char* kZeroIv = "00000000000000000000000000000000";
// Four AES blocks, so the CBC rows check the chaining from block to block and not just the IV.
constexpr const char* k38aPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
constexpr const char* k38aIv = "000102030405060708090a0b0c0d0e0f";
// Three different 8-byte keys in a row, K1, K2 and K3.
constexpr const char* kTdeaKey3 = "0123456789abcdef23456789abcdef01456789abcdef0123";
// "Now is the time for all "
constexpr const char* kFips81Plain = "4e6f77206973207468652074696d6520666f7220616c6c20";

// The mechanisms here are the unpadded ones, so each plain text is a whole number of blocks and
// has the same length as its cipher text. A row added with a partial block would fail at Final.
const Vector kVectors[] = {
    {"FIPS-197 C.1 AES-128", SK_CKM_AES_ECB, "000102030405060708090a0b0c0d0e0f", kZeroIv,
     "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"FIPS-197 C.2 AES-192", SK_CKM_AES_ECB, "000102030405060708090a0b0c0d0e0f1011121314151617",
     kZeroIv, "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"FIPS-197 C.3 AES-256", SK_CKM_AES_ECB,
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", kZeroIv,
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {"SP 800-38A F.2.1/F.2.2 CBC-AES128", SK_CKM_AES_CBC, "2b7e151628aed2a6abf7158809cf4f3c",
     k38aIv, k38aPlain,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"SP 800-38A F.2.3/F.2.4 CBC-AES192", SK_CKM_AES_CBC,
     "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", k38aIv, k38aPlain,
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {"SP 800-38A F.2.5/F.2.6 CBC-AES256", SK_CKM_AES_CBC,
     "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", k38aIv, k38aPlain,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    {"FIPS 81 B.1 DES ECB", SK_CKM_DES_ECB, "0123456789abcdef", kZeroIv, "4e6f772069732074",
     "3fa40e8a984d4815"},
    {"FIPS 81 C.1 DES CBC", SK_CKM_DES_CBC, "0123456789abcdef", "1234567890abcdef", kFips81Plain,
     "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
    // An 8-byte key under the triple-DES mechanism is single DES.
    {"FIPS 81 C.1 DES CBC via DES3_CBC", SK_CKM_DES3_CBC, "0123456789abcdef", "1234567890abcdef",
     kFips81Plain, "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
    {"DES worked example K=133457799BBCDFF1", SK_CKM_DES_ECB, "133457799bbcdff1", kZeroIv,
     "0123456789abcdef", "85e813540f0ab405"},
    {"SP 800-67 B.1 TDEA three-key ECB", SK_CKM_DES3_ECB, kTdeaKey3, kZeroIv,
     "54686520717566636b2062726f776e20666f78206a756d70",
     "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900"},
};

INSTANTIATE_TEST_SUITE_P(Published, KnownAnswer,
                         ::testing::Combine(::testing::ValuesIn(kVectors),
                                            ::testing::ValuesIn(kAesPaths)),
                         aesPathCaseName<Vector>);

// Encrypts one text with K1 K2 under the single-DES and the triple-DES mechanism, and with K1 K2
// K1 written out as a 24-byte key; the three results must be equal. The key length, not the
// mechanism, thus decides between DES and TDEA.
TEST(DesFamily, SixteenByteKeyIsTwoKeyTdeaUnderEveryDesMechanism) {
    const Bytes k1k2 = hex("0123456789abcdef23456789abcdef01");
    const Bytes k1k2k1 = hex("0123456789abcdef23456789abcdef010123456789abcdef");
    const Bytes plain = hex("54686520717566636b2062726f776e20666f78206a756d70");
    const Bytes iv = hex("0000000000000000");
    const Message des = crypt(true, SK_CKM_DES_ECB, k1k2, iv, plain);
    const Message des3 = crypt(true, SK_CKM_DES3_ECB, k1k2, iv, plain);
    const Message option1 = crypt(true, SK_CKM_DES3_ECB, k1k2k1, iv, plain);
    // One status check is enough: if either of the other runs failed, its output would be empty or
    // still 56 bytes long, and could not equal these 24 bytes.
    ASSERT_EQ(des.rc, SK_CKR_OK);
    EXPECT_EQ(des.out, des3.out);
    EXPECT_EQ(des.out, option1.out);
    // Two-key TDEA differs from single DES with K1.
    EXPECT_NE(des.out, crypt(true, SK_CKM_DES_ECB, hex("0123456789abcdef"), iv, plain).out);
}

// RFC 6229 keystreams: encrypting zeros yields the keystream.
TEST(Rc4, Rfc6229Keystreams) {
    // offset counts bytes from the start of the keystream, and stream is the 16 bytes expected
    // there.
    struct Case {
        const char* key;
        std::size_t offset;
        const char* stream;
    };
    const Case cases[] = {
        {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
        {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
        {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
        {"0102030405060708", 0, "97ab8a1bf0afb96132f2f67258da15a8"},
        {"0102030405060708", 256, "d0a990ff2c05fef5b90373c9ff4b870a"},
        {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
        {"0102030405060708090a0b0c0d0e0f10", 4096, "a36a4c301ae8ac13610ccbc12256cacc"},
    };
    for (const Case& c : cases) {
        // RC4 cannot jump ahead, so everything before the offset is encrypted too and then
        // ignored. Offset 4096 needs 4112 zeros, of which the last 16 are compared.
        const Bytes zeros(c.offset + 16, 0);
        const Message run = crypt(true, SK_CKM_RC4, hex(c.key), {}, zeros);
        ASSERT_EQ(run.rc, SK_CKR_OK);
        // Must hold before the next line, which steps an iterator forward by the offset.
        ASSERT_EQ(run.out.size(), zeros.size());
        EXPECT_EQ(Bytes(run.out.begin() + c.offset, run.out.end()), hex(c.stream))
            << c.key << " @" << c.offset;
    }
}

// Encrypts in two pieces and compares with a single Update over the same text; they match only if
// the context carries the keystream position from one call to the next.
TEST(Rc4, SplitUpdatesAndFreshContextRestoreTheInput) {
    const Bytes key = hex("0102030405");
    const Bytes plain = ascii("a stream cipher keeps its place across Update calls");
    SK_CipherContext ctx{};
    ASSERT_EQ(SK_EncryptInit(&ctx, SK_CKM_RC4, key.data(), key.size()), SK_CKR_OK);
    Bytes cipher(plain.size());
    // Each variable is the capacity going in and the count coming out. n2 is also passed by value
    // as the input length of its call.
    uint64_t n1 = 7, n2 = plain.size() - 7;
    ASSERT_EQ(SK_EncryptUpdate(&ctx, plain.data(), 7, cipher.data(), &n1), SK_CKR_OK);
    ASSERT_EQ(SK_EncryptUpdate(&ctx, plain.data() + 7, n2, cipher.data() + 7, &n2), SK_CKR_OK);
    EXPECT_EQ(n1 + n2, plain.size());
    // The 99 is a marker: reading 0 afterwards shows that Final set the length. A stream cipher
    // holds nothing back, so there is no output to ask room for.
    uint64_t f = 99;
    EXPECT_EQ(SK_EncryptFinal(&ctx, nullptr, &f), SK_CKR_OK);
    EXPECT_EQ(f, 0u);
    EXPECT_EQ(cipher, crypt(true, SK_CKM_RC4, key, {}, plain).out);
    EXPECT_EQ(crypt(false, SK_CKM_RC4, key, {}, cipher).out, plain);
}

const Bytes kKey256 = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const Bytes kIv = hex("000102030405060708090a0b0c0d0e0f");

TEST(PaddedAes, EmptyAndWholeBlockInputsGetAFullPaddingBlock) {
    // Encrypt with padding, decrypt without: the padding shows.
    const Message empty = crypt(true, SK_CKM_AES_CBC_PAD, kKey256, kIv, {});
    ASSERT_EQ(empty.rc, SK_CKR_OK);
    ASSERT_EQ(empty.out.size(), 16u);
    // Bytes(16, 16) is sixteen bytes of value 16. PKCS#7 always adds between 1 and 16 bytes, so
    // that the last byte can be trusted as a count; input that already fills its blocks gets a
    // whole extra one.
    EXPECT_EQ(crypt(false, SK_CKM_AES_CBC, kKey256, kIv, empty.out).out, Bytes(16, 16));

    const Bytes block = ascii("sixteen bytes!!!");
    const Message whole = crypt(true, SK_CKM_AES_CBC_PAD, kKey256, kIv, block);
    ASSERT_EQ(whole.rc, SK_CKR_OK);
    ASSERT_EQ(whole.out.size(), 32u);
    // Starts as 32 bytes of value 16; the copy then puts the text over the first half and leaves
    // the padding block.
    Bytes expected(32, 16);
    std::copy(block.begin(), block.end(), expected.begin());
    EXPECT_EQ(crypt(false, SK_CKM_AES_CBC, kKey256, kIv, whole.out).out, expected);
}

TEST(PaddedAes, DecryptHoldsTheLastBlockForFinal) {
    const Bytes plain = ascii("fifteen bytes..sixteen bytes!!!");  // 31 bytes
    const Message enc = crypt(true, SK_CKM_AES_CBC_PAD, kKey256, kIv, plain);
    // 31 bytes take a single padding byte.
    ASSERT_EQ(enc.out.size(), 32u);
    SK_CipherContext ctx{};
    ASSERT_EQ(SK_DecryptInit(&ctx, SK_CKM_AES_CBC_PAD, kKey256.data(), 32), SK_CKR_OK);
    std::memcpy(ctx.chainValue, kIv.data(), 16);
    Bytes out(48, 0xAA);
    uint64_t n = out.size();
    ASSERT_EQ(SK_DecryptUpdate(&ctx, enc.out.data(), 32, out.data(), &n), SK_CKR_OK);
    // Update cannot know whether more input follows, and the last block may hold padding. It
    // therefore releases the first block and keeps the second until Final.
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(ctx.pendingLength, 16u);
    uint64_t f = out.size() - n;
    ASSERT_EQ(SK_DecryptFinal(&ctx, out.data() + n, &f), SK_CKR_OK);
    // The held block minus its one padding byte.
    EXPECT_EQ(f, 15u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 31), plain);
    // A successful Final leaves nothing of the key behind.
    const SK_CipherContext zero{};
    EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
}

// Walks one context through query, refusal and success, for Update and then for Final. Snapshots
// show that the first two change nothing, so a caller may repeat the call with a larger buffer and
// the same input.
TEST(SizeQuery, UpdateAndFinalReportNeededLengthsAndLeaveTheContext) {
    const Bytes plain(40, 0x5A);
    SK_CipherContext ctx{};
    ASSERT_EQ(SK_EncryptInit(&ctx, SK_CKM_AES_CBC_PAD, kKey256.data(), 32), SK_CKR_OK);
    std::memcpy(ctx.chainValue, kIv.data(), 16);
    SK_CipherContext before;
    // Copied with memcpy rather than by assignment, which need not carry over padding bytes inside
    // the struct; the memcmp checks below look at those as well.
    std::memcpy(&before, &ctx, sizeof ctx);

    uint64_t n = 0;
    ASSERT_EQ(SK_EncryptUpdate(&ctx, plain.data(), plain.size(), nullptr, &n), SK_CKR_OK);
    // 40 bytes hold two whole blocks, so 32 come out and 8 wait in the context.
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0);

    Bytes out(64, 0xAA);
    // One byte short of what is needed.
    n = 31;
    ASSERT_EQ(SK_EncryptUpdate(&ctx, plain.data(), plain.size(), out.data(), &n),
              SK_CKR_BUFFER_TOO_SMALL);
    // The refused call has put the needed size into n, which is why the retry below can pass n on
    // unchanged.
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0);
    EXPECT_EQ(out[0], 0xAA);  // nothing written

    ASSERT_EQ(SK_EncryptUpdate(&ctx, plain.data(), plain.size(), out.data(), &n), SK_CKR_OK);
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(ctx.pendingLength, 8u);

    // A new snapshot, because the successful Update has changed the context.
    std::memcpy(&before, &ctx, sizeof ctx);
    uint64_t f = 0;
    EXPECT_EQ(SK_EncryptFinal(&ctx, nullptr, &f), SK_CKR_OK);
    // The 8 waiting bytes and 8 bytes of padding make one block.
    EXPECT_EQ(f, 16u);
    f = 15;
    EXPECT_EQ(SK_EncryptFinal(&ctx, out.data() + 32, &f), SK_CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(f, 16u);
    EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0);
    // f is 16 again, set by the refused call.
    ASSERT_EQ(SK_EncryptFinal(&ctx, out.data() + 32, &f), SK_CKR_OK);
    out.resize(48);
    EXPECT_EQ(crypt(false, SK_CKM_AES_CBC_PAD, kKey256, kIv, out).out, plain);

    // Decrypt side: the held-back block is not counted as output yet.
    SK_CipherContext dec{};
    ASSERT_EQ(SK_DecryptInit(&dec, SK_CKM_AES_CBC_PAD, kKey256.data(), 32), SK_CKR_OK);
    std::memcpy(dec.chainValue, kIv.data(), 16);
    std::memcpy(&before, &dec, sizeof dec);
    n = 0;
    ASSERT_EQ(SK_DecryptUpdate(&dec, out.data(), 48, nullptr, &n), SK_CKR_OK);
    // All 48 bytes are whole blocks, but the last one is held for Final: 48 - 16 = 32.
    EXPECT_EQ(n, 32u);
    Bytes back(48);
    n = 16;
    EXPECT_EQ(SK_DecryptUpdate(&dec, out.data(), 48, back.data(), &n), SK_CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(std::memcmp(&dec, &before, sizeof dec), 0);
}

// Builds two CBC blocks whose decrypted last byte is chosen, then checks the
// padded decryption refuses them.
TEST(PaddedAes, BadPaddingIsRefused) {
    struct Case {
        const char* what;
        Bytes lastBlock;
    };
    // The last byte, at index 15, still reads 3, so a check of that byte alone would accept the
    // block. Only comparing all of indexes 13 to 15 finds the wrong one.
    Bytes mismatch(16, 3);
    mismatch[13] = 2;  // claims three bytes of 3, one of them is 2
    // A valid count lies between 1 and 16. The first three cases fall outside that range, with 17
    // just past its end, and the fourth has a valid count with wrong bytes.
    const Case cases[] = {
        {"last byte 0", Bytes(16, 0)},
        {"last byte 17", Bytes(16, 17)},
        {"last byte 255", Bytes(16, 255)},
        {"inner padding byte differs", mismatch},
    };
    for (const Case& c : cases) {
        Bytes plain(32, 'x');
        std::copy(c.lastBlock.begin(), c.lastBlock.end(), plain.begin() + 16);
        // The unpadded mechanism encrypts the chosen block as it stands, so padded decryption with
        // the same key and IV finds exactly these bytes at the end.
        const Message raw = crypt(true, SK_CKM_AES_CBC, kKey256, kIv, plain);
        ASSERT_EQ(raw.rc, SK_CKR_OK);
        EXPECT_EQ(crypt(false, SK_CKM_AES_CBC_PAD, kKey256, kIv, raw.out).rc,
                  SK_CKR_ENCRYPTED_DATA_INVALID)
            << c.what;
    }
}

TEST(PaddedAes, TruncatedCipherTextGives65AndTwoLines) {
    const Bytes cipher(20, 0x11);
    SK_CipherContext ctx{};
    ASSERT_EQ(SK_DecryptInit(&ctx, SK_CKM_AES_CBC_PAD, kKey256.data(), 32), SK_CKR_OK);
    Bytes out(64);
    uint64_t n = out.size();
    ASSERT_EQ(SK_DecryptUpdate(&ctx, cipher.data(), cipher.size(), out.data(), &n), SK_CKR_OK);
    // 20 bytes are one whole block and 4 more. As input follows the block, it cannot be the last
    // one and is released at once.
    EXPECT_EQ(n, 16u);
    uint64_t f = out.size() - n;
    ::testing::internal::CaptureStdout();
    const int rc = SK_DecryptFinal(&ctx, out.data() + n, &f);
    // stdout is buffered, so the text is pushed out before the capture is read.
    std::fflush(stdout);
    // The printed text is compared exactly, line ends included. The 4 matches the bytes left over,
    // 20 - 16.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "p->Buse: 4\nbufsize: 16\n");
    EXPECT_EQ(rc, SK_CKR_ENCRYPTED_DATA_LEN_RANGE);
}

TEST(Lifecycle, InitRefusalsAndUninitialisedContexts) {
    // Long enough for every keyLength in the table, so the cases can state a shorter length
    // without a key of their own.
    const Bytes key(32, 7);
    struct Case {
        uint64_t mechanism;
        uint64_t keyLength;
        int rc;
    };
    const Case cases[] = {
        {0x1083, 32, SK_CKR_MECHANISM_INVALID},  // an AES MAC mechanism
        {0, 32, SK_CKR_MECHANISM_INVALID},
        {SK_CKM_AES_CBC_PAD, 15, SK_CKR_KEY_SIZE_RANGE},
        {SK_CKM_DES3_CBC, 7, SK_CKR_KEY_SIZE_RANGE},
        {SK_CKM_RC4, 0, SK_CKR_KEY_SIZE_RANGE},
    };
    for (const Case& c : cases) {
        for (bool encrypt : {true, false}) {
            SK_CipherContext ctx{};
            const int rc = encrypt ? SK_EncryptInit(&ctx, c.mechanism, key.data(), c.keyLength)
                                   : SK_DecryptInit(&ctx, c.mechanism, key.data(), c.keyLength);
            EXPECT_EQ(rc, c.rc) << std::hex << c.mechanism;
            // Both kinds of refusal must leave the block length at zero. The mechanism field is
            // checked only for an unknown mechanism.
            EXPECT_EQ(ctx.blockLength, 0u);
            if (c.rc == SK_CKR_MECHANISM_INVALID) {
                EXPECT_EQ(ctx.mechanism, 0u);
            }
            Bytes out(32);
            uint64_t n = out.size();
            // Tried after either Init: once Init has been refused, Update and Final must refuse as
            // well, even with valid buffers.
            EXPECT_EQ(SK_EncryptUpdate(&ctx, key.data(), 16, out.data(), &n),
                      SK_CKR_OPERATION_NOT_INITIALIZED);
            EXPECT_EQ(SK_DecryptFinal(&ctx, out.data(), &n), SK_CKR_OPERATION_NOT_INITIALIZED);
        }
    }
}

TEST(Lifecycle, UpdateArgumentChecksAndUnpaddedFinal) {
    SK_CipherContext ctx{};
    ASSERT_EQ(SK_EncryptInit(&ctx, SK_CKM_AES_CBC, kKey256.data(), 32), SK_CKR_OK);
    Bytes out(32);
    uint64_t n = out.size();
    // One buffer serves as input and output here, since only the result codes matter.
    EXPECT_EQ(SK_EncryptUpdate(nullptr, out.data(), 16, out.data(), &n), SK_CKR_ARGUMENTS_BAD);
    EXPECT_EQ(SK_EncryptUpdate(&ctx, out.data(), 16, out.data(), nullptr), SK_CKR_ARGUMENTS_BAD);
    // A null input is refused only when its length is not zero; the next call passes null with
    // length 0 and succeeds with no output.
    EXPECT_EQ(SK_EncryptUpdate(&ctx, nullptr, 16, out.data(), &n), SK_CKR_DATA_INVALID);
    EXPECT_EQ(SK_EncryptUpdate(&ctx, nullptr, 0, out.data(), &n), SK_CKR_OK);
    EXPECT_EQ(n, 0u);

    // Unpadded: a partial block left at Final is an error, and the context stays.
    n = out.size();
    // n was set to 0 by the call before and is given the full capacity again. Five bytes do not
    // fill a block, so they are only stored.
    ASSERT_EQ(SK_EncryptUpdate(&ctx, out.data(), 5, out.data(), &n), SK_CKR_OK);
    EXPECT_EQ(n, 0u);
    // n is 0 here, yet the result is the length error and not SK_CKR_BUFFER_TOO_SMALL.
    EXPECT_EQ(SK_EncryptFinal(&ctx, out.data(), &n), SK_CKR_DATA_LEN_RANGE);
    EXPECT_EQ(ctx.blockLength, 16u);
    EXPECT_EQ(ctx.pendingLength, 5u);
}

}  // namespace

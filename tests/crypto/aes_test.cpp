// AES text helpers: exact lengths of the marked form, round trips, refusals
// with their console lines, and cipher text made by the openssl command.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/AES.h"
#include "crypto/Cipher.h"
#include "util/Tool.h"

namespace {

using Bytes = std::vector<unsigned char>;

const unsigned char kKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                                0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                                0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
const unsigned char kIv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

std::string hexOf(const unsigned char* bytes, std::size_t n) {
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

const unsigned char* bytesOf(const std::string& cipher) {
    return reinterpret_cast<const unsigned char*>(cipher.data());
}

std::string captured() {
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

TEST(AesText, LengthsOfTheMarkedFormAndRoundTrip) {
    struct Case {
        std::string text;
        uint64_t cipherLength;
    };
    const Case cases[] = {
        {"", 32},
        {std::string(15, 'a'), 32},  // 31 plaintext bytes
        {std::string(16, 'b'), 48},  // 32 plaintext bytes: a whole padding block
        {"{\"channel\":\"value with \xC3\xA9 and %s\"}", 64},
    };
    for (const Case& c : cases) {
        const auto cipher = AES256_Encrypt_CBC(c.text, kKey, kIv);
        ASSERT_TRUE(cipher);
        EXPECT_EQ(cipher->size(), c.cipherLength) << c.text;

        int plainLength = -1;
        ::testing::internal::CaptureStdout();
        const auto plain =
            AES256_Decrypt_CBC(bytesOf(*cipher), cipher->size(), kKey, kIv, plainLength);
        const std::string out = captured();
        ASSERT_TRUE(plain);
        EXPECT_EQ(std::string_view(*plain), c.text);
        EXPECT_EQ(plainLength, int(c.text.size() + 16));  // marker and NUL counted
        EXPECT_NE(out.find("AES: "), std::string::npos);
        EXPECT_NE(out.find("Remove prefix"), std::string::npos);
    }
}

TEST(AesText, EncryptedFormIsMarkerTextAndNulUnderAes256Cbc) {
    const auto cipher = AES256_Encrypt_CBC("hello", kKey, kIv);
    ASSERT_TRUE(cipher);
    ASSERT_EQ(cipher->size(), 32u);
    SK_CipherContext ctx{};
    ASSERT_EQ(SK_DecryptInit(&ctx, SK_CKM_AES_CBC, kKey, 32), SK_CKR_OK);
    std::memcpy(ctx.chainValue, kIv, 16);
    unsigned char plain[32];
    uint64_t n = sizeof plain;
    ASSERT_EQ(SK_DecryptUpdate(&ctx, bytesOf(*cipher), 32, plain, &n), SK_CKR_OK);
    const char expected[] = "QuillmarkAESCBChello";  // 21 bytes with the NUL, then 11 x 0x0B
    EXPECT_EQ(std::memcmp(plain, expected, sizeof expected), 0);
    for (std::size_t i = sizeof expected; i < 32; ++i) EXPECT_EQ(plain[i], 11) << i;
}

TEST(AesText, WrongKeyAndDamagedLengthGiveNullWithTheErrorLine) {
    const auto cipher = AES256_Encrypt_CBC("secret value", kKey, kIv);
    ASSERT_TRUE(cipher);
    const uint64_t length = cipher->size();
    unsigned char otherKey[32];
    std::memcpy(otherKey, kKey, 32);
    otherKey[0] ^= 1;

    struct Case {
        const char* what;
        const unsigned char* key;
        uint64_t length;
    };
    const Case cases[] = {
        {"wrong key", otherKey, length},
        {"not a multiple of 16", kKey, length - 3},
        {"empty", kKey, 0},
    };
    for (const Case& c : cases) {
        int plainLength = -1;
        ::testing::internal::CaptureStdout();
        const auto plain = AES256_Decrypt_CBC(bytesOf(*cipher), c.length, c.key, kIv, plainLength);
        const std::string out = captured();
        EXPECT_FALSE(plain) << c.what;
        EXPECT_NE(out.find("Error code "), std::string::npos) << c.what << ": " << out;
        EXPECT_NE(out.find(" line in AES"), std::string::npos) << c.what << ": " << out;
    }
    // With this key the padding check is what fails.
    int plainLength = -1;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(AES256_Decrypt_CBC(bytesOf(*cipher), length, otherKey, kIv, plainLength));
    EXPECT_NE(captured().find("Error code 64 = 0x40 at "), std::string::npos);
}

TEST(AesText, NullArgumentsAreReportedByName) {
    int plainLength = 0;
    const unsigned char cipher[16] = {};
    struct Case {
        const char* name;
        bool encrypt;
        const void* text;
        const unsigned char* key;
        const unsigned char* iv;
    };
    const Case cases[] = {
        {"inputKey", true, "x", nullptr, kIv},     {"inputIV", true, "x", kKey, nullptr},
        {"inputText", false, nullptr, kKey, kIv},  {"inputKey", false, cipher, nullptr, kIv},
        {"inputIV", false, cipher, kKey, nullptr},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStdout();
        const bool answered =
            c.encrypt
                ? AES256_Encrypt_CBC(static_cast<const char*>(c.text), c.key, c.iv).has_value()
                : AES256_Decrypt_CBC(static_cast<const unsigned char*>(c.text), 16, c.key, c.iv,
                                     plainLength)
                      .has_value();
        const std::string out = captured();
        EXPECT_FALSE(answered);
        EXPECT_NE(out.find(std::string("Parameter ") + c.name + " is null at AES "),
                  std::string::npos)
            << out;
    }
}

// Foreign plaintexts carry no marker; the decrypted text must still end where
// the plaintext ends, not run on into the padding bytes.
TEST(AesText, ForeignPlaintextsEndAtTheirLength) {
    const char* texts[] = {"hello", "QuillmarkAESCBCab"};  // the second has a marker but no NUL
    const char* expected[] = {"hello", "ab"};
    for (int i = 0; i < 2; ++i) {
        SK_CipherContext ctx{};
        ASSERT_EQ(SK_EncryptInit(&ctx, SK_CKM_AES_CBC_PAD, kKey, 32), SK_CKR_OK);
        std::memcpy(ctx.chainValue, kIv, 16);
        unsigned char cipher[48];
        uint64_t n = sizeof cipher;
        const uint64_t len = std::strlen(texts[i]);
        ASSERT_EQ(SK_EncryptUpdate(&ctx, reinterpret_cast<const unsigned char*>(texts[i]), len,
                                   cipher, &n),
                  SK_CKR_OK);
        uint64_t f = sizeof cipher - n;
        ASSERT_EQ(SK_EncryptFinal(&ctx, cipher + n, &f), SK_CKR_OK);

        int plainLength = -1;
        ::testing::internal::CaptureStdout();
        const auto plain = AES256_Decrypt_CBC(cipher, n + f, kKey, kIv, plainLength);
        captured();
        ASSERT_TRUE(plain);
        EXPECT_EQ(*plain, expected[i]);
        EXPECT_EQ(plainLength, int(len));
    }
}

TEST(AesText, DecryptsASingleBlockFromTheOpensslCommand) {
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "openssl command not installed";
    }
    const std::string command = "printf '%s' 'short text' | openssl enc -aes-256-cbc -K " +
                                hexOf(kKey, 32) + " -iv " + hexOf(kIv, 16) + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    unsigned char cipher[64];
    const std::size_t n = std::fread(cipher, 1, sizeof cipher, pipe);
    ASSERT_EQ(pclose(pipe), 0);
    ASSERT_EQ(n, 16u);

    int plainLength = -1;
    const auto plain = AES256_Decrypt_CBC(cipher, n, kKey, kIv, plainLength);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, "short text");
    EXPECT_EQ(plainLength, 10);
}

}  // namespace

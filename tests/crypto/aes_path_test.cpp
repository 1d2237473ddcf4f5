// The engine's two AES paths: which one is chosen, that both build the same
// context, and that messages cut into Updates at random points come out the
// same on both, in place and when a message changes path half-way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/AesHardware.h"
#include "crypto/Cipher.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The processor's flags as the kernel lists them, independent of our CPUID
// reading.
bool cpuinfoListsAes() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        std::string flag;
        while (words >> flag) {
            if (flag == "aes") return true;
        }
        return false;
    }
    return false;
}

// Runs first in this program, before any test selects a path.
TEST(AesPath, HardwareIsChosenWhereTheProcessorHasTheInstructions) {
    if (!cpuinfoListsAes()) {
        EXPECT_FALSE(SK_AesHardwareAvailable());
        EXPECT_EQ(SK_ActiveAesPath(), SK_AesPath::Table);
        EXPECT_FALSE(SK_SelectAesPath(SK_AesPath::Hardware));
        EXPECT_EQ(SK_ActiveAesPath(), SK_AesPath::Table);
        GTEST_SKIP() << "processor has no AES instructions (no \"aes\" in /proc/cpuinfo)";
    }
    EXPECT_TRUE(SK_AesHardwareAvailable());
    EXPECT_EQ(SK_ActiveAesPath(), SK_AesPath::Hardware);
    ASSERT_TRUE(SK_SelectAesPath(SK_AesPath::Table));
    EXPECT_EQ(SK_ActiveAesPath(), SK_AesPath::Table);
    ASSERT_TRUE(SK_SelectAesPath(SK_AesPath::Hardware));
    EXPECT_EQ(SK_ActiveAesPath(), SK_AesPath::Hardware);
}

Bytes randomBytes(std::mt19937& rng, std::size_t n) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<unsigned char>(rng());
    return out;
}

int init(SK_CipherContext* ctx, bool encrypt, uint64_t mechanism, const Bytes& key) {
    return encrypt ? SK_EncryptInit(ctx, mechanism, key.data(), key.size())
                   : SK_DecryptInit(ctx, mechanism, key.data(), key.size());
}

// Schedules, key information and everything else in the context match byte
// for byte after Init, including key lengths between the standard ones.
TEST(AesPath, BothPathsBuildTheSameContext) {
    if (!SK_AesHardwareAvailable()) GTEST_SKIP() << "processor has no AES instructions";
    std::mt19937 rng(0x5EED1400u);
    for (std::size_t keyLength : {16, 20, 24, 28, 32, 40}) {
        for (bool encrypt : {true, false}) {
            for (int round = 0; round < 20; ++round) {
                const Bytes key = randomBytes(rng, keyLength);
                SK_CipherContext table{}, hardware{};
                ASSERT_TRUE(SK_SelectAesPath(SK_AesPath::Table));
                ASSERT_EQ(init(&table, encrypt, SK_CKM_AES_CBC, key), SK_CKR_OK);
                ASSERT_TRUE(SK_SelectAesPath(SK_AesPath::Hardware));
                ASSERT_EQ(init(&hardware, encrypt, SK_CKM_AES_CBC, key), SK_CKR_OK);
                ASSERT_EQ(std::memcmp(&table, &hardware, sizeof table), 0)
                    << "key length " << keyLength << (encrypt ? " encrypt" : " decrypt");
            }
        }
    }
}

// Up to five random cut points inside a message of size bytes.
std::vector<std::size_t> randomCuts(std::mt19937& rng, std::size_t size) {
    std::vector<std::size_t> cuts;
    for (unsigned i = rng() % 6; i > 0 && size > 0; --i) cuts.push_back(rng() % size);
    return cuts;
}

// One message encrypted or decrypted in place over a copy of in, fed to
// Update in the pieces between the cuts; pathOf(i) gives the path of piece i
// (and of Init, piece 0's).
template <class PathOf>
Bytes inPlace(bool encrypt, uint64_t mechanism, const Bytes& key, const Bytes& iv, const Bytes& in,
              std::vector<std::size_t> cuts, PathOf pathOf) {
    const SK_AesPath previous = SK_ActiveAesPath();
    cuts.push_back(0);
    cuts.push_back(in.size());
    std::sort(cuts.begin(), cuts.end());

    Bytes buffer(in);
    buffer.resize(in.size() + 16);
    SK_SelectAesPath(pathOf(0));
    SK_CipherContext ctx{};
    EXPECT_EQ(init(&ctx, encrypt, mechanism, key), SK_CKR_OK);
    std::memcpy(ctx.chainValue, iv.data(), iv.size());
    uint64_t produced = 0;
    for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
        SK_SelectAesPath(pathOf(c));
        unsigned char* piece = buffer.data() + cuts[c];
        const uint64_t length = cuts[c + 1] - cuts[c];
        uint64_t n = buffer.size() - produced;
        EXPECT_EQ(encrypt ? SK_EncryptUpdate(&ctx, piece, length, buffer.data() + produced, &n)
                          : SK_DecryptUpdate(&ctx, piece, length, buffer.data() + produced, &n),
                  SK_CKR_OK);
        produced += n;
    }
    uint64_t f = buffer.size() - produced;
    EXPECT_EQ(encrypt ? SK_EncryptFinal(&ctx, buffer.data() + produced, &f)
                      : SK_DecryptFinal(&ctx, buffer.data() + produced, &f),
              SK_CKR_OK);
    buffer.resize(produced + f);
    SK_SelectAesPath(previous);
    return buffer;
}

// Messages up to 50 blocks cover the hardware path's groups of parallel
// blocks and every length of the single blocks after them.
TEST(AesPath, RandomPiecesGiveTheSameBytesOnBothPaths) {
    if (!SK_AesHardwareAvailable()) GTEST_SKIP() << "processor has no AES instructions";
    std::mt19937 rng(0x5EED1401u);
    for (uint64_t mechanism : {SK_CKM_AES_ECB, SK_CKM_AES_CBC, SK_CKM_AES_CBC_PAD}) {
        const bool padded = mechanism == SK_CKM_AES_CBC_PAD;
        for (std::size_t keyLength : {16, 24, 32}) {
            for (int round = 0; round < 40; ++round) {
                const Bytes key = randomBytes(rng, keyLength);
                const Bytes iv = randomBytes(rng, 16);
                std::size_t length = rng() % 800;
                if (!padded) length -= length % 16;
                const Bytes plain = randomBytes(rng, length);

                const auto onTable = [](std::size_t) { return SK_AesPath::Table; };
                const auto onHardware = [](std::size_t) { return SK_AesPath::Hardware; };
                const auto alternating = [](std::size_t piece) {
                    return piece % 2 ? SK_AesPath::Table : SK_AesPath::Hardware;
                };
                const Bytes cipher = inPlace(true, mechanism, key, iv, plain, {}, onTable);
                ASSERT_EQ(
                    inPlace(true, mechanism, key, iv, plain, randomCuts(rng, length), onHardware),
                    cipher)
                    << std::hex << mechanism << std::dec << " key " << keyLength << " length "
                    << length;
                ASSERT_EQ(inPlace(false, mechanism, key, iv, cipher, randomCuts(rng, cipher.size()),
                                  onHardware),
                          plain);
                // A context continues on the other path from any point.
                ASSERT_EQ(
                    inPlace(true, mechanism, key, iv, plain, randomCuts(rng, length), alternating),
                    cipher);
                ASSERT_EQ(inPlace(false, mechanism, key, iv, cipher, randomCuts(rng, cipher.size()),
                                  alternating),
                          plain);
            }
        }
    }
}

}  // namespace

// Constant-time check of the engine's AES paths under Valgrind's memcheck.
//
// The key, the vector and the data are marked undefined with Valgrind's
// client requests before the engine sees them; memcheck then reports every
// branch and every memory address that depends on them ("Conditional jump or
// move depends on uninitialised value(s)", "Use of uninitialised value of
// size 8"). Outputs are marked defined again before they are compared.
//
//   valgrind --error-exitcode=99 crypto_aes_ctgrind hardware
//     must report nothing: no secret-dependent branch or address on the path
//     that runs on the processor's AES instructions;
//   valgrind crypto_aes_ctgrind table
//     must be reported (the table lookups), which shows the check bites.
//
// Covered for 128-, 192- and 256-bit keys: Init (key expansion and the
// decryption schedule), ECB and CBC in both directions over enough blocks for
// the parallel groups and single blocks, and padded encryption with its Final.
// Padded decryption runs up to its Update: its Final checks the padding of
// the last block, a branch on the plaintext whose outcome the result code
// tells anyway.
//
// Exit status: 0 done, 1 an output differs from the table path's on defined
// inputs, 2 usage, 77 the processor (as Valgrind presents it) has no AES
// instructions.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "crypto/AesHardware.h"
#include "crypto/Cipher.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Job {
    uint64_t mechanism;
    bool encrypt;
    bool final;  // false: Update only (padded decryption)
};

const Job kJobs[] = {
    {SK_CKM_AES_ECB, true, true},     {SK_CKM_AES_ECB, false, true},
    {SK_CKM_AES_CBC, true, true},     {SK_CKM_AES_CBC, false, true},
    {SK_CKM_AES_CBC_PAD, true, true}, {SK_CKM_AES_CBC_PAD, false, false},
};

// Nine blocks: one group of eight in parallel, then a single block; the
// padded encryption also carries five bytes into its Final.
constexpr std::size_t kWholeBlocks = 9 * 16;

Bytes pattern(std::size_t n, unsigned seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(seed + 131 * i);
    return out;
}

Bytes runJob(const Job& job, Bytes key, Bytes iv, Bytes in, bool secret) {
    if (secret) {
        VALGRIND_MAKE_MEM_UNDEFINED(key.data(), key.size());
        VALGRIND_MAKE_MEM_UNDEFINED(iv.data(), iv.size());
        VALGRIND_MAKE_MEM_UNDEFINED(in.data(), in.size());
    }
    SK_CipherContext ctx{};
    Bytes out(in.size() + 16);
    uint64_t n = out.size();
    uint64_t f = 0;
    int rc = job.encrypt ? SK_EncryptInit(&ctx, job.mechanism, key.data(), key.size())
                         : SK_DecryptInit(&ctx, job.mechanism, key.data(), key.size());
    if (rc == SK_CKR_OK) {
        std::memcpy(ctx.chainValue, iv.data(), iv.size());
        rc = job.encrypt ? SK_EncryptUpdate(&ctx, in.data(), in.size(), out.data(), &n)
                         : SK_DecryptUpdate(&ctx, in.data(), in.size(), out.data(), &n);
    }
    if (rc == SK_CKR_OK && job.final) {
        f = out.size() - n;
        rc = job.encrypt ? SK_EncryptFinal(&ctx, out.data() + n, &f)
                         : SK_DecryptFinal(&ctx, out.data() + n, &f);
    }
    std::memset(&ctx, 0, sizeof ctx);
    if (rc != SK_CKR_OK) {
        std::fprintf(stderr, "engine call failed: %d\n", rc);
        return {};
    }
    out.resize(n + f);
    if (secret) VALGRIND_MAKE_MEM_DEFINED(out.data(), out.size());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 ||
        (std::strcmp(argv[1], "hardware") != 0 && std::strcmp(argv[1], "table") != 0)) {
        std::fprintf(stderr, "usage: %s hardware|table\n", argv[0]);
        return 2;
    }
    const bool hardware = std::strcmp(argv[1], "hardware") == 0;
    if (hardware && !SK_AesHardwareAvailable()) {
        std::printf("processor has no AES instructions: nothing to check\n");
        return 77;
    }
    if (!RUNNING_ON_VALGRIND) std::printf("not under Valgrind: outputs checked only\n");

    int failures = 0;
    for (std::size_t keyLength : {16, 24, 32}) {
        for (const Job& job : kJobs) {
            const Bytes key = pattern(keyLength, 7 * unsigned(keyLength));
            const Bytes iv = pattern(16, 3);
            const bool padded = job.mechanism == SK_CKM_AES_CBC_PAD;
            const Bytes plain = pattern(kWholeBlocks + (padded ? 5 : 0), 11);
            SK_SelectAesPath(SK_AesPath::Table);
            const Bytes cipher = runJob({job.mechanism, true, true}, key, iv, plain, false);
            const Bytes& in = job.encrypt ? plain : cipher;
            const Bytes expected = runJob(job, key, iv, in, false);

            SK_SelectAesPath(hardware ? SK_AesPath::Hardware : SK_AesPath::Table);
            if (runJob(job, key, iv, in, true) != expected || expected.empty()) {
                std::fprintf(stderr, "output differs: key %zu bytes, mechanism 0x%llx, %s\n",
                             keyLength, static_cast<unsigned long long>(job.mechanism),
                             job.encrypt ? "encrypt" : "decrypt");
                ++failures;
            }
        }
    }
    std::printf("%s path: %d of %zu runs differ\n", argv[1], failures, 3 * std::size(kJobs));
    return failures == 0 ? 0 : 1;
}

// Throughput of AES-256-CBC with PKCS#7 padding, one whole message per
// iteration (key set-up, IV, all blocks, padding), for this engine on each of
// its AES paths and for three references on the same data:
//   EngineTable     SK_EncryptInit/Update/Final (and the decrypt side) on the
//                   table-driven rounds
//   EngineHardware  the same calls on the processor's AES instructions
//   MbedTable       a CBC loop around mbedtls_internal_aes_encrypt/_decrypt, the
//                   table-driven software rounds (never AES-NI)
//   MbedCbc         mbedtls_aes_crypt_cbc, which uses AES-NI where the CPU has it
//   OpenSslEvp      OpenSSL's EVP interface: the cipher fetched once, one
//                   EVP_CIPHER_CTX reused, key and IV set for every message
// Bytes processed count the plaintext length. KeySetup_* time the decryption
// key schedule alone (mbed TLS's mbedtls_aes_setkey_dec uses AES-NI where the
// CPU has it, whichever rounds follow).
//
// Timings on a shared machine drift; compare rows of one run, taken as medians
// of interleaved repetitions:
//   bench_cipher --benchmark_repetitions=21 --benchmark_enable_random_interleaving=true
//                --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <mbedtls/aes.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <vector>

#include "crypto/AesHardware.h"
#include "crypto/Cipher.h"

namespace {

using Bytes = std::vector<unsigned char>;

enum class Path { EngineTable, EngineHardware, MbedTable, MbedCbc, OpenSslEvp };

struct Data {
    unsigned char key[32];
    unsigned char iv[16];
    Bytes plain;
    Bytes cipher;  // the padded encryption of plain
};

Data makeData(std::size_t size) {
    std::mt19937 rng(0xB3A7u + unsigned(size));
    Data d;
    for (auto& b : d.key) b = static_cast<unsigned char>(rng());
    for (auto& b : d.iv) b = static_cast<unsigned char>(rng());
    d.plain.resize(size);
    for (auto& b : d.plain) b = static_cast<unsigned char>(rng());
    d.cipher.resize(size / 16 * 16 + 16);
    SK_CipherContext ctx{};
    SK_EncryptInit(&ctx, SK_CKM_AES_CBC_PAD, d.key, 32);
    std::memcpy(ctx.chainValue, d.iv, 16);
    uint64_t n = d.cipher.size();
    SK_EncryptUpdate(&ctx, d.plain.data(), size, d.cipher.data(), &n);
    uint64_t f = d.cipher.size() - n;
    SK_EncryptFinal(&ctx, d.cipher.data() + n, &f);
    return d;
}

std::size_t engineEncrypt(const Data& d, unsigned char* out) {
    SK_CipherContext ctx{};
    SK_EncryptInit(&ctx, SK_CKM_AES_CBC_PAD, d.key, 32);
    std::memcpy(ctx.chainValue, d.iv, 16);
    uint64_t n = d.cipher.size();
    SK_EncryptUpdate(&ctx, d.plain.data(), d.plain.size(), out, &n);
    uint64_t f = d.cipher.size() - n;
    SK_EncryptFinal(&ctx, out + n, &f);
    return n + f;
}

std::size_t engineDecrypt(const Data& d, unsigned char* out) {
    SK_CipherContext ctx{};
    SK_DecryptInit(&ctx, SK_CKM_AES_CBC_PAD, d.key, 32);
    std::memcpy(ctx.chainValue, d.iv, 16);
    uint64_t n = d.cipher.size();
    SK_DecryptUpdate(&ctx, d.cipher.data(), d.cipher.size(), out, &n);
    uint64_t f = d.cipher.size() - n;
    SK_DecryptFinal(&ctx, out + n, &f);
    return n + f;
}

// The last, padded block of plain.
void lastBlock(const Data& d, unsigned char block[16]) {
    const std::size_t whole = d.plain.size() / 16 * 16;
    const std::size_t rest = d.plain.size() - whole;
    std::memcpy(block, d.plain.data() + whole, rest);
    std::memset(block + rest, int(16 - rest), 16 - rest);
}

std::size_t mbedEncrypt(const Data& d, unsigned char* out, bool table) {
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, d.key, 256);
    unsigned char chain[16];
    std::memcpy(chain, d.iv, 16);
    const std::size_t whole = d.plain.size() / 16 * 16;
    unsigned char last[16];
    lastBlock(d, last);
    if (table) {
        // The same loop as mbed TLS's own CBC code, with the software rounds.
        for (std::size_t at = 0; at <= whole; at += 16) {
            const unsigned char* in = at < whole ? d.plain.data() + at : last;
            for (int i = 0; i < 16; ++i) out[at + i] = static_cast<unsigned char>(in[i] ^ chain[i]);
            mbedtls_internal_aes_encrypt(&aes, out + at, out + at);
            std::memcpy(chain, out + at, 16);
        }
    } else {
        mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, whole, chain, d.plain.data(), out);
        mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, 16, chain, last, out + whole);
    }
    mbedtls_aes_free(&aes);
    return whole + 16;
}

std::size_t mbedDecrypt(const Data& d, unsigned char* out, bool table) {
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_dec(&aes, d.key, 256);
    unsigned char chain[16];
    std::memcpy(chain, d.iv, 16);
    const std::size_t size = d.cipher.size();
    if (table) {
        for (std::size_t at = 0; at < size; at += 16) {
            const unsigned char* in = d.cipher.data() + at;
            mbedtls_internal_aes_decrypt(&aes, in, out + at);
            for (int i = 0; i < 16; ++i) out[at + i] ^= chain[i];
            std::memcpy(chain, in, 16);
        }
    } else {
        mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_DECRYPT, size, chain, d.cipher.data(), out);
    }
    mbedtls_aes_free(&aes);
    const unsigned pad = out[size - 1];
    return pad >= 1 && pad <= 16 ? size - pad : 0;
}

// One message through a reused EVP context; the key schedule is built anew
// by every Init, as the engine's is.
std::size_t evpCrypt(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, const Data& d, bool encrypt,
                     unsigned char* out) {
    int n = 0, f = 0;
    if (encrypt) {
        EVP_EncryptInit_ex2(ctx, cipher, d.key, d.iv, nullptr);
        EVP_EncryptUpdate(ctx, out, &n, d.plain.data(), int(d.plain.size()));
        EVP_EncryptFinal_ex(ctx, out + n, &f);
    } else {
        EVP_DecryptInit_ex2(ctx, cipher, d.key, d.iv, nullptr);
        EVP_DecryptUpdate(ctx, out, &n, d.cipher.data(), int(d.cipher.size()));
        EVP_DecryptFinal_ex(ctx, out + n, &f);
    }
    return std::size_t(n + f);
}

// The engine rows pin the engine's AES path; false when this processor
// cannot run the one asked for.
bool selectEnginePath(Path path) {
    if (path == Path::EngineHardware) return SK_SelectAesPath(SK_AesPath::Hardware);
    if (path == Path::EngineTable) return SK_SelectAesPath(SK_AesPath::Table);
    return true;
}

void run(benchmark::State& state, Path path, bool encrypt) {
    if (!selectEnginePath(path)) {
        state.SkipWithError("processor has no AES instructions");
        return;
    }
    const Data d = makeData(std::size_t(state.range(0)));
    Bytes out(d.cipher.size() + 16);
    EVP_CIPHER* evpCipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    EVP_CIPHER_CTX* evpContext = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        std::size_t n = 0;
        switch (path) {
            case Path::EngineTable:
            case Path::EngineHardware:
                n = encrypt ? engineEncrypt(d, out.data()) : engineDecrypt(d, out.data());
                break;
            case Path::OpenSslEvp:
                n = evpCrypt(evpContext, evpCipher, d, encrypt, out.data());
                break;
            case Path::MbedTable:
            case Path::MbedCbc:
                n = encrypt ? mbedEncrypt(d, out.data(), path == Path::MbedTable)
                            : mbedDecrypt(d, out.data(), path == Path::MbedTable);
                break;
        }
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(evpContext);
    EVP_CIPHER_free(evpCipher);
    // Every path must produce the same bytes.
    const Bytes& expected = encrypt ? d.cipher : d.plain;
    if (std::memcmp(out.data(), expected.data(), expected.size()) != 0) {
        state.SkipWithError("output differs from the engine's reference encryption");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void Encrypt_EngineTable(benchmark::State& s) { run(s, Path::EngineTable, true); }
void Encrypt_EngineHardware(benchmark::State& s) { run(s, Path::EngineHardware, true); }
void Encrypt_MbedTable(benchmark::State& s) { run(s, Path::MbedTable, true); }
void Encrypt_MbedCbc(benchmark::State& s) { run(s, Path::MbedCbc, true); }
void Encrypt_OpenSslEvp(benchmark::State& s) { run(s, Path::OpenSslEvp, true); }
void Decrypt_EngineTable(benchmark::State& s) { run(s, Path::EngineTable, false); }
void Decrypt_EngineHardware(benchmark::State& s) { run(s, Path::EngineHardware, false); }
void Decrypt_MbedTable(benchmark::State& s) { run(s, Path::MbedTable, false); }
void Decrypt_MbedCbc(benchmark::State& s) { run(s, Path::MbedCbc, false); }
void Decrypt_OpenSslEvp(benchmark::State& s) { run(s, Path::OpenSslEvp, false); }

void keySetupEngine(benchmark::State& state, Path path) {
    if (!selectEnginePath(path)) {
        state.SkipWithError("processor has no AES instructions");
        return;
    }
    const Data d = makeData(16);
    for (auto _ : state) {
        SK_CipherContext ctx{};
        SK_DecryptInit(&ctx, SK_CKM_AES_CBC_PAD, d.key, 32);
        benchmark::DoNotOptimize(ctx.keySchedule.words[40]);
    }
}

void KeySetup_EngineTable(benchmark::State& s) { keySetupEngine(s, Path::EngineTable); }
void KeySetup_EngineHardware(benchmark::State& s) { keySetupEngine(s, Path::EngineHardware); }

void KeySetup_Mbed(benchmark::State& state) {
    const Data d = makeData(16);
    for (auto _ : state) {
        mbedtls_aes_context aes;
        mbedtls_aes_init(&aes);
        mbedtls_aes_setkey_dec(&aes, d.key, 256);
        benchmark::DoNotOptimize(aes.rk[40]);
        mbedtls_aes_free(&aes);
    }
}

}  // namespace

BENCHMARK(KeySetup_EngineTable);
BENCHMARK(KeySetup_EngineHardware);
BENCHMARK(KeySetup_Mbed);
BENCHMARK(Encrypt_EngineTable)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(Encrypt_EngineHardware)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(Encrypt_MbedTable)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(Encrypt_MbedCbc)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(Encrypt_OpenSslEvp)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(Decrypt_EngineTable)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(Decrypt_EngineHardware)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(Decrypt_MbedTable)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(Decrypt_MbedCbc)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(Decrypt_OpenSslEvp)->Arg(16)->Arg(1024)->Arg(65536);

BENCHMARK_MAIN();

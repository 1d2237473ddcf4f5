// Throughput of AES-256-CBC with PKCS#7 padding, one whole message per
// iteration (key set-up, IV, all blocks, padding), for this engine and two
// mbed TLS references on the same data:
//   Engine      SK_EncryptInit/Update/Final (and the decrypt side)
//   MbedTable   a CBC loop around mbedtls_internal_aes_encrypt/_decrypt, the
//               table-driven software rounds (never AES-NI)
//   MbedCbc     mbedtls_aes_crypt_cbc, which uses AES-NI where the CPU has it
// Bytes processed count the plaintext length. KeySetup_* time the decryption
// key schedule alone (mbed TLS's mbedtls_aes_setkey_dec uses AES-NI where the
// CPU has it, whichever rounds follow).
#include <benchmark/benchmark.h>

#include <mbedtls/aes.h>

#include <cstring>
#include <random>
#include <vector>

#include "crypto/Cipher.h"

namespace {

using Bytes = std::vector<unsigned char>;

enum class Path { Engine, MbedTable, MbedCbc };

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

void run(benchmark::State& state, Path path, bool encrypt) {
    const Data d = makeData(std::size_t(state.range(0)));
    Bytes out(d.cipher.size() + 16);
    for (auto _ : state) {
        std::size_t n = 0;
        switch (path) {
            case Path::Engine:
                n = encrypt ? engineEncrypt(d, out.data()) : engineDecrypt(d, out.data());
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
    // Every path must produce the same bytes.
    const Bytes& expected = encrypt ? d.cipher : d.plain;
    if (std::memcmp(out.data(), expected.data(), expected.size()) != 0) {
        state.SkipWithError("output differs from the engine's reference encryption");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void Encrypt_Engine(benchmark::State& s) { run(s, Path::Engine, true); }
void Encrypt_MbedTable(benchmark::State& s) { run(s, Path::MbedTable, true); }
void Encrypt_MbedCbc(benchmark::State& s) { run(s, Path::MbedCbc, true); }
void Decrypt_Engine(benchmark::State& s) { run(s, Path::Engine, false); }
void Decrypt_MbedTable(benchmark::State& s) { run(s, Path::MbedTable, false); }
void Decrypt_MbedCbc(benchmark::State& s) { run(s, Path::MbedCbc, false); }

void KeySetup_Engine(benchmark::State& state) {
    const Data d = makeData(16);
    for (auto _ : state) {
        SK_CipherContext ctx{};
        SK_DecryptInit(&ctx, SK_CKM_AES_CBC_PAD, d.key, 32);
        benchmark::DoNotOptimize(ctx.keySchedule.words[40]);
    }
}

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

BENCHMARK(KeySetup_Engine);
BENCHMARK(KeySetup_Mbed);
BENCHMARK(Encrypt_Engine)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(Encrypt_MbedTable)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(Encrypt_MbedCbc)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(Decrypt_Engine)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(Decrypt_MbedTable)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(Decrypt_MbedCbc)->Arg(16)->Arg(1024)->Arg(65536);

BENCHMARK_MAIN();

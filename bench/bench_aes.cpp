// Throughput of the AES blob engine over memory (CSAESBuffer), each figure
// beside its limit measured in the same run: EVP AES-256-CBC over the same
// bytes plus zlib crc32() over them, the work a version-2 blob needs at the
// least. One 64 MiB buffer, and 100,000 blobs of 4 KiB.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include <openssl/evp.h>
#include <zlib.h>

#include "BenchSupport.h"
#include "cryptography/SAES.h"

namespace {
// Smoke mode takes 1 MiB here. This size and kSmallSize are both multiples of 16, so the
// whole-block rounding in CLimit::run() leaves no tail.
const int kLargeSize = benchSmokeSize(64 * 1024 * 1024, 1024 * 1024);
constexpr int kSmallSize = 4096;
// The benchmark names keep saying 100k in smoke mode, where only 1,000 blobs are run.
const int kSmallCount = benchSmokeSize(100000, 1000);

const unsigned char kKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
    0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61, 0x08, 0xd7, 0x2d, 0x98, 0x10,
    0xa3, 0x09, 0x14, 0xdf, 0xf4};
// Only the limit uses this IV; the engine calls are not passed one.
const unsigned char kIV[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

bool keepGoing()
{
    return true;
}

// Xorshift generator keeping the low byte of each state. The start value must not be zero, as zero
// would stay zero for good. It is the same on each call, so the engine and the limit work on equal
// bytes.
std::vector<unsigned char> plainBytes(int size)
{
    std::vector<unsigned char> bytes(static_cast<size_t>(size));
    std::uint32_t state = 2463534242u;
    for (unsigned char &b : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = static_cast<unsigned char>(state);
    }
    return bytes;
}

// The limit: CBC through EVP with one key set-up per blob, plus the CRC-32.
struct CLimit
{
    CLimit() { context = EVP_CIPHER_CTX_new(); }
    ~CLimit() { EVP_CIPHER_CTX_free(context); }

    // With encrypt 1 the CRC covers the input, with 0 the output, so it is taken over the plain
    // side in both directions. When decrypting, any bytes will do as input: the result is
    // meaningless but the work is the same.
    uLong run(const unsigned char *in, unsigned char *out, int size, int encrypt)
    {
        int length = 0;
        EVP_CipherInit_ex(context, EVP_aes_256_cbc(), nullptr, kKey, kIV, encrypt);
        // With padding on, a decrypting update would hold back the last block, and the CRC would
        // then read 16 bytes this call had not written.
        EVP_CIPHER_CTX_set_padding(context, 0);
        // CBC works on blocks of 16: 4096 stays 4096, while 100 would become 96.
        const int whole = size / 16 * 16;
        EVP_CipherUpdate(context, out, &length, in, whole);
        const unsigned char *plain = encrypt ? in : out;
        return crc32(crc32(0L, Z_NULL, 0), plain, static_cast<uInt>(size));
    }

    EVP_CIPHER_CTX *context;
};

void encryptEngine(benchmark::State &state, int size, int count)
{
    const std::vector<unsigned char> plain = plainBytes(size);
    // A blob is larger than its plain bytes, so the output needs CSAES::Overhead bytes on top.
    std::vector<unsigned char> blob(static_cast<size_t>(size + CSAES::Overhead));
    CSAESBuffer engine;
    for (auto _ : state) {
        for (int i = 0; i < count; ++i) {
            const bool ok = engine.aes_encrypt_data(keepGoing, 2, CSAES::CT_Default, kKey, 32,
                plain.data(), size, blob.data(), int(blob.size()));
            if (!ok)
                state.SkipWithError("encryption failed");
        }
        benchmark::DoNotOptimize(blob.data());
    }
    // Counts plain bytes only: for the small blobs 4096 * 100,000 = 409,600,000 per iteration.
    state.SetBytesProcessed(state.iterations() * int64_t(size) * count);
}

void decryptEngine(benchmark::State &state, int size, int count)
{
    const std::vector<unsigned char> plain = plainBytes(size);
    std::vector<unsigned char> blob(static_cast<size_t>(size + CSAES::Overhead));
    std::vector<unsigned char> back(static_cast<size_t>(size));
    CSAESBuffer engine;
    // The blob is made once, ahead of the timed loop, so that only decryption is measured.
    engine.aes_encrypt_data(keepGoing, 2, CSAES::CT_Default, kKey, 32, plain.data(), size,
        blob.data(), int(blob.size()));
    for (auto _ : state) {
        for (int i = 0; i < count; ++i) {
            const bool ok = engine.aes_decrypt_data(
                keepGoing, kKey, 32, blob.data(), int(blob.size()), back.data(), size);
            if (!ok)
                state.SkipWithError("decryption failed");
        }
        benchmark::DoNotOptimize(back.data());
    }
    // Compared after the loop to keep it out of the timing. Each round overwrites the buffer, so
    // this sees the last decryption.
    if (back != plain)
        state.SkipWithError("decryption gave other bytes");
    state.SetBytesProcessed(state.iterations() * int64_t(size) * count);
}

void limit(benchmark::State &state, int size, int count, int encrypt)
{
    const std::vector<unsigned char> in = plainBytes(size);
    std::vector<unsigned char> out(static_cast<size_t>(size));
    CLimit cbc;
    uLong crc = 0;
    for (auto _ : state) {
        // Every round yields the same CRC, so an even number of rounds folds to 0. The value
        // itself does not matter; using it keeps the compiler from dropping the work.
        for (int i = 0; i < count; ++i)
            crc ^= cbc.run(in.data(), out.data(), size, encrypt);
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(size) * count);
}

// Each engine figure is paired with a limit of equal size, count and direction. The large buffer
// shows bulk speed, the 4 KiB blobs the cost of setting up each blob.
void encrypt64MiB_engine(benchmark::State &s) { encryptEngine(s, kLargeSize, 1); }
void encrypt64MiB_limit(benchmark::State &s) { limit(s, kLargeSize, 1, 1); }
void decrypt64MiB_engine(benchmark::State &s) { decryptEngine(s, kLargeSize, 1); }
void decrypt64MiB_limit(benchmark::State &s) { limit(s, kLargeSize, 1, 0); }
void encrypt4KiBx100k_engine(benchmark::State &s) { encryptEngine(s, kSmallSize, kSmallCount); }
void encrypt4KiBx100k_limit(benchmark::State &s) { limit(s, kSmallSize, kSmallCount, 1); }
void decrypt4KiBx100k_engine(benchmark::State &s) { decryptEngine(s, kSmallSize, kSmallCount); }
void decrypt4KiBx100k_limit(benchmark::State &s) { limit(s, kSmallSize, kSmallCount, 0); }

BENCHMARK(encrypt64MiB_engine)->Unit(benchmark::kMillisecond);
BENCHMARK(encrypt64MiB_limit)->Unit(benchmark::kMillisecond);
BENCHMARK(decrypt64MiB_engine)->Unit(benchmark::kMillisecond);
BENCHMARK(decrypt64MiB_limit)->Unit(benchmark::kMillisecond);
BENCHMARK(encrypt4KiBx100k_engine)->Unit(benchmark::kMillisecond);
BENCHMARK(encrypt4KiBx100k_limit)->Unit(benchmark::kMillisecond);
BENCHMARK(decrypt4KiBx100k_engine)->Unit(benchmark::kMillisecond);
BENCHMARK(decrypt4KiBx100k_limit)->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char **argv)
{
    kmBenchQuietLog();
    CSAES::aes_sead_openssl(0);
    // An error set with SkipWithError() reaches the reporter in kmBenchRun() and becomes exit code
    // 1.
    return kmBenchRun(argc, argv);
}

// Throughput of the blob engine on the path of every version package: 1 MiB
// encrypted from one device to another while its MD5 is computed, and 1 MiB
// decrypted from memory, beside plain EVP AES-256-CBC plus MD5 over the same
// bytes as the reference.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <QBuffer>
#include <QByteArray>
#include <QCryptographicHash>

#include "BenchSupport.h"
#include "cryptography/AESMd5Crypter.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SAES.h"
#include "cryptography/SAESWrapper.h"

namespace {

constexpr int kBenchSize = 1 << 20;

// The product's low byte repeats every 256 bytes; the shifted term changes every 128 and breaks
// that up. For i = 128: 16768 ^ 1 = 0x4181, stored as 0x81.
QByteArray benchData()
{
    QByteArray bytes(kBenchSize, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 131) ^ (i >> 7));
    return bytes;
}

// The same 32 key bytes as in the reference below.
CKeyAES benchKey()
{
    return CKeyAES::fromByteArray(QByteArray(32, 'k'));
}

// Buffers and crypter are made anew in each iteration, so their set-up and the growth of the
// output count in the time.
void md5CrypterCopyAndEncrypt(benchmark::State &state)
{
    const QByteArray plain = benchData();
    const CKeyAES key = benchKey();
    for (auto _ : state) {
        QBuffer in;
        // Must come before open(): QBuffer ignores setData() once it is open.
        in.setData(plain);
        in.open(QIODevice::ReadOnly);
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        QByteArray md5;
        CAESMd5Crypter crypter(2);
        if (!crypter.copyAndEncrypt([] { return true; }, key, in, out, md5))
            state.SkipWithError("encryption failed");
        benchmark::DoNotOptimize(md5);
    }
    state.SetBytesProcessed(state.iterations() * kBenchSize);
}
BENCHMARK(md5CrypterCopyAndEncrypt)->Unit(benchmark::kMillisecond);

void wrapperDecryptWithKey(benchmark::State &state)
{
    const CKeyAES key = benchKey();
    QByteArray blob;
    // Encrypted once outside the timed loop; the loop reads the same blob each time.
    CSAESWrapper::encryptWithKey(nullptr, 2, CSAES::CT_Default, benchData(), key, &blob);
    for (auto _ : state) {
        QByteArray plain;
        // Only the returned success is checked here, not the decrypted bytes.
        if (!CSAESWrapper::decryptWithKey(nullptr, blob, key, &plain))
            state.SkipWithError("decryption failed");
        benchmark::DoNotOptimize(plain);
    }
    state.SetBytesProcessed(state.iterations() * kBenchSize);
}
BENCHMARK(wrapperDecryptWithKey)->Unit(benchmark::kMillisecond);

// The reference: the library's CBC and MD5 over the same megabyte.
void referenceEvpCbcPlusMd5(benchmark::State &state)
{
    const QByteArray plain = benchData();
    const QByteArray key(32, 'k');
    const QByteArray iv(16, 'v');
    // Padding adds a whole block when the input is a multiple of 16, so the output is 1,048,592
    // bytes; 32 spare bytes cover that.
    QByteArray out(kBenchSize + 32, '\0');
    for (auto _ : state) {
        EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
        int n1 = 0;
        int n2 = 0;
        EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr,
            reinterpret_cast<const unsigned char *>(key.constData()),
            reinterpret_cast<const unsigned char *>(iv.constData()));
        EVP_EncryptUpdate(context, reinterpret_cast<unsigned char *>(out.data()), &n1,
            reinterpret_cast<const unsigned char *>(plain.constData()), plain.size());
        // Writes the padding block behind the n1 bytes already there, giving n2 = 16.
        EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char *>(out.data()) + n1, &n2);
        EVP_CIPHER_CTX_free(context);
        // The MD5 is taken over the ciphertext, padding included, in a second pass after
        // encryption. fromRawData() wraps the buffer without copying, so no copy is timed.
        const QByteArray md5 = QCryptographicHash::hash(
            QByteArray::fromRawData(out.constData(), n1 + n2), QCryptographicHash::Md5);
        benchmark::DoNotOptimize(md5);
    }
    // Plain bytes again, without the padding, so that the three rates compare directly.
    state.SetBytesProcessed(state.iterations() * kBenchSize);
}
BENCHMARK(referenceEvpCbcPlusMd5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // Installed first, so that messages logged from here on already pass the filter.
    kmBenchQuietLog();
    CSAES::aes_sead_openssl(0);
    return kmBenchRun(argc, argv);
}

// Storing many small versions in a Space's version cache: copyIn of 10,000
// sources of 1 to 8 KiB of incompressible content (an AES-CTR keystream from
// a fixed key), beside a baseline over the same bytes measured in the same
// run: MD5 and zlib's crc32(), the digest and the zip check value that every
// entry needs anyway.
//
//   VersionCache_copyIn  one iteration stores all 10,000 versions into a
//                        fresh Space. Counters: "versions_per_s", "MB_per_s"
//                        (stored source bytes), "baseline_MB_per_s",
//                        "ratio" (copyIn throughput / baseline throughput),
//                        "log_KB_per_version" (the bytes the package log
//                        copies before each entry: the current package as
//                        it was) and "packages".
//
// KM_BENCH_VERSIONS makes fewer or more versions.
#include <benchmark/benchmark.h>

#include <memory>

#include <openssl/evp.h>
#include <zlib.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include "BenchSupport.h"
#include "core/Space.h"
#include "cryptography/HashMd5.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "sync/ArchiveManager.h"
#include "sync/VersionCache.h"

namespace {

int benchVersionCacheCount()
{
    return benchSize("KM_BENCH_VERSIONS", 10000, 100);
}

// count sources of 1..8 KiB, one keystream cut into pieces.
QList<QByteArray> benchVersionCacheContents(int count)
{
    QList<QByteArray> contents;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const unsigned char iv[16] = {0};
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key, iv);
    quint32 sizes = 12345;
    for (int i = 0; i < count; ++i) {
        sizes = sizes * 1103515245u + 12345u;
        const int size = 1024 + int((sizes >> 8) % (7 * 1024 + 1));
        QByteArray zeros(size, '\0');
        QByteArray out(size, Qt::Uninitialized);
        int written = 0;
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &written,
            reinterpret_cast<const unsigned char *>(zeros.constData()), size);
        contents << out;
    }
    EVP_CIPHER_CTX_free(ctx);
    return contents;
}

void VersionCache_copyIn(benchmark::State &state)
{
    const int count = benchVersionCacheCount();
    const QList<QByteArray> contents = benchVersionCacheContents(count);
    QTemporaryDir sources;
    QStringList paths;
    qint64 totalBytes = 0;
    for (int i = 0; i < count; ++i) {
        const QString path = sources.filePath(QStringLiteral("s%1").arg(i));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(contents.at(i)) != contents.at(i).size()) {
            state.SkipWithError("writing the sources failed");
            return;
        }
        paths << path;
        totalBytes += contents.at(i).size();
    }
    resetTaskGates();
    double copyInSeconds = 0;
    double baselineSeconds = 0;
    qint64 logBytes = 0;
    int packages = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<CSpaceFixture> fixture(new CSpaceFixture);
        const QSharedPointer<CSpace> space = fixture->addSpace(QStringLiteral("Bench"));
        if (!space) {
            state.SkipWithError("no Space");
            return;
        }
        const QSharedPointer<CVersionCache> cache = space->getArchiveCache();
        QSet<QByteArray> seen;
        state.ResumeTiming();
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < count; ++i) {
            const QByteArray current = cache->currentResourceID();
            const qint64 before = cache->getPackageSize(QByteArray());
            QByteArray id;
            QByteArray digest;
            if (!cache->copyIn(nullptr, CArchiveManager::instance(), CPath(paths.at(i)),
                    "v" + QByteArray::number(i), id, digest, false)) {
                state.SkipWithError("copyIn failed");
                return;
            }
            if (id == current)
                logBytes += before;
            seen.insert(id);
        }
        copyInSeconds += timer.nsecsElapsed() / 1e9;
        packages = seen.size();

        timer.restart();
        for (const QByteArray &bytes : contents) {
            CHashMd5 md5;
            md5.addData(bytes);
            benchmark::DoNotOptimize(md5.digest());
            benchmark::DoNotOptimize(::crc32(0, reinterpret_cast<const Bytef *>(bytes.constData()), uInt(bytes.size())));
        }
        baselineSeconds += timer.nsecsElapsed() / 1e9;
        state.PauseTiming();
        cache->closeCache();
        fixture.reset();
        state.ResumeTiming();
    }
    const double iterations = double(state.iterations());
    const double megabytes = double(totalBytes) / 1e6;
    state.counters["versions_per_s"] = count * iterations / copyInSeconds;
    state.counters["MB_per_s"] = megabytes * iterations / copyInSeconds;
    state.counters["baseline_MB_per_s"] = megabytes * iterations / baselineSeconds;
    state.counters["ratio"] = (megabytes / copyInSeconds) / (megabytes / baselineSeconds);
    state.counters["log_KB_per_version"] = double(logBytes) / 1024.0 / (count * iterations);
    state.counters["packages"] = packages;
}
BENCHMARK(VersionCache_copyIn)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    kmBenchQuietLog();
    if (!benchBootSettings())
        return 1;
    return kmBenchRun(argc, argv);
}

// The archive pipeline from source files to upload blobs, beside a baseline
// measured in the same run.
//
// Sources: about 1 GiB made from a fixed seed (an AES-CTR keystream, so
// nothing compresses): 10,000 small files of 1-8 KiB, a few hundred of
// 64 KiB-4 MiB, and a few of 64-256 MiB making up the rest.
//
//   ArchivePipeline/default  every source stored with copyToArchive into one
//                            Space (zip entry, MD5, package log) in the
//                            archiver's groups (256 entries or 64 MiB under
//                            one package-log copy and one sync), then every
//                            package turned into its blob with
//                            prepareForUpload (AES stream under the Space's
//                            key, MD5 of the blob); no compression filter
//                            file: zlib's default level.
//   ArchivePipeline/store    the same with a filter file holding the one
//                            rule "level=0:*" (stored entries).
//
// The two stages overlap as they do in the agent, where the archiver stores
// on its task thread while the message builder turns the packages it has
// finished into blobs on its own: here a second thread takes each package
// once the store stage has ended it (after the group that found it full, or
// when the next one begins; the last one when the store stage ends). KM_BENCH_PIPELINE_SEQUENTIAL=1 runs the blob stage
// after the store stage instead, on the same thread.
//
// Counters: "source_MB_per_s" (source bytes over the pipeline's wall time,
// from the first store to the last blob), "store_MB_per_s" and
// "blob_MB_per_s" (each stage's own busy time),
// "blob_row_wait_s" (seconds the blob stage waited for the package rows,
// that is for the store stage's groups to let go of the database lock),
// "baseline_MB_per_s" (one core, in 16 KiB blocks: EVP MD5, EVP
// AES-256-CBC and zlib crc32() over the same bytes, one after the other),
// "ratio" (pipeline / baseline), "packages".
//
// As the archiver does, the store stage reads and hashes the small sources
// of each group before the group takes the package lock;
// KM_BENCH_PIPELINE_NO_PREFETCH=1 leaves that to the group. Each group
// copies and syncs its entries holding the package lock only, then records
// them in a transaction (here an empty one: the rows are the archiver's) and
// finishes; KM_BENCH_PIPELINE_LOCKED_COPY=1 holds the database lock for the
// whole group instead, as groups did before they copied ahead of their
// transaction.
//
// KM_BENCH_PIPELINE_MB scales the total (default 1024).
#include <benchmark/benchmark.h>

#include <memory>

#include <openssl/evp.h>
#include <zlib.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QTemporaryDir>
#include <QThread>
#include <QWaitCondition>

#include "BenchSupport.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBConnection.h"
#include "db/DBPackage.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "sync/ArchiveManager.h"
#include "sync/VersionCache.h"

namespace {

// An archive manager of the benchmark's own: its compression filter is read
// from the file the settings name when it is made.
class CBenchPipelineManager : public CArchiveManager
{
public:
    CBenchPipelineManager() = default;
    ~CBenchPipelineManager() override = default;
};

struct BenchPipelineSources
{
    QTemporaryDir folder;
    QStringList paths;
    QList<qint64> sizes;
    qint64 totalBytes = 0;
    bool ok = false;
};

qint64 benchPipelineTotal()
{
    return qint64(benchSize("KM_BENCH_PIPELINE_MB", 1024, 4)) * 1024 * 1024;
}

// A seeded generator for the sizes.
quint32 benchPipelineNext(quint32 &state)
{
    state = state * 1103515245u + 12345u;
    return state >> 8;
}

// Writes size bytes of the keystream to path, 1 MiB at a time.
bool benchPipelineWrite(EVP_CIPHER_CTX *ctx, const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    static const QByteArray zeros(1 << 20, '\0');
    QByteArray out(zeros.size(), Qt::Uninitialized);
    while (size > 0) {
        const int chunk = int(qMin<qint64>(size, zeros.size()));
        int written = 0;
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &written,
            reinterpret_cast<const unsigned char *>(zeros.constData()), chunk);
        if (file.write(out.constData(), written) != written)
            return false;
        size -= written;
    }
    return true;
}

const BenchPipelineSources &benchPipelineSources()
{
    static BenchPipelineSources sources;
    static bool made = false;
    if (made)
        return sources;
    made = true;
    const qint64 total = benchPipelineTotal();
    const double scale = double(total) / (1024.0 * 1024 * 1024);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    const unsigned char key[16] = {7, 1, 4, 2, 8, 5, 7, 1, 4, 2, 8, 5, 7, 1, 4, 2};
    const unsigned char iv[16] = {0};
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key, iv);
    quint32 state = 20261214u;
    QList<qint64> sizes;
    const int small = qMax(1, int(10000 * scale));
    for (int i = 0; i < small; ++i)
        sizes << 1024 + qint64(benchPipelineNext(state) % (7 * 1024 + 1));
    const int medium = qMax(1, int(200 * scale));
    for (int i = 0; i < medium; ++i)
        sizes << 64 * 1024 + qint64(benchPipelineNext(state) % (4 * 1024 * 1024 - 64 * 1024 + 1));
    qint64 sum = 0;
    for (qint64 size : qAsConst(sizes))
        sum += size;
    // The large ones make up the rest, each 64-256 MiB (smaller when scaled down).
    const qint64 largeMin = qMax<qint64>(1, qint64(64 * 1024 * 1024 * qMin(1.0, scale)));
    const qint64 largeMax = qMax<qint64>(largeMin, qint64(256 * 1024 * 1024 * qMin(1.0, scale)));
    while (sum < total) {
        qint64 size = largeMin + qint64(benchPipelineNext(state) % quint32(largeMax - largeMin + 1));
        if (total - sum - size < largeMin)
            size = total - sum;
        sizes << size;
        sum += size;
    }
    for (int i = 0; i < sizes.size(); ++i) {
        const QString path = sources.folder.filePath(QStringLiteral("s%1").arg(i));
        if (!benchPipelineWrite(ctx, path, sizes.at(i))) {
            EVP_CIPHER_CTX_free(ctx);
            return sources;
        }
        sources.paths << path;
        sources.sizes << sizes.at(i);
        sources.totalBytes += sizes.at(i);
    }
    EVP_CIPHER_CTX_free(ctx);
    sources.ok = true;
    return sources;
}

// The blob stage beside the store stage: the message builder's thread of
// the agent. Packages come in the order they were finished; finish() says
// no more will come.
class CBenchPipelineBlobStage : public QThread
{
public:
    CBenchPipelineBlobStage(CArchiveManager *manager, quint32 spaceID)
        : m_Manager(manager)
        , m_SpaceID(spaceID)
    {
    }

    void add(const QByteArray &id)
    {
        QMutexLocker locker(&m_Mutex);
        m_Queue << id;
        m_Changed.wakeOne();
    }

    void finish()
    {
        QMutexLocker locker(&m_Mutex);
        m_Finished = true;
        m_Changed.wakeOne();
    }

    bool ok() const { return m_Ok; }
    double busySeconds() const { return m_BusySeconds; }
    double rowWaitSeconds() const { return m_RowWaitSeconds; }

protected:
    void run() override
    {
        for (;;) {
            QByteArray id;
            {
                QMutexLocker locker(&m_Mutex);
                while (m_Queue.isEmpty() && !m_Finished)
                    m_Changed.wait(&m_Mutex);
                if (m_Queue.isEmpty())
                    return;
                id = m_Queue.takeFirst();
            }
            if (!m_Ok)
                continue;
            QElapsedTimer timer;
            timer.start();
            // A row read first, as the message builder works from the rows
            // of the events that name a package: it waits while a group of
            // the store stage holds the database lock.
            bool read = false;
            CDBPackage::getEntryByResourceID(id, &read);
            m_RowWaitSeconds += timer.nsecsElapsed() / 1e9;
            QByteArray digest;
            bool toUpload = false;
            qint64 size = 0;
            m_Ok = read && m_Manager->prepareForUpload(nullptr, m_SpaceID, id, digest, toUpload, size) && toUpload;
            m_BusySeconds += timer.nsecsElapsed() / 1e9;
        }
    }

private:
    CArchiveManager *const m_Manager;
    const quint32 m_SpaceID;
    QMutex m_Mutex;
    QWaitCondition m_Changed;
    QList<QByteArray> m_Queue;
    bool m_Finished = false;
    // Read after the thread has ended.
    bool m_Ok = true;
    double m_BusySeconds = 0;
    double m_RowWaitSeconds = 0;
};

// Seconds for MD5, AES-256-CBC and crc32() over every source in 16 KiB
// blocks, on this thread.
double benchPipelineBaseline(const BenchPipelineSources &sources)
{
    QByteArray block(16 * 1024, Qt::Uninitialized);
    QByteArray cipher(block.size() + 32, Qt::Uninitialized);
    const unsigned char key[32] = {3};
    const unsigned char iv[16] = {9};
    double seconds = 0;
    for (const QString &path : sources.paths) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return -1;
        EVP_MD_CTX *md5 = EVP_MD_CTX_new();
        EVP_CIPHER_CTX *aes = EVP_CIPHER_CTX_new();
        QElapsedTimer timer;
        timer.start();
        EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
        EVP_EncryptInit_ex(aes, EVP_aes_256_cbc(), nullptr, key, iv);
        uLong crc = ::crc32(0, nullptr, 0);
        qint64 read = 0;
        qint64 elapsedIO = 0;
        for (;;) {
            QElapsedTimer io;
            io.start();
            read = file.read(block.data(), block.size());
            elapsedIO += io.nsecsElapsed();
            if (read <= 0)
                break;
            const auto *bytes = reinterpret_cast<const unsigned char *>(block.constData());
            EVP_DigestUpdate(md5, bytes, size_t(read));
            int written = 0;
            EVP_EncryptUpdate(aes, reinterpret_cast<unsigned char *>(cipher.data()), &written, bytes, int(read));
            crc = ::crc32(crc, bytes, uInt(read));
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestLength = 0;
        EVP_DigestFinal_ex(md5, digest, &digestLength);
        int written = 0;
        EVP_EncryptFinal_ex(aes, reinterpret_cast<unsigned char *>(cipher.data()), &written);
        // Only the computing counts: the reads come from the page cache
        // anyway and the pipeline's own reads are its business.
        seconds += (timer.nsecsElapsed() - elapsedIO) / 1e9;
        benchmark::DoNotOptimize(crc);
        benchmark::DoNotOptimize(digest[0]);
        EVP_MD_CTX_free(md5);
        EVP_CIPHER_CTX_free(aes);
    }
    return seconds;
}

void ArchivePipeline(benchmark::State &state, bool storeOnly)
{
    const BenchPipelineSources &sources = benchPipelineSources();
    if (!sources.ok) {
        state.SkipWithError("writing the sources failed");
        return;
    }
    resetTaskGates();
    double storeSeconds = 0;
    double blobSeconds = 0;
    double baselineSeconds = 0;
    double pipelineSeconds = 0;
    double blobRowWaitSeconds = 0;
    int packages = 0;
    for (auto _ : state) {
        std::unique_ptr<CSpaceFixture> fixture(new CSpaceFixture);
        const QSharedPointer<CSpace> space = fixture->addSpace(QStringLiteral("Bench"));
        if (!space) {
            state.SkipWithError("no Space");
            return;
        }
        QTemporaryDir filterFolder;
        const QString filterFile = filterFolder.filePath(QStringLiteral("kavrimond.xfilter"));
        if (storeOnly) {
            QFile filter(filterFile);
            if (!filter.open(QIODevice::WriteOnly) || filter.write("level=0:*\n") <= 0) {
                state.SkipWithError("no filter file");
                return;
            }
        }
        CKernel::sSettings()->initSetting(CSetting::COMPRESSION_FILTER_FILE, true, filterFile, false, false);
        std::unique_ptr<CBenchPipelineManager> manager(new CBenchPipelineManager);
        CArchiveManager::setInstanceForTesting(manager.get());
        const quint32 spaceID = space->getSpaceID();

        const bool sequential = qEnvironmentVariableIntValue("KM_BENCH_PIPELINE_SEQUENTIAL") > 0;
        CBenchPipelineBlobStage blobStage(manager.get(), spaceID);
        if (!sequential)
            blobStage.start();
        QList<QByteArray> ids;
        QSet<QByteArray> seen;
        QElapsedTimer wall;
        wall.start();
        QElapsedTimer timer;
        timer.start();
        // The archiver's grouping, without its rows: a group ends at 256
        // entries, at 64 MiB, or where the package has no more room.
        const QSharedPointer<CVersionCache> cache = space->getArchiveCache();
        int inGroup = 0;
        qint64 groupBytes = 0;
        bool groupOk = true;
        const bool prefetch = qEnvironmentVariableIntValue("KM_BENCH_PIPELINE_NO_PREFETCH") == 0;
        const bool lockedCopy = qEnvironmentVariableIntValue("KM_BENCH_PIPELINE_LOCKED_COPY") > 0;
        const auto startGroup = [&]() {
            if (lockedCopy)
                CDBConnection::lockDatabase();
            cache->beginBatch();
        };
        const auto endGroup = [&](bool ok) {
            ok = ok && cache->syncBatch();
            if (ok) {
                // The transaction that records the group.
                CDBTransactionGuard transaction;
                ok = transaction.begin() && transaction.commit();
            }
            ok = cache->finishBatch(ok) && ok;
            if (lockedCopy)
                CDBConnection::unlockDatabase();
            return ok;
        };
        QList<CPath> ahead;
        const auto beginGroup = [&](int from) {
            if (prefetch) {
                ahead.clear();
                qint64 aheadBytes = 0;
                for (int k = from; k < sources.paths.size() && k < from + 256; ++k) {
                    const qint64 size = sources.sizes.at(k);
                    // A streamed source starts a group of its own.
                    if (k > from && (aheadBytes + size > 64 * 1024 * 1024 || size > CVersionCache::kBatchWholeRead))
                        break;
                    aheadBytes += size;
                    if (size <= CVersionCache::kBatchWholeRead)
                        ahead << CPath(sources.paths.at(k));
                }
                cache->prefetchBatchSources(ahead);
            }
            startGroup();
        };
        // The packages the store stage has ended go to the blob stage at
        // once, as the message builder asks for a package once the group
        // that recorded its versions has committed.
        int handed = 0;
        const auto handEnded = [&](bool all) {
            if (sequential)
                return;
            const QByteArray current = cache->currentResourceID();
            while (handed < ids.size() && (all || ids.at(handed) != current))
                blobStage.add(ids.at(handed++));
        };
        const auto nextGroup = [&](int from) {
            groupOk = endGroup(groupOk);
            handEnded(false);
            beginGroup(from);
            inGroup = 0;
            groupBytes = 0;
        };
        beginGroup(0);
        for (int i = 0; i < sources.paths.size() && groupOk; ++i) {
            const qint64 size = sources.sizes.at(i);
            if (inGroup >= 256 || (inGroup > 0 && groupBytes + size > 64 * 1024 * 1024) || !cache->batchFits(size))
                nextGroup(i);
            if (!cache->batchFits(size))
                nextGroup(i);
            QByteArray id;
            QByteArray digest;
            const QByteArray name = "V" + QByteArray::number(i).rightJustified(31, '0');
            bool stored = manager->copyToArchive(nullptr, spaceID, CPath(sources.paths.at(i)), name, id, digest, false);
            if (!stored && cache->batchFull()) {
                nextGroup(i);
                stored = manager->copyToArchive(nullptr, spaceID, CPath(sources.paths.at(i)), name, id, digest, false);
            }
            if (!stored) {
                groupOk = false;
                break;
            }
            ++inGroup;
            groupBytes += size;
            if (!seen.contains(id)) {
                seen.insert(id);
                // A new package: the one before it has ended (its blob
                // stage reads its row, as the message builder does).
                ids << id;
                handEnded(false);
            }
        }
        groupOk = endGroup(groupOk);
        storeSeconds += timer.nsecsElapsed() / 1e9;
        if (!sequential) {
            if (groupOk)
                handEnded(true);
            blobStage.finish();
            blobStage.wait();
        }
        if (!groupOk) {
            state.SkipWithError("copyToArchive failed");
            CArchiveManager::setInstanceForTesting(nullptr);
            return;
        }

        if (sequential) {
            timer.restart();
            for (const QByteArray &id : qAsConst(ids)) {
                QByteArray digest;
                bool toUpload = false;
                qint64 size = 0;
                if (!manager->prepareForUpload(nullptr, spaceID, id, digest, toUpload, size) || !toUpload) {
                    state.SkipWithError("prepareForUpload failed");
                    CArchiveManager::setInstanceForTesting(nullptr);
                    return;
                }
            }
            blobSeconds += timer.nsecsElapsed() / 1e9;
        } else {
            if (!blobStage.ok()) {
                state.SkipWithError("prepareForUpload failed");
                CArchiveManager::setInstanceForTesting(nullptr);
                return;
            }
            blobSeconds += blobStage.busySeconds();
            blobRowWaitSeconds += blobStage.rowWaitSeconds();
        }
        pipelineSeconds += wall.nsecsElapsed() / 1e9;
        packages = ids.size();

        baselineSeconds += benchPipelineBaseline(sources);
        state.PauseTiming();
        space->getArchiveCache()->closeCache();
        CArchiveManager::setInstanceForTesting(nullptr);
        manager.reset();
        fixture.reset();
        state.ResumeTiming();
    }
    const double megabytes = double(sources.totalBytes) / 1e6 * double(state.iterations());
    const double pipelineRate = megabytes / pipelineSeconds;
    const double baselineRate = megabytes / baselineSeconds;
    state.counters["source_MB"] = double(sources.totalBytes) / 1e6;
    state.counters["source_MB_per_s"] = pipelineRate;
    state.counters["store_MB_per_s"] = megabytes / storeSeconds;
    state.counters["blob_MB_per_s"] = megabytes / blobSeconds;
    state.counters["baseline_MB_per_s"] = baselineRate;
    state.counters["ratio"] = pipelineRate / baselineRate;
    state.counters["blob_row_wait_s"] = blobRowWaitSeconds / double(state.iterations());
    state.counters["packages"] = packages;
}

BENCHMARK_CAPTURE(ArchivePipeline, default, false)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ArchivePipeline, store, true)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    kmBenchQuietLog();
    if (!benchBootSettings())
        return 1;
    return kmBenchRun(argc, argv);
}

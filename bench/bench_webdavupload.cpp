// The initial upload of a tree of 10,000 small files to a WebDAV server (the
// Apache of the test harness, on loopback), as an agent does it: per file its
// content encrypted under the Space key with the AES blob wrapper into a blob
// file; the new-file events gathered into messages as the message builder
// does (up to its size and count limits); per message its blobs put through
// CDAV2 up to KM_BENCH_DAV_PARALLEL (4) at once, then one putLog of the
// message. Then one large file (KM_BENCH_DAV_LARGE_MIB, 256 MiB) as one blob.
// Beside it, as the baseline, `rclone sync` of the same tree to a crypt remote
// over a webdav remote on the same Apache, in the same run. Both report files
// per second and requests per file (from Apache's access log); the summary
// line gives their ratio.
//
// Run it through scripts/bench, which installs rclone:
//     scripts/bench webdavupload
// KM_BENCH_DAV_FILES=<n> makes the tree smaller for a quick look;
// KM_BENCH_DAV_PARALLEL=1 puts one blob after the other.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include <openssl/evp.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "BenchSupport.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SAES.h"
#include "cryptography/SAESWrapper.h"
#include "cryptography/SuperPIN.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "transfer/DAV2.h"
#include "transfer/MessageBuilder.h"
#include "transfer/ParallelBlobTransfers.h"
#include "transfer/Transfer.h"
#include "db/TransferUrl.h"
#include "support/ApacheDavHarness.h"

#include "RcloneBaseline.h"

namespace {

const char kBenchDavUser[] = "bench";
const char kBenchDavPassword[] = "bench-password";
const int kBenchDavDefaultFiles = 10000;
// Messages per log page of the benchmark Space.
const qint64 kBenchDavPageSize = 100;
// About the length of an agent's new-file event in a message.
const int kBenchDavEventBytes = 320;
// The message builder's count limit.
const int kBenchDavMaxEvents = 2000;

// The shared set-up: the server, the tree and the settings the protocol needs.
struct BenchDavWorld
{
    QTemporaryDir dir;
    std::unique_ptr<CApacheDavHarness> dav;
    QString tree;
    QStringList files;
    bool ready = false;
    QString error;
};

// Filled by the two benchmarks for the summary.
double s_BenchDavAgentFilesPerSecond = 0;
double s_BenchDavRcloneFilesPerSecond = 0;

BenchDavWorld &benchDavWorld()
{
    static BenchDavWorld world;
    if (world.ready || !world.error.isEmpty())
        return world;
    if (!benchBootSettingsIn(world.dir.path())) {
        world.error = QStringLiteral("no settings");
        return world;
    }
    CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
    // As at start-up: the blob wrapper draws its IVs from the seeded generator.
    CSAES::aes_sead_openssl(0);

    world.dav.reset(new CApacheDavHarness(QString::fromLatin1(kBenchDavUser), QString::fromLatin1(kBenchDavPassword)));
    if (!world.dav->start()) {
        world.error = QStringLiteral("Apache did not start: ") + world.dav->log();
        return world;
    }
    // 10 x 10 folders of 100 files, 1 to 8 KiB each.
    world.tree = world.dir.filePath(QStringLiteral("tree"));
    CBenchStream stream(154);
    const int count = benchFileCount("KM_BENCH_DAV_FILES", kBenchDavDefaultFiles);
    for (int i = 0; i < count; ++i) {
        const QString relative
            = QStringLiteral("d%1/e%2/f%3.bin").arg(i / 1000, 2, 10, QLatin1Char('0')).arg((i / 100) % 10).arg(i);
        const QString path = world.tree + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(path).absolutePath());
        const QByteArray sizeBytes = stream.next(2);
        const int size = 1024 + int((quint8(sizeBytes.at(0)) << 8 | quint8(sizeBytes.at(1))) % (7 * 1024 + 1));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(stream.next(size)) != size) {
            world.error = QStringLiteral("cannot write the tree");
            return world;
        }
        world.files.append(relative);
    }
    world.ready = true;
    return world;
}

// Requests Apache answered for paths below `prefix`.
int benchDavRequestsBelow(const CApacheDavHarness &dav, const QString &prefix)
{
    int n = 0;
    for (const QString &line : dav.requests()) {
        const QStringList parts = line.split(QLatin1Char(' '));
        if (parts.size() >= 2 && parts.at(1).startsWith(prefix))
            ++n;
    }
    return n;
}

// Requests Apache answered below `prefix` from line `from` of its log on, by
// method and status, as benchmark counters "req_<METHOD>_<status>".
void benchDavCountRequests(
    const CApacheDavHarness &dav, const QString &prefix, int from, benchmark::State &state)
{
    QMap<QString, int> byMethod;
    const QStringList answered = dav.requests();
    for (int i = from; i < answered.size(); ++i) {
        const QStringList parts = answered.at(i).split(QLatin1Char(' '));
        if (parts.size() >= 3 && parts.at(1).startsWith(prefix))
            ++byMethod[parts.at(0) + QLatin1Char('_') + parts.at(2)];
    }
    for (auto it = byMethod.constBegin(); it != byMethod.constEnd(); ++it)
        state.counters[("req_" + it.key()).toStdString()] += it.value();
}

// One operation of the protocol, waited for.
template<class TCall>
ATransfer benchDavRun(CDAV2 &protocol, TCall call)
{
    ATransfer result;
    bool done = false;
    QEventLoop loop;
    const QMetaObject::Connection connection
        = QObject::connect(&protocol, &ATransferProtocol::doRequestFinished, &loop, [&](const ATransfer &r) {
              result = r;
              done = true;
              loop.quit();
          });
    call();
    if (!done)
        loop.exec();
    QObject::disconnect(connection);
    return result;
}

// A global ID of 32 bytes: the tag, then the number with leading zeros, so
// that no two numbers give the same name.
QByteArray benchDavGlobalID(const char *tag, int i)
{
    const QByteArray prefix(tag);
    return prefix + QByteArray::number(i).rightJustified(32 - prefix.size(), '0');
}

// The event a new file adds to a message, about as long as the agent's.
QByteArray benchDavEvent(const QString &path, const QByteArray &blobName, qint64 size)
{
    return ("new file " + path.toUtf8() + " blob " + blobName + " size " + QByteArray::number(size) + ";")
        .leftJustified(kBenchDavEventBytes, ' ');
}

// The upload road of an agent: per file its content encrypted into a blob
// file; the new-file events go into one message until it is full (the
// message builder's size and count limits); the message's blobs are put up
// to `parallel` at once, each on its own connection, and once all of them
// are stored, one putLog writes the message.
void agentInitialUpload(benchmark::State &state)
{
    BenchDavWorld &world = benchDavWorld();
    if (!world.ready) {
        state.SkipWithError(qPrintable(world.error));
        return;
    }
    const CKeyAES spaceKey = CKeyAES::fromByteArray(QByteArray(32, 's'));
    const int parallel = benchSize("KM_BENCH_DAV_PARALLEL", 4, 4);
    int round = 0;
    double seconds = 0;
    int requests = 0;
    int connections = 0;
    int messages = 0;
    QMap<QString, int> byMethod;
    for (auto _ : state) {
        const QString spaceName = QStringLiteral("agent%1").arg(++round);
        CDAV2 protocol;
        ATransfer result = benchDavRun(protocol, [&]() {
            // The Space's folder name is the fifth argument (the Host Server
            // protocols take a title there).
            protocol.createSpace(0, CTransferUrl::fromEncoded(world.dav->url(QStringLiteral("/")).toUtf8()), 0,
                QString(), spaceName, 0, QString(), QString(), QString(), QString(), 0, false);
        });
        if (result.hasError()) {
            state.SkipWithError("createSpace failed");
            return;
        }
        const CTransferUrl space = protocol.getCreateSpaceNewUrl();
        CParallelBlobTransfers lanes(
            [](QObject *owner) -> ATransferProtocol * { return new CDAV2(owner); }, parallel, space, 0);
        const QString prefix = QStringLiteral("/") + spaceName + QLatin1Char('/');
        const int before = benchDavRequestsBelow(*world.dav, prefix);
        const int connectionsBefore = world.dav->connectionsOpened();
        QDir(world.dir.path()).mkpath(QStringLiteral("blobs"));
        QElapsedTimer timer;
        timer.start();
        QList<CParallelBlobTransfers::CJob> jobs;
        QByteArray events;
        int inMessage = 0;
        for (int i = 0; i < world.files.size(); ++i) {
            QFile source(world.tree + QLatin1Char('/') + world.files.at(i));
            if (!source.open(QIODevice::ReadOnly)) {
                state.SkipWithError("cannot read the tree");
                return;
            }
            QByteArray blob;
            if (!CSAESWrapper::encryptWithKey(nullptr, 2, CSAES::CT_Default, source.readAll(), spaceKey, &blob)) {
                state.SkipWithError("encryption failed");
                return;
            }
            const QByteArray blobName = benchDavGlobalID("BLOB", i);
            const QString blobFile = world.dir.filePath(QStringLiteral("blobs/") + QString::fromLatin1(blobName));
            QFile out(blobFile);
            if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(blob) != blob.size()) {
                state.SkipWithError("cannot write the blob");
                return;
            }
            out.close();
            CParallelBlobTransfers::CJob job;
            job.path = CPath(blobFile);
            job.name = QString::fromLatin1(blobName);
            jobs << job;
            events += benchDavEvent(world.files.at(i), blobName, blob.size());
            ++inMessage;
            const bool last = i + 1 == world.files.size();
            if (!last && events.size() <= CMessageBuilder::MaxMessageBytes && inMessage < kBenchDavMaxEvents)
                continue;
            // The message's blobs first, then the message.
            QEventLoop loop;
            QObject::connect(&lanes, &CParallelBlobTransfers::finished, &loop, &QEventLoop::quit);
            if (!lanes.start(jobs)) {
                state.SkipWithError("the lanes were busy");
                return;
            }
            loop.exec();
            for (const CParallelBlobTransfers::CJob &done : lanes.jobs()) {
                if (!done.succeeded()) {
                    state.SkipWithError("putBlob failed");
                    return;
                }
            }
            QByteArray message;
            CSAESWrapper::encryptWithKey(nullptr, 2, CSAES::CT_Default, events, spaceKey, &message);
            const ATransferProtocol::CLogPosPtr position(new CDAV2::CDAVLogPos(qint64(messages), kBenchDavPageSize));
            result = benchDavRun(protocol, [&]() {
                protocol.putLog(benchDavGlobalID("MESSAGE", messages), message, space, position,
                    CTransferTypes::DB_TRANSFERIN_MESSAGE);
            });
            if (result.hasError()) {
                state.SkipWithError("putLog failed");
                return;
            }
            ++messages;
            jobs.clear();
            events.clear();
            inMessage = 0;
        }
        seconds += double(timer.nsecsElapsed()) / 1e9;
        const QStringList answered = world.dav->requests();
        for (int i = before; i < answered.size(); ++i) {
            const QStringList parts = answered.at(i).split(QLatin1Char(' '));
            if (parts.size() >= 3 && parts.at(1).startsWith(prefix))
                ++byMethod[parts.at(0) + QLatin1Char('_') + parts.at(2)];
        }
        requests += benchDavRequestsBelow(*world.dav, prefix) - before;
        connections += world.dav->connectionsOpened() - connectionsBefore;
    }
    const double files = double(world.files.size()) * double(state.iterations());
    s_BenchDavAgentFilesPerSecond = seconds > 0 ? files / seconds : 0;
    state.counters["files_per_s"] = s_BenchDavAgentFilesPerSecond;
    state.counters["requests_per_file"] = files > 0 ? double(requests) / files : 0;
    state.counters["connections"] = connections;
    state.counters["messages"] = messages;
    state.counters["parallel"] = parallel;
    for (auto it = byMethod.constBegin(); it != byMethod.constEnd(); ++it)
        state.counters[("req_" + it.key()).toStdString()] = it.value();
}
BENCHMARK(agentInitialUpload)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void rcloneSyncToCryptOverWebdav(benchmark::State &state)
{
    BenchDavWorld &world = benchDavWorld();
    if (!world.ready) {
        state.SkipWithError(qPrintable(world.error));
        return;
    }
    int round = 0;
    double seconds = 0;
    int requests = 0;
    for (auto _ : state) {
        const QString folder = QStringLiteral("rclone%1").arg(++round);
        const int before = benchDavRequestsBelow(*world.dav, QStringLiteral("/") + folder);
        QString error;
        const double taken = benchRcloneUpload(world.dir.filePath(QStringLiteral("rclone.conf")), world.dav->port(),
            QString::fromLatin1(kBenchDavUser), QString::fromLatin1(kBenchDavPassword), folder, world.tree, &error);
        if (taken < 0) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        seconds += taken;
        requests += benchDavRequestsBelow(*world.dav, QStringLiteral("/") + folder) - before;
    }
    const double files = double(world.files.size()) * double(state.iterations());
    s_BenchDavRcloneFilesPerSecond = seconds > 0 ? files / seconds : 0;
    state.counters["files_per_s"] = s_BenchDavRcloneFilesPerSecond;
    state.counters["requests_per_file"] = files > 0 ? double(requests) / files : 0;
}
benchmark::internal::Benchmark *const s_BenchDavRcloneBenchmark = [] {
    benchmark::internal::Benchmark *b = benchRegisterRcloneBaseline("rcloneSyncToCryptOverWebdav", rcloneSyncToCryptOverWebdav);
    if (b)
        b->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
    return b;
}();

// ---- One large file ------------------------------------------------------------

// The large file: KM_BENCH_DAV_LARGE_MIB MiB of incompressible content (256;
// 1 in smoke mode), in a folder of its own for rclone, and its blob as the
// agent's archive writes it (encrypted under the Space key) beside it.
struct BenchDavLarge
{
    QString folder;
    QString blob;
    qint64 size = 0;
    double encryptSeconds = 0;
    bool ready = false;
    QString error;
};

double s_BenchDavAgentLargeMBps = 0;
double s_BenchDavRcloneLargeMBps = 0;

BenchDavLarge &benchDavLarge()
{
    static BenchDavLarge large;
    if (large.ready || !large.error.isEmpty())
        return large;
    BenchDavWorld &world = benchDavWorld();
    if (!world.ready) {
        large.error = world.error;
        return large;
    }
    const int mib = benchSize("KM_BENCH_DAV_LARGE_MIB", 256, 1);
    large.folder = world.dir.filePath(QStringLiteral("large"));
    large.blob = world.dir.filePath(QStringLiteral("large.blob"));
    QDir().mkpath(large.folder);
    CBenchStream stream(256);
    QByteArray content;
    content.reserve(qint64(mib) * 1024 * 1024);
    for (int i = 0; i < mib; ++i)
        content.append(stream.next(1024 * 1024));
    QFile file(large.folder + QStringLiteral("/large.bin"));
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.flush()) {
        large.error = QStringLiteral("cannot write the large file");
        return large;
    }
    file.close();
    large.size = content.size();
    const CKeyAES spaceKey = CKeyAES::fromByteArray(QByteArray(32, 's'));
    QElapsedTimer timer;
    timer.start();
    QByteArray blob;
    if (!CSAESWrapper::encryptWithKey(nullptr, 2, CSAES::CT_Default, content, spaceKey, &blob)) {
        large.error = QStringLiteral("encryption failed");
        return large;
    }
    large.encryptSeconds = double(timer.nsecsElapsed()) / 1e9;
    content.clear();
    QFile out(large.blob);
    if (!out.open(QIODevice::WriteOnly) || out.write(blob) != blob.size() || !out.flush()) {
        large.error = QStringLiteral("cannot write the large blob");
        return large;
    }
    large.ready = true;
    return large;
}

// putBlob of the large file's blob; MB/s of the file's plain size (the
// encryption happened before, when the archive took the file, and is given
// as its own counter).
void agentLargeBlob(benchmark::State &state)
{
    BenchDavWorld &world = benchDavWorld();
    BenchDavLarge &large = benchDavLarge();
    if (!large.ready) {
        state.SkipWithError(qPrintable(large.error));
        return;
    }
    int round = 0;
    double seconds = 0;
    for (auto _ : state) {
        const QString spaceName = QStringLiteral("large%1").arg(++round);
        CDAV2 protocol;
        ATransfer result = benchDavRun(protocol, [&]() {
            protocol.createSpace(0, CTransferUrl::fromEncoded(world.dav->url(QStringLiteral("/")).toUtf8()), 0,
                QString(), spaceName, 0, QString(), QString(), QString(), QString(), 0, false);
        });
        if (result.hasError()) {
            state.SkipWithError("createSpace failed");
            return;
        }
        const CTransferUrl space = protocol.getCreateSpaceNewUrl();
        const int before = world.dav->requests().size();
        QElapsedTimer timer;
        timer.start();
        result = benchDavRun(protocol, [&]() {
            protocol.putBlob(CPath(large.blob), space, QString::fromLatin1(benchDavGlobalID("LARGE", round)),
                QByteArray(), ATransferProtocol::eBlobData, 0);
        });
        if (result.hasError()) {
            state.SkipWithError("putBlob failed");
            return;
        }
        seconds += double(timer.nsecsElapsed()) / 1e9;
        benchDavCountRequests(*world.dav, QStringLiteral("/") + spaceName + QLatin1Char('/'), before, state);
    }
    const double megabytes = double(large.size) * double(state.iterations()) / 1e6;
    s_BenchDavAgentLargeMBps = seconds > 0 ? megabytes / seconds : 0;
    state.counters["MB_per_s"] = s_BenchDavAgentLargeMBps;
    state.counters["encrypt_s"] = large.encryptSeconds;
}
BENCHMARK(agentLargeBlob)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void rcloneLargeFile(benchmark::State &state)
{
    BenchDavWorld &world = benchDavWorld();
    BenchDavLarge &large = benchDavLarge();
    if (!large.ready) {
        state.SkipWithError(qPrintable(large.error));
        return;
    }
    int round = 0;
    double seconds = 0;
    for (auto _ : state) {
        QString error;
        const QString folder = QStringLiteral("rclonelarge%1").arg(++round);
        const int before = world.dav->requests().size();
        const double taken = benchRcloneUpload(world.dir.filePath(QStringLiteral("rclone-large.conf")),
            world.dav->port(), QString::fromLatin1(kBenchDavUser), QString::fromLatin1(kBenchDavPassword),
            folder, large.folder, &error);
        if (taken < 0) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        seconds += taken;
        benchDavCountRequests(*world.dav, QStringLiteral("/") + folder, before, state);
    }
    const double megabytes = double(large.size) * double(state.iterations()) / 1e6;
    s_BenchDavRcloneLargeMBps = seconds > 0 ? megabytes / seconds : 0;
    state.counters["MB_per_s"] = s_BenchDavRcloneLargeMBps;
}
benchmark::internal::Benchmark *const s_BenchDavRcloneLargeBenchmark = [] {
    benchmark::internal::Benchmark *b = benchRegisterRcloneBaseline("rcloneLargeFile", rcloneLargeFile);
    if (b)
        b->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
    return b;
}();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    kmBenchQuietLog();
    const int status = kmBenchRun(argc, argv);
    if (s_BenchDavAgentFilesPerSecond > 0 && s_BenchDavRcloneFilesPerSecond > 0)
        std::printf("agent/rclone files per second: %.1f / %.1f = %.2f\n", s_BenchDavAgentFilesPerSecond,
            s_BenchDavRcloneFilesPerSecond, s_BenchDavAgentFilesPerSecond / s_BenchDavRcloneFilesPerSecond);
    if (s_BenchDavAgentLargeMBps > 0 && s_BenchDavRcloneLargeMBps > 0)
        std::printf("agent/rclone MB/s of the large file: %.1f / %.1f = %.2f\n", s_BenchDavAgentLargeMBps,
            s_BenchDavRcloneLargeMBps, s_BenchDavAgentLargeMBps / s_BenchDavRcloneLargeMBps);
    CSettings::setProgramDirectoryForTesting(CPath());
    return status;
}

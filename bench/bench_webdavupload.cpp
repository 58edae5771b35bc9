// The initial upload of a tree of 10,000 small files to a WebDAV server (the
// Apache of the test harness, on loopback), as an agent does it: per file its
// content encrypted under the Space key with the AES blob wrapper, then
// putBlob of that blob and putLog of one message naming it, through CDAV2.
// Beside it, as the baseline, `rclone sync` of the same tree to a crypt remote
// over a webdav remote on the same Apache, in the same run. Both report files
// per second and requests per file (from Apache's access log); the summary
// line gives their ratio.
//
// Run it through scripts/bench, which installs rclone:
//     scripts/bench webdavupload
// KM_BENCH_DAV_FILES=<n> makes the tree smaller for a quick look.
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
#include "transfer/Transfer.h"
#include "transfer/TransferUrl.h"
#include "support/ApacheDavHarness.h"

#include "RcloneBaseline.h"

namespace {

const char kBenchDavUser[] = "bench";
const char kBenchDavPassword[] = "bench-password";
const int kBenchDavDefaultFiles = 10000;
// Messages per log page of the benchmark Space.
const qint64 kBenchDavPageSize = 100;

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

QByteArray benchDavGlobalID(const char *tag, int i)
{
    return (QByteArray(tag) + QByteArray::number(i)).leftJustified(32, '0', true);
}

void agentInitialUpload(benchmark::State &state)
{
    BenchDavWorld &world = benchDavWorld();
    if (!world.ready) {
        state.SkipWithError(qPrintable(world.error));
        return;
    }
    const CKeyAES spaceKey = CKeyAES::fromByteArray(QByteArray(32, 's'));
    int round = 0;
    double seconds = 0;
    int requests = 0;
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
        const int before = benchDavRequestsBelow(*world.dav, QStringLiteral("/") + spaceName + QLatin1Char('/'));
        const QString blobFile = world.dir.filePath(QStringLiteral("blob"));
        QElapsedTimer timer;
        timer.start();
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
            QFile out(blobFile);
            if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(blob) != blob.size()) {
                state.SkipWithError("cannot write the blob");
                return;
            }
            out.close();
            const QByteArray blobName = benchDavGlobalID("BLOB", i);
            result = benchDavRun(protocol, [&]() {
                protocol.putBlob(
                    CPath(blobFile), space, QString::fromLatin1(blobName), QByteArray(), ATransferProtocol::eBlobData, 0);
            });
            if (result.hasError()) {
                state.SkipWithError("putBlob failed");
                return;
            }
            QByteArray message;
            CSAESWrapper::encryptWithKey(nullptr, 2, CSAES::CT_Default,
                "new file " + world.files.at(i).toUtf8() + " blob " + blobName, spaceKey, &message);
            const ATransferProtocol::CLogPosPtr position(new CDAV2::CDAVLogPos(qint64(i), kBenchDavPageSize));
            result = benchDavRun(protocol, [&]() {
                protocol.putLog(benchDavGlobalID("MESSAGE", i), message, space, position,
                    CTransferTypes::DB_TRANSFERIN_MESSAGE);
            });
            if (result.hasError()) {
                state.SkipWithError("putLog failed");
                return;
            }
        }
        seconds += double(timer.nsecsElapsed()) / 1e9;
        requests += benchDavRequestsBelow(*world.dav, QStringLiteral("/") + spaceName + QLatin1Char('/')) - before;
    }
    const double files = double(world.files.size()) * double(state.iterations());
    s_BenchDavAgentFilesPerSecond = seconds > 0 ? files / seconds : 0;
    state.counters["files_per_s"] = s_BenchDavAgentFilesPerSecond;
    state.counters["requests_per_file"] = files > 0 ? double(requests) / files : 0;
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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    kmBenchQuietLog();
    const int status = kmBenchRun(argc, argv);
    if (s_BenchDavAgentFilesPerSecond > 0 && s_BenchDavRcloneFilesPerSecond > 0)
        std::printf("agent/rclone files per second: %.1f / %.1f = %.2f\n", s_BenchDavAgentFilesPerSecond,
            s_BenchDavRcloneFilesPerSecond, s_BenchDavAgentFilesPerSecond / s_BenchDavRcloneFilesPerSecond);
    CSettings::setProgramDirectoryForTesting(CPath());
    return status;
}

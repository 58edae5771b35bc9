// A 2 GiB file streamed by the files endpoint over loopback to a client that
// reads as fast as it can, in the agent's own process (server and client on
// the main thread's event loop, as the API runs).
//
//   FilesDownload_stream  one GET of the whole file per iteration.
//                         Counters: "MB_per_s" (bytes of body per second),
//                         "longestPass_ms" (the longest gap between two
//                         passes of the event loop seen by a zero-interval
//                         timer: one read of at most 4 MiB should stay well
//                         below a second).
//
// KM_BENCH_DOWNLOAD_MB makes the file smaller (default 2048).

#include <benchmark/benchmark.h>

#include <memory>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include "BenchSupport.h"
#include "api/HttpApi.h"
#include "api/WebSessions.h"
#include "core/Space.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "sync/FileDigestCache.h"
#include "sync/FileRecord.h"
#include "core/SwitchBoard.h"
#include "support/ApiHttpTestUtil.h"
#include "support/LoginTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTree.h"

namespace {

qint64 benchFilesDownloadBytes()
{
    return qint64(benchSize("KM_BENCH_DOWNLOAD_MB", 2048, 4)) * 1024 * 1024;
}

void FilesDownload_stream(benchmark::State &state)
{
    QTemporaryDir home;
    if (!home.isValid() || !benchBootSettingsIn(home.path())) {
        state.SkipWithError("no settings");
        return;
    }
    ApiHttpTestUtil::prepareAgent(home.path());
    CHttpApi::setAllowPortZeroForTesting(true);
    if (!CKernel::sSettings()->setSetting(CSetting::HTTP_API_PORT, QStringLiteral("127.0.0.1:0"))
        || !CHttpApi::instance()->listen(false)) {
        state.SkipWithError("no listener");
        return;
    }
    CSpaceFixture fixture;
    const QSharedPointer<CSpace> space = fixture.addSpace(QStringLiteral("Bench"));
    if (!fixture.isValid() || !space) {
        state.SkipWithError("no Space");
        return;
    }
    space->setEnabled(true);
    CSpaceTreeBuilder tree(fixture.db(), space->getSpaceID(), space->getSpaceRoot());
    const qint64 size = benchFilesDownloadBytes();
    // The version is recorded with the size and fingerprint of the sparse
    // file written below (all zero bytes): the files endpoint serves the
    // disk only when it holds that version.
    QCryptographicHash zeros(QCryptographicHash::Md5);
    {
        const QByteArray block(4 * 1024 * 1024, '\0');
        for (qint64 left = size; left > 0; left -= block.size())
            zeros.addData(block.constData(), int(qMin<qint64>(left, block.size())));
    }
    const QByteArray digest = zeros.result();
    CSpaceTreeBuilder::Options recorded;
    recorded.versionColumns = QVariantMap {{QStringLiteral("Size"), size}, {QStringLiteral("Fingerprint"), digest}};
    if (tree.file(QStringLiteral("/big.bin"), QByteArray("x"), recorded) == 0) {
        state.SkipWithError("no file");
        return;
    }
    const CPath bigPath = tree.diskPath(QStringLiteral("/big.bin"));
    {
        // A sparse file of the full size: the read side is the page cache.
        QFile big(bigPath.absolutePathAndName());
        if (!big.open(QIODevice::ReadWrite) || !big.resize(size)) {
            state.SkipWithError("no big file");
            return;
        }
    }
    {
        // The scanner has seen the file: its digest is remembered, so the
        // download measures streaming, not hashing.
        CFileRecordStat stat;
        if (!CFileRecord::statDiskEntry(bigPath.toEncodedPathAndName(), stat)) {
            state.SkipWithError("no stat");
            return;
        }
        CFileDigestCache::instance()->store(space->getSpaceID(), stat, digest);
    }
    const QString setCookie = CWebSessions::instance()->createSession(QStringLiteral("127.0.0.1"),
        QStringLiteral("bench"), CWebSessions::SessionCookie, QStringLiteral("api"), "SessionID");
    const QByteArray cookie = setCookie.section(QLatin1Char(';'), 0, 0).toUtf8();
    const QByteArray request = "GET /files/" + QByteArray::number(space->getSpaceID())
        + "/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\n\r\n";

    qint64 longestPassMs = 0;
    qint64 received = 0;
    double seconds = 0;
    for (auto _ : state) {
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, CHttpApi::instance()->serverPort());
        if (!client.waitForConnected(60000)) {
            state.SkipWithError("no connection");
            return;
        }
        client.write(request);
        QElapsedTimer pass;
        pass.start();
        QTimer ticker;
        ticker.setInterval(0);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            longestPassMs = qMax(longestPassMs, pass.restart());
        });
        ticker.start();
        QByteArray tail;
        qint64 got = 0;
        QElapsedTimer clock;
        clock.start();
        bool done = false;
        QObject::connect(&client, &QTcpSocket::readyRead, [&] {
            const QByteArray bytes = client.readAll();
            got += bytes.size();
            tail = (tail + bytes).right(16);
            if (tail.endsWith("\r\n0\r\n\r\n"))
                done = true;
        });
        while (!done && client.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 600000)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        seconds += clock.elapsed() / 1000.0;
        received += got;
        ticker.stop();
        if (!done)
            state.SkipWithError("download incomplete");
    }
    state.counters["MB_per_s"] = seconds > 0 ? received / seconds / (1024 * 1024) : 0;
    state.counters["longestPass_ms"] = double(longestPassMs);
    state.counters["size_MB"] = double(size / (1024 * 1024));
}
BENCHMARK(FilesDownload_stream)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    kmBenchQuietLog();
    CSwitchBoard::instance();
    return kmBenchRun(argc, argv);
}

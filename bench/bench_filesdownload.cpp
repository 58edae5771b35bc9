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
//   FilesDownload_unhashedWhileServing
//                         the current version on disk, its digest not
//                         remembered (as after a restart): the download
//                         first hashes the file.
//   FilesDownload_olderVersionWhileServing
//                         an older version held only in the version cache:
//                         the download first copies it out into the offline
//                         cache.
//                         Both: another client calls getSpaces every 0.2 s
//                         from the request until the last byte. Counters:
//                         "getSpacesMaxWait_ms" (the longest of those calls),
//                         "getSpacesCalls", "headers_ms" (request to the
//                         download's headers), "longestPass_ms".
//
// KM_BENCH_DOWNLOAD_MB makes the file smaller (default 2048).

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "BenchSupport.h"
#include "RegServerCom/RegServer.h"
#include "api/HttpApi.h"
#include "api/WebSessions.h"
#include "core/GuiItemCache.h"
#include "core/Space.h"
#include "db/DBVersion.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "sync/FileDigestCache.h"
#include "sync/FileRecord.h"
#include "core/SwitchBoard.h"
#include "support/ApiHttpTestUtil.h"
#include "support/LoginTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTree.h"
#include "sync/ArchiveManager.h"
#include "sync/OfflineArchiveManager.h"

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

enum BenchFilesDownloadStep {
    BenchFilesDownloadUnhashed,
    BenchFilesDownloadOlderVersion,
};

// The API listening on loopback; true when it does (again, for a later
// benchmark of the same process).
bool benchFilesDownloadListen(const QString &home)
{
    if (!benchBootSettingsIn(home))
        return false;
    ApiHttpTestUtil::prepareAgent(home);
    CHttpApi::setAllowPortZeroForTesting(true);
    if (CHttpApi::instance()->serverPort() != 0)
        return true;
    return CKernel::sSettings()->setSetting(CSetting::HTTP_API_PORT, QStringLiteral("127.0.0.1:0"))
        && CHttpApi::instance()->listen(false);
}

// A sparse file of `size` zero bytes and their MD5.
bool benchFilesDownloadZeros(const QString &path, qint64 size, QByteArray *digest)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite | QIODevice::Truncate) || !file.resize(size))
        return false;
    QCryptographicHash zeros(QCryptographicHash::Md5);
    const QByteArray block(4 * 1024 * 1024, '\0');
    for (qint64 left = size; left > 0; left -= block.size())
        zeros.addData(block.constData(), int(qMin<qint64>(left, block.size())));
    *digest = zeros.result();
    return true;
}

void benchFilesDownloadWhileServing(benchmark::State &state, BenchFilesDownloadStep step)
{
    QTemporaryDir home;
    if (!home.isValid() || !benchFilesDownloadListen(home.path())) {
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
    LoginTestUtil::logInRegistration(fixture.registrationID());
    CSpaceTreeBuilder tree(fixture.db(), space->getSpaceID(), space->getSpaceRoot());
    const qint64 size = benchFilesDownloadBytes();
    QByteArray digest;
    CSpaceTreeBuilder::Options recorded;
    QByteArray target;
    CDBVersion older;
    if (step == BenchFilesDownloadUnhashed) {
        if (tree.file(QStringLiteral("/big.bin"), QByteArray("x"), recorded) == 0
            || !benchFilesDownloadZeros(
                tree.diskPath(QStringLiteral("/big.bin")).absolutePathAndName(), size, &digest)) {
            state.SkipWithError("no file");
            return;
        }
        CDBVersion current = CDBVersion::getEntryByID(tree.versionID(QStringLiteral("/big.bin")));
        current.setSize(size);
        current.setFingerprint(digest);
        if (!current.commitDB(CDBVersion::CommitAuto)) {
            state.SkipWithError("no version");
            return;
        }
        target = "/files/" + QByteArray::number(space->getSpaceID()) + "/big.bin";
    } else {
        recorded.versions = 2;
        const QString source = home.filePath(QStringLiteral("older.bin"));
        QByteArray resourceID;
        QByteArray md5;
        if (tree.file(QStringLiteral("/big.bin"), QByteArray("x"), recorded) == 0
            || !benchFilesDownloadZeros(source, size, &digest)) {
            state.SkipWithError("no file");
            return;
        }
        older = CDBVersion::getEntryByID(tree.versionIDs(QStringLiteral("/big.bin")).first());
        if (!CKernel::sArchiveManager()->copyToArchive(
                nullptr, space->getSpaceID(), CPath(source), older.getGlobalID(), resourceID, md5, true)) {
            state.SkipWithError("no package");
            return;
        }
        QFile::remove(source);
        older.setResourceID(resourceID);
        older.setSize(size);
        older.setFingerprint(digest);
        if (!older.commitDB(CDBVersion::CommitAuto)) {
            state.SkipWithError("no version");
            return;
        }
        target = "/files/version/" + QByteArray::number(older.getID()) + "/"
            + QByteArray::number(space->getSpaceID()) + "/big.bin";
    }
    // The item cache may still hold rows of an earlier benchmark's
    // database under the same IDs.
    CGuiItemCache::instance()->squeeze(0);
    const QString setCookie = CWebSessions::instance()->createSession(QStringLiteral("127.0.0.1"),
        QStringLiteral("bench"), CWebSessions::SessionCookie, QStringLiteral("api"), "SessionID");
    const QByteArray cookie = setCookie.section(QLatin1Char(';'), 0, 0).toUtf8();
    const QByteArray request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\n\r\n";
    const QByteArray spacesRequest
        = "GET /api/getSpaces HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\nConnection: close\r\n\r\n";

    qint64 longestPassMs = 0;
    std::atomic<qint64> maxWaitMs(0);
    qint64 headersMs = 0;
    std::atomic<int> calls(0);
    for (auto _ : state) {
        // As after a restart: nothing remembered, nothing copied yet.
        CFileDigestCache::instance()->clear(0);
        if (step == BenchFilesDownloadOlderVersion) {
            CDBVersion row = CDBVersion::getEntryByID(older.getID());
            COfflineArchiveManager::instance()->removeOfflineArchived(row, QStringLiteral("big.bin"));
        }
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, CHttpApi::instance()->serverPort());
        if (!client.waitForConnected(60000)) {
            state.SkipWithError("no connection");
            return;
        }
        QElapsedTimer clock;
        clock.start();
        client.write(request);
        QElapsedTimer pass;
        pass.start();
        QTimer ticker;
        ticker.setInterval(0);
        QObject::connect(&ticker, &QTimer::timeout, [&] { longestPassMs = qMax(longestPassMs, pass.restart()); });
        ticker.start();
        // Another client on a thread of its own, as another process would
        // be: one getSpaces call at a time, a new one 0.2 s after the last
        // began; each call's wait runs from its connection to its whole
        // reply.
        std::atomic<bool> stopCalls(false);
        const quint16 port = CHttpApi::instance()->serverPort();
        std::unique_ptr<QThread> caller(QThread::create([&stopCalls, &maxWaitMs, &calls, port, spacesRequest] {
            while (!stopCalls.load()) {
                QElapsedTimer call;
                call.start();
                QTcpSocket other;
                other.connectToHost(QHostAddress::LocalHost, port);
                if (!other.waitForConnected(60000))
                    return;
                other.write(spacesRequest);
                QByteArray reply;
                while (other.waitForReadyRead(60000))
                    reply += other.readAll();
                reply += other.readAll();
                if (reply.startsWith("HTTP/1.1 200")) {
                    maxWaitMs.store(qMax(maxWaitMs.load(), call.elapsed()));
                    ++calls;
                }
                const qint64 left = 200 - call.elapsed();
                if (left > 0)
                    QThread::msleep(ulong(left));
            }
        }));
        caller->start();
        QByteArray head;
        QByteArray tail;
        bool done = false;
        QObject::connect(&client, &QTcpSocket::readyRead, [&] {
            const QByteArray bytes = client.readAll();
            if (headersMs == 0 && !head.contains("\r\n\r\n")) {
                head += bytes.left(4096);
                if (head.contains("\r\n\r\n"))
                    headersMs = clock.elapsed();
            }
            tail = (tail + bytes).right(16);
            if (tail.endsWith("\r\n0\r\n\r\n"))
                done = true;
        });
        while (!done && client.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 600000)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        ticker.stop();
        stopCalls.store(true);
        // The call under way needs the server (this thread) to end.
        while (!caller->wait(1))
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (!done)
            state.SkipWithError("download incomplete");
    }
    CRegServer::instance()->setCurrentLoginID(0);
    state.counters["getSpacesMaxWait_ms"] = double(maxWaitMs.load());
    state.counters["getSpacesCalls"] = double(calls.load());
    state.counters["headers_ms"] = double(headersMs);
    state.counters["longestPass_ms"] = double(longestPassMs);
    state.counters["size_MB"] = double(size / (1024 * 1024));
}

void FilesDownload_unhashedWhileServing(benchmark::State &state)
{
    benchFilesDownloadWhileServing(state, BenchFilesDownloadUnhashed);
}
BENCHMARK(FilesDownload_unhashedWhileServing)->Iterations(1)->Unit(benchmark::kSecond);

void FilesDownload_olderVersionWhileServing(benchmark::State &state)
{
    benchFilesDownloadWhileServing(state, BenchFilesDownloadOlderVersion);
}
BENCHMARK(FilesDownload_olderVersionWhileServing)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    kmBenchQuietLog();
    CSwitchBoard::instance();
    return kmBenchRun(argc, argv);
}

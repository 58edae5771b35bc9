/*
 * Runs a Space's downloader task synchronously on the test thread and checks what each run leaves
 * behind. A test queues blobs, scripts the answers of a fake host and calls run(), which takes the
 * task through prepare, enter, perform and exit. It then looks at the download queue, the version
 * cache, the file in the transfer-in folder and the delay until the next run. Time comes from a
 * fake clock that scripted fetches move forward, so delays can be compared to the millisecond.
 * init() builds the fixture anew for each test and cleanup() takes it down, restoring the global
 * sync state and setting they changed.
 */
#include <QtTest>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <memory>

#include "RegServerCom/RegServer.h"
#include "core/NetworkState.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBPackage.h"
#include "transfer/DownloadResource.h"
#include "kernel/Kernel.h"
#include "support/DBFixture.h"
#include "support/FakeHostTransfer.h"
#include "support/LogCapture.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/LoginTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "support/TransferManagerFixture.h"
#include "support/TransferManagerTestAccess.h"
#include "support/TransferTestRows.h"
#include "support/WorkingCacheTestUtil.h"
#include "sync/ArchiveManager.h"
#include "sync/VersionCache.h"
#include "transfer/DownloaderTask.h"
#include "transfer/HostTransfer.h"
#include "transfer/TransferManager.h"
#include "support/TestMain.h"

namespace {

using TaskAccess = CTransferManagerTestAccess;

// Creates the parent folder first, so callers may name a path whose folder doesn't exist yet. A
// short write counts as failure, and the file is closed when the function returns.
bool downloadTaskWrite(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// An unreadable file and an empty one both give an empty array; serverBlob() passes that on and
// its callers take it as failure.
QByteArray downloadTaskRead(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The default stands for an unreachable host. cancelledRequest() passes OperationCanceledError
// instead, which the task may treat differently.
ATransfer downloadTaskNetworkError(QNetworkReply::NetworkError error = QNetworkReply::ConnectionRefusedError)
{
    return ATransfer::makeNetworkError(false, ATransfer::eGetBlob, CHTTPImpl::CStatus(error, 0));
}

} // namespace

class TestDownloadTask : public QObject
{
    Q_OBJECT

private:
    // scheduledDelay() measures against this clock, so it must live as long as anything that
    // schedules; cleanup() drops it last.
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CTransferManagerFixture> m_F;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CFakeHostTransfer> m_Fake;
    // Made from the raw pointer held in m_Fake, so it has to be reset before m_Fake.
    std::unique_ptr<CFakeHostTransferGuard> m_Guard;
    std::unique_ptr<QTemporaryDir> m_Sources;
    QSharedPointer<CSpace> m_Space;
    // The network state is a process-wide singleton; the value found by init() is kept here so
    // that cleanup() can put it back.
    CNetworkState::ESyncState m_PreviousSyncState = CNetworkState::SS_On;
    // Shared by storePackage() and addSpace() and never reset, so source file names and account
    // numbers don't repeat across tests.
    int m_Serial = 0;

    CTransferManager &m() { return m_F->manager(); }
    quint32 id() const { return m_Space->getSpaceID(); }
    // Gives null when the Space has no downloader task or the task is of another type. init()
    // checks this once, which lets the tests use the result directly.
    CDownloaderTask *task() const
    {
        return dynamic_cast<CDownloaderTask *>(CSpaceTestAccess::task(*m_Space, CTask::TaskDownloader));
    }
    CArchiveManager *archive() const { return CArchiveManager::instance(); }

    // The place where a fetched blob lies until it is stored: the Space's transfer-in folder plus
    // the global ID as file name.
    QString transferIn(const QByteArray &blob) const
    {
        CPath path = m_Space->getTransferInPath(QString());
        path.append(CPath(QString::fromLatin1(blob)));
        return path.absolutePathAndName();
    }

    // One run on the test thread, as a task thread performs it.
    void run()
    {
        CDownloaderTask *t = task();
        // Drops the schedule left by an earlier run, so that scheduledDelay() afterwards shows
        // only what this run set, or -1 if it set nothing.
        t->unschedule();
        t->prepareTask();
        // Has to come before performTask(), as the task knows its Space only during a perform. The
        // reference stays in scope until after exitPerform().
        const QSharedPointer<CTaskReference> reference = t->enterPerform();
        t->performTask();
        t->exitPerform();
    }

    // The delay of the run's own schedule, -1 without one.
    qint64 scheduledDelay() const
    {
        const CScheduleInfo info = task()->getCurrentScheduleInfo();
        if (info.isNull())
            return -1;
        // An execution time of 0 means "at once" and is no timestamp; subtracting the clock from
        // it would give a huge negative delay.
        if (info.getExecTime() == 0)
            return 0;
        return qint64(info.getExecTime()) - m_Clock->currentMSecsSinceEpoch();
    }

    // A package of the bytes in the Space's version cache; its global ID.
    QByteArray storePackage(const QByteArray &bytes)
    {
        // A fresh number for each call keeps a later package from overwriting the source of an
        // earlier one.
        const QString path = m_Sources->filePath(QStringLiteral("source-%1").arg(++m_Serial));
        if (!downloadTaskWrite(path, bytes))
            return QByteArray();
        QByteArray blob;
        QByteArray digest;
        // The archive fills in the global ID. On failure the result is empty, which callers must
        // check before they queue it.
        if (!archive()->copyToArchive(nullptr, id(), CPath(path), "ENTRY", blob, digest, false))
            return QByteArray();
        return blob;
    }

    // The encrypted blob the server keeps of the bytes, and its global ID;
    // the local package is gone again.
    QByteArray serverBlob(const QByteArray &bytes, QByteArray &blob)
    {
        // Takes the bytes through the upload path to get a blob the task can really decrypt: store
        // the package, let prepareForUpload() write the encrypted file, read that file, then
        // finish the upload and remove the package.
        blob = storePackage(bytes);
        QByteArray digest;
        bool toUpload = false;
        qint64 size = 0;
        // An upload that isn't needed is treated as failure too, since the encrypted outgoing file
        // is what this helper is after.
        if (blob.isEmpty() || !archive()->prepareForUpload(nullptr, id(), blob, digest, toUpload, size) || !toUpload)
            return QByteArray();
        const QString outgoing = m_F->spaces().manager()->getTransferPathForSpace(id(), false, QString::fromLatin1(blob))
                                     .absolutePathAndName();
        const QByteArray encrypted = downloadTaskRead(outgoing);
        QFile::remove(outgoing);
        // The package must leave the cache, or the task would complete the download without asking
        // the host, as packageInCacheCompletesWithoutFetch() shows.
        if (!archive()->uploadComplete(id(), blob)
            || !archive()->removePackage(id(), m_Space->getGlobalSpaceID(), blob, false))
            return QByteArray();
        return encrypted;
    }

    // The size is only what the queue is told; tests that never receive real content pass a small
    // made-up number.
    bool queue(const QByteArray &blob, qint64 size)
    {
        return m().downloadBlob(
            id(), blob, size, CTransferTypes::DB_TRANSFEROUT_BLOB, CDBTransferLoadFlag::Flags(), false, nullptr);
    }

    // A blob that isn't queued gives a default resource with an empty global ID. The tests use
    // that emptiness as the sign that a download has left the queue.
    CDownloadResource entry(const QByteArray &blob)
    {
        for (const CDownloadResource &d : TaskAccess::downloads(m(), id())) {
            if (d.getGlobalID() == blob)
                return d;
        }
        return CDownloadResource();
    }

    // An enabled WebDAV Space with transfers on: such Spaces need no server
    // statistics before they download.
    QSharedPointer<CSpace> addSpace(const QString &name, QFlags<CSpace::SpaceFlag> flags = {})
    {
        CSpaceFixture::SpaceOptions options;
        options.name = name;
        options.flags = flags;
        // The number in the user part differs for each Space: the first one added gets 900001, the
        // next higher values as m_Serial grows.
        options.url = QStringLiteral("dav://%1@127.0.0.1:8080/dav/space").arg(900000 + ++m_Serial);
        QSharedPointer<CSpace> space = m_F->spaces().addSpace(options);
        if (space) {
            space->setTransferEnabled(true);
            space->setEnabled(true);
        }
        return space;
    }

    // Scripts the answer to one getBlob call, so a test needs one script for each fetch it
    // expects. The clock moves by takesMs during the call, which makes the failure appear to have
    // lasted that long.
    void scriptFailure(const ATransfer &result, qint64 takesMs)
    {
        m_Fake->script(QStringLiteral("getBlob"), false, result, {{QStringLiteral("advanceMs"), takesMs}});
    }

private slots:
    // The order matters: the fake host is in place before the Space is added, and the Space exists
    // before the manager is initialized. The sync state is saved before it is switched on.
    void init()
    {
        m_Clock.reset(new CFakeClock);
        m_F.reset(new CTransferManagerFixture);
        QVERIFY(m_F->isValid());
        m_Tasks.reset(new CScopedTaskManager);
        (*m_Tasks)->resetQueues();
        resetTaskGates();
        LoginTestUtil::setRegistrationStatus(CRegServer::StatusLoggedIn);
        m_PreviousSyncState = CNetworkState::instance()->getSyncState();
        CNetworkState::instance()->setSyncState(CNetworkState::SS_On);
        m_Fake.reset(new CFakeHostTransfer);
        m_Guard.reset(new CFakeHostTransferGuard(m_Fake.get()));
        m_Sources.reset(new QTemporaryDir);
        m_Space = addSpace(QStringLiteral("Docs"));
        QVERIFY(m_Space);
        m().initialize();
        // The tests and helpers dereference task() without a check of their own, so a missing task
        // has to stop the test here.
        QVERIFY(task());
        // One fetch after the other, unless a test asks for lanes.
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::WEBDAV_PARALLEL_TRANSFERS, 1));
    }

    // Takes things down roughly in reverse: the schedule and the Space go first, tasks are barred
    // from starting, and only then do the fake host, the managers and the clock go.
    void cleanup()
    {
        CKernel::sSettings()->removeSetting(CSetting::WEBDAV_PARALLEL_TRANSFERS);
        // task() dereferences m_Space, so the null test has to come first; init() may have
        // returned before it set the Space.
        if (m_Space && task())
            task()->unschedule();
        m_Space.clear();
        if (CNetworkState::exists())
            CNetworkState::instance()->setSyncState(m_PreviousSyncState);
        CTask::setTasksMayStart(false);
        m_Guard.reset();
        m_Fake.reset();
        m_Tasks.reset();
        m_F.reset();
        m_Sources.reset();
        m_Clock.reset();
    }

    // Pins the values other code may rely on, among them the task type as a plain number. The
    // expiry of 10000 ms is the limit that expiredRunWithoutFailuresGoesOnAtOnce() oversteps by
    // one.
    void taskIdentity()
    {
        CDownloaderTask *t = task();
        QCOMPARE(int(t->getTaskType()), 6);
        QCOMPARE(t->getTaskName(), QStringLiteral("CDownloaderTask-%1").arg(id()));
        QCOMPARE(t->getDescription(), QStringLiteral("Downloading"));
        QCOMPARE(t->getExpiry(), qint64(10000));
        // The Space is looked up for a perform only.
        QVERIFY(t->isDownloaderRunnable(false, false, false));
        CLogCapture log;
        QVERIFY(!t->isRunnable(false, false));
        // Outside a perform the Space isn't set, so isRunnable() logs the failed condition and
        // answers false.
        QCOMPARE(log.assertConditions(), QStringList({QStringLiteral("m_TaskSpace")}));
    }

    void emptyListWaitsFiveMinutes()
    {
        run();
        // Five minutes is the idle delay; other tests compare with the same 300000 to show that a
        // run finished with nothing left to do.
        QCOMPARE(scheduledDelay(), qint64(300000));
        QVERIFY(m_Fake->calls(QStringLiteral("getBlob")).isEmpty());
    }

    // While a favourite Space has a download waiting, this Space's own download has to wait, and
    // its task looks again after one minute instead of five.
    void heldBackByAFavouriteSpace()
    {
        const QSharedPointer<CSpace> favourite = addSpace(QStringLiteral("Fav"), CSpace::SF_Favorite);
        QVERIFY(favourite);
        QVERIFY(m().downloadBlob(favourite->getSpaceID(), QByteArray("FAVOURITE").leftJustified(32, '0'), 10,
            CTransferTypes::DB_TRANSFEROUT_BLOB, CDBTransferLoadFlag::Flags(), false, nullptr));
        QVERIFY(queue(QByteArray("HELDBACK").leftJustified(32, '0'), 10));
        // The second argument decides whether favourites count: with false the queued download is
        // found, with true the favourite holds it back.
        QVERIFY(m().hasNextDownload(id(), false));
        QVERIFY(!m().hasNextDownload(id(), true));
        run();
        QCOMPARE(scheduledDelay(), qint64(60000));
        QVERIFY(m_Fake->calls(QStringLiteral("getBlob")).isEmpty());
    }

    // Both rows fit a delay of twice the time the failed fetch took, but at least 30 s: 20000
    // gives 40000, while 5000 would give 10000 and is raised to 30000.
    void networkFailureBacksOff_data()
    {
        QTest::addColumn<qint64>("takesMs");
        QTest::addColumn<qint64>("delay");
        QTest::newRow("20 s") << qint64(20000) << qint64(40000);
        QTest::newRow("5 s") << qint64(5000) << qint64(30000);
    }
    void networkFailureBacksOff()
    {
        QFETCH(qint64, takesMs);
        QFETCH(qint64, delay);
        // Padded with zeros to 32 characters: the 7 letters are followed by 25 zeros. The blob
        // need not exist anywhere, since the fetch is scripted to fail.
        const QByteArray blob = QByteArray("NETFAIL").leftJustified(32, '0');
        QVERIFY(queue(blob, 10));
        scriptFailure(downloadTaskNetworkError(), takesMs);
        run();
        QCOMPARE(scheduledDelay(), delay);
        const QList<CFakeHostTransfer::Call> calls = m_Fake->calls(QStringLiteral("getBlob"));
        QCOMPARE(calls.size(), 1);
        // Argument 0 of the recorded call is the blob's global ID, argument 2 the folder the host
        // writes into.
        QCOMPARE(calls.first().arguments.value(0).toString(), QString::fromLatin1(blob));
        QCOMPARE(calls.first().arguments.value(2).toString(), m_Space->getTransferInPath(QString()).absolutePathAndName());
        // Handed back, nothing counted.
        const CDownloadResource d = entry(blob);
        QCOMPARE(d.getFailureCount(), 0);
        QVERIFY(TaskAccess::activeDownloads(m(), id()).isEmpty());
    }

    void networkFailureWithMoreDownloadsGoesOn()
    {
        const QByteArray failing = QByteArray("NETFIRST").leftJustified(32, '0');
        QVERIFY(queue(failing, 10));
        // Already in the cache, so this download can complete without the network that has just
        // failed for the other one.
        const QByteArray present = storePackage("already here");
        QVERIFY(!present.isEmpty());
        QVERIFY(queue(present, 20));
        scriptFailure(downloadTaskNetworkError(), 20000);
        run();
        // The second download completed; the run had lasted past 10000 ms.
        QVERIFY(entry(present).getGlobalID().isEmpty());
        QCOMPARE(entry(failing).getFailureCount(), 0);
        // One call in all: the failed blob isn't tried again in the same run, and the cached one
        // needs no fetch.
        QCOMPARE(m_Fake->calls(QStringLiteral("getBlob")).size(), 1);
        QVERIFY(scheduledDelay() >= 30000);
        QVERIFY(TaskAccess::activeDownloads(m(), id()).isEmpty());
    }

    void repeatedNetworkFailureEndsTheRun()
    {
        // Both fail on the network: each is tried once, and the run ends
        // when the first comes around again.
        const QByteArray first = QByteArray("LOOPONE").leftJustified(32, '0');
        const QByteArray second = QByteArray("LOOPTWO").leftJustified(32, '0');
        QVERIFY(queue(first, 10));
        QVERIFY(queue(second, 20));
        scriptFailure(downloadTaskNetworkError(), 1000);
        scriptFailure(downloadTaskNetworkError(), 1000);
        run();
        QCOMPARE(m_Fake->calls(QStringLiteral("getBlob")).size(), 2);
        // Two failures of 1000 ms each stay far below the minimum even when doubled, so the delay
        // is 30000.
        QCOMPARE(scheduledDelay(), qint64(30000));
        QCOMPARE(TaskAccess::downloads(m(), id()).size(), 2);
        QVERIFY(TaskAccess::activeDownloads(m(), id()).isEmpty());
    }

    void packageInCacheCompletesWithoutFetch()
    {
        const QByteArray blob = storePackage("cached content");
        QVERIFY(!blob.isEmpty());
        QVERIFY(queue(blob, 14));
        // A file left over from an earlier transfer has to go as well, though this run fetches
        // nothing.
        QVERIFY(downloadTaskWrite(transferIn(blob), "leftover"));
        run();
        QVERIFY(m_Fake->calls(QStringLiteral("getBlob")).isEmpty());
        QVERIFY(!QFileInfo::exists(transferIn(blob)));
        QVERIFY(entry(blob).getGlobalID().isEmpty());
        // The database row must be gone too, not just the entry in memory, or the download would
        // come back when the manager next loads its queue.
        QCOMPARE(CTransferTestRows::column(
                     QStringLiteral("SELECT COUNT(*) FROM tbl_transferload WHERE SpaceID = %1").arg(id())),
            qint64(0));
        QCOMPARE(scheduledDelay(), qint64(300000));
    }

    void fetchedBlobIsStoredAndDecrypted()
    {
        QByteArray blob;
        const QByteArray encrypted = serverBlob("the content on the server", blob);
        QVERIFY(!encrypted.isEmpty());
        // Makes sure the package is really absent; otherwise the run would skip the fetch and the
        // later checks would prove nothing about decryption.
        QVERIFY(!archive()->packageExists(id(), blob, false));
        // The queued size is that of the encrypted blob, which is what comes over the wire, not
        // that of the plain bytes.
        QVERIFY(queue(blob, encrypted.size()));
        m_Fake->script(QStringLiteral("getBlob"), true, ATransfer(), {{QStringLiteral("content"), encrypted}});
        run();
        QCOMPARE(m_Fake->calls(QStringLiteral("getBlob")).size(), 1);
        QVERIFY(archive()->packageExists(id(), blob, false));
        QCOMPARE(CDBPackage::getEntryByResourceID(blob).getStatus(), CVersionCache::S_DOWNLOADED);
        QVERIFY(!QFileInfo::exists(transferIn(blob)));
        QVERIFY(entry(blob).getGlobalID().isEmpty());
        QCOMPARE(scheduledDelay(), qint64(300000));
    }

    // Unlike a network failure, content that can't be decrypted is counted against the blob. The
    // first failure leaves it queued for another try in the same run, the second removes it.
    void undecryptableBlobCountsAsFailure()
    {
        const QByteArray blob = QByteArray("DAMAGED").leftJustified(32, '0');
        QVERIFY(queue(blob, 10));
        m_Fake->script(QStringLiteral("getBlob"), true, ATransfer(), {{QStringLiteral("content"), QByteArray("abc")}});
        m_Fake->script(QStringLiteral("getBlob"), true, ATransfer(), {{QStringLiteral("content"), QByteArray("abc")}});
        run();
        // Two attempts, then it leaves the queue with its error remembered.
        QCOMPARE(m_Fake->calls(QStringLiteral("getBlob")).size(), 2);
        QVERIFY(entry(blob).getGlobalID().isEmpty());
        // The first member of the remembered entry is the error code.
        QCOMPARE(int(TaskAccess::errors(m(), id()).value(blob).first), int(CVersionCache::ES_DecryptionFailed));
        QVERIFY(!QFileInfo::exists(transferIn(blob)));
    }

    void expiredRunWithoutFailuresGoesOnAtOnce()
    {
        QByteArray first;
        const QByteArray encrypted = serverBlob("first of two", first);
        QVERIFY(!encrypted.isEmpty());
        QByteArray second;
        // Only the global ID is needed here. The run is expected to end before this blob's turn,
        // so no answer is scripted for it.
        QVERIFY(!serverBlob("second of two, longer", second).isEmpty());
        QVERIFY(queue(first, 1));
        QVERIFY(queue(second, 2));
        // The fetch succeeds but moves the clock by 10001 ms, one more than the task's expiry of
        // 10000, so the run stops before the second download.
        m_Fake->script(QStringLiteral("getBlob"), true, ATransfer(),
            {{QStringLiteral("content"), encrypted}, {QStringLiteral("advanceMs"), 10001}});
        run();
        QCOMPARE(m_Fake->calls(QStringLiteral("getBlob")).size(), 1);
        QVERIFY(entry(first).getGlobalID().isEmpty());
        QVERIFY(!entry(second).getGlobalID().isEmpty());
        // Work is left and nothing failed, so the task asks to go on at once instead of backing
        // off.
        QCOMPARE(scheduledDelay(), qint64(0));
    }

    // With lanes the blobs to fetch are gathered and fetched as one batch;
    // each is settled on its own: a network failure hands back only its
    // blob and ends the run after the batch.
    void batchSettlesEachBlob_data()
    {
        QTest::addColumn<int>("failing");
        // -1 matches no index in the loop, so no fetch fails; 1 picks the middle blob, with a
        // success on either side of it.
        QTest::newRow("all fetched") << -1;
        QTest::newRow("second fails on the network") << 1;
    }
    void batchSettlesEachBlob()
    {
        QFETCH(int, failing);
        // More lanes than blobs, so all three fit into one batch.
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::WEBDAV_PARALLEL_TRANSFERS, 4));
        QList<QByteArray> blobs;
        for (int i = 0; i < 3; ++i) {
            QByteArray blob;
            const QByteArray encrypted = serverBlob("content number " + QByteArray::number(i), blob);
            QVERIFY(!encrypted.isEmpty());
            QVERIFY(queue(blob, encrypted.size()));
            blobs << blob;
            if (i == failing)
                scriptFailure(downloadTaskNetworkError(), 10);
            else
                m_Fake->script(QStringLiteral("getBlob"), true, ATransfer(), {{QStringLiteral("content"), encrypted}});
        }
        run();
        QCOMPARE(m_Fake->calls(QStringLiteral("getBlob")).size(), 3);
        for (int i = 0; i < 3; ++i) {
            // A fetched blob has its package and has left the queue; the failed one has no package
            // and is still queued. Both conditions therefore turn on the same comparison.
            QCOMPARE(archive()->packageExists(id(), blobs.at(i), false), i != failing);
            QCOMPARE(entry(blobs.at(i)).getGlobalID().isEmpty(), i != failing);
            // Holds for the failed blob too: no file may stay behind in the transfer-in folder.
            QVERIFY(!QFileInfo::exists(transferIn(blobs.at(i))));
        }
        QVERIFY(TaskAccess::activeDownloads(m(), id()).isEmpty());
        if (failing >= 0) {
            QCOMPARE(entry(blobs.at(failing)).getFailureCount(), 0);
            QVERIFY(scheduledDelay() >= 30000);
        } else {
            QCOMPARE(scheduledDelay(), qint64(300000));
        }
    }

    // While a blob comes in, its grant holds only what is still to come:
    // the bytes on disk are in the free space already. A batch holds one
    // grant for all its blobs.
    void fetchHoldsWhatIsStillToCome_data()
    {
        QTest::addColumn<int>("parallel");
        QTest::addColumn<int>("blobs");
        QTest::newRow("one at a time") << 1 << 1;
        QTest::newRow("batch of three") << 4 << 3;
    }
    // Looks at the cache reservation from inside the first getBlob call, the one moment when the
    // grant exists and part of a blob is on disk. After the run it checks that everything was
    // given back.
    void fetchHoldsWhatIsStillToCome()
    {
        QFETCH(int, parallel);
        QFETCH(int, blobs);
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::WEBDAV_PARALLEL_TRANSFERS, parallel));
        CScopedWorkingCache cache;
        QList<QByteArray> ids;
        for (int i = 0; i < blobs; ++i) {
            QByteArray blob;
            const QByteArray encrypted = serverBlob("content number " + QByteArray::number(i), blob);
            QVERIFY(!encrypted.isEmpty());
            QVERIFY(queue(blob, encrypted.size()));
            ids << blob;
            m_Fake->script(QStringLiteral("getBlob"), true, ATransfer(), {{QStringLiteral("content"), encrypted}});
        }
        // At the first fetch, 1000 bytes of the first blob are in.
        qint64 granted = -1;
        qint64 stillToCome = -1;
        const QString first = transferIn(ids.first());
        // Runs for each fetch, but only the first may measure; granted is -1 until then. In the
        // batch of three, later calls would otherwise overwrite the figures.
        m_Fake->onCall(QStringLiteral("getBlob"), [&] {
            if (granted >= 0)
                return;
            downloadTaskWrite(first, QByteArray(1000, 'x'));
            // The confirmed total is the whole grant, the unwritten total is that grant less the
            // bytes already found on disk.
            granted = cache->totalConfirmedCacheReservationSize();
            stillToCome = cache->totalUnwrittenCacheReservationSize();
        });
        CLogCapture log;
        run();
        // The callback holds references to local variables of this test, so it has to be removed
        // before they go out of scope.
        m_Fake->onCall(QStringLiteral("getBlob"), nullptr);
        // Twice the size, at least 4 MiB, for each blob.
        QCOMPARE(granted, blobs * qint64(4194304));
        // With 1000 bytes written, 4193304 remain to come for the single blob and 12581912 for the
        // batch.
        QCOMPARE(stillToCome, granted - 1000);
        for (const QByteArray &blob : qAsConst(ids))
            QVERIFY(archive()->packageExists(id(), blob, false));
        // Neither a confirmed nor an unconfirmed reservation may outlive the run, or that space
        // would stay blocked for others.
        QCOMPARE(cache->totalConfirmedCacheReservationSize(), qint64(0));
        QCOMPARE(cache->totalUnconfirmedCacheReservationSize(), qint64(0));
        QCOMPARE(log.assertConditions(), QStringList());
    }

    // Covers both moments at which syncing can be off: before the run, when nothing is fetched,
    // and in the middle of a fetch. In neither case does the task schedule itself again.
    void notRunnableRunIsNotRescheduled()
    {
        QVERIFY(queue(QByteArray("OFFLINE").leftJustified(32, '0'), 10));
        CNetworkState::instance()->setSyncState(CNetworkState::SS_Off);
        run();
        QCOMPARE(scheduledDelay(), qint64(-1));
        QVERIFY(m_Fake->calls(QStringLiteral("getBlob")).isEmpty());
        // Switched off during the fetch: the run ends without a schedule.
        CNetworkState::instance()->setSyncState(CNetworkState::SS_On);
        m_Fake->onCall(QStringLiteral("getBlob"), [] { CNetworkState::instance()->setSyncState(CNetworkState::SS_Off); });
        scriptFailure(downloadTaskNetworkError(), 1000);
        run();
        // Counts the calls of both runs; the first made none, so the one call belongs to the
        // second.
        QCOMPARE(m_Fake->calls(QStringLiteral("getBlob")).size(), 1);
        QCOMPARE(scheduledDelay(), qint64(-1));
    }

    void cancelledRequest_data()
    {
        QTest::addColumn<bool>("transfersOff");
        QTest::newRow("transfers switched off") << true;
        QTest::newRow("transfers on") << false;
    }
    // The same cancelled reply is judged by the Space's state. With transfers switched off it
    // counts as a failure and a retry; with transfers on it is handled like a network failure,
    // uncounted and followed by the 30 s delay.
    void cancelledRequest()
    {
        QFETCH(bool, transfersOff);
        const QByteArray blob = QByteArray("CANCELLED").leftJustified(32, '0');
        QVERIFY(queue(blob, 10));
        if (transfersOff) {
            // The callback gets its own shared pointer, so the Space stays alive for as long as
            // the callback is kept.
            const QSharedPointer<CSpace> s = m_Space;
            m_Fake->onCall(QStringLiteral("getBlob"), [s] { s->setTransferEnabled(false); });
        }
        scriptFailure(downloadTaskNetworkError(QNetworkReply::OperationCanceledError), 1000);
        run();
        const CDownloadResource d = entry(blob);
        QCOMPARE(d.getFailureCount(), transfersOff ? 1 : 0);
        QCOMPARE(d.getRetryCount(), transfersOff ? 1 : 0);
        QVERIFY(TaskAccess::activeDownloads(m(), id()).isEmpty());
        // Switched off, the task may no longer run and leaves its schedule alone.
        QCOMPARE(scheduledDelay(), transfersOff ? qint64(-1) : qint64(30000));
    }

    // The package is in the cache, so the download could complete, but the file in the transfer-in
    // folder can't be cleared away. The download is then handed back uncounted and tried again
    // after 30 s.
    void undeletableTransferFileHandsTheDownloadBack()
    {
        const QByteArray blob = storePackage("content kept");
        QVERIFY(!blob.isEmpty());
        QVERIFY(queue(blob, 12));
        // A folder with content in place of the file: it cannot be removed.
        QVERIFY(downloadTaskWrite(transferIn(blob) + QStringLiteral("/inner"), "x"));
        CLogCapture log;
        run();
        QVERIFY(log.contains(QStringLiteral("Failed to delete the fetched blob.")));
        QVERIFY(TaskAccess::activeDownloads(m(), id()).isEmpty());
        QCOMPARE(entry(blob).getFailureCount(), 0);
        QCOMPARE(scheduledDelay(), qint64(30000));
        // Shows that the download is on offer again. The call hands it out, so downloadAborted()
        // gives it back afterwards.
        QCOMPARE(m().getNextDownload(id()).getGlobalID(), blob);
        m().downloadAborted(id(), blob);
        QVERIFY(QDir(transferIn(blob)).removeRecursively());
    }

    void malformedGlobalIDFailsWithoutFetch()
    {
        // A row from before the name check, loaded at start-up.
        const QByteArray bad("../escape");
        // Written straight into the table, as the row has to get past the checks made on queueing.
        // The second initialize() then loads it into the queue.
        QVERIFY(CTransferTestRows::blobDownload(m_F->db(), id(), bad, 10));
        m().initialize();
        QVERIFY(!entry(bad).getGlobalID().isEmpty());
        CLogCapture log;
        run();
        QVERIFY(m_Fake->calls(QStringLiteral("getBlob")).isEmpty());
        // The bad name is caught before the host is asked, which is why no getBlob call is
        // recorded.
        QVERIFY(log.contains(QStringLiteral("Dropped a download with an invalid blob name. Space: %1").arg(id())));
        // Both attempts of this queueing failed in the run.
        QVERIFY(entry(bad).getGlobalID().isEmpty());
        QCOMPARE(CTransferTestRows::column(
                     QStringLiteral("SELECT COUNT(*) FROM tbl_transferload WHERE SpaceID = %1").arg(id())),
            qint64(0));
        // Appended to the transfer-in folder, the name would lead to a file "escape" beside that
        // folder; none may have been created there.
        QVERIFY(!QFileInfo::exists(m_Space->getTransferInPath(QString()).parent().absolutePathAndName()
            + QStringLiteral("/escape")));
        QCOMPARE(scheduledDelay(), qint64(300000));
    }
};

// The class with Q_OBJECT is defined in this .cpp file, so its moc output has to be included
// below, after the class.
KM_TEST_MAIN(TestDownloadTask)
#include "tst_downloadtask.moc"

/*
 * Drives CTransferManager through the life of queued transfers and checks the totals, states,
 * signals and database flags that result. A typical test adds a Space, writes queue rows and
 * versions to the database, and then fetches the manager and works through its public calls.
 * Handing an entry out with getNextUpload or getNextDownload is the turning point: upload reports
 * are ignored before it, and it decides which transfers a pause of the whole Space aborts. A test
 * access class reads the manager's lists and plants past progress and transfer objects that the
 * public calls do not offer. Signal spies and log captures show what was emitted or asserted on
 * the way.
 */
#include <QtTest>

#include <QSignalSpy>

#include <memory>
#include <thread>

#include "misc/ReadWriteLock.h"
#include "core/Space.h"
#include "db/DBConnection.h"
#include "transfer/DownloadResource.h"
#include "transfer/UploadResource.h"
#include "kernel/Kernel.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TransferManagerFixture.h"
#include "support/TransferManagerTestAccess.h"
#include "support/TransferTestRows.h"
#include "transfer/HostTransfer.h"
#include "transfer/ProgressReference.h"
#include "transfer/TransferManager.h"
#include "support/TestMain.h"

namespace {

using ProgressAccess = CTransferManagerTestAccess;
using ProgressRows = CTransferTestRows;

// Builds an upload entry in memory, without a database row, for the static sum. A total of -1
// stands for no reported total, in which case the sum falls back on the size.
CUploadResource progressUploadEntry(int type, qint64 size, qint64 done, qint64 total, int versions)
{
    QVector<unsigned int> ids;
    // The IDs are arbitrary; the sum uses just how many there are.
    for (int i = 0; i < versions; ++i)
        ids << unsigned(100 + i);
    CUploadResource entry(1, "G", 1, ids, size, CTransferTypes::Type(type), CDBTransferOutFlag::Flags(),
        QByteArray(), QByteArray());
    entry.setTransferredBytes(done);
    entry.setTransferSize(total);
    return entry;
}

} // namespace

// Stands in for a protocol object: counts the aborts the facade posts.
class ProgressAbortProbe : public QObject
{
    Q_OBJECT

public:
    // An abort arrives through the event loop, so tests wait for this count with QTRY_COMPARE
    // instead of reading it straight after the pause.
    int aborts = 0;

public slots:
    void abort() { ++aborts; }
};

// Qt Test runs init() and cleanup() around each test function and each data row, so every case
// starts with a fixture of its own and no queue entries from the case before.
class TestProgress : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CTransferManagerFixture> m_F;

    // Adds one more version of the resource and returns its ID. Two calls with the same resource
    // give it two versions, which the counts below rely on.
    quint32 version(quint32 spaceID, const QByteArray &resourceID)
    {
        return ProgressRows::version(m_F->db(), spaceID, resourceID);
    }

private slots:
    void init()
    {
        m_F.reset(new CTransferManagerFixture);
        // If this fails, Qt Test skips the test function, so the tests can use m_F without
        // checking it.
        QVERIFY(m_F->isValid());
    }

    // Frees the fixture before the next init(). Otherwise reset(new ...) would build the second
    // fixture while the first one still exists.
    void cleanup() { m_F.reset(); }

    // ---- totals ---------------------------------------------------------------------

    void listSum_data()
    {
        // Each entry: type, size, bytes done, bytes total, versions.
        QTest::addColumn<QList<QList<int>>>("entries");
        QTest::addColumn<qint64>("done");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<uint>("versions");
        QTest::newRow("empty") << QList<QList<int>>() << qint64(0) << qint64(0) << 0u;
        // No total was reported, so the size of 1000 is used: 400 of 1000.
        QTest::newRow("blob with its size") << QList<QList<int>>({{1, 1000, 400, -1, 1}}) << qint64(400)
                                            << qint64(1000) << 1u;
        // Once a total is reported it replaces the size, here 1200 instead of 1000.
        QTest::newRow("reported total wins") << QList<QList<int>>({{1, 1000, 400, 1200, 2}}) << qint64(400)
                                             << qint64(1200) << 2u;
        // A message is left out altogether: neither its 10 of 50 bytes nor its 3 versions are
        // counted.
        QTest::newRow("message adds nothing") << QList<QList<int>>({{2, 50, 10, 50, 3}}) << qint64(0) << qint64(0)
                                              << 0u;
        // A negative size or byte count removes the entry from the byte sums, but its versions
        // still count.
        QTest::newRow("negative size: versions only")
            << QList<QList<int>>({{1, -5, 0, -1, 2}}) << qint64(0) << qint64(0) << 2u;
        QTest::newRow("negative bytes done: versions only")
            << QList<QList<int>>({{5, 10, -1, 10, 1}}) << qint64(0) << qint64(0) << 1u;
        // The snapshot blob stays out of the sums, so the result is 3 of 30 and not 10 of 100.
        QTest::newRow("published blob and snapshot blob")
            << QList<QList<int>>({{5, 30, 3, -1, 1}, {3, 70, 7, 70, 0}}) << qint64(3) << qint64(30) << 1u;
    }

    void listSum()
    {
        QFETCH(QList<QList<int>>, entries);
        QFETCH(qint64, done);
        QFETCH(qint64, total);
        QFETCH(uint, versions);
        QList<CUploadResource> list;
        for (const QList<int> &e : entries)
            list << progressUploadEntry(e.at(0), e.at(1), e.at(2), e.at(3), e.at(4));
        // Starts at a value that no row expects, so the call has to set the count, even for an
        // empty list, and not add to it.
        unsigned int count = 99;
        QCOMPARE(CTransferManager::calculateTotalProgress(list, count), qMakePair(done, total));
        QCOMPARE(count, versions);
    }

    void groupProgressAddsPastProgress()
    {
        const QSharedPointer<CSpace> space = m_F->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        const quint32 blob = ProgressRows::upload(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "BLOB", 1000);
        QVERIFY(blob);
        QVERIFY(ProgressRows::upload(id, CTransferTypes::DB_TRANSFEROUT_MESSAGE, "MSG", 500));
        QVERIFY(ProgressRows::upload(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "NOSIZE", -5));
        QVERIFY(version(id, "BLOB"));
        QVERIFY(version(id, "NOSIZE"));
        QVERIFY(version(id, "NOSIZE"));
        CTransferManager &m = m_F->manager();
        // The -1 leaves the total to the size of 1000. With the past progress set next, the sum is
        // 400 + 2000 done of 1000 + 2000.
        ProgressAccess::setProgress(m, id, blob, 400, -1);
        ProgressAccess::setPastProgress(m, id, CTransferTypes::Upload, 2000, 2000);
        unsigned int versions = 0;
        QCOMPARE(m.calculateTotalProgress(id, CTransferTypes::Upload, versions),
            qMakePair(qint64(2400), qint64(3000)));
        // One version of BLOB and two of NOSIZE: the negative size keeps NOSIZE out of the bytes
        // but not out of the count.
        QCOMPARE(versions, 3u);
        // Nothing queued for download: its past progress alone.
        ProgressAccess::setPastProgress(m, id, CTransferTypes::Download, 7, 9);
        QCOMPARE(m.calculateTotalProgress(id, CTransferTypes::Download, versions), qMakePair(qint64(7), qint64(9)));
        // The variable still held 3 from the upload call, so this shows that it is reset.
        QCOMPARE(versions, 0u);
    }

    // The kept group sum follows every report as a walk of the list would.
    void keptGroupSumMatchesTheList()
    {
        const QSharedPointer<CSpace> space = m_F->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        QList<QByteArray> blobs;
        // Six uploads of 100 to 600 bytes. The fourth is a message, which must add nothing to the
        // kept sum even when progress is reported on it.
        for (int i = 0; i < 6; ++i) {
            blobs << QByteArray("KEPT") + QByteArray::number(i);
            QVERIFY(ProgressRows::upload(id,
                i == 3 ? CTransferTypes::DB_TRANSFEROUT_MESSAGE : CTransferTypes::DB_TRANSFEROUT_BLOB, blobs.last(),
                100 * (i + 1)));
            QVERIFY(version(id, blobs.last()));
        }
        QVERIFY(version(id, "DOWN"));
        QVERIFY(ProgressRows::download(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "DOWN", 80));
        CTransferManager &m = m_F->manager();
        QList<CUploadResource> handedOut;
        // Every upload is handed out first, because a report on one that is still queued would be
        // ignored and the sums would match without being tested. A default-constructed entry marks
        // the end of the queue.
        for (CUploadResource u = m.getNextUpload(id); u != CUploadResource(); u = m.getNextUpload(id))
            handedOut << u;
        QCOMPARE(handedOut.size(), 6);
        QVERIFY(m.getNextDownload(id).getID());
        ProgressAccess::setPastProgress(m, id, CTransferTypes::Upload, 11, 13);

        // Compares the sum that the manager keeps with a fresh walk over its list, for both
        // directions. It returns a bool because a failing QVERIFY inside the lambda would leave
        // only the lambda, not the test.
        const auto check = [&m, id]() {
            for (CTransferTypes::Direction d : {CTransferTypes::Upload, CTransferTypes::Download}) {
                unsigned int kept = 0;
                const QPair<qint64, qint64> sum = m.calculateTotalProgress(id, d, kept);
                unsigned int walked = 0;
                QPair<qint64, qint64> expected = d == CTransferTypes::Upload
                    ? CTransferManager::calculateTotalProgress(ProgressAccess::uploads(m, id), walked)
                    : CTransferManager::calculateTotalProgress(ProgressAccess::downloads(m, id), walked);
                const QPair<qint64, qint64> past = ProgressAccess::pastProgress(m, id, d);
                // The walk knows nothing of past progress, so it is added here; a negative value
                // means there is none to add.
                if (past.first >= 0) {
                    expected.first += past.first;
                    expected.second += past.second;
                }
                if (sum != expected || kept != walked)
                    return false;
            }
            return true;
        };
        QVERIFY(check());
        int step = 0;
        for (const CUploadResource &u : qAsConst(handedOut)) {
            // Each upload reports 1, then 50, then all of its bytes, and the total grows along
            // with it. For the 100-byte blob that is 1 of 100, 50 of 101 and 100 of 102, so a sum
            // that adds reports up instead of replacing the previous one would drift at once.
            for (qint64 done : {qint64(1), qint64(50), u.getSize()}) {
                m.updateProgress(CProgressReference(CTransferTypes::Upload, id, u.getID(), u.getGlobalID()), done,
                    u.getSize() + (step++ % 3));
                QVERIFY2(check(), qPrintable(QStringLiteral("after step %1").arg(step)));
            }
        }
        m.updateProgress(CProgressReference(CTransferTypes::Download, id, 1, "DOWN"), 40, 80);
        QVERIFY(check());
        // Completing an upload takes its entry off the list, so the kept sum has to give up
        // exactly what that entry last contributed. The call pairs the first entry handed out with
        // the first blob written, which relies on hand-out following the order of the rows.
        QVERIFY(m.uploadComplete(id, CTransferTypes::DB_TRANSFEROUT_BLOB, handedOut.first().getID(), blobs.first()));
        QVERIFY(check());
        // Progress may also go backwards. The second blob last stood at 200 of 202 and now reports
        // 7 of 200, so the kept sum has to shrink.
        m.updateProgress(CProgressReference(CTransferTypes::Upload, id, 2, blobs.at(1)), 7, 200);
        QVERIFY(check());
    }

    void accumulateProgress_data()
    {
        QTest::addColumn<qint64>("done");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<QByteArray>("asked");
        QTest::addColumn<float>("fraction");
        // More bytes done than the total is capped at 1.
        QTest::newRow("done above total") << qint64(120) << qint64(100) << QByteArray("DOWN") << 1.0f;
        QTest::newRow("done equals total") << qint64(100) << qint64(100) << QByteArray("DOWN") << 1.0f;
        QTest::newRow("nothing done") << qint64(0) << qint64(100) << QByteArray("DOWN") << 0.0f;
        // Without a total there is nothing to divide by, and the fraction is 0.
        QTest::newRow("no total") << qint64(30) << qint64(0) << QByteArray("DOWN") << 0.0f;
        QTest::newRow("a quarter") << qint64(25) << qint64(100) << QByteArray("DOWN") << 0.25f;
        // The value -2 says that there is no entry to measure. An upload that is queued but not
        // yet handed out gives the same answer as an unknown ID.
        QTest::newRow("unknown global ID") << qint64(25) << qint64(100) << QByteArray("OTHER") << -2.0f;
        QTest::newRow("upload not handed out") << qint64(25) << qint64(100) << QByteArray("UP") << -2.0f;
        // The upload has its own total of 50, so 25 bytes make one half.
        QTest::newRow("handed-out upload") << qint64(25) << qint64(50) << QByteArray("UPTAKEN") << 0.5f;
    }

    void accumulateProgress()
    {
        QFETCH(qint64, done);
        QFETCH(qint64, total);
        QFETCH(QByteArray, asked);
        QFETCH(float, fraction);
        const QSharedPointer<CSpace> space = m_F->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        QVERIFY(ProgressRows::blobDownload(m_F->db(), id, "DOWN", 100));
        QVERIFY(ProgressRows::upload(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "UPTAKEN", 50));
        QVERIFY(ProgressRows::upload(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "UP", 50));
        CTransferManager &m = m_F->manager();
        // A single hand-out takes UPTAKEN, the upload written first, and leaves UP in the queue
        // for the row that asks about it.
        QCOMPARE(m.getNextUpload(id).getGlobalID(), QByteArray("UPTAKEN"));
        // DOWN has not been handed out, and its report counts all the same. Uploads are stricter,
        // as the row for UP shows.
        m.updateProgress(CProgressReference(CTransferTypes::Download, id, 1, "DOWN"), done, total);
        m.updateProgress(CProgressReference(CTransferTypes::Upload, id, 1, "UPTAKEN"), done, total);
        QCOMPARE(m.accumulateProgress(id, asked), fraction);
    }

    // ---- progress reports --------------------------------------------------------------

    void reportOnQueuedDownloadUpdatesAndEmits()
    {
        const QSharedPointer<CSpace> space = m_F->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        // Both versions have to appear in the signal below, in the order in which they were
        // created.
        const quint32 v1 = version(id, "DOWN");
        const quint32 v2 = version(id, "DOWN");
        QVERIFY(v1 && v2);
        const quint32 row = ProgressRows::download(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "DOWN", 100);
        QVERIFY(ProgressRows::download(id, CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB, "SNAP", 10));
        CTransferManager &m = m_F->manager();
        QSignalSpy progress(&m, &CTransferManager::doProgressChanged);
        CLogCapture capture;
        m.updateProgress(CProgressReference(CTransferTypes::Download, id, row, "DOWN"), 30, 100);
        // The download was never handed out, so the report trips an assertion, but it is still
        // carried out. The condition is matched as literal text and has to follow any renaming in
        // the manager.
        QCOMPARE(capture.assertConditions(),
            QStringList({QStringLiteral(
                "m_ActiveDownloads.value(progressReference.spaceID).contains(progressReference.globalID)")}));
        QCOMPARE(progress.size(), 1);
        const QList<QVariant> args = progress.first();
        // The first activity ID stands for all downloads of the Space, hence the empty global ID
        // and the zeros. The two numbers after it are the group's sums; SNAP adds nothing, so the
        // total is 100 and not 110.
        QCOMPARE(args.at(0).value<CTransferActivityID>(),
            CTransferActivityID(CTransferTypes::Download, id, QByteArray(), 0, 0));
        QCOMPARE(args.at(1).toLongLong(), qint64(30));
        QCOMPARE(args.at(2).toLongLong(), qint64(100));
        // One activity ID for each version of the reported resource, all with the same row. The
        // last two arguments are the bytes of that resource alone, which here equal the group's.
        QCOMPARE(args.at(3).value<CTransferActivityIDList>(),
            CTransferActivityIDList({CTransferActivityID(CTransferTypes::Download, id, "DOWN", row, v1),
                CTransferActivityID(CTransferTypes::Download, id, "DOWN", row, v2)}));
        QCOMPARE(args.at(4).toLongLong(), qint64(30));
        QCOMPARE(args.at(5).toLongLong(), qint64(100));

        // A snapshot blob carries no versions: its bytes change, no signal.
        m.updateProgress(CProgressReference(CTransferTypes::Download, id, 9, "SNAP"), 5, 10);
        QCOMPARE(progress.size(), 1);
        // The report gave 9 without asking for the real row ID. Downloads are looked up by
        // resource ID, so it reaches SNAP all the same: 5 of 10.
        QCOMPARE(m.accumulateProgress(id, "SNAP"), 0.5f);
    }

    void reportOnUploadNotHandedOutIsIgnored()
    {
        const QSharedPointer<CSpace> space = m_F->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        const quint32 row = ProgressRows::upload(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "UP", 100);
        QVERIFY(version(id, "UP"));
        CTransferManager &m = m_F->manager();
        QSignalSpy progress(&m, &CTransferManager::doProgressChanged);
        CLogCapture capture;
        m.updateProgress(CProgressReference(CTransferTypes::Upload, id, row, "UP"), 30, 100);
        // Unlike a queued download, a queued upload drops the report silently: no signal, no
        // assertion and no change to the entry.
        QCOMPARE(progress.size(), 0);
        QVERIFY(capture.assertConditions().isEmpty());
        QCOMPARE(ProgressAccess::uploads(m, id).at(0).getTransferredBytes(), qint64(0));
        // The value -1 is what an entry holds until a total has been reported.
        QCOMPARE(ProgressAccess::uploads(m, id).at(0).getTransferSize(), qint64(-1));

        // After the hand-out the very same report is accepted.
        QCOMPARE(m.getNextUpload(id).getID(), row);
        m.updateProgress(CProgressReference(CTransferTypes::Upload, id, row, "UP"), 30, 100);
        QCOMPARE(progress.size(), 1);
        QCOMPARE(ProgressAccess::uploads(m, id).at(0).getTransferredBytes(), qint64(30));
    }

    // ---- status -----------------------------------------------------------------------

    void statusAcrossHandOutAndCompletion()
    {
        const QSharedPointer<CSpace> space = m_F->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        QVERIFY(m_F->db().addPackage(id, "UP", 8));
        const quint32 row = ProgressRows::upload(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "UP", 100);
        QVERIFY(ProgressRows::blobDownload(m_F->db(), id, "DOWN", 10));
        CTransferManager &m = m_F->manager();
        // The status depends on the hand-out alone: queued before it, running after it. An ID
        // without an entry gives TRS_None.
        QCOMPARE(m.getTransferStatus(id, "UP"), int(CTransferManager::TRS_UploadQueued));
        QCOMPARE(m.getTransferStatus(id, "DOWN"), int(CTransferManager::TRS_DownloadQueued));
        QCOMPARE(m.getTransferStatus(id, "NONE"), int(CTransferManager::TRS_None));
        QCOMPARE(m.getNextUpload(id).getID(), row);
        QCOMPARE(m.getTransferStatus(id, "UP"), int(CTransferManager::TRS_Uploading));
        QCOMPARE(m.getNextDownload(id).getGlobalID(), QByteArray("DOWN"));
        QCOMPARE(m.getTransferStatus(id, "DOWN"), int(CTransferManager::TRS_Downloading));
        QVERIFY(m.uploadComplete(id, CTransferTypes::DB_TRANSFEROUT_BLOB, row, "UP"));
        // A completed upload leaves no trace in the status and looks like a resource that was
        // never queued.
        QCOMPARE(m.getTransferStatus(id, "UP"), int(CTransferManager::TRS_None));
    }

    void versionCountOverAllSpaces()
    {
        const QSharedPointer<CSpace> a = m_F->addSpace(QStringLiteral("A"));
        const QSharedPointer<CSpace> b = m_F->addSpace(QStringLiteral("B"));
        QVERIFY(a && b);
        const quint32 ida = a->getSpaceID();
        const quint32 idb = b->getSpaceID();
        QVERIFY(ProgressRows::upload(ida, CTransferTypes::DB_TRANSFEROUT_BLOB, "AUP", 10));
        QVERIFY(version(ida, "AUP") && version(ida, "AUP"));
        QVERIFY(ProgressRows::download(ida, CTransferTypes::DB_TRANSFEROUT_BLOB, "ADOWN", 10));
        QVERIFY(version(ida, "ADOWN"));
        QVERIFY(ProgressRows::upload(idb, CTransferTypes::DB_TRANSFEROUT_BLOB, "BUP", 10));
        QVERIFY(version(idb, "BUP"));
        QVERIFY(ProgressRows::download(idb, CTransferTypes::DB_TRANSFEROUT_BLOB, "BDOWN", 10));
        QVERIFY(version(idb, "BDOWN") && version(idb, "BDOWN") && version(idb, "BDOWN"));
        CTransferManager &m = m_F->manager();
        // Space 0 means all Spaces, and the null pointer leaves out the running flags. Downloads
        // come first in the pair: 1 + 3 versions to download, 2 + 1 to upload.
        QCOMPARE(m.getTransferVersionCount(0, nullptr), qMakePair(4u, 3u));
        // Preset to true so that the call has to clear both flags itself.
        QPair<bool, bool> running(true, true);
        QCOMPARE(m.getTransferVersionCount(idb, &running), qMakePair(3u, 1u));
        QCOMPARE(running, qMakePair(false, false));
        // Handing out the upload of B sets the second flag, for uploads, and leaves the counts
        // alone, since running versions still count.
        QVERIFY(m.getNextUpload(idb).getID());
        QCOMPARE(m.getTransferVersionCount(idb, &running), qMakePair(3u, 1u));
        QCOMPARE(running, qMakePair(false, true));
        // A has nothing running, so the flag left over from B has to be cleared again.
        QCOMPARE(m.getTransferVersionCount(ida, &running), qMakePair(1u, 2u));
        QCOMPARE(running, qMakePair(false, false));
    }

    // ---- pausing and resuming --------------------------------------------------------------

    void pauseOfPausedEntryAbortsAgain()
    {
        const QSharedPointer<CSpace> space = m_F->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        const quint32 row = ProgressRows::upload(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "UP", 100);
        CTransferManager &m = m_F->manager();
        // The entry has to be running, since the test is about aborting a transfer that is under
        // way.
        QCOMPARE(m.getNextUpload(id).getID(), row);
        ProgressAbortProbe probe;
        CHostTransfer transfer;
        transfer.setProtocols(&probe, nullptr);
        ProgressAccess::setUploadTransfer(m, id, row, &transfer);

        QSignalSpy active(&m, &CTransferManager::activeTransfersChanged);
        QSignalSpy count(&m, &CTransferManager::transferCountChanged);
        QVERIFY(m.pause(id, CTransferTypes::Upload, row, "UP"));
        // The abort is posted, so the event loop has to run before the probe sees it.
        QTRY_COMPARE(probe.aborts, 1);
        QCOMPARE(active.size(), 1);
        QCOMPARE(count.size(), 1);
        // The pause has to reach both the row and the entry in memory. If the two differed, the
        // queue would behave differently once it is read from the database again.
        QCOMPARE(ProgressRows::column(QStringLiteral("SELECT Flags FROM tbl_transferout WHERE ID = %1").arg(row)),
            qint64(CDBTransferOutFlag::UserDelayed));
        QVERIFY(ProgressAccess::uploads(m, id).at(0).getFlags().testFlag(CDBTransferOutFlag::UserDelayed));

        // Pausing again succeeds and sends another abort, which also reaches a transfer that is
        // still running after the first. Nothing changed in the queue, so the two signals stay at
        // one.
        QVERIFY(m.pause(id, CTransferTypes::Upload, row, "UP"));
        QTRY_COMPARE(probe.aborts, 2);
        QCOMPARE(active.size(), 1);
        QCOMPARE(count.size(), 1);

        QVERIFY(m.resume(id, CTransferTypes::Upload, row, "UP"));
        QCOMPARE(ProgressRows::column(QStringLiteral("SELECT Flags FROM tbl_transferout WHERE ID = %1").arg(row)),
            qint64(0));
        QCOMPARE(active.size(), 2);
        // Resuming what is not paused changes and emits nothing.
        QVERIFY(m.resume(id, CTransferTypes::Upload, row, "UP"));
        QCOMPARE(active.size(), 2);
        // The probe and the transfer are local, so the manager must let go of the pointer before
        // they are destroyed.
        ProgressAccess::setUploadTransfer(m, id, row, nullptr);
    }

    void pauseChecks_data()
    {
        QTest::addColumn<uint>("space");
        QTest::addColumn<int>("type");
        QTest::addColumn<uint>("id");
        QTest::addColumn<QByteArray>("resource");
        QTest::addColumn<QString>("condition");
        // The first four rows spoil one argument each. The last two pass valid arguments for an
        // entry that does not exist, and their conditions show that uploads are found by row ID
        // but downloads by resource ID.
        QTest::newRow("no Space") << 0u << 1 << 5u << QByteArray("R") << QStringLiteral("spaceID");
        QTest::newRow("no direction") << 1u << 0 << 5u << QByteArray("R") << QStringLiteral("type != CTransferTypes::None");
        QTest::newRow("no ID") << 1u << 2 << 0u << QByteArray("R") << QStringLiteral("id");
        QTest::newRow("no resource") << 1u << 1 << 5u << QByteArray() << QStringLiteral("!resourceID.isEmpty()");
        QTest::newRow("unknown upload") << 1u << 1 << 5u << QByteArray("R")
                                        << QStringLiteral("m_UploadResourceLookup.value(spaceID).contains(id)");
        QTest::newRow("unknown download")
            << 1u << 2 << 5u << QByteArray("R")
            << QStringLiteral("m_DownloadResourceLookup.value(spaceID).contains(resourceID)");
    }

    void pauseChecks()
    {
        QFETCH(uint, space);
        QFETCH(int, type);
        QFETCH(uint, id);
        QFETCH(QByteArray, resource);
        QFETCH(QString, condition);
        CTransferManager &m = m_F->manager();
        CLogCapture capture;
        QVERIFY(!m.pause(space, CTransferTypes::Direction(type), id, resource));
        QVERIFY(!m.resume(space, CTransferTypes::Direction(type), id, resource));
        // pause() and resume() make the same checks, so the one condition is logged twice, and the
        // calls return false without going further.
        QCOMPARE(capture.assertConditions(), QStringList({condition, condition}));
    }

    void pauseDownloadDropsUserRequested()
    {
        const QSharedPointer<CSpace> space = m_F->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        // The download starts as requested by the user, so that the pause has a flag to remove.
        const quint32 row = ProgressRows::blobDownload(m_F->db(), id, "DOWN", 10, CDBTransferLoadFlag::UserRequested);
        CTransferManager &m = m_F->manager();
        QVERIFY(m.pause(id, CTransferTypes::Download, row, "DOWN"));
        // Compared as a whole value: UserRequested is gone, not merely joined by UserDelayed.
        QCOMPARE(ProgressRows::column(QStringLiteral("SELECT Flags FROM tbl_transferload WHERE ID = %1").arg(row)),
            qint64(CDBTransferLoadFlag::UserDelayed));
        QVERIFY(!m.hasNextDownload(id, false));
        QVERIFY(m.resume(id, CTransferTypes::Download, row, "DOWN"));
        // Resuming clears the delay but does not bring UserRequested back, so the download returns
        // to the queue as an ordinary one.
        QCOMPARE(ProgressRows::column(QStringLiteral("SELECT Flags FROM tbl_transferload WHERE ID = %1").arg(row)),
            qint64(0));
        QVERIFY(m.hasNextDownload(id, false));
    }

    // A row that cannot be written keeps the entry as it was.
    void failedPauseKeepsTheEntry()
    {
        const QSharedPointer<CSpace> space = m_F->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        const quint32 row = ProgressRows::upload(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "UP", 100);
        CTransferManager &m = m_F->manager();
        // SQLite raises an overflow error for abs() of the smallest 64-bit integer, because it has
        // no positive counterpart. The trigger therefore makes every UPDATE of an upload row fail
        // while reads keep working.
        QVERIFY(ProgressRows::exec(QStringLiteral("CREATE TRIGGER progress_refuse BEFORE UPDATE ON tbl_transferout "
                                                  "BEGIN SELECT abs(-9223372036854775808); END")));
        QSignalSpy active(&m, &CTransferManager::activeTransfersChanged);
        QVERIFY(!m.pause(id, CTransferTypes::Upload, row, "UP"));
        // Removed straight after the pause, so the checks that follow run against a normal table.
        QVERIFY(ProgressRows::exec(QStringLiteral("DROP TRIGGER progress_refuse")));
        // The entry may not show a pause that the database refused, or it would stay blocked
        // although its row says otherwise. No signal is sent either, and the upload can still be
        // handed out.
        QCOMPARE(ProgressAccess::uploads(m, id).at(0).getFlags(), CDBTransferOutFlag::Flags());
        QCOMPARE(active.size(), 0);
        QVERIFY(m.hasNextUpload(id, false));
    }

    void pauseAllWithoutRunningUploads()
    {
        const QSharedPointer<CSpace> space = m_F->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        QVERIFY(ProgressRows::upload(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "UP", 100));
        CTransferManager &m = m_F->manager();
        QSignalSpy active(&m, &CTransferManager::activeTransfersChanged);
        QSignalSpy count(&m, &CTransferManager::transferCountChanged);
        QVERIFY(m.pauseAll(id, CTransferTypes::Upload));
        // No upload was running, so there is no change to announce, although the Space itself is
        // now paused.
        QCOMPARE(active.size(), 0);
        QCOMPARE(count.size(), 0);
        // The mask covers the pause bits of both directions: the one for uploads is set, and the
        // one for downloads must stay clear.
        QCOMPARE(ProgressRows::column(QStringLiteral("SELECT Flags FROM tbl_space WHERE ID = %1").arg(id)) & 0x30,
            qint64(0x20));
        QVERIFY(space->getSpaceFlags().testFlag(CSpace::SF_UploadsPaused));
        // The flag of the Space alone holds the upload back.
        QVERIFY(!m.hasNextUpload(id, false));
        // The entry keeps its own flags.
        QCOMPARE(ProgressAccess::uploads(m, id).at(0).getFlags(), CDBTransferOutFlag::Flags());
    }

    void pauseAllAbortsRunningBlobs()
    {
        const QSharedPointer<CSpace> space = m_F->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        QVERIFY(ProgressRows::blobDownload(m_F->db(), id, "RUNNING", 1));
        QVERIFY(ProgressRows::blobDownload(m_F->db(), id, "QUEUED", 5));
        CTransferManager &m = m_F->manager();
        // RUNNING was added first and is the one handed out; QUEUED stays in the queue.
        QCOMPARE(m.getNextDownload(id).getGlobalID(), QByteArray("RUNNING"));
        ProgressAbortProbe running;
        ProgressAbortProbe queued;
        CHostTransfer runningTransfer;
        CHostTransfer queuedTransfer;
        runningTransfer.setProtocols(&running, nullptr);
        queuedTransfer.setProtocols(&queued, nullptr);
        ProgressAccess::setDownloadTransfer(m, id, "RUNNING", &runningTransfer);
        // QUEUED gets a transfer object as well, although it was not handed out. The pause
        // therefore has to go by the running state of an entry and not by whether a transfer is
        // attached.
        ProgressAccess::setDownloadTransfer(m, id, "QUEUED", &queuedTransfer);
        QSignalSpy active(&m, &CTransferManager::activeTransfersChanged);
        QVERIFY(m.pauseAll(id, CTransferTypes::Download));
        QTRY_COMPARE(running.aborts, 1);
        // Read after the wait above, so that events posted by the pause have had a chance to
        // arrive.
        QCOMPARE(queued.aborts, 0);
        QCOMPARE(active.size(), 1);
        QVERIFY(space->getSpaceFlags().testFlag(CSpace::SF_DownloadsPaused));
        // Both transfers are local objects, so the manager has to drop its pointers to them before
        // the test returns.
        ProgressAccess::setDownloadTransfer(m, id, "RUNNING", nullptr);
        ProgressAccess::setDownloadTransfer(m, id, "QUEUED", nullptr);
    }

    // The signals of a pause reach their receivers with neither the
    // database lock nor the manager's mutex held: a receiver that takes
    // either (or waits for a thread that does) cannot deadlock.
    void pauseSignalsAfterTheLocks_data()
    {
        // Chooses between pausing the single download and pausing all downloads of the Space; the
        // same promise has to hold on both paths.
        QTest::addColumn<bool>("all");
        QTest::newRow("one entry") << false;
        QTest::newRow("the Space's downloads") << true;
    }

    void pauseSignalsAfterTheLocks()
    {
        QFETCH(bool, all);
        const QSharedPointer<CSpace> space = m_F->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        const quint32 row = ProgressRows::blobDownload(m_F->db(), id, "RUNNING", 1);
        QVERIFY(row);
        CTransferManager &m = m_F->manager();
        // The download has to be running; as the test without running uploads shows, pausing a
        // Space with nothing under way emits no signals.
        QCOMPARE(m.getNextDownload(id).getGlobalID(), QByteArray("RUNNING"));
        ProgressAbortProbe probe;
        CHostTransfer transfer;
        transfer.setProtocols(&probe, nullptr);
        ProgressAccess::setDownloadTransfer(m, id, "RUNNING", &transfer);
        QStringList held;
        int emitted = 0;
        // Runs inside each signal and notes every lock that is held at that moment. It collects
        // text instead of failing at once, so one run can report both locks for both signals.
        const auto check = [&m, &held, &emitted](const char *name) {
            ++emitted;
            // The lock knows its writer, so asking whether this thread is the writer is enough,
            // without trying to take the lock.
            if (CDBConnection::databaseLock().getWriter() == QThread::currentThread())
                held << QStringLiteral("%1: database lock").arg(QLatin1String(name));
            bool free = false;
            // The attempt is made from another thread, because a recursive mutex would let its
            // owner lock it again and the check would prove nothing. The attempt does not block,
            // so a held mutex cannot hang the test.
            std::thread other([&m, &free] {
                free = m.tryLock();
                if (free)
                    m.unlock();
            });
            // Waiting for the thread makes sure that its result is complete before it is read.
            other.join();
            if (!free)
                held << QStringLiteral("%1: manager mutex").arg(QLatin1String(name));
        };
        // A direct connection runs the check within the emit, on the emitting thread. A queued one
        // would run later, when the locks had been released anyway.
        const QMetaObject::Connection a = connect(&m, &CTransferManager::activeTransfersChanged, this,
            [&check] { check("activeTransfersChanged"); }, Qt::DirectConnection);
        const QMetaObject::Connection b = connect(&m, &CTransferManager::transferCountChanged, this,
            [&check] { check("transferCountChanged"); }, Qt::DirectConnection);
        const bool paused = all ? m.pauseAll(id, CTransferTypes::Download)
                                : m.pause(id, CTransferTypes::Download, row, "RUNNING");
        // The handlers refer to local variables, so they are disconnected before any check below
        // can leave the function early. The result of the pause is kept in a variable for the same
        // reason.
        disconnect(a);
        disconnect(b);
        ProgressAccess::setDownloadTransfer(m, id, "RUNNING", nullptr);
        QVERIFY(paused);
        // One of each signal. Without this count, the empty list below would also pass if nothing
        // had been emitted.
        QCOMPARE(emitted, 2);
        QVERIFY2(held.isEmpty(), qPrintable(held.join(QLatin1Char('\n'))));
    }

    void resumeAllDownloadsClearsBlobPauses()
    {
        const QSharedPointer<CSpace> space = m_F->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        const quint32 one = ProgressRows::blobDownload(m_F->db(), id, "ONE", 1);
        const quint32 two = ProgressRows::blobDownload(m_F->db(), id, "TWO", 2);
        // The snapshot blob is written as delayed from the start, to see whether resuming all
        // downloads leaves its flag alone.
        const quint32 snap = ProgressRows::download(
            id, CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB, "SNAP", 3, CDBTransferLoadFlag::UserDelayed);
        QVERIFY(one && two && snap);
        CTransferManager &m = m_F->manager();
        // The two blobs are paused one by one and then again through the Space, so two kinds of
        // pause have to be lifted at once.
        QVERIFY(m.pause(id, CTransferTypes::Download, one, "ONE"));
        QVERIFY(m.pause(id, CTransferTypes::Download, two, "TWO"));
        QVERIFY(m.pauseAll(id, CTransferTypes::Download));
        QSignalSpy active(&m, &CTransferManager::activeTransfersChanged);
        QSignalSpy count(&m, &CTransferManager::transferCountChanged);
        // A single call lifts both kinds, and it emits each signal once, not once per entry.
        QVERIFY(m.resumeAll(id, CTransferTypes::Download));
        QCOMPARE(active.size(), 1);
        QCOMPARE(count.size(), 1);
        QVERIFY(!space->getSpaceFlags().testFlag(CSpace::SF_DownloadsPaused));
        QCOMPARE(ProgressRows::column(QStringLiteral("SELECT Flags FROM tbl_space WHERE ID = %1").arg(id)) & 0x10,
            qint64(0));
        for (quint32 row : {one, two}) {
            QCOMPARE(
                ProgressRows::column(QStringLiteral("SELECT Flags FROM tbl_transferload WHERE ID = %1").arg(row)),
                qint64(0));
        }
        // Resuming all clears the pause of ordinary blobs only; the snapshot blob stays delayed in
        // its row.
        QCOMPARE(ProgressRows::column(QStringLiteral("SELECT Flags FROM tbl_transferload WHERE ID = %1").arg(snap)),
            qint64(CDBTransferLoadFlag::UserDelayed));
        for (const CDownloadResource &entry : ProgressAccess::downloads(m, id)) {
            // Compares two yes-or-no answers: in memory an entry may be delayed exactly when it is
            // a snapshot blob. This catches both a pause left on a blob and one wrongly lifted
            // from the snapshot.
            QVERIFY2(entry.getFlags().testFlag(CDBTransferLoadFlag::UserDelayed)
                    == (entry.getType() == CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB),
                entry.getGlobalID().constData());
        }
        QList<QByteArray> taken;
        // Takes downloads until a default-constructed entry comes back. SNAP must not turn up,
        // since it is still delayed.
        for (CDownloadResource d = m.getNextDownload(id); d != CDownloadResource(); d = m.getNextDownload(id))
            taken << d.getGlobalID();
        QCOMPARE(taken, QList<QByteArray>({"ONE", "TWO"}));
    }

    void pauseAllChecks()
    {
        CTransferManager &m = m_F->manager();
        CLogCapture capture;
        // The two calls fail on different arguments, so between them the test covers the check of
        // the Space and that of the direction.
        QVERIFY(!m.pauseAll(0, CTransferTypes::Upload));
        QVERIFY(!m.resumeAll(1, CTransferTypes::None));
        // Read before the last call, so the comparison covers just the two argument checks and not
        // what an unknown Space may log.
        QCOMPARE(capture.assertConditions(),
            QStringList({QStringLiteral("spaceID"), QStringLiteral("type != CTransferTypes::None")}));
        // No such Space.
        QVERIFY(!m.pauseAll(4711, CTransferTypes::Upload));
    }
};

// The included moc output serves both QObject classes above; without it neither the test slots nor
// the abort slot of the probe would have meta-object code.
KM_TEST_MAIN(TestProgress)
#include "tst_progress.moc"

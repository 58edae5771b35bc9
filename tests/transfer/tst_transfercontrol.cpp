/*
 * Exercises the control side of CTransferManager: cancelling, delaying, pausing, stopping and
 * forgetting queued transfers. Tests that need queue entries first write rows straight into the
 * database, then ask the manager for the space and compare three views after a call: the lists and
 * lookups in memory, the rows in the tables, and the signals emitted. Transfers are made to look
 * running by handing out an entry and attaching a CHostTransfer whose protocol object is a small
 * probe. Aborts reach such a probe through the event loop, so the tests poll for them instead of
 * reading the counter at once. The last test runs the same calls from several threads to show that
 * they all finish.
 */
#include <QtTest>

#include <QAtomicInt>
#include <QSignalSpy>
#include <QThread>

#include <memory>

#include "core/NetworkState.h"
#include "core/Space.h"
#include "db/DBConnection.h"
#include "db/DBTransactionGuard.h"
#include "transfer/DownloadResource.h"
#include "transfer/UploadResource.h"
#include "kernel/Kernel.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TransferManagerFixture.h"
#include "support/TransferManagerTestAccess.h"
#include "support/TransferTestRows.h"
#include "sync/VersionCache.h"
#include "transfer/HostTransfer.h"
#include "transfer/ProgressReference.h"
#include "transfer/TransferManager.h"
#include "support/TestMain.h"

namespace {

using ControlAccess = CTransferManagerTestAccess;
using ControlRows = CTransferTestRows;

// Gives the types in list order and keeps duplicates, so one comparison checks both which uploads
// are left and their order. They are converted to int so that they compare with a plain
// QList<int>.
QList<int> controlUploadTypes(CTransferManager &m, quint32 spaceID)
{
    QList<int> types;
    for (const CUploadResource &upload : ControlAccess::uploads(m, spaceID))
        types << int(upload.getType());
    return types;
}

// Keeps the order of the manager's list, so a comparison fails on a changed order as well as on a
// missing entry.
QList<QByteArray> controlDownloadIDs(CTransferManager &m, quint32 spaceID)
{
    QList<QByteArray> ids;
    for (const CDownloadResource &download : ControlAccess::downloads(m, spaceID))
        ids << download.getGlobalID();
    return ids;
}

// Asks the database and not the manager, which lets a test tell a deleted row from an entry that
// was merely dropped from memory. The table name is pasted into the statement, so pass only
// literal table names.
qint64 controlRows(const QString &table, quint32 spaceID)
{
    return ControlRows::column(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE SpaceID = %2").arg(table).arg(spaceID));
}

// Makes every DELETE of the table fail with a statement error.
bool controlRefuseDeletes(const QString &table, bool refuse)
{
    // The trigger has one fixed name, so only one table can refuse deletes at a time, and it must
    // be dropped before another table is chosen.
    if (!refuse)
        return ControlRows::exec(QStringLiteral("DROP TRIGGER control_refuse_delete"));
    // SQLite raises an integer overflow error for abs() of the smallest 64-bit integer, because
    // its positive counterpart does not fit. The trigger fires per row, so a DELETE that matches
    // no row still succeeds.
    return ControlRows::exec(QStringLiteral("CREATE TRIGGER control_refuse_delete BEFORE DELETE ON %1 "
                                            "BEGIN SELECT abs(-9223372036854775808); END")
                                 .arg(table));
}

} // namespace

// Stands in for a protocol object: counts the aborts the facade posts.
class ControlAbortProbe : public QObject
{
    Q_OBJECT

public:
    // A counter and not a flag: stoppingAbortsRunningTransfers() has to tell a first abort from a
    // second one for the same transfer.
    QAtomicInt aborts;

public slots:
    void abort() { aborts.fetchAndAddOrdered(1); }
};

// A protocol object of a running transfer in the transfer thread of the
// load test: an abort makes it report back at once, as a task would.
class ControlReportingProtocol : public QObject
{
    Q_OBJECT

public:
    // Keeps its own copy of the reference but only a pointer to the manager, which therefore has
    // to outlive this object.
    ControlReportingProtocol(CTransferManager *manager, const CProgressReference &reference)
        : m_Manager(manager)
        , m_Reference(reference)
    {
    }

    // Set by the first abort. Several stop calls can post several aborts to the same object before
    // its thread handles them, and only the first may report.
    bool reported = false;

public slots:
    // Delivered in the thread the object was created in, when that thread processes its events.
    // The calls below thus enter the manager from the transfer thread while other threads are
    // inside stop or pause calls.
    void abort()
    {
        if (reported)
            return;
        reported = true;
        // An upload reports that it has stopped; a download reports a progress of 1 out of 2. Both
        // are calls back into the manager, which is what the load test needs to provoke a wrong
        // lock order.
        if (m_Reference.direction == CTransferTypes::Upload)
            m_Manager->uploadStopped(m_Reference.spaceID, m_Reference.transferID);
        else
            m_Manager->updateProgress(m_Reference, 1, 2);
    }

private:
    // Not owned.
    CTransferManager *m_Manager;
    CProgressReference m_Reference;
};

// Qt Test runs the private slots as test functions. A function with a matching _data() slot runs
// once per row of that table, and init() and cleanup() surround each of those runs, so no row sees
// the queue of the one before.
class TestTransferControl : public QObject
{
    Q_OBJECT

private:
    // Owns the database and the manager of the current run; it is empty between cleanup() and the
    // next init().
    std::unique_ptr<CTransferManagerFixture> m_F;

    // A file offline available (Flags 4 | 128) with one version of the blob.
    quint32 offlineFile(quint32 spaceID, const QByteArray &resourceID)
    {
        // The blob is tied to the file through the version's ResourceID, not through the file's
        // own GlobalID. For "RUN" the file gets the name and GlobalID "off-RUN", while version 1
        // points to "RUN".
        const quint32 file = m_F->db().addFile(spaceID, QStringLiteral("/"),
            QStringLiteral("off-%1").arg(QString::fromLatin1(resourceID)),
            {{QStringLiteral("Flags"), 4 | 128}, {QStringLiteral("GlobalID"), QByteArray("off-") + resourceID}});
        // Returns 0 if either insert fails, so one check of the result in the caller covers both.
        if (!file || !m_F->db().addVersion(spaceID, file, 1, {{QStringLiteral("ResourceID"), resourceID}}))
            return 0;
        return file;
    }

private slots:
    // A failed check here makes Qt Test skip the test function, so the tests can use the fixture
    // without checking it again.
    void init()
    {
        // cleanup() has already emptied the pointer. Without that, reset() would build the new
        // fixture while the old one still existed, since the argument is evaluated first.
        m_F.reset(new CTransferManagerFixture);
        QVERIFY(m_F->isValid());
    }

    // Runs after a failed test too. By then the locals of the test function, such as signal spies
    // and facades, are gone, so none of them outlives the manager.
    void cleanup() { m_F.reset(); }

    // ---- cancelling uploads -------------------------------------------------------------

    void cancelAllBlobUploadsLeavesTheRest()
    {
        // Queues six rows of five types. An empty ID list cancels all blob uploads: B1, P and B2
        // go, while M, S and D stay. A published blob thus counts as a blob upload, but a snapshot
        // blob and a blob deletion do not.
        const QSharedPointer<CSpace> space = m_F->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        QVERIFY(ControlRows::upload(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "B1"));
        QVERIFY(ControlRows::upload(id, CTransferTypes::DB_TRANSFEROUT_MESSAGE, "M"));
        QVERIFY(ControlRows::upload(id, CTransferTypes::DB_TRANSFEROUT_PUBLISHBLOB, "P"));
        QVERIFY(ControlRows::upload(id, CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB, "S"));
        QVERIFY(ControlRows::upload(id, CTransferTypes::DB_TRANSFERDEL_BLOB, "D"));
        QVERIFY(ControlRows::upload(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "B2"));
        CTransferManager &m = m_F->manager();
        // Hands out B1, so that one of the cancelled uploads is active and the sets of active
        // uploads have something to lose.
        QCOMPARE(m.getNextUpload(id).getGlobalID(), QByteArray("B1"));
        QVERIFY(m.activeTransfers());
        QSignalSpy active(&m, &CTransferManager::activeTransfersChanged);
        QSignalSpy count(&m, &CTransferManager::transferCountChanged);
        m.cancelBlobUploads(id, {});
        // Three entries leave, yet each signal comes once: the call reports the change as a whole,
        // not per row.
        QCOMPARE(active.size(), 1);
        QCOMPARE(count.size(), 1);
        QCOMPARE(controlUploadTypes(m, id),
            QList<int>({int(CTransferTypes::DB_TRANSFEROUT_MESSAGE), int(CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB),
                int(CTransferTypes::DB_TRANSFERDEL_BLOB)}));
        QCOMPARE(controlRows(QStringLiteral("tbl_transferout"), id), qint64(3));
        // The lookups must follow the list. A leftover key would make the manager believe that a
        // removed blob is still scheduled or running.
        QVERIFY(ControlAccess::blobUploadLookup(m, id).isEmpty());
        QVERIFY(ControlAccess::activeBlobUploads(m, id).isEmpty());
        QVERIFY(ControlAccess::activeUploads(m, id).isEmpty());
        QCOMPARE(ControlAccess::uploadLookup(m, id).size(), 3);
        QVERIFY(!m.activeTransfers());
        // B2 was queued but never handed out, so this covers the cancelled uploads that were only
        // waiting.
        QVERIFY(!m.isBlobUploadScheduled(id, "B2"));
    }

    void cancelBlobUploadsByGlobalID()
    {
        const QSharedPointer<CSpace> space = m_F->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        // The same global ID is queued twice, with another upload between the two rows. Cancelling
        // by ID has to find both, and removing the first shifts the position of the one that
        // stays.
        QVERIFY(ControlRows::upload(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "TWICE"));
        const quint32 kept = ControlRows::upload(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "KEPT");
        QVERIFY(ControlRows::upload(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "TWICE"));
        CTransferManager &m = m_F->manager();
        QVERIFY(m.isBlobUploadScheduled(id, "TWICE"));
        QSignalSpy count(&m, &CTransferManager::transferCountChanged);

        // An unknown global ID changes and emits nothing.
        m.cancelBlobUploads(id, {"UNKNOWN"});
        QCOMPARE(count.size(), 0);
        QCOMPARE(ControlAccess::uploads(m, id).size(), 3);

        m.cancelBlobUploads(id, {"TWICE"});
        QCOMPARE(count.size(), 1);
        // KEPT was second of three, at position 1. With both TWICE entries gone it is the only
        // one, so the lookup from row ID to list position has to say 0.
        QCOMPARE(ControlAccess::uploadIDs(m, id), QList<quint32>({kept}));
        QCOMPARE(ControlAccess::uploadLookup(m, id).value(kept), 0);
        QCOMPARE(ControlAccess::blobUploadLookup(m, id).keys(), QList<QByteArray>({"KEPT"}));
        QCOMPARE(controlRows(QStringLiteral("tbl_transferout"), id), qint64(1));
        QVERIFY(!m.isBlobUploadScheduled(id, "TWICE"));
    }

    void cancelRunningUploadAbortsIt()
    {
        const QSharedPointer<CSpace> space = m_F->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        const quint32 row = ControlRows::upload(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "RUN");
        CTransferManager &m = m_F->manager();
        // Handing the upload out comes first, then the facade is attached, as for a transfer that
        // really runs.
        QCOMPARE(m.getNextUpload(id).getID(), row);
        // Declared before the facade, so it is destroyed after it and the facade does not point to
        // a dead probe.
        ControlAbortProbe probe;
        CHostTransfer transfer;
        transfer.setProtocols(&probe, nullptr);
        m.uploadInProgress(id, row, &transfer);
        m.cancelBlobUploads(id, {"RUN"});
        // The abort is posted, not called directly; QTRY_COMPARE keeps the event loop running
        // until it arrives.
        QTRY_COMPARE(probe.aborts.loadAcquire(), 1);
        // The only entry is gone, so the manager must hold nothing more for this space.
        QVERIFY(!ControlAccess::hasAnyKey(m, id));
        QCOMPARE(controlRows(QStringLiteral("tbl_transferout"), id), qint64(0));
    }

    // ---- cancelling downloads --------------------------------------------------------------

    void cancelRunningDownload()
    {
        const QSharedPointer<CSpace> space = m_F->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        // The file refers to the blob through its version, which lets the test see what cancelling
        // a download does to the file's flags.
        const quint32 file = offlineFile(id, "RUN");
        QVERIFY(file);
        const quint32 row = ControlRows::blobDownload(m_F->db(), id, "RUN", 5);
        QVERIFY(ControlRows::blobDownload(m_F->db(), id, "OTHER", 9));
        CTransferManager &m = m_F->manager();
        QCOMPARE(m.getNextDownload(id).getGlobalID(), QByteArray("RUN"));
        ControlAbortProbe probe;
        CHostTransfer transfer;
        transfer.setProtocols(&probe, nullptr);
        // Attaches the facade through the test access, the counterpart of uploadInProgress() in
        // the upload tests.
        ControlAccess::setDownloadTransfer(m, id, "RUN", &transfer);
        QSignalSpy active(&m, &CTransferManager::activeTransfersChanged);
        QSignalSpy progress(&m, &CTransferManager::doProgressChanged);

        // The second ID is not in the queue. It must neither disturb the cancelling of RUN nor
        // cause a second signal.
        m.cancelDownloads(id, {"RUN", "NOTQUEUED"});
        QTRY_COMPARE(probe.aborts.loadAcquire(), 1);
        QCOMPARE(active.size(), 1);
        QCOMPARE(controlDownloadIDs(m, id), QList<QByteArray>({"OTHER"}));
        QVERIFY(ControlAccess::activeDownloads(m, id).isEmpty());
        QVERIFY(!m.activeTransfers());
        QCOMPARE(ControlRows::column(QStringLiteral("SELECT COUNT(*) FROM tbl_transferload WHERE ID = %1").arg(row)),
            qint64(0));
        // Cancelling the download also takes bit 128 from the file that uses the blob, so the file
        // is no longer marked as offline available.
        QCOMPARE(ControlRows::column(QStringLiteral("SELECT Flags FROM tbl_file WHERE ID = %1").arg(file)) & 128,
            qint64(0));

        // The aborted transfer's later report finds no entry and is ignored.
        CLogCapture capture;
        m.updateProgress(CProgressReference(CTransferTypes::Download, id, row, "RUN"), 3, 5);
        QCOMPARE(progress.size(), 0);
        QCOMPARE(m.getTransferStatus(id, "RUN"), int(CTransferManager::TRS_None));
        QVERIFY(capture.assertConditions().isEmpty());

        // An empty list cancels whatever is still queued, here OTHER. After the last entry the
        // manager must keep no data for the space.
        m.cancelDownloads(id, {});
        QVERIFY(!ControlAccess::hasAnyKey(m, id));
        QCOMPARE(controlRows(QStringLiteral("tbl_transferload"), id), qint64(0));
    }

    // A row that cannot be deleted keeps its entry: lists, lookups and rows
    // stay as they were and nothing is emitted.
    void refusedDeleteChangesNothing_data()
    {
        // Chooses which table refuses its deletes. Both queues are filled in either case, so the
        // test also shows that the queue that was not cancelled stays as it was.
        QTest::addColumn<bool>("upload");
        QTest::newRow("uploads") << true;
        QTest::newRow("downloads") << false;
    }

    void refusedDeleteChangesNothing()
    {
        QFETCH(bool, upload);
        const QSharedPointer<CSpace> space = m_F->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        QVERIFY(ControlRows::upload(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "B1"));
        QVERIFY(ControlRows::upload(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "B2"));
        QVERIFY(ControlRows::blobDownload(m_F->db(), id, "D1", 1));
        QVERIFY(ControlRows::blobDownload(m_F->db(), id, "D2", 2));
        CTransferManager &m = m_F->manager();
        // One upload and one download are handed out, so the sets of active transfers are not
        // empty and their comparison below means something.
        QVERIFY(m.getNextUpload(id).getID());
        QVERIFY(m.getNextDownload(id).getID());
        // The state is copied before the cancel call; the comparisons at the end need the values
        // as they were, not the manager's current ones.
        const QList<CUploadResource> uploads = ControlAccess::uploads(m, id);
        const QMultiHash<QByteArray, quint32> blobs = ControlAccess::blobUploadLookup(m, id);
        const QHash<QByteArray, quint32> activeBlobs = ControlAccess::activeBlobUploads(m, id);
        const QList<QByteArray> downloads = controlDownloadIDs(m, id);
        const QSet<QByteArray> activeDownloads = ControlAccess::activeDownloads(m, id);
        const QString table = upload ? QStringLiteral("tbl_transferout") : QStringLiteral("tbl_transferload");
        QVERIFY(controlRefuseDeletes(table, true));
        QSignalSpy active(&m, &CTransferManager::activeTransfersChanged);
        QSignalSpy count(&m, &CTransferManager::transferCountChanged);
        CLogCapture capture;
        if (upload)
            m.cancelBlobUploads(id, {});
        else
            m.cancelDownloads(id, {});
        // The trigger is dropped before the checks, because a failing check leaves the function at
        // once and would leave the table refusing deletes.
        QVERIFY(controlRefuseDeletes(table, false));
        // One "ok" per row (the database layer reports the statements too).
        QCOMPARE(capture.assertConditions().count(QStringLiteral("ok")), 2);
        QCOMPARE(active.size(), 0);
        QCOMPARE(count.size(), 0);
        QCOMPARE(ControlAccess::uploads(m, id), uploads);
        QCOMPARE(ControlAccess::blobUploadLookup(m, id), blobs);
        QCOMPARE(ControlAccess::activeBlobUploads(m, id), activeBlobs);
        QCOMPARE(controlDownloadIDs(m, id), downloads);
        QCOMPARE(ControlAccess::activeDownloads(m, id), activeDownloads);
        QCOMPARE(controlRows(QStringLiteral("tbl_transferout"), id), qint64(2));
        QCOMPARE(controlRows(QStringLiteral("tbl_transferload"), id), qint64(2));
    }

    // Inside a caller's transaction the entries leave only once it commits;
    // its rollback keeps rows and entries.
    void cancelFollowsTheOuterTransaction_data()
    {
        QTest::addColumn<bool>("commit");
        QTest::newRow("outer commit") << true;
        QTest::newRow("outer rollback") << false;
    }

    void cancelFollowsTheOuterTransaction()
    {
        QFETCH(bool, commit);
        const QSharedPointer<CSpace> space = m_F->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        // One entry per direction, so that both cancel calls take part in the same outer
        // transaction.
        QVERIFY(ControlRows::upload(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "B1"));
        QVERIFY(ControlRows::blobDownload(m_F->db(), id, "D1", 1));
        CTransferManager &m = m_F->manager();
        QSignalSpy count(&m, &CTransferManager::transferCountChanged);
        {
            // The guard lives in its own block: leaving the block without commit() rolls the
            // transaction back, which is how the second data row gets its rollback.
            CDBTransactionGuard outer;
            QVERIFY(outer.begin());
            m.cancelBlobUploads(id, {});
            m.cancelDownloads(id, {});
            // Within the transaction the rows are already deleted, but the lists still hold their
            // entries and no signal has been sent. Changing the lists here would leave them
            // without their rows' entries after a rollback.
            QCOMPARE(controlRows(QStringLiteral("tbl_transferout"), id), qint64(0));
            QCOMPARE(ControlAccess::uploads(m, id).size(), 1);
            QCOMPARE(controlDownloadIDs(m, id), QList<QByteArray>({"D1"}));
            QCOMPARE(count.size(), 0);
            if (commit)
                QVERIFY(outer.commit());
        }
        if (commit) {
            QVERIFY(!ControlAccess::hasAnyKey(m, id));
            // One signal for the cancelled upload and one for the cancelled download; each call
            // keeps its own notification until the commit.
            QCOMPARE(count.size(), 2);
        } else {
            // After the rollback both rows are back, and the entries match them because they never
            // left the lists.
            QCOMPARE(ControlAccess::uploads(m, id).size(), 1);
            QCOMPARE(controlDownloadIDs(m, id), QList<QByteArray>({"D1"}));
            QCOMPARE(controlRows(QStringLiteral("tbl_transferout"), id), qint64(1));
            QCOMPARE(controlRows(QStringLiteral("tbl_transferload"), id), qint64(1));
            QCOMPARE(count.size(), 0);
        }
    }

    void cancelWithoutSpaceIsRefused()
    {
        CTransferManager &m = m_F->manager();
        CLogCapture capture;
        m.cancelBlobUploads(0, {});
        m.cancelDownloads(0, {});
        m.transferEnabled(0, true);
        // Space ID 0 is refused by each of the three calls with an assertion on "spaceID", so the
        // capture holds that condition three times.
        QCOMPARE(capture.assertConditions(),
            QStringList({QStringLiteral("spaceID"), QStringLiteral("spaceID"), QStringLiteral("spaceID")}));
    }

    // ---- delaying -----------------------------------------------------------------------------

    void delayedBlobUploads()
    {
        const QSharedPointer<CSpace> space = m_F->addSpace(QStringLiteral("Docs"));
        // A space without any rows, for the case where delaying has nothing to change.
        const QSharedPointer<CSpace> empty = m_F->addSpace(QStringLiteral("Empty"));
        QVERIFY(space && empty);
        const quint32 id = space->getSpaceID();
        // Three types, because delaying treats them differently: blob and snapshot rows are marked
        // and the message is not.
        const quint32 blob = ControlRows::upload(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "BLOB");
        const quint32 message = ControlRows::upload(id, CTransferTypes::DB_TRANSFEROUT_MESSAGE, "MSG");
        const quint32 snapshot = ControlRows::upload(id, CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB, "SNAP");
        QVERIFY(blob && message && snapshot);
        CTransferManager &m = m_F->manager();
        const QSet<CTransferTypes::Type> blobs({CTransferTypes::DB_TRANSFEROUT_BLOB});

        // No row changes, yet both signals.
        QSignalSpy active(&m, &CTransferManager::activeTransfersChanged);
        QSignalSpy count(&m, &CTransferManager::transferCountChanged);
        QVERIFY(m.setUploadDelayed({empty->getSpaceID()}, true));
        QCOMPARE(active.size(), 1);
        QCOMPARE(count.size(), 1);

        // Delaying writes the flag into the rows of both blob types and leaves the message's flags
        // at 0.
        QVERIFY(m.setUploadDelayed({id}, true));
        QCOMPARE(ControlRows::column(QStringLiteral("SELECT Flags FROM tbl_transferout WHERE ID = %1").arg(blob)),
            qint64(CDBTransferOutFlag::Delayed));
        QCOMPARE(ControlRows::column(QStringLiteral("SELECT Flags FROM tbl_transferout WHERE ID = %1").arg(snapshot)),
            qint64(CDBTransferOutFlag::Delayed));
        QCOMPARE(ControlRows::column(QStringLiteral("SELECT Flags FROM tbl_transferout WHERE ID = %1").arg(message)),
            qint64(0));
        QVERIFY(m.hasDelayedBlobsInTransferOut({id}, blobs));
        // Snapshot blobs carry the mark in their rows only until the next load.
        QVERIFY(!m.hasDelayedBlobsInTransferOut({id}, {CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB}));
        // The message comes first, since the blob queued before it is delayed. The snapshot
        // follows although its row is marked, as its entry in memory is not. The third call
        // returns ID 0: only the delayed blob is left, and it is not offered.
        QCOMPARE(m.getNextUpload(id).getID(), message);
        QCOMPARE(m.getNextUpload(id).getID(), snapshot);
        QCOMPARE(m.getNextUpload(id).getID(), 0u);

        // Taking the delay back makes the blob available again without queueing it anew; it kept
        // its row and its ID.
        QVERIFY(m.setUploadDelayed({id}, false));
        QVERIFY(!m.hasDelayedBlobsInTransferOut({id}, blobs));
        QCOMPARE(m.getNextUpload(id).getID(), blob);
    }

    void userDelayedIsNoDelay()
    {
        const QSharedPointer<CSpace> space = m_F->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        // UserDelayed is a separate flag from Delayed, and only the latter counts for
        // hasDelayedBlobsInTransferOut().
        QVERIFY(ControlRows::upload(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "B", 1, CDBTransferOutFlag::UserDelayed));
        CTransferManager &m = m_F->manager();
        QVERIFY(!m.hasDelayedBlobsInTransferOut({id}, {CTransferTypes::DB_TRANSFEROUT_BLOB}));
        // With no spaces given the answer is false as well.
        QVERIFY(!m.hasDelayedBlobsInTransferOut({}, {CTransferTypes::DB_TRANSFEROUT_BLOB}));
    }

    // ---- error list, forgetting, switching --------------------------------------------------

    void transferEnabledAndErrors_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::newRow("switched off") << false;
        QTest::newRow("switched on") << true;
    }

    void transferEnabledAndErrors()
    {
        QFETCH(bool, enabled);
        const QSharedPointer<CSpace> space = m_F->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        // Two different non-zero error states, to show that both are listed and that both are
        // reset when transfers are switched off.
        QVERIFY(m_F->db().addPackage(id, "BROKEN", 8, {{QStringLiteral("ErrorStatus"), 2}}));
        QVERIFY(m_F->db().addPackage(id, "FAILED", 8, {{QStringLiteral("ErrorStatus"), 1}}));
        QVERIFY(ControlRows::upload(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "B"));
        CTransferManager &m = m_F->manager();
        // Reads the error list before the switch, so the later size check shows a change and not
        // just the first reading.
        QCOMPARE(ControlAccess::errors(m, id).size(), 2);
        m.transferEnabled(id, enabled);
        const qint64 withError
            = ControlRows::column(QStringLiteral("SELECT COUNT(*) FROM tbl_package WHERE SpaceID = %1 AND "
                                                 "ErrorStatus != 0")
                                      .arg(id));
        // Switching off resets the errors in the rows and in memory and sets both paused flags.
        // Switching on leaves the errors alone and the flags clear, so the two rows expect 2 and 0
        // the other way round.
        QCOMPARE(withError, enabled ? qint64(2) : qint64(0));
        QCOMPARE(ControlAccess::errors(m, id).size(), enabled ? 2 : 0);
        QCOMPARE(space->getSpaceFlags().testFlag(CSpace::SF_UploadsPaused), !enabled);
        QCOMPARE(space->getSpaceFlags().testFlag(CSpace::SF_DownloadsPaused), !enabled);
        // In the switched-off space B is no longer offered for upload; in the other one it is.
        QCOMPARE(m.hasNextUpload(id, false), enabled);
    }

    void removeTransfersBySpaceID_data()
    {
        QTest::addColumn<bool>("resetErrors");
        QTest::newRow("keeping errors") << false;
        QTest::newRow("resetting errors") << true;
    }

    void removeTransfersBySpaceID()
    {
        QFETCH(bool, resetErrors);
        const QSharedPointer<CSpace> space = m_F->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        QVERIFY(m_F->db().addPackage(id, "BROKEN", 8, {{QStringLiteral("ErrorStatus"), 2}}));
        const quint32 blob = ControlRows::upload(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "B", 10);
        QVERIFY(blob);
        QVERIFY(ControlRows::upload(id, CTransferTypes::DB_TRANSFEROUT_MESSAGE, "M"));
        QVERIFY(ControlRows::blobDownload(m_F->db(), id, "D", 3));
        CTransferManager &m = m_F->manager();
        // The next calls fill more than the queues: handed-out entries, the progress of a running
        // upload, past progress and a calculated total. Forgetting the space has to clear these as
        // well, or old progress would be counted for transfers queued later.
        QCOMPARE(m.getNextUpload(id).getID(), blob);
        QVERIFY(m.getNextDownload(id).getID());
        m.updateProgress(CProgressReference(CTransferTypes::Upload, id, blob, "B"), 4, 10);
        ControlAccess::setPastProgress(m, id, CTransferTypes::Upload, 3, 3);
        unsigned int versions = 0;
        m.calculateTotalProgress(id, CTransferTypes::Upload, versions);
        QSignalSpy count(&m, &CTransferManager::transferCountChanged);
        m.removeTransfersBySpaceID(id, resetErrors);
        QCOMPARE(count.size(), 1);
        QVERIFY(!ControlAccess::hasAnyKey(m, id));
        // Errors are kept apart from the other data of the space, so they survive unless the
        // caller asks for a reset.
        QCOMPARE(ControlAccess::hasErrorKey(m, id), !resetErrors);
        QVERIFY(!m.activeTransfers());
        // The rows are the caller's.
        QCOMPARE(controlRows(QStringLiteral("tbl_transferout"), id), qint64(2));
        // Nothing left to forget: no signals.
        m.removeTransfersBySpaceID(id, resetErrors);
        QCOMPARE(count.size(), 1);
    }

    // ---- lookups ---------------------------------------------------------------------------------

    void isDownloading_data()
    {
        // The network setting and the flags travel as int in the data table and are converted back
        // to their types in the test.
        QTest::addColumn<int>("connection");
        QTest::addColumn<int>("flags");
        QTest::addColumn<bool>("handedOut");
        QTest::addColumn<bool>("expected");
        QTest::newRow("paused Space, network allows")
            << int(CNetworkState::NC_Any) << 0 << false << true;
        QTest::newRow("no download network") << int(CNetworkState::NC_None) << 0 << false << false;
        // A download the user asked for counts as downloading even though the network setting
        // allows none.
        QTest::newRow("no network, user requested")
            << int(CNetworkState::NC_None) << int(CDBTransferLoadFlag::UserRequested) << false << true;
        QTest::newRow("user delayed counts as downloading")
            << int(CNetworkState::NC_Wifi) << int(CDBTransferLoadFlag::UserDelayed) << false << true;
        // Once handed out, a download counts as running whatever the network setting says
        // afterwards.
        QTest::newRow("handed out") << int(CNetworkState::NC_None) << 0 << true << true;
    }

    void isDownloading()
    {
        QFETCH(int, connection);
        QFETCH(int, flags);
        QFETCH(bool, handedOut);
        QFETCH(bool, expected);
        // The rows that are not handed out use a space with paused downloads. Several of them
        // expect true, which shows that pausing alone does not turn the answer to false.
        const QSharedPointer<CSpace> space
            = m_F->addSpace(QStringLiteral("Docs"), handedOut ? QFlags<CSpace::SpaceFlag>() : CSpace::SF_DownloadsPaused);
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        QVERIFY(ControlRows::blobDownload(m_F->db(), id, "BLOB", 3, CDBTransferLoadFlag::Flags(QFlag(flags))));
        CTransferManager &m = m_F->manager();
        // The order matters: the network is opened first so that the blob can be handed out, and
        // the setting under test is applied only afterwards.
        QVERIFY(space->setDownloadNetworkConnection(CNetworkState::NC_Any));
        if (handedOut)
            QCOMPARE(m.getNextDownload(id).getGlobalID(), QByteArray("BLOB"));
        QVERIFY(space->setDownloadNetworkConnection(CNetworkState::NetworkConnection(connection)));
        QCOMPARE(m.isDownloading(id, "BLOB"), expected);
        QVERIFY(!m.isDownloading(id, "OTHER"));
        CLogCapture capture;
        // No space has the ID 4711. The answer is false, and the failed lookup is reported as an
        // assertion.
        QVERIFY(!m.isDownloading(4711, "BLOB"));
        QCOMPARE(capture.assertConditions(), QStringList({QStringLiteral("!space.isNull()")}));
    }

    // ---- stopping ---------------------------------------------------------------------------------

    void stoppingAbortsRunningTransfers()
    {
        // Two spaces, one with an upload and one with a download, so that stopping one can be
        // shown to leave the other running.
        const QSharedPointer<CSpace> a = m_F->addSpace(QStringLiteral("A"));
        const QSharedPointer<CSpace> b = m_F->addSpace(QStringLiteral("B"));
        QVERIFY(a && b);
        const quint32 ida = a->getSpaceID();
        const quint32 idb = b->getSpaceID();
        const quint32 upA = ControlRows::upload(ida, CTransferTypes::DB_TRANSFEROUT_MESSAGE, "MA");
        QVERIFY(upA);
        QVERIFY(ControlRows::blobDownload(m_F->db(), idb, "DB", 1));
        CTransferManager &m = m_F->manager();
        // Nothing running: nothing to do.
        m.stopCurrentTransfers(ida);
        m.stopCurrentTransfers();

        QCOMPARE(m.getNextUpload(ida).getID(), upA);
        QCOMPARE(m.getNextDownload(idb).getGlobalID(), QByteArray("DB"));
        // A probe per transfer tells which of the two was aborted.
        ControlAbortProbe upload;
        ControlAbortProbe download;
        CHostTransfer uploadTransfer;
        CHostTransfer downloadTransfer;
        uploadTransfer.setProtocols(&upload, nullptr);
        downloadTransfer.setProtocols(nullptr, &download);
        m.uploadInProgress(ida, upA, &uploadTransfer);
        ControlAccess::setDownloadTransfer(m, idb, "DB", &downloadTransfer);

        m.stopCurrentTransfers(ida);
        QTRY_COMPARE(upload.aborts.loadAcquire(), 1);
        // The event loop has run while waiting for the upload's abort, so an abort posted to the
        // other space by mistake would show up here.
        QCOMPARE(download.aborts.loadAcquire(), 0);
        m.stopCurrentDownloads(idb);
        QTRY_COMPARE(download.aborts.loadAcquire(), 1);
        // The entries stay queued and handed out until the tasks report.
        QCOMPARE(ControlAccess::activeUploads(m, ida), QSet<quint32>({upA}));
        QCOMPARE(ControlAccess::activeDownloads(m, idb), QSet<QByteArray>({"DB"}));

        // Switching synchronisation on must abort nothing. qWait(0) processes the pending events
        // first, as otherwise an unwanted abort could still be waiting unseen.
        m.onSyncStateChanged(CNetworkState::SS_On);
        QTest::qWait(0);
        QCOMPARE(upload.aborts.loadAcquire(), 1);
        QCOMPARE(download.aborts.loadAcquire(), 1);
        // Both entries are still handed out with their facades attached, so switching off aborts
        // each a second time and the counters go from 1 to 2.
        m.onSyncStateChanged(CNetworkState::SS_Off);
        QTRY_COMPARE(upload.aborts.loadAcquire(), 2);
        QTRY_COMPARE(download.aborts.loadAcquire(), 2);
        // Both facades are locals of this function. They are detached from the manager before they
        // go out of scope, or it would keep pointers to destroyed objects.
        m.uploadStopped(ida, upA);
        ControlAccess::setDownloadTransfer(m, idb, "DB", nullptr);
    }

    // Transfers that report back from their own thread when aborted, while
    // other threads stop, pause and resume: all of it ends (no deadlock).
    void lockOrderUnderLoad()
    {
        const QSharedPointer<CSpace> space = m_F->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        QList<quint32> uploads;
        // Queues U0 to U7 and D0 to D7. The position of a row ID in the list equals the number in
        // its global ID, which the pausing thread relies on.
        for (int i = 0; i < 8; ++i) {
            uploads << ControlRows::upload(id, CTransferTypes::DB_TRANSFEROUT_BLOB, QByteArray("U") + QByteArray::number(i));
            QVERIFY(uploads.last());
            QVERIFY(ControlRows::blobDownload(m_F->db(), id, QByteArray("D") + QByteArray::number(i), i + 1));
        }
        CTransferManager &m = m_F->manager();
        // A const int with a constant initialiser can be used inside the lambdas without being
        // captured.
        const int rounds = 150;

        // Plays the transfer side: takes entries, attaches facades, handles aborts and gives
        // everything back, round after round.
        std::unique_ptr<QThread> transfers(QThread::create([&m, id] {
            for (int round = 0; round < rounds; ++round) {
                // Declared before the facades, so the facades are destroyed first at the end of a
                // round and do not point to dead protocols.
                std::vector<std::unique_ptr<ControlReportingProtocol>> protocols;
                std::vector<std::unique_ptr<CHostTransfer>> facades;
                QList<CUploadResource> taken;
                QList<CDownloadResource> fetched;
                for (int i = 0; i < 3; ++i) {
                    // An ID of 0 means that nothing is available right now, for instance because
                    // the other thread has paused the entry. The round then goes on with fewer
                    // transfers.
                    const CUploadResource upload = m.getNextUpload(id, true, false);
                    if (upload.getID()) {
                        // Created in this thread on purpose: posted aborts are delivered in the
                        // thread an object belongs to, so the reports come from here.
                        protocols.emplace_back(new ControlReportingProtocol(&m,
                            CProgressReference(CTransferTypes::Upload, id, upload.getID(), upload.getGlobalID())));
                        facades.emplace_back(new CHostTransfer);
                        facades.back()->setProtocols(protocols.back().get(), nullptr);
                        m.uploadInProgress(id, upload.getID(), facades.back().get());
                        taken << upload;
                    }
                    const CDownloadResource download = m.getNextDownload(id, true, false);
                    if (download.getID()) {
                        protocols.emplace_back(new ControlReportingProtocol(&m,
                            CProgressReference(CTransferTypes::Download, id, download.getID(), download.getGlobalID())));
                        facades.emplace_back(new CHostTransfer);
                        facades.back()->setProtocols(protocols.back().get(), nullptr);
                        ControlAccess::setDownloadTransfer(m, id, download.getGlobalID(), facades.back().get());
                        fetched << download;
                    }
                }
                // This thread runs no event loop of its own, so posted aborts are delivered only
                // here. Those that come later in the round are discarded by Qt together with the
                // objects.
                QCoreApplication::processEvents();
                // The transfers end: each is released before its facade goes.
                for (const CUploadResource &upload : qAsConst(taken))
                    m.uploadStopped(id, upload.getID());
                for (const CDownloadResource &download : qAsConst(fetched))
                    ControlAccess::setDownloadTransfer(m, id, download.getGlobalID(), nullptr);
            }
            // Each of the three threads gives up its database connection as its last step, while
            // it is still running.
            CDBConnection::release();
        }));
        // Makes 600 calls, four times the rounds of the other threads, and names no space, so all
        // running transfers are aborted again and again.
        std::unique_ptr<QThread> stopper(QThread::create([&m] {
            for (int round = 0; round < rounds * 4; ++round)
                m.stopCurrentTransfers();
            CDBConnection::release();
        }));
        // Takes the list of row IDs by reference. It is not changed after the threads start, so
        // reading it needs no lock.
        std::unique_ptr<QThread> pauser(QThread::create([&m, id, &uploads] {
            for (int round = 0; round < rounds; ++round) {
                // Row and global ID are chosen by the same index and so belong together: round 10
                // gives index 2, the row of U2.
                const quint32 row = uploads.at(round % uploads.size());
                const QByteArray globalID = QByteArray("U") + QByteArray::number(round % uploads.size());
                m.pause(id, CTransferTypes::Upload, row, globalID);
                m.resume(id, CTransferTypes::Upload, row, globalID);
                // Every tenth round pauses a whole direction: rounds 0, 20, 40 and so on the
                // downloads, rounds 10, 30, 50 and so on the uploads. Each pause is followed by
                // its resume in the same thread, so nothing stays paused at the end.
                if (round % 10 == 0) {
                    m.pauseAll(id, round % 20 ? CTransferTypes::Upload : CTransferTypes::Download);
                    m.resumeAll(id, round % 20 ? CTransferTypes::Upload : CTransferTypes::Download);
                }
            }
            CDBConnection::release();
        }));
        transfers->start();
        stopper->start();
        pauser->start();
        // wait() gives up after 180000 ms, three minutes, and returns false, so a deadlock shows
        // up as a failed check.
        QVERIFY(transfers->wait(180000));
        QVERIFY(stopper->wait(180000));
        QVERIFY(pauser->wait(180000));

        // Transfers were only stopped and never completed, so all eight uploads and eight
        // downloads must still be queued and no upload may be left handed out.
        QVERIFY(ControlAccess::activeUploads(m, id).isEmpty());
        QCOMPARE(ControlAccess::uploads(m, id).size(), uploads.size());
        QCOMPARE(controlDownloadIDs(m, id).size(), 8);
        QVERIFY(!space->getSpaceFlags().testFlag(CSpace::SF_UploadsPaused));
        QCOMPARE(controlRows(QStringLiteral("tbl_transferout"), id), qint64(8));
        // Every pause was taken back, so no upload row may keep a flag.
        QCOMPARE(ControlRows::column(QStringLiteral("SELECT COUNT(*) FROM tbl_transferout WHERE SpaceID = %1 AND "
                                                    "Flags != 0")
                                         .arg(id)),
            qint64(0));
    }
};

// The moc output is included below because the Q_OBJECT classes are defined in this source file
// and not in a header.
KM_TEST_MAIN(TestTransferControl)
#include "tst_transfercontrol.moc"

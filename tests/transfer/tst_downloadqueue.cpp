/*
 * Tests the download queue of the transfer manager on a test database, with a fake clock and a
 * scripted host transfer. Registering a blob is expected to leave a row in tbl_transferload, a
 * package row and an entry in memory, and the tests compare these places after each step. The
 * usual path is queue(), handOut() and then downloadComplete() or downloadAborted(); a failed blob
 * is tried twice and then held back by a gate that depends on the age and number of recorded
 * errors. Times are compared exactly, which works only because the clock stands still unless it is
 * moved.
 */
#include <QtTest>

#include <QSignalSpy>

#include <memory>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBPackage.h"
#include "db/DBSnapshot.h"
#include "db/DBTransactionGuard.h"
#include "transfer/DownloadResource.h"
#include "events/Event.h"
#include "sync/Snapshot.h"
#include "support/DBFixture.h"
#include "support/EventTestUtil.h"
#include "support/FakeHostTransfer.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TransferManagerFixture.h"
#include "support/TransferManagerTestAccess.h"
#include "support/TransferTestRows.h"
#include "sync/GuiEventManager.h"
#include "sync/VersionCache.h"
#include "transfer/HostTransfer.h"
#include "transfer/TransferManager.h"
#include "support/TestMain.h"

namespace {

using QueueAccess = CTransferManagerTestAccess;

// A blob name (32 letters and digits) made from a short tag.
QByteArray queueBlob(const char *tag)
{
    // Pads on the right with zeros, so "NEW" becomes NEW followed by 29 zeros. A tag longer than
    // 32 characters would not be cut and would no longer be a valid name.
    return QByteArray(tag).leftJustified(32, '0');
}

// Counts the rows of one space. The table name goes into the SQL text as it is, so callers pass
// literals only.
qint64 queueRows(const QString &table, quint32 spaceID)
{
    return CTransferTestRows::column(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE SpaceID = %2").arg(table).arg(spaceID));
}

// A column of the blob's package row; -100 without one.
qint64 queuePackageColumn(const QString &column, const QByteArray &resourceID)
{
    // A failed read and a row without an ID are treated alike, as no package.
    bool ok = false;
    const CDBPackage package = CDBPackage::getEntryByResourceID(resourceID, &ok);
    if (!ok || !package.getID())
        return -100;
    if (column == QLatin1String("Status"))
        return qint64(package.getStatus());
    if (column == QLatin1String("ErrorStatus"))
        return qint64(package.getErrorStatus());
    if (column == QLatin1String("Size"))
        return package.getSize();
    // The stored time is a double; the cast drops any fraction so that it can be compared with the
    // clock's whole milliseconds.
    if (column == QLatin1String("StatusUpdateTime"))
        return qint64(package.getStatusUpdateTimeDouble());
    if (column == QLatin1String("AccessTime"))
        return qint64(package.getAccessTimeDouble());
    // Differs from the -100 above so that a misspelt column name does not look like a missing row.
    return -200;
}

} // namespace

class TestDownloadQueue : public QObject
{
    Q_OBJECT

private:
    // The four members are declared in the order init() fills them, so even without cleanup() they
    // would be destroyed in reverse, the guard before the fake it points to.
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CTransferManagerFixture> m_F;
    std::unique_ptr<CFakeHostTransfer> m_Fake;
    std::unique_ptr<CFakeHostTransferGuard> m_Guard;

    CTransferManager &m() { return m_F->manager(); }

    // Adds a space at each call, so a test calls it once and keeps the pointer.
    QSharedPointer<CSpace> space()
    {
        return m_F->addSpace(QStringLiteral("Docs"));
    }

    // Registers one blob with a fixed size of 100, which later shows up in the entry and in the
    // past progress. A true result does not mean that the blob was queued: a request held back by
    // the retry gate returns true as well, so tests look at entry() for the outcome.
    bool queue(quint32 id, const QByteArray &blob, CDBTransferLoadFlag::Flags flags = {},
        CTransferTypes::Type type = CTransferTypes::DB_TRANSFEROUT_BLOB, bool *committed = nullptr)
    {
        return m().downloadBlob(id, blob, 100, type, flags, false, committed);
    }

    // Returns a copy, so changes to it do not reach the queue. Without a match the result is a
    // default entry, and an empty global ID is how the tests recognise that the blob is not
    // queued.
    CDownloadResource entry(quint32 id, const QByteArray &blob)
    {
        for (const CDownloadResource &d : QueueAccess::downloads(m(), id)) {
            if (d.getGlobalID() == blob)
                return d;
        }
        return CDownloadResource();
    }

    // Hands the blob out and lets a transfer whose last result is `result` run on it.
    void handOut(quint32 id, const QByteArray &blob, CHostTransfer *transfer)
    {
        // getNextDownload() picks the blob itself, so this works only for the one that is next in
        // line. A failed comparison returns from this helper alone; the calling test goes on,
        // though it is marked as failed.
        const CDownloadResource next = m().getNextDownload(id);
        QCOMPARE(next.getGlobalID(), blob);
        if (transfer)
            m().downloadInProgress(id, blob, transfer);
    }

    // A facade whose last getBlob ended with the result.
    void failFetch(CHostTransfer &transfer, const ATransfer &result, quint32 id, const QByteArray &blob)
    {
        // The result has to be scripted before getBlob() runs. The transfer then remembers it as
        // its last one, and that is where the manager finds the cause when the download completes.
        m_Fake->script(QStringLiteral("getBlob"), false, result);
        QVERIFY(!transfer.getBlob(CProgressReference(CTransferTypes::Download, id, 1, blob), QString::fromLatin1(blob),
            CTransferUrl(QUrl(QStringLiteral("km2://127.0.0.1:1/s")), CTransferUrl::eKM2), CPath(), {}, id));
    }

    static ATransfer notFound()
    {
        return ATransfer::makeHostServerError(false, ATransfer::eGetBlob, ATransfer::eHostServerErrorFileNotFound,
            QString(), CHTTPImpl::CStatus());
    }

private slots:
    void init()
    {
        // The clock comes first, so that the fixture and the manager built after it already work
        // with the fake time.
        m_Clock.reset(new CFakeClock);
        m_F.reset(new CTransferManagerFixture);
        QVERIFY(m_F->isValid());
        // Installed before anything asks the process-wide manager.
        m();
        m_Fake.reset(new CFakeHostTransfer);
        // The guard gets a bare pointer to the fake, so it has to be made after the fake and
        // released before it.
        m_Guard.reset(new CFakeHostTransferGuard(m_Fake.get()));
    }

    void cleanup()
    {
        // A test that stops at a failed check leaves the inbox user set, so it is taken back here
        // for the next one.
        LoginTestUtil::setInboxUser(false);
        m_Guard.reset();
        m_Fake.reset();
        m_F.reset();
        m_Clock.reset();
    }

    void registrationWritesRowPackageAndEntry()
    {
        const QSharedPointer<CSpace> s = space();
        QVERIFY(s);
        const quint32 id = s->getSpaceID();
        const QByteArray blob = queueBlob("NEW");
        bool committed = false;
        QSignalSpy count(&m(), &CTransferManager::transferCountChanged);
        QVERIFY(queue(id, blob, {}, CTransferTypes::DB_TRANSFEROUT_BLOB, &committed));
        QVERIFY(committed);
        // One registration has to announce the changed count once, although it writes several
        // places.
        QCOMPARE(count.size(), 1);
        QCOMPARE(queueRows(QStringLiteral("tbl_transferload"), id), qint64(1));
        QCOMPARE(queuePackageColumn(QStringLiteral("Status"), blob), qint64(CVersionCache::S_ON_SERVER));
        // The package row starts with size 0, while the queue entry carries the requested 100.
        QCOMPARE(queuePackageColumn(QStringLiteral("Size"), blob), qint64(0));
        QCOMPARE(queuePackageColumn(QStringLiteral("StatusUpdateTime"), blob), m_Clock->currentMSecsSinceEpoch());
        QCOMPARE(queuePackageColumn(QStringLiteral("AccessTime"), blob), m_Clock->currentMSecsSinceEpoch());
        const CDownloadResource d = entry(id, blob);
        QVERIFY(d.getID() > 0);
        QCOMPARE(d.getSize(), qint64(100));
        QCOMPARE(int(d.getType()), int(CTransferTypes::DB_TRANSFEROUT_BLOB));
        // An existing package row is kept as it is.
        const QByteArray held = queueBlob("HELD");
        // This package is already marked as downloaded before the request. Queueing it must not
        // set it back to the state of a new package, and the final count of two stands for this
        // one and the first blob.
        QVERIFY(m_F->db().addPackage(id, held, int(CVersionCache::S_DOWNLOADED)));
        QVERIFY(queue(id, held));
        QCOMPARE(queuePackageColumn(QStringLiteral("Status"), held), qint64(CVersionCache::S_DOWNLOADED));
        QCOMPARE(queueRows(QStringLiteral("tbl_package"), id), qint64(2));
    }

    void queuedBlobGainsOnlyUserRequested()
    {
        const QSharedPointer<CSpace> s = space();
        QVERIFY(s);
        const quint32 id = s->getSpaceID();
        const QByteArray blob = queueBlob("QUEUED");
        // Starts with the delayed flag so that both later requests have something to change. The
        // second one carries no flags and must neither clear it nor add a row.
        QVERIFY(queue(id, blob, CDBTransferLoadFlag::UserDelayed));
        QVERIFY(queue(id, blob));
        QCOMPARE(queueRows(QStringLiteral("tbl_transferload"), id), qint64(1));
        QCOMPARE(QueueAccess::downloads(m(), id).size(), 1);
        QCOMPARE(int(entry(id, blob).getFlags()), int(CDBTransferLoadFlag::UserDelayed));

        // The user's request replaces the delay instead of joining it: the comparison is with
        // exactly this one flag, in the entry and in the database row.
        QVERIFY(queue(id, blob, CDBTransferLoadFlag::UserRequested));
        QCOMPARE(QueueAccess::downloads(m(), id).size(), 1);
        QCOMPARE(int(entry(id, blob).getFlags()), int(CDBTransferLoadFlag::UserRequested));
        QCOMPARE(CTransferTestRows::column(
                     QStringLiteral("SELECT Flags FROM tbl_transferload WHERE SpaceID = %1").arg(id)),
            qint64(CDBTransferLoadFlag::UserRequested));
    }

    // The rows mark the edges of the waiting time. With three errors the gate is shut at 600 and
    // 899 seconds and open at 900; with ten it is still shut at 900 and open at 3600. With the
    // storage limit it is shut at 86399 seconds and opens at 86400, a full day.
    void retryGate_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("errorEntries");
        QTest::addColumn<int>("ageS");
        QTest::addColumn<bool>("storageLimit");
        QTest::addColumn<bool>("userRequested");
        QTest::addColumn<bool>("queued");
        const int nf = int(CVersionCache::ES_ResourceNotFound);
        const int df = int(CVersionCache::ES_DecryptionFailed);
        QTest::newRow("3 entries, 10 min") << nf << 3 << 600 << false << false << false;
        // The same state as the row above, but asked for by the user, who does not have to wait.
        QTest::newRow("3 entries, 10 min, user") << nf << 3 << 600 << false << true << true;
        QTest::newRow("3 entries, 15 min") << nf << 3 << 900 << false << false << true;
        QTest::newRow("decryption, 14 min") << df << 3 << 899 << false << false << false;
        QTest::newRow("decryption, 15 min") << df << 3 << 900 << false << false << true;
        // The age that was enough with three errors is too short with ten, so the number of failed
        // blobs in the space lengthens the wait.
        QTest::newRow("10 entries, 15 min") << nf << 10 << 900 << false << false << false;
        QTest::newRow("10 entries, 1 h") << nf << 10 << 3600 << false << false << true;
        QTest::newRow("one day later") << nf << 10 << 86400 << false << false << true;
        QTest::newRow("storage limit, 1 h") << nf << 3 << 3600 << true << false << false;
        QTest::newRow("storage limit, 1 day less 1 s") << nf << 3 << 86399 << true << false << false;
        QTest::newRow("storage limit, 1 day") << nf << 3 << 86400 << true << false << true;
    }
    void retryGate()
    {
        QFETCH(int, status);
        QFETCH(int, errorEntries);
        QFETCH(int, ageS);
        QFETCH(bool, storageLimit);
        QFETCH(bool, userRequested);
        QFETCH(bool, queued);
        const QSharedPointer<CSpace> s = space();
        QVERIFY(s);
        const quint32 id = s->getSpaceID();
        const QByteArray blob = queueBlob("GATE");
        // The error is placed in the past relative to the fake clock, so the age is exact to the
        // second and the rows can test both sides of a limit.
        const QDateTime failedAt = m_Clock->now().addSecs(-ageS);
        QueueAccess::setError(m(), id, blob, CVersionCache::ErrorStatus(status), failedAt);
        // Starts at 1 because the tested blob already counts as one entry; for ten entries the
        // loop adds nine.
        for (int i = 1; i < errorEntries; ++i) {
            QByteArray other = queueBlob("OTHER");
            // Writes the number over the last two of the 32 characters, so i = 1 ends in 01 and
            // the length stays the same. Errors are kept by blob name, and equal names would merge
            // into one entry.
            other.replace(30, 2, QByteArray::number(i).rightJustified(2, '0'));
            QueueAccess::setError(m(), id, other, CVersionCache::ES_ResourceNotFound, failedAt);
        }
        QCOMPARE(QueueAccess::errors(m(), id).size(), errorEntries);
        s->setDiskLimitReachedStatus(false, storageLimit);
        // The user's request passes a gate that is closed.
        QCOMPARE(m().shouldBeDownloadedNow(id, blob, m_Clock->now(), storageLimit), userRequested ? false : queued);
        QVERIFY(queue(id, blob, userRequested ? CDBTransferLoadFlag::UserRequested : CDBTransferLoadFlag::Flags()));
        // The call above returned true in every row, so only the missing entry and row show that
        // the gate held the blob back.
        QCOMPARE(entry(id, blob).getGlobalID().isEmpty(), !queued);
        QCOMPARE(queueRows(QStringLiteral("tbl_transferload"), id), qint64(queued ? 1 : 0));
        s->setDiskLimitReachedStatus(false, false);
    }

    void emptyArchivedAndInboxRequests()
    {
        const QSharedPointer<CSpace> s = space();
        QVERIFY(s);
        const quint32 id = s->getSpaceID();
        {
            CLogCapture log;
            // Starts as true so that the check below proves the call sets it to false. An empty
            // list is reported, yet it returns true because there is nothing that could fail.
            bool committed = true;
            QVERIFY(m().downloadBlobs(id, {}, CTransferTypes::DB_TRANSFEROUT_BLOB, {}, true, &committed));
            QVERIFY(!committed);
            QCOMPARE(log.assertConditions(), QStringList({QStringLiteral("!resources.isEmpty()")}));
        }
        {
            // For an inbox user only file blobs are refused; the snapshot blob below goes through
            // with the same user.
            QVERIFY(LoginTestUtil::setInboxUser(true));
            CLogCapture log;
            QVERIFY(!queue(id, queueBlob("INBOX")));
            QCOMPARE(log.assertConditions(),
                QStringList({QStringLiteral(
                    "(type != CTransferTypes::DB_TRANSFEROUT_BLOB) || !regServer()->iAmInboxUser()")}));
            // Other kinds are no files of the user's.
            QVERIFY(queue(id, queueBlob("INBOXSNAP"), {}, CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB));
            QVERIFY(LoginTestUtil::setInboxUser(false));
        }
        bool changed = false;
        // An archived space refuses the request, this time with a false result.
        QVERIFY(s->setPhase(CSpace::P_ARCHIVED, changed));
        QVERIFY(!queue(id, queueBlob("ARCHIVED")));
        // The single row belongs to the snapshot blob. Neither refused request may leave one
        // behind.
        QCOMPARE(queueRows(QStringLiteral("tbl_transferload"), id), qint64(1));
    }

    void invalidGlobalIDIsSkipped()
    {
        const QSharedPointer<CSpace> s = space();
        QVERIFY(s);
        const quint32 id = s->getSpaceID();
        CLogCapture log;
        // The first name is far from 32 letters and digits and contains path characters. It is
        // dropped with a log line, while the other blob of the same call is still queued and the
        // call succeeds.
        QList<QPair<QByteArray, qint64>> blobs {{"../x", 5}, {queueBlob("GOOD"), 5}};
        QVERIFY(m().downloadBlobs(id, blobs, CTransferTypes::DB_TRANSFEROUT_BLOB, {}, false));
        QVERIFY(log.contains(QStringLiteral("Skipped a download with an invalid blob name. Space: %1").arg(id)));
        QCOMPARE(QueueAccess::downloads(m(), id).size(), 1);
        QCOMPARE(entry(id, queueBlob("GOOD")).getSize(), qint64(5));
        QCOMPARE(queueRows(QStringLiteral("tbl_transferload"), id), qint64(1));
        // Counts the package rows too, because the skipped name must not get one either.
        QCOMPARE(queueRows(QStringLiteral("tbl_package"), id), qint64(1));
    }

    void registrationFollowsTheOuterTransaction()
    {
        const QSharedPointer<CSpace> s = space();
        QVERIFY(s);
        const quint32 id = s->getSpaceID();
        // Reported as true inside the open outer transaction, so the flag speaks for the
        // registration's own part and not for the final commit.
        bool committed = false;
        {
            CDBTransactionGuard outer;
            QVERIFY(outer.begin());
            QVERIFY(queue(id, queueBlob("KEPT"), {}, CTransferTypes::DB_TRANSFEROUT_BLOB, &committed));
            QVERIFY(committed);
            // The row is written by now, but the entry in memory has to wait for the outer commit.
            // Otherwise a rollback would leave a download in the queue without a row.
            QVERIFY(QueueAccess::downloads(m(), id).isEmpty());
            QVERIFY(outer.commit());
        }
        QCOMPARE(QueueAccess::downloads(m(), id).size(), 1);
        {
            // This guard goes out of scope without commit(), which rolls back both requests.
            CDBTransactionGuard outer;
            QVERIFY(outer.begin());
            QVERIFY(queue(id, queueBlob("DROPPED")));
            QVERIFY(queue(id, queueBlob("KEPT"), CDBTransferLoadFlag::UserRequested));
        }
        QCOMPARE(QueueAccess::downloads(m(), id).size(), 1);
        // The flag of the second request has to vanish with the rollback, so the entry from the
        // first block is unchanged, and the dropped blob has no package row.
        QCOMPARE(int(entry(id, queueBlob("KEPT")).getFlags()), 0);
        QCOMPARE(queueRows(QStringLiteral("tbl_transferload"), id), qint64(1));
        QCOMPARE(queuePackageColumn(QStringLiteral("Status"), queueBlob("DROPPED")), qint64(-100));
    }

    // The third cause leaves nothing to read the reason from, so it is expected to end without an
    // error status.
    void twoAttemptsPerQueueing_data()
    {
        QTest::addColumn<int>("cause"); // 0 not found, 1 decryption, 2 transfer gone
        QTest::addColumn<int>("status");
        QTest::newRow("not found") << 0 << int(CVersionCache::ES_ResourceNotFound);
        QTest::newRow("decryption failed") << 1 << int(CVersionCache::ES_DecryptionFailed);
        QTest::newRow("transfer gone") << 2 << int(CVersionCache::ES_None);
    }
    void twoAttemptsPerQueueing()
    {
        QFETCH(int, cause);
        QFETCH(int, status);
        const QSharedPointer<CSpace> s = space();
        QVERIFY(s);
        const quint32 id = s->getSpaceID();
        const QByteArray blob = queueBlob("TWICE");
        QVERIFY(queue(id, blob));
        // A stale error entry goes when the last failure records none.
        if (cause == 2)
            QueueAccess::setError(m(), id, blob, CVersionCache::ES_ResourceNotFound, m_Clock->now().addDays(-2));

        // The first failure puts the blob back in the queue with both counters at 1 and no error
        // recorded. The second takes out the entry and the row and only then writes the error, so
        // a single failure leaves no trace in the package.
        for (int attempt = 1; attempt <= 2; ++attempt) {
            std::unique_ptr<CHostTransfer> transfer(new CHostTransfer);
            if (cause == 0)
                failFetch(*transfer, notFound(), id, blob);
            handOut(id, blob, transfer.get());
            // Deleting the transfer before the completion makes the manager's pointer to it null,
            // so there is no last result to ask.
            if (cause == 2)
                transfer.reset();
            // A failed decryption is passed in by the caller and needs no scripted transfer
            // result.
            QVERIFY(m().downloadComplete(id, blob, false, cause == 1));
            QVERIFY(QueueAccess::activeDownloads(m(), id).isEmpty());
            if (attempt == 1) {
                const CDownloadResource d = entry(id, blob);
                QCOMPARE(d.getRetryCount(), 1);
                QCOMPARE(d.getFailureCount(), 1);
                QVERIFY(d.getHostTransfer().isNull());
                QCOMPARE(queueRows(QStringLiteral("tbl_transferload"), id), qint64(1));
                QCOMPARE(queuePackageColumn(QStringLiteral("ErrorStatus"), blob), qint64(0));
            }
        }
        QVERIFY(entry(id, blob).getGlobalID().isEmpty());
        QCOMPARE(queueRows(QStringLiteral("tbl_transferload"), id), qint64(0));
        QCOMPARE(queuePackageColumn(QStringLiteral("ErrorStatus"), blob), qint64(status));
        const auto errors = QueueAccess::errors(m(), id);
        // For the vanished transfer this also proves that the two-day-old error set above was
        // removed.
        QCOMPARE(errors.contains(blob), status != int(CVersionCache::ES_None));
        if (status != int(CVersionCache::ES_None)) {
            QCOMPARE(int(errors.value(blob).first), status);
            // The time of the second failure is what the gate counts from, so the age is zero when
            // the blob is queued again below.
            QCOMPARE(errors.value(blob).second, m_Clock->now());
            // The gate now holds it back.
            QVERIFY(queue(id, blob));
            QVERIFY(entry(id, blob).getGlobalID().isEmpty());
        }
    }

    void successRecordsPastProgressAndClearsErrors()
    {
        const QSharedPointer<CSpace> s = space();
        QVERIFY(s);
        const quint32 id = s->getSpaceID();
        const QByteArray blob = queueBlob("DONE");
        const QByteArray other = queueBlob("WAITING");
        QVERIFY(queue(id, blob));
        QVERIFY(queue(id, other));
        // Set after queueing, so the gate plays no part here; the entry is there only to be
        // cleared by the success.
        QueueAccess::setError(m(), id, blob, CVersionCache::ES_ResourceNotFound, m_Clock->now().addDays(-2));
        // No transfer is attached, so nothing has reported any progress when the download
        // completes.
        handOut(id, blob, nullptr);
        QVERIFY(m().downloadComplete(id, blob, true, false));
        QVERIFY(!QueueAccess::errors(m(), id).contains(blob));
        QCOMPARE(queuePackageColumn(QStringLiteral("ErrorStatus"), blob), qint64(0));
        // Size stands in for the total the transfer never reported.
        QCOMPARE(QueueAccess::pastProgress(m(), id, CTransferTypes::Download), qMakePair(qint64(0), qint64(100)));
        // An unknown blob is reported and changes nothing.
        CLogCapture log;
        QVERIFY(!m().downloadComplete(id, queueBlob("UNKNOWN"), true, false));
        QCOMPARE(log.assertConditions(),
            QStringList({QStringLiteral("m_DownloadResourceLookup.value(spaceID).contains(resourceID)")}));
        // The waiting blob is the only one left: the finished one is gone, and the unknown one did
        // not touch the queue.
        QCOMPARE(QueueAccess::downloads(m(), id).size(), 1);
    }

    void abortedDownloadIsHandedOutAgain()
    {
        const QSharedPointer<CSpace> s = space();
        QVERIFY(s);
        const quint32 id = s->getSpaceID();
        const QByteArray blob = queueBlob("ABORTED");
        QVERIFY(queue(id, blob));
        CHostTransfer transfer;
        handOut(id, blob, &transfer);
        QVERIFY(m().activeTransfers());
        // While the blob is in progress it must not be offered again, and there is no other in the
        // queue.
        QVERIFY(!m().hasNextDownload(id, false));
        // An abort is no failure: the counter stays at 0, the transfer is detached and the blob
        // can be handed out at once, so an interruption does not use up one of the two attempts.
        m().downloadAborted(id, blob);
        QVERIFY(!m().activeTransfers());
        QCOMPARE(entry(id, blob).getFailureCount(), 0);
        QVERIFY(entry(id, blob).getHostTransfer().isNull());
        QCOMPARE(m().getNextDownload(id).getGlobalID(), blob);
        // Not queued: nothing happens and nothing is reported.
        CLogCapture log;
        m().downloadAborted(id, queueBlob("NOTQUEUED"));
        QVERIFY(log.assertConditions().isEmpty());
    }

    void updateDownloadResourceWritesRowThenEntry()
    {
        const QSharedPointer<CSpace> s = space();
        QVERIFY(s);
        const quint32 id = s->getSpaceID();
        const QByteArray blob = queueBlob("UPDATE");
        QVERIFY(queue(id, blob));
        // Works on a copy, so the new flag reaches the queue only through
        // updateDownloadResource(), which has to change the row and the entry alike.
        CDownloadResource d = entry(id, blob);
        d.setFlag(CDBTransferLoadFlag::UserDelayed, true);
        QVERIFY(m().updateDownloadResource(d));
        QCOMPARE(int(entry(id, blob).getFlags()), int(CDBTransferLoadFlag::UserDelayed));
        QCOMPARE(CTransferTestRows::column(
                     QStringLiteral("SELECT Flags FROM tbl_transferload WHERE ID = %1").arg(d.getID())),
            qint64(CDBTransferLoadFlag::UserDelayed));
        CDownloadResource unknown;
        unknown.setSpaceID(id);
        // The ID lies 100 above the known row and the name was never queued, so the lookup in
        // memory finds nothing and the update is refused.
        unknown.setID(d.getID() + 100);
        unknown.setGlobalID(queueBlob("UNKNOWN"));
        CLogCapture log;
        QVERIFY(!m().updateDownloadResource(unknown));
        QCOMPARE(log.assertConditions(),
            QStringList({QStringLiteral("m_DownloadResourceLookup.value(d.getSpaceID()).contains(d.getGlobalID())")}));
    }

    void snapshotBlobOutcomes()
    {
        const QSharedPointer<CSpace> s = space();
        QVERIFY(s);
        const quint32 id = s->getSpaceID();
        const QByteArray failing = queueBlob("SNAPFAIL");
        const QByteArray fine = queueBlob("SNAPFINE");
        // The row's ID is kept because the snapshot's phase is read back through it after the
        // failures.
        const quint32 failingRow = m_F->db().addSnapshot(id, {{QStringLiteral("ResourceID"), failing}});
        QVERIFY(failingRow);
        QVERIFY(m_F->db().addSnapshot(id, {{QStringLiteral("ResourceID"), fine}}));
        QVERIFY(queue(id, failing, {}, CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB));
        // Two rounds use up both attempts. Each has its own transfer, which lives until the
        // completion has read its last result.
        for (int attempt = 1; attempt <= 2; ++attempt) {
            CHostTransfer transfer;
            failFetch(transfer, notFound(), id, failing);
            handOut(id, failing, &transfer);
            QVERIFY(m().downloadComplete(id, failing, false, false));
        }
        // The final failure of a snapshot blob also has to reach the snapshot row, not just the
        // package.
        QCOMPARE(int(CDBSnapshot::getEntryByID(failingRow).getPhase()), int(CSnapshot::DownloadFailed));
        QCOMPARE(queuePackageColumn(QStringLiteral("ErrorStatus"), failing), qint64(CVersionCache::ES_ResourceNotFound));

        // A GUI event that waits for a snapshot blob is not released by it:
        // snapshot blobs go to the snapshot task instead.
        QVERIFY(queue(id, fine, {}, CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB));
        const QSharedPointer<CGuiEventManager> events = s->getGuiEventManager();
        QVERIFY(events);
        QList<CGuiEvent> action {CGuiEvent(id, EventTestUtil::guiEvent(CEventType::ET_CreateDirectory, "DQGROUP", 1))};
        QCOMPARE(events->add(action).size(), 1);
        // The event has to be taken from the queue before it can be made to wait for a blob.
        CEvent waiting = events->getNext();
        QVERIFY(events->waitForDownload(waiting, fine, 1));
        handOut(id, fine, nullptr);
        QVERIFY(m().downloadComplete(id, fine, true, false));
        QVERIFY(entry(id, fine).getGlobalID().isEmpty());
        // The download is finished and its entry gone, yet the event has to be still waiting and
        // not queued again.
        QVERIFY(events->hasNext(CGuiEventManager::PS_WaitingForDownload));
        QVERIFY(!events->hasNext(CGuiEventManager::PS_Queued));
    }

    // Success and a first failure both have to release the event, so it does not hang until the
    // second attempt.
    void blobCompletionReleasesWaitingGuiEvents_data()
    {
        QTest::addColumn<bool>("success");
        QTest::newRow("stored") << true;
        QTest::newRow("first failure") << false;
    }
    void blobCompletionReleasesWaitingGuiEvents()
    {
        QFETCH(bool, success);
        const QSharedPointer<CSpace> s = space();
        QVERIFY(s);
        const quint32 id = s->getSpaceID();
        const QByteArray blob = queueBlob("GUIBLOB");
        const QSharedPointer<CGuiEventManager> events = s->getGuiEventManager();
        QVERIFY(events);
        QList<CGuiEvent> action {CGuiEvent(id, EventTestUtil::guiEvent(CEventType::ET_CreateDirectory, "DQGUI", 1))};
        QCOMPARE(events->add(action).size(), 1);
        CEvent waiting = events->getNext();
        // The event's wait registers the download itself, user requested.
        QVERIFY(events->waitForDownload(waiting, blob, 1));
        QCOMPARE(int(entry(id, blob).getFlags()), int(CDBTransferLoadFlag::UserRequested));
        handOut(id, blob, nullptr);
        QVERIFY(m().downloadComplete(id, blob, success, false));
        QVERIFY(!events->hasNext(CGuiEventManager::PS_WaitingForDownload));
        // After a failure the blob is still queued for its second attempt, although the event no
        // longer waits for it; after a success the entry is gone.
        QCOMPARE(entry(id, blob).getGlobalID().isEmpty(), success);
    }

    void downloadVersionIsUserRequested()
    {
        const QSharedPointer<CSpace> s = space();
        QVERIFY(s);
        const quint32 id = s->getSpaceID();
        const QByteArray blob = queueBlob("VERSION");
        const quint32 versionID = CTransferTestRows::version(m_F->db(), id, blob);
        QVERIFY(versionID);
        CDBVersion version = CDBVersion::getEntryByID(versionID);
        QVERIFY(version.isValid(true));
        // An error with age zero would hold back an ordinary request, so the entry found below
        // shows that this call counts as the user's own.
        QueueAccess::setError(m(), id, blob, CVersionCache::ES_ResourceNotFound, m_Clock->now());
        QSignalSpy changed(&m(), &CTransferManager::versionEntryChanged);
        QVERIFY(m().downloadVersion(version));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.first().first().value<CDBVersion>().getID(), versionID);
        const CDownloadResource d = entry(id, blob);
        QCOMPARE(int(d.getFlags()), int(CDBTransferLoadFlag::UserRequested));
        // The entry remembers which version asked for the blob, so the download can be traced back
        // to it.
        QCOMPARE(d.getVersionIDs(), QVector<unsigned int>({versionID}));
    }
};

KM_TEST_MAIN(TestDownloadQueue)
#include "tst_downloadqueue.moc"

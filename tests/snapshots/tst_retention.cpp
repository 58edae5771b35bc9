/*
 * Runs the snapshot task against a Space with prepared snapshots and checks which older ones it
 * retires. A test inserts snapshot rows through the road fixture, calls runOnce(), and then reads
 * the outcome from the snapshot phases, the events in tbl_eventout, the rows in tbl_transferout
 * and the calls the recording transfer manager kept. The fixture is rebuilt for each test and data
 * row, so a second runOnce() inside one test continues from the state the first left. The value
 * runOnce() returns tells the outcomes apart: 300000 for a normal run, 60000 or FailureRetryMs for
 * a failed one, and -1 for a refused one.
 */
#include <QtTest>

#include <memory>

#include <QBuffer>
#include <QDataStream>
#include <QDir>
#include <QTemporaryDir>

#include "core/Space.h"
#include "core/Task.h"
#include "cryptography/SuperPIN.h"
#include "db/DBQuery.h"
#include "events/Event.h"
#include "events/EventWrapper.h"
#include "kernel/Log.h"
#include "kernel/Settings.h"
#include "sync/Snapshot.h"
#include "sync/SnapshotTask.h"
#include "support/DBFixture.h"
#include "support/DBTestUtil.h"
#include "support/LogCapture.h"
#include "support/SnapshotRoadFixture.h"
#include "support/RecordingTransferManager.h"
#include "support/TaskTestUtil.h"
#include "support/UploadRoadTestUtil.h"
#include "transfer/TransferOutTask.h"
#include "transfer/TransferManager.h"
#include "db/TransferTypes.h"
#include "support/TestMain.h"

namespace {

// One tbl_transferout row of the Space, in the order the rows were queued.
struct RetentionTestUpload
{
    // A CTransferTypes value kept as int, which is why the tests cast the enum before comparing.
    int type = 0;
    // For a blob deletion this is the resource ID, such as "res-A"; for a message it is the name
    // under which the file lies in the transfer-out folder.
    QByteArray globalID;
    QByteArray event;
};

// Reading by ascending ID lets the tests compare positions in the list with the order of queueing.
// A query that cannot run gives an empty list, the same as a Space without rows.
QList<RetentionTestUpload> retentionTestUploads(quint32 spaceID)
{
    QList<RetentionTestUpload> rows;
    CDBQuery query = CDBQuery::mkPrepared(
        QStringLiteral("SELECT Type, GlobalID, Event FROM tbl_transferout WHERE SpaceID = ? ORDER BY ID"));
    query.bindValue(0, QVariant(spaceID));
    if (!query.execute())
        return rows;
    while (query.next()) {
        RetentionTestUpload row;
        row.type = query.valueAsInt(QStringLiteral("Type"));
        row.globalID = query.valueAsByteArray(QStringLiteral("GlobalID"));
        row.event = query.valueAsByteArray(QStringLiteral("Event"));
        rows << row;
    }
    return rows;
}

// Events one after another in their stored form, as queues and messages hold them.
QList<CEvent> retentionTestDecode(const QByteArray &bytes)
{
    QList<CEvent> events;
    QDataStream stream(bytes);
    while (!stream.atEnd()) {
        CEvent event;
        // An event that cannot be loaded ends the list just as an end-of-stream event does; the
        // events decoded before it are still returned.
        if (!event.loadEvent(stream) || event.getEventType() == CEventType::ET_EndOfStream)
            break;
        events << event;
    }
    return events;
}

// The snapshot-queue events still waiting in tbl_eventout.
QList<CEvent> retentionTestQueuedEvents(quint32 spaceID)
{
    QList<CEvent> events;
    CDBQuery query = CDBQuery::mkPrepared(
        QStringLiteral("SELECT Event FROM tbl_eventout WHERE SpaceID = ? AND Type = ? ORDER BY ID"));
    query.bindValue(0, QVariant(spaceID));
    query.bindValue(1, QVariant(int(CTransferTypes::DB_TRANSFEROUT_SNAPSHOTMESSAGE)));
    if (!query.execute())
        return events;
    // One row can hold several events, so each blob is decoded into a list and appended; the
    // result runs over row borders in queue order.
    while (query.next())
        events << retentionTestDecode(query.valueAsByteArray(QStringLiteral("Event")));
    return events;
}

// Takes the list by value because the event view is built on a pointer to a non-const event; the
// caller's list stays as it was. Events of other types are skipped, and the order of the rest is
// kept.
QList<QByteArray> retentionTestDeletedIDs(QList<CEvent> events)
{
    QList<QByteArray> ids;
    for (CEvent &event : events) {
        if (event.getEventType() == CEventType::ET_DeleteSnapshot)
            ids << CDeleteSnapshotEvent(&event).getSnapshotGlobalID();
    }
    return ids;
}

} // namespace

class TestSnapshotRetention : public QObject
{
    Q_OBJECT

private:
    // Holds the home and program directories that the settings point to, so it has to live as long
    // as the whole test object and not just one test.
    QTemporaryDir m_Root;
    std::unique_ptr<CSnapshotRoadFixture> m_Road;
    // Snapshot name to the row ID addSnapshot() returned. The IDs belong to the current fixture's
    // database, so init() empties the map before it builds a new one.
    QMap<QByteArray, quint32> m_Rows;

    CSnapshotRoadFixture &road() const { return *m_Road; }
    CSpace *space() const { return m_Road->space(); }

    // A (oldest), B, C (newest) with their versions and C's phase; the log
    // has not moved far enough since C for a new snapshot.
    void addABC(unsigned int versionA, unsigned int versionB, CSnapshot::Phase phaseC = CSnapshot::Uploaded_And_Synced)
    {
        // A and B start in different phases on purpose of the later checks: a snapshot that is
        // kept or rolled back must show its own starting phase again, not just a common one.
        m_Rows.insert("A", road().addSnapshot("A", CSnapshot::Uploaded_And_Synced, QStringLiteral("0_100"), versionA));
        m_Rows.insert("B", road().addSnapshot("B", CSnapshot::Synced, QStringLiteral("0_200"), versionB));
        m_Rows.insert("C", road().addSnapshot("C", phaseC, QStringLiteral("0_300")));
        QVERIFY(road().setMessageLogPosition(QStringLiteral("0_400")));
    }

    // A name that was not added looks up row 0, because QMap::value() returns a default for a
    // missing key.
    int phase(const QByteArray &name) const { return CSnapshotRoadFixture::phaseOf(m_Rows.value(name)); }

private slots:
    // Runs once, before the first init(). Program directory and home both go below the temporary
    // root, so the settings do not depend on an installation on the machine.
    void initTestCase()
    {
        QVERIFY(m_Root.isValid());
        const QString home = m_Root.filePath(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(home));
        CSettings::setProgramDirectoryForTesting(CPath(m_Root.filePath(QStringLiteral("program"))));
        CKernel::sSettings()->initSettings({QStringLiteral("--kavrimond-home=") + home});
        QVERIFY(CKernel::sSettings()->resetDone());
        CKernel::sSettings()->setIsDaemon();
        CLog::instance()->setLogLevel(CLog::LogLevelDebug);
    }

    // Qt Test calls this before every test function and again before each data row, so no row sees
    // snapshots, queues or recorded calls of the one before.
    void init()
    {
        CSuperPIN::instance()->resetForTesting();
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
        m_Rows.clear();
        m_Road.reset(new CSnapshotRoadFixture);
        QVERIFY(m_Road->isValid());
    }

    void cleanup()
    {
        m_Road.reset();
        CSuperPIN::instance()->resetForTesting();
    }

    // With snapshots A (oldest), B and C (newest, uploaded and read back),
    // every older snapshot goes except the newest one a device with
    // database version 37 can still load.
    void retiresAllButNewestAndOldDeviceOne_data()
    {
        QTest::addColumn<unsigned int>("versionA");
        QTest::addColumn<unsigned int>("versionB");
        QTest::addColumn<QStringList>("deleted");

        // A has version 51, above 37, so B is the one kept for old devices and A goes.
        QTest::newRow("B loadable by version 37") << 51u << 37u << QStringList {"A"};
        QTest::newRow("all version 51") << 51u << 51u << QStringList {"A", "B"};
        // B is newer but too new to load with 51, so the search reaches back to A with 30; the
        // older snapshot stays and the one in the middle goes.
        QTest::newRow("only A loadable by version 37") << 30u << 51u << QStringList {"B"};
        // Both 36 and 37 qualify, 37 itself included, and one is enough: the newer B stays and A
        // goes.
        QTest::newRow("both loadable by version 37") << 36u << 37u << QStringList {"A"};
    }

    void retiresAllButNewestAndOldDeviceOne()
    {
        QFETCH(unsigned int, versionA);
        QFETCH(unsigned int, versionB);
        QFETCH(QStringList, deleted);
        addABC(versionA, versionB);
        // The message cannot be written, so that the delete events can be read.
        QVERIFY(UploadRoadTest::blockTransferOutFolder(*space()));
        CLogCapture log;
        // The run reports failure because of the blocked folder, yet the retirements below stand:
        // they are committed before the message is written.
        QCOMPARE(road().runOnce(), qint64(CSnapshotTask::FailureRetryMs));
        QVERIFY(log.assertConditions().isEmpty());

        QList<QByteArray> expectedIDs;
        QList<QByteArray> expectedResources;
        for (const QByteArray &name : {QByteArray("A"), QByteArray("B")}) {
            const bool goes = deleted.contains(QString::fromLatin1(name));
            QCOMPARE(phase(name), goes ? int(CSnapshot::Deleting) : int(name == "A" ? CSnapshot::Uploaded_And_Synced
                                                                                  : CSnapshot::Synced));
            if (goes) {
                // Filled in the order A, B, so the comparisons below also require the oldest
                // snapshot to be handled first. For the row with both deleted this gives "A", "B"
                // and "res-A", "res-B".
                expectedIDs << name;
                expectedResources << QByteArray("res-") + name;
            }
        }
        QCOMPARE(phase("C"), int(CSnapshot::Uploaded_And_Synced));

        // One delete event per retired snapshot, from this device, now.
        QList<CEvent> events = retentionTestQueuedEvents(road().spaceID());
        QCOMPARE(retentionTestDeletedIDs(events), expectedIDs);
        for (CEvent &event : events) {
            const CDeleteSnapshotEvent view(&event);
            QCOMPARE(view.getDeleterID(), road().deviceID());
            QCOMPARE(view.getDeleteTime().toMSecsSinceEpoch(), road().clock().currentMSecsSinceEpoch());
        }
        // And the deletion of each one's blob on the server.
        QList<QByteArray> blobDeletions;
        for (const RetentionTestUpload &row : retentionTestUploads(road().spaceID())) {
            // No message row may appear here, since the blocked folder kept the message from being
            // queued.
            QCOMPARE(row.type, int(CTransferTypes::DB_TRANSFERDEL_SNAPSHOTBLOB));
            blobDeletions << row.globalID;
        }
        QCOMPARE(blobDeletions, expectedResources);
    }

    // The positions of all older snapshots have to be checked before the first one is retired. A
    // at 0_100 would qualify by itself, but B at 0_500 lies behind C at 0_300, and the whole run
    // is refused with -1.
    void snapshotNotBeforeNewestStopsEverything()
    {
        // B is not before C in the log: nothing is queued for A either.
        m_Rows.insert("A", road().addSnapshot("A", CSnapshot::Synced, QStringLiteral("0_100")));
        m_Rows.insert("B", road().addSnapshot("B", CSnapshot::LoadFailed, QStringLiteral("0_500")));
        m_Rows.insert("C", road().addSnapshot("C", CSnapshot::Uploaded_And_Synced, QStringLiteral("0_300")));
        QVERIFY(road().setMessageLogPosition(QStringLiteral("0_400")));
        CLogCapture log;
        QCOMPARE(road().runOnce(), qint64(-1));
        // This is the text of the asserted condition itself, so rewording that condition in the
        // snapshot code means changing it here too.
        QVERIFY(log.assertConditions().contains(
            QStringLiteral("!mostRecentSpaceLogPos.isNull() && !snapshotSpaceLogPos.isNull() && "
                           "(*snapshotSpaceLogPos < *mostRecentSpaceLogPos)")));
        QCOMPARE(phase("A"), int(CSnapshot::Synced));
        QCOMPARE(phase("B"), int(CSnapshot::LoadFailed));
        QCOMPARE(phase("C"), int(CSnapshot::Uploaded_And_Synced));
        QCOMPARE(retentionTestUploads(road().spaceID()).size(), 0);
        QCOMPARE(retentionTestQueuedEvents(road().spaceID()).size(), 0);
        QCOMPARE(CRecordingTransferManager::installed()->getUploadCalls().size(), 0);
    }

    // Each row names the table operation that is made to fail, one for the event insert and one
    // for the phase update, so the rollback is tested from both steps.
    void failingStepRollsEverythingBack_data()
    {
        QTest::addColumn<QString>("trigger");
        QTest::newRow("delete event insert") << "BEFORE INSERT ON tbl_eventout";
        QTest::newRow("phase commit") << "BEFORE UPDATE ON tbl_snapshot";
    }

    void failingStepRollsEverythingBack()
    {
        QFETCH(QString, trigger);
        addABC(51, 51);
        // SQLite raises an integer overflow error for abs() of the smallest 64-bit integer, as its
        // positive counterpart does not fit. The trigger thereby makes the chosen statement fail.
        QVERIFY(CDBTestDatabase::exec(
            QStringLiteral("CREATE TRIGGER retentionTestFails %1 BEGIN SELECT abs(-9223372036854775808); END").arg(trigger)));
        QCOMPARE(road().runOnce(), qint64(60000));
        // The trigger has to go before the second run, which would otherwise fail in the same
        // place.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DROP TRIGGER retentionTestFails")));
        QCOMPARE(phase("A"), int(CSnapshot::Uploaded_And_Synced));
        QCOMPARE(phase("B"), int(CSnapshot::Synced));
        QCOMPARE(retentionTestQueuedEvents(road().spaceID()).size(), 0);
        QCOMPARE(retentionTestUploads(road().spaceID()).size(), 0);
        QCOMPARE(CRecordingTransferManager::installed()->getUploadCalls().size(), 0);

        // The next run retires both.
        QCOMPARE(road().runOnce(), qint64(300000));
        QCOMPARE(phase("A"), int(CSnapshot::Deleting));
        QCOMPARE(phase("B"), int(CSnapshot::Deleting));
    }

    // Follows a run in which nothing fails. The two blob deletions have to stand ahead of the
    // message that announces them, both in the table and in the calls to the transfer manager.
    void blobDeletionsComeBeforeTheMessage()
    {
        addABC(51, 51);
        QCOMPARE(road().runOnce(), qint64(300000));
        const QList<RetentionTestUpload> rows = retentionTestUploads(road().spaceID());
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows.at(0).type, int(CTransferTypes::DB_TRANSFERDEL_SNAPSHOTBLOB));
        QCOMPARE(rows.at(0).globalID, QByteArray("res-A"));
        QCOMPARE(rows.at(1).type, int(CTransferTypes::DB_TRANSFERDEL_SNAPSHOTBLOB));
        QCOMPARE(rows.at(1).globalID, QByteArray("res-B"));
        // The message file carries the delete events; the queue is empty.
        QCOMPARE(rows.at(2).type, int(CTransferTypes::DB_TRANSFEROUT_SNAPSHOTMESSAGE));
        // The message row names its file by GlobalID, so the events are read back from disk rather
        // than from the queue they were taken from.
        QFile message(space()->getTransferOutPath(QString::fromLatin1(rows.at(2).globalID)).absolutePathAndName());
        QVERIFY(message.open(QIODevice::ReadOnly));
        QCOMPARE(retentionTestDeletedIDs(retentionTestDecode(message.readAll())),
            (QList<QByteArray> {QByteArray("A"), QByteArray("B")}));
        QCOMPARE(retentionTestQueuedEvents(road().spaceID()).size(), 0);
        // The transfer manager was asked in the same order.
        const QList<CRecordingTransferManager::UploadCall> calls = CRecordingTransferManager::installed()->getUploadCalls();
        QCOMPARE(calls.size(), 3);
        QCOMPARE(calls.at(0).resources.first().getType(), CTransferTypes::DB_TRANSFERDEL_SNAPSHOTBLOB);
        QCOMPARE(calls.at(1).resources.first().getType(), CTransferTypes::DB_TRANSFERDEL_SNAPSHOTBLOB);
        QCOMPARE(calls.at(2).resources.first().getType(), CTransferTypes::DB_TRANSFEROUT_SNAPSHOTMESSAGE);

        // A retired snapshot is not retired twice.
        QCOMPARE(road().runOnce(), qint64(300000));
        // Still the three rows of the first run: A and B are in phase Deleting now and add neither
        // a blob deletion nor a message.
        QCOMPARE(retentionTestUploads(road().spaceID()).size(), 3);
    }

    void failedBlobDeletionIsLoggedAndLeftOnServer()
    {
        addABC(51, 51);
        // Affects every upload of the run, so the deletions for A and B and the message after them
        // all fail.
        CRecordingTransferManager::installed()->setUploadFailsForTesting(true);
        CLogCapture log;
        // The message cannot be registered either: the builder's retry.
        QCOMPARE(road().runOnce(), qint64(60000));
        int lines = 0;
        for (const CLogCapture::Entry &entry : log.withTag(QStringLiteral("[Critical]"))) {
            if (entry.text.contains(QStringLiteral("Failed to queue the deletion of a snapshot blob.")))
                ++lines;
        }
        // One line for A and one for B: the first failure does not stop the attempt for the
        // second.
        QCOMPARE(lines, 2);
        // The delete events stand: the snapshots are retired, only their
        // blobs stay behind.
        QCOMPARE(phase("A"), int(CSnapshot::Deleting));
        QCOMPARE(phase("B"), int(CSnapshot::Deleting));
        QCOMPARE(retentionTestDeletedIDs(retentionTestQueuedEvents(road().spaceID())),
            (QList<QByteArray> {QByteArray("A"), QByteArray("B")}));
        QCOMPARE(retentionTestUploads(road().spaceID()).size(), 0);
    }

    // Goes through four phases C can have short of Uploaded_And_Synced. Synced alone is not enough
    // for the newest snapshot, although B in that phase can itself be retired.
    void nothingUnlessNewestIsUploadedAndSynced_data()
    {
        QTest::addColumn<int>("phaseC");
        QTest::newRow("New") << int(CSnapshot::New);
        QTest::newRow("Uploading") << int(CSnapshot::Uploading);
        QTest::newRow("Uploaded") << int(CSnapshot::Uploaded);
        QTest::newRow("Synced") << int(CSnapshot::Synced);
    }

    void nothingUnlessNewestIsUploadedAndSynced()
    {
        QFETCH(int, phaseC);
        addABC(51, 51, CSnapshot::Phase(phaseC));
        QCOMPARE(road().runOnce(), qint64(300000));
        QCOMPARE(phase("A"), int(CSnapshot::Uploaded_And_Synced));
        QCOMPARE(phase("B"), int(CSnapshot::Synced));
        QCOMPARE(retentionTestQueuedEvents(road().spaceID()).size(), 0);
        // Rows of other types are accepted, so this rules out blob deletions without demanding an
        // empty transfer queue.
        for (const RetentionTestUpload &row : retentionTestUploads(road().spaceID()))
            QVERIFY(row.type != int(CTransferTypes::DB_TRANSFERDEL_SNAPSHOTBLOB));
    }
};

// The Q_OBJECT class is defined in this source file, so its moc output is included here, after the
// class.
KM_TEST_MAIN(TestSnapshotRetention)
#include "tst_retention.moc"

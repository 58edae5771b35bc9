/*
 * Exercises a Space's point-in-time recovery against a fake server and a test database: reading
 * the snapshot list, changing snapshot settings, choosing a snapshot, and committing or failing
 * the return to it. A test queues server answers in CFakeHostCalls, calls the Space, then compares
 * the journal of calls with the Space's memory and its row in tbl_space. The commit tests share
 * one path: addRecoveredSpace() puts the Space on snapshot 4, startCurrentPointInTimeRecovery()
 * sets the request, the poller-ready flag is set by hand, and commitCurrentPointInTimeRecovery()
 * calls restSnap and, if all goes well, initClup. Last come the events that recovery queues for
 * the local user, checked in both the outgoing and the incoming table.
 */
#include <QtTest>

#include <QSignalSpy>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceStatistics.h"
#include "db/DBLogType.h"
#include "events/Event.h"
#include "events/EventHeader.h"
#include "core/SwitchBoard.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBTestUtil.h"
#include "support/FakeHostCalls.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// Both times follow from the id alone, so a test can rebuild them without keeping the snapshot. Id
// 4 gives a creation time of 1800000004000 ms and a modification time 30 s later, 1800000034000
// ms. The read confirmation tests place their rows on either side of that second value.
ATransfer::CSpacePITSnapshotData pitSnapshot(quint64 id, const QString &logp, const QString &slogp)
{
    ATransfer::CSpacePITSnapshotData snapshot;
    snapshot.mSnapshotID = id;
    snapshot.mCreated = QDateTime::fromMSecsSinceEpoch(1800000000000 + qint64(id) * 1000, Qt::UTC);
    snapshot.mModified = snapshot.mCreated.addSecs(30);
    snapshot.mLogPosition = logp;
    snapshot.mSnapshotLogPosition = slogp;
    snapshot.mSize = 10;
    return snapshot;
}

// Reads straight from the row, past the Space's own memory, so a test can tell a stored value from
// one that was changed in memory alone. The result is text, so numeric columns are compared as
// strings such as "4".
QString pitColumn(quint32 spaceID, const QString &column)
{
    return sqlScalar(QStringLiteral("SELECT %1 FROM tbl_space WHERE ID = %2").arg(column).arg(spaceID)).toString();
}

// (event type, origin, has a log entry) of the rows of an event table, in order.
QStringList pitQueuedEvents(const QString &table, quint32 spaceID, int queue)
{
    // An outgoing join with a log entry becomes, for example, "<join type>/1/logged". The ids are
    // read first and each event is then loaded by its id, so the list keeps the order in which the
    // rows are numbered.
    QStringList events;
    const QStringList ids = sqlColumn(
        QStringLiteral("SELECT ID FROM %1 WHERE SpaceID = %2 AND Type = %3 ORDER BY ID").arg(table).arg(spaceID).arg(queue));
    for (const QString &id : ids) {
        CEvent event;
        // A blob that does not load still adds an entry, so the comparison fails with a visible
        // word instead of with a list that is merely too short.
        if (!event.loadEvent(sqlScalar(QStringLiteral("SELECT Event FROM %1 WHERE ID = %2").arg(table, id)).toByteArray())) {
            events << QStringLiteral("unreadable");
            continue;
        }
        events << QStringLiteral("%1/%2/%3")
                      .arg(int(event.getEventType()))
                      .arg(int(event.m_Header.getEventOrigin()))
                      .arg(event.m_Header.getLogID() != 0 ? QStringLiteral("logged") : QStringLiteral("-"));
    }
    return events;
}

} // namespace

// Qt Test finds the tests through the private slots and runs init() and cleanup() around each of
// them, and around each data row. Every test therefore starts on a new clock and a new fixture,
// and no test may rely on what another one left behind.
class TestPITRecovery : public QObject
{
    Q_OBJECT

private:
    // Declared before the fixture, and handled in the same order by init() and cleanup(): the fake
    // clock exists before the fixture is built and goes after it, so the fixture does not outlive
    // it.
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CSpaceFixture> m_Fixture;

    // The defaults give an active Space in normal mode. The recovery tests have to pass both phase
    // and mode, since the two are set independently of each other.
    QSharedPointer<CSpace> addSpace(CSpace::Phase phase = CSpace::P_ACTIVE, QFlags<CSpace::SpaceFlag> flags = {},
        CSpace::Mode mode = CSpace::M_Normal)
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Recovery");
        options.phase = phase;
        options.flags = flags;
        options.mode = mode;
        return m_Fixture->addSpace(options);
    }

    // A recovered Space on its snapshot 4 (end marks "6_40" and "1_5"),
    // asked to commit, the log read to its end.
    QSharedPointer<CSpace> addRecoveredSpace(CFakeHostCalls &server, QFlags<CSpace::SpaceFlag> flags = {})
    {
        // Failures are handed back as a null pointer because QVERIFY expands to a bare return,
        // which does not fit a function with a result. Callers check the pointer with QVERIFY
        // before they use it.
        QSharedPointer<CSpace> space = addSpace(CSpace::P_PIT_RECOVERED, flags, CSpace::M_PointInTimeRecovery);
        if (!space)
            return space;
        server.queueSnapshots(true, {pitSnapshot(2, "3_0", "0_9"), pitSnapshot(4, "6_40", "1_5")});
        // The list has to be read first: a snapshot id that is not in the list is refused, as
        // currentSnapshotStoredAndCleared() shows with id 9.
        if (!space->refreshPointInTimeRecoverySnapshots() || !space->setCurrentPointInTimeRecoverySnapshotInfoInDB(4))
            return {};
        // Passing true stores the position in the row as well as in memory. Both queues end up
        // exactly on the marks of snapshot 4, and tests that need a log read further move them on
        // from here.
        if (!space->setLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE, QStringLiteral("6_40"), true, nullptr)
            || !space->setLogPosition(CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE, QStringLiteral("1_5"), true, nullptr))
            return {};
        // Drops the calls made during the setup, so a test that compares the whole journal sees
        // just what it caused itself. deleteGuardRefusesStartNotCommit() relies on this and does
        // not clear the journal again.
        server.clearJournal();
        return space;
    }

private slots:
    // Runs once, before the first init(), so the switch board is there before any fixture is
    // built.
    void initTestCase() { CSwitchBoard::instance(); }

    void init()
    {
        m_Clock.reset(new CFakeClock);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
    }

    void cleanup()
    {
        m_Fixture.reset();
        m_Clock.reset();
    }

    void failedListEmptiesTheListAndSignals()
    {
        QSharedPointer<CSpace> space = addSpace();
        // Puts an entry in the list without asking the server. Without it the list would be empty
        // from the start, and the check after the failed call would prove nothing.
        CSpaceTestAccess::data(*space).m_PointInTimeSnapshots.insert(1, pitSnapshot(1, "1_0", "0_0"));
        // The fake is not handed to the Space: constructing it is enough for the Space's server
        // calls to be answered from its queue and written to its journal.
        CFakeHostCalls server;
        server.queueFailure(QStringLiteral("listSnap"));
        QSignalSpy changed(space.data(), &CSpace::pointInTimeRecoverySnapshotsChanged);
        QVERIFY(!space->refreshPointInTimeRecoverySnapshots());
        QVERIFY(space->getPITRecoverySnapshots().isEmpty());
        QCOMPARE(changed.count(), 1);
    }

    void mismatchOfTheLastSnapshotCorrectedInMemory()
    {
        QSharedPointer<CSpace> space = addSpace();
        // The last known id is 3 while the server is about to list 3 and 5. The refresh has to
        // notice the difference and take 5, the highest id in the list.
        QVERIFY(CSpaceTestAccess::data(*space).m_ServerStatistics.set(
            CSpaceStatistics::PitLastSnapshotId, 3LL, true, false));
        CFakeHostCalls server;
        server.queueSnapshots(true, {pitSnapshot(3, "1_0", "0_0"), pitSnapshot(5, "2_0", "0_0")});
        CLogCapture capture;
        QVERIFY(space->refreshPointInTimeRecoverySnapshots());
        QCOMPARE(space->getPITRecoverySnapshots().keys(), (QList<quint64> {3, 5}));
        QVERIFY(capture.contains(QStringLiteral("mismatch of last pit snapshot id")));
        QCOMPARE(space->getLastPITRecoverySnapshotID(), qint64(5));
        QVERIFY(space->isPITRecoveryEnabled());
        // Memory only: the stored value waits for the statistics poller.
        QCOMPARE(sqlScalar(QStringLiteral("SELECT SpaceMetaValue FROM tbl_spacemeta WHERE SpaceMetaName = '%1'")
                               .arg(CSpaceStatistics::nameForType(CSpaceStatistics::PitLastSnapshotId)))
                     .toString(),
            QStringLiteral("3"));
        // The corrected id 5 is not written by the refresh, so it asks for new statistics soon,
        // which is how the stored 3 gets replaced.
        QVERIFY(space->isStatisticsRequestedAsap());
        // The snapshot end marks of the last one.
        QCOMPARE(space->getMostRecentPointInTimeRecoveryLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE)->toString(),
            QStringLiteral("2_0"));
    }

    void snapshotSettings()
    {
        QSharedPointer<CSpace> space = addSpace();
        CSpaceStatistics &stats = CSpaceTestAccess::data(*space).m_ServerStatistics;
        // The starting state is recovery on, with a last snapshot id of 0, hourly snapshots and a
        // maximum age of 86400. An id of 0 still counts as on, which is why passing true below is
        // no change.
        QVERIFY(stats.updateStats({{CSpaceStatistics::PitLastSnapshotId, 0},
            {CSpaceStatistics::PitSnapshotFrequency, 3600LL}, {CSpaceStatistics::PitSnapshotMaxAge, 86400LL}}));
        CFakeHostCalls server;
        // A call with none of the three values set is refused. A call whose values all equal the
        // current ones succeeds without asking the server, so the journal is still empty after
        // both.
        QVERIFY(!space->setPointInTimeRecoverySnapshotSettings({}, {}, {}));
        QVERIFY(space->setPointInTimeRecoverySnapshotSettings(true, qint64(3600), qint64(86400)));
        QVERIFY(server.journal().isEmpty());

        QVERIFY(space->setPointInTimeRecoverySnapshotSettings(false, {}, qint64(7200)));
        QCOMPARE(server.callNames(), QStringList {QStringLiteral("modiSnap")});
        const QVariantList args = server.calls(QStringLiteral("modiSnap")).first().args;
        // mid(5) skips the five leading arguments and leaves the three settings. The frequency was
        // not given and travels as an invalid QVariant, which keeps "leave unchanged" apart from a
        // real value such as 0.
        QCOMPARE(args.mid(5), (QVariantList {QVariant(false), QVariant(), QVariant(7200LL)}));
        QVERIFY(!space->isPITRecoveryEnabled());
        // After the server accepts, the Space takes over just the values that were passed: the
        // maximum age goes from 86400 to 7200, while the frequency stays at 3600.
        QCOMPARE(space->getPITRecoverySnapshotFrequency(), qint64(3600));
        QCOMPARE(space->getPITRecoverySnapshotMaxAge(), qint64(7200));

        // When the server refuses, the new frequency of 1 must not reach the Space, so 3600 is
        // still reported.
        server.queueFailure(QStringLiteral("modiSnap"));
        QVERIFY(!space->setPointInTimeRecoverySnapshotSettings({}, qint64(1), {}));
        QCOMPARE(space->getPITRecoverySnapshotFrequency(), qint64(3600));
    }

    void currentSnapshotStoredAndCleared()
    {
        QSharedPointer<CSpace> space = addSpace(CSpace::P_RECOVERING, {}, CSpace::M_PointInTimeRecovery);
        CFakeHostCalls server;
        server.queueSnapshots(true, {pitSnapshot(4, "6_40", "1_5")});
        QVERIFY(space->refreshPointInTimeRecoverySnapshots());
        const quint32 spaceID = space->getSpaceID();

        CLogCapture capture;
        // Id 9 is not in the list that was just read, so the call trips the assertion and returns
        // false. Id 0 is exempt from that condition, because it stands for clearing the choice.
        QVERIFY(!space->setCurrentPointInTimeRecoverySnapshotInfoInDB(9));
        QCOMPARE(capture.assertConditions(),
            QStringList {QStringLiteral("!snapshotID || d->m_PointInTimeRecoverySnapshots.contains(snapshotID)")});

        // Choosing a snapshot copies its id, its modification time and both end marks to the
        // Space. The marks are the positions to which a later commit moves the log.
        QVERIFY(space->setCurrentPointInTimeRecoverySnapshotInfoInDB(4));
        QCOMPARE(space->getPointInTimeSnapshotID(), quint64(4));
        QCOMPARE(pitColumn(spaceID, QStringLiteral("PointInTimeSnapshotID")), QStringLiteral("4"));
        QCOMPARE(pitColumn(spaceID, QStringLiteral("PointInTimeRecoveryLogPosition")), QStringLiteral("6_40"));
        QCOMPARE(pitColumn(spaceID, QStringLiteral("PointInTimeRecoverySnapshotLogPosition")), QStringLiteral("1_5"));
        // Empty positions are enough here, because the modification time depends on the id alone.
        QCOMPARE(space->getPointInTimeSnapshotModifyTime(), pitSnapshot(4, "", "").mModified);
        QCOMPARE(space->getPointInTimeRecoveryLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE)->toString(),
            QStringLiteral("6_40"));

        QSignalSpy changed(space.data(), &CSpace::pointInTimeRecoverySnapshotsChanged);
        // Id 0 takes back everything the choice of snapshot 4 stored, in the row as well as in
        // memory, and tells listeners once. The spy is created after the choice, so the count
        // covers the clearing alone.
        QVERIFY(space->setCurrentPointInTimeRecoverySnapshotInfoInDB(0));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(space->getPointInTimeSnapshotID(), quint64(0));
        QVERIFY(!space->getPointInTimeSnapshotModifyTime().isValid());
        QCOMPARE(pitColumn(spaceID, QStringLiteral("PointInTimeSnapshotID")), QStringLiteral("0"));
        QCOMPARE(pitColumn(spaceID, QStringLiteral("PointInTimeSnapshotModifyTime")).toDouble(), 0.0);
        QCOMPARE(pitColumn(spaceID, QStringLiteral("PointInTimeRecoveryLogPosition")), QString());
        QCOMPARE(pitColumn(spaceID, QStringLiteral("PointInTimeRecoverySnapshotLogPosition")), QString());
    }

    void createAndDeleteSnapshots()
    {
        CSpaceFixture::SpaceOptions options;
        // The option asks for a snapshot to be created. Success has to clear it, otherwise the
        // Space would go on carrying a request that is already met.
        options.phaseOptions = CSpace::PF_ForceCreatePitSnapshot;
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        CFakeHostCalls server;
        server.queueNewSnapshot(true, pitSnapshot(7, "9_0", "2_0"));
        QVERIFY(space->createPointInTimeRecoverySnapshot());
        QCOMPARE(space->getPITRecoverySnapshots().keys(), QList<quint64> {7});
        QVERIFY(!space->getPhaseOptions().testFlag(CSpace::PF_ForceCreatePitSnapshot));
        QCOMPARE(space->getLastPITRecoverySnapshotID(), qint64(7));

        CLogCapture capture;
        // Id 0 means "no snapshot" elsewhere, so it is refused here by an assertion on the id
        // itself.
        QVERIFY(!space->deletePointInTimeSnapshot(0));
        QCOMPARE(capture.assertConditions(), QStringList {QStringLiteral("snapshotID")});
        server.clearJournal();
        // The deletion is made to fail, and the result is false even though the list is read
        // afterwards. Reading it again brings the Space back to what the server really holds.
        server.queueFailure(QStringLiteral("delSnap"));
        QVERIFY(!space->deletePointInTimeSnapshot(7));
        // The list is read again whatever the server answered.
        QCOMPARE(server.callNames(), (QStringList {QStringLiteral("delSnap"), QStringLiteral("listSnap")}));
        QCOMPARE(server.calls(QStringLiteral("delSnap")).first().args.at(4).toUInt(), 7u);
    }

    void deleteGuardRefusesStartNotCommit()
    {
        CFakeHostCalls server;
        // The delete guard is the one difference from the plain recovered Space. It blocks a new
        // request, but a commit whose request is already set still goes through.
        QSharedPointer<CSpace> space = addRecoveredSpace(server, CSpace::SF_DataRetentionDeleteGuard);
        QVERIFY(space);
        CLogCapture capture;
        QVERIFY(!space->startCurrentPointInTimeRecovery());
        QCOMPARE(capture.assertConditions(), QStringList {QStringLiteral("!isDataRetentionDeleteGuardEnabled()")});
        QVERIFY(!space->isRecoverPointInTimeSnapshotRequested());

        // The refused start left no request, so the test sets by hand the state that a successful
        // start and the log poller would have produced.
        space->setRecoverPointInTimeSnapshotRequested(true);
        space->setLogPollerReadyForRecoverPointInTimeSnapshot(true);
        server.queueCleanupStart(true, QStringLiteral("6_40"), QStringLiteral("1_5"));
        QVERIFY(space->commitCurrentPointInTimeRecovery());
        QCOMPARE(server.callNames(), (QStringList {QStringLiteral("restSnap"), QStringLiteral("initClup")}));
    }

    // An active Space is in the wrong phase for both calls. Each one trips its own phase
    // assertion, hence the same condition twice in the expected list.
    void startRefusals()
    {
        QSharedPointer<CSpace> space = addSpace();
        CLogCapture capture;
        QVERIFY(!space->startCurrentPointInTimeRecovery());
        QVERIFY(!space->commitCurrentPointInTimeRecovery());
        QCOMPARE(capture.assertConditions(),
            (QStringList {QStringLiteral("getPhase() == P_PIT_RECOVERED"), QStringLiteral("getPhase() == P_PIT_RECOVERED")}));
    }

    // The server's restore comes before any local change. If it fails, the positions 8_0 and 3_0
    // and the later read confirmation must stay, because the server still has the log past the
    // snapshot.
    void failedRestoreTouchesNothingLocal()
    {
        CFakeHostCalls server;
        QSharedPointer<CSpace> space = addRecoveredSpace(server, CSpace::SF_ReadConfirmations);
        QVERIFY(space);
        const quint32 spaceID = space->getSpaceID();
        // The log was read past the snapshot before the commit.
        QVERIFY(space->setLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE, QStringLiteral("8_0"), true, nullptr));
        QVERIFY(space->setLogPosition(CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE, QStringLiteral("3_0"), true, nullptr));
        // Read after the snapshot's modification time (1800000004000 + 30 s).
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("INSERT INTO tbl_readconfirmation (SpaceID, VersionID, UserID, "
                                                     "RemoteID, ConfirmationTime) VALUES (%1, 1, 1, 9, 1800000100000.0)")
                                          .arg(spaceID)));
        QVERIFY(space->startCurrentPointInTimeRecovery());
        space->setLogPollerReadyForRecoverPointInTimeSnapshot(true);
        server.clearJournal();
        server.queueFailure(QStringLiteral("restSnap"));
        // Answers the listSnap call that the commit makes after a failed restore, so the snapshots
        // stay known to the Space.
        server.queueSnapshots(true, {pitSnapshot(2, "3_0", "0_9"), pitSnapshot(4, "6_40", "1_5")});

        QVERIFY(!space->commitCurrentPointInTimeRecovery());
        QCOMPARE(server.callNames(), (QStringList {QStringLiteral("restSnap"), QStringLiteral("listSnap")}));
        QCOMPARE(server.calls(QStringLiteral("restSnap")).first().args.at(4).toUInt(), 4u);
        QCOMPARE(pitColumn(spaceID, QStringLiteral("LogPosition")), QStringLiteral("8_0"));
        QCOMPARE(pitColumn(spaceID, QStringLiteral("SnapshotLogPosition")), QStringLiteral("3_0"));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_readconfirmation")), 1);
        // The request and the poller's ready flag are both dropped while the phase stays
        // P_PIT_RECOVERED, so another attempt has to begin with startCurrentPointInTimeRecovery().
        QVERIFY(!space->isRecoverPointInTimeSnapshotRequested());
        QVERIFY(!space->isLogPollerReadyForRecoverPointInTimeSnapshot());
        QCOMPARE(space->getPhase(), CSpace::P_PIT_RECOVERED);
    }

    void successfulRestoreMovesAndStartsCleanup()
    {
        CFakeHostCalls server;
        QSharedPointer<CSpace> space = addRecoveredSpace(server, CSpace::SF_ReadConfirmations);
        QVERIFY(space);
        const quint32 spaceID = space->getSpaceID();
        QVERIFY(space->setLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE, QStringLiteral("8_0"), true, nullptr));
        const QString insert = QStringLiteral("INSERT INTO tbl_readconfirmation (SpaceID, VersionID, UserID, RemoteID, "
                                              "ConfirmationTime) VALUES (%1, %2, 1, %3, %4)");
        // Snapshot 4 was modified at 1800000034000. The confirmation with RemoteID 5, at
        // 1800000001000, is older and stays; the one with RemoteID 9, at 1800000100000, is newer
        // and is removed by the commit.
        QVERIFY(CDBTestDatabase::exec(insert.arg(spaceID).arg(1).arg(5).arg(QStringLiteral("1800000001000.0"))));
        QVERIFY(CDBTestDatabase::exec(insert.arg(spaceID).arg(2).arg(9).arg(QStringLiteral("1800000100000.0"))));
        QVERIFY(space->startCurrentPointInTimeRecovery());
        space->setLogPollerReadyForRecoverPointInTimeSnapshot(true);
        server.clearJournal();
        // The answer to initClup, the call that follows a successful restore. Its two positions
        // equal the end marks of snapshot 4.
        server.queueCleanupStart(true, QStringLiteral("6_40"), QStringLiteral("1_5"));

        QVERIFY(space->commitCurrentPointInTimeRecovery());
        QCOMPARE(server.callNames(), (QStringList {QStringLiteral("restSnap"), QStringLiteral("initClup")}));
        QCOMPARE(pitColumn(spaceID, QStringLiteral("LogPosition")), QStringLiteral("6_40"));
        QCOMPARE(pitColumn(spaceID, QStringLiteral("SnapshotLogPosition")), QStringLiteral("1_5"));
        QCOMPARE(sqlColumn(QStringLiteral("SELECT RemoteID FROM tbl_readconfirmation")), QStringList {"5"});
        // The highest confirmation known to the Space has to go back along with the rows. Left at
        // 9, it would point to a confirmation that no longer exists locally.
        QCOMPARE(pitColumn(spaceID, QStringLiteral("LastReadConfirmationRemoteID")), QStringLiteral("5"));
        QCOMPARE(space->getPhase(), CSpace::P_CLEANUP_BLOBS);
        QVERIFY(space->isCleanupBlobsRequested());
    }

    // The preview moved the positions in memory only, while the database
    // already holds the snapshot's end marks: the commit finds nothing to
    // change in the row and still ends, with the cleanup started.
    void commitOfAPreviewWhoseRowHoldsTheEndMarks()
    {
        CFakeHostCalls server;
        QSharedPointer<CSpace> space = addRecoveredSpace(server);
        QVERIFY(space);
        const quint32 spaceID = space->getSpaceID();
        // Passing false moves the position in memory and leaves the row at 6_40, which the check
        // on the column below confirms before the commit starts.
        QVERIFY(space->setLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE, QStringLiteral("8_0"), false, nullptr));
        QVERIFY(space->setLogPosition(CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE, QStringLiteral("3_0"), false, nullptr));
        QCOMPARE(pitColumn(spaceID, QStringLiteral("LogPosition")), QStringLiteral("6_40"));
        QVERIFY(space->startCurrentPointInTimeRecovery());
        space->setLogPollerReadyForRecoverPointInTimeSnapshot(true);
        server.clearJournal();
        server.queueCleanupStart(true, QStringLiteral("6_40"), QStringLiteral("1_5"));

        CLogCapture capture;
        QVERIFY(space->commitCurrentPointInTimeRecovery());
        QCOMPARE(server.callNames(), (QStringList {QStringLiteral("restSnap"), QStringLiteral("initClup")}));
        QCOMPARE(space->getLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE)->toString(), QStringLiteral("6_40"));
        QCOMPARE(space->getLogPosition(CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE)->toString(), QStringLiteral("1_5"));
        QCOMPARE(pitColumn(spaceID, QStringLiteral("LogPosition")), QStringLiteral("6_40"));
        QCOMPARE(pitColumn(spaceID, QStringLiteral("SnapshotLogPosition")), QStringLiteral("1_5"));
        QCOMPARE(space->getPhase(), CSpace::P_CLEANUP_BLOBS);
        QVERIFY(space->isCleanupBlobsRequested());
        // The update finds the row already at 6_40 and 1_5. That must count as success, so neither
        // failure message may appear in the log.
        QVERIFY(!capture.contains(QStringLiteral("Failed to store the log position")));
        QVERIFY(!capture.contains(QStringLiteral("Failed to commit the point-in-time recovery locally.")));
    }

    // A row that holds the position is success; a Space row that is gone
    // is not, and memory stays where it was.
    void logPositionWithoutItsRowFails()
    {
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        const quint32 spaceID = space->getSpaceID();
        QVERIFY(space->setLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE, QStringLiteral("2_10"), true, nullptr));
        // Memory is now at 3_0 and the row still at 2_10. Storing 2_10 again changes nothing in
        // the row but does move memory back, and so it reports a change.
        QVERIFY(space->setLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE, QStringLiteral("3_0"), false, nullptr));
        bool changed = false;
        QVERIFY(space->setLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE, QStringLiteral("2_10"), true, &changed));
        QVERIFY(changed);
        QCOMPARE(pitColumn(spaceID, QStringLiteral("LogPosition")), QStringLiteral("2_10"));

        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DELETE FROM tbl_space WHERE ID = %1").arg(spaceID)));
        CLogCapture capture;
        // The flag still holds true from the call before, so finding it false shows that the
        // failing call resets it and does not leave it alone.
        QVERIFY(!space->setLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE, QStringLiteral("4_0"), true, &changed));
        QVERIFY(!changed);
        QCOMPARE(space->getLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE)->toString(), QStringLiteral("2_10"));
        QVERIFY(capture.contains(QStringLiteral("Failed to store the log position")));
    }

    void failedLocalCommitKeepsTheRequest()
    {
        CFakeHostCalls server;
        QSharedPointer<CSpace> space = addRecoveredSpace(server);
        QVERIFY(space);
        QVERIFY(space->setLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE, QStringLiteral("8_0"), true, nullptr));
        QVERIFY(space->startCurrentPointInTimeRecovery());
        space->setLogPollerReadyForRecoverPointInTimeSnapshot(true);
        // SQLite raises an integer overflow for abs() of the smallest 64-bit integer, so every
        // update that sets LogPosition fails. The restore on the server succeeds and the first
        // local step after it does not.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral(
            "CREATE TRIGGER fail_position BEFORE UPDATE OF LogPosition ON tbl_space "
            "BEGIN SELECT abs(-9223372036854775808); END")));
        CLogCapture capture;
        QVERIFY(!space->commitCurrentPointInTimeRecovery());
        // With restSnap as the last call, the cleanup was not started: it must wait until the
        // local positions are back at the snapshot.
        QCOMPARE(server.callNames().last(), QStringLiteral("restSnap"));
        QCOMPARE(pitColumn(space->getSpaceID(), QStringLiteral("LogPosition")), QStringLiteral("8_0"));
        QCOMPARE(space->getLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE)->toString(), QStringLiteral("8_0"));
        // Unlike after a failed restore, the request stays set. The server has already gone back,
        // so the local part still has to be done, and the phase stays where it was for that.
        QVERIFY(space->isRecoverPointInTimeSnapshotRequested());
        QCOMPARE(space->getPhase(), CSpace::P_PIT_RECOVERED);
        QVERIFY(capture.contains(QStringLiteral("Failed to commit the point-in-time recovery locally.")));
    }

    // Expected events by case: the join is queued in every row, the invitation when the user was
    // kicked, and the rights event when the user was kicked or is not an administrator. With
    // another sender, the first two carry origin 4 and have no log entry, while the join keeps
    // origin 1 and its entry.
    void localUserEvents_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<quint32>("rights");
        QTest::addColumn<bool>("otherAdmin");
        QTest::addColumn<QStringList>("events"); // type/origin/logged
        const QString join = QStringLiteral("%1/1/logged").arg(int(CEventType::ET_JoinSpace));
        const QString invite = QString::number(int(CEventType::ET_InviteUser));
        const QString rights = QString::number(int(CEventType::ET_SetUserData));
        // Qt Test requires each value to have exactly the type of its column, hence the casts to
        // int and the unsigned suffix on the rights.
        QTest::newRow("administrator, not kicked") << int(CSpaceUser::U_ACTIVE) << 0x7FFu << false << QStringList {join};
        QTest::newRow("kicked administrator")
            << int(CSpaceUser::U_KICKED) << 0x7FFu << false
            << QStringList {invite + "/1/logged", rights + "/1/logged", join};
        QTest::newRow("not an administrator")
            << int(CSpaceUser::U_ACTIVE) << 0x541u << false << QStringList {rights + "/1/logged", join};
        QTest::newRow("kicked, another sender")
            << int(CSpaceUser::U_KICKED) << 0x7FFu << true << QStringList {invite + "/4/-", rights + "/4/-", join};
    }

    void localUserEvents()
    {
        QFETCH(int, status);
        QFETCH(quint32, rights);
        QFETCH(bool, otherAdmin);
        QFETCH(QStringList, events);
        CSpaceFixture::SpaceOptions options;
        options.phase = CSpace::P_RECOVERING;
        options.mode = CSpace::M_PointInTimeRecovery;
        options.localRights = rights;
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);
        // Neither owner nor creator: the local user's own rights count.
        CSpaceTestAccess::data(*space).m_SpaceOwner = 0;
        CSpaceTestAccess::data(*space).m_SpaceCreator = 0;
        const quint32 spaceID = space->getSpaceID();
        QSharedPointer<CSpaceUser> local = space->getUser(space->getLocalUser());
        QVERIFY(local);
        // Rows with U_ACTIVE keep the status that the fixture gave the user; the others are
        // switched before the events are created, since the status decides which events are
        // needed.
        if (status != int(CSpaceUser::U_ACTIVE))
            QVERIFY(local->setUserStatus(CSpaceUser::UStatus(status), CClock::instance()->now(), true));
        if (otherAdmin) {
            // The owner, whose device then sends.
            CSpaceFixture::MemberOptions admin;
            admin.userName = QStringLiteral("admin");
            admin.rights = 0x7FF;
            admin.devices << CSpaceFixture::DeviceOptions();
            const CSpaceFixture::Member member = m_Fixture->addMember(spaceID, admin);
            QVERIFY(member.userID);
            CSpaceTestAccess::data(*space).m_SpaceOwner = member.userID;
        }

        QVERIFY(space->createAndInsertLocalUserEventsForPointInTimeRecovery());
        // The same list is expected in both tables: the events go out to the other members and are
        // also queued as incoming, so that the Space processes them itself.
        QCOMPARE(pitQueuedEvents(QStringLiteral("tbl_eventout"), spaceID, int(CTransferTypes::DB_TRANSFEROUT_MESSAGE)),
            events);
        QCOMPARE(pitQueuedEvents(QStringLiteral("tbl_eventin"), spaceID, int(CTransferTypes::DB_TRANSFERIN_MESSAGE)),
            events);
        // One entry per logged event; the join always.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log"), QStringLiteral("Type = %1").arg(int(CDBLogType::LT_UserJoined))), 1);
        // For the kicked administrator this gives 3 entries; with another sender it gives 1, for
        // the join alone.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), events.filter(QStringLiteral("logged")).size());
    }

    // The phase is right but the mode is M_Normal, and that alone is enough for a refusal. Nothing
    // may be queued by then, or the other members would receive events of a recovery that is not
    // taking place.
    void localUserEventsNeedRecoveryMode()
    {
        QSharedPointer<CSpace> space = addSpace(CSpace::P_RECOVERING);
        CLogCapture capture;
        QVERIFY(!space->createAndInsertLocalUserEventsForPointInTimeRecovery());
        QCOMPARE(capture.assertConditions(), QStringList {QStringLiteral("ok")});
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventout")), 0);
    }
};

KM_TEST_MAIN(TestPITRecovery)
#include "tst_pitrecovery.moc"

/*
 * Checks how a space keeps its log positions: what is stored, what is signalled, when an end mark
 * counts as reached and where a snapshot phase leaves the log. The usual path is a call on the
 * space, then a comparison of its getters with the columns of tbl_space read by plain SQL, with
 * signal spies and log captures watching the side effects. The end mark tests instead write the
 * space's private data and only ask the question. Each test works on a clock and a space fixture
 * built anew by init() and taken down by cleanup() in reverse order.
 */
#include <QtTest>

#include <QSignalSpy>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBSnapshot.h"
#include "core/SwitchBoard.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBTestUtil.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "transfer/DAV2.h"
#include "transfer/HostTransfer.h"
#include "transfer/KM2Protocol.h"
#include "support/TestMain.h"

namespace {

// Reads the database and not the space object, so a test can tell a stored position from one held
// in memory. The column name goes into the SQL as it is and must be a plain column of tbl_space.
QString logPositionsColumn(quint32 spaceID, const QString &column)
{
    return sqlScalar(QStringLiteral("SELECT %1 FROM tbl_space WHERE ID = %2").arg(column).arg(spaceID)).toString();
}

} // namespace

// Qt Test runs the private slots as tests, except its own hooks (initTestCase, init, cleanup) and
// slots ending in _data, which fill the table for the slot of the same name.
class TestLogPositions : public QObject
{
    Q_OBJECT

private:
    // Declared before the fixture: members are destroyed in reverse order, so the clock outlives
    // the fixture even without cleanup().
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CSpaceFixture> m_Fixture;

    // Spaces made here share one name; a test that needs two in one fixture fills the options
    // itself, as forcedSnapshotAndThreshold() does.
    QSharedPointer<CSpace> addSpace(CSpace::Phase phase = CSpace::P_ACTIVE)
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Positions");
        options.phase = phase;
        return m_Fixture->addSpace(options);
    }

private slots:
    void initTestCase() { CSwitchBoard::instance(); }

    // Runs before each test and each data row. The clock is in place first, so the fixture is
    // built under it. A failed check here makes Qt Test skip the test function.
    void init()
    {
        m_Clock.reset(new CFakeClock);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
    }

    // Also runs after a failed test. Emptying the pointers matters: reset(new ...) in init()
    // builds the new object before deleting the old, so without this two fixtures would exist for
    // a moment.
    void cleanup()
    {
        m_Fixture.reset();
        m_Clock.reset();
    }

    void messagePositionStoredAndSignalled()
    {
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        // The spy starts after the space was added, so signals from creating it are not counted.
        QSignalSpy modified(space.data(), &CSpace::doSpaceModified);
        bool changed = false;
        // The third argument asks for the write to the database; positionInMemoryOnly() passes
        // false there.
        QVERIFY(space->setLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE, QStringLiteral("3_100"), true, &changed));
        QVERIFY(changed);
        QCOMPARE(modified.count(), 1);
        QCOMPARE(logPositionsColumn(space->getSpaceID(), QStringLiteral("LogPosition")), QStringLiteral("3_100"));
        QCOMPARE(space->getLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE)->toString(), QStringLiteral("3_100"));

        // Equal page and offset: a record length alone is no move.
        QVERIFY(space->setLogPosition(
            CTransferTypes::DB_TRANSFERIN_MESSAGE, QStringLiteral("3_100:580"), true, &changed));
        // The flag is still true from the first call, so false here shows that an unchanged
        // position clears it and does not just leave it alone.
        QVERIFY(!changed);
        QCOMPARE(modified.count(), 1);
        QCOMPARE(logPositionsColumn(space->getSpaceID(), QStringLiteral("LogPosition")), QStringLiteral("3_100"));
    }

    // The snapshot log has its own column and its own getter. Its move is reported through the
    // flag, but unlike a message position it emits no doSpaceModified.
    void snapshotPositionDoesNotSignal()
    {
        QSharedPointer<CSpace> space = addSpace();
        QSignalSpy modified(space.data(), &CSpace::doSpaceModified);
        bool changed = false;
        QVERIFY(space->setLogPosition(
            CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE, QStringLiteral("2_5"), true, &changed));
        QVERIFY(changed);
        QCOMPARE(modified.count(), 0);
        QCOMPARE(logPositionsColumn(space->getSpaceID(), QStringLiteral("SnapshotLogPosition")), QStringLiteral("2_5"));
        QCOMPARE(space->getSnapshotLogPosition()->toString(), QStringLiteral("2_5"));
    }

    void positionInMemoryOnly()
    {
        QSharedPointer<CSpace> space = addSpace();
        // The column is read first and compared later, so the test does not depend on what a new
        // space starts with.
        const QString before = logPositionsColumn(space->getSpaceID(), QStringLiteral("LogPosition"));
        bool changed = false;
        QVERIFY(space->setLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE, QStringLiteral("9_9"), false, &changed));
        QVERIFY(changed);
        QCOMPARE(space->getLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE)->toString(), QStringLiteral("9_9"));
        QCOMPARE(logPositionsColumn(space->getSpaceID(), QStringLiteral("LogPosition")), before);
    }

    // Only the two incoming log types have a position here. The flag starts as true, so the
    // refused call itself must set it to false.
    void otherLogTypesRefused()
    {
        QSharedPointer<CSpace> space = addSpace();
        CLogCapture capture;
        bool changed = true;
        QVERIFY(!space->setLogPosition(CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB, QStringLiteral("1_0"), true, &changed));
        QVERIFY(!changed);
        // The text of the asserted condition is compared word for word, so rewording the assertion
        // in the code means changing it here too.
        QCOMPARE(capture.assertConditions(),
            QStringList {QStringLiteral("(logType == CTransferTypes::DB_TRANSFERIN_MESSAGE) || (logType == "
                                        "CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE)")});
    }

    void failedWriteKeepsMemory()
    {
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space->setLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE, QStringLiteral("1_1"), true, nullptr));
        // Created only after "1_1" was stored. The smallest 64-bit integer has no positive
        // counterpart, so SQLite's abs() fails with an integer overflow when the trigger fires,
        // and the UPDATE fails with it.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral(
            "CREATE TRIGGER fail_position BEFORE UPDATE OF LogPosition ON tbl_space "
            "BEGIN SELECT abs(-9223372036854775808); END")));
        CLogCapture capture;
        QVERIFY(!space->setLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE, QStringLiteral("5_5"), true, nullptr));
        // Memory may only follow a successful write; otherwise the space would go on from 5_5
        // while the database still says 1_1.
        QCOMPARE(space->getLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE)->toString(), QStringLiteral("1_1"));
    }

    void refusedPositionWriteKeepsMemory_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("column");
        QTest::addColumn<QString>("action");
        // The enumeration travels through the table as an int, which needs no meta type
        // registration, and is cast back after the fetch.
        const int message = int(CTransferTypes::DB_TRANSFERIN_MESSAGE);
        const int snapshot = int(CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE);
        QTest::newRow("message, RAISE(ABORT)") << message << QStringLiteral("LogPosition")
                                               << QStringLiteral("SELECT RAISE(ABORT, 'frozen')");
        QTest::newRow("snapshot, RAISE(ABORT)") << snapshot << QStringLiteral("SnapshotLogPosition")
                                                << QStringLiteral("SELECT RAISE(ABORT, 'frozen')");
        // The statement runs and changes no row.
        QTest::newRow("message, RAISE(IGNORE)") << message << QStringLiteral("LogPosition")
                                                << QStringLiteral("SELECT RAISE(IGNORE)");
    }

    // Stores 1_1, blocks the column with a trigger, tries 5_5 and then expects 1_1 in both the
    // database and memory, with no signal. The row that ignores the update matters most: SQLite
    // reports no error there, so the refusal has to be noticed by the row that was not changed.
    void refusedPositionWriteKeepsMemory()
    {
        QFETCH(int, type);
        QFETCH(QString, column);
        QFETCH(QString, action);
        const CTransferTypes::Type logType = CTransferTypes::Type(type);
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        QVERIFY(space->setLogPosition(logType, QStringLiteral("1_1"), true, nullptr));
        // UPDATE OF fires only for the named column, so each row blocks just the position it
        // tests. A TEMP trigger exists only on the connection that created it, so this exec and
        // the space's own write must share one. Both placeholders are filled in a single call, so
        // text inside the action is not taken for a placeholder.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("CREATE TEMP TRIGGER logpositions_refuse BEFORE UPDATE OF %1 "
                                                     "ON tbl_space BEGIN %2; END")
                                          .arg(column, action)));
        QSignalSpy modified(space.data(), &CSpace::doSpaceModified);
        CLogCapture capture;
        // Starts as true so that the refused call has to clear it.
        bool changed = true;
        QVERIFY(!space->setLogPosition(logType, QStringLiteral("5_5"), true, &changed));
        QVERIFY(!changed);
        QCOMPARE(capture.withTag(QStringLiteral("[Warning]")).size(), 1);
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DROP TRIGGER logpositions_refuse")));
        QCOMPARE(logPositionsColumn(space->getSpaceID(), column), QStringLiteral("1_1"));
        // The two logs are read back through different getters, as each position is held
        // separately.
        const QString inMemory = logType == CTransferTypes::DB_TRANSFERIN_MESSAGE
            ? space->getLogPosition(logType)->toString()
            : space->getSnapshotLogPosition()->toString();
        QCOMPARE(inMemory, QStringLiteral("1_1"));
        QCOMPARE(modified.count(), 0);
    }

    void reachedEndMark_data()
    {
        QTest::addColumn<bool>("pit");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("mark");
        QTest::addColumn<bool>("reached");
        // Each case runs for both kinds of end mark, since both must compare alike: page first,
        // offset only within the same page. So 4_0 is past 3_100 although 0 is less than 100, and
        // 2_900 is still short of it.
        for (const bool pit : {false, true}) {
            const QByteArray kind = pit ? "recovery: " : "clean-up: ";
            QTest::newRow(kind + "equal") << pit << "3_100" << "3_100" << true;
            QTest::newRow(kind + "one offset short") << pit << "3_99" << "3_100" << false;
            QTest::newRow(kind + "later page, smaller offset") << pit << "4_0" << "3_100" << true;
            QTest::newRow(kind + "earlier page, larger offset") << pit << "2_900" << "3_100" << false;
            QTest::newRow(kind + "length ignored") << pit << "3_100:50" << "3_100" << true;
            // An empty position counts as 0_0, so a mark of 0_0 is reached at once, while in the
            // next row 0_1 is not.
            QTest::newRow(kind + "empty text is the start") << pit << "" << "0_0" << true;
            QTest::newRow(kind + "start before the first record") << pit << "0_0" << "0_1" << false;
        }
    }

    void reachedEndMark()
    {
        QFETCH(bool, pit);
        QFETCH(QString, current);
        QFETCH(QString, mark);
        QFETCH(bool, reached);
        QSharedPointer<CSpace> space = addSpace();
        // Writing the private data directly sets up the state without a phase change or a database
        // write, so only the comparison is tested.
        CSpacePrivate &data = CSpaceTestAccess::data(*space);
        // The mode or phase must fit the flag passed below, or the answer is false whatever the
        // positions are; see reachedOnlyInItsOwnState().
        if (pit) {
            data.m_Mode = CSpace::M_PointInTimeRecovery;
            data.m_PointInTimeRecoveryLogPosition = mark;
            data.m_PointInTimeRecoverySnapshotLogPosition = mark;
        } else {
            data.m_Phase = CSpace::P_CLEANUP_BLOBS;
            // Message and snapshot logs have separate marks. Both get the same value, so one row
            // covers both log types.
            data.m_BlobCleanupLogPosition = mark;
            data.m_BlobCleanupSnapshotLogPosition = mark;
        }
        data.m_LogPosition = current;
        data.m_SnapshotLogPosition = current;
        CLogCapture capture;
        QCOMPARE(space->hasReachedMaxLogPos(CTransferTypes::DB_TRANSFERIN_MESSAGE, pit), reached);
        QCOMPARE(space->hasReachedMaxLogPos(CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE, pit), reached);
        QVERIFY(capture.assertConditions().isEmpty());
    }

    void reachedOnlyInItsOwnState()
    {
        QSharedPointer<CSpace> space = addSpace();
        CSpacePrivate &data = CSpaceTestAccess::data(*space);
        // With marks at 0_0 and the log at 5_0, the positions alone would say reached. Each false
        // below therefore comes from the state of the space.
        data.m_BlobCleanupLogPosition = QStringLiteral("0_0");
        data.m_PointInTimeRecoveryLogPosition = QStringLiteral("0_0");
        data.m_LogPosition = QStringLiteral("5_0");
        CLogCapture capture;
        // Neither recovery mode nor the clean-up phase: false, not asserted.
        QVERIFY(!space->hasReachedMaxLogPos(CTransferTypes::DB_TRANSFERIN_MESSAGE, true));
        QVERIFY(!space->hasReachedMaxLogPos(CTransferTypes::DB_TRANSFERIN_MESSAGE, false));
        QVERIFY(capture.assertConditions().isEmpty());

        // In the clean-up phase the recovery mark is the wrong question.
        data.m_Phase = CSpace::P_CLEANUP_BLOBS;
        QVERIFY(!space->hasReachedMaxLogPos(CTransferTypes::DB_TRANSFERIN_MESSAGE, true));
        QVERIFY(space->hasReachedMaxLogPos(CTransferTypes::DB_TRANSFERIN_MESSAGE, false));
        // Exactly one assertion is expected: the recovery question raised it, and the clean-up
        // question, which fits the phase, added none.
        QCOMPARE(capture.assertConditions(),
            QStringList {
                QStringLiteral("pit ? (d->m_Mode == M_PointInTimeRecovery) : (d->m_Phase == P_CLEANUP_BLOBS)")});
    }

    // A WebDAV position is written as one running number, which the last argument splits: 250 with
    // 100 gives page 2 and offset 50, as 2 * 100 + 50 = 250. toString() joins them again.
    void webDAVPositions()
    {
        const CTransferUrl dav(2, QStringLiteral("dav://127.0.0.1/space"));
        const ATransferProtocol::CLogPosPtr position = CHostTransfer::getLogPosition(dav, QStringLiteral("250"), 100);
        QVERIFY(position.dynamicCast<CDAV2::CDAVLogPos>());
        QCOMPARE(position->getPage(), qint64(2));
        QCOMPARE(position->getOffset(), qint64(50));
        QCOMPARE(position->toString(), QStringLiteral("250"));
        // Not a number: the start of the log.
        QCOMPARE(CHostTransfer::getLogPosition(dav, QStringLiteral("x"), 100)->toString(), QStringLiteral("0"));
        // A URL without such a position type gives a null pointer, unlike unreadable text, which
        // gives a position at 0. Callers have to tell the two apart.
        QVERIFY(CHostTransfer::getLogPosition(CTransferUrl(0, QStringLiteral("https://h/")), QString(), 1).isNull());
    }

    // Only a real change is signalled: false on a new space and the second true add nothing, so
    // the count goes 0, 1 and then 2 on switching off.
    void snapshotRequestedSignalsOnlyChanges()
    {
        QSharedPointer<CSpace> space = addSpace();
        QSignalSpy requested(space.data(), &CSpace::snapshotRequested);
        space->setSnapshotRequested(false);
        QCOMPARE(requested.count(), 0);
        space->setSnapshotRequested(true);
        space->setSnapshotRequested(true);
        QCOMPARE(requested.count(), 1);
        // Set while a snapshot is requested, so that switching the request off has something to
        // clear.
        space->setLogPollerReadyForSnapshot(true);
        space->setSnapshotRequested(false);
        QCOMPARE(requested.count(), 2);
        QCOMPARE(requested.last().first().toBool(), false);
        // Switching off also drops the log poller's readiness.
        QVERIFY(!space->isLogPollerReadyForSnapshot());
    }

    // Only PF_ForceCreateSnapshot forces a snapshot here; the point-in-time flag does not. The
    // options are reused for the second space, so name and flags are replaced before it is added.
    void forcedSnapshotAndThreshold()
    {
        CSpaceFixture::SpaceOptions options;
        options.phaseOptions = CSpace::PF_ForceCreateSnapshot;
        QSharedPointer<CSpace> forced = m_Fixture->addSpace(options);
        QVERIFY(forced->hasToForceSnapshot());
        options.name = QStringLiteral("Other");
        options.phaseOptions = CSpace::PF_ForceCreatePitSnapshot;
        QSharedPointer<CSpace> other = m_Fixture->addSpace(options);
        QVERIFY(!other->hasToForceSnapshot());
        QCOMPARE(other->getSnapshotThreshold(), qint64(0));
    }

    // An empty position is refused with an assertion. Setting the same position twice succeeds
    // both times but signals once, so the return value means accepted, not changed.
    void mostRecentSnapshotPosition()
    {
        QSharedPointer<CSpace> space = addSpace();
        QSignalSpy modified(space.data(), &CSpace::doSpaceModified);
        CLogCapture capture;
        QVERIFY(!space->setMostRecentSnapshotSpaceLogPosition(QString()));
        QCOMPARE(capture.assertConditions(), QStringList {QStringLiteral("!logPos.isEmpty()")});
        QVERIFY(space->setMostRecentSnapshotSpaceLogPosition(QStringLiteral("4_4")));
        QVERIFY(space->setMostRecentSnapshotSpaceLogPosition(QStringLiteral("4_4")));
        QCOMPARE(modified.count(), 1);
        QCOMPARE(space->getMostRecentSnapshotSpaceLogPosition(), QStringLiteral("4_4"));
    }

    // The phase that follows depends only on the phase being left; the log position depends only
    // on whether the snapshot was loaded. Loaded, the log goes on at the snapshot's 7_300:12,
    // length included; otherwise it is read again from 0_0.
    void endSnapshotPhase_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<int>("next");
        QTest::addColumn<QString>("position");
        QTest::newRow("joining, loaded") << int(CSpace::P_JOINING_FROM_SNAPSHOT) << true
                                         << int(CSpace::P_JOINING) << "7_300:12";
        QTest::newRow("joining, without snapshot") << int(CSpace::P_JOINING_FROM_SNAPSHOT) << false
                                                   << int(CSpace::P_JOINING) << "0_0";
        QTest::newRow("recovering, loaded") << int(CSpace::P_RECOVERING_FROM_SNAPSHOT) << true
                                            << int(CSpace::P_RECOVERING) << "7_300:12";
        QTest::newRow("recovering, without snapshot") << int(CSpace::P_RECOVERING_FROM_SNAPSHOT) << false
                                                      << int(CSpace::P_RECOVERING) << "0_0";
    }

    void endSnapshotPhase()
    {
        QFETCH(int, phase);
        QFETCH(bool, loaded);
        QFETCH(int, next);
        QFETCH(QString, position);
        QSharedPointer<CSpace> space = addSpace(CSpace::Phase(phase));
        QVERIFY(space);
        const quint32 spaceID = space->getSpaceID();
        // Differs from both possible results, so a position that was simply left in place cannot
        // pass.
        QVERIFY(space->setLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE, QStringLiteral("2_2"), true, nullptr));
        // What a load left behind.
        const unsigned int file = m_Fixture->db().addFile(spaceID, QStringLiteral("/"), QStringLiteral("loaded.txt"));
        m_Fixture->db().addVersion(spaceID, file, 1);
        const QString versions = QStringLiteral("SpaceID = %1").arg(spaceID);
        // Makes sure the version is there beforehand; otherwise a count of 0 at the end would
        // prove nothing.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_version"), versions), 1);

        m_Fixture->db().addSnapshot(spaceID, {{"SpaceLogPosition", QStringLiteral("7_300:12")}});
        bool ok = false;
        // The snapshot is read back from the database because endSnapshotPhase() takes a
        // CDBSnapshot, not a position.
        const QList<CDBSnapshot> snapshots = CDBSnapshot::getEntriesBySpaceID(spaceID, &ok);
        QVERIFY(ok);
        QCOMPARE(snapshots.size(), 1);
        const CDBSnapshot snapshot = snapshots.first();
        QCOMPARE(snapshot.getSpaceLogPosition(), QStringLiteral("7_300:12"));

        QVERIFY(space->endSnapshotPhase(snapshot, loaded));
        QCOMPARE(int(space->getPhase()), next);
        QCOMPARE(logPositionsColumn(spaceID, QStringLiteral("LogPosition")), position);
        QCOMPARE(space->getLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE)->toString(), position);
        // Fragments go only when no snapshot was loaded.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_version"), versions), loaded ? 1 : 0);

        // Outside the snapshot phases: refused.
        CLogCapture capture;
        // The first call already moved the space on to joining or recovering, so the same call
        // again now comes in the wrong phase.
        QVERIFY(!space->endSnapshotPhase(snapshot, loaded));
        QCOMPARE(capture.assertConditions(), QStringList {QStringLiteral("SNAPSHOT_PHASE(getPhase())")});
    }
};

// The class with Q_OBJECT is declared in a source file, so its moc output has to be included here,
// after the declaration.
KM_TEST_MAIN(TestLogPositions)
#include "tst_logpositions.moc"

/*
 * Exercises how a CSpace takes in server statistics, counts its files and tracks viewing and
 * activity, and which signals, database rows and scheduled tasks follow. A test asks the fixture
 * for a Space, feeds it values through its setters or writes rows directly, then checks getters,
 * signal spies, stored columns or a task's schedule. Time comes from a fake clock, so stored times
 * can be compared exactly. Clock and fixture are rebuilt around each test and each data row, the
 * clock first and released last. Tests that look at scheduling also create their own task manager
 * and end by switching task starts off.
 */
#include <QtTest>

#include <QSignalSpy>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpacePhaseTask.h"
#include "core/SpaceStatistics.h"
#include "cryptography/SAES.h"
#include "db/DBAPI.h"
#include "db/DBHost.h"
#include "db/DBQuery.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "support/DBFixture.h"
#include "support/FakeHostCalls.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "transfer/StatisticsPollerTask.h"
#include "support/TestMain.h"

namespace {

using CSpaceCountersValues = CSpaceStatistics::CStatisticValues;

// Builds a map with just the four depot figures, so other statistics stay absent rather than zero.
// The values go in as qulonglong, the same type the tests read back. The argument order is limit
// before use, traffic before disk.
CSpaceCountersValues spaceCountersDepot(quint64 trafficLimit, quint64 trafficUsed, quint64 diskLimit, quint64 diskUsed)
{
    CSpaceCountersValues values;
    values.insert(CSpaceStatistics::DepotTrafficLimit, QVariant::fromValue<qulonglong>(trafficLimit));
    values.insert(CSpaceStatistics::DepotTrafficUsed, QVariant::fromValue<qulonglong>(trafficUsed));
    values.insert(CSpaceStatistics::DepotDiskLimit, QVariant::fromValue<qulonglong>(diskLimit));
    values.insert(CSpaceStatistics::DepotDiskUsed, QVariant::fromValue<qulonglong>(diskUsed));
    return values;
}

// Fetches the row anew on each call, so a check sees what reached the database and not what the
// object holds in memory. A missing row gives -1, which cannot equal the present-day millisecond
// times it is compared with. Such times lie far below 2^53, so a double holds them exactly.
double spaceCountersStoredMSecs(quint32 spaceID, const char *column)
{
    CDBQuery row = CDBAPI().getOneSpace(spaceID, 0);
    if (!row.next())
        return -1;
    return row.valueAsDouble(QLatin1String(column), nullptr, true);
}

} // namespace

// Qt Test runs the private slots: initTestCase once, then init and cleanup around each test
// function and each row of its table. A slot named like a test plus _data supplies that test's
// rows, so the two must be renamed together.
class TestSpaceCounters : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CSpaceFixture> m_Fixture;

    // Goes through the fixture so that the Space belongs to its manager and has a database row,
    // then enables it, since a disabled Space fetches no statistics. Tests that need other column
    // values call the fixture directly.
    QSharedPointer<CSpace> addSpace(const QString &url = QString(), QFlags<CSpace::SpaceFlag> flags = {})
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Counted");
        options.url = url;
        options.flags = flags;
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        space->setEnabled(true);
        return space;
    }

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        resetTaskGates();
    }

    void init()
    {
        CSwitchBoard::instance();
        // The clock must exist before the fixture, so that whatever the fixture creates already
        // sees the fake time. cleanup releases the two in the opposite order.
        m_Clock.reset(new CFakeClock);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        // With 0 the built-in limit applies. A leftover 95 from a table row would keep the 90 %
        // used in warningOncePerObject from warning.
        CKernel::sSettings()->setSetting(CSetting::SUPPRESS_DEPOT_LIMIT_WARNING, 0);
    }

    void cleanup()
    {
        m_Fixture.reset();
        m_Clock.reset();
    }

    // The rows pin the threshold as strictly above 80 %: 80 of 100 is silent, 81 of 100 warns. A
    // suppress value of 95 raises that bar, so 90 % is silent and 96 % warns. Traffic and disk are
    // judged separately, and either one is enough. In the last row 2^61 of 2^62 is one half, well
    // below the limit.
    void nearMaximumWarning_data()
    {
        QTest::addColumn<quint64>("trafficLimit");
        QTest::addColumn<quint64>("trafficUsed");
        QTest::addColumn<quint64>("diskLimit");
        QTest::addColumn<quint64>("diskUsed");
        QTest::addColumn<int>("suppress");
        QTest::addColumn<bool>("warns");
        // A limit of 0 with use is infinitely full; 0 of 0 is no number.
        QTest::newRow("traffic limit 0, use 1") << quint64(0) << quint64(1) << quint64(100) << quint64(0) << 0 << true;
        QTest::newRow("traffic 0 of 0") << quint64(0) << quint64(0) << quint64(100) << quint64(0) << 0 << false;
        QTest::newRow("traffic 80 %") << quint64(100) << quint64(80) << quint64(100) << quint64(0) << 0 << false;
        QTest::newRow("traffic 81 %") << quint64(100) << quint64(81) << quint64(100) << quint64(0) << 0 << true;
        QTest::newRow("disk 90 %, suppress 95") << quint64(100) << quint64(0) << quint64(100) << quint64(90) << 95
                                               << false;
        QTest::newRow("disk 96 %, suppress 95") << quint64(100) << quint64(0) << quint64(100) << quint64(96) << 95
                                               << true;
        QTest::newRow("disk 90 %") << quint64(100) << quint64(0) << quint64(100) << quint64(90) << 0 << true;
        // Above 2^53 integers lose precision but the ratio still holds.
        QTest::newRow("huge disk") << quint64(100) << quint64(0) << (quint64(1) << 62) << (quint64(1) << 61) << 0
                                   << false;
    }

    void nearMaximumWarning()
    {
        QFETCH(quint64, trafficLimit);
        QFETCH(quint64, trafficUsed);
        QFETCH(quint64, diskLimit);
        QFETCH(quint64, diskUsed);
        QFETCH(int, suppress);
        QFETCH(bool, warns);
        CKernel::sSettings()->setSetting(CSetting::SUPPRESS_DEPOT_LIMIT_WARNING, suppress);
        QSharedPointer<CSpace> space = addSpace();
        // A spy records only what is emitted after it is made, so it has to be in place before the
        // statistics are set.
        QSignalSpy warnings(space.data(), &CSpace::doSpaceTrafficOrUsageNearMaximum);
        space->setStatisticValues(spaceCountersDepot(trafficLimit, trafficUsed, diskLimit, diskUsed), false);
        QCOMPARE(warnings.count(), warns ? 1 : 0);
        // The signal carries the Space ID, then the four figures in the order of the table's
        // columns. Checking all of them catches swapped limits and uses, which the count alone
        // would miss.
        if (warns) {
            const QList<QVariant> args = warnings.first();
            QCOMPARE(args.at(0).toUInt(), space->getSpaceID());
            QCOMPARE(args.at(1).toULongLong(), trafficLimit);
            QCOMPARE(args.at(2).toULongLong(), trafficUsed);
            QCOMPARE(args.at(3).toULongLong(), diskLimit);
            QCOMPARE(args.at(4).toULongLong(), diskUsed);
        }
    }

    // The second call raises traffic from 90 to 95 and brings disk to 99 as well, with the last
    // argument true, yet the count stays at 1. Neither a worse figure, nor a second resource, nor
    // that argument repeats the warning.
    void warningOncePerObject()
    {
        QSharedPointer<CSpace> space = addSpace();
        QSignalSpy warnings(space.data(), &CSpace::doSpaceTrafficOrUsageNearMaximum);
        space->setStatisticValues(spaceCountersDepot(100, 90, 100, 0), false);
        space->setStatisticValues(spaceCountersDepot(100, 95, 100, 99), true);
        QCOMPARE(warnings.count(), 1);
        // A new object of the same Space may warn again.
        QSharedPointer<CSpace> again(new CSpace(space->getSpaceID()));
        // The second object is built by hand and knows only its ID until setSpaceDetails loads the
        // row. That it warns again shows that the memory of having warned lives in the object and
        // is not loaded from the row.
        CDBQuery row = CDBAPI().getOneSpace(space->getSpaceID(), 0);
        QVERIFY(row.next());
        again->setSpaceDetails(row);
        QSignalSpy againWarnings(again.data(), &CSpace::doSpaceTrafficOrUsageNearMaximum);
        again->setStatisticValues(spaceCountersDepot(100, 99, 100, 0), false);
        QCOMPARE(againWarnings.count(), 1);
    }

    // Follows one set of figures from the setter to the getters, the modified signal and the
    // database. An empty map counts as no news: it emits nothing even with the last argument true.
    void statisticsAreStoredAndRead()
    {
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(!space->hasStatisticsRetrievedFromServer());
        QCOMPARE(space->getStatsSetTime(), qint64(0));
        QSignalSpy modified(space.data(), &CSpace::doSpaceModified);
        space->setStatisticValues(CSpaceCountersValues(), true);
        QCOMPARE(modified.count(), 0);
        space->setStatisticValues(spaceCountersDepot(1000, 10, 5000, 1234), false);
        QCOMPARE(modified.count(), 1);
        QVERIFY(space->hasStatisticsRetrievedFromServer());
        // Exact equality works because the fake clock stands still until the test advances it.
        QCOMPARE(space->getStatsSetTime(), m_Clock->now().toMSecsSinceEpoch());
        QCOMPARE(space->getDepotVolumeLimit(), quint64(5000));
        QCOMPARE(space->getDepotVolumeAct(), quint64(1234));
        QCOMPARE(space->getStatistics().get<unsigned long long>(CSpaceStatistics::DepotTrafficUsed, 0ULL), 10ULL);
        // 1234 differs from the other three figures, so exactly one metadata row of this Space can
        // match. The value is compared as text.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_spacemeta"),
                     QStringLiteral("SpaceID = %1 AND SpaceMetaValue = '1234'").arg(space->getSpaceID())),
            1);
        // The age is given in seconds while the clock advances in milliseconds: after 1001 ms the
        // figures are older than 1 second but not older than 2.
        QVERIFY(!space->statsOlderThan(1));
        m_Clock->advance(1001);
        QVERIFY(space->statsOlderThan(1));
        QVERIFY(!space->statsOlderThan(2));
    }

    // Here "known" is asked before any statistics have been set. It is already true for a WebDAV
    // address and for a km2 address with no ID before the host. Only with an ID, as in 77@, does
    // the Space still have figures to wait for.
    void statisticsKnownWithoutServerFigures_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("known");
        QTest::newRow("webdav") << QStringLiteral("dav://127.0.0.1:8080/dav/space") << true;
        QTest::newRow("no remote id") << QStringLiteral("km2://127.0.0.1:8080/space") << true;
        QTest::newRow("host server") << QStringLiteral("km2://77@127.0.0.1:8080/space") << false;
    }

    void statisticsKnownWithoutServerFigures()
    {
        QFETCH(QString, url);
        QFETCH(bool, known);
        QSharedPointer<CSpace> space = addSpace(url);
        QCOMPARE(space->hasStatisticsRetrievedFromServer(), known);
    }

    // The phase task comes from the manager, and having a schedule is the sign that it was asked
    // to run. Each unschedule clears that sign, so the next check shows the effect of the latest
    // call alone.
    void firstStatisticsSchedulePhaseTask()
    {
        CScopedTaskManager tasks;
        tasks->resetQueues();
        resetTaskGates();
        QSharedPointer<CSpace> space = addSpace();
        CTask *phaseTask = static_cast<CTask *>(m_Fixture->manager()->getPhaseTask());
        QVERIFY(phaseTask->getCurrentScheduleInfo().isNull());
        space->setStatisticValues(spaceCountersDepot(100, 1, 100, 1), false);
        QVERIFY(!phaseTask->getCurrentScheduleInfo().isNull());
        phaseTask->unschedule();
        // Later statistics leave it alone unless forced.
        space->setStatisticValues(spaceCountersDepot(100, 2, 100, 1), false);
        QVERIFY(phaseTask->getCurrentScheduleInfo().isNull());
        space->setStatisticValues(spaceCountersDepot(100, 3, 100, 1), true);
        QVERIFY(!phaseTask->getCurrentScheduleInfo().isNull());
        phaseTask->unschedule();
        // This switch is static and outlives the local task manager, so it is turned off before
        // the test leaves.
        CTask::setTasksMayStart(false);
    }

    // The new Space holds no read confirmations, so a server maximum of 0 leaves nothing to fetch,
    // while 5 means the server is ahead and the task gets scheduled. The call with 0 also uses up
    // the first-statistics case, so the second call's schedule can only come from the higher ID.
    void serverFiguresAheadAskForWork()
    {
        CScopedTaskManager tasks;
        tasks->resetQueues();
        resetTaskGates();
        // A Space with read confirmations, whose task may run.
        QSharedPointer<CSpace> space = addSpace(QString(), CSpace::SF_ReadConfirmations);
        CTask *readConfirmations = CSpaceTestAccess::task(*space, CTask::TaskReadConfirmation);
        QVERIFY(readConfirmations);
        CSpaceCountersValues values;
        values.insert(CSpaceStatistics::KMPv3ReadConfirmationMaxId, QVariant::fromValue<qulonglong>(0));
        space->setStatisticValues(values, false);
        QVERIFY(readConfirmations->getCurrentScheduleInfo().isNull());
        values.insert(CSpaceStatistics::KMPv3ReadConfirmationMaxId, QVariant::fromValue<qulonglong>(5));
        space->setStatisticValues(values, false);
        QVERIFY(!readConfirmations->getCurrentScheduleInfo().isNull());
        readConfirmations->unschedule();
        CTask::setTasksMayStart(false);
    }

    // A refresh fetches nothing by itself: it marks the Space's statistics as wanted soon and
    // schedules the manager's poller. Both halves are checked, since the mark tells which Space is
    // meant and the schedule makes the poller run.
    void refreshRequestsStatistics()
    {
        CScopedTaskManager tasks;
        tasks->resetQueues();
        resetTaskGates();
        QSharedPointer<CSpace> space = addSpace();
        CTask *poller = static_cast<CTask *>(m_Fixture->manager()->getStatisticsPoller());
        QVERIFY(!space->getStatistics().isRequestedAsap());
        space->refreshSpaceStatistics();
        QVERIFY(space->getStatistics().isRequestedAsap());
        QVERIFY(!poller->getCurrentScheduleInfo().isNull());
        poller->unschedule();
        CTask::setTasksMayStart(false);
    }

    // Fetching needs an enabled Space in a suitable phase. Joining, recovered and blob cleanup
    // qualify along with active, whereas archived and init join do not, even when enabled. Phases
    // travel through the table as int and are cast back in the test.
    void shouldFetchStatistics_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("fetch");
        QTest::newRow("active") << int(CSpace::P_ACTIVE) << true << true;
        QTest::newRow("disabled") << int(CSpace::P_ACTIVE) << false << false;
        QTest::newRow("joining") << int(CSpace::P_JOINING) << true << true;
        QTest::newRow("pit recovered") << int(CSpace::P_PIT_RECOVERED) << true << true;
        QTest::newRow("cleanup blobs") << int(CSpace::P_CLEANUP_BLOBS) << true << true;
        QTest::newRow("archived") << int(CSpace::P_ARCHIVED) << true << false;
        QTest::newRow("init join") << int(CSpace::P_INIT_JOIN) << true << false;
    }

    void shouldFetchStatistics()
    {
        QFETCH(int, phase);
        QFETCH(bool, enabled);
        QFETCH(bool, fetch);
        QSharedPointer<CSpace> space = addSpace();
        // Writes the phase straight into the Space's data, so no phase-change logic runs and only
        // the decision itself is tested. setEnabled then replaces the true that addSpace had set.
        CSpaceTestAccess::data(*space).m_Phase = CSpace::Phase(phase);
        space->setEnabled(enabled);
        QCOMPARE(space->shouldFetchSpaceStatistics(), fetch);
    }

    // Three files cover the three counts. File a has a current version of 10 and a deleted one of
    // 20, b has one version of 5, and c is trashed with 7. The total is 2 files and 10 + 5 = 15:
    // the deleted version and the trashed file stay out. Dropping the version table has to come
    // last, because the earlier counts need it.
    void countsAndSizes()
    {
        QSharedPointer<CSpace> space = addSpace();
        const quint32 id = space->getSpaceID();
        CDBFixture &db = m_Fixture->db();
        const unsigned int a = db.addFile(id, "/", "a");
        const unsigned int a1 = db.addVersion(id, a, 1, {{"Size", 10}});
        db.addVersion(id, a, 2, {{"Size", 20}, {"Flags", 1u}, {"DeleterID", 1u}, {"DeleteTime", 5.0}});
        QVERIFY(CDBFixture::count(QStringLiteral("tbl_file"), QStringLiteral("ID = %1").arg(a)) == 1);
        // Makes version 1 current for a, both in the database and in the file system. Only a gets
        // this update, and only a is later counted as local, with size 10. Both %1 marks take the
        // version ID and %2 the file ID.
        QVERIFY(CDBTestDatabase::exec(
            QStringLiteral("UPDATE tbl_file SET CurrentVersionID = %1, CurrentVersionIDInFS = %1 WHERE ID = %2")
                .arg(a1)
                .arg(a)));
        const unsigned int b = db.addFile(id, "/", "b");
        db.addVersion(id, b, 1, {{"Size", 5}});
        const unsigned int c = db.addFile(id, "/", "c", {{"Flags", 6u}, {"TrasherID", 1u}, {"TrashTime", 5.0}});
        db.addVersion(id, c, 1, {{"Size", 7}});

        // Before the first refresh the plain getter answers 0, which looks like an empty Space.
        // The has... methods and the optionals in the local statistics are what tell "not counted
        // yet" from a real zero.
        QVERIFY(!space->hasTotalCountAndSizeInfo());
        QCOMPARE(space->getTotalFileCount(), quint64(0));
        CLocalSpaceStatistics before = space->getLocalSpaceStatistics();
        QVERIFY(!before.totalFileCount.has_value());
        QVERIFY(!before.totalSize.has_value());

        QVERIFY(space->refreshTotalFileCountAndSize());
        QVERIFY(space->refreshLocalFileCountAndSize());
        QVERIFY(space->refreshTrashedFileCountAndSize());
        QVERIFY(space->hasTotalCountAndSizeInfo());
        QVERIFY(space->hasLocalCountAndSizeInfo());
        QVERIFY(space->hasTrashedCountAndSizeInfo());
        QCOMPARE(space->getTotalFileCount(), quint64(2));
        QCOMPARE(space->getTotalSize(), quint64(15));
        QCOMPARE(space->getLocalFileCount(), quint64(1));
        QCOMPARE(space->getLocalSize(), quint64(10));
        QCOMPARE(space->getTrashedFileCount(), quint64(1));
        QCOMPARE(space->getTrashedSize(), quint64(7));
        const CLocalSpaceStatistics after = space->getLocalSpaceStatistics();
        // 99 matches none of the expected results, so an unset optional shows up as a failed
        // comparison instead of an access to an empty value.
        QCOMPARE(after.totalFileCount.value_or(99), quint64(2));
        QCOMPARE(after.localSize.value_or(99), quint64(10));
        QCOMPARE(after.trashedFileCount.value_or(99), quint64(1));
        // Snapshots have their own refresh, which was not called here, so their count stays unset
        // while the others are filled.
        QVERIFY(!after.pointInTimeSnapshotCount.has_value());

        // A failing query keeps what was known.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DROP TABLE tbl_version")));
        // The refresh reports the failure through its result, and the count of 2 from the earlier
        // run must survive it.
        QVERIFY(!space->refreshTotalFileCountAndSize());
        QCOMPARE(space->getTotalFileCount(), quint64(2));
    }

    // Snapshots are listed only if the server version is new enough and the Space is KMPv3
    // compatible. Each condition is broken in turn, and both times the refresh succeeds but leaves
    // no figures. Version 3.6.9 is too old, 3.7.0 is enough.
    void pointInTimeCountsNeedNewServer()
    {
        QSharedPointer<CSpace> space = addSpace();
        // The fixture's entry of the Space's Host Server, with another version.
        CDBHost host = m_Fixture->manager()->getHostInfo(space->getEncodedServerString());
        host.setServerVersion(QStringLiteral("3.6.9"));
        // The host entry is changed in a local variable, so each new version must be handed back
        // to the manager before the Space can see it.
        m_Fixture->manager()->setHostInfoForTesting(space->getEncodedServerString(), host);
        // Older servers list no snapshots: nothing to count, and no failure.
        QVERIFY(space->refreshPointInTimeSnapshotCountAndSize());
        QVERIFY(!space->hasPointInTimeCountAndSizeInfo());
        host.setServerVersion(QStringLiteral("3.7.0"));
        m_Fixture->manager()->setHostInfoForTesting(space->getEncodedServerString(), host);
        CSpaceTestAccess::data(*space).m_KMPv3Compatible = false;
        QVERIFY(space->refreshPointInTimeSnapshotCountAndSize());
        QVERIFY(!space->hasPointInTimeCountAndSizeInfo());
        CSpaceTestAccess::data(*space).m_KMPv3Compatible = true;
        ATransfer::CSpacePITSnapshotData one;
        one.mSnapshotID = 1;
        one.mSize = 100;
        ATransfer::CSpacePITSnapshotData two;
        two.mSnapshotID = 2;
        // A negative size marks a snapshot whose size must not be added up. It still counts as a
        // snapshot, so the result is 2 snapshots with a size of 100, not 99.
        two.mSize = -1;
        // The server lists them.
        CFakeHostCalls server;
        server.queueSnapshots(true, {one, two});
        QVERIFY(space->refreshPointInTimeSnapshotCountAndSize());
        // The fake was made after the two refused refreshes, and this one needs exactly one call
        // to the server.
        QCOMPARE(server.callNames(), QStringList {QStringLiteral("listSnap")});
        QVERIFY(space->hasPointInTimeCountAndSizeInfo());
        QCOMPARE(space->getPointInTimeSnapshotCount(), quint64(2));
        QCOMPARE(space->getPointInTimeSnapshotSize(), quint64(100));
    }

    // A rise signals even if the Space was viewed later than its last activity. A fall to 0
    // signals only if activity is newer than the view, or when forced. An unchanged count without
    // force is silent.
    void newCommentsCount_data()
    {
        QTest::addColumn<quint32>("from");
        QTest::addColumn<quint32>("to");
        QTest::addColumn<bool>("force");
        QTest::addColumn<bool>("viewLater");
        QTest::addColumn<int>("signalCount");
        QTest::newRow("same count") << 3u << 3u << false << false << 0;
        QTest::newRow("3 to 0, viewed since") << 3u << 0u << false << true << 0;
        QTest::newRow("3 to 0, activity since") << 3u << 0u << false << false << 1;
        QTest::newRow("3 to 0 forced") << 3u << 0u << true << true << 1;
        QTest::newRow("3 to 4") << 3u << 4u << false << true << 1;
    }

    void newCommentsCount()
    {
        QFETCH(quint32, from);
        QFETCH(quint32, to);
        QFETCH(bool, force);
        QFETCH(bool, viewLater);
        QFETCH(int, signalCount);
        QSharedPointer<CSpace> space = addSpace();
        // The view time becomes now + 5 or now + 15 seconds around an activity time of now + 10.
        // All lie ahead of the clock, which matters because the setters ignore a time earlier than
        // the one already held.
        const QDateTime base = m_Clock->now().addSecs(10);
        QVERIFY(space->setRecentActivityTime(base, false));
        QVERIFY(space->setLastViewTime(viewLater ? base.addSecs(5) : base.addSecs(-5), false));
        // Comments and activities follow the same rules, so the whole table is run once for each
        // counter on the same Space.
        for (int counter = 0; counter < 2; ++counter) {
            const bool comments = counter == 0;
            // The starting count is forced in before the spy exists, so its own signal is not
            // counted.
            QVERIFY(comments ? space->setNewCommentsCount(from, true) : space->setNewActivitiesCount(from, true));
            QSignalSpy spy(space.data(), &CSpace::doNewActivities);
            QVERIFY(comments ? space->setNewCommentsCount(to, force) : space->setNewActivitiesCount(to, force));
            QCOMPARE(spy.count(), signalCount);
            // The new count must be stored even in the rows where no signal is expected.
            QCOMPARE(comments ? space->getNewCommentsCount() : space->getNewActivitiesCount(), to);
        }
    }

    // The second argument asks for a signal, but the times decide too. An ignored earlier time
    // stays silent even when asked, and activity newer than the last view signals even when not
    // asked. The spy lives through the whole test, so its counts are running totals.
    void viewAndActivityTimesOnlyMoveForward()
    {
        QSharedPointer<CSpace> space = addSpace();
        const quint32 id = space->getSpaceID();
        const QDateTime later = m_Clock->now().addSecs(60);
        QSignalSpy spy(space.data(), &CSpace::doNewActivities);
        QVERIFY(space->setLastViewTime(later, true));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(space->getLastViewTime(), later);
        QCOMPARE(spaceCountersStoredMSecs(id, "LastViewTime"), double(later.toMSecsSinceEpoch()));
        // An earlier time changes nothing, and says so by succeeding.
        QVERIFY(space->setLastViewTime(later.addSecs(-30), true));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(space->getLastViewTime(), later);
        QCOMPARE(spaceCountersStoredMSecs(id, "LastViewTime"), double(later.toMSecsSinceEpoch()));

        // Activity after the last view tells the listeners even unasked.
        QVERIFY(space->setRecentActivityTime(later.addSecs(10), false));
        QCOMPARE(spy.count(), 2);
        QCOMPARE(spaceCountersStoredMSecs(id, "RecentActivityTime"), double(later.addSecs(10).toMSecsSinceEpoch()));
        // Moving the view past the activity at later + 10 without asking for a signal leaves the
        // total at 2.
        QVERIFY(space->setLastViewTime(later.addSecs(20), false));
        QCOMPARE(spy.count(), 2);
        // later + 5 is behind the stored activity at later + 10, so it is dropped: the call
        // succeeds, the time stays and no signal comes despite the true.
        QVERIFY(space->setRecentActivityTime(later.addSecs(5), true));
        QCOMPARE(space->getRecentActivityTime(), later.addSecs(10));
        QCOMPARE(spy.count(), 2);
    }

    // LogPageSize is put into the row when the Space is created, so reading 250 shows that the
    // column is loaded. The modification number starts at 0 and is set on the object itself.
    void modNoAndLogPageSize()
    {
        CSpaceFixture::SpaceOptions options;
        options.columns.insert(QStringLiteral("LogPageSize"), 250);
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QCOMPARE(space->getLogPageSize(), 250u);
        QCOMPARE(space->getModNo(), quint64(0));
        space->setModNo(42);
        QCOMPARE(space->getModNo(), quint64(42));
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so its generated moc code has to be included
// after it in the same file.
KM_TEST_MAIN(TestSpaceCounters)
#include "tst_spacecounters.moc"

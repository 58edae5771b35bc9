/*
 * Drives a Space through a blob clean-up against a fake server and a test database, and checks
 * what is sent, what is stored and which phase results. A run has two halves: initBlobCleanup()
 * fetches the server's two log end marks and enters P_CLEANUP_BLOBS, then completeBlobCleanup()
 * sends the list of blobs and returns the Space to P_ACTIVE. Between them the log poller has to be
 * flagged ready, and the phase task also waits until both logs have reached their marks. Passing
 * true to completeBlobCleanup() cancels instead, which sends a fixed list without blobs. Replies
 * are queued on the fake before the call that consumes them, and its journal then shows what went
 * out.
 */
#include <QtTest>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpacePhaseTask.h"
#include "core/SpaceStatistics.h"
#include "core/Task.h"
#include "db/DBHost.h"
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

// The cancel list of a Host Server Space: only the two positions, both at
// the start of the log.
const QByteArray kBlobCleanupCancelList = "{ \"logp\" : \"0_0\", \"slogp\" : \"0_0\" }";

// Reads the value from the database row instead of asking the Space, so the tests prove that it
// was stored. It comes back as text: "0" after a cancel and "2" after a completed clean-up.
QString blobCleanupPhaseStatistic(quint32 spaceID)
{
    return sqlScalar(QStringLiteral("SELECT SpaceMetaValue FROM tbl_spacemeta WHERE SpaceID = %1 AND "
                                    "SpaceMetaName = '%2'")
                         .arg(spaceID)
                         .arg(CSpaceStatistics::nameForType(CSpaceStatistics::BlobCleanupPhase)))
        .toString();
}

// Inserts the row directly with SQL. The expiry is pasted in unquoted, so it must be a valid
// numeric literal; taking it as text keeps a large value such as 9007199254740994.0 from being
// rounded while the statement is formatted. The result is false if the insert fails, so callers
// wrap it in QVERIFY.
bool blobCleanupPublish(quint32 spaceID, quint32 fileID, quint32 versionID, quint32 flags, const QString &expiry)
{
    return CDBTestDatabase::exec(
        QStringLiteral("INSERT INTO tbl_publishedversion (SpaceID, FileID, VersionID, PublisherID, PublishFlags, "
                       "PublishTime, ExpiryTime, DeleteTime, PublishName) VALUES (%1, %2, %3, 1, %4, 1000.0, %5, "
                       "0.0, 'p')")
            .arg(spaceID)
            .arg(fileID)
            .arg(versionID)
            .arg(flags)
            .arg(expiry));
}

} // namespace

class TestBlobCleanup : public QObject
{
    Q_OBJECT

private:
    // Declared in the order init() builds them. Members are destroyed in reverse, so even without
    // cleanup() the fixture would go before the task manager and the clock.
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;

    // The defaults describe a Space whose clean-up is accepted, so a test passes only what it
    // wants to differ. Rights other than 0x7FF also clear the owner, since an owner would pass the
    // administrator check regardless of the rights given.
    QSharedPointer<CSpace> addSpace(CSpace::Phase phase = CSpace::P_ACTIVE, quint32 rights = 0x7FF,
        const QString &version = QStringLiteral("3.7.5"), QFlags<CSpace::PhaseOption> options = {})
    {
        CSpaceFixture::SpaceOptions spaceOptions;
        spaceOptions.name = QStringLiteral("Cleanup");
        spaceOptions.phase = phase;
        spaceOptions.phaseOptions = options;
        spaceOptions.localRights = rights;
        spaceOptions.hostServerVersion = version;
        QSharedPointer<CSpace> space = m_Fixture->addSpace(spaceOptions);
        // Only the owner counts as administrator whatever its rights.
        if (space && rights != 0x7FF)
            CSpaceTestAccess::data(*space).m_SpaceOwner = 0;
        return space;
    }

    // A clean-up started with these end marks, the log read up to them.
    QSharedPointer<CSpace> addSpaceInCleanup(CFakeHostCalls &server, QFlags<CSpace::PhaseOption> options = {})
    {
        QSharedPointer<CSpace> space = addSpace(CSpace::P_ACTIVE, 0x7FF, QStringLiteral("3.7.5"), options);
        if (!space)
            return space;
        // Must be queued before initBlobCleanup(), which uses it as the reply to its server call.
        // "5_10" becomes the end mark of the message log and "2_3" that of the snapshot message
        // log.
        server.queueCleanupStart(true, QStringLiteral("5_10"), QStringLiteral("2_3"));
        // A null pointer reports the failed start to the caller, because QVERIFY cannot be used in
        // a function that returns a value.
        if (!space->initBlobCleanup())
            return {};
        // Without this flag completeBlobCleanup(false) refuses to run, as
        // completionWaitsForTheLogPoller() shows.
        space->setLogPollerReadyForCleanupBlobs(true);
        // Drops the initClup call, so that tests can compare the journal with exactly the calls
        // they cause themselves.
        server.clearJournal();
        return space;
    }

    // The list is the last argument of the latest compClup call. If nothing was sent the result is
    // empty, so a comparison with an expected list fails cleanly instead of calling last() on an
    // empty container.
    static QByteArray sentList(const CFakeHostCalls &server)
    {
        const QList<CFakeHostCalls::Call> calls = server.calls(QStringLiteral("compClup"));
        return calls.isEmpty() ? QByteArray() : calls.last().args.last().toByteArray();
    }

private slots:
    void initTestCase() { CSwitchBoard::instance(); }

    // Qt Test runs this before each test function and again for each data row, so no Space or
    // queued reply carries over. If the QVERIFY fails, the test function itself is skipped.
    void init()
    {
        m_Clock.reset(new CFakeClock);
        m_Tasks.reset(new CScopedTaskManager);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
    }

    // Tears down in the reverse order of init(), so the fixture goes while the task manager and
    // clock still exist.
    void cleanup()
    {
        m_Fixture.reset();
        m_Tasks.reset();
        m_Clock.reset();
    }

    // A request that is already running counts as success: the call returns true before it reaches
    // the server or changes the phase.
    void initWhileRequestedCallsNoServer()
    {
        QSharedPointer<CSpace> space = addSpace();
        CSpaceTestAccess::data(*space).m_CleanupBlobsRequested = true;
        CFakeHostCalls server;
        QVERIFY(space->initBlobCleanup());
        QVERIFY(server.journal().isEmpty());
        QCOMPARE(space->getPhase(), CSpace::P_ACTIVE);
    }

    // Each row breaks a single condition and leaves the others acceptable, so a refusal can be
    // traced to that condition. The assertion column holds the literal text of the checked
    // condition, so rewording that condition in the Space means updating the row too.
    void initRefused_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<quint32>("rights");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("assertion"); // empty: refused without one
        QTest::newRow("joining") << int(CSpace::P_JOINING) << 0x7FFu << "3.7.5"
                                 << "ACTIVE_PHASE(getPhase()) || (getPhase() == P_PIT_RECOVERED)";
        QTest::newRow("not an administrator")
            << int(CSpace::P_ACTIVE) << 0x541u << "3.7.5" << "CRightMap::isAdmin(getLocalUserRights())";
        QTest::newRow("server before 3.7") << int(CSpace::P_ACTIVE) << 0x7FFu << "3.6.9" << "";
    }

    void initRefused()
    {
        QFETCH(int, phase);
        QFETCH(quint32, rights);
        QFETCH(QString, version);
        QFETCH(QString, assertion);
        QSharedPointer<CSpace> space = addSpace(CSpace::Phase(phase), rights, version);
        QVERIFY(space);
        CFakeHostCalls server;
        CLogCapture capture;
        QVERIFY(!space->initBlobCleanup());
        QVERIFY(server.journal().isEmpty());
        // Compares the whole list, so an additional assertion fails the test just as a missing one
        // does. The server version row expects none at all: an old server is refused quietly.
        QCOMPARE(capture.assertConditions(), assertion.isEmpty() ? QStringList() : QStringList {assertion});
        QCOMPARE(int(space->getPhase()), phase);
        QVERIFY(!space->isCleanupBlobsRequested());
    }

    // The same default Space is accepted in initStartsTheCleanupPhase(), so the cleared flag alone
    // causes this refusal, and it comes before any server call.
    void initNeedsKMPv3()
    {
        QSharedPointer<CSpace> space = addSpace();
        CSpaceTestAccess::data(*space).m_KMPv3Compatible = false;
        CFakeHostCalls server;
        QVERIFY(!space->initBlobCleanup());
        QVERIFY(server.journal().isEmpty());
    }

    // Both phases may start a clean-up, but only the recovered one leaves with
    // PF_ForceCreateSnapshot set.
    void initStartsTheCleanupPhase_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<bool>("forcesSnapshot");
        QTest::newRow("active") << int(CSpace::P_ACTIVE) << false;
        QTest::newRow("recovered") << int(CSpace::P_PIT_RECOVERED) << true;
    }

    void initStartsTheCleanupPhase()
    {
        QFETCH(int, phase);
        QFETCH(bool, forcesSnapshot);
        QSharedPointer<CSpace> space = addSpace(CSpace::Phase(phase));
        // The fake is not handed to the Space; it receives the calls simply by existing, so it has
        // to stay alive until the last call under test.
        CFakeHostCalls server;
        server.queueCleanupStart(true, QStringLiteral("5_10"), QStringLiteral("2_3"));
        QVERIFY(space->initBlobCleanup());
        QCOMPARE(server.callNames(), QStringList {QStringLiteral("initClup")});
        QCOMPARE(space->getPhase(), CSpace::P_CLEANUP_BLOBS);
        QCOMPARE(space->getPhaseOptions().testFlag(CSpace::PF_ForceCreateSnapshot), forcesSnapshot);
        QVERIFY(space->isCleanupBlobsRequested());
        // Shared tail of the two queries below. The marks are checked in the table as well as
        // through the getter, which maps the message log to "5_10" and the snapshot message log to
        // "2_3".
        const QString row = QStringLiteral("FROM tbl_space WHERE ID = %1").arg(space->getSpaceID());
        QCOMPARE(sqlScalar(QStringLiteral("SELECT BlobCleanupLogPosition ") + row).toString(), QStringLiteral("5_10"));
        QCOMPARE(sqlScalar(QStringLiteral("SELECT BlobCleanupSnapshotLogPosition ") + row).toString(),
            QStringLiteral("2_3"));
        QCOMPARE(space->getBlobCleanupLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE)->toString(),
            QStringLiteral("5_10"));
        QCOMPARE(space->getBlobCleanupLogPosition(CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE)->toString(),
            QStringLiteral("2_3"));
    }

    // Covers two failures in a row on one Space: first the call itself fails, then it succeeds
    // with an unusable reply. Neither may leave a phase change, a request or a stored mark behind.
    void initFailureChangesNothing()
    {
        QSharedPointer<CSpace> space = addSpace();
        CFakeHostCalls server;
        server.queueFailure(QStringLiteral("initClup"));
        QVERIFY(!space->initBlobCleanup());
        // A server that names no end of the log.
        server.queueCleanupStart(true, QString(), QStringLiteral("2_3"));
        // Created after the first attempt, so only assertions raised by the empty log position are
        // counted.
        CLogCapture capture;
        QVERIFY(!space->initBlobCleanup());
        QCOMPARE(capture.assertConditions(), QStringList {QStringLiteral("!data.first.isEmpty()")});
        QCOMPARE(space->getPhase(), CSpace::P_ACTIVE);
        QVERIFY(!space->isCleanupBlobsRequested());
        QCOMPARE(sqlScalar(QStringLiteral("SELECT BlobCleanupLogPosition FROM tbl_space WHERE ID = %1")
                               .arg(space->getSpaceID()))
                     .toString(),
            QString());
    }

    // The Space holds "5_10" here, yet the cancel list says "0_0": a cancel ignores the stored
    // marks.
    void cancelListHoldsOnlyThePositions()
    {
        QSharedPointer<CSpace> space = addSpace();
        CSpaceTestAccess::data(*space).m_BlobCleanupLogPosition = QStringLiteral("5_10");
        QCOMPARE(space->getBlobListDataForCleanup(true), kBlobCleanupCancelList);
    }

    // The version with "res-b" is added before the one with "res-a", so the expected order proves
    // that the resource IDs are sorted. Snapshot resources join the same array as those of file
    // versions.
    void fullList()
    {
        CFakeHostCalls server;
        QSharedPointer<CSpace> space = addSpaceInCleanup(server);
        QVERIFY(space);
        const quint32 spaceID = space->getSpaceID();
        CDBFixture &db = m_Fixture->db();
        const unsigned int file = db.addFile(spaceID, QStringLiteral("/"), QStringLiteral("a.txt"));
        const unsigned int v1 = db.addVersion(spaceID, file, 1,
            {{"ResourceID", QByteArray("res-b")}, {"GlobalID", QByteArray("ver-1")}});
        const unsigned int v2 = db.addVersion(spaceID, file, 2,
            {{"ResourceID", QByteArray("res-a")}, {"GlobalID", QByteArray("ver-2")}});
        db.addSnapshot(spaceID, {{"ResourceID", QByteArray("snap-1")}});
        // Above 2^53, where a double has gaps: the integer comes out digit for digit.
        QVERIFY(blobCleanupPublish(spaceID, file, v1, 0x1, QStringLiteral("9007199254740994.0")));
        QVERIFY(blobCleanupPublish(spaceID, file, v2, 0x2, QStringLiteral("0.0")));

        // Compared byte for byte, so spacing and the alphabetical key order matter. The second
        // published version has an expiry of 0.0 and therefore no "expi" key, and flags 0x1 and
        // 0x2 show up as ":1" and ":0".
        const QByteArray expected = "{ \"data\" : [ \"res-a\", \"res-b\", \"snap-1\" ], \"logp\" : \"5_10\", "
                                    "\"public\" : [ { \"expi\" : 9007199254740994, \"gid\" : \"ver-1\", "
                                    "\"u_p\" : \":1\" }, { \"gid\" : \"ver-2\", \"u_p\" : \":0\" } ], "
                                    "\"slogp\" : \"2_3\" }";
        QCOMPARE(space->getBlobListDataForCleanup(false), expected);
        // The list is built a second time for sending, and the bytes sent must equal those
        // returned directly.
        QVERIFY(space->completeBlobCleanup(false));
        QCOMPARE(sentList(server), expected);
    }

    // No clean-up was started here, so a cancel needs neither the clean-up phase nor a ready log
    // poller. It still reaches the server and records its result.
    void cancelRecordsPhaseZero()
    {
        QSharedPointer<CSpace> space = addSpace();
        CFakeHostCalls server;
        QVERIFY(space->completeBlobCleanup(true));
        QCOMPARE(server.callNames(), QStringList {QStringLiteral("compClup")});
        QCOMPARE(sentList(server), kBlobCleanupCancelList);
        QCOMPARE(blobCleanupPhaseStatistic(space->getSpaceID()), QStringLiteral("0"));
        QCOMPARE(space->getPhase(), CSpace::P_ACTIVE);
    }

    // The snapshot option is set before the clean-up starts and has to survive both phase changes,
    // because it is what triggers the snapshot afterwards.
    void completionEndsThePhase()
    {
        CFakeHostCalls server;
        QSharedPointer<CSpace> space = addSpaceInCleanup(server, CSpace::PF_ForceCreateSnapshot);
        QVERIFY(space);
        // The snapshot task runs once the Space has its server statistics.
        resetTaskGates();
        space->setEnabled(true);
        space->setTransferEnabled(true);
        CSpaceTestAccess::data(*space).m_ServerStatistics.setSetTime(1);
        QVERIFY(space->isSnapshotRunnable());
        CTask *snapshotTask = CSpaceTestAccess::task(*space, CTask::TaskSnapshot);
        QVERIFY(snapshotTask);
        // Nothing is scheduled yet, so the schedule found at the end can only come from the
        // completion.
        QVERIFY(snapshotTask->getCurrentScheduleInfo().isNull());
        QVERIFY(space->completeBlobCleanup(false));
        QCOMPARE(server.callNames(), QStringList {QStringLiteral("compClup")});
        QCOMPARE(space->getPhase(), CSpace::P_ACTIVE);
        QCOMPARE(blobCleanupPhaseStatistic(space->getSpaceID()), QStringLiteral("2"));
        QVERIFY(!space->isCleanupBlobsRequested());
        // Leaving the phase clears the end marks.
        QCOMPARE(sqlScalar(QStringLiteral("SELECT BlobCleanupLogPosition FROM tbl_space WHERE ID = %1")
                               .arg(space->getSpaceID()))
                     .toString(),
            QString());
        // The forced snapshot follows at once.
        QVERIFY(space->getPhaseOptions().testFlag(CSpace::PF_ForceCreateSnapshot));
        QVERIFY(!snapshotTask->getCurrentScheduleInfo().isNull());
    }

    // The phase task finishes a clean-up only once both logs are read up to
    // the server's end marks; short of them it waits and sends nothing.
    void phaseTaskWaitsForBothEndMarks()
    {
        CFakeHostCalls server;
        QSharedPointer<CSpace> space = addSpaceInCleanup(server);
        QVERIFY(space);
        QCOMPARE(space->getPhase(), CSpace::P_CLEANUP_BLOBS);
        CSpacePhaseTask *task = m_Fixture->manager()->getPhaseTask();
        QVERIFY(task);
        bool changed = false;
        // One entry short of the mark "5_10". Compared as plain text "5_9" would sort after "5_10"
        // and count as reached, so this also proves that the parts are compared as numbers.
        QVERIFY(space->setLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE, QStringLiteral("5_9"), true, &changed));
        QVERIFY(space->setLogPosition(
            CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE, QStringLiteral("2_3"), true, &changed));
        // Waiting is reported as success, so the return value does not tell it from finishing; the
        // empty journal and the unchanged phase do.
        QVERIFY(task->performCleanupBlobs(space));
        QVERIFY(server.journal().isEmpty());
        QCOMPARE(space->getPhase(), CSpace::P_CLEANUP_BLOBS);

        // Reaching the mark exactly is enough. The snapshot message log already stands at "2_3",
        // so this was the last thing the task waited for.
        QVERIFY(space->setLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE, QStringLiteral("5_10"), true, &changed));
        QVERIFY(task->performCleanupBlobs(space));
        QCOMPARE(server.callNames(), QStringList {QStringLiteral("compClup")});
        QCOMPARE(space->getPhase(), CSpace::P_ACTIVE);
        QCOMPARE(blobCleanupPhaseStatistic(space->getSpaceID()), QStringLiteral("2"));
    }

    // The refusal is decided locally: false comes back, nothing is sent and the phase stays, so
    // completion can be tried again later.
    void completionWaitsForTheLogPoller()
    {
        CFakeHostCalls server;
        QSharedPointer<CSpace> space = addSpaceInCleanup(server);
        space->setLogPollerReadyForCleanupBlobs(false);
        QVERIFY(!space->completeBlobCleanup(false));
        QVERIFY(server.journal().isEmpty());
        QCOMPARE(space->getPhase(), CSpace::P_CLEANUP_BLOBS);
    }

    // A failed server call drops both the request and the ready flag but leaves the phase alone.
    // This differs from a list that cannot be built, where the request stays.
    void failedCompletionEndsTheRequest()
    {
        CFakeHostCalls server;
        QSharedPointer<CSpace> space = addSpaceInCleanup(server);
        server.queueFailure(QStringLiteral("compClup"));
        QVERIFY(!space->completeBlobCleanup(false));
        QVERIFY(!space->isCleanupBlobsRequested());
        QVERIFY(!space->isLogPollerReadyForCleanupBlobs());
        QCOMPARE(space->getPhase(), CSpace::P_CLEANUP_BLOBS);
    }

    // One row for each part of the list, "data" and "public", since a failure in either query must
    // stop the whole list from going out.
    void unreadableBlobsAreNeverSent_data()
    {
        QTest::addColumn<QString>("table");
        QTest::newRow("blobs in use") << "tbl_snapshot";
        QTest::newRow("published versions") << "tbl_publishedversion";
    }

    void unreadableBlobsAreNeverSent()
    {
        QFETCH(QString, table);
        CFakeHostCalls server;
        QSharedPointer<CSpace> space = addSpaceInCleanup(server);
        QVERIFY(space);
        // The query of the list fails.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("ALTER TABLE %1 RENAME TO %1_gone").arg(table)));
        CLogCapture capture;
        // Empty bytes signal the failed build, not a partial list; completeBlobCleanup() has to
        // stop on them before it calls the server.
        QVERIFY(space->getBlobListDataForCleanup(false).isEmpty());
        QVERIFY(!space->completeBlobCleanup(false));
        QVERIFY(server.calls(QStringLiteral("compClup")).isEmpty());
        // Still requested: the phase task tries again.
        QVERIFY(space->isCleanupBlobsRequested());
        QCOMPARE(space->getPhase(), CSpace::P_CLEANUP_BLOBS);
        QVERIFY(capture.contains(QStringLiteral("Failed to build the blob list of a clean-up.")));
        // A cancel carries no list and still goes out.
        QVERIFY(space->completeBlobCleanup(true));
        QCOMPARE(sentList(server), kBlobCleanupCancelList);
        QCOMPARE(space->getPhase(), CSpace::P_ACTIVE);
    }
};

// The class uses Q_OBJECT inside a .cpp file, so the moc output has to be included here, after the
// class definition; its name follows that of the source file.
KM_TEST_MAIN(TestBlobCleanup)
#include "tst_blobcleanup.moc"

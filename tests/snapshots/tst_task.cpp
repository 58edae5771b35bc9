#include <QtTest>

#include <memory>

#include "core/Space.h"
#include "core/Task.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "db/DBSnapshot.h"
#include "transfer/UploadResource.h"
#include "events/Event.h"
#include "events/EventWrapper.h"
#include "sync/SnapshotTask.h"
#include "support/DBFixture.h"
#include "support/FakeHostTransfer.h"
#include "support/LogCapture.h"
#include "support/SnapshotTaskTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/RecordingTransferManager.h"
#include "support/TaskTestUtil.h"
#include "support/UploadRoadTestUtil.h"
#include "transfer/TransferOutTask.h"
#include "transfer/HTTPImpl.h"
#include "transfer/TransferManager.h"
#include "db/TransferTypes.h"
#include "support/TestMain.h"

// Test data columns carry their values in a QVariant, so addColumn() and QFETCH need the phase
// type registered. The macro specialises a Qt template and therefore has to stand at global scope.
Q_DECLARE_METATYPE(CSpace::Phase)

namespace {

// Answers only the snapshot task's description in its own context.
class CTaskTestTranslator : public QTranslator
{
public:
    QString translate(const char *context, const char *sourceText, const char *disambiguation = nullptr,
        int n = -1) const override
    {
        Q_UNUSED(disambiguation)
        Q_UNUSED(n)
        if (QByteArray(context) == "CSnapshotTask" && QByteArray(sourceText) == "Snapshot")
            return QStringLiteral("Momentaufnahme");
        // A null string means "no translation here", so Qt goes on to the next translator and at
        // last to the source text. Other lookups made while this translator is installed are left
        // alone.
        return QString();
    }
    // A QTranslator without a loaded file counts as empty, and installTranslator() then reports
    // failure. This one answers from code, so it has to claim content.
    bool isEmpty() const override { return false; }
};

// What a Space needs besides its phase for the task to run.
enum TaskTestBreak {
    // The Space stays as makeRunnable() left it, so the phase alone decides the outcome.
    TaskTestNothing,
    TaskTestDisabled,
    TaskTestTransferOff,
    TaskTestNoStatistics,
    TaskTestOffline,
};

} // namespace

// Registered for the same reason as the phase, and only here because the macro cannot be used
// inside the unnamed namespace that holds the enum.
Q_DECLARE_METATYPE(TaskTestBreak)

class TestSnapshotTask : public QObject
{
    Q_OBJECT

private:
    // The order of these members is the order in which init() fills them. If cleanup() did not
    // run, the destructors would still release them in the reverse order, with the clock last.
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    // Not owned here: init() fetches it anew for each Space, and it must not be used once that
    // Space is released.
    CSnapshotTask *m_Task = nullptr;

    quint32 spaceID() const { return m_Space->getSpaceID(); }

    // Writes the phase straight into the Space's data, so a test can start in any phase without
    // walking through the ones before it.
    void setPhase(CSpace::Phase phase) { CSpaceTestAccess::data(*m_Space).m_Phase = phase; }

    // The check at the end proves that both flags were really up, so a later "flag is cleared"
    // cannot pass merely because it was never set. QVERIFY returns from this helper only; the
    // calling test goes on, already marked as failed.
    void setFlags()
    {
        m_Space->setSnapshotRequested(true);
        m_Space->setSnapshotInProgress(true, false);
        QVERIFY(m_Space->isSnapshotRequested() && m_Space->isSnapshotInProgress());
    }

    // Counts passes over the snapshot log alone; reads of other logs do not show up here.
    int polls() const { return SnapshotTaskTest::logPasses(CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE); }

    // Phase 310 with the snapshot log at `position` and its end mark at `mark`.
    void enterCleanup(const QString &position, const QString &mark)
    {
        // The task compares the two texts through hasReachedMaxLogPos(): position 1_0 with mark
        // 2_0 is still short of the end, 2_0 with 2_0 has reached it.
        setPhase(CSpace::P_CLEANUP_BLOBS);
        CSpaceTestAccess::data(*m_Space).m_SnapshotLogPosition = position;
        CSpaceTestAccess::data(*m_Space).m_BlobCleanupSnapshotLogPosition = mark;
    }

    // The next snapshot-log pass fails: on the network, which marks the
    // Space offline, or on a message that cannot be stored, which does not.
    void failNextPoll(bool goesOffline)
    {
        // The kind of failure shows in the wait that follows: cleanupBeforeItsEndMark() expects
        // 10000 ms after the network error and 20000 ms after the default-made result. The script
        // has to be in place before perform() is called.
        const ATransfer result = goesOffline ? ATransfer::makeNetworkError(false, ATransfer::eGetLog,
                                                   CHTTPImpl::CStatus(QNetworkReply::ConnectionRefusedError, 0))
                                             : ATransfer();
        SnapshotTaskTest::logServer().script(QStringLiteral("getLog"), false, result);
    }

    CDBSnapshot snapshotRow(const QByteArray &globalID)
    {
        // A missing row comes back as a default-made CDBSnapshot instead of stopping the test, so
        // callers either add the row first or compare one of its fields.
        bool ok = false;
        const CDBSnapshot s = CDBSnapshot::getEntryByGlobalID(globalID, &ok);
        return ok ? s : CDBSnapshot();
    }

private slots:
    // Runs before every test function and again before every data row, so no row sees the Space,
    // flags or database rows of another.
    void init()
    {
        // The clock and the task manager come before the fixture, so the Space and its task are
        // made under fake time and scoped scheduling from the start.
        m_Clock.reset(new CFakeClock);
        m_Tasks.reset(new CScopedTaskManager(true));
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Snap"));
        QVERIFY(m_Space);
        SnapshotTaskTest::makeRunnable(*m_Space);
        SnapshotTaskTest::resetStandIns();
        m_Task = SnapshotTaskTest::task(*m_Space);
        QVERIFY(m_Task);
    }

    void cleanup()
    {
        SnapshotTaskTest::resetStandIns();
        // Dropped before the Space is released, because the pointer would dangle afterwards.
        m_Task = nullptr;
        m_Space.reset();
        m_Fixture.reset();
        m_Tasks.reset();
        m_Clock.reset();
    }

    void identity()
    {
        QCOMPARE(m_Task->getTaskType(), CTask::TaskSnapshot);
        // The number is pinned beside the enumerator, so a new entry placed before it in the enum,
        // which would shift its value, is noticed.
        QCOMPARE(int(m_Task->getTaskType()), 25);
        QVERIFY(m_Task->getTaskName().startsWith(QStringLiteral("CSnapshotTask")));
        QCOMPARE(m_Task->getDescription(), QStringLiteral("Snapshot"));
        // The starting values of a task that has not run: no expiry, no snapshot log read so far
        // and no load failures.
        QCOMPARE(m_Task->getExpiry(), qint64(-1));
        QCOMPARE(m_Task->getLastSnapshotLogRead(), qint64(0));
        QVERIFY(m_Task->getLoadFailures().isEmpty());

        CTaskTestTranslator translator;
        QCoreApplication::installTranslator(&translator);
        CSnapshotTask translated(spaceID());
        // The translator is gone before getDescription() is called, yet the translated text is
        // expected. So the description is fixed when the task is constructed, and a later change
        // of language does not reach it.
        QCoreApplication::removeTranslator(&translator);
        QCOMPARE(translated.getDescription(), QStringLiteral("Momentaufnahme"));
    }

    void runnability_data()
    {
        QTest::addColumn<CSpace::Phase>("phase");
        QTest::addColumn<TaskTestBreak>("broken");
        QTest::addColumn<bool>("runnable");
        // The first five rows are the phases in which the task may run. The next five, with
        // nothing else broken, are phases that stop it by themselves.
        QTest::newRow("active") << CSpace::P_ACTIVE << TaskTestNothing << true;
        QTest::newRow("import") << CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS << TaskTestNothing << true;
        QTest::newRow("joining from snapshot") << CSpace::P_JOINING_FROM_SNAPSHOT << TaskTestNothing << true;
        QTest::newRow("recovering from snapshot") << CSpace::P_RECOVERING_FROM_SNAPSHOT << TaskTestNothing << true;
        QTest::newRow("blob clean-up") << CSpace::P_CLEANUP_BLOBS << TaskTestNothing << true;
        QTest::newRow("joining") << CSpace::P_JOINING << TaskTestNothing << false;
        QTest::newRow("recovering") << CSpace::P_RECOVERING << TaskTestNothing << false;
        QTest::newRow("init join") << CSpace::P_INIT_JOIN << TaskTestNothing << false;
        QTest::newRow("archived") << CSpace::P_ARCHIVED << TaskTestNothing << false;
        QTest::newRow("pit recovered") << CSpace::P_PIT_RECOVERED << TaskTestNothing << false;
        // Each row from here on uses a phase that passed above, so only the broken need can turn
        // the result to false.
        QTest::newRow("disabled") << CSpace::P_ACTIVE << TaskTestDisabled << false;
        QTest::newRow("transfers off") << CSpace::P_ACTIVE << TaskTestTransferOff << false;
        QTest::newRow("no statistics") << CSpace::P_ACTIVE << TaskTestNoStatistics << false;
        QTest::newRow("offline") << CSpace::P_JOINING_FROM_SNAPSHOT << TaskTestOffline << false;
    }

    // Not runnable: the flags are cleared, nothing is read, no rerun.
    void runnability()
    {
        QFETCH(CSpace::Phase, phase);
        QFETCH(TaskTestBreak, broken);
        QFETCH(bool, runnable);
        setPhase(phase);
        switch (broken) {
        case TaskTestNothing:
            break;
        case TaskTestDisabled:
            m_Space->setEnabled(false);
            break;
        case TaskTestTransferOff:
            m_Space->setTransferEnabled(false);
            break;
        case TaskTestNoStatistics:
            // Clearing the set time is enough for the Space to count as having no server
            // statistics.
            CSpaceTestAccess::data(*m_Space).m_ServerStatistics.setSetTime(0);
            break;
        case TaskTestOffline:
            m_Space->setSpaceError(CSpace::E_UploadOffline, false);
            break;
        }
        // Starts as the opposite of the expected answer, so the test fails if the lambda is never
        // run.
        bool seen = !runnable;
        // The question has to be asked inside withinPerform(), since the task holds its Space only
        // during a run; runnabilityWithoutSpace() shows what happens outside one.
        SnapshotTaskTest::withinPerform(m_Task, [&]() { seen = m_Task->isRunnable(false, true); });
        QCOMPARE(seen, runnable);
        if (runnable)
            return;

        // Both flags go up only now, after the broken state is in place, so that it is this one
        // run that has to take them down.
        setFlags();
        SnapshotTaskTest::perform(m_Task);
        QVERIFY(!m_Space->isSnapshotRequested());
        QVERIFY(!m_Space->isSnapshotInProgress());
        // A delay of -1 means that no further run is scheduled. A task that may not run does not
        // wake itself again.
        QCOMPARE(SnapshotTaskTest::scheduledDelay(m_Task), qint64(-1));
        QCOMPARE(polls(), 0);
    }

    void runnabilityWithoutSpace()
    {
        CLogCapture log;
        // Called outside withinPerform() on purpose. The missing Space is reported as a failed
        // assertion in the log and the answer is false; the process is not aborted.
        QVERIFY(!m_Task->isRunnable(false, false));
        QCOMPARE(log.assertConditions(), QStringList {QStringLiteral("m_TaskSpace")});
    }

    void initialScanPending()
    {
        m_Space->setInitialScanned(false);
        // The scan is outstanding and the scanner is able to do it, which is the case in which
        // waiting for it makes sense.
        QVERIFY(m_Space->isScannerRunnable());
        setFlags();
        SnapshotTaskTest::perform(m_Task);
        QVERIFY(!m_Space->isSnapshotRequested());
        QVERIFY(!m_Space->isSnapshotInProgress());
        // (Clearing the in-progress flag has the Space re-evaluate its
        // tasks, which may ask for a run at once; the next run shows the wait.)
        SnapshotTaskTest::perform(m_Task);
        // The task looks again after one minute while the scan is outstanding, sooner than the
        // 300000 ms of its regular rerun.
        QCOMPARE(SnapshotTaskTest::scheduledDelay(m_Task), qint64(60000));
        QCOMPARE(polls(), 0);
    }

    void activePhasesTakeTheActiveRoad_data()
    {
        QTest::addColumn<CSpace::Phase>("phase");
        QTest::newRow("active") << CSpace::P_ACTIVE;
        QTest::newRow("import") << CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS;
    }

    // Nothing due and nothing to retire: no log read, the regular rerun.
    void activePhasesTakeTheActiveRoad()
    {
        QFETCH(CSpace::Phase, phase);
        setPhase(phase);
        // A message is waiting on the log, so zero passes and an empty table prove that the task
        // did not look, not that there was nothing to find.
        SnapshotTaskTest::publish(spaceID(), SnapshotTaskTest::createEvent(spaceID(), "SNAP-A", "1_0", "PEER-DEV"));
        SnapshotTaskTest::perform(m_Task);
        QCOMPARE(polls(), 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_snapshot")), 0);
        QCOMPARE(SnapshotTaskTest::scheduledDelay(m_Task), qint64(300000));
    }

    void joinPhasesReadTheLogFirst_data()
    {
        QTest::addColumn<CSpace::Phase>("phase");
        QTest::newRow("joining") << CSpace::P_JOINING_FROM_SNAPSHOT;
        QTest::newRow("recovering") << CSpace::P_RECOVERING_FROM_SNAPSHOT;
    }

    void joinPhasesReadTheLogFirst()
    {
        QFETCH(CSpace::Phase, phase);
        setPhase(phase);
        SnapshotTaskTest::publish(spaceID(), SnapshotTaskTest::createEvent(spaceID(), "SNAP-A", "1_0", "PEER-DEV"));
        SnapshotTaskTest::perform(m_Task);
        // The recorded calls keep their order, which lets the test prove that the snapshot log was
        // read before anything else.
        const QList<CFakeHostTransfer::Call> calls = SnapshotTaskTest::logServer().calls(QStringLiteral("getLog"));
        QVERIFY(!calls.isEmpty());
        // The snapshot log comes first: the pass that met the message, then
        // one that found the end; KMPv3 may serve it.
        QCOMPARE(polls(), 2);
        // Argument 1 of a recorded call is the log type and argument 3 tells whether KMPv3 may
        // serve it. The count checked above makes sure that calls 0 and 1 exist.
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(calls.at(i).arguments.value(1).toInt(), int(CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE));
            QCOMPARE(calls.at(i).arguments.value(3).toBool(), true);
        }
        QCOMPARE(snapshotRow("SNAP-A").getPhase(), CSnapshot::Synced);
        // An exact comparison works because the fake clock stands still during the run.
        QCOMPARE(m_Task->getLastSnapshotLogRead(), CClock::instance()->currentMSecsSinceEpoch());
    }

    void joinPhasesWaitWhenOfflineAfterAFailedRead_data()
    {
        QTest::addColumn<CSpace::Phase>("phase");
        QTest::newRow("joining") << CSpace::P_JOINING_FROM_SNAPSHOT;
        QTest::newRow("recovering") << CSpace::P_RECOVERING_FROM_SNAPSHOT;
    }

    void joinPhasesWaitWhenOfflineAfterAFailedRead()
    {
        QFETCH(CSpace::Phase, phase);
        setPhase(phase);
        failNextPoll(true);
        SnapshotTaskTest::perform(m_Task);
        // The failed pass is not followed by another one in the same run.
        QCOMPARE(polls(), 1);
        // The poller's wait after a network failure on the snapshot log
        // (10 s) comes before the offline retry.
        QCOMPARE(SnapshotTaskTest::scheduledDelay(m_Task), qint64(10000));
        // A failed read must not move the join or recovery on: the phase stays and no download is
        // requested, so the next run starts from the same point.
        QCOMPARE(m_Space->getPhase(), phase);
        QVERIFY(CRecordingTransferManager::installed()->getDownloadRequests().isEmpty());
    }

    void cleanupBeforeItsEndMark_data()
    {
        QTest::addColumn<bool>("readFails");
        QTest::addColumn<bool>("goesOffline");
        QTest::addColumn<qint64>("delay");
        // A stored snapshot message asks for the task at once; after a failed
        // read the poller's wait (the poll interval, or 10 s after a network
        // failure) comes before the task's own rerun.
        QTest::newRow("read") << false << false << qint64(0);
        QTest::newRow("failed read") << true << false << qint64(20000);
        QTest::newRow("failed read, offline") << true << true << qint64(10000);
    }

    void cleanupBeforeItsEndMark()
    {
        QFETCH(bool, readFails);
        QFETCH(bool, goesOffline);
        QFETCH(qint64, delay);
        enterCleanup(QStringLiteral("1_0"), QStringLiteral("2_0"));
        // Checks the starting point: with the log at 1_0 and the mark at 2_0 the Space itself says
        // that the end is not reached.
        QVERIFY(!m_Space->hasReachedMaxLogPos(CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE, false));
        if (readFails)
            failNextPoll(goesOffline);
        // Published in the failing rows too, so the missing row in tbl_snapshot can be put down to
        // the failed read and not to an empty log.
        SnapshotTaskTest::publish(spaceID(), SnapshotTaskTest::createEvent(spaceID(), "SNAP-A", "1_0", "PEER-DEV"));
        SnapshotTaskTest::perform(m_Task);
        // A read meets the message in one pass and the end in a second.
        QCOMPARE(polls(), readFails ? 1 : 2);
        QCOMPARE(SnapshotTaskTest::scheduledDelay(m_Task), delay);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_snapshot")), readFails ? 0 : 1);
    }

    void cleanupAtItsEndMark()
    {
        // Equal values are the edge case: reaching the mark is enough, the log need not go beyond
        // it.
        enterCleanup(QStringLiteral("2_0"), QStringLiteral("2_0"));
        QVERIFY(m_Space->hasReachedMaxLogPos(CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE, false));
        setFlags();
        SnapshotTaskTest::perform(m_Task);
        QVERIFY(!m_Space->isSnapshotRequested());
        QVERIFY(!m_Space->isSnapshotInProgress());
        // The first run clears the flags, which may make the Space ask for another run at once.
        // Only this second run, with nothing left to clear, shows the regular rerun.
        SnapshotTaskTest::perform(m_Task);
        QCOMPARE(polls(), 0);
        QCOMPARE(SnapshotTaskTest::scheduledDelay(m_Task), qint64(300000));
    }

    // ---- Shared operations ----

    void resetRequestOrProgress()
    {
        QSignalSpy progress(m_Space.data(), &CSpace::snapshotInProgress);
        // Only the request is raised here, so the call must clear it without touching the
        // in-progress state.
        m_Space->setSnapshotRequested(true);
        SnapshotTaskTest::withinPerform(m_Task, [&]() { m_Task->resetRequestOrProgress(false); });
        QVERIFY(!m_Space->isSnapshotRequested());
        // No in-progress state: nothing to clear, nothing signalled.
        QCOMPARE(progress.count(), 0);

        setFlags();
        // Drops the signal that raising the flag may have sent, so the count below belongs to the
        // reset alone.
        progress.clear();
        SnapshotTaskTest::withinPerform(m_Task, [&]() { m_Task->resetRequestOrProgress(true); });
        QVERIFY(!m_Space->isSnapshotRequested());
        QVERIFY(!m_Space->isSnapshotInProgress());
        QCOMPARE(progress.count(), 1);
        QCOMPARE(progress.first().first().toBool(), false);
    }

    void deleteSnapshotQueuesTheBlobDeletion()
    {
        // The row gets different global and resource IDs, so the checks below can tell which of
        // the two names the blob to delete.
        const unsigned int id = m_Fixture->db().addSnapshot(spaceID(),
            {{QStringLiteral("GlobalID"), QByteArray("SNAP-A")}, {QStringLiteral("ResourceID"), QByteArray("RES-A")}});
        QVERIFY(id != 0);
        const CDBSnapshot snapshot = snapshotRow("SNAP-A");
        bool queued = false;
        SnapshotTaskTest::withinPerform(m_Task, [&]() { queued = m_Task->deleteSnapshot(snapshot); });
        QVERIFY(queued);
        const QList<CRecordingTransferManager::UploadCall> calls = CRecordingTransferManager::installed()->getUploadCalls();
        // The deletion travels as an upload without content: one resource of a delete type, size 0
        // and no event, named by the snapshot's resource ID.
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls.first().spaceID, spaceID());
        QCOMPARE(calls.first().resources.size(), 1);
        const CUploadResource resource = calls.first().resources.first();
        QCOMPARE(resource.getType(), CTransferTypes::DB_TRANSFERDEL_SNAPSHOTBLOB);
        QCOMPARE(resource.getGlobalID(), QByteArray("RES-A"));
        QCOMPARE(resource.getSize(), qint64(0));
        QVERIFY(resource.getEvent().isEmpty());
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_transferout"),
                     QStringLiteral("Type = 8 AND SpaceID = %1").arg(spaceID())),
            1);

        // From here the manager refuses the upload. deleteSnapshot() has to pass that on as false,
        // and the single row counted at the end is the one from the first call.
        CRecordingTransferManager::installed()->setUploadFailsForTesting(true);
        SnapshotTaskTest::withinPerform(m_Task, [&]() { queued = m_Task->deleteSnapshot(snapshot); });
        QVERIFY(!queued);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_transferout")), 1);
    }

    void createDeleteSnapshotEventQueuesTheEvent()
    {
        m_Fixture->db().addSnapshot(spaceID(), {{QStringLiteral("GlobalID"), QByteArray("SNAP-A")}});
        const CDBSnapshot snapshot = snapshotRow("SNAP-A");
        // Moves time on after the row was made, so the delete time checked below can only be the
        // moment of the call.
        m_Clock->advance(5000);
        CLogCapture log;
        bool queued = false;
        SnapshotTaskTest::withinPerform(m_Task, [&]() { queued = m_Task->createDeleteSnapshotEvent(snapshot); });
        QVERIFY(queued);
        QVERIFY(log.contains(QStringLiteral("SNAP-A")));
        QCOMPARE(log.withTag(QStringLiteral("[Critical]")).size(), 1);

        CDBQuery rows = CDBAPI().getAllEventOutAsc(spaceID(), CTransferTypes::DB_TRANSFEROUT_SNAPSHOTMESSAGE, 0);
        QVERIFY(rows.next());
        CEvent event;
        // The event is decoded before the query moves on, because the next next() leaves this row.
        // That call then proves that exactly one event was queued.
        QVERIFY(event.loadEvent(rows.valueAsByteArray(QStringLiteral("Event"), nullptr, true)));
        QVERIFY(!rows.next());
        QCOMPARE(event.getEventType(), CEventType::ET_DeleteSnapshot);
        QCOMPARE(event.m_DeleteSnapshotEvent.getSnapshotGlobalID(), QByteArray("SNAP-A"));
        const QByteArray device = m_Space->getLocalDeviceGlobalID().toLatin1();
        // Without this check two empty device IDs would compare as equal below. The local device
        // is both the deleter and the sender of the event.
        QVERIFY(!device.isEmpty());
        QCOMPARE(event.m_DeleteSnapshotEvent.getDeleterID(), device);
        QCOMPARE(event.getUserGlobalID(), device);
        QCOMPARE(event.m_DeleteSnapshotEvent.getDeleteTime().toMSecsSinceEpoch(),
            CClock::instance()->currentMSecsSinceEpoch());
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventout"), QStringLiteral("Type = 4")), 1);
    }

    void hasUnfinishedEventsOrTransfers_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<bool>("ownSpace");
        QTest::addColumn<bool>("unfinished");
        // The empty table name matches no branch of the test, so nothing is inserted.
        QTest::newRow("nothing") << QString() << true << false;
        // Each table gets two rows: an entry of the task's own Space counts as unfinished work,
        // the same entry in another Space does not. newRow() copies its name, so the temporary
        // QByteArray may end with the statement.
        for (const char *table : {"tbl_eventin", "tbl_eventout", "tbl_eventfs", "tbl_eventdelayed", "tbl_transferout"}) {
            QTest::newRow(table) << QString::fromLatin1(table) << true << true;
            QTest::newRow(QByteArray(table).append(", other Space").constData())
                << QString::fromLatin1(table) << false << false;
        }
    }

    void hasUnfinishedEventsOrTransfers()
    {
        QFETCH(QString, table);
        QFETCH(bool, ownSpace);
        QFETCH(bool, unfinished);
        QSharedPointer<CSpace> other = m_Fixture->addSpace(QStringLiteral("Other"));
        QVERIFY(other);
        const quint32 target = ownSpace ? spaceID() : other->getSpaceID();
        CDBFixture &db = m_Fixture->db();
        // One minimal row in one table is enough for the answer to be true. QVERIFY expands to a
        // single statement, which is why it can stand in this chain without braces.
        if (table == QLatin1String("tbl_eventin"))
            QVERIFY(db.addEventIn(target, 1, "x") != 0);
        else if (table == QLatin1String("tbl_eventout"))
            QVERIFY(db.addEventOut(target, 2, "x") != 0);
        else if (table == QLatin1String("tbl_eventfs"))
            QVERIFY(db.addEventFs(target, "0123456789abcdef", "x") != 0);
        else if (table == QLatin1String("tbl_eventdelayed"))
            QVERIFY(db.addEventDelayed(target, 7, 1, "x") != 0);
        else if (table == QLatin1String("tbl_transferout"))
            QVERIFY(CDBFixture::insertRow(table,
                        {{QStringLiteral("SpaceID"), target}, {QStringLiteral("Type"), 1},
                            {QStringLiteral("BlobMD5"), QByteArray("m")}, {QStringLiteral("GlobalID"), "G"}})
                != 0);
        bool seen = !unfinished;
        SnapshotTaskTest::withinPerform(m_Task, [&]() { seen = m_Task->hasUnfinishedEventsOrTransfers(); });
        QCOMPARE(seen, unfinished);
    }

    void prepareTransferOut_data()
    {
        QTest::addColumn<bool>("due");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<bool>("prepared");
        QTest::addColumn<qint64>("delay");
        // The three rows follow the order of the obstacles: held back before building, failing
        // while building, and built. Both failures ask for another try after 60000 ms.
        QTest::newRow("uploads having problems") << false << false << false << qint64(60000);
        QTest::newRow("build fails") << true << true << false << qint64(60000);
        QTest::newRow("built") << true << false << true << qint64(-1);
    }

    void prepareTransferOut()
    {
        QFETCH(bool, due);
        QFETCH(bool, fails);
        QFETCH(bool, prepared);
        QFETCH(qint64, delay);
        // Uploads with problems hold the message back; a transfer-out
        // folder that cannot take the message file fails it.
        m_Space->getTransferOutTask()->setHavingProblems(!due);
        if (fails)
            QVERIFY(UploadRoadTest::blockTransferOutFolder(*m_Space));
        m_Fixture->db().addSnapshot(spaceID(), {{QStringLiteral("GlobalID"), QByteArray("SNAP-A")}});
        const CDBSnapshot snapshot = snapshotRow("SNAP-A");
        bool seen = !prepared;
        // Both calls share one run because the message is built from queued events. If queueing
        // fails, QVERIFY leaves only the lambda, but the test is already marked as failed and seen
        // keeps the wrong value.
        SnapshotTaskTest::withinPerform(m_Task, [&]() {
            QVERIFY(m_Task->createDeleteSnapshotEvent(snapshot));
            seen = m_Task->prepareTransferOut();
        });
        QCOMPARE(seen, prepared);
        QCOMPARE(SnapshotTaskTest::scheduledDelay(m_Task), delay);
        // The built message carries the queued event, which leaves the queue.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_transferout"), QStringLiteral("Type = 4")), prepared ? 1 : 0);
        // On both failing roads the event stays queued, so the retry has something to send and no
        // deletion is lost.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventout")), prepared ? 0 : 1);
    }
};

// The .moc file has to be included after the class, since a class with Q_OBJECT declared in a
// source file gets its meta-object code that way.
KM_TEST_MAIN(TestSnapshotTask)
#include "tst_task.moc"

/*
 * Runs the archiver task against a scratch database and a fake clock, and checks which stored
 * file-change events it hands on, which rows it deletes and when it asks to run again. Tests put
 * rows in the event table, script the result of each event through a probe subclass, call one run
 * directly on the test's thread, then compare the probe's records with the rows left over. The
 * fixture, the task manager and the clock are rebuilt for each test. Time moves through the fake
 * clock, so ages and time budgets are exact numbers and no test has to wait.
 */
#include <QtTest>

#include <functional>
#include <memory>

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include "core/RescanErrorInfo.h"
#include "core/Space.h"
#include "core/Task.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "events/Event.h"
#include "events/EventWrapper.h"
#include "kernel/Settings.h"
#include "support/DBFixture.h"
#include "support/EventTestUtil.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "sync/Archiver.h"
#include "sync/ArchiverTask.h"
#include "sync/FSDBOperations.h"
#include "sync/GuiEventManager.h"
#include "support/TestMain.h"

namespace {

// The archiver task with the archiver's outcome of each event chosen by the
// test, and its schedule requests recorded ("asap" is -1).
class CArchiverTaskProbe : public CArchiverTask
{
public:
    using CArchiverTask::CArchiverTask;

    void schedule(quint64 delayMs) override
    {
        // The cast maps the largest quint64 to -1, which keeps the expected lists readable as
        // signed numbers. The base call still follows, so the task's own scheduling state changes
        // as it would without the probe.
        requests << qint64(delayMs);
        CArchiverTask::schedule(delayMs);
    }

    // Does one complete run synchronously. The steps must stay in this order, and the reference
    // returned on entry is held in a local until the function ends, so it outlives exitPerform().
    void performHere()
    {
        // Only the requests start afresh, so a test sees those of the latest run. The event lists
        // keep growing over several runs, and later runs are read by index from where the earlier
        // one stopped.
        requests.clear();
        prepareTask();
        const QSharedPointer<CTaskReference> reference = enterPerform();
        performTask();
        exitPerform();
    }

    QList<qint64> requests;
    QList<CEvent> seen;
    std::function<CFSDBOperations::Status(CArchiver &, CEvent &, int)> outcome;
    // The events prepared, and the preparation chosen by the test (else the
    // archiver's own).
    QList<CEvent> prepared;
    // Used in place of the base implementation when set; its return value goes back to the task
    // unchanged.
    std::function<bool(const CEvent &)> preparation;

protected:
    bool stageEvent(CArchiver &archiver, const CEvent &ev) override
    {
        prepared << ev;
        return preparation ? preparation(ev) : CArchiverTask::stageEvent(archiver, ev);
    }

    CFSDBOperations::Status processEvent(CArchiver &archiver, CEvent &ev) override
    {
        // The event is recorded before the outcome runs, so the size passed on counts from 1 and
        // includes the current event: n == 4 means the fourth event this probe has received. The
        // base implementation is not called, and without a scripted outcome each event succeeds.
        seen << ev;
        return outcome ? outcome(archiver, ev, seen.size()) : CFSDBOperations::Success;
    }
};

// Reads the forced flag of a created or modified event. Any type other than created is read as
// modified, so callers must not pass a deletion.
bool archiverTaskForced(const CEvent &event)
{
    CEvent copy(event);
    return copy.getEventType() == CEventType::ET_FS_FileCreated ? copy.m_FSFileCreatedEvent.isForced()
                                                                : copy.m_FSFileModifiedEvent.isForced();
}

} // namespace

// Qt Test calls init() and cleanup() around each test function and around each row of its data
// table, so no rows, space state or clock time carry over from one case to the next.
class TestArchiverTask : public QObject
{
    Q_OBJECT

private:
    // These depend on one another in the order declared: the clock comes first and the space last.
    // cleanup() releases them in reverse.
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;

    quint32 spaceID() const { return m_Space->getSpaceID(); }
    qint64 now() const { return CClock::instance()->currentMSecsSinceEpoch(); }
    int rows() const { return CDBFixture::count("tbl_eventfs"); }

    // A file-change row; its ID.
    quint32 addRow(CEventType::EventType type, const QString &name, qint64 modifiedMs = 0)
    {
        CEvent event(type);
        event.m_Header.initHeader(spaceID());
        if (type == CEventType::ET_FS_FileCreated) {
            event.m_FSFileCreatedEvent.setPath(QStringLiteral("/"));
            event.m_FSFileCreatedEvent.setName(name);
            event.m_FSFileCreatedEvent.setModifiedTime(QDateTime::fromMSecsSinceEpoch(modifiedMs ? modifiedMs : now(), Qt::UTC));
        } else if (type == CEventType::ET_FS_FileModified) {
            event.m_FSFileModifiedEvent.setPath(QStringLiteral("/"));
            event.m_FSFileModifiedEvent.setName(name);
            event.m_FSFileModifiedEvent.setModifiedTime(QDateTime::fromMSecsSinceEpoch(modifiedMs ? modifiedMs : now(), Qt::UTC));
        } else if (type == CEventType::ET_FS_FileDeleted) {
            event.m_FSFileDeletedEvent.setPath(QStringLiteral("/"));
            event.m_FSFileDeletedEvent.setName(name);
        }
        QByteArray md5;
        // Serializing also fills in md5, so it has to happen before the row is added.
        const QByteArray bytes = event.storeForDB(md5);
        return m_Fixture->db().addEventFs(spaceID(), md5, bytes);
    }

    // IDs of the rows still waiting, oldest first, so they can be compared directly with a tail of
    // the IDs collected while adding.
    QList<quint32> rowIDs() const
    {
        QList<quint32> ids;
        CDBQuery query = CDBAPI().getAllEventFsAsc(m_Space->getSpaceID(), 0);
        while (query.next())
            ids << query.valueAsUInt(QStringLiteral("ID"), nullptr, true);
        return ids;
    }

private slots:
    void init()
    {
        m_Clock.reset(new CFakeClock);
        m_Tasks.reset(new CScopedTaskManager(true));
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Archive"));
        QVERIFY(m_Space);
        // The settings from here on bring the space into a state where the archiver may run; the
        // final check confirms it. If it fails, Qt Test skips the test function, so a space that
        // cannot run is not mistaken for a task that did nothing.
        m_Space->setEnabled(true);
        m_Space->setIsReadOnlySpace(false, false);
        m_Space->setInitialScanned(true);
        CSpaceTestAccess::data(*m_Space).m_ServerStatistics.setSetTime(1);
        QVERIFY(m_Space->isArchiverRunnable());
    }

    void cleanup()
    {
        // forcing() changes this setting, so it is put back after each test to stop one data row
        // from influencing the next.
        CKernel::sSettings()->setSetting(CSetting::OPEN_FILE_VERSIONING_DELAY, "15");
        // The space pointer goes before the fixture that created it, and the clock goes last
        // because the other objects may still ask for the time while they are torn down.
        m_Space.reset();
        m_Fixture.reset();
        m_Tasks.reset();
        m_Clock.reset();
    }

    void identity()
    {
        CArchiverTask task(spaceID());
        QCOMPARE(int(task.getTaskType()), 1);
        QCOMPARE(task.getTaskName(), QStringLiteral("CArchiverTask-%1").arg(spaceID()));
        QCOMPARE(task.getDescription(), QStringLiteral("Archiving"));
        QCOMPARE(task.getExpiry(), qint64(10000));
        // A new task assumes there may be delayed files until a first run has looked for them.
        QVERIFY(task.hasDelayedVersions());
    }

    void initializeDropsTheSpacesRows()
    {
        addRow(CEventType::ET_FS_FileCreated, QStringLiteral("a.txt"));
        QSharedPointer<CSpace> other = m_Fixture->addSpace(QStringLiteral("Other"));
        QVERIFY(other);
        CEvent event(CEventType::ET_FS_FileDeleted);
        event.m_Header.initHeader(other->getSpaceID());
        event.m_FSFileDeletedEvent.setPath(QStringLiteral("/"));
        event.m_FSFileDeletedEvent.setName(QStringLiteral("o.txt"));
        QByteArray md5;
        const QByteArray bytes = event.storeForDB(md5);
        QVERIFY(m_Fixture->db().addEventFs(other->getSpaceID(), md5, bytes));
        CArchiverTask task(spaceID());
        QVERIFY(task.initialize());
        // Two rows were stored, one for each space. The one left belongs to the other space, as
        // initializing removes rows by space ID.
        QCOMPARE(rows(), 1);
        // Capturing starts only now, so the list holds nothing from the valid task. The expected
        // text is the asserted expression itself and must follow any change to it.
        CLogCapture log;
        CArchiverTask none(0);
        QVERIFY(!none.initialize());
        QCOMPARE(log.assertConditions(), QStringList{QStringLiteral("(m_SpaceID != 0)")});
    }

    void idleRunDoesNothingAndComesBackLater()
    {
        CArchiverTaskProbe task(spaceID());
        // The first run looks for delayed files, finds none.
        task.performHere();
        QVERIFY(!task.hasDelayedVersions());
        QCOMPARE(task.requests, QList<qint64>{30000});

        // State left by earlier trouble: even a run without events has to clear both the rescan
        // error and the request to force local changes.
        m_Space->setRescanError(CRescanErrorInfo(CPath("/x"), QByteArray("h"), CRescanErrorInfo::FileExists, &task));
        m_Space->setForceLocalChanges(true, true);
        task.performHere();
        QVERIFY(task.seen.isEmpty());
        // With no delayed files left to look for, the idle interval grows from 30 seconds to 2
        // minutes.
        QCOMPARE(task.requests, QList<qint64>{120000});
        QVERIFY(!m_Space->hasAnyRescanError());
        QVERIFY(!m_Space->forceLocalChanges());
    }

    void forcing_data()
    {
        QTest::addColumn<QString>("delay");
        QTest::addColumn<bool>("forceFlag");
        QTest::addColumn<int>("ageMinutes");
        QTest::addColumn<bool>("forced");
        // A file is forced once its age reaches the delay in minutes, the limit included: with 15,
        // an age of 14 is too young and 15 is enough. A delay of 0 forces at any age, and -1 turns
        // forcing by age off, leaving only the space's force flag.
        QTest::newRow("delay 0") << "0" << false << 14 << true;
        QTest::newRow("delay 15, 14 minutes old") << "15" << false << 14 << false;
        QTest::newRow("delay 15, 15 minutes old") << "15" << false << 15 << true;
        QTest::newRow("delay -1, 15 minutes old") << "-1" << false << 15 << false;
        QTest::newRow("delay -1, force flag") << "-1" << true << 14 << true;
    }

    void forcing()
    {
        QFETCH(QString, delay);
        QFETCH(bool, forceFlag);
        QFETCH(int, ageMinutes);
        QFETCH(bool, forced);
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::OPEN_FILE_VERSIONING_DELAY, delay));
        if (forceFlag)
            m_Space->setForceLocalChanges(true, true);
        // Minutes to milliseconds: an age of 15 gives 900000 ms. The limit case is exact because
        // the fake clock does not move between this line and the run.
        const qint64 modified = now() - qint64(ageMinutes) * 60000;
        addRow(CEventType::ET_FS_FileCreated, QStringLiteral("c.txt"), modified);
        addRow(CEventType::ET_FS_FileModified, QStringLiteral("m.txt"), modified);
        addRow(CEventType::ET_FS_FileDeleted, QStringLiteral("d.txt"));
        CArchiverTaskProbe task(spaceID());
        task.performHere();
        QCOMPARE(task.seen.size(), 3);
        QCOMPARE(archiverTaskForced(task.seen.at(0)), forced);
        QCOMPARE(archiverTaskForced(task.seen.at(1)), forced);
        // Deletions have no forced flag to compare, so only the type is checked; the row is
        // consumed like the others.
        QCOMPARE(int(task.seen.at(2).getEventType()), int(CEventType::ET_FS_FileDeleted));
        QCOMPARE(int(task.seen.at(0).m_Header.getEventOrigin()), int(CEventType::EO_Internal));
        QCOMPARE(rows(), 0);
    }

    void batchStopsAtTheFirstFailure_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("Error") << int(CFSDBOperations::Error);
        QTest::newRow("Abort") << int(CFSDBOperations::Abort);
        QTest::newRow("WaitForDownload") << int(CFSDBOperations::WaitForDownload);
    }

    void batchStopsAtTheFirstFailure()
    {
        QFETCH(int, status);
        QList<quint32> ids;
        for (int i = 0; i < 6; ++i)
            ids << addRow(CEventType::ET_FS_FileCreated, QStringLiteral("f%1.txt").arg(i));
        CArchiverTaskProbe task(spaceID());
        task.outcome = [&](CArchiver &, CEvent &, int n) {
            // The first three events succeed and the fourth fails.
            return n == 4 ? CFSDBOperations::Status(status) : CFSDBOperations::Success;
        };
        task.performHere();
        QCOMPARE(task.seen.size(), 4);
        QCOMPARE(task.seen.at(0).m_Header.getEventID(), ids.at(0));
        // Rows of finished events are gone, while the failed one and those behind it stay in
        // order: of six IDs, the last three remain. The failed event is therefore the first one
        // the next run meets.
        QCOMPARE(rowIDs(), ids.mid(3));
        // After a failure the task waits 30 seconds instead of retrying at once, although rows are
        // left.
        QCOMPARE(task.requests, QList<qint64>{30000});
    }

    void rescanDropsEveryRow()
    {
        for (int i = 0; i < 6; ++i)
            addRow(CEventType::ET_FS_FileCreated, QStringLiteral("r%1.txt").arg(i));
        CArchiverTaskProbe task(spaceID());
        task.outcome = [&](CArchiver &, CEvent &, int n) {
            return n == 3 ? CFSDBOperations::Rescan : CFSDBOperations::Success;
        };
        task.performHere();
        QCOMPARE(task.seen.size(), 3);
        // Unlike the other failures, a rescan also discards the rows not yet processed: three
        // events were seen, yet all six rows are gone.
        QCOMPARE(rows(), 0);
        QCOMPARE(task.requests, QList<qint64>{30000});
    }

    void delayedRowIsDeletedAndTracked()
    {
        addRow(CEventType::ET_FS_FileModified, QStringLiteral("open.txt"));
        addRow(CEventType::ET_FS_FileCreated, QStringLiteral("next.txt"));
        CArchiverTaskProbe task(spaceID());
        task.outcome = [&](CArchiver &, CEvent &, int n) {
            // A delay does not end the batch. The first event's row is deleted all the same, and
            // the second event is processed in the same run.
            return n == 1 ? CFSDBOperations::Delay : CFSDBOperations::Success;
        };
        const qint64 start = now();
        task.performHere();
        QCOMPARE(rows(), 0);
        QCOMPARE(task.seen.size(), 2);
        // The equality holds because the fake clock stands still during the run.
        QCOMPARE(task.getLastDelayedPass(), start);
        QCOMPARE(task.requests, QList<qint64>{0});
    }

    void undecodableAndForeignRowsGoUnprocessed()
    {
        // Three rows go in: bytes that cannot be decoded, a valid event of a type the archiver
        // does not handle, and a normal one. The first two must be removed without reaching
        // processEvent(), or they would block the queue.
        QVERIFY(m_Fixture->db().addEventFs(spaceID(), QByteArray("junk"), QByteArray("not an event")));
        CEvent foreign(CEventType::ET_CreateFileVersion);
        foreign.m_Header.initHeader(spaceID());
        QByteArray md5;
        const QByteArray bytes = foreign.storeForDB(md5);
        QVERIFY(m_Fixture->db().addEventFs(spaceID(), md5, bytes));
        addRow(CEventType::ET_FS_FileCreated, QStringLiteral("ok.txt"));
        CArchiverTaskProbe task(spaceID());
        CLogCapture log;
        task.performHere();
        QCOMPARE(task.seen.size(), 1);
        QCOMPARE(rows(), 0);
        // Checks for one entry instead of the whole list, which leaves room for other conditions
        // logged in the same run.
        QVERIFY(log.assertConditions().contains(QStringLiteral("ev.isLocalEventType(ev.getEventType())")));
    }

    void budgetAppliesOnlyWithoutWaitingWork_data()
    {
        QTest::addColumn<bool>("apiEventQueued");
        QTest::addColumn<bool>("snapshotRequested");
        QTest::newRow("nothing waiting") << false << false;
        QTest::newRow("an API event queued") << true << false;
        QTest::newRow("a snapshot waiting") << false << true;
    }

    void budgetAppliesOnlyWithoutWaitingWork()
    {
        QFETCH(bool, apiEventQueued);
        QFETCH(bool, snapshotRequested);
        for (int i = 0; i < 3; ++i)
            addRow(CEventType::ET_FS_FileCreated, QStringLiteral("b%1.txt").arg(i));
        if (apiEventQueued) {
            QList<CGuiEvent> action {CGuiEvent(spaceID(),
                EventTestUtil::guiEvent(CEventType::ET_MoveFile, "ARCHIVERTASKGROUP", 1))};
            // The action must really be queued, otherwise this case would silently repeat the one
            // with nothing waiting.
            QCOMPARE(m_Space->getGuiEventManager()->add(action).size(), 1);
            QVERIFY(m_Space->getGuiEventManager()->hasNext(CGuiEventManager::PS_Queued));
        }
        if (snapshotRequested) {
            m_Space->setSnapshotRequested(true);
            QVERIFY(m_Space->isSnapshotRequested());
            // A requested snapshot must not stop the archiver from running, or no event would be
            // seen at all.
            QVERIFY(m_Space->isArchiverRunnable());
        }
        CArchiverTaskProbe task(spaceID());
        task.outcome = [&](CArchiver &, CEvent &, int) {
            // One event alone outlasts the 10000 ms budget. When the budget applies, the run ends
            // after the first of three events and leaves two rows; when other work is waiting, it
            // carries on through all three.
            m_Clock->advance(10001);
            return CFSDBOperations::Success;
        };
        task.performHere();
        const bool budgetApplies = !apiEventQueued && !snapshotRequested;
        QCOMPARE(task.seen.size(), budgetApplies ? 1 : 3);
        QCOMPARE(rows(), budgetApplies ? 2 : 0);
        // An expired run that holds no cache reservation comes back at once
        // for the rest.
        QCOMPARE(task.requests, QList<qint64>{0});
    }

    void eventsPreparedAreRecordedAfterTheBudgetRanOut()
    {
        // Preparing each event takes 4 s of the run's 10 s budget: the group
        // ends before the fourth event, and the three prepared are recorded,
        // although their preparation used up the budget.
        QList<quint32> ids;
        for (int i = 0; i < 5; ++i)
            ids << addRow(CEventType::ET_FS_FileModified, QStringLiteral("p%1.txt").arg(i));
        CArchiverTaskProbe task(spaceID());
        task.preparation = [&](const CEvent &) {
            m_Clock->advance(4000);
            // Returning false does not drop the event: each event prepared this way still reaches
            // processEvent(), as the counts below show.
            return false;
        };
        task.performHere();
        QCOMPARE(task.prepared.size(), 3);
        QCOMPARE(task.seen.size(), 3);
        QCOMPARE(rowIDs(), ids.mid(3));
        QCOMPARE(task.requests, QList<qint64>{0});

        // The next run begins with the first event left unprepared.
        task.performHere();
        // Both lists span the two runs, so index 3 is the first event of the second one. That run
        // prepares two events in 8 s, which fits the budget, and empties the table.
        QCOMPARE(task.prepared.size(), 5);
        QCOMPARE(task.prepared.at(3).m_Header.getEventID(), ids.at(3));
        QCOMPARE(task.seen.size(), 5);
        QCOMPARE(task.seen.at(3).m_Header.getEventID(), ids.at(3));
        QCOMPARE(rows(), 0);
    }

    void vanishedDelayedFileIsNoLongerCounted_data()
    {
        QTest::addColumn<int>("heldOutcome");
        QTest::addColumn<int>("count");
        QTest::newRow("the other file still delayed") << int(CFSDBOperations::Delay) << 1;
        QTest::newRow("the other file archived") << int(CFSDBOperations::Success) << 0;
    }

    void vanishedDelayedFileIsNoLongerCounted()
    {
        QFETCH(int, heldOutcome);
        QFETCH(int, count);
        CDBFixture &db = m_Fixture->db();
        const QVariantMap noContent {{"ResourceID", QByteArray("")}};
        const quint32 held = db.addFile(spaceID(), QStringLiteral("/"), QStringLiteral("held.txt"));
        QVERIFY(held && db.addVersion(spaceID(), held, 1, noContent));
        const quint32 gone = db.addFile(spaceID(), QStringLiteral("/"), QStringLiteral("gone.txt"));
        QVERIFY(gone && db.addVersion(spaceID(), gone, 1, noContent));
        // Only held.txt gets a file on disk; gone.txt exists just in the database and so counts as
        // vanished.
        QFile file(QDir(m_Space->getSpaceRoot().absolutePathAndName()).filePath(QStringLiteral("held.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("content") == 7);
        file.close();
        // Set before the spy is attached, so the spy sees only the change made by the run.
        m_Space->setDelayedVersionsCount(2);

        QSignalSpy counted(m_Space.data(), &CSpace::delayedVersionCountChanged);
        CArchiverTaskProbe task(spaceID());
        task.outcome = [&](CArchiver &, CEvent &, int) { return CFSDBOperations::Status(heldOutcome); };
        task.performHere();
        // Only the file on disk went to the archiver.
        QCOMPARE(task.seen.size(), 1);
        // No event row was stored, so this event was produced by the task itself while looking for
        // delayed files.
        QCOMPARE(int(task.seen.first().getEventType()), int(CEventType::ET_FS_FileModified));
        QCOMPARE(CEvent(task.seen.first()).m_FSFileModifiedEvent.getName(), QStringLiteral("held.txt"));
        QCOMPARE(m_Space->getDelayedVersionsCount(), quint32(count));
        // The count drops from 2 to 1 or to 0 with a single signal, even when both files leave it
        // in the same run.
        QCOMPARE(counted.count(), 1);
        QCOMPARE(counted.first().at(0).toUInt(), spaceID());
        QCOMPARE(counted.first().at(1).toUInt(), quint32(count));
        QCOMPARE(task.hasDelayedVersions(), count != 0);
        QCOMPARE(task.getLastDelayedPass(), now());
    }

    void followUpTasksAreScheduled()
    {
        addRow(CEventType::ET_FS_FileCreated, QStringLiteral("new.txt"));
        CArchiverTaskProbe task(spaceID());
        // The scripted outcome sets the flags on the archiver that the task reads after the batch
        // to decide which other tasks to start.
        task.outcome = [&](CArchiver &archiver, CEvent &, int) {
            archiver.m_EventsSent = true;
            archiver.m_ScheduleReadConfirmation = true;
            return CFSDBOperations::Success;
        };
        task.performHere();
        CTask *builder = CSpaceTestAccess::task(*m_Space, CTask::TaskMessageBuilder);
        // The builder must have been given a schedule as well as exist.
        QVERIFY(builder && !builder->getCurrentScheduleInfo().isNull());
        CTask *confirmation = CSpaceTestAccess::task(*m_Space, CTask::TaskReadConfirmation);
        QVERIFY(confirmation);
        QCOMPARE(task.requests, QList<qint64>{0});
    }
};

// The test class is declared in a source file, so its moc output has to be included after it for
// the Q_OBJECT code to be compiled.
KM_TEST_MAIN(TestArchiverTask)
#include "tst_archivertask.moc"

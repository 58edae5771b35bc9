/*
 * Tests the automatic trash work of a Space: deleting trash past its expiry, moving files past the
 * retention period to the trash, and announcing the end of the work to other devices. A fake clock
 * fixes the time, so ages are exact. Most cases write the settings straight into the loaded Space,
 * call one step of the synchronizer and check its status, its `more` answer, the rows and the
 * queued outgoing events. The last case goes through the synchronizer task instead, which has to
 * be inside a perform while it works.
 */
#include <QtTest>

#include <memory>

#include "core/KMPv3TaskSynchronization.h"
#include "core/SoftLocks.h"
#include "core/Space.h"
#include "core/SpacePrivate.h"
#include "db/DBFile.h"
#include "db/DBQuery.h"
#include "events/Event.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/MemberEventTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "sync/Synchronizer.h"
#include "sync/SynchronizerTask.h"
#include "support/TestMain.h"

namespace {

// 2030-09-15 10:00 UTC.
const qint64 s_AutoTrashNow = 1915696800000;
// 24 * 60 * 60 * 1000 milliseconds.
const qint64 s_AutoTrashDayMs = 86400000;

// The synchronizer task of the Space, run on the test's thread.
class CAutoTrashTask : public CSynchronizerTask
{
public:
    using CSynchronizerTask::CSynchronizerTask;

    void schedule(quint64 delayMs) override
    {
        requests << qint64(delayMs);
        CSynchronizerTask::schedule(delayMs);
    }

    // Puts the work between enterPerform() and exitPerform(), as in a scheduled run, but at once
    // and on the calling thread; lambdas may therefore capture locals by reference. The task
    // reference is kept in a local so that it lives until the perform has ended.
    void inPerform(const std::function<void()> &work)
    {
        prepareTask();
        const QSharedPointer<CTaskReference> reference = enterPerform();
        work();
        exitPerform();
    }

    QList<qint64> requests;
};

// Reads the outgoing events again at each call and counts those of one type over the whole test. A
// step's own share is thus the difference between two counts.
int autoTrashEventsOut(quint32 spaceID, CEventType::EventType type)
{
    int count = 0;
    for (const CEvent &ev : MemberEventTestUtil::eventsOut(spaceID))
        count += ev.getEventType() == type ? 1 : 0;
    return count;
}

} // namespace

class TestAutoTrash : public QObject
{
    Q_OBJECT

    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    std::unique_ptr<CSpaceTreeBuilder> m_Tree;
    std::unique_ptr<CProbeSpaceTask> m_Task;
    std::unique_ptr<CSynchronizer> m_Synchronizer;

    quint32 spaceID() const { return m_Space->getSpaceID(); }

    // Also replaces the Space that init() made, when a case needs other options. The synchronizer
    // holds raw pointers to the Space and the task, so it goes first, and only then is m_Space
    // exchanged. Settings made on the former Space do not carry over.
    void useSpace(const CSpaceFixture::SpaceOptions &options)
    {
        m_Synchronizer.reset();
        m_Task.reset();
        m_Tree.reset();
        m_Space = m_Fixture->addSpace(options);
        QVERIFY(m_Space);
        m_Space->setEnabled(true);
        m_Tree.reset(new CSpaceTreeBuilder(m_Fixture->db(), spaceID(), m_Space->getSpaceRoot()));
        m_Task.reset(new CProbeSpaceTask(CTask::TaskSynchronizer, spaceID(), QStringLiteral("CSyncProbe")));
        m_Task->setRunnable(true);
        m_Synchronizer.reset(new CSynchronizer(m_Space.data(), m_Task.get()));
    }

    // The local user as an ordinary member with these rights.
    void useRights(quint32 rights)
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Rights");
        options.localRights = rights;
        useSpace(options);
        // Has to follow useSpace(), which creates the Space this is written to. Without it the
        // local user could count as the owner instead of an ordinary member.
        CSpaceTestAccess::data(*m_Space).m_SpaceOwner = 0;
    }

    // A trashed file, trashed `daysAgo` days before now.
    quint32 trashedFile(const QString &path, qint64 daysAgo)
    {
        CSpaceTreeBuilder::Options o;
        o.extraFlags = CDBFileFlag::Trashed;
        // Trashed content no longer lies in the Space folder, so the row is made without a file on
        // disk.
        o.inFS = false;
        // The column takes milliseconds since the epoch as a double, which holds such values
        // exactly. For 8 days ago that is 1915696800000 - 8 * 86400000 = 1915005600000.
        o.fileColumns.insert(QStringLiteral("TrashTime"), double(s_AutoTrashNow - daysAgo * s_AutoTrashDayMs));
        o.fileColumns.insert(QStringLiteral("TrasherID"), m_Space->getLocalDeviceID());
        return m_Tree->file(path, "trashed content", o);
    }

private slots:
    // The clock is set before the fixture and removed after it, so everything the fixture does
    // falls into the fake time.
    void init()
    {
        resetTaskGates();
        m_Clock.reset(new CFakeClock(s_AutoTrashNow));
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Trash");
        useSpace(options);
    }

    void cleanup()
    {
        m_Synchronizer.reset();
        m_Task.reset();
        m_Tree.reset();
        m_Space.clear();
        m_Fixture.reset();
        m_Clock.reset();
    }

    // Without the right the work is not this device's: nothing happens and
    // the step still succeeds.
    void withoutTheRightNothingHappens_data()
    {
        // The one column picks both the right that is taken away and the step that is called, so
        // each step meets just the lack of its own right.
        QTest::addColumn<bool>("cleanUp");
        QTest::newRow("clean-up without final deletion") << true;
        QTest::newRow("file trashing without change") << false;
    }

    void withoutTheRightNothingHappens()
    {
        QFETCH(bool, cleanUp);
        const quint32 all = 0x7FF;
        useRights(cleanUp ? all & ~quint32(CRightMap::eFileDeleteFinally) : all & ~quint32(CRightMap::eFileChange));
        // Both kinds of work are made due: trash 30 days old against an expiry of 7, and a
        // document of January 2001 against the retention period. Only the missing right can then
        // explain that nothing happens.
        CSpaceTestAccess::data(*m_Space).m_TrashExpiry = 7;
        CSpaceTestAccess::data(*m_Space).m_DataRetentionPeriod = 12;
        const quint32 trashed = trashedFile(QStringLiteral("/old.txt"), 30);
        CSpaceTreeBuilder::Options expired;
        expired.inFS = false;
        expired.fileColumns.insert(QStringLiteral("DocumentYear"), 2001);
        expired.fileColumns.insert(QStringLiteral("DocumentMonth"), 1);
        const quint32 file = m_Tree->file(QStringLiteral("/expired.txt"), "old", expired);
        QVERIFY(trashed && file);
        // Preset to true, so the step has to clear it itself; left as it was, the caller would
        // take it for work still to do.
        bool more = true;
        const bool ok = cleanUp ? m_Synchronizer->processAutomaticTrashCleanup(more)
                                : m_Synchronizer->processAutomaticFileTrashing(more);
        QVERIFY(ok);
        QVERIFY(!more);
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventout")), 0);
        bool found = false;
        QVERIFY(!CDBFile::getEntryByID(file, &found).isTrashed());
        // Flag 128 on a version is the mark that the clean-up leaves, as the next case shows.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_version"), QStringLiteral("(Flags & 128) != 0")), 0);
    }

    // Trash older than the expiry goes; younger trash stays.
    void cleanUpDeletesOldTrash()
    {
        // The two files lie one day on either side of the limit: 8 days is past an expiry of 7, 6
        // days is not.
        CSpaceTestAccess::data(*m_Space).m_TrashExpiry = 7;
        const quint32 old = trashedFile(QStringLiteral("/old.txt"), 8);
        const quint32 young = trashedFile(QStringLiteral("/young.txt"), 6);
        QVERIFY(old && young);
        bool more = false;
        QVERIFY(m_Synchronizer->processAutomaticTrashCleanup(more));
        // Deleting something is enough for `more`, even though no old trash is left by now. The
        // caller learns that it is done from a further call that finds nothing.
        QVERIFY(more);
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        // The version row of deleted trash is still there after the call and only carries the
        // mark, so the result is read from the flag and not from a missing row.
        const auto marked = [](quint32 fileID) {
            return CDBFixture::count(QStringLiteral("tbl_version"),
                QStringLiteral("FileID = %1 AND (Flags & 128) != 0").arg(fileID));
        };
        QCOMPARE(marked(old), 1);
        QCOMPARE(marked(young), 0);
        QCOMPARE(autoTrashEventsOut(spaceID(), CEventType::ET_DeleteFileVersion), 1);
        // Young trash is no work left: the next call reports none, so the
        // task can finish its run.
        QVERIFY(m_Synchronizer->processAutomaticTrashCleanup(more));
        QVERIFY(!more);
        QCOMPARE(autoTrashEventsOut(spaceID(), CEventType::ET_DeleteFileVersion), 1);
        QCOMPARE(marked(young), 0);
        bool ok = false;
        QVERIFY(CDBFile::getEntryByID(young, &ok).isTrashed());
    }

    // At most 1000 files per call; the rest in the next.
    void fileTrashingInBatches()
    {
        CSpaceTestAccess::data(*m_Space).m_DataRetentionPeriod = 12;
        CSpaceTreeBuilder::Options expired;
        expired.fileColumns.insert(QStringLiteral("DocumentYear"), 2001);
        expired.fileColumns.insert(QStringLiteral("DocumentMonth"), 3);
        // 1001 files, one more than a batch takes. The names are padded to four digits, f0000 to
        // f1000, and made in that order, so f1000 is the one left over by the first call.
        for (int i = 0; i < 1001; ++i)
            QVERIFY(m_Tree->file(QStringLiteral("/archive/f%1.txt").arg(i, 4, 10, QLatin1Char('0')), "old", expired));
        CSpaceTreeBuilder::Options recent;
        // The month the fake clock stands in, so this file cannot have outlived the retention
        // period; it must stay through all three calls.
        recent.fileColumns.insert(QStringLiteral("DocumentYear"), 2030);
        recent.fileColumns.insert(QStringLiteral("DocumentMonth"), 9);
        const quint32 current = m_Tree->file(QStringLiteral("/archive/current.txt"), "new", recent);
        QVERIFY(current);
        const QString trashedWhere = QStringLiteral("(Flags & 2) != 0 AND (Flags & 1) = 0");

        bool more = false;
        QVERIFY(m_Synchronizer->processAutomaticFileTrashing(more));
        QVERIFY(more);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_file"), trashedWhere), 1000);
        QCOMPARE(autoTrashEventsOut(spaceID(), CEventType::ET_MoveFile), 1000);
        // The trashed files left the Space folder; the first is the oldest row.
        QVERIFY(!QFile::exists(m_Tree->diskPath(QStringLiteral("/archive/f0000.txt")).absolutePathAndName()));
        QVERIFY(QFile::exists(m_Tree->diskPath(QStringLiteral("/archive/f1000.txt")).absolutePathAndName()));
        bool ok = false;
        const CDBFile first = CDBFile::getEntryByID(m_Tree->fileID(QStringLiteral("/archive/f0000.txt")), &ok);
        QVERIFY(first.isTrashed());
        QCOMPARE(first.getTrasherID(), m_Space->getLocalDeviceID());
        // The trash time comes from the fake clock, which stands still, so it can be compared
        // exactly.
        QCOMPARE(first.getTrashTime().toMSecsSinceEpoch(), s_AutoTrashNow);

        QVERIFY(m_Synchronizer->processAutomaticFileTrashing(more));
        // True although this call moved the very last file: as in the clean-up, `more` tells that
        // something was done. Only the third call, which finds nothing, answers false, so a run
        // takes one call more than there are batches.
        QVERIFY(more);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_file"), trashedWhere), 1001);
        QVERIFY(!QFile::exists(m_Tree->diskPath(QStringLiteral("/archive/f1000.txt")).absolutePathAndName()));
        QVERIFY(!CDBFile::getEntryByID(current, &ok).isTrashed());

        QVERIFY(m_Synchronizer->processAutomaticFileTrashing(more));
        QVERIFY(!more);
        QCOMPARE(autoTrashEventsOut(spaceID(), CEventType::ET_MoveFile), 1001);
    }

    void taskSynchronizationEvent_data()
    {
        QTest::addColumn<QString>("serverVersion");
        QTest::addColumn<bool>("queued");
        // The two versions on either side of the limit: 3.7.4 is the last that is refused, 3.7.5
        // the first that gets the event.
        QTest::newRow("3.7.4") << QStringLiteral("3.7.4") << false;
        QTest::newRow("3.7.5") << QStringLiteral("3.7.5") << true;
    }

    void taskSynchronizationEvent()
    {
        QFETCH(QString, serverVersion);
        QFETCH(bool, queued);
        // The server version is part of the options a Space is created with, so the Space from
        // init() is replaced.
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Server ") + serverVersion;
        options.hostServerVersion = serverVersion;
        useSpace(options);
        CSoftLock lock;
        lock.setType(CSoftLock::TaskLock);
        // The lock's meta ID is what the event carries as its remote lock ID, checked below.
        lock.setMetaID(4711);
        CLogCapture log;
        QCOMPARE(m_Synchronizer->createTaskSynchronizationEvent(CKMPv3TaskSynchronization::SpaceTrashTask, lock), queued);
        QCOMPARE(m_Synchronizer->m_Status, queued ? CFSDBOperations::Success : CFSDBOperations::Error);
        // Checked both ways: the condition must fail for the old server and must not show up for
        // the new one.
        QCOMPARE(log.assertConditions().contains(QStringLiteral("m_Space->isServer375orLater()")), !queued);
        const QList<CEvent> out = MemberEventTestUtil::eventsOut(spaceID());
        QCOMPARE(out.size(), queued ? 1 : 0);
        if (queued) {
            CEvent ev = out.first();
            // Compared as a plain number and not by its enumerator, so a changed numbering of the
            // event types shows here.
            QCOMPARE(int(ev.getEventType()), 10007);
            QCOMPARE(ev.m_TaskSynchronizationEvent.getTaskLockID(), QStringLiteral("SpaceTrashTask"));
            QCOMPARE(qint64(ev.m_TaskSynchronizationEvent.getTaskLockRemoteID()), qint64(4711));
            QVERIFY(!ev.m_Header.getEventGroupGlobalID().isEmpty());
        }
    }

    // A run with the own confirmed lock and work in progress finishes the
    // work: the clean-up runs, the end is announced and the run recorded.
    void endToEndThroughTheTask()
    {
        const QString taskName = CKMPv3TaskSynchronization::SpaceTrashTask;
        // The ID is derived from the lock type and the task name, and addresses the lock that
        // setTaskLock() has just made.
        const QString lockID = CSoftLocks::softLockID(CSoftLock::TaskLock, taskName.toUtf8());
        QVERIFY(m_Space->setTaskLock(taskName));
        // Makes the lock count as confirmed; one merely set locally has not been granted yet.
        m_Space->setSoftLockSynced(lockID, QDateTime::currentDateTimeUtc());
        CSpaceTestAccess::data(*m_Space).m_TrashExpiry = -7;
        // Starts from 0, so the time found at the end must have been written by the run.
        QVERIFY(m_Space->setLastTrashTaskTime(0));
        // Marks both kinds of work as already begun, so the task carries them on instead of
        // deciding whether to start.
        m_Space->setAutomaticTrashCleanupInProgress(true);
        m_Space->setAutomaticFileTrashingInProgress(true);
        const quint32 old = trashedFile(QStringLiteral("/old.txt"), 30);
        QVERIFY(old);
        // Taken before the runs, to be compared with the ID in the event that announces the end.
        const qint64 remoteID = m_Space->getTaskLock(taskName).getMetaID();

        // The first run deletes the old trash and reports more work.
        CAutoTrashTask task(spaceID());
        bool answer = false;
        task.inPerform([&]() { answer = task.processAutoTrashTask(); });
        QVERIFY(answer);
        QCOMPARE(autoTrashEventsOut(spaceID(), CEventType::ET_DeleteFileVersion), 1);
        // No end is announced yet: the first run deleted something and therefore expects more
        // work.
        QCOMPARE(autoTrashEventsOut(spaceID(), CEventType::ET_TaskSynchronization), 0);

        // The next finds nothing more and announces the end.
        task.inPerform([&]() { answer = task.processAutoTrashTask(); });
        QVERIFY(answer);
        QCOMPARE(autoTrashEventsOut(spaceID(), CEventType::ET_TaskSynchronization), 1);
        for (const CEvent &ev : MemberEventTestUtil::eventsOut(spaceID())) {
            if (ev.getEventType() != CEventType::ET_TaskSynchronization)
                continue;
            CEvent copy(ev);
            QCOMPARE(copy.m_TaskSynchronizationEvent.getTaskLockID(), taskName);
            QCOMPARE(qint64(copy.m_TaskSynchronizationEvent.getTaskLockRemoteID()), qint64(remoteID));
        }
        // Both marks must be cleared together with the announcement, or the next run would carry
        // on with work that is finished.
        QVERIFY(!m_Space->isAutomaticTrashCleanupInProgress());
        QVERIFY(!m_Space->isAutomaticFileTrashingInProgress());
        QCOMPARE(m_Space->getLastTrashTaskTime(), s_AutoTrashNow);
    }
};

KM_TEST_MAIN(TestAutoTrash)
#include "tst_autotrash.moc"

/*
 * Runs the main and the delayed synchronizer task of a Space on the test's own thread and checks
 * what one run leaves behind. A test queues log rows, GUI events or held-back events, installs a
 * status hook that supplies the outcome of each event, and performs the task through a probe that
 * records its schedule requests. It then compares the rows still queued, the synchronized marks in
 * tbl_log, the follow-up tasks and the requested delay. The clock, task manager, fixture and Space
 * are members built anew by init() and taken down in reverse by cleanup(). Refusals by the
 * database are produced with SQLite triggers, which must be created after the rows and locks a
 * test sets up.
 */
#include <QtTest>

#include <memory>

#include "core/Activities.h"
#include "core/KMPv3TaskSynchronization.h"
#include "core/NetworkState.h"
#include "core/RescanErrorInfo.h"
#include "core/SoftLocks.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpacePrivate.h"
#include "core/TaskQueue.h"
#include "kernel/Global.h"
#include "kernel/Log.h"
#include "kernel/Settings.h"
#include "db/DBLog.h"
#include "db/DBQuery.h"
#include "events/Event.h"
#include "support/BlockedProbe.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/DelayedEventTestUtil.h"
#include "support/EventTestUtil.h"
#include "support/FsTestUtil.h"
#include "support/LogCapture.h"
#include "support/MemberEventTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "sync/DelayedEventManager.h"
#include "sync/DelayedSynchronizerTask.h"
#include "sync/GuiEventManager.h"
#include "sync/Synchronizer.h"
#include "sync/SynchronizerTask.h"
#include "support/TestMain.h"

namespace {

// A task of the Space with its schedule requests recorded, run on the
// test's thread as a task thread runs it.
template <class Task>
class CSynchronizerTaskProbe : public Task
{
public:
    using Task::Task;

    // Records the delay before passing it on, so the real scheduling still happens and queues can
    // be inspected as well. The expected lists hold qint64 values, hence the conversion.
    void schedule(quint64 delayMs) override
    {
        requests << qint64(delayMs);
        Task::schedule(delayMs);
    }

    // Performs one full run: prepare, enter, perform, exit. The steps bracket performTask(), so a
    // test that needs another piece of work inside the same bracket uses inPerform() or
    // checkHere() instead.
    void performHere()
    {
        // Each run is judged alone: refusedConfirmationKeepsThePage() performs the same probe
        // twice and expects exactly one request after the second run, too.
        requests.clear();
        this->prepareTask();
        // Held in a local so that the reference lives until the method returns, which is after
        // exitPerform().
        const QSharedPointer<CTaskReference> reference = this->enterPerform();
        this->performTask();
        this->exitPerform();
    }

    // Runs the given work where performTask() would stand, for methods that are to be tested
    // alone, such as processAutoTrashTask(). Unlike performHere() it does not clear the requests,
    // so the tests use a new probe for each call.
    void inPerform(const std::function<void()> &work)
    {
        this->prepareTask();
        const QSharedPointer<CTaskReference> reference = this->enterPerform();
        work();
        this->exitPerform();
    }

    // Asks the task's origin check about one event without queueing it. The answer is stored
    // before exitPerform(), so that the check itself runs inside the bracket.
    bool checkHere(const CEvent &ev)
    {
        this->prepareTask();
        const QSharedPointer<CTaskReference> reference = this->enterPerform();
        const bool accepted = this->checkEvent(ev);
        this->exitPerform();
        return accepted;
    }

    // The requested delays in milliseconds, in call order. Tests compare the whole list, so a
    // one-element expectation also proves that the run asked for its next turn just once.
    QList<qint64> requests;
};

using CSynchronizerTaskMain = CSynchronizerTaskProbe<CSynchronizerTask>;
using CSynchronizerTaskDelayed = CSynchronizerTaskProbe<CDelayedSynchronizerTask>;

// Takes a log event of the given type and then overwrites its origin, which lets the origin tables
// combine a type with an origin that it would not normally have.
CEvent synchronizerTaskEvent(CEventType::EventType type, CEventType::EventOrigin origin)
{
    CEvent event = DelayedEventTestUtil::logEvent(type);
    event.m_Header.setEventOrigin(origin);
    return event;
}

// From now on no outgoing event can be queued.
bool synchronizerTaskRefuseOutgoing()
{
    // RAISE(ABORT) makes the INSERT statement itself fail, so the task meets a real database error
    // and not a simulated one. No test drops this trigger; it goes unneeded once the test's
    // fixture is replaced.
    return CDBQuery::mkQuery(QStringLiteral("CREATE TRIGGER synchronizerTaskRefuseOut BEFORE INSERT ON tbl_eventout "
                                            "BEGIN SELECT RAISE(ABORT, 'refused'); END"))
        .execute();
}

} // namespace

// Qt Test calls init() and cleanup() around each test function and around each row of its data
// table, so rows do not see each other's queue, entries or triggers. A slot ending in _data fills
// the table for the slot of the same name, which reads it with QFETCH; column names and types must
// match in both.
class TestSynchronizerTask : public QObject
{
    Q_OBJECT

    std::unique_ptr<CFakeClock> m_Clock;
    // Supplies the queues the tests look into. It is created before the fixture and released after
    // it, so it is there for as long as the Space and its tasks are.
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    // The sync state found by init(). CNetworkState is a shared instance that outlives the test,
    // so cleanup() has to put the old value back.
    CNetworkState::ESyncState m_PreviousSyncState = CNetworkState::SS_On;

    // Needs m_Space to be set. killedWhileConfirmingThePage() releases the Space early and
    // therefore works with an ID of its own until the Space is opened again.
    quint32 spaceID() const { return m_Space->getSpaceID(); }

    // A log row of a new folder by the Space's own device (no sender check).
    unsigned int queueFolder(const QString &name)
    {
        CEvent ev = DelayedEventTestUtil::createDirectory(QStringLiteral("/"), name);
        // The sender is the local device. Unlike queueOwnWithEntry() this sets no log ID, so use
        // it where the activity entries do not matter.
        ev.setUserGlobalID(m_Space->getLocalDeviceGlobalID().toLatin1());
        return DelayedEventTestUtil::queueIncoming(spaceID(), ev);
    }

    // A log row of a new folder by the Space's own device with its activity
    // entry, as the device wrote it when it made the folder.
    unsigned int queueOwnWithEntry(const QString &name, unsigned int *entryID = nullptr)
    {
        // The entry has to be inserted first, because only then does it have the ID that links the
        // event to it below.
        CDBLog entry;
        entry.setSpaceID(spaceID());
        entry.setType(CDBLogType::LT_FolderAdded);
        entry.setTimestamp(QDateTime(QDate(2024, 5, 10), QTime(8, 0), Qt::UTC));
        // Returns 0 for a failed entry. The callers compare the result with 0, so one check covers
        // both this insert and the queueing of the row.
        if (!entry.insert())
            return 0;
        if (entryID)
            *entryID = entry.getID();
        CEvent ev = DelayedEventTestUtil::createDirectory(QStringLiteral("/"), name);
        ev.setUserGlobalID(m_Space->getLocalDeviceGlobalID().toLatin1());
        // The link between the row and its activity entry: when the row is read back from the log,
        // the task finds the entry to mark by this ID.
        ev.m_Header.setLogID(entry.getID());
        return DelayedEventTestUtil::queueIncoming(spaceID(), ev);
    }

    // Counts the marked entries in the whole table, not just those of one Space. That is exact
    // here because the tests that use it put entries into a single Space.
    static int synchronizedEntries()
    {
        // LF_Synchronized is one bit among the flags, so it is tested with a mask; comparing the
        // whole column would miss entries that carry other flags as well.
        return CDBFixture::count(
            QStringLiteral("tbl_log"), QStringLiteral("(Flags & %1) != 0").arg(int(CDBLogFlags::LF_Synchronized)));
    }

private slots:
    // Builds the surroundings from the outside in: clock, task manager, fixture, Space. cleanup()
    // depends on this order when it releases them backwards.
    void init()
    {
        m_Clock.reset(new CFakeClock);
        m_Tasks.reset(new CScopedTaskManager(true));
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        // Has to be read before the next line overwrites it, or cleanup() would restore SS_On
        // whatever the state was before.
        m_PreviousSyncState = CNetworkState::instance()->getSyncState();
        CNetworkState::instance()->setSyncState(CNetworkState::SS_On);
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Synchronized");
        m_Space = m_Fixture->addSpace(options);
        QVERIFY(m_Space);
        // Every Space that a test adds or reopens is enabled in the same way before a task runs on
        // it.
        m_Space->setEnabled(true);
    }

    // Releases in the reverse order of init(): the test's own reference to the Space first, then
    // the fixture that made it, then the task manager and the clock. Resetting a pointer that is
    // already empty does nothing, so a test that stopped halfway is cleaned up as well.
    void cleanup()
    {
        m_Space.reset();
        m_Fixture.reset();
        m_Tasks.reset();
        m_Clock.reset();
        CNetworkState::instance()->setSyncState(m_PreviousSyncState);
    }

    // Neither log rows nor GUI events are waiting, so the run has nothing to do and asks for one
    // turn after the long idle delay.
    void idleRunWaitsLong()
    {
        CSynchronizerTaskMain task(spaceID());
        task.performHere();
        QCOMPARE(task.requests, QList<qint64>() << qint64(CSynchronizerTask::s_IdleMs));
    }

    // Nothing left to apply: every path this task failed on is cleared,
    // those of other tasks stay.
    void idleRunClearsItsRescanErrors()
    {
        // Two probes of the same class on the same Space: only the task pointer stored in the
        // error tells whose it is. Clearing by Space or by task type would remove the error of the
        // other one as well and fail the test.
        CSynchronizerTaskMain task(spaceID());
        CSynchronizerTaskMain other(spaceID());
        m_Space->setRescanError(
            CRescanErrorInfo(CPath("/A/f"), QByteArray("m1"), CRescanErrorInfo::FileExists, &task));
        m_Space->setRescanError(CRescanErrorInfo(CPath("/B"), QByteArray(), CRescanErrorInfo::NotAFile, &task));
        m_Space->setRescanError(CRescanErrorInfo(CPath("/C"), QByteArray("m3"), CRescanErrorInfo::FileExists, &other));
        QVERIFY(m_Space->hasRescanError(&task));
        task.performHere();
        QVERIFY(!m_Space->hasRescanError(&task));
        // Looks the surviving error up by its own identifier, which shows that it is the original
        // entry that stayed.
        QVERIFY(m_Space->hasRescanError(&other, QByteArray("m3")));
        QCOMPARE(task.requests, QList<qint64>() << qint64(CSynchronizerTask::s_IdleMs));
    }

    // An idle run of a recovering Space hands the local user's own events
    // over once the log reached the recovery point; otherwise it waits long.
    void idleRunOfARecovery_data()
    {
        // The rows that expect a long wait each differ from the first row in one condition only:
        // the mode, the phase, the snapshot or the log position. A failing row therefore names the
        // condition that is no longer checked.
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("phase");
        QTest::addColumn<quint64>("snapshotID");
        QTest::addColumn<QString>("logPosition");
        QTest::addColumn<qint64>("request");
        // Whether the outgoing queue holds at least one row of the Space after the run. The number
        // of events is not fixed by the test.
        QTest::addColumn<bool>("eventsQueued");
        QTest::addColumn<bool>("queueRefused");
        const int pit = int(CSpace::M_PointInTimeRecovery);
        const int recovering = int(CSpace::P_RECOVERING);
        const qint64 idle = CSynchronizerTask::s_IdleMs;
        // The recovery point is set to 3_5 in the test body, so equal positions already count as
        // reached. A request of 0 means that the task wants to go on at once.
        QTest::newRow("recovery point reached") << pit << recovering << quint64(42) << QStringLiteral("3_5") << qint64(0)
                                                << true << false;
        // The position 4_0 lies past 3_5 although 0 is smaller than 5: the part before the
        // underscore decides first. A comparison of the second part alone would wait here.
        QTest::newRow("recovery point passed") << pit << recovering << quint64(42) << QStringLiteral("4_0") << qint64(0)
                                               << true << false;
        // The events cannot be queued: the run retries in half a minute.
        QTest::newRow("recovery events refused") << pit << recovering << quint64(42) << QStringLiteral("3_5")
                                                 << qint64(CSynchronizerTask::s_RetryMs) << false << true;
        QTest::newRow("not a recovery") << int(CSpace::M_Normal) << recovering << quint64(42) << QStringLiteral("3_5")
                                        << idle << false << false;
        QTest::newRow("not recovering") << pit << int(CSpace::P_ACTIVE) << quint64(42) << QStringLiteral("3_5") << idle
                                        << false << false;
        QTest::newRow("no snapshot") << pit << recovering << quint64(0) << QStringLiteral("3_5") << idle << false
                                     << false;
        // The position 3_4 has the same first part as 3_5 and a smaller second one, so the
        // recovery is one step short and the run just idles.
        QTest::newRow("recovery point not reached") << pit << recovering << quint64(42) << QStringLiteral("3_4") << idle
                                                    << false << false;
    }

    // Uses a Space of its own, because phase and mode are given when a Space is made. The snapshot
    // and the two log positions are written straight into the private data, so no recovery has to
    // be carried out to get there.
    void idleRunOfARecovery()
    {
        QFETCH(int, mode);
        QFETCH(int, phase);
        QFETCH(quint64, snapshotID);
        QFETCH(QString, logPosition);
        QFETCH(qint64, request);
        QFETCH(bool, eventsQueued);
        QFETCH(bool, queueRefused);
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Recovering");
        options.phase = CSpace::Phase(phase);
        options.mode = CSpace::Mode(mode);
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);
        space->setEnabled(true);
        CSpaceTestAccess::data(*space).m_PointInTimeSnapshotID = snapshotID;
        CSpaceTestAccess::data(*space).m_LogPosition = logPosition;
        CSpaceTestAccess::data(*space).m_PointInTimeRecoveryLogPosition = QStringLiteral("3_5");
        // Refused only now, after the Space has been added, so that the trigger meets the events
        // of the run and nothing that the setup may queue.
        if (queueRefused)
            QVERIFY(synchronizerTaskRefuseOutgoing());
        const QString outgoing = QStringLiteral("SpaceID = %1").arg(space->getSpaceID());
        CSynchronizerTaskProbe<CSynchronizerTask> task(space->getSpaceID());
        task.performHere();
        QCOMPARE(task.requests, QList<qint64>() << request);
        // Checked in addition to the request: in the refused row the task must ask for a retry and
        // the outgoing queue must still be empty.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventout"), outgoing) > 0, eventsQueued);
    }

    // The rows are applied in queue order and the first failure ends the run. With Success, Error,
    // Success the first row is deleted, the second stays because it failed, and the third stays
    // because it was not reached.
    void statusesDecideWhichRowsStay()
    {
        const QList<unsigned int> ids = {queueFolder(QStringLiteral("one")), queueFolder(QStringLiteral("two")),
            queueFolder(QStringLiteral("three"))};
        QVERIFY(!ids.contains(0u));
        // The status for each turn. The last value is there to show that it is not used: had the
        // run gone on after the error, the third row would be gone too.
        QList<CFSDBOperations::Status> statuses = {CFSDBOperations::Success, CFSDBOperations::Error,
            CFSDBOperations::Success};
        int turn = 0;
        CSynchronizer::CScopedStatusHook hook([&](CSynchronizer &, CFSDBOperations::Status &status) {
            // Turns past the end of the list count as Success, so a run that asks too often is
            // caught by the turn counter and not by an index error.
            status = statuses.value(turn++, CFSDBOperations::Success);
            return true;
        });
        CSynchronizerTaskMain task(spaceID());
        task.performHere();
        // Two calls of the hook, not three: the third row was not handed to the synchronizer after
        // the error.
        QCOMPARE(turn, 2);
        QCOMPARE(DelayedEventTestUtil::incomingIDs(spaceID()), QList<unsigned int>() << ids.at(1) << ids.at(2));
        QCOMPARE(task.requests, QList<qint64>() << qint64(CSynchronizerTask::s_RetryMs));
    }

    // A row this device wrote, read back from the log, marks its activity
    // entry and the entry's children as synchronized; a refused update keeps
    // the row for the next run.
    void ownReadBackMarksItsActivities_data()
    {
        QTest::addColumn<bool>("own");
        QTest::addColumn<bool>("updateRefused");
        // The number of entries that carry the synchronized flag after the run. With three entries
        // in the table, 2 means the linked entry and its child but not the unrelated one.
        QTest::addColumn<int>("marked");
        QTest::addColumn<bool>("rowStays");
        QTest::addColumn<qint64>("request");
        QTest::newRow("own") << true << false << 2 << false << qint64(0);
        // The peer's row carries the same log ID as the own one, yet it marks nothing: the ID
        // refers to the activity log of the device that wrote the event. The row itself is applied
        // and deleted as usual.
        QTest::newRow("peer") << false << false << 0 << false << qint64(0);
        // The row was applied, but its entry could not be marked. Deleting it anyway would leave
        // the entry unmarked for good, so it stays and the task comes back after the retry delay.
        QTest::newRow("own, update refused") << true << true << 0 << true << qint64(CSynchronizerTask::s_RetryMs);
    }

    // Sets up a parent entry, a child that points to it and an entry without any tie, then queues
    // one event whose log ID names the parent. The marks then show how far the update reaches.
    void ownReadBackMarksItsActivities()
    {
        QFETCH(bool, own);
        QFETCH(bool, updateRefused);
        QFETCH(int, marked);
        QFETCH(bool, rowStays);
        QFETCH(qint64, request);
        CDBLog entry;
        entry.setSpaceID(spaceID());
        entry.setType(CDBLogType::LT_FileAdded);
        entry.setTimestamp(QDateTime(QDate(2024, 5, 4), QTime(23, 30), Qt::UTC));
        QVERIFY(entry.insert());
        CDBLog child;
        child.setSpaceID(spaceID());
        child.setType(CDBLogType::LT_FileAdded);
        child.setTimestamp(QDateTime(QDate(2024, 5, 6), QTime(1, 0), Qt::UTC));
        // This tie alone makes the child count; its timestamp lies on another day than the
        // parent's, so nothing else but the parent ID would lead to it.
        child.setParentLogID(entry.getID());
        QVERIFY(child.insert());
        CDBLog unrelated;
        unrelated.setSpaceID(spaceID());
        unrelated.setType(CDBLogType::LT_FileAdded);
        // On the same day as the parent, so an update that selected by day instead of by ID would
        // mark it and be noticed.
        unrelated.setTimestamp(QDateTime(QDate(2024, 5, 4), QTime(10, 0), Qt::UTC));
        QVERIFY(unrelated.insert());

        CEvent ev = DelayedEventTestUtil::createDirectory(QStringLiteral("/"), QStringLiteral("mine"));
        // The one difference between the own and the peer row. The log ID is set in both cases.
        ev.setUserGlobalID(own ? m_Space->getLocalDeviceGlobalID().toLatin1() : QByteArrayLiteral("PEER-DEVICE"));
        ev.m_Header.setLogID(entry.getID());
        const unsigned int id = DelayedEventTestUtil::queueIncoming(spaceID(), ev);
        QVERIFY(id != 0);
        // Created after the entries and the row are in place. It fires on updates of tbl_log only,
        // so applying the row works and just the marking fails.
        if (updateRefused)
            QVERIFY(CDBQuery::mkQuery(QStringLiteral("CREATE TRIGGER synchronizerTaskRefuse BEFORE UPDATE ON tbl_log "
                                                     "BEGIN SELECT RAISE(ABORT, 'refused'); END"))
                        .execute());
        CSynchronizer::CScopedStatusHook hook([](CSynchronizer &, CFSDBOperations::Status &status) {
            status = CFSDBOperations::Success;
            return true;
        });
        CSynchronizerTaskMain task(spaceID());
        task.performHere();
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log"),
                     QStringLiteral("(Flags & %1) != 0").arg(int(CDBLogFlags::LF_Synchronized))),
            marked);
        // Asked separately because the total alone could be right by accident, for example with
        // the unrelated entry marked in place of the child.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log"),
                     QStringLiteral("ID = %1 AND (Flags & %2) != 0")
                         .arg(unrelated.getID())
                         .arg(int(CDBLogFlags::LF_Synchronized))),
            0);
        QCOMPARE(DelayedEventTestUtil::incomingIDs(spaceID()), rowStays ? QList<unsigned int>() << id : QList<unsigned int>());
        QCOMPARE(task.requests, QList<qint64>() << request);
    }

    // A page of own rows read back is confirmed in one transaction: every
    // entry marked and every row deleted between one BEGIN and one COMMIT.
    void ownReadBackRowsConfirmedInOneCommit()
    {
        // Large enough that confirming row by row would show: it would record 200 transactions
        // where one is expected.
        const int count = 200;
        for (int i = 0; i < count; ++i)
            QVERIFY(queueOwnWithEntry(QStringLiteral("own%1").arg(i)) != 0);
        int handled = 0;
        CSynchronizer::CScopedStatusHook hook([&](CSynchronizer &, CFSDBOperations::Status &status) {
            ++handled;
            status = CFSDBOperations::Success;
            return true;
        });
        // Started after the rows are queued, so that the counts below describe the run and not the
        // setup.
        CDBStatementRecorder recorder;
        QVERIFY(recorder.isValid());
        CSynchronizerTaskMain task(spaceID());
        task.performHere();
        QCOMPARE(handled, count);
        QVERIFY(DelayedEventTestUtil::incomingIDs(spaceID()).isEmpty());
        QCOMPARE(synchronizedEntries(), count);
        // The page is done without an error, so the task asks to go on at once and does not yet
        // wait for the idle delay.
        QCOMPARE(task.requests, QList<qint64>() << 0);

        const QStringList statements = recorder.statements();
        // One transaction for the whole run. A second BEGIN or COMMIT would mean that part of the
        // page can be kept while the rest is lost.
        QCOMPARE(recorder.statementsStartingWith(QStringLiteral("BEGIN")).size(), 1);
        QCOMPARE(recorder.statementsStartingWith(QStringLiteral("COMMIT")).size(), 1);
        // Matching a list against a regular expression compares the whole string, hence the
        // trailing wildcard: the statement may have words after BEGIN. The same holds for COMMIT
        // below.
        const int begin = statements.indexOf(QRegularExpression(QStringLiteral("^BEGIN.*"), QRegularExpression::CaseInsensitiveOption));
        const int commit = statements.indexOf(QRegularExpression(QStringLiteral("^COMMIT.*"), QRegularExpression::CaseInsensitiveOption));
        int updates = 0;
        int deletes = 0;
        // Walks through the recorded statements and looks at the two kinds that confirm a row.
        // Each must lie strictly between BEGIN and COMMIT; the index comparison proves that, while
        // the counts after the loop prove that none is missing.
        for (int i = 0; i < statements.size(); ++i) {
            const QString &text = statements.at(i);
            const bool update = text.startsWith(QStringLiteral("UPDATE tbl_log"));
            const bool deletion = text.startsWith(QStringLiteral("DELETE FROM tbl_eventin"));
            if (!update && !deletion)
                continue;
            QVERIFY2(i > begin && i < commit, qPrintable(text));
            updates += update ? 1 : 0;
            deletes += deletion ? 1 : 0;
        }
        // Each entry is marked by a statement of its own, so 200 rows give 200 updates, while the
        // rows are deleted together by a single statement.
        QCOMPARE(updates, count);
        QCOMPARE(deletes, 1);
    }

    // Any other row is applied only after the own rows before it were
    // confirmed, so that it never comes before them after a crash.
    void otherRowsWaitForTheOwnBeforeThem()
    {
        // The queue becomes a, b, peer, c. Two own rows stand before the peer's and one after it,
        // so the test can tell an early confirmation of a and b from one at the end of the run.
        const unsigned int ownA = queueOwnWithEntry(QStringLiteral("a"));
        const unsigned int ownB = queueOwnWithEntry(QStringLiteral("b"));
        // A row of another device needs a sender who belongs to the Space, so bob is added as a
        // member with one device. Rows of the local device do without this.
        CSpaceFixture::MemberOptions bob;
        bob.userName = QStringLiteral("bob");
        bob.rights = 0x7FF;
        bob.devices << CSpaceFixture::DeviceOptions();
        // Gives an empty value if the member could not be added with a device; the check on the
        // next line then stops the test before an event without a sender is queued.
        const QByteArray bobsDevice = m_Fixture->addMember(spaceID(), bob).deviceGlobalIDs.value(0).toLatin1();
        QVERIFY(!bobsDevice.isEmpty());
        CEvent peer = DelayedEventTestUtil::createDirectory(QStringLiteral("/"), QStringLiteral("peer"));
        peer.setUserGlobalID(bobsDevice);
        peer.setUserName(QStringLiteral("bob"));
        const unsigned int peerID = DelayedEventTestUtil::queueIncoming(spaceID(), peer);
        const unsigned int ownC = queueOwnWithEntry(QStringLiteral("c"));
        QVERIFY(ownA != 0 && ownB != 0 && peerID != 0 && ownC != 0);
        QList<unsigned int> queuedAtPeer;
        CSynchronizer::CScopedStatusHook hook([&](CSynchronizer &s, CFSDBOperations::Status &status) {
            // Takes a picture of the queue at the moment the peer's event is handled. After the
            // run all the rows are gone, so the order could no longer be seen.
            if (s.m_Event.getUserGlobalID() == bobsDevice)
                queuedAtPeer = DelayedEventTestUtil::incomingIDs(spaceID());
            status = CFSDBOperations::Success;
            return true;
        });
        CSynchronizerTaskMain task(spaceID());
        task.performHere();
        // The rows a and b are already deleted while the peer's row is being applied; the peer's
        // row and c are still there. If the own rows were confirmed at the end of the page only,
        // all four would show up here.
        QCOMPARE(queuedAtPeer, QList<unsigned int>() << peerID << ownC);
        QVERIFY(DelayedEventTestUtil::incomingIDs(spaceID()).isEmpty());
        // The three own rows have an entry each; the peer's row brings none.
        QCOMPARE(synchronizedEntries(), 3);
    }

    // A confirmation refused in the middle of the page (a log entry or the
    // deletion of the rows) leaves the whole page unconfirmed and queued;
    // the next run applies the rows again and confirms each once.
    void refusedConfirmationKeepsThePage_data()
    {
        // The trigger's condition, completed in the test body. The first row hits one update among
        // many, the second hits the deletion, which comes when the entries can already be marked
        // in the open transaction.
        QTest::addColumn<QString>("trigger");
        QTest::newRow("entry in the middle") << QStringLiteral("BEFORE UPDATE ON tbl_log WHEN OLD.ID = %1");
        QTest::newRow("row deletion") << QStringLiteral("BEFORE DELETE ON tbl_eventin");
    }

    // Refuses the confirmation once and then lets it through. The first run must leave no trace in
    // the database, the second must finish everything, which shows that applying a row twice is
    // part of the design.
    void refusedConfirmationKeepsThePage()
    {
        QFETCH(QString, trigger);
        const int count = 20;
        QList<unsigned int> ids;
        unsigned int middleEntry = 0;
        for (int i = 0; i < count; ++i) {
            unsigned int entryID = 0;
            ids << queueOwnWithEntry(QStringLiteral("own%1").arg(i), &entryID);
            QVERIFY(ids.last() != 0);
            // With 20 rows this is the row with index 10, so there are entries to be marked both
            // before and after the refused one.
            if (i == count / 2)
                middleEntry = entryID;
        }
        // The placeholder stands in the first trigger only. QString::arg() leaves a text without a
        // placeholder as it is, apart from a warning, so the second trigger is used unchanged.
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("CREATE TRIGGER synchronizerTaskRefusePage %1 "
                                                 "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                                      .arg(trigger.arg(middleEntry)))
                    .execute());
        // Counts by folder name how often each event was handed over. The names are unique, so the
        // size of the table is also the number of different rows handled.
        QHash<QString, int> handled;
        CSynchronizer::CScopedStatusHook hook([&](CSynchronizer &s, CFSDBOperations::Status &status) {
            ++handled[s.m_Event.m_CreateDirectoryEvent.getName()];
            status = CFSDBOperations::Success;
            return true;
        });
        CSynchronizerTaskMain task(spaceID());
        task.performHere();
        // All the rows were applied before the confirmation was refused: the refusal does not cut
        // the page short, it only keeps it queued.
        QCOMPARE(handled.size(), count);
        QCOMPARE(DelayedEventTestUtil::incomingIDs(spaceID()), ids);
        // Not even the entries before the refused one keep their mark, as the whole transaction
        // was rolled back.
        QCOMPARE(synchronizedEntries(), 0);
        QCOMPARE(task.requests, QList<qint64>() << qint64(CSynchronizerTask::s_RetryMs));

        QVERIFY(CDBQuery::mkQuery(QStringLiteral("DROP TRIGGER synchronizerTaskRefusePage")).execute());
        // The same probe runs again; its list of requests starts empty, so the final comparison
        // sees this run alone.
        task.performHere();
        QCOMPARE(handled.size(), count);
        // Two calls for each name: one from the refused run and one from this run. A value of 3
        // would mean that a row was repeated within a run.
        for (auto it = handled.constBegin(); it != handled.constEnd(); ++it)
            QCOMPARE(it.value(), 2);
        QVERIFY(DelayedEventTestUtil::incomingIDs(spaceID()).isEmpty());
        QCOMPARE(synchronizedEntries(), count);
        QCOMPARE(task.requests, QList<qint64>() << 0);
    }

    // Killed inside the page's confirmation, after half of its entries were
    // marked: nothing of it was kept, every row is read again and the next
    // run confirms them all.
    void killedWhileConfirmingThePage()
    {
        // The test goes on with the data that another process leaves behind, so the Space and the
        // fixture from init() are given up first, in the order cleanup() uses.
        m_Space.reset();
        m_Fixture.reset();
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        const QString folder = QDir(temp.path()).filePath(QStringLiteral("kept"));
        const int count = 40;
        QMap<QByteArray, QByteArray> facts;
        QString error;
        // Starts the helper with the folder, the 40 rows to queue and the 20 entries after which
        // it is to block, and kills it there. A killed process runs no cleanup code, so what is
        // found afterwards is what the database alone preserves.
        QVERIFY2(killProbeWhenBlocked(QStringLiteral("ownreadbackprobe"),
                     {folder, QString::number(count), QString::number(count / 2)}, temp.path(), facts, &error),
            qPrintable(error));
        // The helper reports the ID of its Space and of its first row as text. A missing or
        // unreadable value converts to 0, which the check below rejects.
        const quint32 space = facts.value("SPACE").toUInt();
        const unsigned int first = facts.value("FIRST").toUInt();
        QVERIFY(space != 0 && first != 0);

        // Opens the folder again instead of making a new one; isReopened() makes sure that the
        // test does not look at a fresh, empty database.
        m_Fixture.reset(new CSpaceFixture(folder));
        QVERIFY(m_Fixture->isValid());
        QVERIFY(m_Fixture->isReopened());
        // The trigger that held the helper is stored in the database and is therefore still there.
        // Without dropping it, the run below would meet it as well.
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("DROP TRIGGER ownReadBackProbeBlock")).execute());
        // The rows have consecutive IDs, so the expected list runs from the first ID to the first
        // ID plus 39.
        QList<unsigned int> all;
        for (int i = 0; i < count; ++i)
            all << first + unsigned(i);
        QCOMPARE(DelayedEventTestUtil::incomingIDs(space), all);
        // Half of the entries had been marked in the open transaction when the process died; none
        // of these marks may be found.
        QCOMPARE(synchronizedEntries(), 0);

        // Assigned to the member, so that cleanup() releases this Space before the reopened
        // fixture.
        m_Space = KM_GET_SPACE(m_Fixture->manager(), space, CSpace::LK_None);
        QVERIFY(m_Space);
        m_Space->setEnabled(true);
        int handled = 0;
        CSynchronizer::CScopedStatusHook hook([&](CSynchronizer &, CFSDBOperations::Status &status) {
            ++handled;
            status = CFSDBOperations::Success;
            return true;
        });
        CSynchronizerTaskMain task(space);
        task.performHere();
        // Each of the 40 rows is applied once more, including those whose entries the killed
        // process had already marked.
        QCOMPARE(handled, count);
        QVERIFY(DelayedEventTestUtil::incomingIDs(space).isEmpty());
        QCOMPARE(synchronizedEntries(), count);
    }

    // A status of Delay takes the row out of the incoming table and puts it into the delayed one,
    // and wakes the delayed task. It counts as progress: the main task goes on at once and does
    // not wait for a retry.
    void delayMovesTheRow()
    {
        CEvent ev = DelayedEventTestUtil::createDirectory(QStringLiteral("/"), QStringLiteral("held"));
        ev.setUserGlobalID(m_Space->getLocalDeviceGlobalID().toLatin1());
        const unsigned int id = DelayedEventTestUtil::queueIncoming(spaceID(), ev);
        QVERIFY(id != 0);
        CSynchronizer::CScopedStatusHook hook([](CSynchronizer &, CFSDBOperations::Status &status) {
            status = CFSDBOperations::Delay;
            return true;
        });
        CTask *delayedTask = CSpaceTestAccess::task(*m_Space, CTask::TaskDelayedSynchronizer);
        QVERIFY(delayedTask);
        // Clears any turn the task may already have, so that the queue found at the end can only
        // come from this run.
        delayedTask->unschedule();
        QVERIFY(delayedTask->getCurrentScheduleInfo().isNull());
        CSynchronizerTaskMain task(spaceID());
        task.performHere();
        QVERIFY(DelayedEventTestUtil::incomingIDs(spaceID()).isEmpty());
        QCOMPARE(DelayedEventTestUtil::delayedRows(spaceID()).size(), 1);
        // The delayed row remembers the ID of the incoming row it came from, though that row no
        // longer exists.
        QCOMPARE(DelayedEventTestUtil::delayedRows(spaceID()).at(0).originalEventID, id);
        QCOMPARE(task.requests, QList<qint64>() << 0);
        // The held-back event is replayed as soon as possible.
        QCOMPARE(delayedTask->getCurrentScheduleInfo().getQueue(), (*m_Tasks)->asapQ());
    }

    // What the handlers asked for during the run is scheduled once after
    // the loop, in a fixed order; the read confirmations wait half a minute.
    void followUpTasksInOrder_data()
    {
        // The second row is the counterpart: the same events with the same statuses but without a
        // request, so none of the follow-up tasks may be scheduled.
        QTest::addColumn<bool>("asked");
        QTest::newRow("asked for") << true;
        QTest::newRow("nothing asked") << false;
    }

    void followUpTasksInOrder()
    {
        QFETCH(bool, asked);
        CSpacePrivate &p = CSpaceTestAccess::data(*m_Space);
        p.m_ServerStatistics.setSetTime(1700000000000);
        p.m_Flags = p.m_Flags.load().setFlag(CSpace::SF_ReadConfirmations, true);
        // Used twice: to empty the schedule before the run and to pick out these tasks from the
        // queue afterwards.
        const QList<int> followUps {CTask::TaskDownloader, CTask::TaskMessageBuilder, CTask::TaskOfflineAvailableSpace,
            CTask::TaskTransferOut, CTask::TaskReadConfirmation};
        for (const int type : followUps) {
            CTask *followUp = CSpaceTestAccess::task(*m_Space, type);
            QVERIFY2(followUp, qPrintable(QString::number(type)));
            // A turn left over from setting up the Space would otherwise be taken for one
            // requested by the run.
            followUp->unschedule();
        }
        QVERIFY(queueFolder(QStringLiteral("one")) != 0);
        QVERIFY(queueFolder(QStringLiteral("two")) != 0);
        int handled = 0;
        CSynchronizer::CScopedStatusHook hook([&](CSynchronizer &s, CFSDBOperations::Status &status) {
            // Each request is raised by one of the two events.
            if (asked) {
                // The first event asks for three follow-ups and the second for two, so the
                // requests have to be collected over the whole run. The counter moves only when
                // something is asked for, which is all it is needed for.
                if (handled++ == 0) {
                    s.m_ScheduleReadConfirmation = true;
                    s.m_ScheduleTransferOut = true;
                    s.m_EventsSent = true;
                } else {
                    // The downloader is requested by the last event and still comes first below,
                    // so the order belongs to the task and does not follow the events.
                    s.m_ScheduleOfflineAvailableTask = true;
                    s.m_ScheduleDownloader = true;
                }
            }
            status = CFSDBOperations::Success;
            return true;
        });
        CLogCapture log;
        CSynchronizerTaskMain task(spaceID());
        task.performHere();
        QCOMPARE(task.requests, QList<qint64>() << 0);

        QList<int> asapOrder;
        // Takes the tasks out one by one, because the order in which they leave the queue is what
        // matters. Other tasks may be waiting there too, so those outside the list are skipped.
        while (CTask *next = takeNext((*m_Tasks)->asapQ())) {
            if (followUps.contains(int(next->getTaskType())))
                asapOrder << int(next->getTaskType());
        }
        const CTask *offline = CSpaceTestAccess::task(*m_Space, CTask::TaskOfflineAvailableSpace);
        const CTask *readConfirmation = CSpaceTestAccess::task(*m_Space, CTask::TaskReadConfirmation);
        if (!asked) {
            QVERIFY(asapOrder.isEmpty());
            QVERIFY(offline->getCurrentScheduleInfo().isNull());
            QVERIFY(readConfirmation->getCurrentScheduleInfo().isNull());
            return;
        }
        // The message builder was requested through m_EventsSent; the other two have a flag that
        // names them.
        QCOMPARE(asapOrder, QList<int>() << CTask::TaskDownloader << CTask::TaskMessageBuilder << CTask::TaskTransferOut);
        // This task has a queue of its own, which is why it is missing from the order above.
        QCOMPARE(offline->getCurrentScheduleInfo().getQueue(), (*m_Tasks)->offlineAvailableAsapQ());
        QCOMPARE(readConfirmation->getCurrentScheduleInfo().getQueue(), (*m_Tasks)->terminQ());
        // The clock was not advanced during the run, so the time can be compared exactly: now plus
        // the retry delay of 30000 ms.
        QCOMPARE(readConfirmation->getCurrentScheduleInfo().getExecTime(),
            quint64(CClock::instance()->currentMSecsSinceEpoch() + CSynchronizerTask::s_RetryMs));
        // The offline-available task comes before the read confirmations.
        const QStringList infos = [&log]() {
            QStringList texts;
            for (const CLogCapture::Entry &entry : log.withTag(QStringLiteral("[Info]")))
                texts << entry.text;
            return texts;
        }();
        // The two tasks wait in different queues, which say nothing about who was scheduled first.
        // The positions of their log messages do; an index of -1 means that the message is missing
        // and fails the check.
        const int offlineAt = infos.indexOf(QStringLiteral("scheduleOfflineAvailableSpaceTaskAsap"));
        const int readConfirmationAt = infos.indexOf(QStringLiteral("scheduleReadConfirmationTask - 30000"));
        QVERIFY2(offlineAt >= 0 && readConfirmationAt > offlineAt, qPrintable(infos.join(QLatin1Char('|'))));
    }

    // The days whose activity entries moved are collected over the run and
    // handed over once at its end.
    void changedDaysHandedOverOnce()
    {
        // All three events carry the 10th, while their entries lie on the 4th, the 7th and the
        // 10th. Confirming an event moves its entry to the event's day, so two entries move and
        // one stays.
        const QDateTime eventTime(QDate(2024, 5, 10), QTime(12, 0), Qt::UTC);
        const QList<QDate> entryDays {QDate(2024, 5, 4), QDate(2024, 5, 7), QDate(2024, 5, 10)};
        for (int i = 0; i < entryDays.size(); ++i) {
            CDBLog entry;
            entry.setSpaceID(spaceID());
            entry.setType(CDBLogType::LT_FileAdded);
            entry.setTimestamp(QDateTime(entryDays.at(i), QTime(8, 0), Qt::UTC));
            QVERIFY(entry.insert());
            CEvent ev = DelayedEventTestUtil::createDirectory(QStringLiteral("/"), QStringLiteral("own%1").arg(i));
            ev.setUserGlobalID(m_Space->getLocalDeviceGlobalID().toLatin1());
            ev.setEventTimeStamp(eventTime);
            ev.m_Header.setLogID(entry.getID());
            QVERIFY(DelayedEventTestUtil::queueIncoming(spaceID(), ev) != 0);
        }
        CActivities *activities = CActivities::instance();
        // Takes and discards what was collected before, as the collector is a shared instance.
        // Without this, changes from earlier tests could widen the range.
        activities->takeChangedActivityRanges();
        CSynchronizer::CScopedStatusHook hook([](CSynchronizer &, CFSDBOperations::Status &status) {
            status = CFSDBOperations::Success;
            return true;
        });
        CSynchronizerTaskMain task(spaceID());
        task.performHere();
        QVERIFY(DelayedEventTestUtil::incomingIDs(spaceID()).isEmpty());
        // The days of the moved entries; the entry of the event's own day
        // (the 10th) did not move.
        const QPair<JulianDayRange, QSet<unsigned int>> changes = activities->takeChangedActivityRanges();
        // The result is one range from the first to the last day that lost an entry, the 4th to
        // the 7th, with the days between included. Had the entry of the 10th been counted, the
        // range would end there.
        QCOMPARE(changes.first, JulianDayRange(QDate(2024, 5, 4).toJulianDay(), QDate(2024, 5, 7).toJulianDay()));
        QCOMPARE(changes.second, QSet<unsigned int>{uint(spaceID())});
    }

    // The hourly inbox check of a Space with an inbox user, in the active
    // phases only.
    void inboxCheck_data()
    {
        QTest::addColumn<bool>("inboxUser");
        QTest::addColumn<int>("phase");
        QTest::addColumn<qint64>("lastCheckAgoMs");
        QTest::addColumn<bool>("checked");
        const int active = int(CSpace::P_ACTIVE);
        // Twice the interval of one hour, so the time is not what holds the check back in the rows
        // that expect none.
        const qint64 twoHours = 7200000;
        QTest::newRow("active, due") << true << active << twoHours << true;
        QTest::newRow("importing, due") << true << int(CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS) << twoHours << true;
        QTest::newRow("no inbox user") << false << active << twoHours << false;
        QTest::newRow("cleaning up") << true << int(CSpace::P_CLEANUP_BLOBS) << twoHours << false;
        QTest::newRow("checked half an hour ago") << true << active << qint64(1800000) << false;
        // One millisecond more than the 3600000 of a full hour: the check is due as soon as the
        // hour has passed.
        QTest::newRow("checked just over an hour ago") << true << active << qint64(3600001) << true;
    }

    void inboxCheck()
    {
        QFETCH(bool, inboxUser);
        QFETCH(int, phase);
        QFETCH(qint64, lastCheckAgoMs);
        QFETCH(bool, checked);
        CSettings *settings = CKernel::sSettings();
        QVERIFY(settings);
        // An empty setting stands for no inbox user.
        QVERIFY(settings->setSetting(CSetting::INBOX_USER, inboxUser ? QStringLiteral("inbox") : QString()));
        CSpaceTestAccess::data(*m_Space).m_Phase = CSpace::Phase(phase);
        // Set relative to the test's clock, which the task reads as well, so the age of the last
        // check is exact.
        m_Space->setLastInboxCheckTime(CClock::instance()->currentMSecsSinceEpoch() - lastCheckAgoMs);
        // The check announces itself at the trace level.
        const CLog::_Log_Level_ previousLevel = CLog::instance()->setLogLevel(CLog::LogLevelDebug);
        CLogCapture log;
        CSynchronizerTaskMain task(spaceID());
        task.performHere();
        // Put back before the comparisons, because a failing QCOMPARE leaves the function at once
        // and would carry the log level and the inbox user over to later tests.
        CLog::instance()->setLogLevel(previousLevel);
        settings->setSetting(CSetting::INBOX_USER, QString());
        QCOMPARE(log.contains(QStringLiteral("checking ...")), checked);
        // The inbox check does not change the schedule: the run counts as idle whether or not it
        // was made.
        QCOMPARE(task.requests, QList<qint64>() << qint64(CSynchronizerTask::s_IdleMs));
    }

    void importFromTheLogIsDropped()
    {
        // The source file of the import must be neither read nor deleted.
        const QString source = m_Fixture->homePath().absolutePathAndName(false, false) + QStringLiteral("/secret.txt");
        QVERIFY(fsWriteFile(source, QByteArray("private")));
        // An import is something the local user asks for; here it claims to come from the log,
        // which other devices write.
        CEvent ev = synchronizerTaskEvent(CEventType::ET_ImportFileVersion, CEventType::EO_Log);
        ev.setValue(CEventAttributeBase::AK_ImportPathAndName, source);
        // Asks for the source to be deleted after the import, so that an import carried out by
        // mistake would show in the file system.
        ev.setValue(CEventAttributeBase::AK_ImportFileDeleteSource, true);
        QVERIFY(DelayedEventTestUtil::queueIncoming(spaceID(), ev) != 0);
        int handled = 0;
        CSynchronizer::CScopedStatusHook hook([&handled](CSynchronizer &, CFSDBOperations::Status &status) {
            ++handled;
            status = CFSDBOperations::Success;
            return true;
        });
        CLogCapture log;
        CSynchronizerTaskMain task(spaceID());
        task.performHere();
        // The hook is not even called: the event is turned away by the origin check before it
        // reaches the synchronizer.
        QCOMPARE(handled, 0);
        // The refused row is deleted and not kept for a retry, so it cannot block the rows behind
        // it.
        QVERIFY(DelayedEventTestUtil::incomingIDs(spaceID()).isEmpty());
        QVERIFY(log.contains(QStringLiteral("Refused import or export event")));
        // The refusal is logged but is no failed assertion, in contrast to the snapshot rows in
        // snapshotRowsAreAssertedAndDeleted().
        QVERIFY(log.assertConditions().isEmpty());
        QCOMPARE(fsReadFile(source), QByteArray("private"));
    }

    // The types fall into five groups: from the log only; from the log or internal; from any of
    // the three origins; import and export from the GUI only; and types that are not accepted here
    // at all. A new event type belongs in one of them and should get its row.
    void originTable_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("origin");
        QTest::addColumn<bool>("accepted");
        // The text of the failed condition as the log records it; empty if none may fail. It must
        // match the condition in the checked code letter by letter, so rewording that condition
        // means changing this table too.
        QTest::addColumn<QString>("assertion");
        const int log = int(CEventType::EO_Log);
        const int gui = int(CEventType::EO_Gui);
        const int internal = int(CEventType::EO_Internal);
        const QString none;
        const QString logOnly = QStringLiteral("ev.header.isLogEvent()");
        const QString logOrInternal = QStringLiteral("ev.header.isLogEvent() || ev.header.isInternalEvent()");
        QTest::newRow("join from log") << int(CEventType::ET_JoinSpace) << log << true << none;
        QTest::newRow("join from gui") << int(CEventType::ET_JoinSpace) << gui << false << logOnly;
        QTest::newRow("new version from gui") << int(CEventType::ET_NewFileVersion) << gui << false << logOnly;
        QTest::newRow("web access from log") << int(CEventType::ET_SetWebAccess) << log << true << none;
        QTest::newRow("web access from gui") << int(CEventType::ET_SetWebAccess) << gui << false << logOnly;
        QTest::newRow("default join mode internal") << int(CEventType::ET_SetDefaultJoinMode) << internal << false << logOnly;
        QTest::newRow("invite internal") << int(CEventType::ET_InviteUser) << internal << true << none;
        QTest::newRow("set user data from gui") << int(CEventType::ET_SetUserData) << gui << false << logOrInternal;
        QTest::newRow("move from log") << int(CEventType::ET_MoveFile) << log << true << none;
        QTest::newRow("move from gui") << int(CEventType::ET_MoveFile) << gui << true << none;
        QTest::newRow("move internal") << int(CEventType::ET_MoveFile) << internal << true << none;
        QTest::newRow("inbox from gui") << int(CEventType::ET_SetInboxData) << gui << true << none;
        // Refused without an assertion, as the empty text demands: such an event can arrive in the
        // log without a programming error on this device.
        QTest::newRow("import from log") << int(CEventType::ET_ImportFileVersion) << log << false << none;
        QTest::newRow("import internal") << int(CEventType::ET_ImportFileVersion) << internal << false << none;
        QTest::newRow("import from gui") << int(CEventType::ET_ImportFileVersion) << gui << true << none;
        QTest::newRow("export from log") << int(CEventType::ET_ExportFileVersion) << log << false << none;
        QTest::newRow("export from gui") << int(CEventType::ET_ExportFileVersion) << gui << true << none;
        // For these types the assertion is unconditional, so its recorded text is just the word
        // false.
        QTest::newRow("create snapshot") << int(CEventType::ET_CreateSnapshot) << log << false << QStringLiteral("false");
        QTest::newRow("delete snapshot") << int(CEventType::ET_DeleteSnapshot) << log << false << QStringLiteral("false");
        QTest::newRow("set version data") << int(CEventType::ET_SetVersionData) << log << false << QStringLiteral("false");
        QTest::newRow("task synchronization") << int(CEventType::ET_TaskSynchronization) << gui << false << QStringLiteral("false");
    }

    void originTable()
    {
        QFETCH(int, type);
        QFETCH(int, origin);
        QFETCH(bool, accepted);
        QFETCH(QString, assertion);
        CSynchronizerTaskMain task(spaceID());
        CLogCapture log;
        QCOMPARE(task.checkHere(synchronizerTaskEvent(CEventType::EventType(type), CEventType::EventOrigin(origin))),
            accepted);
        // Compares the complete list, so an accepted event must leave no failed assertion and a
        // refused one no second.
        QCOMPARE(log.assertConditions(), assertion.isEmpty() ? QStringList() : QStringList() << assertion);
    }

    // Runs the whole task, where originTable() asks the check alone. The rows are reported by
    // assertions of their own and then deleted, so a snapshot event in the log cannot stop the
    // queue. No hook is needed, as no status is to be supplied.
    void snapshotRowsAreAssertedAndDeleted()
    {
        CEvent created = synchronizerTaskEvent(CEventType::ET_CreateSnapshot, CEventType::EO_Log);
        CEvent deleted = synchronizerTaskEvent(CEventType::ET_DeleteSnapshot, CEventType::EO_Log);
        QVERIFY(DelayedEventTestUtil::queueIncoming(spaceID(), created) != 0);
        QVERIFY(DelayedEventTestUtil::queueIncoming(spaceID(), deleted) != 0);
        CLogCapture log;
        CSynchronizerTaskMain task(spaceID());
        task.performHere();
        QVERIFY(DelayedEventTestUtil::incomingIDs(spaceID()).isEmpty());
        QVERIFY(log.assertConditions().contains(QStringLiteral("ev.getEventType() != CEventType::ET_CreateSnapshot")));
        QVERIFY(log.assertConditions().contains(QStringLiteral("ev.getEventType() != CEventType::ET_DeleteSnapshot")));
        QCOMPARE(task.requests, QList<qint64>() << 0);
    }

    // The GUI queue is looked at again between two log rows, so a user's action does not have to
    // wait for a long page to end. The event is added while the first row is being handled and
    // must come before the second.
    void guiEventsGoBeforeTheNextLogRow()
    {
        QVERIFY(queueFolder(QStringLiteral("first")) != 0);
        QVERIFY(queueFolder(QStringLiteral("second")) != 0);
        const QSharedPointer<CGuiEventManager> queue = m_Space->getGuiEventManager();
        QVERIFY(queue);
        QStringList order;
        CSynchronizer::CScopedStatusHook hook([&](CSynchronizer &s, CFSDBOperations::Status &status) {
            if (s.m_Event.m_Header.isGuiEvent()) {
                order << QStringLiteral("gui");
            } else {
                order << s.m_Event.getString(CEventAttributeBase::AK_FileName);
                // A user action arrives while the log rows are applied.
                if (order.size() == 1) {
                    // Added only once, while the first row is handled: the list of handled events
                    // then has exactly one element. On the second row it already has three.
                    QList<CGuiEvent> events {
                        CGuiEvent(spaceID(), EventTestUtil::guiEvent(CEventType::ET_MoveFile, "GROUP-A", 7))};
                    queue->add(events);
                }
            }
            status = CFSDBOperations::Success;
            return true;
        });
        CSynchronizerTaskMain task(spaceID());
        task.performHere();
        QCOMPARE(order, QStringList() << QStringLiteral("first") << QStringLiteral("gui") << QStringLiteral("second"));
        // The value 2 is the result that guiStatusesDecideCompletion_data() pairs with Success.
        QCOMPARE(queue->getProcessResult("GROUP-A"), 2);
    }

    // The time slice limits the log rows, not the GUI events. After the first row the slice is
    // spent: the second row is left for the next run, but the GUI event that has just arrived is
    // still handled in this one.
    void guiEventsOutliveTheTimeSlice()
    {
        QVERIFY(queueFolder(QStringLiteral("first")) != 0);
        QVERIFY(queueFolder(QStringLiteral("second")) != 0);
        const QSharedPointer<CGuiEventManager> queue = m_Space->getGuiEventManager();
        QStringList order;
        CSynchronizer::CScopedStatusHook hook([&](CSynchronizer &s, CFSDBOperations::Status &status) {
            if (s.m_Event.m_Header.isGuiEvent()) {
                order << QStringLiteral("gui");
            } else {
                order << s.m_Event.getString(CEventAttributeBase::AK_FileName);
                // The run's slice is used up, and a user action arrives.
                m_Clock->advance(20000);
                QList<CGuiEvent> events {
                    CGuiEvent(spaceID(), EventTestUtil::guiEvent(CEventType::ET_MoveFile, "GROUP-T", 9))};
                queue->add(events);
            }
            status = CFSDBOperations::Success;
            return true;
        });
        CSynchronizerTaskMain task(spaceID());
        task.performHere();
        QCOMPARE(order, QStringList() << QStringLiteral("first") << QStringLiteral("gui"));
        // Only the second row is left, and the request of 0 below brings the task back to it
        // without a pause.
        QCOMPARE(DelayedEventTestUtil::incomingIDs(spaceID()).size(), 1);
        QCOMPARE(task.requests, QList<qint64>() << 0);
    }

    void guiStatusesDecideCompletion_data()
    {
        QTest::addColumn<int>("status");
        // The value getProcessResult() gives for the first group after the run. Success and
        // failure end in different values, and waiting for a download leaves a third one.
        QTest::addColumn<int>("result");
        QTest::addColumn<bool>("othersDropped");
        QTest::newRow("success") << int(CFSDBOperations::Success) << 2 << false;
        QTest::newRow("error") << int(CFSDBOperations::Error) << 3 << false;
        // Of the four statuses only Rescan reaches beyond its own group: the events behind it were
        // made for a state of the files that is no longer certain, so they fail too.
        QTest::newRow("rescan") << int(CFSDBOperations::Rescan) << 3 << true;
        QTest::newRow("wait for download") << int(CFSDBOperations::WaitForDownload) << 1 << false;
    }

    void guiStatusesDecideCompletion()
    {
        QFETCH(int, status);
        QFETCH(int, result);
        QFETCH(bool, othersDropped);
        const QSharedPointer<CGuiEventManager> queue = m_Space->getGuiEventManager();
        // The last argument is the event ID. The hook tells the two groups apart by it, so the two
        // IDs must differ.
        QList<CGuiEvent> events {CGuiEvent(spaceID(), EventTestUtil::guiEvent(CEventType::ET_MoveFile, "GROUP-A", 1))};
        QVERIFY(!queue->add(events).isEmpty());
        QList<CGuiEvent> others {CGuiEvent(spaceID(), EventTestUtil::guiEvent(CEventType::ET_MoveFile, "GROUP-B", 2))};
        QVERIFY(!queue->add(others).isEmpty());
        int handled = 0;
        CSynchronizer::CScopedStatusHook hook([&](CSynchronizer &s, CFSDBOperations::Status &decided) {
            ++handled;
            // The status under test goes to the first group only. The second would succeed if it
            // were reached, so any other result comes from the first group.
            decided = s.m_Event.m_Header.getEventID() == 1 ? CFSDBOperations::Status(status) : CFSDBOperations::Success;
            return true;
        });
        CSynchronizerTaskMain task(spaceID());
        task.performHere();
        QCOMPARE(queue->getProcessResult("GROUP-A"), result);
        // A rescan drops the rest of the queue unapplied, as failed.
        QCOMPARE(queue->getProcessResult("GROUP-B"), othersDropped ? 3 : 2);
        // One call after a rescan: the second group got its result without being handed to the
        // synchronizer.
        QCOMPARE(handled, othersDropped ? 1 : 2);
    }

    // The trash task may work if the log has reached the recorded position and no incoming rows
    // are waiting. The rows vary the two positions and the waiting row separately.
    void trashTaskLogPosition_data()
    {
        QTest::addColumn<QString>("recorded");
        QTest::addColumn<QString>("current");
        QTest::addColumn<bool>("incomingRow");
        QTest::addColumn<bool>("ok");
        // Without a recorded position there is nothing to wait for, so even a waiting row does not
        // matter.
        QTest::newRow("no recorded position") << QString() << QStringLiteral("3_5") << true << true;
        QTest::newRow("no current position") << QStringLiteral("3_5") << QString() << false << false;
        // The position 2_9 lies before 3_5 although 9 is greater than 5, as the first part is
        // compared first.
        QTest::newRow("recorded before") << QStringLiteral("2_9") << QStringLiteral("3_5") << false << true;
        QTest::newRow("recorded before, rows waiting") << QStringLiteral("2_9") << QStringLiteral("3_5") << true << false;
        QTest::newRow("recorded equal") << QStringLiteral("3_5") << QStringLiteral("3_5") << false << true;
        // Equal positions are enough on their own, as the row before shows, so it is the waiting
        // row that turns the answer here.
        QTest::newRow("recorded equal, rows waiting") << QStringLiteral("3_5") << QStringLiteral("3_5") << true << false;
        QTest::newRow("recorded after in the page") << QStringLiteral("3_6") << QStringLiteral("3_5") << false << false;
        // The counterpart of 2_9: 4_0 lies after 3_5 in spite of its smaller second part, so the
        // log has not got there yet.
        QTest::newRow("recorded after by page") << QStringLiteral("4_0") << QStringLiteral("3_5") << false << false;
    }

    void trashTaskLogPosition()
    {
        QFETCH(QString, recorded);
        QFETCH(QString, current);
        QFETCH(bool, incomingRow);
        QFETCH(bool, ok);
        if (!recorded.isEmpty())
            QVERIFY(m_Space->setLastTrashTaskLogPos(recorded));
        if (!current.isEmpty())
            QVERIFY(m_Space->setLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE, current, true, nullptr));
        if (incomingRow)
            QVERIFY(queueFolder(QStringLiteral("waiting")) != 0);
        CSynchronizerTaskMain task(spaceID());
        // Starts with the opposite of the expected answer, so the test fails if the work is not
        // run at all.
        bool answer = !ok;
        task.inPerform([&]() { answer = task.isTrashTaskLogPosOk(); });
        QCOMPARE(answer, ok);
    }

    void autoTrashTask_data()
    {
        QTest::addColumn<QString>("serverVersion");
        // A positive value is an expiry of this device alone, a negative one is shared by the
        // Space, and 0 permits no cleanup.
        QTest::addColumn<int>("storedExpiry"); // negative: the shared setting
        QTest::addColumn<qint64>("lastTrashAgoMs"); // -1: never
        QTest::addColumn<bool>("inProgress");
        QTest::addColumn<QList<qint64>>("requests");
        QTest::addColumn<bool>("inProgressAfter");
        QTest::addColumn<bool>("lastTrashNow");
        const QString v375 = QStringLiteral("3.7.5");
        const qint64 hour = 3600000;
        const QList<qint64> none;
        const QList<qint64> retry {qint64(CSynchronizerTask::s_RetryMs)};
        // Without permission a cleanup that is under way is ended: the flag is cleared, but the
        // time of the last cleanup is not touched.
        QTest::newRow("not permitted") << v375 << 0 << qint64(-1) << true << none << false << false;
        QTest::newRow("not due") << v375 << 7 << hour << false << none << false << false;
        // The last cleanup was never, so one is due. It has nothing to delete here and finishes
        // within the call, which sets the time to now.
        QTest::newRow("local expiry due") << v375 << 7 << qint64(-1) << false << none << false << true;
        // The cleanup was begun earlier and is no longer due; the flag is cleared and the time of
        // an hour ago is kept.
        QTest::newRow("local expiry in progress") << v375 << 7 << hour << true << none << false << false;
        // From server 3.7.5 on, a shared expiry needs the task lock first. The Space has none yet,
        // so this turn ends with a retry and neither the flag nor the time changes.
        QTest::newRow("shared expiry without lock") << v375 << -7 << qint64(-1) << false << retry << false << false;
        // The same expiry on the older server goes ahead without a lock and finishes at once.
        QTest::newRow("shared expiry on a 3.7.4 server") << QStringLiteral("3.7.4") << -7 << qint64(-1) << false << none
                                                         << false << true;
        // A shared expiry follows the lock's age, held to two to six hours;
        // a local one waits the full six.
        const QString v374 = QStringLiteral("3.7.4");
        QTest::newRow("shared expiry inside the lower bound") << v374 << -7 << hour << false << none << false << false;
        // Three hours are past the lower bound of two, so the shared expiry is due, although a
        // local one would wait for its six hours, as the row with five hours shows.
        QTest::newRow("shared expiry past the lower bound") << v374 << -7 << 3 * hour << false << none << false << true;
        QTest::newRow("local expiry inside the upper bound") << v375 << 7 << 5 * hour << false << none << false << false;
        QTest::newRow("local expiry past the upper bound") << v375 << 7 << 7 * hour << false << none << false << true;
    }

    void autoTrashTask()
    {
        QFETCH(QString, serverVersion);
        QFETCH(int, storedExpiry);
        QFETCH(qint64, lastTrashAgoMs);
        QFETCH(bool, inProgress);
        QFETCH(QList<qint64>, requests);
        QFETCH(bool, inProgressAfter);
        QFETCH(bool, lastTrashNow);
        QSharedPointer<CSpace> space = m_Space;
        // The server version is fixed when the Space is made, so an older one needs a Space of its
        // own. The one from init() already counts as 3.7.5.
        if (serverVersion != QLatin1String("3.7.5")) {
            CSpaceFixture::SpaceOptions options;
            options.name = QStringLiteral("Older");
            options.hostServerVersion = serverVersion;
            space = m_Fixture->addSpace(options);
            QVERIFY(space);
            space->setEnabled(true);
            QVERIFY(!space->isServer375orLater());
        } else {
            QVERIFY(space->isServer375orLater());
        }
        CSpaceTestAccess::data(*space).m_TrashExpiry = storedExpiry;
        const qint64 now = CClock::instance()->currentMSecsSinceEpoch();
        // A negative age stands for no cleanup so far, which is stored as time 0. The value is
        // kept to tell later whether the run changed it.
        const qint64 before = lastTrashAgoMs < 0 ? 0 : now - lastTrashAgoMs;
        QVERIFY(space->setLastTrashTaskTime(before));
        space->setAutomaticTrashCleanupInProgress(inProgress);

        CSynchronizerTaskMain task(space->getSpaceID());
        bool answer = false;
        task.inPerform([&]() { answer = task.processAutoTrashTask(); });
        // True in all rows of this table. The one case that answers false is in
        // autoTrashTaskLock_data().
        QVERIFY(answer);
        QCOMPARE(task.requests, requests);
        QCOMPARE(space->isAutomaticTrashCleanupInProgress(), inProgressAfter);
        QCOMPARE(space->getLastTrashTaskTime(), lastTrashNow ? now : before);
    }

    // The shared expiry on a 3.7.5 server goes through the task lock.
    void autoTrashTaskLock_data()
    {
        // Chooses the lock set up before the run: foreign is held by another device, own is held
        // here and confirmed by the server, unconfirmed lacks that confirmation, and deleted is
        // confirmed and then marked for deletion.
        QTest::addColumn<QString>("lockState");
        QTest::addColumn<int>("storedExpiry");
        QTest::addColumn<bool>("inProgress");
        QTest::addColumn<bool>("announcementRefused");
        // What processAutoTrashTask() returns. False tells the caller to apply no events in this
        // run.
        QTest::addColumn<bool>("answer");
        QTest::addColumn<QList<qint64>>("requests");
        QTest::addColumn<bool>("lastTrashNow");
        QTest::addColumn<bool>("lockDeletedAfter");
        QTest::addColumn<bool>("announced");
        const QList<qint64> none;
        const QList<qint64> retry {qint64(CSynchronizerTask::s_RetryMs)};
        // Another device does the work: this one stops and waits a full turn.
        QTest::newRow("another device's lock")
            << QStringLiteral("foreign") << -7 << true << false << true << retry << true << false << false;
        // Until the server has confirmed the lock, another device may get it first. The task
        // changes nothing and asks again after the retry delay.
        QTest::newRow("own lock unconfirmed")
            << QStringLiteral("unconfirmed") << -7 << false << false << true << retry << false << false << false;
        QTest::newRow("own lock marked for deletion")
            << QStringLiteral("deleted") << -7 << false << false << true << retry << false << true << false;
        // With the lock confirmed and nothing to delete, the cleanup is complete at once: the time
        // is set, the lock is released, and there is no work to announce.
        QTest::newRow("own lock, nothing in progress")
            << QStringLiteral("own") << -7 << false << false << true << none << true << true << false;
        // Finished work is announced to the other devices; the lock stays
        // until the announcement is through.
        QTest::newRow("own lock, work in progress")
            << QStringLiteral("own") << -7 << true << false << true << none << true << false << true;
        // The announcement cannot be queued: no events this run, the work
        // stays in progress and the task tries again in half a minute.
        QTest::newRow("own lock, announcement refused")
            << QStringLiteral("own") << -7 << true << true << false << retry << false << false << false;
        // An expiry of 0 ends the work, and the lock goes with it so that it does not keep other
        // devices out. The time stays as it was, because nothing was cleaned up.
        QTest::newRow("not permitted, own lock released")
            << QStringLiteral("own") << 0 << true << false << true << none << false << true << false;
    }

    void autoTrashTaskLock()
    {
        QFETCH(QString, lockState);
        QFETCH(int, storedExpiry);
        QFETCH(bool, inProgress);
        QFETCH(bool, announcementRefused);
        QFETCH(bool, answer);
        QFETCH(QList<qint64>, requests);
        QFETCH(bool, lastTrashNow);
        QFETCH(bool, lockDeletedAfter);
        QFETCH(bool, announced);
        const QString taskName = CKMPv3TaskSynchronization::SpaceTrashTask;
        // The ID is derived from the lock type and the task name, so the test can address the lock
        // that setTaskLock() makes without asking for it.
        const QString lockID = CSoftLocks::softLockID(CSoftLock::TaskLock, taskName.toUtf8());
        QVERIFY(m_Space->isServer375orLater());
        // A foreign lock is put in as if it had come from the server, with another user and device
        // and already confirmed.
        if (lockState == QLatin1String("foreign")) {
            CSoftLock foreign;
            foreign.setType(CSoftLock::TaskLock);
            foreign.setFileGlobalID(taskName.toUtf8());
            foreign.setUserName(QStringLiteral("bob"));
            foreign.setDeviceID(99);
            foreign.setSynced(true);
            foreign.setID(lockID);
            m_Space->updateSoftLocks({{lockID, foreign}});
            QVERIFY(!m_Space->getTaskLock(taskName).isOwn());
        } else {
            // The own lock is built in steps, and their order matters: it is set, then confirmed,
            // and only then marked for deletion, so the deleted case differs from the own one in
            // that mark alone.
            QVERIFY(m_Space->setTaskLock(taskName));
            if (lockState != QLatin1String("unconfirmed"))
                m_Space->setSoftLockSynced(lockID, QDateTime::currentDateTimeUtc());
            if (lockState == QLatin1String("deleted"))
                QVERIFY(m_Space->deleteTaskLock(taskName));
            QVERIFY(m_Space->getTaskLock(taskName).isOwn());
            // The lock marked for deletion is still there and still counts as confirmed at this
            // point.
            QCOMPARE(m_Space->getTaskLock(taskName).isSynced(), lockState != QLatin1String("unconfirmed"));
        }
        CSpaceTestAccess::data(*m_Space).m_TrashExpiry = storedExpiry;
        QVERIFY(m_Space->setLastTrashTaskTime(0));
        m_Space->setAutomaticTrashCleanupInProgress(inProgress);
        const qint64 now = CClock::instance()->currentMSecsSinceEpoch();
        // Read before the run, because the announcement has to name the server's record as it was
        // when the work ended.
        const qint64 remoteID = m_Space->getTaskLock(taskName).getMetaID();
        // Comes last in the setup, so that it refuses the announcement and nothing that setting up
        // the lock might queue.
        if (announcementRefused)
            QVERIFY(synchronizerTaskRefuseOutgoing());

        CSynchronizerTaskMain task(spaceID());
        bool result = !answer;
        CLogCapture log;
        task.inPerform([&]() { result = task.processAutoTrashTask(); });
        QCOMPARE(result, answer);
        QCOMPARE(task.requests, requests);
        // The failed announcement is also reported as an assertion with the condition false; in
        // the other rows that one must be missing.
        QCOMPARE(log.assertConditions().contains(QStringLiteral("false")), announcementRefused);
        // The flag is cleared when the task stops for another device's lock and when it ends its
        // work under the own one. While the own lock is unconfirmed or being deleted, or if the
        // announcement failed, the flag must be as it was before.
        if (answer && (lockState == QLatin1String("foreign") || lockState == QLatin1String("own")))
            QVERIFY(!m_Space->isAutomaticTrashCleanupInProgress());
        else
            QCOMPARE(m_Space->isAutomaticTrashCleanupInProgress(), inProgress);
        QCOMPARE(m_Space->getLastTrashTaskTime(), lastTrashNow ? now : qint64(0));
        // A released lock does not vanish at once: it is still found and carries the deletion
        // mark, which the check of its type relies on.
        const CSoftLock after = m_Space->getTaskLock(taskName);
        QVERIFY(after.getType() != CSoftLock::Invalid);
        QCOMPARE(after.isDeleted(), lockDeletedAfter);

        // The announcement names the task and the server's record of its lock.
        const QList<CEvent> out = MemberEventTestUtil::eventsOut(spaceID());
        // Exactly one event when the work was announced and none otherwise, so releasing the lock
        // alone must not queue anything.
        QCOMPARE(out.size(), announced ? 1 : 0);
        if (announced) {
            CEvent ev = out.first();
            QCOMPARE(ev.getEventType(), CEventType::ET_TaskSynchronization);
            QCOMPARE(ev.m_TaskSynchronizationEvent.getTaskLockID(), taskName);
            QCOMPARE(ev.m_TaskSynchronizationEvent.getTaskLockRemoteID(), remoteID);
            QCOMPARE(ev.getUserGlobalID(), m_Space->getLocalDeviceGlobalID().toLatin1());
            QVERIFY(!ev.m_Header.getEventGroupGlobalID().isEmpty());
        }
    }

    void delayedTaskReplaysGroupsInOrder_data()
    {
        // Applies to the second of the three events; the first and the third succeed in both rows.
        QTest::addColumn<int>("secondStatus");
        QTest::addColumn<QStringList>("replayed");
        QTest::addColumn<int>("left");
        QTest::addColumn<qint64>("request");
        QTest::newRow("all applied") << int(CFSDBOperations::Success)
                                     << (QStringList() << QStringLiteral("a") << QStringLiteral("b") << QStringLiteral("c"))
                                     << 0 << qint64(0);
        // Each new folder is a group of its own: the failed one stays, the
        // next group is still replayed.
        QTest::newRow("blocked group") << int(CFSDBOperations::Error)
                                       << (QStringList() << QStringLiteral("a") << QStringLiteral("b") << QStringLiteral("c"))
                                       << 1 << qint64(CSynchronizerTask::s_BlockedMs);
    }

    // Holds back three independent folders and replays them in one run of the delayed task. In
    // contrast to the main task, which stops at the first failing row, a failing group does not
    // hold up the next one.
    void delayedTaskReplaysGroupsInOrder()
    {
        QFETCH(int, secondStatus);
        QFETCH(QStringList, replayed);
        QFETCH(int, left);
        QFETCH(qint64, request);
        // Three new folders held back, in insertion order.
        const QSharedPointer<CDelayedEventManager> delayed = m_Space->getDelayedEventManager();
        QVERIFY(delayed);
        for (const QString &name : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}) {
            CEvent ev = DelayedEventTestUtil::createDirectory(QStringLiteral("/"), name);
            ev.setUserGlobalID(m_Space->getLocalDeviceGlobalID().toLatin1());
            QVERIFY(DelayedEventTestUtil::queueIncoming(spaceID(), ev) != 0);
            QVERIFY(delayed->add(ev));
        }
        QStringList seen;
        CSynchronizer::CScopedStatusHook hook([&](CSynchronizer &s, CFSDBOperations::Status &status) {
            seen << s.m_Event.getString(CEventAttributeBase::AK_FileName);
            // The name has already been added to the list, so a size of 2 means that the second
            // event, b, is being handled.
            status = seen.size() == 2 ? CFSDBOperations::Status(secondStatus) : CFSDBOperations::Success;
            return true;
        });
        CSynchronizerTaskDelayed task(spaceID());
        task.performHere();
        QCOMPARE(seen, replayed);
        // With the blocked group, only b is left, and the task asks for the longer blocked delay;
        // with nothing left it asks to go on at once.
        QCOMPARE(DelayedEventTestUtil::delayedRows(spaceID()).size(), left);
        QCOMPARE(task.requests, QList<qint64>() << request);
    }

    void delayedTaskWithoutGroupsWaitsLong()
    {
        // The error of the main task belongs to the same Space, so it shows that the delayed task
        // clears by its own pointer.
        CSynchronizerTaskDelayed task(spaceID());
        CSynchronizerTaskMain other(spaceID());
        m_Space->setRescanError(
            CRescanErrorInfo(CPath("/A/f"), QByteArray("d1"), CRescanErrorInfo::FileExists, &task));
        m_Space->setRescanError(CRescanErrorInfo(CPath("/C"), QByteArray("d2"), CRescanErrorInfo::FileExists, &other));
        task.performHere();
        QCOMPARE(task.requests, QList<qint64>() << qint64(CSynchronizerTask::s_IdleMs));
        // Nothing held back: what this task failed on is cleared, what
        // another task failed on stays.
        QVERIFY(!m_Space->hasRescanError(&task));
        QVERIFY(m_Space->hasRescanError(&other, QByteArray("d2")));
    }

    // A blocked group keeps the task's rescan errors: the path still fails.
    void delayedTaskWithABlockedGroupKeepsItsRescanErrors()
    {
        // The counterpart of delayedTaskWithoutGroupsWaitsLong(): the same kind of error is
        // recorded, but here an event is still held back, so the run is not idle and must not
        // clear it.
        const QSharedPointer<CDelayedEventManager> delayed = m_Space->getDelayedEventManager();
        QVERIFY(delayed);
        CEvent ev = DelayedEventTestUtil::createDirectory(QStringLiteral("/"), QStringLiteral("stuck"));
        ev.setUserGlobalID(m_Space->getLocalDeviceGlobalID().toLatin1());
        QVERIFY(DelayedEventTestUtil::queueIncoming(spaceID(), ev) != 0);
        QVERIFY(delayed->add(ev));
        CSynchronizerTaskDelayed task(spaceID());
        m_Space->setRescanError(
            CRescanErrorInfo(CPath("/stuck"), QByteArray("d3"), CRescanErrorInfo::FileExists, &task));
        // Rescan is a failure for the delayed task as well: the group counts as blocked and its
        // row is kept.
        CSynchronizer::CScopedStatusHook hook([](CSynchronizer &, CFSDBOperations::Status &status) {
            status = CFSDBOperations::Rescan;
            return true;
        });
        task.performHere();
        QCOMPARE(task.requests, QList<qint64>() << qint64(CSynchronizerTask::s_BlockedMs));
        QVERIFY(m_Space->hasRescanError(&task, QByteArray("d3")));
        QCOMPARE(DelayedEventTestUtil::delayedRows(spaceID()).size(), 1);
    }

    void delayedTaskOriginTable_data()
    {
        // The delayed task takes fewer types than the main one. All events here come from the GUI,
        // so the differences are due to the type.
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("move") << int(CEventType::ET_MoveFile) << true;
        QTest::newRow("create directory") << int(CEventType::ET_CreateDirectory) << true;
        QTest::newRow("delete directory") << int(CEventType::ET_DeleteDirectory) << false;
        QTest::newRow("web access") << int(CEventType::ET_SetWebAccess) << false;
        // The main task accepts an import from the GUI, as originTable_data() shows; the delayed
        // task does not take this type even then.
        QTest::newRow("import") << int(CEventType::ET_ImportFileVersion) << false;
    }

    void delayedTaskOriginTable()
    {
        QFETCH(int, type);
        QFETCH(bool, accepted);
        CSynchronizerTaskDelayed task(spaceID());
        CLogCapture log;
        QCOMPARE(task.checkHere(synchronizerTaskEvent(CEventType::EventType(type), CEventType::EO_Gui)), accepted);
        // Here every refusal goes with a failed assertion, the import included, and an accepted
        // event leaves none. This differs from the main task, which turns imports away without
        // one.
        QCOMPARE(log.assertConditions().isEmpty(), accepted);
    }
};

// The test class is declared in this source file with Q_OBJECT, so its generated moc code has to
// be included after it, at the end.
KM_TEST_MAIN(TestSynchronizerTask)
#include "tst_synchronizertask.moc"

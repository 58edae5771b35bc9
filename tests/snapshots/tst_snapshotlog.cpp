#include <QtTest>

#include <memory>

#include "core/Space.h"
#include "core/Task.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "db/DBSnapshot.h"
#include "events/Event.h"
#include "events/EventWrapper.h"
#include "sync/SnapshotTask.h"
#include "support/DBFixture.h"
#include "support/FakeHostTransfer.h"
#include "support/DBEngineTestUtil.h"
#include "support/LogCapture.h"
#include "support/SnapshotTaskTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "transfer/HTTPImpl.h"
#include "db/TransferTypes.h"
#include "support/TestMain.h"

namespace {

// Creator or deleter of events that must count as coming from another device, so it has to differ
// from what ownDevice() returns.
const QByteArray kSnapshotLogPeer = "PEERDEVICE0000000000000000000001";

} // namespace

class TestSnapshotLog : public QObject
{
    Q_OBJECT

private:
    // Declared in the order init() fills them. The space comes from the fixture, and the task is
    // looked up from the space.
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    // Not owned here: it is fetched from m_Space, so it is only usable while that space exists,
    // and cleanup() clears it first.
    CSnapshotTask *m_Task = nullptr;

    quint32 spaceID() const { return m_Space->getSpaceID(); }
    QByteArray ownDevice() const { return m_Space->getLocalDeviceGlobalID().toLatin1(); }
    // Counts the whole table, not just this space's rows, which is enough because a test works
    // with a single space.
    int queued() const { return CDBFixture::count(QStringLiteral("tbl_eventin")); }

    // A failed lookup gives a default-constructed record, so a test can check a missing row with
    // isEmpty() instead of handling an error flag.
    CDBSnapshot row(const QByteArray &globalID) const
    {
        bool ok = false;
        const CDBSnapshot s = CDBSnapshot::getEntryByGlobalID(globalID, &ok);
        return ok ? s : CDBSnapshot();
    }

    // A row as this device left it after creating and uploading a snapshot.
    unsigned int addOwnRow(const QByteArray &globalID, CSnapshot::Phase phase)
    {
        // The position "3_0" is the one the read-back tests give their create events, so record
        // and event agree on it. The result is the new row's ID, and callers treat 0 as a failed
        // insert.
        return m_Fixture->db().addSnapshot(spaceID(),
            {{QStringLiteral("GlobalID"), globalID}, {QStringLiteral("ResourceID"), QByteArray("RES-" + globalID)},
                {QStringLiteral("CreatorGlobalID"), ownDevice()}, {QStringLiteral("SnapshotPhase"), int(phase)},
                {QStringLiteral("SpaceLogPosition"), QStringLiteral("3_0")}});
    }

    // Runs the whole path, first fetching the log into tbl_eventin and then applying the rows. The
    // result starts as false, so a callback that did not run shows up as a failure.
    bool readAndProcess()
    {
        bool result = false;
        SnapshotTaskTest::withinPerform(m_Task, [&]() { result = m_Task->readAndProcessSnapshotLog(); });
        return result;
    }

    // Applies what is already in tbl_eventin without asking the log server, which lets a test
    // choose the exact rows and their order.
    bool processQueued()
    {
        bool result = false;
        SnapshotTaskTest::withinPerform(m_Task, [&]() { result = m_Task->processEvents(); });
        return result;
    }

    // Queues the event's database form as an incoming snapshot-log row.
    unsigned int queue(CEvent event)
    {
        // Callers check the returned row ID against 0 before they rely on the row being there.
        return m_Fixture->db().addEventIn(spaceID(), 2, event.storeForDB());
    }

private slots:
    void init()
    {
        // The clock and the task manager come first, so that the fixture, the space and its task
        // are created with both already in place.
        m_Clock.reset(new CFakeClock);
        m_Tasks.reset(new CScopedTaskManager(true));
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Snap"));
        QVERIFY(m_Space);
        // The space has to be in a state where its task may run;
        // aTaskThatCanNoLongerRunKeepsTheRows() shows that rows are otherwise left alone.
        SnapshotTaskTest::makeRunnable(*m_Space);
        SnapshotTaskTest::resetStandIns();
        m_Task = SnapshotTaskTest::task(*m_Space);
        QVERIFY(m_Task);
    }

    void cleanup()
    {
        // Also done in init(), so scripted replies left over by one test cannot reach the next
        // one.
        SnapshotTaskTest::resetStandIns();
        // The pointer goes before the space it was taken from, and this test's reference to the
        // space goes before the fixture that made it.
        m_Task = nullptr;
        m_Space.reset();
        m_Fixture.reset();
        m_Tasks.reset();
        m_Clock.reset();
    }

    void createEventOfAnotherDeviceAddsASyncedRecord()
    {
        SnapshotTaskTest::publish(
            spaceID(), SnapshotTaskTest::createEvent(spaceID(), "SNAP-A", QStringLiteral("7_12"), kSnapshotLogPeer, 9000));
        QVERIFY(readAndProcess());
        const CDBSnapshot s = row("SNAP-A");
        QVERIFY(!s.isEmpty());
        QCOMPARE(s.getSpaceID(), spaceID());
        QCOMPARE(s.getPhase(), CSnapshot::Synced);
        QCOMPARE(s.getCreatorGlobalID(), kSnapshotLogPeer);
        // The resource ID is not passed to createEvent(); the helper builds it as "RES-" plus the
        // global ID, as addOwnRow() does.
        QCOMPARE(s.getResourceID(), QByteArray("RES-SNAP-A"));
        QCOMPARE(s.getSpaceLogPosition(), QStringLiteral("7_12"));
        QCOMPARE(s.getSize(), qint64(9000));
        QCOMPARE(s.getDatabaseVersion(), 51u);
        // Exact equality in milliseconds works because the fake clock stands still unless a test
        // or a scripted reply advances it.
        QCOMPARE(s.getCreateTime().toMSecsSinceEpoch(), CClock::instance()->currentMSecsSinceEpoch());
        QCOMPARE(queued(), 0);
        QCOMPARE(m_Task->getLastSnapshotLogRead(), CClock::instance()->currentMSecsSinceEpoch());
    }

    // Reading the own create event back moves the record on from where the upload stood: Uploading
    // becomes Synced, while Uploaded becomes Uploaded_And_Synced.
    void ownCreateEventReadBack_data()
    {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("after");
        QTest::newRow("uploading") << int(CSnapshot::Uploading) << int(CSnapshot::Synced);
        QTest::newRow("uploaded") << int(CSnapshot::Uploaded) << int(CSnapshot::Uploaded_And_Synced);
    }

    void ownCreateEventReadBack()
    {
        QFETCH(int, before);
        QFETCH(int, after);
        QVERIFY(addOwnRow("SNAP-A", CSnapshot::Phase(before)) != 0);
        CLogCapture log;
        SnapshotTaskTest::publish(spaceID(), SnapshotTaskTest::createEvent(spaceID(), "SNAP-A", QStringLiteral("3_0")));
        QVERIFY(readAndProcess());
        QCOMPARE(int(row("SNAP-A").getPhase()), after);
        QVERIFY(log.assertConditions().isEmpty());
        // The existing row was updated; the event did not add a second one.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_snapshot")), 1);
    }

    // The creator mismatch is logged as a failed condition but does not stop the event: the phase
    // still moves from Uploaded to Uploaded_And_Synced and the queue row is consumed.
    void createEventOfAnotherDeviceForAKnownRecord()
    {
        QVERIFY(addOwnRow("SNAP-A", CSnapshot::Uploaded) != 0);
        CLogCapture log;
        SnapshotTaskTest::publish(
            spaceID(), SnapshotTaskTest::createEvent(spaceID(), "SNAP-A", QStringLiteral("3_0"), kSnapshotLogPeer));
        QVERIFY(readAndProcess());
        QCOMPARE(log.assertConditions(), QStringList {QStringLiteral("isOwnReadBackEvent")});
        QCOMPARE(row("SNAP-A").getPhase(), CSnapshot::Uploaded_And_Synced);
        QCOMPARE(queued(), 0);
    }

    // A record that is already Uploaded_And_Synced has nothing left to gain from the event. One
    // condition is logged, the phase stays, and the event still leaves the queue so that it cannot
    // block later ones.
    void createEventForARecordInAnotherPhase()
    {
        QVERIFY(addOwnRow("SNAP-A", CSnapshot::Uploaded_And_Synced) != 0);
        CLogCapture log;
        SnapshotTaskTest::publish(spaceID(), SnapshotTaskTest::createEvent(spaceID(), "SNAP-A", QStringLiteral("3_0")));
        QVERIFY(readAndProcess());
        QCOMPARE(log.assertConditions().size(), 1);
        QCOMPARE(row("SNAP-A").getPhase(), CSnapshot::Uploaded_And_Synced);
        QCOMPARE(queued(), 0);
    }

    void deleteEventForAKnownSnapshot()
    {
        QVERIFY(addOwnRow("SNAP-A", CSnapshot::Deleting) != 0);
        // Milliseconds since the epoch, 2030-01-01 00:02:03 UTC. The clock takes a relative step,
        // so the difference to its current time brings it exactly there.
        const qint64 when = 1893456123000;
        // The deleter's upload stamps the event with its clock.
        m_Clock->advance(when - m_Clock->currentMSecsSinceEpoch());
        SnapshotTaskTest::publish(spaceID(), SnapshotTaskTest::deleteEvent(spaceID(), "SNAP-A", kSnapshotLogPeer, when));
        QVERIFY(readAndProcess());
        const CDBSnapshot s = row("SNAP-A");
        QCOMPARE(s.getPhase(), CSnapshot::Deleted);
        QCOMPARE(s.getDeleterGlobalID(), kSnapshotLogPeer);
        QCOMPARE(s.getDeleteTime().toMSecsSinceEpoch(), when);
        QCOMPARE(queued(), 0);
    }

    // With no record to mark, the delete event is logged and consumed, and no placeholder row is
    // created for SNAP-X.
    void deleteEventForAnUnknownSnapshotIsDropped()
    {
        CLogCapture log;
        SnapshotTaskTest::publish(
            spaceID(), SnapshotTaskTest::deleteEvent(spaceID(), "SNAP-X", kSnapshotLogPeer, 1893456123000));
        QVERIFY(readAndProcess());
        QCOMPARE(log.assertConditions(), QStringList {QStringLiteral("!s.isEmpty()")});
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_snapshot")), 0);
        QCOMPARE(queued(), 0);
    }

    void undecodableRowIsDeleted()
    {
        // The explicit length keeps the two zero bytes; without it the array would end after the
        // first byte. This row is queued ahead of the valid one, so SNAP-B being applied shows
        // that the run went on past it.
        QVERIFY(m_Fixture->db().addEventIn(spaceID(), 2, QByteArray("\x13\x00\x00", 3)) != 0);
        QVERIFY(queue(SnapshotTaskTest::createEvent(spaceID(), "SNAP-B", QStringLiteral("2_0"), kSnapshotLogPeer)) != 0);
        QVERIFY(processQueued());
        QCOMPARE(queued(), 0);
        QCOMPARE(row("SNAP-B").getPhase(), CSnapshot::Synced);
    }

    void otherEventTypeIsDeletedAfterACriticalLine()
    {
        CEvent other(CEventType::ET_SetServerVersionCount);
        other.m_Header.initHeader(spaceID());
        other.m_SetServerVersionCountEvent.setServerVersionCount(3);
        SnapshotTaskTest::publish(spaceID(), other);
        SnapshotTaskTest::publish(
            spaceID(), SnapshotTaskTest::createEvent(spaceID(), "SNAP-B", QStringLiteral("2_0"), kSnapshotLogPeer));
        // Capturing starts after publishing, so the entries searched below come from the run
        // itself.
        CLogCapture log;
        QVERIFY(readAndProcess());
        bool seen = false;
        // Both texts must be in the same entry, so the line has to name the type it rejected.
        for (const CLogCapture::Entry &entry : log.withTag(QStringLiteral("[Critical]")))
            seen = seen
                || (entry.text.contains(QStringLiteral("unexpected event type"))
                    && entry.text.contains(CEventType::eventTypeToString(CEventType::ET_SetServerVersionCount)));
        QVERIFY(seen);
        QCOMPARE(queued(), 0);
        QCOMPARE(row("SNAP-B").getPhase(), CSnapshot::Synced);
    }

    // An empty condition means that no failed condition may be logged. The "invalid" row has log
    // origin, so its rejection comes from the event type and not from where the event came from.
    void checkEvent_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("fromLog");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("condition");
        QTest::newRow("create from log") << int(CEventType::ET_CreateSnapshot) << true << true << QString();
        QTest::newRow("delete from log") << int(CEventType::ET_DeleteSnapshot) << true << true << QString();
        QTest::newRow("create not from log") << int(CEventType::ET_CreateSnapshot) << false << false
                                             << QStringLiteral("event.header.isLogEvent()");
        QTest::newRow("invalid") << int(CEventType::ET_EndOfStream) << true << false << QStringLiteral("event.isValid()");
    }

    void checkEvent()
    {
        QFETCH(int, type);
        QFETCH(bool, fromLog);
        QFETCH(bool, accepted);
        QFETCH(QString, condition);
        CEvent event{CEventType::EventType(type)};
        event.m_Header.setEventOrigin(fromLog ? CEventType::EO_Log : CEventType::EO_Internal);
        CLogCapture log;
        // Starts as the opposite of the expected answer, so the comparison fails if the callback
        // did not run.
        bool seen = !accepted;
        SnapshotTaskTest::withinPerform(m_Task, [&]() { seen = m_Task->checkEvent(event); });
        QCOMPARE(seen, accepted);
        QCOMPARE(log.assertConditions(), condition.isEmpty() ? QStringList() : QStringList {condition});
    }

    void oneRunAppliesAtMostAThousandRows()
    {
        // Deletes for unknown snapshots are dropped one by one, so the rows need no matching
        // records. The first run takes 1000 of the 1500 and leaves 500, the second takes the rest.
        // The first run returns true although rows remain, so true does not mean that the queue is
        // empty.
        for (int i = 0; i < 1500; ++i) {
            QVERIFY(queue(SnapshotTaskTest::deleteEvent(
                        spaceID(), "SNAP-" + QByteArray::number(i), kSnapshotLogPeer, 1893456123000))
                != 0);
        }
        CLogCapture log;
        QVERIFY(processQueued());
        QCOMPARE(queued(), 500);
        QVERIFY(processQueued());
        QCOMPARE(queued(), 0);
    }

    void aTaskThatCanNoLongerRunKeepsTheRows()
    {
        QVERIFY(queue(SnapshotTaskTest::createEvent(spaceID(), "SNAP-A", QStringLiteral("2_0"), kSnapshotLogPeer)) != 0);
        bool result = false;
        SnapshotTaskTest::withinPerform(m_Task, [&]() {
            // Changed inside the callback, right before processEvents(), so the task is already
            // performing when its space stops being runnable. That counts as success and not as an
            // error: the result is true and the row waits.
            CSpaceTestAccess::data(*m_Space).m_Phase = CSpace::P_JOINING;
            result = m_Task->processEvents();
        });
        QVERIFY(result);
        QCOMPARE(queued(), 1);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_snapshot")), 0);
    }

    void failedPollReschedulesAfterThePollersDelay()
    {
        // Moves the clock off its starting value before the poll.
        m_Clock->advance(12345);
        m_Space->setSnapshotRequested(true);
        QVERIFY(queue(SnapshotTaskTest::createEvent(spaceID(), "SNAP-A", QStringLiteral("2_0"), kSnapshotLogPeer)) != 0);
        // A pass that fails on the network after 21 s: twice its time.
        SnapshotTaskTest::logServer().script(QStringLiteral("getLog"), false,
            ATransfer::makeNetworkError(
                false, ATransfer::eGetLog, CHTTPImpl::CStatus(QNetworkReply::ConnectionRefusedError, 0)),
            {{QStringLiteral("advanceMs"), 21000}});
        QVERIFY(!readAndProcess());
        // The scripted reply advances the clock by 21000 ms while the poll is under way, and twice
        // that gives the 42000 ms delay.
        QCOMPARE(SnapshotTaskTest::scheduledDelay(m_Task), qint64(42000));
        // A failed poll also updates the time of the last read, and it holds the time after the 21
        // s, not the time the poll began.
        QCOMPARE(m_Task->getLastSnapshotLogRead(), CClock::instance()->currentMSecsSinceEpoch());
        // Nothing applied, the request is cleared.
        QCOMPARE(queued(), 1);
        QVERIFY(!m_Space->isSnapshotRequested());
    }

    void unfinishedLogIsNotApplied()
    {
        // The pass that meets the message succeeds; the next one stops at a
        // message that cannot be stored.
        SnapshotTaskTest::logServer().script(QStringLiteral("getLog"), true, ATransfer());
        // The two replies are used in order within the first readAndProcess(). The first pass
        // stores the event in the queue and the second fails, so the call returns false with one
        // row waiting. By the second call the script is used up, and the stored row is applied
        // without being published again.
        SnapshotTaskTest::logServer().script(QStringLiteral("getLog"), false, ATransfer());
        SnapshotTaskTest::publish(
            spaceID(), SnapshotTaskTest::createEvent(spaceID(), "SNAP-A", QStringLiteral("2_0"), kSnapshotLogPeer));
        QVERIFY(!readAndProcess());
        QCOMPARE(queued(), 1);
        QVERIFY(readAndProcess());
        QCOMPARE(queued(), 0);
        QCOMPARE(row("SNAP-A").getPhase(), CSnapshot::Synced);
    }

    // A create event whose record would be inconsistent can never be
    // applied: it goes with a [Critical] line, the rows behind it are
    // applied.
    void invalidCreateEventIsDroppedAndTheLogGoesOn()
    {
        CEvent poison = SnapshotTaskTest::createEvent(spaceID(), "SNAP-P", QStringLiteral("2_0"), kSnapshotLogPeer);
        // The missing creator is what makes the resulting record fail its validity check.
        poison.m_CreateSnapshotEvent.setCreatorID(QByteArray());
        SnapshotTaskTest::publish(spaceID(), poison);
        SnapshotTaskTest::publish(
            spaceID(), SnapshotTaskTest::createEvent(spaceID(), "SNAP-B", QStringLiteral("3_0"), kSnapshotLogPeer));
        SnapshotTaskTest::publish(
            spaceID(), SnapshotTaskTest::deleteEvent(spaceID(), "SNAP-B", kSnapshotLogPeer, 1893456123000));
        CLogCapture log;
        QVERIFY(readAndProcess());
        QCOMPARE(queued(), 0);
        QVERIFY(row("SNAP-P").isEmpty());
        // Deleted can only be reached if both events behind the dropped one were applied, the
        // create before the delete.
        QCOMPARE(row("SNAP-B").getPhase(), CSnapshot::Deleted);
        QVERIFY(log.assertConditions().contains(QStringLiteral("s.isValid(false)")));
        bool logged = false;
        for (const CLogCapture::Entry &entry : log.withTag(QStringLiteral("[Critical]")))
            logged = logged
                || (entry.text.contains(QStringLiteral("Dropped snapshot-log event")) && entry.text.contains("SNAP-P"));
        QVERIFY(logged);
    }

    // A failing commit is a database fault, not a bad event: the row stays
    // for the next run, and so do the rows behind it.
    void failingCommitKeepsTheRowAndStops()
    {
        // SQLite's abs() raises an integer overflow error for the smallest 64-bit value, as it has
        // no positive counterpart. The trigger therefore makes each insert into tbl_snapshot fail
        // while the other tables stay writable.
        QVERIFY(execSql(QStringLiteral("CREATE TRIGGER snapshotlog_fail BEFORE INSERT ON tbl_snapshot "
                                       "BEGIN SELECT abs(-9223372036854775808); END")));
        QVERIFY(queue(SnapshotTaskTest::createEvent(spaceID(), "SNAP-A", QStringLiteral("2_0"), kSnapshotLogPeer)) != 0);
        QVERIFY(queue(SnapshotTaskTest::createEvent(spaceID(), "SNAP-B", QStringLiteral("3_0"), kSnapshotLogPeer)) != 0);
        CLogCapture log;
        QVERIFY(!processQueued());
        QCOMPARE(queued(), 2);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_snapshot")), 0);

        // Once the cause is gone, the same two rows go through without being queued again, so the
        // failed run has left them intact.
        QVERIFY(execSql(QStringLiteral("DROP TRIGGER snapshotlog_fail")));
        QVERIFY(processQueued());
        QCOMPARE(queued(), 0);
        QCOMPARE(row("SNAP-A").getPhase(), CSnapshot::Synced);
        QCOMPARE(row("SNAP-B").getPhase(), CSnapshot::Synced);
    }
};

// The class with Q_OBJECT is defined in this .cpp file, so its moc output has to be included here,
// after the definition.
KM_TEST_MAIN(TestSnapshotLog)
#include "tst_snapshotlog.moc"

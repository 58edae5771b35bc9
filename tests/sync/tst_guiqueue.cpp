/*
 * Exercises a Space's GUI event queue through its public calls: events go in by group, are taken
 * one at a time, may be parked until a download ends, and are completed or dropped. A fresh
 * fixture, Space and queue are built around every test, while the switchboard, the path lock
 * manager and the recording transfer manager are shared instances that have to be reset by hand.
 * Results are checked through the queue's answers, the path locks, the recorded download requests
 * and spies on the switchboard. The switchboard's signals arrive as posted events, so a test must
 * call guiQueueDeliver() before it reads a spy.
 */
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBFile.h"
#include "db/DBVersion.h"
#include "events/Event.h"
#include "core/SwitchBoard.h"
#include "misc/SpacePathKey.h"
#include "misc/SpacePathLockManager.h"
#include "support/DBFixture.h"
#include "support/EventTestUtil.h"
#include "support/LogCapture.h"
#include "support/RecordingTransferManager.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "sync/GuiEventManager.h"
#include "transfer/TransferManager.h"

#include "support/TestMain.h"

namespace {

// Ordered by their bytes: A before B.
const QByteArray kGuiQueueGroupA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
// The keys differ in their first letter, which is all that guiQueueTag() shows of a group.
const QByteArray kGuiQueueGroupB = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
const QByteArray kGuiQueueGroupC = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC";
// Owner of the lock probe in guiQueueLockFree(). It must differ from the groups, or the probe
// would meet its own locks instead of a conflict.
const QByteArray kGuiQueueOtherOwner = "GUIQUEUEOTHEROWNER";

// The hub's relays are queued: deliver them to the spies now.
void guiQueueDeliver()
{
    // A null receiver covers all objects with events posted in this thread. Limiting the type to
    // MetaCall runs queued signal deliveries and leaves other posted events, such as deferred
    // deletes, waiting.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
}

// "<group>/<event ID>" of an event, for comparing orders.
QString guiQueueTag(const CEvent &event)
{
    // Event 11 of the group starting with A becomes "A/11".
    return QStringLiteral("%1/%2")
        .arg(QString::fromLatin1(event.m_Header.getEventGroupGlobalID().left(1)))
        .arg(event.m_Header.getEventID());
}

// Whether another owner could lock the place now (the probe lets go at once).
bool guiQueueLockFree(const CSpacePathKey &key)
{
    // Asks for the same kind of exclusive lock that the tests take for a group, so a place still
    // held by a group makes the request fail.
    CSpacePathLockManager *locks = CSpacePathLockManager::instance();
    const bool granted = locks->acquireSpacePathAndSubPathLocks(
        key, CSpacePathLockManager::ExclusivePathLock, kGuiQueueOtherOwner);
    // The release goes by owner, not by place, and runs whether or not the probe was granted, so
    // no probe can disturb the next one.
    locks->releaseSpacePathLocks(kGuiQueueOtherOwner);
    return granted;
}

} // namespace

// Qt Test runs the private slots as tests, except init(), cleanup() and the "_data" slots; a
// "_data" slot supplies the rows for the test of the same name. Groups are handled as a unit: most
// tests add one or more groups, drive the events through getNext() and complete(), and then ask
// for the group's result.
class TestGuiQueue : public QObject
{
    Q_OBJECT

private:
    // Reset last in cleanup(), after the queue and the Space have been let go.
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    // A strong reference of its own, so the queue can still be called after m_Space has been
    // cleared. The tests that remove the Space depend on this.
    QSharedPointer<CGuiEventManager> m_Queue;

    // Needs a Space: a test that removes it has to copy the ID first.
    quint32 spaceID() const { return m_Space->getSpaceID(); }

    // One action's events of the group, with these IDs, as event
    // generation hands them over.
    QList<CGuiEvent> action(const QByteArray &group, const QList<quint32> &ids,
        CEventType::EventType type = CEventType::ET_CreateDirectory) const
    {
        QList<CGuiEvent> events;
        // The events keep the order of ids, so {13, 11, 12} is handed in unsorted.
        for (quint32 id : ids)
            events.append(CGuiEvent(spaceID(), EventTestUtil::guiEvent(type, group, id)));
        return events;
    }
    // Tells whether add() listed exactly these IDs in its answer. The answer is a map, whose keys
    // come out ascending, so the IDs are sorted before comparing: {13, 11, 12} is checked as {11,
    // 12, 13}.
    bool addAction(const QByteArray &group, const QList<quint32> &ids)
    {
        QList<CGuiEvent> events = action(group, ids);
        QList<quint32> sorted = ids;
        std::sort(sorted.begin(), sorted.end());
        return m_Queue->add(events).keys() == sorted;
    }

private slots:
    // Runs before every test function and again before every data row, so no row sees the events
    // of another.
    void init()
    {
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(m_Space);
        m_Queue = m_Space->getGuiEventManager();
        QVERIFY(m_Queue);
        // The recorder is shared by the tests, so requests or a forced failure from an earlier one
        // would otherwise show up here.
        CRecordingTransferManager::installed()->clearDownloadRequestsForTesting();
        CRecordingTransferManager::installed()->setDownloadBlobFailsForTesting(false);
        // Delivers what the setup posted before a test attaches its spies, so that it cannot add
        // to their counts.
        guiQueueDeliver();
    }

    // Runs even when a check failed halfway through a test, so it may not assume that the test
    // finished its groups or released its locks.
    void cleanup()
    {
        CRecordingTransferManager::installed()->clearDownloadRequestsForTesting();
        CRecordingTransferManager::installed()->setDownloadBlobFailsForTesting(false);
        // Path locks live in the shared manager and not in the fixture. A lock left behind by a
        // failed test would block the same place in a later one.
        for (const QByteArray &owner :
            {kGuiQueueGroupA, kGuiQueueGroupB, kGuiQueueGroupC, kGuiQueueOtherOwner})
            CSpacePathLockManager::instance()->releaseSpacePathLocks(owner);
        // The handles go before the fixture that created the Space behind them.
        m_Queue.clear();
        m_Space.clear();
        m_Fixture.reset();
        // Teardown can post signals too; they are delivered now, when no spy of the next test
        // exists yet.
        guiQueueDeliver();
    }

    // Two actions queued before the first event is taken share the
    // synchronizer: one event of each in turn.
    void groupsTakeTurns()
    {
        QSignalSpy started(CSwitchBoard::instance(), &CSwitchBoard::doGuiEventProcessingStarted);
        // B is added before A, and A's IDs are out of order. The expected sequence can therefore
        // come only from the order of the group keys and event IDs, not from the order of arrival.
        QVERIFY(addAction(kGuiQueueGroupB, {21, 22, 23}));
        QVERIFY(addAction(kGuiQueueGroupA, {13, 11, 12}));
        QVERIFY(m_Queue->hasNext(CGuiEventManager::PS_Queued));
        QStringList order;
        for (int i = 0; i < 6; ++i)
            order << guiQueueTag(m_Queue->getNext());
        QCOMPARE(order, QStringList({"A/11", "B/21", "A/12", "B/22", "A/13", "B/23"}));
        // An empty queue does not block: getNext() answers at once with an event of type
        // ET_EndOfStream, which callers have to check for.
        QCOMPARE(m_Queue->getNext().getEventType(), CEventType::ET_EndOfStream);
        QVERIFY(!m_Queue->hasNext(CGuiEventManager::PS_Queued));
        // Handed out, not finished: both groups stay open.
        QCOMPARE(m_Queue->getProcessResult(kGuiQueueGroupA), 1);
        // The result codes seen in these tests are 0 for a group the queue does not know, 1 for
        // one with unfinished events, 2 for one whose events all succeeded and 3 for one with at
        // least one failure.
        QCOMPARE(m_Queue->getProcessResult(kGuiQueueGroupB), 1);

        guiQueueDeliver();
        // One signal for each event handed out; the end-of-stream answer above adds none.
        QCOMPARE(started.size(), 6);
        QCOMPARE(started.at(0).at(0).toByteArray(), kGuiQueueGroupA);
        QCOMPARE(started.at(0).at(1).toUInt(), 11u);
        // The third argument is the display text. No path or name was set on this event, so
        // nothing follows the prefix.
        QCOMPARE(started.at(0).at(2).toString(), QStringLiteral("Creating Folder: "));
        QCOMPARE(started.at(5).at(0).toByteArray(), kGuiQueueGroupB);
        QCOMPARE(started.at(5).at(1).toUInt(), 23u);
    }

    // An event already queued or parked is not taken a second time, yet
    // the answer lists it; an event of another Space is refused.
    void addingAKnownEventChangesNothing()
    {
        QVERIFY(addAction(kGuiQueueGroupA, {1, 2}));
        // Taking and parking event 1 while event 2 stays queued gives the second add() one known
        // event in each of the two states.
        CEvent parked = m_Queue->getNext();
        QVERIFY(m_Queue->waitForDownload(parked, "GUIQUEUEBLOB", 4));

        // Same IDs but another type: the type of the events that come out later tells which copy
        // the queue kept.
        QList<CGuiEvent> again = action(kGuiQueueGroupA, {1, 2}, CEventType::ET_DeleteDirectory);
        // The ID of the Space is shifted by 100, so this event does not belong to the queue's own
        // Space.
        again.append(CGuiEvent(spaceID() + 100,
            EventTestUtil::guiEvent(CEventType::ET_CreateDirectory, kGuiQueueGroupA, 3)));
        CLogCapture log;
        const QMap<unsigned int, CGuiEvent> answer = m_Queue->add(again);
        // Event 3 is missing from the answer, which is how a caller learns that it was refused.
        QCOMPARE(answer.keys(), (QList<unsigned int> {1, 2}));
        // Three events were handed in and a single assertion was logged, so meeting known events
        // is not treated as an error.
        QCOMPARE(log.assertConditions(), QStringList {"false"});

        // Still one queued event, the first one handed in, and one parked.
        const CEvent next = m_Queue->getNext();
        // Event 1 is still parked, so event 2 is next although its ID is higher.
        QCOMPARE(next.m_Header.getEventID(), 2u);
        QCOMPARE(next.getEventType(), CEventType::ET_CreateDirectory);
        QCOMPARE(m_Queue->getNext().getEventType(), CEventType::ET_EndOfStream);
        QVERIFY(m_Queue->hasNext(CGuiEventManager::PS_WaitingForDownload));
        m_Queue->downloadComplete("GUIQUEUEBLOB", true);
        // The finished download puts event 1 back in the queue, again with its first type.
        const CEvent back = m_Queue->getNext();
        QCOMPARE(back.m_Header.getEventID(), 1u);
        QCOMPARE(back.getEventType(), CEventType::ET_CreateDirectory);
        QCOMPARE(m_Queue->getNext().getEventType(), CEventType::ET_EndOfStream);
    }

    // A refusal shows in two ways, an empty answer and a logged assertion, and it must leave no
    // trace of the group in the queue.
    void addRefusesWhatItCannotQueue()
    {
        CLogCapture log;
        QList<CGuiEvent> none;
        QVERIFY(m_Queue->add(none).isEmpty());
        CEvent fromLog
            = EventTestUtil::guiEvent(CEventType::ET_CreateDirectory, kGuiQueueGroupA, 1);
        // The origin is what makes this one unacceptable; its type and group are the same as in
        // events that are queued elsewhere.
        fromLog.m_Header.setEventOrigin(CEventType::EO_Log);
        QList<CGuiEvent> notGui {CGuiEvent(spaceID(), fromLog)};
        QVERIFY(m_Queue->add(notGui).isEmpty());
        // The conditions appear in the order of the two calls: the empty list first, then the
        // event that is not a GUI event.
        QCOMPARE(log.assertConditions(),
            QStringList({"!guiEvents.isEmpty()", "ev.header.isGuiEvent()"}));
        QVERIFY(!m_Queue->hasNext(CGuiEventManager::PS_QueuedOrWaiting));
        // 0 and not 1: a refused event does not open its group.
        QCOMPARE(m_Queue->getProcessResult(kGuiQueueGroupA), 0);
    }

    // The group's result is the AND of its events' results.
    void groupResult_data()
    {
        QTest::addColumn<QList<bool>>("results");
        QTest::addColumn<bool>("groupResult");
        QTest::addColumn<int>("processResult");
        // Both orders are needed. If only the last result counted, this row would still pass but
        // the next would give true; if only the first counted, this row would give true.
        QTest::newRow("success, then failure") << QList<bool> {true, false} << false << 3;
        QTest::newRow("failure, then success") << QList<bool> {false, true} << false << 3;
        QTest::newRow("only successes") << QList<bool> {true, true} << true << 2;
        QTest::newRow("one success") << QList<bool> {true} << true << 2;
    }
    // Completes the events one by one and checks after each step that the group answers 1 and
    // announces nothing until its last event is done.
    void groupResult()
    {
        QFETCH(QList<bool>, results);
        QFETCH(bool, groupResult);
        QFETCH(int, processResult);
        QSignalSpy finished(CSwitchBoard::instance(), &CSwitchBoard::doGuiEventProcessingFinished);
        QSignalSpy groupFinished(
            CSwitchBoard::instance(), &CSwitchBoard::doGuiEventGroupProcessingFinished);
        QCOMPARE(m_Queue->getProcessResult(kGuiQueueGroupA), 0);
        QList<quint32> ids;
        // IDs start at 1 and follow the position in results, so the signal at index i must carry
        // ID i + 1.
        for (int i = 0; i < results.size(); ++i)
            ids << quint32(i + 1);
        QVERIFY(addAction(kGuiQueueGroupA, ids));
        QCOMPARE(m_Queue->getProcessResult(kGuiQueueGroupA), 1);
        for (int i = 0; i < results.size(); ++i) {
            CEvent event = m_Queue->getNext();
            m_Queue->complete(event, results.at(i));
            guiQueueDeliver();
            // A failure does not close the group early. For {false, true} the result is still 1
            // after the first event and becomes 3 only after the second.
            const bool last = i == results.size() - 1;
            QCOMPARE(m_Queue->getProcessResult(kGuiQueueGroupA), last ? processResult : 1);
            QCOMPARE(groupFinished.size(), last ? 1 : 0);
        }
        // Each event reports its own result, unaffected by the others; the combined one is found
        // only in the group's signal.
        QCOMPARE(finished.size(), results.size());
        for (int i = 0; i < results.size(); ++i) {
            QCOMPARE(finished.at(i).at(0).toByteArray(), kGuiQueueGroupA);
            QCOMPARE(finished.at(i).at(1).toUInt(), quint32(i + 1));
            QCOMPARE(finished.at(i).at(2).toBool(), results.at(i));
        }
        QCOMPARE(groupFinished.first().at(0).toByteArray(), kGuiQueueGroupA);
        QCOMPARE(groupFinished.first().at(1).toBool(), groupResult);
        // A group that was never added keeps answering 0 after another group has finished.
        QCOMPARE(m_Queue->getProcessResult(kGuiQueueGroupB), 0);
    }

    // Completing an event a second time must not turn the answer the
    // group already gave.
    void completingTwiceKeepsTheGroupResult()
    {
        QSignalSpy finished(CSwitchBoard::instance(), &CSwitchBoard::doGuiEventProcessingFinished);
        QSignalSpy groupFinished(
            CSwitchBoard::instance(), &CSwitchBoard::doGuiEventGroupProcessingFinished);
        QVERIFY(addAction(kGuiQueueGroupA, {1}));
        CEvent event = m_Queue->getNext();
        m_Queue->complete(event, true);
        QCOMPARE(m_Queue->getProcessResult(kGuiQueueGroupA), 2);
        // The event is no longer open, so this failure is ignored: the group stays at 2 instead of
        // turning to 3.
        m_Queue->complete(event, false);
        // Made here but never added, so completing it must neither open group B nor announce
        // anything.
        CEvent never = EventTestUtil::guiEvent(CEventType::ET_CreateDirectory, kGuiQueueGroupB, 7);
        m_Queue->complete(never, false);
        QCOMPARE(m_Queue->getProcessResult(kGuiQueueGroupA), 2);
        QCOMPARE(m_Queue->getProcessResult(kGuiQueueGroupB), 0);
        guiQueueDeliver();
        // Three calls of complete() lead to one event signal and one group signal, both from the
        // first call.
        QCOMPARE(finished.size(), 1);
        QCOMPARE(groupFinished.size(), 1);
    }

    void parkedEventReturnsWithItsDownload_data()
    {
        QTest::addColumn<bool>("ok");
        QTest::newRow("download arrived") << true;
        QTest::newRow("download failed") << false;
    }
    // Follows one event from being taken, through parking, to the end of its download. An arrived
    // download queues it again and the test completes it; a failed one ends it without any call of
    // complete().
    void parkedEventReturnsWithItsDownload()
    {
        QFETCH(bool, ok);
        QSignalSpy started(CSwitchBoard::instance(), &CSwitchBoard::doGuiEventProcessingStarted);
        QSignalSpy waiting(
            CSwitchBoard::instance(), &CSwitchBoard::doGuiEventProcessingWaitForDownload);
        QSignalSpy groupFinished(
            CSwitchBoard::instance(), &CSwitchBoard::doGuiEventGroupProcessingFinished);
        QVERIFY(addAction(kGuiQueueGroupA, {5}));
        CEvent event = m_Queue->getNext();
        // Only an event that has been taken is parked here. The call also requests the blob, with
        // the last argument as its size.
        QVERIFY(m_Queue->waitForDownload(event, "GUIQUEUEBLOB", 77));

        const QList<CRecordingTransferManager::DownloadRequest> requests
            = CRecordingTransferManager::installed()->getDownloadRequests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().spaceID, spaceID());
        QCOMPARE(requests.first().resourceID, QByteArray("GUIQUEUEBLOB"));
        QCOMPARE(requests.first().size, qint64(77));
        QCOMPARE(requests.first().type, CTransferTypes::DB_TRANSFEROUT_BLOB);
        // Compared as a number, so an additional flag in the request would make this fail.
        QCOMPARE(int(requests.first().flags), int(CDBTransferLoadFlag::UserRequested));
        QVERIFY(requests.first().scheduleNow);

        // A parked event no longer counts as queued, but it does count as waiting and in the
        // combined state, and its group stays open.
        QVERIFY(!m_Queue->hasNext(CGuiEventManager::PS_Queued));
        QVERIFY(m_Queue->hasNext(CGuiEventManager::PS_WaitingForDownload));
        QVERIFY(m_Queue->hasNext(CGuiEventManager::PS_QueuedOrWaiting));
        QCOMPARE(m_Queue->getProcessResult(kGuiQueueGroupA), 1);
        // Another blob's end touches nothing.
        m_Queue->downloadComplete("GUIQUEUEOTHERBLOB", ok);
        QVERIFY(m_Queue->hasNext(CGuiEventManager::PS_WaitingForDownload));

        // Parked events are found by blob ID, so this must be the ID given to waitForDownload().
        m_Queue->downloadComplete("GUIQUEUEBLOB", ok);
        QVERIFY(!m_Queue->hasNext(CGuiEventManager::PS_WaitingForDownload));
        // After a success the event is queued again; after a failure it is in neither state.
        QCOMPARE(m_Queue->hasNext(CGuiEventManager::PS_Queued), ok);
        if (ok) {
            CEvent again = m_Queue->getNext();
            QCOMPARE(again.m_Header.getEventID(), 5u);
            // Coming back is not finishing: the group stays at 1 until complete() is called below.
            QCOMPARE(m_Queue->getProcessResult(kGuiQueueGroupA), 1);
            m_Queue->complete(again, true);
        }
        guiQueueDeliver();
        // Every hand-out announces a start, so an event that returns from its download is counted
        // twice.
        QCOMPARE(started.size(), ok ? 2 : 1);
        QCOMPARE(waiting.size(), 1);
        QCOMPARE(waiting.first().at(0).toByteArray(), kGuiQueueGroupA);
        QCOMPARE(waiting.first().at(1).toUInt(), 5u);
        // Exactly one group end in both cases, whether it came from complete() or from the failed
        // download.
        QCOMPARE(groupFinished.size(), 1);
        QCOMPARE(groupFinished.first().at(1).toBool(), ok);
        QCOMPARE(m_Queue->getProcessResult(kGuiQueueGroupA), ok ? 2 : 3);
    }

    void refusedDownloadParksNothing()
    {
        QSignalSpy waiting(
            CSwitchBoard::instance(), &CSwitchBoard::doGuiEventProcessingWaitForDownload);
        QVERIFY(addAction(kGuiQueueGroupA, {5}));
        CEvent event = m_Queue->getNext();
        // Makes the recorder turn down the request, which waitForDownload() passes on by returning
        // false.
        CRecordingTransferManager::installed()->setDownloadBlobFailsForTesting(true);
        QVERIFY(!m_Queue->waitForDownload(event, "GUIQUEUEBLOB", 77));
        // The event is neither parked nor put back. The caller still holds it and has to complete
        // it, or the group would stay at 1 for good.
        QVERIFY(!m_Queue->hasNext(CGuiEventManager::PS_QueuedOrWaiting));
        // The synchronizer then completes the event as failed.
        QCOMPARE(m_Queue->getProcessResult(kGuiQueueGroupA), 1);
        m_Queue->complete(event, false);
        QCOMPARE(m_Queue->getProcessResult(kGuiQueueGroupA), 3);
        guiQueueDeliver();
        // The waiting signal belongs to a successful parking only.
        QCOMPARE(waiting.size(), 0);
    }

    // Queued and parked events are dropped as failed; the event being
    // applied keeps its group open until it is completed.
    void removeAllDropsWhatWaits()
    {
        QSignalSpy finished(CSwitchBoard::instance(), &CSwitchBoard::doGuiEventProcessingFinished);
        QSignalSpy groupFinished(
            CSwitchBoard::instance(), &CSwitchBoard::doGuiEventGroupProcessingFinished);
        // A place locked in the name of group B shows whether removeAll() frees the locks of a
        // group that still has an event out.
        const CSpacePathKey placeB(spaceID(), CPath(QStringLiteral("/b")), false);
        QVERIFY(CSpacePathLockManager::instance()->acquireSpacePathAndSubPathLocks(
            placeB, CSpacePathLockManager::ExclusivePathLock, kGuiQueueGroupB));
        // By the time removeAll() is called, A/1 has succeeded, A/2, A/3 and B/5 are queued, B/4
        // has been taken and C/6 is parked, so every state is covered.
        QVERIFY(addAction(kGuiQueueGroupA, {1, 2, 3}));
        QVERIFY(addAction(kGuiQueueGroupB, {4, 5}));
        QVERIFY(addAction(kGuiQueueGroupC, {6}));
        CEvent a1 = m_Queue->getNext();
        QCOMPARE(guiQueueTag(a1), QStringLiteral("A/1"));
        m_Queue->complete(a1, true);
        // Completing A/1 does not give A another turn: B and C are served before A/2.
        CEvent b4 = m_Queue->getNext();
        QCOMPARE(guiQueueTag(b4), QStringLiteral("B/4"));
        CEvent c6 = m_Queue->getNext();
        QCOMPARE(guiQueueTag(c6), QStringLiteral("C/6"));
        QVERIFY(m_Queue->waitForDownload(c6, "GUIQUEUEBLOB", 1));
        // Delivering before clearing matters. Otherwise the success of A/1 would arrive later and
        // be taken for a dropped event.
        guiQueueDeliver();
        finished.clear();

        m_Queue->removeAll();
        QVERIFY(!m_Queue->hasNext(CGuiEventManager::PS_QueuedOrWaiting));
        // One success does not save group A, because A/2 and A/3 were dropped as failed. B stays
        // at 1 since B/4 is still out, while C had nothing but its parked event and ends.
        QCOMPARE(m_Queue->getProcessResult(kGuiQueueGroupA), 3);
        QCOMPARE(m_Queue->getProcessResult(kGuiQueueGroupB), 1);
        QCOMPARE(m_Queue->getProcessResult(kGuiQueueGroupC), 3);
        // B's place remains locked because B/4 may still be working on it.
        QVERIFY(!guiQueueLockFree(placeB));
        guiQueueDeliver();
        QStringList dropped;
        // qAsConst keeps the loop from detaching the spy's list.
        for (const QList<QVariant> &args : qAsConst(finished)) {
            QVERIFY(!args.at(2).toBool());
            dropped << QStringLiteral("%1/%2")
                           .arg(QString::fromLatin1(args.at(0).toByteArray().left(1)))
                           .arg(args.at(1).toUInt());
        }
        // B/4 is missing on purpose: an event that has been taken is left to whoever took it.
        QCOMPARE(dropped, QStringList({"A/2", "A/3", "B/5", "C/6"}));
        // Groups A and C have ended; B follows once B/4 is completed.
        QCOMPARE(groupFinished.size(), 2);
        QCOMPARE(groupFinished.at(0).at(0).toByteArray(), kGuiQueueGroupA);
        QCOMPARE(groupFinished.at(0).at(1).toBool(), false);
        QCOMPARE(groupFinished.at(1).at(0).toByteArray(), kGuiQueueGroupC);

        // The dropped download no longer brings anything back.
        m_Queue->downloadComplete("GUIQUEUEBLOB", true);
        QVERIFY(!m_Queue->hasNext(CGuiEventManager::PS_QueuedOrWaiting));

        // B/4 succeeds, yet the group ends with 3, because the dropped B/5 already counted as a
        // failure. Its locks are released at this point too.
        m_Queue->complete(b4, true);
        QCOMPARE(m_Queue->getProcessResult(kGuiQueueGroupB), 3);
        QVERIFY(guiQueueLockFree(placeB));
        guiQueueDeliver();
        QCOMPARE(groupFinished.size(), 3);
        QCOMPARE(groupFinished.at(2).at(0).toByteArray(), kGuiQueueGroupB);
        QCOMPARE(groupFinished.at(2).at(1).toBool(), false);
        // Taking turns starts over.
        QVERIFY(addAction(kGuiQueueGroupA, {8}));
        QVERIFY(addAction(kGuiQueueGroupB, {9}));
        QCOMPARE(guiQueueTag(m_Queue->getNext()), QStringLiteral("A/8"));
    }

    void hasNextRefusesAnUnknownState()
    {
        // With an event queued, the false below cannot come from an empty queue.
        QVERIFY(addAction(kGuiQueueGroupA, {1}));
        CLogCapture log;
        QVERIFY(!m_Queue->hasNext(CGuiEventManager::ProcessingState(3)));
        QCOMPARE(log.assertConditions(), QStringList {"false"});
    }

    void displayText_data()
    {
        QTest::addColumn<int>("type");
        // What source and target mean depends on the type. For moves they say whether the old and
        // the new place are in the trash; for publishing and comments, source picks between
        // setting and withdrawing. Rows of other types leave both false.
        QTest::addColumn<bool>("source");
        QTest::addColumn<bool>("target");
        // Whether the event refers to a file and version that exist in the database.
        QTest::addColumn<bool>("known");
        QTest::addColumn<QString>("text");
        // Qt Test requires a streamed value to have the type of its column, so the event types are
        // converted to int.
        const int moveFile = CEventType::ET_MoveFile;
        const int moveDir = CEventType::ET_MoveDirectory;
        QTest::newRow("file moved in the trash")
            << moveFile << true << true << true << "Moving File: /docs/report.txt";
        QTest::newRow("file untrashed")
            << moveFile << true << false << true << "Untrashing File: /docs/report.txt";
        QTest::newRow("file trashed")
            << moveFile << false << true << true << "Trashing File: /docs/report.txt";
        QTest::newRow("file moved")
            << moveFile << false << false << true << "Moving File: /docs/report.txt";
        // A file that cannot be looked up gives an empty text, not a prefix without a name.
        QTest::newRow("file not in the database") << moveFile << false << false << false << "";
        QTest::newRow("version deleted") << int(CEventType::ET_DeleteFileVersion) << false << false
                                         << true << "Deleting File Version: /docs/report.txt";
        QTest::newRow("version of no file deleted")
            << int(CEventType::ET_DeleteFileVersion) << false << false << false << "";
        QTest::newRow("current version")
            << int(CEventType::ET_SetCurrentFileVersion) << false << false << true
            << "Changing Current Version of File: /docs/report.txt";
        QTest::newRow("folder created") << int(CEventType::ET_CreateDirectory) << false << false
                                        << true << "Creating Folder: /docs/new";
        QTest::newRow("folder untrashed")
            << moveDir << true << false << true << "Untrashing Folder: /docs/old";
        QTest::newRow("folder trashed")
            << moveDir << false << true << true << "Trashing Folder: /docs/old";
        QTest::newRow("folder moved")
            << moveDir << false << false << true << "Moving Folder: /docs/old";
        // As with files, a move within the trash reads as a plain move; only crossing its border
        // changes the wording.
        QTest::newRow("folder moved in the trash")
            << moveDir << true << true << true << "Moving Folder: /docs/old";
        QTest::newRow("folder deleted") << int(CEventType::ET_DeleteDirectory) << false << false
                                        << true << "Deleting Folder: /docs/gone";
        QTest::newRow("published") << int(CEventType::ET_SetPublishData) << true << false << true
                                   << "Publishing File Version: shared.txt";
        QTest::newRow("unpublished") << int(CEventType::ET_SetPublishData) << false << false << true
                                     << "Unpublishing File Version: shared.txt";
        QTest::newRow("commented") << int(CEventType::ET_SetCommentData) << true << false << true
                                   << "Adding Comment for File: /docs/report.txt";
        QTest::newRow("uncommented") << int(CEventType::ET_SetCommentData) << false << false << true
                                     << "Removing Comment for File: /docs/report.txt";
        QTest::newRow("comment on no file")
            << int(CEventType::ET_SetCommentData) << true << false << false << "";
        QTest::newRow("imported") << int(CEventType::ET_ImportFileVersion) << false << false << true
                                  << "Copying File: /home/user/in.txt";
        QTest::newRow("exported") << int(CEventType::ET_ExportFileVersion) << false << false << true
                                  << "Exporting File: /home/user/out.txt";
        // The file exists in this row, so the empty text is due to the type alone.
        QTest::newRow("other type")
            << int(CEventType::ET_SetFileData) << false << false << true << "";
    }
    // Builds one event of the row's type with just the fields its text could draw on, then
    // compares the text. Several events carry a second, different path, so that a text taken from
    // the wrong field is noticed.
    void displayText()
    {
        QFETCH(int, type);
        QFETCH(bool, source);
        QFETCH(bool, target);
        QFETCH(bool, known);
        QFETCH(QString, text);
        // Puts a real file in the database, because the texts for files and versions are found
        // through their global IDs.
        CSpaceTreeBuilder tree(m_Fixture->db(), spaceID(), m_Space->getSpaceRoot());
        QVERIFY(tree.file(QStringLiteral("/docs/report.txt"), "report"));
        const QByteArray fileID = known
            ? CDBFile::getEntryByID(tree.fileID(QStringLiteral("/docs/report.txt"))).getGlobalID()
            : "NOSUCHFILE";
        const QByteArray versionID = known
            ? CDBVersion::getEntryByID(tree.versionID(QStringLiteral("/docs/report.txt")))
                  .getGlobalID()
            : "NOSUCHVERSION";
        // An empty ID would mean that the lookup above failed, and the rows for known files would
        // then check something else.
        QVERIFY(!fileID.isEmpty() && !versionID.isEmpty());

        CEvent event = EventTestUtil::guiEvent(CEventType::EventType(type), kGuiQueueGroupA, 1);
        switch (type) {
        case CEventType::ET_MoveFile:
            event.m_MoveFileEvent.setFileGlobalID(fileID);
            event.m_MoveFileEvent.setSourceTrashed(source);
            event.m_MoveFileEvent.setTargetTrashed(target);
            // Differs from the file's place in the database on purpose. The expected text is
            // "/docs/report.txt", so it has to come from the file ID and not from the event.
            event.m_MoveFileEvent.setPath(QStringLiteral("/elsewhere/"));
            event.m_MoveFileEvent.setName(QStringLiteral("other.txt"));
            break;
        case CEventType::ET_DeleteFileVersion:
            event.m_DeleteFileVersionEvent.setVersionGlobalID(versionID);
            break;
        case CEventType::ET_SetCurrentFileVersion:
            event.m_SetCurrentFileVersionEvent.setVersionGlobalID(versionID);
            break;
        case CEventType::ET_CreateDirectory:
            // No folder "/docs/new" was put in the tree: the text for folders is joined from the
            // event's own path and name.
            event.m_CreateDirectoryEvent.setPath(QStringLiteral("/docs/"));
            event.m_CreateDirectoryEvent.setName(QStringLiteral("new"));
            break;
        case CEventType::ET_MoveDirectory:
            event.m_MoveDirectoryEvent.setPath(QStringLiteral("/docs/"));
            event.m_MoveDirectoryEvent.setName(QStringLiteral("old"));
            // The new place is set as well, and the expected "/docs/old" shows that the text names
            // the old one.
            event.m_MoveDirectoryEvent.setNewPath(QStringLiteral("/else/"));
            event.m_MoveDirectoryEvent.setNewName(QStringLiteral("new"));
            event.m_MoveDirectoryEvent.setSourceTrashed(source);
            event.m_MoveDirectoryEvent.setTargetTrashed(target);
            break;
        case CEventType::ET_DeleteDirectory:
            event.m_DeleteDirectoryEvent.setPath(QStringLiteral("/docs/"));
            event.m_DeleteDirectoryEvent.setName(QStringLiteral("gone"));
            break;
        case CEventType::ET_SetPublishData:
            event.m_SetPublishDataEvent.setPublishName(QStringLiteral("shared.txt"));
            // Publishing and unpublishing are two separate marks on the event, so exactly one of
            // them is set.
            if (source)
                event.m_SetPublishDataEvent.setPublished(true);
            else
                event.m_SetPublishDataEvent.setUnPublished(true);
            break;
        case CEventType::ET_SetCommentData:
            event.m_SetCommentDataEvent.setVersionGlobalID(versionID);
            if (source)
                event.m_SetCommentDataEvent.setCommented(true);
            else
                event.m_SetCommentDataEvent.setUnCommented(true);
            break;
        case CEventType::ET_ImportFileVersion:
            // The text shows this source path, not the place in the Space that the next two lines
            // name.
            event.m_ImportFileVersionEvent.setImportPathAndName(
                QStringLiteral("/home/user/in.txt"));
            event.m_ImportFileVersionEvent.setPath(QStringLiteral("/docs/"));
            event.m_ImportFileVersionEvent.setName(QStringLiteral("in.txt"));
            break;
        case CEventType::ET_ExportFileVersion:
            // For an export, the text shows the destination outside the Space and not the
            // version's own path.
            event.m_ExportFileVersionEvent.setExportPathAndName(
                QStringLiteral("/home/user/out.txt"));
            event.m_ExportFileVersionEvent.setVersionGlobalID(versionID);
            break;
        // ET_SetFileData ends up here and keeps the event as the helper made it.
        default:
            break;
        }
        QCOMPARE(m_Queue->getDisplayInfo(event), text);
    }

    // The group's places stay locked until its last event is completed.
    void locksGoWithTheLastEvent()
    {
        // The test takes the lock itself under the group's key. The queue is expected to release
        // by that key when the group ends.
        const CSpacePathKey place(spaceID(), CPath(QStringLiteral("/docs/a")), false);
        QVERIFY(CSpacePathLockManager::instance()->acquireSpacePathAndSubPathLocks(
            place, CSpacePathLockManager::ExclusivePathLock, kGuiQueueGroupA));
        QVERIFY(addAction(kGuiQueueGroupA, {1, 2}));
        QVERIFY(!guiQueueLockFree(place));
        CEvent first = m_Queue->getNext();
        m_Queue->complete(first, true);
        QVERIFY(!guiQueueLockFree(place));
        CEvent second = m_Queue->getNext();
        // The queue is empty now, but the group is not finished: the locks depend on completion,
        // not on the queue running dry.
        QVERIFY(!guiQueueLockFree(place));
        m_Queue->complete(second, true);
        QVERIFY(guiQueueLockFree(place));
        // Stricter than the probe: the manager's table must not keep an entry for the place
        // either.
        QVERIFY(!CSpacePathLockManager::instance()->getSpacePathLocks().contains(place));
    }

    // The API adds while the synchronizer takes and completes.
    void addFromAnotherThreadLosesNothing()
    {
        // Group g gets g % 3 + 1 events with IDs from g * 10 + 1 upwards, so group 5 has 51, 52
        // and 53. With at most three events per group the IDs never overlap, and 200 groups make
        // 399 events.
        const int groups = 200;
        QSet<quint32> expected;
        for (int g = 0; g < groups; ++g) {
            for (int e = 0; e <= g % 3; ++e)
                expected.insert(quint32(g * 10 + e + 1));
        }
        std::atomic<bool> added {false};
        // The thread works on copies of the ID and of the queue pointer, so it never reads the
        // members of the test object.
        const quint32 space = spaceID();
        const QSharedPointer<CGuiEventManager> queue = m_Queue;
        std::thread api([&added, space, queue, groups] {
            for (int g = 0; g < groups; ++g) {
                QList<CGuiEvent> events;
                const QByteArray group = QByteArray("GUIQUEUETHREAD").append(QByteArray::number(g));
                for (int e = 0; e <= g % 3; ++e) {
                    events.append(CGuiEvent(space,
                        EventTestUtil::guiEvent(
                            CEventType::ET_CreateDirectory, group, quint32(g * 10 + e + 1))));
                }
                // All events of a group go in with one call, so the consumer cannot finish a group
                // while part of it is still to be added.
                queue->add(events);
            }
            added.store(true);
        });
        QSet<quint32> seen;
        int duplicates = 0;
        QElapsedTimer safety;
        safety.start();
        // Ends when every expected ID has been seen. The limit of 120000 ms turns a lost event
        // into a failed comparison instead of an endless loop.
        while (seen.size() < expected.size() && safety.elapsed() < 120000) {
            CEvent event = m_Queue->getNext();
            // Empty may just mean that the other thread has not got further yet, so this is no
            // reason to stop.
            if (event.getEventType() == CEventType::ET_EndOfStream) {
                std::this_thread::yield();
                continue;
            }
            // Has to be asked before the insert, since the set itself would hide a repeated ID.
            if (seen.contains(event.m_Header.getEventID()))
                ++duplicates;
            seen.insert(event.m_Header.getEventID());
            m_Queue->complete(event, true);
        }
        // Comes before the first check: a failing check returns from the function, and destroying
        // a std::thread that was not joined terminates the program.
        api.join();
        QVERIFY(added.load());
        QCOMPARE(duplicates, 0);
        QCOMPARE(seen, expected);
        // Catches an extra event that was still queued when the loop stopped at the last expected
        // ID.
        QVERIFY(!m_Queue->hasNext(CGuiEventManager::PS_QueuedOrWaiting));
        for (int g = 0; g < groups; ++g)
            QCOMPARE(m_Queue->getProcessResult(
                         QByteArray("GUIQUEUETHREAD").append(QByteArray::number(g))),
                2);
    }

    void importSourceGoesWithItsEnd_data()
    {
        // Names the way the import ends; the test picks its branch by this text.
        QTest::addColumn<QString>("end");
        QTest::addColumn<bool>("inbox");
        QTest::addColumn<bool>("removed");
        // Applied without taking the file (skipped: the inbox is gone).
        QTest::newRow("inbox upload skipped") << "done" << true << true;
        QTest::newRow("inbox upload failed") << "failed" << true << true;
        QTest::newRow("inbox upload dropped") << "removeAll" << true << true;
        QTest::newRow("inbox upload cancelled") << "cancel" << true << true;
        QTest::newRow("inbox upload of a Space that went") << "spaceGone" << true << true;
        // A local file handed in to be imported stays where it was.
        QTest::newRow("local import failed") << "failed" << false << false;
        QTest::newRow("local import dropped") << "removeAll" << false << false;
    }

    // An inbox upload's import owns its temporary file: however the import
    // ends, the file does not stay behind (an applied import has taken it).
    void importSourceGoesWithItsEnd()
    {
        // Queues one import of a real temporary file, ends it in the way the row names and checks
        // whether the file is still there.
        QFETCH(QString, end);
        QFETCH(bool, inbox);
        QFETCH(bool, removed);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString source = folder.filePath(QStringLiteral("upload.tmp"));
        {
            // The inner block closes the file before the import is queued, so no open handle of
            // the test stands in the way of its removal.
            QFile file(source);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write("body"), qint64(4));
        }
        CEvent import = EventTestUtil::guiEvent(CEventType::ET_ImportFileVersion, kGuiQueueGroupA, 1);
        import.m_ImportFileVersionEvent.setImportPathAndName(source);
        import.m_ImportFileVersionEvent.setName(QStringLiteral("upload.txt"));
        import.m_ImportFileVersionEvent.setImportFileDeleteSource(true);
        // The request to delete the source is set in every row. Only the inbox ID differs, so that
        // flag alone does not make a failed or dropped local import lose its file.
        if (inbox)
            import.m_ImportFileVersionEvent.setInboxGlobalID("GUIQUEUEINBOX");
        QList<CGuiEvent> events {CGuiEvent(spaceID(), import)};
        QCOMPARE(m_Queue->add(events).size(), 1);
        // Queueing the import leaves its file in place.
        QVERIFY(QFile::exists(source));
        if (end == QLatin1String("done") || end == QLatin1String("failed")) {
            CEvent taken = m_Queue->getNext();
            QCOMPARE(taken.m_Header.getEventID(), 1u);
            // Nothing goes while the import runs.
            QVERIFY(QFile::exists(source));
            // Nothing in the test applies the import, so with "done" the file is still there when
            // success is reported, and the queue has to remove it.
            m_Queue->complete(taken, end == QLatin1String("done"));
        } else if (end == QLatin1String("removeAll")) {
            m_Queue->removeAll();
        } else if (end == QLatin1String("cancel")) {
            // This overload takes the whole list and ends an event that was never handed out.
            m_Queue->complete(events, false);
        } else {
            // Copied first because spaceID() cannot be used once m_Space is cleared. m_Queue is
            // still held here, so the file has to go when the Space does and not when the queue is
            // destroyed.
            const quint32 id = spaceID();
            m_Fixture->manager()->removeSpace(id);
            m_Fixture->manager()->removeDeletedSpace(id);
            m_Space.clear();
        }
        QCOMPARE(QFile::exists(source), !removed);
    }

    // A queue kept by a caller outlives its Space without reaching into it.
    void queueKeptAfterTheSpaceWent()
    {
        QVERIFY(addAction(kGuiQueueGroupA, {1}));
        // Taken while the Space exists, so that the last step can complete it without one.
        CEvent event = m_Queue->getNext();
        QCOMPARE(event.m_Header.getEventID(), 1u);
        const quint32 id = spaceID();
        m_Fixture->manager()->removeSpace(id);
        m_Fixture->manager()->removeDeletedSpace(id);
        // Confirms that the Space is really destroyed. If something else still held it, the calls
        // below would not test a queue without a Space.
        QWeakPointer<CSpace> gone = m_Space;
        m_Space.clear();
        QVERIFY(gone.isNull());

        CLogCapture log;
        QList<CGuiEvent> more {CGuiEvent(
            id, EventTestUtil::guiEvent(CEventType::ET_CreateDirectory, kGuiQueueGroupB, 2))};
        // Without its Space the queue takes nothing in, hands nothing out and parks nothing, but
        // each call still returns an ordinary answer.
        QVERIFY(m_Queue->add(more).isEmpty());
        QCOMPARE(m_Queue->getNext().getEventType(), CEventType::ET_EndOfStream);
        QVERIFY(!m_Queue->waitForDownload(event, "GUIQUEUEBLOB", 1));
        // The refused parking must not have requested the blob.
        QVERIFY(CRecordingTransferManager::installed()->getDownloadRequests().isEmpty());
        m_Queue->downloadComplete("GUIQUEUEBLOB", true);
        // Four calls were made above and three assertions logged, so one of them returns without
        // complaint.
        QCOMPARE(log.assertConditions(), QStringList({"m_Space", "m_Space", "m_Space"}));
        // What the synchronizer had taken still finishes.
        m_Queue->complete(event, true);
        // Results are kept by the queue itself, so the group can still end with success.
        QCOMPARE(m_Queue->getProcessResult(kGuiQueueGroupA), 2);
    }

    // When the Space goes, what its queue still holds is never applied: the
    // queued and parked events end as failed as removeAll() ends them, their
    // groups' places are free again and the groups' ends are announced (an
    // inbox upload's claim on the disk room waits for that); the event being
    // applied keeps its group open until it is completed.
    void theSpaceGoingEndsWhatWaits()
    {
        QSignalSpy groupFinished(CSwitchBoard::instance(), &CSwitchBoard::doGuiEventGroupProcessingFinished);
        const CSpacePathKey placeA(spaceID(), CPath(QStringLiteral("/a")), false);
        const CSpacePathKey placeC(spaceID(), CPath(QStringLiteral("/c")), false);
        QVERIFY(CSpacePathLockManager::instance()->acquireSpacePathAndSubPathLocks(
            placeA, CSpacePathLockManager::ExclusivePathLock, kGuiQueueGroupA));
        QVERIFY(CSpacePathLockManager::instance()->acquireSpacePathAndSubPathLocks(
            placeC, CSpacePathLockManager::ExclusivePathLock, kGuiQueueGroupC));
        // When the Space goes, A/1 has succeeded, A/2 is queued, B/3 has been taken and C/4 is
        // parked.
        QVERIFY(addAction(kGuiQueueGroupA, {1, 2}));
        QVERIFY(addAction(kGuiQueueGroupB, {3}));
        QVERIFY(addAction(kGuiQueueGroupC, {4}));
        CEvent a1 = m_Queue->getNext();
        QCOMPARE(guiQueueTag(a1), QStringLiteral("A/1"));
        m_Queue->complete(a1, true);
        CEvent b3 = m_Queue->getNext();
        QCOMPARE(guiQueueTag(b3), QStringLiteral("B/3"));
        CEvent c4 = m_Queue->getNext();
        QVERIFY(m_Queue->waitForDownload(c4, "GUIQUEUEBLOB", 1));
        guiQueueDeliver();
        // Earlier signals are delivered and dropped, so the spy counts only the groups that end
        // from here on.
        groupFinished.clear();

        const quint32 id = spaceID();
        m_Fixture->manager()->removeSpace(id);
        m_Fixture->manager()->removeDeletedSpace(id);
        m_Space.clear();
        // The same rule as for removeAll(): A/2 ended as failed, which outweighs the success of
        // A/1.
        QCOMPARE(m_Queue->getProcessResult(kGuiQueueGroupA), 3);
        QCOMPARE(m_Queue->getProcessResult(kGuiQueueGroupB), 1);
        QCOMPARE(m_Queue->getProcessResult(kGuiQueueGroupC), 3);
        QVERIFY(!m_Queue->hasNext(CGuiEventManager::PS_QueuedOrWaiting));
        QVERIFY(guiQueueLockFree(placeA));
        QVERIFY(guiQueueLockFree(placeC));
        guiQueueDeliver();
        // A set, because the order in which the two groups end is not part of the check. The size
        // is compared separately, since a set would hide a group announced twice.
        QSet<QByteArray> ended;
        for (const QList<QVariant> &args : qAsConst(groupFinished)) {
            QVERIFY(!args.at(1).toBool());
            ended.insert(args.at(0).toByteArray());
        }
        QCOMPARE(groupFinished.size(), 2);
        QCOMPARE(ended, (QSet<QByteArray> {kGuiQueueGroupA, kGuiQueueGroupC}));

        // B/3 is the only event of its group and nothing of B was dropped, so the group ends with
        // 2 even though the Space is gone.
        m_Queue->complete(b3, true);
        QCOMPARE(m_Queue->getProcessResult(kGuiQueueGroupB), 2);
        guiQueueDeliver();
        QCOMPARE(groupFinished.size(), 3);
        QCOMPARE(groupFinished.at(2).at(0).toByteArray(), kGuiQueueGroupB);
    }
};

// The class with Q_OBJECT is defined in a source file, so its generated moc code has to be
// included below it.
KM_TEST_MAIN(TestGuiQueue)
#include "tst_guiqueue.moc"

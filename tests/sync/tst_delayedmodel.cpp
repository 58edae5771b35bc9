/*
 * Drives a space's delayed-event manager against a fixture database and compares three views of
 * it: the model in memory, the incoming and delayed queue rows, and the signals kept by a
 * recorder. An event is first queued as incoming and then handed to add(), which turns it into
 * delayed rows and counted groups. From there remove() ends it, update() follows a changed place
 * or reason, and initialize() copies it back to the incoming queue and empties the model. Fixture,
 * manager and recorder are rebuilt for each test function run, so group IDs start again at 1.
 * Tests that clear the recorder midway compare only the signals that came afterwards.
 */
#include <QtTest>

#include <atomic>
#include <memory>

#include "core/Space.h"
#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "core/SwitchBoard.h"
#include "support/DBFixture.h"
#include "support/DelayedEventTestUtil.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "sync/DelayedEventManager.h"
#include "sync/DelayedEventManagerPrivate.h"
#include "support/TestMain.h"

namespace DelayedModelUtil = DelayedEventTestUtil;

namespace {

// Builds the text of one place as the recorder reports it, so it must match character for
// character. For space 7, "/a/", "x.txt", neither directory nor trashed, the result is
// "7|/a/|x.txt|0|0|4". Path and name go through one multi-argument arg() call, which substitutes
// in a single pass, so a percent sign in a path is not expanded again.
QString delayedModelPlace(quint32 spaceID, const QString &path, const QString &name, bool isDir = false,
    bool trashed = false)
{
    return QStringLiteral("%1|%2|%3|%4|%5|4")
        .arg(spaceID)
        .arg(path, name, isDir ? QStringLiteral("1") : QStringLiteral("0"),
            trashed ? QStringLiteral("1") : QStringLiteral("0"));
}

} // namespace

class TestDelayedModel : public QObject
{
    Q_OBJECT

private:
    // Members are created in the order of declaration by init() and dropped in the reverse order
    // by cleanup(); a new member has to fit into both.
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    QSharedPointer<CDelayedEventManager> m_Manager;
    std::unique_ptr<DelayedModelUtil::CHubDelaySignals> m_Hub;

    quint32 spaceID() const { return m_Space->getSpaceID(); }
    // Hands out the live model without taking the manager's mutex. Plain reads from the test
    // thread get by with that; the tests that change the model through it hold lockForTesting()
    // meanwhile.
    CDelayedEventManagerPrivate &model() { return m_Manager->dataForTesting(); }

    // A file row of the Space with fixed global IDs for the file and its
    // only version.
    quint32 addFile(const QString &path, const QByteArray &fileGlobalID, const QByteArray &versionGlobalID)
    {
        // The returned number is the row's ID in tbl_file, and 0 counts as failure for the
        // callers. Events here name a file by its global ID, so this row is what gives the manager
        // a path for it.
        CSpaceTreeBuilder tree(m_Fixture->db(), spaceID());
        CSpaceTreeBuilder::Options options;
        options.inFS = false;
        options.fileColumns = {{"GlobalID", fileGlobalID}};
        options.versionColumns = {{"GlobalID", versionGlobalID}};
        return tree.file(path, "abc", options);
    }

    // Queues the event and holds it back; its event ID, 0 on failure.
    unsigned int hold(CEvent ev)
    {
        // Queueing has to come first: it gives the event the ID under which add() finds it, and
        // that same ID later shows up as originalEventID in the delayed rows.
        const unsigned int id = DelayedModelUtil::queueIncoming(spaceID(), ev);
        return id != 0 && m_Manager->add(ev) ? id : 0;
    }

    // Applies a held-back event the way the delayed task ends it.
    bool release(unsigned int originalEventID)
    {
        // Looks the row up by the ID that hold() returned and rebuilds the event from it, since
        // remove() works on the stored event. Only the first matching row is used, and an ID
        // without a row gives false.
        for (const DelayedModelUtil::DelayedRow &row : DelayedModelUtil::delayedRows(spaceID())) {
            if (row.originalEventID != originalEventID)
                continue;
            CEvent ev = DelayedModelUtil::loadDelayed(row);
            // Output argument that remove() demands; its content plays no part in these tests.
            QSet<long long> days;
            return m_Manager->remove(ev, days);
        }
        return false;
    }

private slots:
    void init()
    {
        // Task queues and gates are reset before the fixture exists, so nothing left by an earlier
        // test can act on the new space.
        m_Tasks.reset(new CScopedTaskManager);
        (*m_Tasks)->resetQueues();
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(m_Space);
        m_Manager = m_Space->getDelayedEventManager();
        QVERIFY(m_Manager);
        // The recorder starts last and is cleared at once, so signals from setting up the space do
        // not count in a test's expectations.
        m_Hub.reset(new DelayedModelUtil::CHubDelaySignals);
        m_Hub->clear();
    }

    void cleanup()
    {
        // The recorder goes first, so it does not see the manager's own farewell signal. The
        // references to manager and space are dropped before the fixture that made the space, and
        // the task manager outlives them all. Resetting an empty pointer does nothing, so this
        // also works after an init() that stopped halfway.
        m_Hub.reset();
        m_Manager.reset();
        m_Space.reset();
        m_Fixture.reset();
        m_Tasks.reset();
        resetTaskGates();
    }

    // Equality and validity are separate columns because they are independent: two keys without a
    // name are equal yet invalid. Comparison is case-sensitive for path and name, and validity
    // needs both to be non-empty. The last column speaks of key A only.
    void pathKeys_data()
    {
        QTest::addColumn<QString>("pathA");
        QTest::addColumn<QString>("nameA");
        QTest::addColumn<bool>("trashedA");
        QTest::addColumn<QString>("pathB");
        QTest::addColumn<QString>("nameB");
        QTest::addColumn<bool>("trashedB");
        QTest::addColumn<bool>("equal");
        QTest::addColumn<bool>("validA");

        QTest::newRow("same") << "/a/" << "x.txt" << false << "/a/" << "x.txt" << false << true << true;
        QTest::newRow("same in trash") << "/a/" << "x.txt" << true << "/a/" << "x.txt" << true << true << true;
        QTest::newRow("trashed differs") << "/a/" << "x.txt" << true << "/a/" << "x.txt" << false << false << true;
        QTest::newRow("path differs") << "/a/" << "x.txt" << false << "/b/" << "x.txt" << false << false << true;
        QTest::newRow("name differs") << "/a/" << "x.txt" << false << "/a/" << "y.txt" << false << false << true;
        QTest::newRow("name case") << "/a/" << "x.txt" << false << "/a/" << "X.txt" << false << false << true;
        QTest::newRow("path case") << "/a/" << "x.txt" << false << "/A/" << "x.txt" << false << false << true;
        QTest::newRow("no path") << "" << "x.txt" << false << "" << "x.txt" << false << true << false;
        QTest::newRow("no name") << "/a/" << "" << false << "/a/" << "" << false << true << false;
        QTest::newRow("empty") << "" << "" << false << "" << "" << false << true << false;
    }

    void pathKeys()
    {
        QFETCH(QString, pathA);
        QFETCH(QString, nameA);
        QFETCH(bool, trashedA);
        QFETCH(QString, pathB);
        QFETCH(QString, nameB);
        QFETCH(bool, trashedB);
        QFETCH(bool, equal);
        QFETCH(bool, validA);
        const CPathKey a(pathA, nameA, trashedA);
        const CPathKey b(pathB, nameB, trashedB);
        QCOMPARE(a == b, equal);
        QCOMPARE(a != b, !equal);
        QCOMPARE(a.isValid(), validA);
        // The hash the model's tables use: equal keys meet, and the trash
        // flag lands in bit 17.
        const uint expected = qHash(pathA, 0) ^ qHash(nameA, 0) ^ (uint(trashedA) << 17);
        // The flag contributes 1 << 17 = 131072, so keys that differ only in the trash flag have
        // hashes that differ in exactly that bit. Seed 0 on both strings keeps the expected value
        // independent of the per-process hash seed.
        QCOMPARE(qHash(a), expected);
        if (equal)
            QCOMPARE(qHash(a), qHash(b));
        // Checks hash and comparison together: an equal key replaces the first entry and leaves
        // one, a different key makes two.
        QHash<CPathKey, int> table;
        table.insert(a, 1);
        table.insert(b, 2);
        QCOMPARE(table.size(), equal ? 1 : 2);
    }

    void twoEventsOfOneFileShareOneGroup()
    {
        // The events carry only the global ID, so the place in the signals below can come only
        // from this row.
        QVERIFY(addFile(QStringLiteral("/a/x.txt"), "FILE-F", "VER-F1"));
        QVERIFY(hold(DelayedModelUtil::setFileData("FILE-F")));
        QVERIFY(hold(DelayedModelUtil::setFileData("FILE-F")));

        QCOMPARE(model().m_GlobalIDGroups.size(), 1);
        const CGlobalIDGroup group = model().m_GlobalIDGroups.value("FILE-F");
        // The second event raises the count of the existing group instead of opening another. Its
        // place was already announced with the same reason, so the recorder holds one entry, not
        // two.
        QCOMPARE(group.refCount, 2u);
        QCOMPARE(group.pathKey, CPathKey(QStringLiteral("/a/"), QStringLiteral("x.txt"), false));
        QCOMPARE(model().m_GroupGlobalIDs.value(group.delayGroupID), QByteArray("FILE-F"));
        const QString place = delayedModelPlace(spaceID(), QStringLiteral("/a/"), QStringLiteral("x.txt"));
        QCOMPARE(m_Hub->delayed(), QStringList{place});

        const QList<DelayedModelUtil::DelayedRow> rows = DelayedModelUtil::delayedRows(spaceID());
        QCOMPARE(rows.size(), 2);
        // The count falls from 2 to 1 and the place stays delayed; only the second release,
        // reaching 0, may report it as undelayed.
        QVERIFY(release(rows.at(0).originalEventID));
        QCOMPARE(model().m_GlobalIDGroups.value("FILE-F").refCount, 1u);
        QVERIFY(m_Hub->undelayed().isEmpty());
        QVERIFY(release(rows.at(1).originalEventID));
        QCOMPARE(m_Hub->undelayed(), QStringList{place});
        QCOMPARE(m_Hub->delayed(), QStringList{place});
        QVERIFY(model().isEmpty());
    }

    void heldBackFileMoves()
    {
        const quint32 fileID = addFile(QStringLiteral("/a/x.txt"), "FILE-F", "VER-F1");
        QVERIFY(fileID);
        QVERIFY(hold(DelayedModelUtil::setFileData("FILE-F")));
        const QString before = delayedModelPlace(spaceID(), QStringLiteral("/a/"), QStringLiteral("x.txt"));
        QCOMPARE(m_Hub->delayed(), QStringList{before});
        m_Hub->clear();

        // The file moved on (a move applied ahead of its held-back events).
        CDBQuery move = CDBQuery::mkPrepared(QStringLiteral("UPDATE tbl_file SET Path = '/b/', Name = 'y.txt' WHERE ID = ?"));
        // The row is changed by plain SQL, so the manager is not told and its model keeps the old
        // place until update() looks the file up again.
        move.bindValue(0, QVariant(fileID));
        QVERIFY(move.execute());

        CEvent ev = DelayedModelUtil::loadDelayed(DelayedModelUtil::delayedRows(spaceID()).first());
        QVERIFY(m_Manager->update(ev));
        const QString after = delayedModelPlace(spaceID(), QStringLiteral("/b/"), QStringLiteral("y.txt"));
        // A move shows up as a pair of signals, old place undelayed and new place delayed. The
        // model must follow in both tables: the group carries the new key, and the old key's entry
        // is gone while the new one takes over the count of 1. A leftover old entry would mark a
        // place that no event holds any more.
        QCOMPARE(m_Hub->undelayed(), QStringList{before});
        QCOMPARE(m_Hub->delayed(), QStringList{after});
        const CPathKey moved(QStringLiteral("/b/"), QStringLiteral("y.txt"), false);
        QCOMPARE(model().m_GlobalIDGroups.value("FILE-F").pathKey, moved);
        QVERIFY(!model().m_DelayInfos.contains(CPathKey(QStringLiteral("/a/"), QStringLiteral("x.txt"), false)));
        QCOMPARE(model().m_DelayInfos.value(moved).refCount, 1u);
        // Nothing written by the update.
        QCOMPARE(DelayedModelUtil::delayedRows(spaceID()).size(), 1);

        // Released at its new place.
        m_Hub->clear();
        // Release must report the place the group has now; using the one recorded when the event
        // was held back would leave "/b/y.txt" marked as delayed.
        QVERIFY(release(DelayedModelUtil::delayedRows(spaceID()).first().originalEventID));
        QCOMPARE(m_Hub->undelayed(), QStringList{after});
    }

    void changedReasonIsSignalledAgain()
    {
        QVERIFY(addFile(QStringLiteral("/a/x.txt"), "FILE-F", "VER-F1"));
        QVERIFY(hold(DelayedModelUtil::setFileData("FILE-F")));
        const QString place = delayedModelPlace(spaceID(), QStringLiteral("/a/"), QStringLiteral("x.txt"));
        const CPathKey key(QStringLiteral("/a/"), QStringLiteral("x.txt"), false);
        QCOMPARE(m_Hub->delayed(), QStringList{place});

        // A move of the file in place waits for another reason.
        QVERIFY(hold(DelayedModelUtil::moveFile("FILE-F", QString(), QString())));
        // The place is the same but the reason is not, so it is announced a second time. Contrast
        // this with two events of equal reason, where the second one stays silent.
        QCOMPARE(m_Hub->delayed(), QStringList({place, place}));
        QCOMPARE(model().m_DelayInfos.value(key).reason, QStringLiteral("Unable to move file"));

        // Replaying the first event tells its own reason again; a second
        // update with that reason says nothing.
        CEvent first = DelayedModelUtil::loadDelayed(DelayedModelUtil::delayedRows(spaceID()).first());
        QVERIFY(m_Manager->update(first));
        QCOMPARE(m_Hub->delayed(), QStringList({place, place, place}));
        QCOMPARE(model().m_DelayInfos.value(key).reason, QStringLiteral("Unable to set permissions/attributes"));
        QVERIFY(m_Manager->update(first));
        QCOMPARE(m_Hub->delayed().size(), 3);
        QVERIFY(m_Hub->undelayed().isEmpty());
    }

    void initializeBringsEverythingBack()
    {
        // Transfers on, so that the synchronizer may be scheduled.
        CSpaceTestAccess::data(*m_Space).m_Enabled = true;
        // Both switches are needed for isSynchronizerRunnable(); without them the check for a
        // schedule at the end could not succeed.
        CSpaceTestAccess::data(*m_Space).m_TransferEnabled = true;
        QVERIFY(m_Space->isSynchronizerRunnable());
        CEvent first = DelayedModelUtil::createVersion(CEventType::ET_CreateFileVersion, "FILE-G", "VER-G1", "/a/", "g.txt");
        CEvent second = DelayedModelUtil::moveDirectory("/a/", "d", "/b/", "e");
        CEvent third = DelayedModelUtil::createDirectory("/c/", "f");
        const unsigned int firstID = DelayedModelUtil::queueIncoming(spaceID(), first);
        const unsigned int secondID = DelayedModelUtil::queueIncoming(spaceID(), second);
        const unsigned int thirdID = DelayedModelUtil::queueIncoming(spaceID(), third);
        QVERIFY(firstID && secondID && thirdID);
        // As held back: with the event ID the queue row gave it.
        const QByteArray firstStored = first.storeForDB();
        const QByteArray secondStored = second.storeForDB();
        QVERIFY(m_Manager->add(first));
        QVERIFY(m_Manager->add(second));
        // Each of the two events takes two delayed rows and two groups, so there are 4 rows and
        // the next group ID is 1 + 4 = 5. The third event was queued but never added, so it alone
        // remains incoming.
        QCOMPARE(DelayedModelUtil::delayedRows(spaceID()).size(), 4);
        QCOMPARE(DelayedModelUtil::incomingIDs(spaceID()), QList<unsigned int>{thirdID});
        QCOMPARE(model().m_NextDelayGroupID, 5u);
        m_Hub->clear();
        CTask *synchronizer = CSpaceTestAccess::task(*m_Space, CTask::TaskSynchronizer);
        // No schedule may exist yet, otherwise the check after initialize() would prove nothing.
        QVERIFY(synchronizer->getCurrentScheduleInfo().isNull());

        QVERIFY(m_Manager->initialize());
        // The events return under their original IDs and so stand before the third one again.
        // Fresh IDs would put them behind it and change the order in which they are applied.
        QCOMPARE(DelayedModelUtil::incomingIDs(spaceID()), QList<unsigned int>({firstID, secondID, thirdID}));
        QCOMPARE(DelayedModelUtil::incomingEvent(firstID), firstStored);
        QCOMPARE(DelayedModelUtil::incomingEvent(secondID), secondStored);
        QVERIFY(DelayedModelUtil::delayedRows(spaceID()).isEmpty());
        QVERIFY(model().isEmpty());
        QCOMPARE(model().m_NextDelayGroupID, 1u);
        // One signal for the whole space replaces the signals for single places, which is why the
        // per-place list must stay empty.
        QCOMPARE(m_Hub->allUndelayed(), QStringList{QStringLiteral("%1|4").arg(spaceID())});
        QVERIFY(m_Hub->undelayed().isEmpty());
        QVERIFY(!synchronizer->getCurrentScheduleInfo().isNull());

        // The copied events are decided afresh: held back again from nothing.
        CEvent again = DelayedModelUtil::createDirectory("/c/", "f");
        // With an empty model no earlier event blocks "/c/f", so the answer is no.
        QVERIFY(!m_Manager->hasToBeDelayed(again));
    }

    void initializeWithoutHeldBackEvents()
    {
        CEvent waiting = DelayedModelUtil::createDirectory("/c/", "f");
        const unsigned int id = DelayedModelUtil::queueIncoming(spaceID(), waiting);
        QVERIFY(id);
        CSpaceTestAccess::data(*m_Space).m_Enabled = true;
        CSpaceTestAccess::data(*m_Space).m_TransferEnabled = true;
        // The synchronizer could run, so the missing schedule at the end is due to there being no
        // events to bring back. The space-wide signal is sent all the same.
        QVERIFY(m_Space->isSynchronizerRunnable());
        CTask *synchronizer = CSpaceTestAccess::task(*m_Space, CTask::TaskSynchronizer);
        QVERIFY(m_Manager->initialize());
        QCOMPARE(DelayedModelUtil::incomingIDs(spaceID()), QList<unsigned int>{id});
        QCOMPARE(m_Hub->allUndelayed(), QStringList{QStringLiteral("%1|4").arg(spaceID())});
        QVERIFY(m_Hub->delayed().isEmpty());
        QVERIFY(m_Hub->undelayed().isEmpty());
        QVERIFY(synchronizer->getCurrentScheduleInfo().isNull());
    }

    void initializeFailureChangesNothing_data()
    {
        QTest::addColumn<QString>("trigger");
        QTest::addColumn<QString>("critical");
        // Each row names the statement a trigger will refuse and the message expected in the log.
        // The copy runs before the delete, so the second row fails when the events are already in
        // the incoming queue.
        QTest::newRow("copy") << "BEFORE INSERT ON tbl_eventin" << "failed to copyAllEventDelayedToEventIn";
        QTest::newRow("delete") << "BEFORE DELETE ON tbl_eventdelayed" << "failed to deleteAllEventDelayed";
    }

    void initializeFailureChangesNothing()
    {
        QFETCH(QString, trigger);
        QFETCH(QString, critical);
        QVERIFY(hold(DelayedModelUtil::moveDirectory("/a/", "d", "/b/", "e")));
        const QList<DelayedModelUtil::DelayedRow> rows = DelayedModelUtil::delayedRows(spaceID());
        QCOMPARE(rows.size(), 2);
        // RAISE(ABORT) undoes only the refused statement. In the delete case the copied rows
        // therefore vanish only if initialize() rolls back its whole transaction, which the empty
        // incoming queue below confirms.
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("CREATE TRIGGER delayedModelRefuse %1 "
                                                 "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                                      .arg(trigger))
                    .execute());
        m_Hub->clear();
        CLogCapture log;
        QVERIFY(!m_Manager->initialize());
        QVERIFY(log.contains(critical));
        QVERIFY(DelayedModelUtil::incomingIDs(spaceID()).isEmpty());
        QCOMPARE(DelayedModelUtil::delayedRows(spaceID()).size(), 2);
        // The model must still match the unchanged rows: two path groups for the directory move,
        // and 1 + 2 = 3 as the next group ID.
        QCOMPARE(model().m_PathGroups.size(), 2);
        QCOMPARE(model().m_NextDelayGroupID, 3u);
        QVERIFY(m_Hub->allUndelayed().isEmpty());
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("DROP TRIGGER delayedModelRefuse")).execute());
        // The failed attempt must not stand in the way of a later one. The two delayed rows belong
        // to one event, so a single ID comes back; it is read from the list taken before the rows
        // were deleted.
        QVERIFY(m_Manager->initialize());
        QCOMPARE(DelayedModelUtil::incomingIDs(spaceID()), QList<unsigned int>{rows.first().originalEventID});
    }

    void spaceResetBringsEventsBack()
    {
        const unsigned int id = hold(DelayedModelUtil::createDirectory("/c/", "f"));
        QVERIFY(id);
        QCOMPARE(model().m_PathGroups.size(), 1);
        // The reload path: the database lock and the Space's, then the
        // manager's own.
        QVERIFY(m_Space->reinitFromDB());
        QCOMPARE(DelayedModelUtil::incomingIDs(spaceID()), QList<unsigned int>{id});
        QVERIFY(DelayedModelUtil::delayedRows(spaceID()).isEmpty());
        QVERIFY(model().isEmpty());
    }

    // A reset holds the database lock when it reaches the manager, while a
    // task thread may be asking the manager at the same time: the manager
    // takes the database lock before its mutex, so neither waits for the
    // other's second lock.
    void resetUnderTheDatabaseLockWhileATaskAsks()
    {
        QVERIFY(hold(DelayedModelUtil::createDirectory("/c/", "f")));
        QSemaphore locked;
        QSemaphore asking;
        std::atomic<bool> initialized {false};
        std::atomic<bool> answer {false};
        // Takes the database lock, reports it, and waits until the other thread is about to ask
        // before calling initialize(). If the manager took its mutex first, the asking thread
        // could hold that mutex while waiting for the database, and both would hang.
        std::unique_ptr<QThread> resetter(QThread::create([&] {
            CDBConnection::lockDatabase();
            locked.release();
            asking.acquire();
            initialized = m_Manager->initialize();
            CDBConnection::unlockDatabase();
            CDBConnection::release();
        }));
        std::unique_ptr<QThread> task(QThread::create([&] {
            CEvent ev = DelayedModelUtil::createDirectory("/c/", "f");
            // Released just before the call, so the two calls can overlap. The answer does not
            // depend on the timing, because the question has to wait for the database lock, which
            // is freed only after the reset.
            asking.release();
            answer = m_Manager->hasToBeDelayed(ev);
            CDBConnection::release();
        }));
        resetter->start();
        // The asking thread starts only once the database lock is held; otherwise it could get its
        // answer before the reset and find the event still held back.
        locked.acquire();
        task->start();
        // Deadlines only as a safety net against a deadlock.
        QVERIFY(resetter->wait(120000));
        QVERIFY(task->wait(120000));
        QVERIFY(initialized);
        // Asked once the reset was done: nothing is held back any more.
        QVERIFY(!answer);
        QCOMPARE(DelayedModelUtil::incomingIDs(spaceID()).size(), 1);
    }

    void unknownGroupIDIsSkipped()
    {
        QVERIFY(hold(DelayedModelUtil::moveDirectory("/a/", "d", "/b/", "e")));
        const QList<unsigned int> ids = model().m_GroupPathKeys.keys();
        QCOMPARE(ids.size(), 2);
        m_Hub->clear();
        CLogCapture log;
        bool released = false;
        {
            // The method is called directly, so the caller has to hold the manager's mutex. The
            // block gives it back before the results are checked.
            QMutexLocker locker(&m_Manager->lockForTesting());
            // Only the IDs 1 and 2 have been given out, so 999 matches nothing. It stands in the
            // middle to show that the loop goes on: the group after it is released too, and the
            // call still returns true after logging one failed assertion.
            released = model().derefDelayGroups({ids.at(0), 999u, ids.at(1)});
        }
        QVERIFY(released);
        QCOMPARE(log.assertConditions(), QStringList{QStringLiteral("false")});
        QCOMPARE(m_Hub->undelayed(),
            QStringList({delayedModelPlace(spaceID(), QStringLiteral("/a/"), QStringLiteral("d"), true),
                delayedModelPlace(spaceID(), QStringLiteral("/b/"), QStringLiteral("e"), true)}));
        QVERIFY(model().m_PathGroups.isEmpty());
        QVERIFY(model().m_DelayInfos.isEmpty());
    }

    void versionLookUpKeepsTheFirstFile()
    {
        QMutexLocker locker(&m_Manager->lockForTesting());
        CLogCapture log;
        QVERIFY(model().addVersionLookUp("VER-1", "FILE-A"));
        // Adding a known version again counts as success but changes nothing, so "VER-1" keeps
        // "FILE-A". The list call behaves the same way for each pair: "VER-2" is new and stored,
        // "VER-1" is left alone.
        QVERIFY(model().addVersionLookUp("VER-1", "FILE-B"));
        QVERIFY(model().addVersionLookUps({{"VER-2", "FILE-B"}, {"VER-1", "FILE-C"}}));
        QCOMPARE(model().getFileGlobalID("VER-1"), QByteArray("FILE-A"));
        QCOMPARE(model().getFileGlobalID("VER-2"), QByteArray("FILE-B"));
        QVERIFY(log.assertConditions().isEmpty());
        // An empty version ID is the refused case: the call returns false and logs the assertion,
        // unlike a duplicate, which passes silently.
        QVERIFY(!model().addVersionLookUp(QByteArray(), "FILE-A"));
        QCOMPARE(log.assertConditions(), QStringList{QStringLiteral("!versionGlobalID.isEmpty()")});
    }

    void destructionForgetsAllPlaces()
    {
        {
            // A second manager on the same space, destroyed at the end of the block while the
            // first lives on. The single recorded signal shows that the destructor sends it and
            // that the constructor sends none.
            CDelayedEventManager own(m_Space.data());
        }
        QCOMPARE(m_Hub->allUndelayed(), QStringList{QStringLiteral("%1|4").arg(spaceID())});
    }
};

KM_TEST_MAIN(TestDelayedModel)
#include "tst_delayedmodel.moc"

/*
 * Takes CGenerateEvent through its whole cycle on a fixture with two Spaces: events are appended
 * together with the places they need, the places are locked under the group's ID, queueEvents
 * hands the group to the GUI event queue of each Space, and completing the events there releases
 * the locks. What is locked is read from the process-wide lock manager, either by trying a lock
 * under a probe owner or by searching its table for the group. The application state and the
 * hand-over hook are shared by the process as well, so a test that changes them has to put them
 * back. Finished groups are announced by queued calls, which the tests deliver by hand before they
 * count signals.
 */
#include <QtTest>

#include <memory>
#include <thread>
#include <vector>

#include <QSignalSpy>

#include "RegServerCom/RegServer.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBVersion.h"
#include "events/Event.h"
#include "core/SwitchBoard.h"
#include "misc/SpacePathKey.h"
#include "misc/SpacePathLockManager.h"
#include "support/DBFixture.h"
#include "support/DBTestUtil.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "sync/GenerateEvent.h"
#include "sync/GuiEventManager.h"

#include "support/TestMain.h"

namespace {

// Releasing goes by owner, so the probe needs a name that no real holder uses; with a shared name,
// the probe would drop that holder's locks together with its own.
const QByteArray kGenerateCoreProbe = "GENERATECOREPROBE";

// Whether another owner could lock the place now (the probe lets go at once).
bool generateCoreLockFree(const CSpacePathKey &key)
{
    CSpacePathLockManager *locks = CSpacePathLockManager::instance();
    // The answer comes from really asking for the lock, so a lock on a folder above counts too:
    // while another owner holds /a, a request for /a/x.txt is refused although the table has no
    // entry for that exact place.
    const bool granted = locks->acquireSpacePathAndSubPathLocks(
        key, CSpacePathLockManager::ExclusivePathLock, kGenerateCoreProbe);
    // Released after a refusal as well. A refused request can leave its owner noted at the place,
    // and a probe left there would get in the way of the next lock.
    locks->releaseSpacePathLocks(kGenerateCoreProbe);
    return granted;
}

// Whether the owner holds any place of any Space.
bool generateCoreOwnsAny(const QByteArray &owner)
{
    // Each value in the table pairs the lock type with its owners, and second is the owners. The
    // type is ignored, so shared locks count too and a false result means the owner is noted
    // nowhere.
    const CSpacePathLockManager::LockTable table
        = CSpacePathLockManager::instance()->getSpacePathLocks();
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        if (it.value().second.contains(owner))
            return true;
    }
    return false;
}

// A folder creation at the path, as the folder operation builds it.
CEvent generateCoreFolderEvent(const QString &path, const QString &name)
{
    // The path is that of the parent folder and the name is the last part alone. Group, origin and
    // user are left unset here, since the generator fills them in.
    CEvent event(CEventType::ET_CreateDirectory);
    event.m_CreateDirectoryEvent.setPath(path);
    event.m_CreateDirectoryEvent.setName(name);
    return event;
}

// Puts the application back into "running" when it leaves scope.
class CGenerateCoreRunningAgain
{
public:
    // A failing QVERIFY or QCOMPARE returns from the test at once. As a destructor this still runs
    // then, so a stopping state can't reach the next test.
    ~CGenerateCoreRunningAgain() { CTask::setApplicationState(CTask::AppStateRunning); }
};

} // namespace

// Qt Test calls init and cleanup around each test and each data row, so every row starts with a
// new fixture and two empty Spaces.
class TestGenerateCore : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Docs;
    QSharedPointer<CSpace> m_Photos;

    quint32 docs() const { return m_Docs->getSpaceID(); }
    quint32 photos() const { return m_Photos->getSpaceID(); }
    // The trash flag goes into the key beside the path, so a caller has to say on which side of
    // the trash the place lies; the default is outside.
    static CSpacePathKey key(quint32 spaceID, const QString &path, bool trashed = false)
    {
        return CSpacePathKey(spaceID, CPath(path), trashed);
    }
    // Appends a folder creation at the path with the path as its key.
    static bool appendFolder(CGenerateEvent &generator, quint32 spaceID, const QString &path)
    {
        // The event gets the path in two parts while the lock takes it whole: for /a/new the name
        // is new below its parent, and the locked place is /a/new. False can mean a lock conflict
        // but also a refused Space or application state; getLockFailedKey tells them apart.
        const CPath place(path);
        CEvent event = generateCoreFolderEvent(place.parent().dbPathAndName(), place.dbName());
        return generator.appendEvent(event, spaceID, {key(spaceID, path)});
    }
    // Takes and completes every queued event of the Space with the result.
    static int applyAll(const QSharedPointer<CSpace> &space, bool result)
    {
        // Stands in for the synchronizer: getNext gives out one event after another until it
        // returns ET_EndOfStream, and complete reports the result of each. Completing the last
        // queued event of a group is what ends the group and frees its places.
        int applied = 0;
        for (CEvent event = space->getGuiEventManager()->getNext();
             event.getEventType() != CEventType::ET_EndOfStream;
             event = space->getGuiEventManager()->getNext()) {
            space->getGuiEventManager()->complete(event, result);
            ++applied;
        }
        return applied;
    }

private slots:
    void init()
    {
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Docs = m_Fixture->addSpace(QStringLiteral("Docs"));
        m_Photos = m_Fixture->addSpace(QStringLiteral("Photos"));
        QVERIFY(m_Docs && m_Photos);
        // eventsOfTwoSpacesShareTheGroup needs Docs to have the lower ID: it appends to Photos
        // first and still expects Docs to be served first.
        QVERIFY(docs() < photos());
    }

    void cleanup()
    {
        // The hook is static and would outlive the test. One of the lambdas writes to a local
        // list, which is gone once its test has returned.
        CGenerateEvent::setHandOverHookForTesting(nullptr);
        resetTaskGates();
        // The test's references to the Spaces go before the fixture that made them.
        m_Docs.clear();
        m_Photos.clear();
        m_Fixture.reset();
        // Delivers the queued calls this test left behind, so that a signal spy in the next test
        // doesn't count them.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    }

    // A place stays locked while the group that took it waits in the
    // queue, and is free once the group was applied.
    void secondActionOnAPlaceWaitsForTheFirst()
    {
        QSignalSpy groupFinished(
            CSwitchBoard::instance(), &CSwitchBoard::doGuiEventGroupProcessingFinished);
        CGenerateEvent first;
        QVERIFY(appendFolder(first, docs(), "/a/new"));
        const QByteArray group = first.getEventGroupGlobalID();
        // After the hand-over this generator already has a new group, so the refusal further down
        // comes from the group waiting in the queue and not from a generator that is still
        // collecting.
        QCOMPARE(first.queueEvents().size(), 1);

        CGenerateEvent second;
        QVERIFY(!appendFolder(second, docs(), "/a/new"));
        QVERIFY(second.getEvents().isEmpty());
        // The key names the place that was refused. Refusals for other reasons leave it empty, as
        // appendRefused checks.
        QCOMPARE(second.getLockFailedKey(), key(docs(), "/a/new"));
        QVERIFY(!generateCoreOwnsAny(second.getEventGroupGlobalID()));

        QCOMPARE(applyAll(m_Docs, true), 1);
        // No event loop runs here, so queued calls are delivered by hand; the spy can be read only
        // after this.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        QCOMPARE(groupFinished.size(), 1);
        // Argument 0 is the group ID and argument 1 the overall result, which is true because the
        // group's one event was completed with true.
        QCOMPARE(groupFinished.first().at(0).toByteArray(), group);
        QVERIFY(groupFinished.first().at(1).toBool());

        CGenerateEvent third;
        QVERIFY(appendFolder(third, docs(), "/a/new"));
        QCOMPARE(third.queueEvents().size(), 1);
        QCOMPARE(applyAll(m_Docs, true), 1);
        QVERIFY(generateCoreLockFree(key(docs(), "/a/new")));
    }

    // A refused lock drops the whole action: no events, no locks, and the
    // generator refuses further locks until it hands over.
    void lockConflictVoidsTheGroup()
    {
        // The other owner goes straight to the lock manager, so the conflict doesn't depend on a
        // second generator.
        QVERIFY(CSpacePathLockManager::instance()->acquireSpacePathAndSubPathLocks(
            key(docs(), "/a/taken"), CSpacePathLockManager::ExclusivePathLock,
            "GENERATECOREOTHER"));
        CGenerateEvent generator;
        const QByteArray group = generator.getEventGroupGlobalID();
        // The group first gets one event and one lock, so that there is something to lose when the
        // next place is refused.
        QVERIFY(appendFolder(generator, docs(), "/a/mine"));
        QCOMPARE(generator.getEvents().size(), 1);
        QVERIFY(generateCoreOwnsAny(group));

        QVERIFY(!appendFolder(generator, docs(), "/a/taken"));
        QVERIFY(generator.getEvents().isEmpty());
        QVERIFY(!generateCoreOwnsAny(group));
        QVERIFY(generateCoreLockFree(key(docs(), "/a/mine")));
        QCOMPARE(generator.getLockFailedKey(), key(docs(), "/a/taken"));
        // Void: nothing else is locked, not even a free place.
        QVERIFY(!appendFolder(generator, docs(), "/b/free"));
        QVERIFY(!generator.acquireSpacePathLock(
            key(docs(), "/b/free"), CSpacePathLockManager::SharedPathLock));
        QVERIFY(!generateCoreOwnsAny(group));

        // Handing over is the way out of the void state, even with nothing to hand over: it
        // returns an empty map, starts a new group and clears the failed key.
        QVERIFY(generator.queueEvents().isEmpty());
        QVERIFY(!m_Docs->getGuiEventManager()->hasNext(CGuiEventManager::PS_QueuedOrWaiting));
        // A new group starts clean.
        QVERIFY(generator.getEventGroupGlobalID() != group);
        QCOMPARE(generator.getLockFailedKey(), CSpacePathKey());
        QVERIFY(appendFolder(generator, docs(), "/b/free"));
        // This owner belongs to no group, so no hand-over or destructor would release its lock,
        // and the lock manager lives on into the next test.
        CSpacePathLockManager::instance()->releaseSpacePathLocks("GENERATECOREOTHER");
    }

    // One group over two Spaces, handed over Space by Space in ascending ID.
    void eventsOfTwoSpacesShareTheGroup()
    {
        QList<quint32> handedOver;
        // The hook is called with the Space's ID at each hand-over, so the list shows the order in
        // which the Spaces were served.
        CGenerateEvent::setHandOverHookForTesting(
            [&handedOver](unsigned int spaceID) { handedOver << spaceID; });
        CGenerateEvent generator;
        const QByteArray group = generator.getEventGroupGlobalID();
        QCOMPARE(group.size(), 32);
        // Photos comes first and Docs in between. Serving the Spaces in the order of appending
        // would give Photos, Docs; the expected order is Docs, Photos.
        QVERIFY(appendFolder(generator, photos(), "/p1"));
        QVERIFY(appendFolder(generator, docs(), "/d1"));
        QVERIFY(appendFolder(generator, photos(), "/p2"));
        // Copied now, because queueEvents empties the generator. The IDs in this copy are compared
        // with the queued ones, so an event must have its final ID from the moment it is appended.
        const QList<CGuiEvent> appended = generator.getEvents();
        QCOMPARE(appended.size(), 3);

        const QMap<unsigned int, CGuiEvent> queued = generator.queueEvents();
        QCOMPARE(handedOver, (QList<quint32> {docs(), photos()}));
        QCOMPARE(queued.size(), 3);
        QSet<quint32> ids;
        for (const CGuiEvent &guiEvent : appended) {
            QVERIFY(queued.contains(guiEvent.event.m_Header.getEventID()));
            const CGuiEvent &entry = queued.value(guiEvent.event.m_Header.getEventID());
            QCOMPARE(entry.spaceID, guiEvent.spaceID);
            QCOMPARE(entry.event.m_Header.getEventGroupGlobalID(), group);
            QCOMPARE(entry.event.m_Header.getEventOrigin(), CEventType::EO_Gui);
            QVERIFY(!entry.event.getUserGlobalID().isEmpty());
            ids.insert(guiEvent.event.m_Header.getEventID());
        }
        // A set drops duplicates, so three entries show that the IDs differ across both Spaces and
        // not only within one.
        QCOMPARE(ids.size(), 3);
        QVERIFY(generator.getEventGroupGlobalID() != group);
        QVERIFY(generator.getEvents().isEmpty());

        // Within a Space the order of appending.
        const CEvent p1 = m_Photos->getGuiEventManager()->getNext();
        QCOMPARE(p1.m_CreateDirectoryEvent.getName(), QStringLiteral("p1"));
        QCOMPARE(m_Photos->getGuiEventManager()->getNext().m_CreateDirectoryEvent.getName(),
            QStringLiteral("p2"));
        QCOMPARE(m_Docs->getGuiEventManager()->getNext().m_CreateDirectoryEvent.getName(),
            QStringLiteral("d1"));
    }

    void appendRefused_data()
    {
        QTest::addColumn<QString>("why");
        QTest::newRow("unknown Space") << "unknown";
        QTest::newRow("point-in-time recovered") << "pit";
        QTest::newRow("cleaning up blobs") << "cleanup";
        QTest::newRow("device wiped out") << "wiped";
        QTest::newRow("application stopping") << "stopping";
    }
    void appendRefused()
    {
        QFETCH(QString, why);
        quint32 spaceID = docs();
        if (why == "unknown") {
            // Has to be an ID that the fixture gave to no Space.
            spaceID = 4711;
        } else if (why == "pit" || why == "cleanup") {
            CSpaceFixture::SpaceOptions options;
            options.name = why;
            options.phase = why == "pit" ? CSpace::P_PIT_RECOVERED : CSpace::P_CLEANUP_BLOBS;
            const QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
            QVERIFY(space);
            // Makes sure the Space really is in the wanted phase; otherwise the row could pass or
            // fail for another reason.
            QCOMPARE(space->getPhase(), options.phase);
            spaceID = space->getSpaceID();
        } else if (why == "wiped") {
            CRegServer::instance()->setDeviceWipedOut(true);
        }
        // Declared before the generator and therefore destroyed after it: the generator goes while
        // the application is still stopping, and only then does the state return to running.
        CGenerateCoreRunningAgain runningAgain;
        CGenerateEvent generator;
        // The state changes only once the generator exists, so it is the append that has to notice
        // it and not the constructor.
        if (why == "stopping")
            CTask::setApplicationState(CTask::AppStateStopping);
        QVERIFY(!appendFolder(generator, spaceID, "/x"));
        QVERIFY(generator.getEvents().isEmpty());
        QVERIFY(!generateCoreOwnsAny(generator.getEventGroupGlobalID()));
        // No lock was refused in these rows, so the key stays empty, unlike after a conflict.
        QCOMPARE(generator.getLockFailedKey(), CSpacePathKey());
    }

    void trashChange_data()
    {
        QTest::addColumn<int>("trash");
        QTest::addColumn<int>("flags");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("expected");
        QTest::addColumn<bool>("trasherSet");
        // Each row gives the flags before and after the call. Trashing sets Trashed, untrashing
        // clears it, and Virtual, NameConflict and InvalidPathName are dropped on the way: the
        // first row goes in with Visible and those three and comes out with Visible and Trashed.
        const int visible = CDBFileFlag::Visible;
        QTest::newRow("trash") << int(CGenerateEvent::T_Trash)
                               << (visible | CDBFileFlag::Virtual | CDBFileFlag::NameConflict
                                      | CDBFileFlag::InvalidPathName)
                               << true << (visible | CDBFileFlag::Trashed) << true;
        QTest::newRow("untrash") << int(CGenerateEvent::T_Untrash)
                                 << (visible | CDBFileFlag::Trashed) << true << visible << false;
        QTest::newRow("keep") << int(CGenerateEvent::T_Keep)
                              << (visible | CDBFileFlag::Virtual | CDBFileFlag::NameConflict
                                     | CDBFileFlag::Trashed)
                              << true << (visible | CDBFileFlag::Trashed) << false;
        QTest::newRow("any other value keeps")
            << 7 << (visible | CDBFileFlag::NameConflict) << true << visible << false;
        // Virtual is dropped although the call reports failure, so 0 is what remains.
        QTest::newRow("neither folder nor visible")
            << int(CGenerateEvent::T_Keep) << int(CDBFileFlag::Virtual) << false << 0 << false;
        // Untrashing touches neither of these two flags, so the combination comes out as it went
        // in and the flag check refuses it.
        QTest::newRow("folder with a version conflict")
            << int(CGenerateEvent::T_Untrash)
            << int(CDBFileFlag::Directory | CDBFileFlag::VersionConflict) << false
            << int(CDBFileFlag::Directory | CDBFileFlag::VersionConflict) << false;
    }
    void trashChange()
    {
        QFETCH(int, trash);
        QFETCH(int, flags);
        QFETCH(bool, valid);
        QFETCH(int, expected);
        QFETCH(bool, trasherSet);
        const QDateTime before(QDate(2020, 1, 2), QTime(3, 4, 5), Qt::UTC);
        const QDateTime now(QDate(2030, 6, 7), QTime(8, 9, 10), Qt::UTC);
        CDBFile target;
        target.setSpaceID(docs());
        target.setFlags(CDBFileFlag::Flags(flags));
        // This ID and the old time are markers: unless the entry is being trashed, both must come
        // out unchanged.
        target.setTrasherID(99);
        target.setTrashTime(before);
        CLogCapture log;
        QCOMPARE(
            setSomeProperties(target, CGenerateEvent::Trash(trash), now, m_Docs.data()), valid);
        // The capture collects the text of each failed condition, so a refused row shows exactly
        // which check it ran into and a valid row must show none.
        QCOMPARE(log.assertConditions(),
            valid ? QStringList() : QStringList {"CDBFileFlag().isValid(target.getFlags())"});
        QCOMPARE(int(target.getFlags()), expected);
        QCOMPARE(target.getTrasherID(), trasherSet ? m_Docs->getLocalDeviceID() : 99u);
        QCOMPARE(target.getTrashTime(), trasherSet ? now : before);
    }

    void deleteEventsForTheLiveVersions_data()
    {
        QTest::addColumn<QList<int>>("versionFlags");
        QTest::addColumn<QList<int>>("expected");
        const int deleted = CDBVersionFlag::Deleted;
        const int deleting = CDBVersionFlag::DeleteInProgress;
        // The expected values are positions in the list of flags. For deleted, deleting and live
        // the result is 2: only the third version still needs a delete event. An archived version
        // counts as live.
        QTest::newRow("only deleted versions") << QList<int> {deleted, deleted} << QList<int> {};
        QTest::newRow("deleted, deleting and live")
            << QList<int> {deleted, deleting, 0} << QList<int> {2};
        QTest::newRow("all live") << QList<int> {0, int(CDBVersionFlag::Archived), 0}
                                  << QList<int> {0, 1, 2};
    }
    void deleteEventsForTheLiveVersions()
    {
        QFETCH(QList<int>, versionFlags);
        QFETCH(QList<int>, expected);
        CSpaceTreeBuilder tree(m_Fixture->db(), docs(), m_Docs->getSpaceRoot());
        CSpaceTreeBuilder::Options options;
        options.versions = versionFlags.size();
        QVERIFY(tree.file(QStringLiteral("/f.txt"), "content", options));
        const QList<quint32> versionIDs = tree.versionIDs(QStringLiteral("/f.txt"));
        QCOMPARE(versionIDs.size(), versionFlags.size());
        QList<QByteArray> globalIDs;
        for (int i = 0; i < versionIDs.size(); ++i) {
            // The flags are written straight into the table after the file was built, so that any
            // mix of version states can be set up.
            QVERIFY(CDBTestDatabase::exec(
                QStringLiteral("UPDATE tbl_version SET Flags = %1 WHERE ID = %2")
                    .arg(versionFlags.at(i))
                    .arg(versionIDs.at(i))));
            // Kept by position, so that an expected index leads to the global ID its event has to
            // carry.
            globalIDs << CDBVersion::getEntryByID(versionIDs.at(i)).getGlobalID();
        }
        const QDateTime when(QDate(2030, 1, 1), QTime(12, 0), Qt::UTC);
        const QList<CEvent> events = makeDeleteFileEvents(
            tree.fileID(QStringLiteral("/f.txt")), "GENERATECOREGROUP", when);
        QCOMPARE(events.size(), expected.size());
        for (int i = 0; i < events.size(); ++i) {
            QCOMPARE(events.at(i).getEventType(), CEventType::ET_DeleteFileVersion);
            QCOMPARE(events.at(i).m_DeleteFileVersionEvent.getVersionGlobalID(),
                globalIDs.at(expected.at(i)));
            QCOMPARE(events.at(i).m_DeleteFileVersionEvent.getVersionDeleteTime(), when);
            QCOMPARE(
                events.at(i).m_Header.getEventGroupGlobalID(), QByteArray("GENERATECOREGROUP"));
        }
        {
            // The block ends the guard's life here, so the application is running again before
            // cleanup starts. While it is stopping, even a file with live versions gives no
            // events.
            CGenerateCoreRunningAgain runningAgain;
            CTask::setApplicationState(CTask::AppStateStopping);
            QVERIFY(makeDeleteFileEvents(
                tree.fileID(QStringLiteral("/f.txt")), "GENERATECOREGROUP", when)
                        .isEmpty());
        }
    }

    void eventIDsAreUniqueAcrossThreads()
    {
        const int threads = 8;
        const int perThread = 40;
        // Both vectors get their full size before the threads start, and each thread writes to its
        // own index only. No element moves or is shared, so no mutex is needed.
        std::vector<QList<quint32>> ids(threads);
        std::vector<int> refused(threads, 0);
        std::vector<std::thread> workers;
        const quint32 spaceID = docs();
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&ids, &refused, t, spaceID, perThread] {
                CGenerateEvent generator;
                for (int i = 0; i < perThread; ++i) {
                    CEvent event = generateCoreFolderEvent(
                        QStringLiteral("/"), QStringLiteral("t%1-%2").arg(t).arg(i));
                    // Counted instead of checked, since a QVERIFY here would only return from the
                    // lambda. The empty key list takes no locks, so the threads meet at the event
                    // IDs and not at places.
                    if (!generator.appendEvent(event, spaceID, {}))
                        ++refused[t];
                }
                for (const CGuiEvent &guiEvent : generator.getEvents())
                    ids[t].append(guiEvent.event.m_Header.getEventID());
            });
        }
        for (std::thread &worker : workers)
            worker.join();
        QSet<quint32> all;
        for (int t = 0; t < threads; ++t) {
            QCOMPARE(refused[t], 0);
            QCOMPARE(ids[t].size(), perThread);
            for (quint32 id : ids[t])
                all.insert(id);
        }
        // 8 threads with 40 events each must give 320 different IDs; a single repeat would leave
        // the set smaller.
        QCOMPARE(all.size(), threads * perThread);
    }

    void cancelledEventsFailAndFreeTheirPlaces()
    {
        QSignalSpy groupFinished(
            CSwitchBoard::instance(), &CSwitchBoard::doGuiEventGroupProcessingFinished);
        CGenerateEvent generator;
        const QByteArray group = generator.getEventGroupGlobalID();
        QVERIFY(appendFolder(generator, docs(), "/c1"));
        QVERIFY(appendFolder(generator, photos(), "/c2"));
        const QMap<unsigned int, CGuiEvent> queued = generator.queueEvents();
        QCOMPARE(queued.size(), 2);
        QVERIFY(!generateCoreLockFree(key(docs(), "/c1")));

        // Cancelling ends the events as failed in the queue of each Space. The group's result then
        // reads 3 in both, where groupHandedOverInPartKeepsItsLocks finds 2 after applying.
        generator.cancelQueuedEvents(queued.values());
        QVERIFY(!m_Docs->getGuiEventManager()->hasNext(CGuiEventManager::PS_QueuedOrWaiting));
        QVERIFY(!m_Photos->getGuiEventManager()->hasNext(CGuiEventManager::PS_QueuedOrWaiting));
        QCOMPARE(m_Docs->getGuiEventManager()->getProcessResult(group), 3);
        QCOMPARE(m_Photos->getGuiEventManager()->getProcessResult(group), 3);
        QVERIFY(generateCoreLockFree(key(docs(), "/c1")));
        QVERIFY(generateCoreLockFree(key(photos(), "/c2")));
        QVERIFY(!generateCoreOwnsAny(group));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        // One signal for each Space in which the group had an event, both with a false result.
        QCOMPARE(groupFinished.size(), 2);
        QVERIFY(!groupFinished.at(0).at(1).toBool());
        QVERIFY(!groupFinished.at(1).at(1).toBool());
    }

    // A generator that goes without handing over frees its places at once.
    void abandonedGeneratorFreesItsPlaces()
    {
        QByteArray group;
        {
            CGenerateEvent abandoned;
            group = abandoned.getEventGroupGlobalID();
            QVERIFY(appendFolder(abandoned, docs(), "/a/x"));
            QVERIFY(!generateCoreLockFree(key(docs(), "/a/x")));
        }
        QVERIFY(!generateCoreOwnsAny(group));
        CGenerateEvent next;
        QVERIFY(appendFolder(next, docs(), "/a/x"));
    }

    // An event found invalid after its places were locked: the locks stay
    // with the group while the generator lives, and go with it.
    void invalidEventLeavesNoLockBehind()
    {
        QByteArray group;
        {
            CGenerateEvent generator;
            group = generator.getEventGroupGlobalID();
            // An event of this type only marks the end of a queue, so it is refused as an event to
            // append, but only after its place was locked.
            CEvent invalid(CEventType::ET_EndOfStream);
            CLogCapture log;
            QVERIFY(!generator.appendEvent(invalid, docs(), {key(docs(), "/bad")}));
            QCOMPARE(log.assertConditions(), QStringList {"event.isValid()"});
            QVERIFY(generator.getEvents().isEmpty());
            QVERIFY(generateCoreOwnsAny(group));
        }
        QVERIFY(!generateCoreOwnsAny(group));
        QVERIFY(generateCoreLockFree(key(docs(), "/bad")));

        // Handing over nothing frees them as well.
        CGenerateEvent generator;
        CEvent invalid(CEventType::ET_EndOfStream);
        QVERIFY(!generator.appendEvent(invalid, docs(), {key(docs(), "/bad")}));
        QVERIFY(generator.queueEvents().isEmpty());
        QVERIFY(generateCoreLockFree(key(docs(), "/bad")));
    }

    // Events of a Space that went before the hand-over are dropped, and so
    // are their locks.
    void goneSpaceLeavesNoLockBehind()
    {
        CGenerateEvent generator;
        const QByteArray group = generator.getEventGroupGlobalID();
        QVERIFY(appendFolder(generator, photos(), "/gone"));
        // Noted first, since photos() reads through the pointer that the next line clears.
        const quint32 id = photos();
        // As long as the test held its own reference, the Space object would live on after its
        // removal from the manager.
        m_Photos.clear();
        m_Fixture->manager()->removeSpace(id);
        m_Fixture->manager()->removeDeletedSpace(id);
        QVERIFY(
            CDBTestDatabase::exec(QStringLiteral("DELETE FROM tbl_space WHERE ID = %1").arg(id)));
        // The lock hangs on the Space's ID and the group, not on the Space object, so it outlasts
        // the Space until the hand-over.
        QVERIFY(!generateCoreLockFree(key(id, "/gone")));
        QVERIFY(generator.queueEvents().isEmpty());
        QVERIFY(!generateCoreOwnsAny(group));
        QVERIFY(generateCoreLockFree(key(id, "/gone")));
    }

    // The application stopped after the first Space took its events: the
    // queue owns the group's locks from then on, even after the generator.
    void groupHandedOverInPartKeepsItsLocks()
    {
        // Docs has the lower ID and is served first; when the turn comes to Photos, the
        // application is already stopping.
        CGenerateEvent::setHandOverHookForTesting(
            [](unsigned int) { CTask::setApplicationState(CTask::AppStateStopping); });
        CGenerateCoreRunningAgain runningAgain;
        QByteArray group;
        {
            CGenerateEvent generator;
            group = generator.getEventGroupGlobalID();
            QVERIFY(appendFolder(generator, docs(), "/part/a"));
            QVERIFY(appendFolder(generator, photos(), "/part/b"));
            // Docs has taken its event, yet the result is empty: a hand-over in part isn't
            // reported as a success.
            QVERIFY(generator.queueEvents().isEmpty());
            // The generator keeps its group.
            QCOMPARE(generator.getEventGroupGlobalID(), group);
            QCOMPARE(generator.getEvents().size(), 2);
        }
        CGenerateEvent::setHandOverHookForTesting(nullptr);
        CTask::setApplicationState(CTask::AppStateRunning);
        QVERIFY(!m_Photos->getGuiEventManager()->hasNext(CGuiEventManager::PS_QueuedOrWaiting));
        QVERIFY(!generateCoreLockFree(key(docs(), "/part/a")));
        // This place stays locked although its event never reached a queue. Locks are held by the
        // group as a whole and go when its one queued event in Docs is completed.
        QVERIFY(!generateCoreLockFree(key(photos(), "/part/b")));

        QCOMPARE(applyAll(m_Docs, true), 1);
        QCOMPARE(m_Docs->getGuiEventManager()->getProcessResult(group), 2);
        QVERIFY(!generateCoreOwnsAny(group));
        QVERIFY(generateCoreLockFree(key(docs(), "/part/a")));
        QVERIFY(generateCoreLockFree(key(photos(), "/part/b")));
    }
};

KM_TEST_MAIN(TestGenerateCore)
#include "tst_generatecore.moc"

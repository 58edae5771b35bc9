/*
 * Checks how a space's delayed event manager holds back synchronisation events that can't be
 * applied yet, and how it lets them go again. A test builds events, queues them as incoming, hands
 * them to the manager, and then compares three things: the rows in the database, the manager's
 * in-memory model and the signals recorded from the hub. The model is flattened into sorted
 * strings, so one comparison covers keys, places and reference counts together. Each test gets its
 * own task manager, fixture and space from init(), and those must be released in the reverse
 * order. The last two tests kill a separate process in the middle of an operation and reopen the
 * folder it left behind.
 */
#include <QtTest>

#include <memory>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBAPI.h"
#include "db/DBLog.h"
#include "db/DBLogFlags.h"
#include "db/DBQuery.h"
#include "core/SwitchBoard.h"
#include "support/BlockedProbe.h"
#include "support/DBFixture.h"
#include "support/DelayedEventTestUtil.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "sync/DelayedEventManager.h"
#include "sync/DelayedEventManagerPrivate.h"
#include "support/TestMain.h"

namespace DelayedEventsUtil = DelayedEventTestUtil;

namespace {

// Flattens a path key into text that can be compared and printed: file a.txt in /docs/ becomes
// "/docs/|a.txt|0", and the same place in the trash ends in 1.
QString delayedEventsKey(const CPathKey &key)
{
    return QStringLiteral("%1|%2|%3").arg(key.path, key.name, key.trashed ? QStringLiteral("1") : QStringLiteral("0"));
}

// The events of one row of the type table: the one held back, one of the
// same file or place that must wait behind it, and one of something else.
struct CDelayedEventsCase
{
    // Both members are functions, so an event is built afresh when a test asks for it. A
    // default-constructed case has empty functions, which is how a test notices a type without a
    // row.
    std::function<CEvent()> held;
    std::function<CEvent()> follower;
};

// Maps an event type to its pair of events. The followers are related to the held event in
// different ways: through the file's global ID, through one of its versions, or only through a
// place, so the table as a whole exercises each kind of lookup.
QMap<int, CDelayedEventsCase> delayedEventsCases()
{
    namespace U = DelayedEventTestUtil;
    // File F lies at /docs/a.txt with its version VER-F1.
    return {
        {CEventType::ET_NewFileVersion,
            {[] { return U::createVersion(CEventType::ET_NewFileVersion, "FILE-F", "VER-F2", "/docs/", "a.txt"); },
                [] { return U::setFileData("FILE-F"); }}},
        {CEventType::ET_CreateFileVersion,
            {[] { return U::createVersion(CEventType::ET_CreateFileVersion, "FILE-N", "VER-N1", "/docs/", "n.txt"); },
                [] { return U::createVersion(CEventType::ET_NewFileVersion, "FILE-N", "VER-N2", "/docs/", "n.txt"); }}},
        {CEventType::ET_MoveFile, {[] { return U::moveFile("FILE-F", "/other/", "b.txt"); },
                                      [] {
                                          // Another file altogether: FILE-G shares only the target
                                          // place /other/b.txt with the held move, so it can be
                                          // made to wait by its place alone.
                                          return U::createVersion(
                                              CEventType::ET_CreateFileVersion, "FILE-G", "VER-G1", "/other/", "b.txt");
                                      }}},
        {CEventType::ET_DeleteFileVersion,
            {[] { return U::deleteVersion("VER-F1"); }, [] { return U::moveFile("FILE-F", QString(), "c.txt"); }}},
        {CEventType::ET_SetCurrentFileVersion,
            {[] { return U::setCurrentVersion("VER-F1"); }, [] { return U::deleteVersion("VER-F1"); }}},
        {CEventType::ET_SetFileData,
            {[] { return U::setFileData("FILE-F"); }, [] { return U::setCurrentVersion("VER-F1"); }}},
        {CEventType::ET_CreateDirectory, {[] { return U::createDirectory("/docs/", "sub"); },
                                             [] { return U::moveDirectory("/docs/", "sub", "/x/", "y"); }}},
        {CEventType::ET_MoveDirectory, {[] { return U::moveDirectory("/docs/", "sub", QString(), "renamed"); },
                                           [] { return U::createDirectory("/docs/", "renamed"); }}},
    };
}

// Takes the list by value and returns the sorted copy, so the caller's list stays as it was. Both
// sides of a comparison go through it where the order carries no meaning.
QStringList delayedEventsSorted(QStringList list)
{
    list.sort();
    return list;
}

} // namespace

// Holds the objects one test works on. The helpers above the slots read the database and the
// model, and the slots compare what they return.
class TestDelayedEvents : public QObject
{
    Q_OBJECT

private:
    // Created before the fixture and released after it, so the task manager outlives the space and
    // its delayed event manager.
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    QSharedPointer<CDelayedEventManager> m_Manager;
    // Records the delayed and undelayed signals as strings. Tests clear it just before the step
    // they examine, so that signals of the preparation don't count.
    std::unique_ptr<DelayedEventsUtil::CHubDelaySignals> m_Hub;

    quint32 spaceID() const { return m_Space->getSpaceID(); }
    // Gives the manager's live state and not a copy, so the reference must not be kept beyond the
    // life of m_Manager.
    CDelayedEventManagerPrivate &model() { return m_Manager->dataForTesting(); }

    // Puts a file with one version into the database under the global IDs given here, because the
    // events refer to files and versions by those IDs. Callers treat 0 as failure.
    quint32 addFile(const QString &path, const QByteArray &fileGlobalID, const QByteArray &versionGlobalID)
    {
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
        // The event must be in the incoming queue before add(), which takes it out of there. The
        // parameter is a copy, so the caller's event does not get the queue's ID. A failure of
        // either step gives 0.
        const unsigned int id = DelayedEventsUtil::queueIncoming(spaceID(), ev);
        return id != 0 && m_Manager->add(ev) ? id : 0;
    }

    // Lists the groups an event is in, one entry per delayed row and in the order of the rows, so
    // an event held under a file and a place gives two. An event that isn't held back gives an
    // empty list.
    QList<unsigned int> groupsOf(unsigned int originalEventID) const
    {
        QList<unsigned int> groups;
        for (const DelayedEventsUtil::DelayedRow &row : DelayedEventsUtil::delayedRows(spaceID()))
            if (row.originalEventID == originalEventID)
                groups << row.delayGroupID;
        return groups;
    }

    // Writes each file group as "file@place#count": "FILE-F@/docs/|a.txt|0#2" is the group of
    // FILE-F, which knows the file at /docs/a.txt and is referred to twice.
    QStringList globalIDs()
    {
        QStringList ids;
        for (auto it = model().m_GlobalIDGroups.constBegin(); it != model().m_GlobalIDGroups.constEnd(); ++it)
            ids << QStringLiteral("%1@%2#%3")
                       .arg(QString::fromLatin1(it.key()), delayedEventsKey(it.value().pathKey))
                       .arg(it.value().refCount);
        return delayedEventsSorted(ids);
    }

    // Writes each place group as "place#count", for example "/docs/|sub|0#1".
    QStringList pathGroups()
    {
        QStringList keys;
        for (auto it = model().m_PathGroups.constBegin(); it != model().m_PathGroups.constEnd(); ++it)
            keys << QStringLiteral("%1#%2").arg(delayedEventsKey(it.key())).arg(it.value().refCount);
        return delayedEventsSorted(keys);
    }

    // Writes what is known of each delayed place as "place|file or dir|reason#count". The reason
    // is part of the text, so a changed message fails the comparison as well.
    QStringList delayInfos()
    {
        QStringList infos;
        for (auto it = model().m_DelayInfos.constBegin(); it != model().m_DelayInfos.constEnd(); ++it)
            infos << QStringLiteral("%1|%2|%3#%4")
                         .arg(delayedEventsKey(it.key()), it.value().isDir ? QStringLiteral("dir") : QStringLiteral("file"),
                             it.value().reason)
                         .arg(it.value().refCount);
        return delayedEventsSorted(infos);
    }

    // Writes each entry as "version>file". These entries lead from an event that names only a
    // version to the file whose group it belongs to.
    QStringList versionLookUps()
    {
        QStringList lookUps;
        for (auto it = model().m_VersionLookUps.constBegin(); it != model().m_VersionLookUps.constEnd(); ++it)
            lookUps << QString::fromLatin1(it.key() + '>' + it.value());
        return delayedEventsSorted(lookUps);
    }

    // Releases the users before what they use: the signal recorder, the manager and the space go
    // before the fixture that supplied the space. The task manager stays, because crashInside()
    // opens another fixture under it.
    void dropFixture()
    {
        m_Hub.reset();
        m_Manager.reset();
        m_Space.reset();
        m_Fixture.reset();
    }

    // Shared body of the two kill tests. A failed check inside it returns only from this function,
    // so the slots that call it do nothing afterwards.
    void crashInside(const QString &mode);

private slots:
    // Qt Test runs this before every test function and again for every data row, so no row sees
    // events held back by the one before.
    void init()
    {
        // The task manager has to exist with empty queues before the fixture and its space are set
        // up.
        m_Tasks.reset(new CScopedTaskManager);
        (*m_Tasks)->resetQueues();
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(m_Space);
        m_Manager = m_Space->getDelayedEventManager();
        QVERIFY(m_Manager);
        m_Hub.reset(new DelayedEventsUtil::CHubDelaySignals);
        // Drops whatever was recorded while the space was set up, so a test starts with empty
        // lists.
        m_Hub->clear();
    }

    // Also runs after a failed test. crashInside() may have returned with the pointers already
    // empty, and resetting an empty pointer does nothing.
    void cleanup()
    {
        dropFixture();
        m_Tasks.reset();
        resetTaskGates();
    }

    void eachTypeIsHeldBack_data()
    {
        QTest::addColumn<int>("type");
        // The number of database rows, one for each group the event enters. In the table below it
        // equals the file groups plus the places: a new version has 1 + 1 = 2, a deleted version 1
        // + 0 = 1.
        QTest::addColumn<int>("rows");
        QTest::addColumn<QStringList>("fileGroups");
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<QStringList>("infos");
        QTest::addColumn<QStringList>("lookUps");

        const QString a = QStringLiteral("/docs/|a.txt|0");
        // The file group and the place group both stand for /docs/a.txt, so the information on
        // that place is counted twice (#2) although there is only one entry.
        QTest::newRow("6 new version") << int(CEventType::ET_NewFileVersion) << 2 << QStringList{"FILE-F@" + a + "#1"}
                                       << QStringList{a + "#1"}
                                       << QStringList{a + "|file|Unable to create file/version#2"}
                                       << QStringList{"VER-F2>FILE-F"};
        QTest::newRow("7 create file") << int(CEventType::ET_CreateFileVersion) << 2
                                       << QStringList{"FILE-N@/docs/|n.txt|0#1"} << QStringList{"/docs/|n.txt|0#1"}
                                       << QStringList{"/docs/|n.txt|0|file|Unable to create file/version#2"}
                                       << QStringList{"VER-N1>FILE-N"};
        // The file group keeps the old place and only the target gets a place group. The two
        // groups name different places, so there are two delay infos with a count of 1 each.
        QTest::newRow("8 move file") << int(CEventType::ET_MoveFile) << 2 << QStringList{"FILE-F@" + a + "#1"}
                                     << QStringList{"/other/|b.txt|0#1"}
                                     << QStringList({"/other/|b.txt|0|file|Unable to move file#1",
                                            a + "|file|Unable to move file#1"})
                                     << QStringList();
        // The event carries nothing but the version ID. The file and its place in the expected
        // group must therefore come from the file stored in the database, and the link from
        // version to file is kept for later events.
        QTest::newRow("9 delete version") << int(CEventType::ET_DeleteFileVersion) << 1
                                          << QStringList{"FILE-F@" + a + "#1"} << QStringList()
                                          << QStringList{a + "|file|Unable to delete file version#1"}
                                          << QStringList{"VER-F1>FILE-F"};
        QTest::newRow("10 set current version") << int(CEventType::ET_SetCurrentFileVersion) << 1
                                                << QStringList{"FILE-F@" + a + "#1"} << QStringList()
                                                << QStringList{a + "|file|Unable to set current file version#1"}
                                                << QStringList{"VER-F1>FILE-F"};
        // The event names the file itself, so no version has to be looked up and none is
        // remembered.
        QTest::newRow("11 set file data") << int(CEventType::ET_SetFileData) << 1 << QStringList{"FILE-F@" + a + "#1"}
                                          << QStringList()
                                          << QStringList{a + "|file|Unable to set permissions/attributes#1"}
                                          << QStringList();
        // Directories have no group by global ID here. They are held back by place alone.
        QTest::newRow("13 create directory") << int(CEventType::ET_CreateDirectory) << 1 << QStringList()
                                             << QStringList{"/docs/|sub|0#1"}
                                             << QStringList{"/docs/|sub|0|dir|Unable to create directory#1"}
                                             << QStringList();
        // Unlike a moved file, a moved directory has a place group for the old place as well as
        // for the new one, since no file group covers the old place.
        QTest::newRow("14 move directory") << int(CEventType::ET_MoveDirectory) << 2 << QStringList()
                                           << QStringList({"/docs/|renamed|0#1", "/docs/|sub|0#1"})
                                           << QStringList({"/docs/|renamed|0|dir|Unable to move directory#1",
                                                  "/docs/|sub|0|dir|Unable to move directory#1"})
                                           << QStringList();
    }

    // Holds back one event of the given type and compares everything that add() leaves behind:
    // rows, queue, model and signals. Then it asks about two more events to see that the groups
    // catch the related one only.
    void eachTypeIsHeldBack()
    {
        QFETCH(int, type);
        QFETCH(int, rows);
        QFETCH(QStringList, fileGroups);
        QFETCH(QStringList, paths);
        QFETCH(QStringList, infos);
        QFETCH(QStringList, lookUps);
        // The events on FILE-F and VER-F1 need this file in the database to find its place. The
        // rows about FILE-N and the directories don't depend on it.
        QVERIFY(addFile(QStringLiteral("/docs/a.txt"), "FILE-F", "VER-F1"));
        const CDelayedEventsCase events = delayedEventsCases().value(type);
        // value() returns an empty case for a type missing from the table, and calling an empty
        // std::function would throw.
        QVERIFY(events.held);

        CEvent held = events.held();
        // The model is still empty, so even an event that will be held back has nothing to wait
        // for yet.
        QVERIFY(!m_Manager->hasToBeDelayed(held));
        const unsigned int id = DelayedEventsUtil::queueIncoming(spaceID(), held);
        QVERIFY(id);
        CLogCapture log;
        QVERIFY(m_Manager->add(held));
        QVERIFY(log.assertConditions().isEmpty());
        // The reference for the rows below: every row must contain exactly these bytes, so that
        // any one of them is enough to replay the event.
        const QByteArray stored = held.storeForDB();

        // One row per group, each the whole event under its former ID.
        const QList<DelayedEventsUtil::DelayedRow> delayed = DelayedEventsUtil::delayedRows(spaceID());
        QCOMPARE(delayed.size(), rows);
        QList<unsigned int> groupIDs;
        for (const DelayedEventsUtil::DelayedRow &row : delayed) {
            QCOMPARE(row.originalEventID, id);
            QCOMPARE(row.event, stored);
            groupIDs << row.delayGroupID;
        }
        QVERIFY(DelayedEventsUtil::incomingIDs(spaceID()).isEmpty());
        // A group is either a file group or a place group, so the keys of both maps together are
        // all groups in use. Only this list is sorted, so the comparison also requires the rows to
        // come in ascending order of group ID.
        QList<unsigned int> modelIDs = model().m_GroupGlobalIDs.keys() + model().m_GroupPathKeys.keys();
        std::sort(modelIDs.begin(), modelIDs.end());
        QCOMPARE(groupIDs, modelIDs);

        QCOMPARE(globalIDs(), delayedEventsSorted(fileGroups));
        QCOMPARE(pathGroups(), delayedEventsSorted(paths));
        QCOMPARE(delayInfos(), delayedEventsSorted(infos));
        QCOMPARE(versionLookUps(), delayedEventsSorted(lookUps));
        // There is one signal per delayed place, not per row: a new version writes two rows but
        // announces one place, while a moved file announces two.
        QCOMPARE(m_Hub->delayed().size(), infos.size());

        // What follows for the same file or place waits; others do not.
        CEvent follower = events.follower();
        QVERIFY(m_Manager->hasToBeDelayed(follower));
        CEvent other = DelayedEventsUtil::createDirectory("/elsewhere/", "q");
        QVERIFY(!m_Manager->hasToBeDelayed(other));
        QVERIFY(log.assertConditions().isEmpty());
    }

    // A new version that names another place than the one the file's group knows must join that
    // group and use the group's place. Otherwise the same file would be shown as delayed at two
    // places.
    void createVersionJoinsTheHeldBackFile()
    {
        QVERIFY(addFile(QStringLiteral("/docs/a.txt"), "FILE-F", "VER-F1"));
        QVERIFY(hold(DelayedEventsUtil::setFileData("FILE-F")));
        const unsigned int group = model().m_GlobalIDGroups.value("FILE-F").delayGroupID;

        CEvent ev
            = DelayedEventsUtil::createVersion(CEventType::ET_NewFileVersion, "FILE-F", "VER-F2", "/moved/", "z.txt");
        QVERIFY(m_Manager->hasToBeDelayed(ev));
        const unsigned int id = hold(ev);
        QVERIFY(id);
        // One reference from the file data event and one from the new version make 2, and the
        // place is still the old one.
        QCOMPARE(globalIDs(), QStringList{"FILE-F@/docs/|a.txt|0#2"});
        // The place the group knows, not the event's.
        QCOMPARE(pathGroups(), QStringList{"/docs/|a.txt|0#1"});
        const unsigned int pathGroup = model().m_PathGroups.value(CPathKey("/docs/", "a.txt", false)).delayGroupID;
        // The file's group was there first and has the lower ID, so its row comes before the row
        // of the place group that this event opened.
        QCOMPARE(groupsOf(id), QList<unsigned int>({group, pathGroup}));
        QVERIFY(!model().m_DelayInfos.contains(CPathKey("/moved/", "z.txt", false)));
        QCOMPARE(versionLookUps(), QStringList{"VER-F2>FILE-F"});
    }

    // An event that is already held back can turn up in the incoming queue once more. add() must
    // then succeed and clear the queue, but leave rows, counts, group IDs and signals untouched.
    void addedTwiceOnlyLosesItsIncomingRow()
    {
        CEvent ev = DelayedEventsUtil::createDirectory("/docs/", "sub");
        const unsigned int id = DelayedEventsUtil::queueIncoming(spaceID(), ev);
        QVERIFY(id);
        QVERIFY(m_Manager->add(ev));
        const QStringList paths = pathGroups();
        const QStringList infos = delayInfos();
        // Kept to show that the second add() uses up no group ID.
        const unsigned int next = model().m_NextDelayGroupID;
        // The incoming row again, as after a poll that read the entry twice.
        QCOMPARE(CDBFixture::insertRow(QStringLiteral("tbl_eventin"),
                     {{"ID", id}, {"SpaceID", spaceID()}, {"Type", 1}, {"Event", ev.storeForDB()}}),
            id);
        m_Hub->clear();

        CLogCapture log;
        // True although nothing is added: the event is safely stored already, and a failure would
        // leave its incoming row in the queue.
        QVERIFY(m_Manager->add(ev));
        QVERIFY(log.contains(QStringLiteral("event is already delayed")));
        QVERIFY(DelayedEventsUtil::incomingIDs(spaceID()).isEmpty());
        QCOMPARE(DelayedEventsUtil::delayedRows(spaceID()).size(), 1);
        QCOMPARE(pathGroups(), paths);
        QCOMPARE(delayInfos(), infos);
        QCOMPARE(model().m_NextDelayGroupID, next);
        QVERIFY(m_Hub->delayed().isEmpty());
    }

    // FILE-F has no delayed event of its own, so only the target of a move decides here whether
    // the move waits.
    void moveToADelayedPlaceWaits()
    {
        QVERIFY(addFile(QStringLiteral("/docs/a.txt"), "FILE-F", "VER-F1"));
        QVERIFY(hold(DelayedEventsUtil::createVersion(CEventType::ET_CreateFileVersion, "FILE-G", "VER-G1", "/docs/",
            "b.txt")));
        CEvent onto = DelayedEventsUtil::moveFile("FILE-F", QString(), "b.txt");
        QVERIFY(m_Manager->hasToBeDelayed(onto));
        CEvent elsewhere = DelayedEventsUtil::moveFile("FILE-F", QString(), "c.txt");
        QVERIFY(!m_Manager->hasToBeDelayed(elsewhere));
        // The trash flag belongs to the place: "/docs/|b.txt|1" is not the delayed
        // "/docs/|b.txt|0", so the equal name does not matter.
        CEvent intoTrash = DelayedEventsUtil::moveFile("FILE-F", QString(), "b.txt", false, true);
        QVERIFY(!m_Manager->hasToBeDelayed(intoTrash));
    }

    void versionWithoutFile_data()
    {
        QTest::addColumn<int>("type");
        // The texts of the conditions expected to fail. An unknown version is accepted quietly in
        // a deletion, but counts as a broken assumption when it is to become the current one.
        QTest::addColumn<QStringList>("asserts");
        QTest::newRow("delete version") << int(CEventType::ET_DeleteFileVersion) << QStringList();
        QTest::newRow("set current version") << int(CEventType::ET_SetCurrentFileVersion)
                                             << QStringList{"(ok && file.isValid())"};
    }

    void versionWithoutFile()
    {
        QFETCH(int, type);
        QFETCH(QStringList, asserts);
        QVERIFY(addFile(QStringLiteral("/docs/a.txt"), "FILE-F", "VER-F1"));
        // With one event held back, the answer below cannot simply come from an empty model.
        QVERIFY(hold(DelayedEventsUtil::setFileData("FILE-F")));
        CEvent ev = type == CEventType::ET_DeleteFileVersion ? DelayedEventsUtil::deleteVersion("VER-NONE")
                                                             : DelayedEventsUtil::setCurrentVersion("VER-NONE");
        CLogCapture log;
        QVERIFY(!m_Manager->hasToBeDelayed(ev));
        QCOMPARE(log.assertConditions(), asserts);
    }

    // The database knows neither FILE-G nor VER-G1 here, so events on them can be matched only
    // through what the model remembers of the held-back creation.
    void eventsOfAHeldBackCreationWait()
    {
        // The file and its version exist only in the held-back creation.
        const unsigned int created = hold(DelayedEventsUtil::createVersion(
            CEventType::ET_CreateFileVersion, "FILE-G", "VER-G1", "/docs/", "g.txt"));
        QVERIFY(created);
        // Asking for the file of a version unknown to the model and the database fails an
        // assertion for the current version event, so an empty list shows that the model was
        // consulted in time.
        CLogCapture log;
        CEvent current = DelayedEventsUtil::setCurrentVersion("VER-G1");
        QVERIFY(m_Manager->hasToBeDelayed(current));
        CEvent deletion = DelayedEventsUtil::deleteVersion("VER-G1");
        QVERIFY(m_Manager->hasToBeDelayed(deletion));
        CEvent move = DelayedEventsUtil::moveFile("FILE-G", QString(), "h.txt");
        QVERIFY(m_Manager->hasToBeDelayed(move));
        QVERIFY(log.assertConditions().isEmpty());

        // Held back, each joins the file's group at the group's place.
        const unsigned int group = model().m_GlobalIDGroups.value("FILE-G").delayGroupID;
        const unsigned int currentID = hold(current);
        QVERIFY(currentID);
        QCOMPARE(groupsOf(currentID), QList<unsigned int>{group});
        const unsigned int moveID = hold(move);
        QVERIFY(moveID);
        // Creation, current version and move add one reference each, which makes 3. The place
        // stays g.txt, because the held-back move has not happened yet.
        QCOMPARE(globalIDs(), QStringList{"FILE-G@/docs/|g.txt|0#3"});
        // Only the first row is compared, since the move is also in a group for its target h.txt.
        QCOMPARE(groupsOf(moveID).first(), group);
        QVERIFY(log.assertConditions().isEmpty());
    }

    // One event in two groups has two rows, and either of them can be the one that is replayed.
    // Removing the event through the second row must take the first with it and announce both
    // places as free.
    void moveDirectoryHasTwoRows()
    {
        const unsigned int id = hold(DelayedEventsUtil::moveDirectory("/docs/", "sub", "/other/", "dir"));
        QVERIFY(id);
        const QList<DelayedEventsUtil::DelayedRow> rows = DelayedEventsUtil::delayedRows(spaceID());
        QCOMPARE(rows.size(), 2);
        QVERIFY(rows.at(0).delayGroupID != rows.at(1).delayGroupID);
        m_Hub->clear();

        // Replayed with its second group: all of it goes.
        CEvent ev = DelayedEventsUtil::loadDelayed(rows.at(1));
        QSet<long long> days;
        QVERIFY(m_Manager->remove(ev, days));
        QVERIFY(DelayedEventsUtil::delayedRows(spaceID()).isEmpty());
        QVERIFY(model().isEmpty());
        const QString space = QString::number(spaceID());
        QCOMPARE(delayedEventsSorted(m_Hub->undelayed()),
            QStringList({space + "|/docs/|sub|1|0|4", space + "|/other/|dir|1|0|4"}));
        // The event has no activity in the log, so there is no day to report.
        QVERIFY(days.isEmpty());
    }

    void typesThatAreNeverHeldBack_data()
    {
        QTest::addColumn<int>("type");
        // True for types the manager does not expect at all, which are logged by name and fail an
        // assertion. The others are let through silently. Neither kind is held back.
        QTest::addColumn<bool>("unexpected");
        QTest::newRow("12 set version data") << int(CEventType::ET_SetVersionData) << true;
        QTest::newRow("19 create snapshot") << int(CEventType::ET_CreateSnapshot) << true;
        QTest::newRow("20 delete snapshot") << int(CEventType::ET_DeleteSnapshot) << true;
        QTest::newRow("1 join space") << int(CEventType::ET_JoinSpace) << false;
        QTest::newRow("15 delete directory") << int(CEventType::ET_DeleteDirectory) << false;
        QTest::newRow("28 default join mode") << int(CEventType::ET_SetDefaultJoinMode) << false;
    }

    void typesThatAreNeverHeldBack()
    {
        QFETCH(int, type);
        QFETCH(bool, unexpected);
        // Gives the model a group, so that the events are let through because of their type and
        // not because nothing is delayed.
        QVERIFY(hold(DelayedEventsUtil::createDirectory("/docs/", "sub")));
        CEvent ev = DelayedEventsUtil::logEvent(CEventType::EventType(type));
        CLogCapture log;
        QVERIFY(!m_Manager->hasToBeDelayed(ev));
        QCOMPARE(log.contains(QStringLiteral("unexpected event type")), unexpected);
        if (unexpected) {
            QVERIFY(log.contains(CEventType::eventTypeToString(CEventType::EventType(type))));
            QCOMPARE(log.assertConditions(), QStringList{"false"});
        } else {
            QVERIFY(log.assertConditions().isEmpty());
        }
    }

    // An invalid event is refused with a log message by all four calls and without an assertion. A
    // valid event of a purely local type is a mistake of the caller and fails an assertion
    // instead.
    void checksOfTheEvent()
    {
        CLogCapture log;
        CEvent invalid(CEventType::ET_Corrupted);
        QSet<long long> days;
        QVERIFY(!m_Manager->hasToBeDelayed(invalid));
        QVERIFY(!m_Manager->add(invalid));
        QVERIFY(!m_Manager->update(invalid));
        QVERIFY(!m_Manager->remove(invalid, days));
        // One message for each of the four calls above.
        QCOMPARE(log.texts().filter(QStringLiteral("invalid event")).size(), 4);
        QVERIFY(log.assertConditions().isEmpty());

        CEvent local = DelayedEventsUtil::logEvent(CEventType::ET_ImportFileVersion);
        QVERIFY(!m_Manager->hasToBeDelayed(local));
        QVERIFY(!m_Manager->add(local));
        QVERIFY(!m_Manager->update(local));
        const QString notGlobal = QStringLiteral("ev.isGlobalEventType(ev.getEventType())");
        // One failed condition for each of the three calls, in the order they were made.
        QCOMPARE(log.assertConditions(), QStringList({notGlobal, notGlobal, notGlobal}));
    }

    void ownReadBackEventMarksItsActivities_data()
    {
        QTest::addColumn<bool>("own");
        QTest::newRow("own") << true;
        QTest::newRow("peer") << false;
    }

    // When an event written by this device is finally applied, its log entry and the entry's
    // children must take the event's time and be flagged as synchronised. For an event of another
    // device the log must stay as it is, even if the log ID matches.
    void ownReadBackEventMarksItsActivities()
    {
        QFETCH(bool, own);
        // Written two days before the event came back, and a child entry on
        // the event's own day.
        const QDateTime earlier(QDate(2024, 5, 4), QTime(23, 30), Qt::UTC);
        const QDateTime sameDay(QDate(2024, 5, 6), QTime(1, 0), Qt::UTC);
        CDBLog entry;
        entry.setSpaceID(spaceID());
        entry.setType(CDBLogType::LT_FileAdded);
        entry.setTimestamp(earlier);
        QVERIFY(entry.insert());
        CDBLog child;
        child.setSpaceID(spaceID());
        child.setType(CDBLogType::LT_FileAdded);
        child.setTimestamp(sameDay);
        // Ties the second entry to the first. The event will carry only the parent's ID, so the
        // child has to be found through this link.
        child.setParentLogID(entry.getID());
        QVERIFY(child.insert());

        CEvent ev = DelayedEventsUtil::createDirectory("/docs/", "sub");
        if (own)
            ev.setUserGlobalID(m_Fixture->localMember(spaceID()).deviceGlobalIDs.value(0).toLatin1());
        // Set for both rows, so the device's global ID is the only difference between an own event
        // and a peer's.
        ev.m_Header.setLogID(entry.getID());
        QCOMPARE(ev.m_Header.isOwnReadBackEvent(spaceID()), own);
        QVERIFY(hold(ev));

        CEvent replayed = DelayedEventsUtil::loadDelayed(DelayedEventsUtil::delayedRows(spaceID()).first());
        // An unrelated day is in the set beforehand to show that remove() adds to the caller's set
        // and doesn't replace it.
        QSet<long long> days {12345};
        QVERIFY(m_Manager->remove(replayed, days));
        const long long eventDay = QDate(2024, 5, 6).toJulianDay();
        // Only the day an entry left is reported. The parent moves from 4 May to 6 May and adds 4
        // May; the child was on 6 May already and adds nothing.
        if (own)
            QCOMPARE(days, QSet<long long>({12345, QDate(2024, 5, 4).toJulianDay()}));
        else
            QCOMPARE(days, QSet<long long>{12345});
        // Counts the entries that have the flag and the event's exact time, 6 May 2024 at
        // 07:08:09.010. For an own event these are parent and child, so 2.
        const int synchronized = CDBFixture::count(QStringLiteral("tbl_log"),
            QStringLiteral("(ID = %1 OR ParentLogID = %1) AND (Flags & %2) != 0 AND Date = %3 AND Time = %4")
                .arg(entry.getID())
                .arg(int(CDBLogFlags::LF_Synchronized))
                .arg(eventDay)
                .arg(QTime(7, 8, 9, 10).msecsSinceStartOfDay()));
        QCOMPARE(synchronized, own ? 2 : 0);
        QVERIFY(DelayedEventsUtil::delayedRows(spaceID()).isEmpty());
    }

    // The trigger text names the one statement that the database will refuse, so the failure
    // strikes at a chosen step of the operation.
    void failureBeforeTheCommit_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("trigger");
        QTest::newRow("add: a delay row refused") << "add" << "BEFORE INSERT ON tbl_eventdelayed";
        // The delayed rows may be written by the time this deletion fails. They must not remain,
        // or the event would be in both queues.
        QTest::newRow("add: the incoming row stays") << "add" << "BEFORE DELETE ON tbl_eventin";
        QTest::newRow("remove: the delay rows stay") << "remove" << "BEFORE DELETE ON tbl_eventdelayed";
        QTest::newRow("remove: activities refused") << "remove" << "BEFORE UPDATE ON tbl_log";
    }

    // A refused statement must leave everything as before: both queues, the model, the log, the
    // caller's set of days and the listeners. The same call is then repeated without the trigger,
    // to show that the failure left nothing that blocks it.
    void failureBeforeTheCommit()
    {
        QFETCH(QString, operation);
        QFETCH(QString, trigger);
        CDBLog entry;
        entry.setSpaceID(spaceID());
        entry.setType(CDBLogType::LT_FileAdded);
        entry.setTimestamp(QDateTime(QDate(2024, 5, 4), QTime(12, 0), Qt::UTC));
        QVERIFY(entry.insert());
        CEvent ev = DelayedEventsUtil::moveDirectory("/docs/", "sub", "/other/", "dir");
        // Makes the event an own one with a log entry. Without that, remove() would have no
        // activity to update and the trigger on tbl_log would not fire.
        ev.setUserGlobalID(m_Fixture->localMember(spaceID()).deviceGlobalIDs.value(0).toLatin1());
        ev.m_Header.setLogID(entry.getID());
        const unsigned int id = DelayedEventsUtil::queueIncoming(spaceID(), ev);
        QVERIFY(id);
        if (operation == QLatin1String("remove"))
            QVERIFY(m_Manager->add(ev));
        const QStringList paths = pathGroups();
        const QList<unsigned int> incoming = DelayedEventsUtil::incomingIDs(spaceID());
        const int rows = DelayedEventsUtil::delayedRows(spaceID()).size();
        // In SQLite, ABORT undoes only the refused statement and leaves the transaction open with
        // its earlier changes. The old state therefore comes back only if the manager rolls back
        // by itself.
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("CREATE TRIGGER delayedEventsRefuse %1 "
                                                 "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                                      .arg(trigger))
                    .execute());
        // For the remove rows, the add() above has already announced the places.
        m_Hub->clear();

        QSet<long long> days;
        if (operation == QLatin1String("add")) {
            QVERIFY(!m_Manager->add(ev));
        } else {
            CEvent replayed = DelayedEventsUtil::loadDelayed(DelayedEventsUtil::delayedRows(spaceID()).first());
            QVERIFY(!m_Manager->remove(replayed, days));
        }
        QCOMPARE(DelayedEventsUtil::incomingIDs(spaceID()), incoming);
        QCOMPARE(DelayedEventsUtil::delayedRows(spaceID()).size(), rows);
        QCOMPARE(pathGroups(), paths);
        QVERIFY(days.isEmpty());
        // Listeners must hear of a change only once it is stored, so a failed call sends nothing.
        QVERIFY(m_Hub->delayed().isEmpty());
        QVERIFY(m_Hub->undelayed().isEmpty());
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log"),
                     QStringLiteral("(Flags & %1) != 0").arg(int(CDBLogFlags::LF_Synchronized))),
            0);

        // Once the database takes it, the same call goes through.
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("DROP TRIGGER delayedEventsRefuse")).execute());
        if (operation == QLatin1String("add")) {
            QVERIFY(m_Manager->add(ev));
            QCOMPARE(DelayedEventsUtil::delayedRows(spaceID()).size(), 2);
        } else {
            CEvent replayed = DelayedEventsUtil::loadDelayed(DelayedEventsUtil::delayedRows(spaceID()).first());
            QVERIFY(m_Manager->remove(replayed, days));
            QVERIFY(DelayedEventsUtil::delayedRows(spaceID()).isEmpty());
        }
    }

    // Two events of one file must be replayed in the order they arrived: the second adds a version
    // to a file that only the first creates. The loop below stands in for the task that retries
    // delayed events.
    void replayInInsertionOrder()
    {
        // Event 1 created file F and ended in Delay; event 2 of F came next.
        CEvent first
            = DelayedEventsUtil::createVersion(CEventType::ET_CreateFileVersion, "FILE-F", "VER-F1", "/docs/", "f.txt");
        const unsigned int firstID = DelayedEventsUtil::queueIncoming(spaceID(), first);
        CEvent second
            = DelayedEventsUtil::createVersion(CEventType::ET_NewFileVersion, "FILE-F", "VER-F2", "/docs/", "f.txt");
        const unsigned int secondID = DelayedEventsUtil::queueIncoming(spaceID(), second);
        QVERIFY(firstID && secondID);
        QVERIFY(!m_Manager->hasToBeDelayed(first));
        QVERIFY(m_Manager->add(first));
        // The first event must be held back before this question is asked, because its group for
        // FILE-F is what makes the second one wait.
        QVERIFY(m_Manager->hasToBeDelayed(second));
        QVERIFY(m_Manager->add(second));
        QVERIFY(DelayedEventsUtil::incomingIDs(spaceID()).isEmpty());

        // As the delayed task does it: the lowest group first, its events in
        // insertion order, each replayed once whatever groups it is in.
        CDBAPI api;
        QList<unsigned int> replayed;
        // Two rounds are expected and the third finds no group. The limit ends the test with a
        // failure, not an endless loop, should a row stay behind.
        for (int round = 0; round < 10; ++round) {
            const QList<unsigned int> groups = api.getDelayGroupIDsAsc(spaceID());
            if (groups.isEmpty())
                break;
            // Fetches just the oldest row of the lowest group. The groups are read anew in each
            // round, since removing an event can empty more than one of them.
            CDBQuery next = api.getAllEventDelayedByDelayGroupIDAsc(spaceID(), groups.first(), 1);
            QVERIFY(next.next());
            CEvent ev;
            QVERIFY(ev.loadEvent(next.valueAsByteArray(QStringLiteral("Event"))));
            // The event works under the ID of its delayed row from here on, while the former ID is
            // kept apart in OriginalEventID and serves to check the order.
            ev.m_Header.setEventID(next.valueAsUInt(QStringLiteral("ID")));
            replayed << next.valueAsUInt(QStringLiteral("OriginalEventID"));
            // Comes before remove(), while the event is still held back and its row exists.
            QVERIFY(m_Manager->update(ev));
            // Applied with Success: the first one made the file.
            if (replayed.size() == 1)
                QVERIFY(addFile(QStringLiteral("/docs/f.txt"), "FILE-F", "VER-F1"));
            QSet<long long> days;
            QVERIFY(m_Manager->remove(ev, days));
        }
        QCOMPARE(replayed, QList<unsigned int>({firstID, secondID}));
        QVERIFY(DelayedEventsUtil::delayedRows(spaceID()).isEmpty());
        QVERIFY(model().isEmpty());
        const QString place = QStringLiteral("%1|/docs/|f.txt|0|0|4").arg(spaceID());
        // Both events concern the same place, so it is announced as delayed once and as free once,
        // not once per event.
        QCOMPARE(m_Hub->delayed(), QStringList{place});
        QCOMPARE(m_Hub->undelayed(), QStringList{place});
    }

    void killedInsideAdd() { crashInside(QStringLiteral("add")); }
    void killedInsideRemove() { crashInside(QStringLiteral("remove")); }
};

// Lets a second process block inside add() or remove(), kills it there and opens its folder again.
// The killed operation must have left no trace, and the next start must put all held-back events
// into the incoming queue.
void TestDelayedEvents::crashInside(const QString &mode)
{
    // The fixture from init() is not needed here; the one for the killed process's folder takes
    // its place further down.
    dropFixture();
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString folder = QDir(temp.path()).filePath(QStringLiteral("kept"));
    QMap<QByteArray, QByteArray> facts;
    QString error;
    QVERIFY2(killProbeWhenBlocked(QStringLiteral("delayedeventprobe"), {mode, folder}, temp.path(), facts, &error),
        qPrintable(error));
    // The probe reports its space, its event IDs and the number of rows each event has when held
    // back. The two lists are separated by spaces and belong together by position.
    const quint32 spaceID = facts.value("SPACE").toUInt();
    QList<unsigned int> events;
    for (const QByteArray &id : facts.value("EVENTS").split(' '))
        events << id.toUInt();
    QList<int> expectedRows;
    for (const QByteArray &count : facts.value("ROWS").split(' '))
        expectedRows << count.toInt();
    QVERIFY(spaceID != 0);
    QCOMPARE(events.size(), expectedRows.size());

    m_Fixture.reset(new CSpaceFixture(folder));
    QVERIFY(m_Fixture->isValid());
    QVERIFY(m_Fixture->isReopened());
    // The next run has no block_here(): its trigger goes.
    QVERIFY(CDBQuery::mkQuery(QStringLiteral("DROP TRIGGER delayedEventProbeBlock")).execute());

    // Each event is in exactly one queue, with all of its rows or none.
    const QList<unsigned int> incoming = DelayedEventsUtil::incomingIDs(spaceID);
    const QList<DelayedEventsUtil::DelayedRow> delayed = DelayedEventsUtil::delayedRows(spaceID);
    int heldBack = 0;
    for (int i = 0; i < events.size(); ++i) {
        int rows = 0;
        for (const DelayedEventsUtil::DelayedRow &row : delayed)
            rows += row.originalEventID == events.at(i) ? 1 : 0;
        const bool queued = incoming.contains(events.at(i));
        // Exactly one side may be true. An event found in neither queue would be lost, and one
        // found in both would be applied twice.
        QVERIFY2(queued != (rows > 0), qPrintable(QStringLiteral("event %1").arg(events.at(i))));
        if (rows > 0) {
            // A smaller number would mean that only some of the event's groups had been stored.
            QCOMPARE(rows, expectedRows.at(i));
            ++heldBack;
        }
    }
    // The killed operation changed nothing: one held back before an add,
    // two before a remove.
    QCOMPARE(heldBack, mode == QLatin1String("add") ? 1 : 2);

    m_Space = KM_GET_SPACE(m_Fixture->manager(), spaceID, CSpace::LK_None);
    QVERIFY(m_Space);
    m_Manager = m_Space->getDelayedEventManager();
    // Loading does not rebuild the groups from the old rows. It returns the held-back events to
    // the incoming queue, so they are tried again from the start.
    QVERIFY(m_Manager->initialize());
    QVERIFY(DelayedEventsUtil::delayedRows(spaceID).isEmpty());
    // The probe lists the events in its own order, while the queue is expected in ascending order
    // of ID, each event under the ID it had before.
    QList<unsigned int> sorted = events;
    std::sort(sorted.begin(), sorted.end());
    QCOMPARE(DelayedEventsUtil::incomingIDs(spaceID), sorted);
}

// The class with Q_OBJECT is defined in this source file and not in a header, so its generated moc
// code has to be included here at the end, after the class.
KM_TEST_MAIN(TestDelayedEvents)
#include "tst_delayedevents.moc"

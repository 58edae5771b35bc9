/*
 * Exercises the space manager against a test database: loading Spaces and servers from their rows,
 * finding them by ID, name, path or server, iterating over them, and forwarding calls to a single
 * Space. A fixture writes the rows and owns the manager; a test then fetches through the
 * KM_GET_SPACE and KM_GET_SERVER macros, which return the object locked in the way asked for. A
 * fetch with a lock type other than LK_None has to be matched by an unlock on the same thread,
 * while server pointers unlock by themselves. Several tests add only a row, so that the first
 * fetch does the loading, and others use threads to show which calls wait for a lock.
 */
#include <QtTest>

#include <atomic>
#include <functional>
#include <memory>

#include <QSignalSpy>
#include <QThread>

#include "core/Backup.h"
#include "core/ScanJob.h"
#include "core/SpaceManager.h"
#include "core/SpacePhaseTask.h"
#include "db/DBAPI.h"
#include "db/DBConnection.h"
#include "events/Event.h"
#include "fs/FSVolumeInfo.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "misc/Path.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/DBTestUtil.h"
#include "support/EventTestUtil.h"
#include "support/LogCapture.h"
#include "support/RecordingTransferManager.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "sync/GuiEventManager.h"
#include "transfer/TransferManager.h"
#include "support/TestMain.h"

namespace {

using CSpaceManagerTestOptions = CSpaceFixture::SpaceOptions;

// Fills in just the name and phase; the other options keep their defaults, which a test may change
// before it adds the Space.
CSpaceManagerTestOptions spaceManagerTestSpace(const QString &name, CSpace::Phase phase)
{
    CSpaceManagerTestOptions options;
    options.name = name;
    options.phase = phase;
    return options;
}

// Runs the function on a thread of its own (with its own connection).
QThread *spaceManagerTestThread(const std::function<void()> &function)
{
    // The function is copied into the thread, but what it captured by reference is not, so a
    // caller has to wait for the thread before its locals go. The connection is released on the
    // thread that used it, as the last step. The caller owns the returned thread.
    QThread *thread = QThread::create([function] {
        function();
        CDBConnection::release();
    });
    thread->start();
    return thread;
}

} // namespace

// Qt Test runs the private slots as tests, with init and cleanup around each of them and around
// each data row. Every run therefore starts with a new fixture and its own manager, and IDs or
// Spaces from one row are not there in the next.
class TestSpaceManager : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CSpaceFixture> m_Fixture;

    CSpaceManager *manager() const { return m_Fixture->manager(); }

    // Runs the iterator to its end without locking. The result is a set, so it says which Spaces
    // were visited but nothing about their order or about repeated visits.
    QSet<quint32> iteratedIDs(CSpaceIterator it)
    {
        QSet<quint32> ids;
        QSharedPointer<CSpace> space;
        while (KM_NEXT_SPACE(it, space, CSpace::LK_None))
            ids.insert(space->getSpaceID());
        return ids;
    }

private slots:
    void init()
    {
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
    }

    void cleanup()
    {
        // The settings are removed here and not at the end of the tests that set them, because a
        // failed check leaves a test early while cleanup still runs.
        CKernel::sSettings()->removeSetting(CSetting::ENABLE_WEBDAV);
        CKernel::sSettings()->removeSetting(CSetting::PERFORM_BACKUP);
        m_Fixture.reset();
    }

    void fixtureGivesALoadedSpace()
    {
        QSharedPointer<CSpace> docs = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(docs);
        QCOMPARE(docs->getPhase(), CSpace::P_ACTIVE);
        QCOMPARE(docs->getSpaceName(), QStringLiteral("Docs"));
        QCOMPARE(docs->getSpaceRoot(), CPath(m_Fixture->spacesPath()).append(CPath(QStringLiteral("Docs"))));
        QVERIFY(QFileInfo(docs->getSpaceRoot().absolutePathAndName()).isDir());
        QVERIFY(docs->getLocalSpaceRootFileID() != 0);
        QCOMPARE(docs->getEncodedServerString(), QStringLiteral("km2://127.0.0.1:8080"));
        QVERIFY(docs->getRemoteSpaceID() != 0);
        QCOMPARE(docs->getSpaceKeyAscii(), QString::fromLatin1(QByteArray(32, '\x5a').toBase64()));
        QVERIFY(!docs->hasSpaceError(CSpace::E_KeyUnreadable));
        // The manager holds it: a second fetch gives the same object.
        QCOMPARE(KM_GET_SPACE(manager(), docs->getSpaceID(), CSpace::LK_None), docs);
        QCOMPARE(CKernel::sSpaceManager(), manager());
    }

    void idZeroGivesNullWithoutAQuery()
    {
        // The recorder has to exist before the fetch, since it counts the statements run during
        // its lifetime. ID 0 must be turned down before any of them.
        CDBStatementRecorder recorder;
        QVERIFY(recorder.isValid());
        QVERIFY(KM_GET_SPACE(manager(), 0, CSpace::LK_Read).isNull());
        QCOMPARE(recorder.count(), 0);
    }

    void unknownIdGivesNull()
    {
        QVERIFY(KM_GET_SPACE(manager(), 77, CSpace::LK_Write).isNull());
        QVERIFY(KM_GET_SERVER(manager(), 77).isNull());
        QVERIFY(KM_GET_SERVER(manager(), 0).isNull());
    }

    void otherRegistrationIsNotLoaded()
    {
        const quint32 id = m_Fixture->addSpaceRow(spaceManagerTestSpace(QStringLiteral("Foreign"), CSpace::P_ACTIVE));
        // The row is changed before the first fetch. A registration ID that is one off from the
        // fixture's makes the manager treat the row as not its own, and the fetch gives null
        // although the row exists.
        QVERIFY(CDBAPI().updateSpaceValueUInt(id, QStringLiteral("RegistrationID"), m_Fixture->registrationID() + 1));
        QVERIFY(KM_GET_SPACE(manager(), id, CSpace::LK_None).isNull());
    }

    void deletedRowIsFoundButNeverIterated()
    {
        QSharedPointer<CSpace> live = m_Fixture->addSpace(QStringLiteral("Live"));
        // A deleted Space can still be fetched by its ID, but the ID set, the count and the
        // iterator leave it out: with two Spaces added, the count is 1.
        QSharedPointer<CSpace> deleted = m_Fixture->addSpace(spaceManagerTestSpace(QStringLiteral("Gone"), CSpace::P_DELETED));
        QVERIFY(live);
        QVERIFY(deleted);
        QCOMPARE(deleted->getPhase(), CSpace::P_DELETED);
        QCOMPARE(KM_GET_SPACE(manager(), deleted->getSpaceID(), CSpace::LK_None), deleted);
        QCOMPARE(manager()->getAllSpaceIDs(), QSet<quint32>{live->getSpaceID()});
        QCOMPARE(manager()->getSpaceCount(), 1);
        QCOMPARE(iteratedIDs(manager()->getSpaceIterator(QList<quint32>())), QSet<quint32>{live->getSpaceID()});
    }

    void removedSpaceIsStillFoundById()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Moving"));
        const quint32 id = space->getSpaceID();
        // Takes the ID out of the listing only. The object stays reachable by ID, and the fetch
        // below must return this same object and not a second one for the same row.
        manager()->removeSpace(id);
        QVERIFY(!manager()->getAllSpaceIDs().contains(id));
        QCOMPARE(KM_GET_SPACE(manager(), id, CSpace::LK_None), space);
        // Nothing for an ID that is not in the space map.
        manager()->removeSpace(4242);
        QCOMPARE(KM_GET_SPACE(manager(), id, CSpace::LK_None), space);
    }

    void removedDeletedSpaceIsReloadedFromItsRow()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Reload"));
        const quint32 id = space->getSpaceID();
        // Both calls are needed: after removeSpace alone the manager would still return the old
        // object. Only once removeDeletedSpace has dropped it does the next fetch read the row
        // again.
        manager()->removeSpace(id);
        manager()->removeDeletedSpace(id);
        QSharedPointer<CSpace> again = KM_GET_SPACE(manager(), id, CSpace::LK_None);
        QVERIFY(again);
        // The old object is still held by the local pointer, so its address cannot have been
        // reused and the comparison really tells two objects apart.
        QVERIFY(again != space);
        QCOMPARE(again->getSpaceName(), QStringLiteral("Reload"));
        QVERIFY(manager()->getAllSpaceIDs().contains(id));

        // Without its row it is gone for good.
        manager()->removeDeletedSpace(id);
        // With the object dropped and the row deleted there is nothing left to load from, so the
        // fetch gives null.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DELETE FROM tbl_space WHERE ID = %1").arg(id)));
        QVERIFY(KM_GET_SPACE(manager(), id, CSpace::LK_None).isNull());
    }

    void spaceByFileSystemPath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        // The paths are relative to the fixture's folder for Spaces, and the expected value is a
        // name from the test below. An active Space that contains the path wins; if there is none,
        // an inactive one is taken.
        QTest::newRow("only a joining Space holds it") << "Outer/x" << "Outer";
        QTest::newRow("active inner wins over the earlier outer") << "Outer/Inner/x" << "Inner";
        // Three roots contain this path: Outer (joining), Inner (active) and Deep (archived). Deep
        // is the closest, but Inner is the active one and is the answer.
        QTest::newRow("first active, not the later archived") << "Outer/Inner/Deep/x" << "Inner";
        QTest::newRow("case-insensitive") << "OUTER/inner/y" << "Inner";
        QTest::newRow("the root itself, recovered") << "Other" << "Other";
        // Arch is archived and Sub is joining, so neither is active, and the later of the two,
        // Sub, is returned.
        QTest::newRow("last of the inactive ones") << "Arch/Sub/z" << "Sub";
        QTest::newRow("none") << "Elsewhere/a" << "";
    }

    void spaceByFileSystemPath()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        const CPath spaces = m_Fixture->spacesPath();
        // Adds a Space whose root may lie inside another one's, which the default root would not
        // allow. A failure gives 0, and the check after the inserts catches it before any lookup.
        const auto add = [&](const QString &name, const QString &relative, CSpace::Phase phase) {
            CSpaceManagerTestOptions options = spaceManagerTestSpace(name, phase);
            options.root = CPath(spaces).append(CPath(relative));
            QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
            return space ? space->getSpaceID() : 0u;
        };
        QHash<QString, quint32> ids;
        // An enclosing Space is added before the one inside it. The words "earlier", "later" and
        // "last" in the row names refer to this order, so moving these lines changes what the rows
        // test.
        ids.insert(QStringLiteral("Outer"), add(QStringLiteral("Outer"), QStringLiteral("Outer"), CSpace::P_JOINING));
        ids.insert(QStringLiteral("Inner"), add(QStringLiteral("Inner"), QStringLiteral("Outer/Inner"), CSpace::P_ACTIVE));
        ids.insert(QStringLiteral("Deep"), add(QStringLiteral("Deep"), QStringLiteral("Outer/Inner/Deep"), CSpace::P_ARCHIVED));
        ids.insert(QStringLiteral("Other"), add(QStringLiteral("Other"), QStringLiteral("Other"), CSpace::P_PIT_RECOVERED));
        ids.insert(QStringLiteral("Arch"), add(QStringLiteral("Arch"), QStringLiteral("Arch"), CSpace::P_ARCHIVED));
        ids.insert(QStringLiteral("Sub"), add(QStringLiteral("Sub"), QStringLiteral("Arch/Sub"), CSpace::P_JOINING));
        QVERIFY(!ids.values().contains(0u));
        const quint32 found = manager()->getSpaceIDByFileSystemPath(CPath(spaces).append(CPath(path)));
        // An expected name that is not in the table becomes 0, which is also what the manager
        // returns when no root contains the path.
        QCOMPARE(found, ids.value(expected, 0u));
    }

    void serverIdsByLogicalType()
    {
        // The order matters, as the checks below address the servers by position: ids[1] is the
        // davs server, and ids[4] is the ftp one.
        const QStringList urls {QStringLiteral("kmp://127.0.0.1:1/"), QStringLiteral("davs://127.0.0.1:2/dav/"),
            QStringLiteral("km2://127.0.0.1:3/"), QStringLiteral("https://127.0.0.1:4/"),
            QStringLiteral("ftp://127.0.0.1:5/")};
        QList<quint32> ids;
        for (const QString &url : urls) {
            CSpaceFixture::ServerOptions options;
            options.url = url;
            QSharedPointer<CServer> server = m_Fixture->addServer(options);
            QVERIFY(server);
            ids.append(server->getServerID());
        }
        // The ftp server gets a record and an ID like the others, but is in neither list, so only
        // the first four are expected. The lists are compared with their order, which is the order
        // of adding.
        const QList<quint32> known = ids.mid(0, 4);
        QCOMPARE(manager()->getServerIds(false), known);
        QCOMPARE(manager()->getServerIds(true), known);

        // With WebDAV switched off, the call with true leaves out ids[1] and gives three IDs,
        // while the call with false still gives all four.
        QVERIFY(CKernel::sSettings()->initSetting(CSetting::ENABLE_WEBDAV, true, QStringLiteral("false"), false, false));
        QCOMPARE(manager()->getServerIds(true), (QList<quint32>{ids[0], ids[2], ids[3]}));
        QCOMPARE(manager()->getServerIds(false), known);

        // The server iterator hands out each record locked and ends with null.
        CServerIterator it = manager()->getServerIterator(true);
        QCOMPARE(it.size(), 3);
        CServerUnlockingPointer server;
        QList<quint32> visited;
        QList<QSharedPointer<CServer>> records;
        // Each step stores the next record in the same pointer, which gives up the lock on the one
        // before. The plain pointers collected in records make that visible: the earlier ones must
        // be at depth 0 while the current one is at 1.
        while (it.next(server)) {
            // One record held at a time: the one before was released.
            for (const QSharedPointer<CServer> &before : qAsConst(records))
                QCOMPARE(before->getLockDepth(), 0);
            QCOMPARE(server->getLockDepth(), 1);
            visited.append(server->getServerID());
            records.append(server.get());
        }
        // The last step stores null, which has to release the third record too.
        for (const QSharedPointer<CServer> &record : qAsConst(records))
            QCOMPARE(record->getLockDepth(), 0);
        QVERIFY(server.isNull());
        QCOMPARE(visited, (QList<quint32>{ids[0], ids[2], ids[3]}));
    }

    void newServerRecordSchedulesThePhaseTask()
    {
        // The task manager has to be in place, with empty queues and reset gates, before the
        // fetch, since the fetch schedules a task.
        CScopedTaskManager tasks;
        tasks->resetQueues();
        resetTaskGates();
        // Writes only the row, without a server record, so the phase task is not scheduled yet.
        // The first fetch creates the record and schedules it.
        const quint32 id = m_Fixture->addServerRow(CSpaceFixture::ServerOptions());
        QVERIFY(manager()->getPhaseTask()->getCurrentScheduleInfo().isNull());
        CServerUnlockingPointer server = KM_GET_SERVER(manager(), id);
        QVERIFY(server);
        QVERIFY(!manager()->getPhaseTask()->getCurrentScheduleInfo().isNull());
        QCOMPARE(server->getLockDepth(), 1);
        // A second fetch of the held record nests its lock; each holder
        // takes back its own level.
        const QSharedPointer<CServer> record = server.get();
        // The depth goes from 1 to 2 with the second fetch, back to 1 when its pointer is cleared,
        // and to 0 with the first pointer. Clearing one pointer must not release the level of the
        // other.
        CServerUnlockingPointer again = KM_GET_SERVER(manager(), id);
        QCOMPARE(again.get(), record);
        QCOMPARE(record->getLockDepth(), 2);
        again.clear();
        QCOMPARE(record->getLockDepth(), 1);
        server.clear();
        QCOMPARE(record->getLockDepth(), 0);
        // Takes back the task that the fetch scheduled and keeps tasks from starting, so that it
        // does not run after the test.
        manager()->getPhaseTask()->unschedule();
        CTask::setTasksMayStart(false);
    }

    void unknownSpaceStatusText()
    {
        // Starts with a value other than the expected one, so the check shows that the call really
        // sets the icon for an unknown Space.
        CSpace::Icon icon = CSpace::I_OK;
        QCOMPARE(manager()->getStatusTextForSpace(7, icon), QStringLiteral("Unknown Space: 7"));
        QCOMPARE(icon, CSpace::I_ERROR);
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Known"));
        // A known Space answers with its own status text and icon.
        const QPair<CSpace::Icon, QString> own = space->getStatusMessage();
        QVERIFY(!own.second.isEmpty());
        QCOMPARE(manager()->getStatusTextForSpace(space->getSpaceID(), icon), own.second);
        QCOMPARE(icon, own.first);
    }

    void insertEventOutQueueType_data()
    {
        QTest::addColumn<int>("eventType");
        QTest::addColumn<int>("queue");
        // The number is what ends up in the Type column of the outgoing event table: the two
        // snapshot events go to 4, the other two to 2.
        QTest::newRow("create snapshot") << int(CEventType::ET_CreateSnapshot) << 4;
        QTest::newRow("delete snapshot") << int(CEventType::ET_DeleteSnapshot) << 4;
        QTest::newRow("join") << int(CEventType::ET_JoinSpace) << 2;
        QTest::newRow("move file") << int(CEventType::ET_MoveFile) << 2;
    }

    void insertEventOutQueueType()
    {
        QFETCH(int, eventType);
        QFETCH(int, queue);
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Events"));
        CEvent event {CEventType::EventType(eventType)};
        // The header is filled in because the event has to be storable: a move event without these
        // values serializes to nothing and is refused, as the test of the refusals shows.
        event.m_Header.setUserGlobalID("DEVICE-1");
        event.m_Header.setUserName(QStringLiteral("alice"));
        event.m_Header.setEventTimeStamp(QDateTime::fromMSecsSinceEpoch(1700000000000LL, Qt::UTC));
        CLogCapture capture;
        QVERIFY(manager()->insertEventOut(space.data(), event));
        QCOMPARE(capture.assertConditions(), QStringList());
        // The queries name no ID, since the fixture's database is new and this is the only
        // outgoing event in it.
        QCOMPARE(sqlScalar(QStringLiteral("SELECT Type FROM tbl_eventout")).toInt(), queue);
        QCOMPARE(sqlScalar(QStringLiteral("SELECT SpaceID FROM tbl_eventout")).toUInt(), space->getSpaceID());
        // The stored bytes must equal what the event gives when it is serialized again, so the
        // insert must not have changed the event in between.
        QCOMPARE(sqlScalar(QStringLiteral("SELECT Event FROM tbl_eventout")).toByteArray(), event.storeForDB());
    }

    void insertEventOutRefusals()
    {
        CSpaceManagerTestOptions options = spaceManagerTestSpace(QStringLiteral("Archive"), CSpace::P_ARCHIVED);
        // The mode is what the refusal depends on, as the condition text below shows; the phase
        // alone is not what is checked.
        options.mode = CSpace::M_Archived;
        QSharedPointer<CSpace> archived = m_Fixture->addSpace(options);
        QVERIFY(archived);
        CEvent event(CEventType::ET_JoinSpace);
        CLogCapture capture;
        QVERIFY(!manager()->insertEventOut(nullptr, event));
        QVERIFY(!manager()->insertEventOut(archived.data(), event));
        // Each refusal logs the condition that failed, in the order of the two calls: first the
        // null Space, then the mode. The texts are the source text of those conditions, so
        // rewording one there means changing it here.
        QCOMPARE(capture.assertConditions(),
            (QStringList{QStringLiteral("space"), QStringLiteral("space->getMode() == CSpace::M_Normal")}));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventout")), 0);

        // An event that cannot be stored is refused, not queued empty.
        QSharedPointer<CSpace> active = m_Fixture->addSpace(QStringLiteral("Unnamed"));
        QVERIFY(active);
        CEvent unnamed(CEventType::ET_MoveFile);
        // Confirms the precondition: without header values this event serializes to empty bytes.
        // The insert must then return false and leave the table empty.
        QVERIFY(unnamed.storeForDB().isEmpty());
        QVERIFY(!manager()->insertEventOut(active.data(), unnamed));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventout")), 0);
    }

    void lookups_data()
    {
        QTest::addColumn<QString>("lookup");
        QTest::addColumn<QStringList>("expected");
        // Empty parts are skipped so that an empty text gives an empty list, and not a list with
        // one empty name that could never match a lookup without results.
        const auto names = [](const char *list) { return QString::fromLatin1(list).split(QLatin1Char(' '), Qt::SkipEmptyParts); };
        QTest::newRow("all IDs") << "getAllSpaceIDs" << names("Alpha Beta Gamma Delta Epsilon Eta");
        QTest::newRow("first") << "getFirstSpaceID" << names("Alpha");
        QTest::newRow("global IDs") << "getAllSpaceGlobalIDsAndIDs" << names("Alpha Beta Gamma Delta Epsilon Eta");
        QTest::newRow("by global ID") << "getSpaceIDByGlobalID" << names("Beta");
        QTest::newRow("by global ID, out") << "getSpaceIDByGlobalID out" << names("Beta");
        QTest::newRow("by global ID, none") << "getSpaceIDByGlobalID none" << names("");
        QTest::newRow("Space by global ID") << "getSpaceByGlobalID" << names("Gamma");
        QTest::newRow("by local name") << "getSpaceIDByLocalName" << names("Delta");
        QTest::newRow("by name") << "getSpaceIDByName" << names("Epsilon");
        QTest::newRow("by name is case-sensitive") << "getSpaceIDByName lower" << names("");
        // Zeta has the same server ID as these two, but is deleted and therefore missing.
        QTest::newRow("by server") << "getSpaceIDsByServerGlobalID" << names("Alpha Delta");
        // The test asks for Eta, an unknown ID and Alpha. The names come back in the order asked
        // for, with the unknown ID skipped and no gap left for it.
        QTest::newRow("names by ID") << "getSpaceNamesByID" << names("Eta Alpha");
        QTest::newRow("not archived") << "getAllNonArchivedSpaceIDs" << names("Alpha Beta Gamma Epsilon Eta");
        QTest::newRow("notification") << "getNotificationEnabledSpaceIDs" << names("Alpha Beta Eta");
        // Eta counts as active too: its phase is P_ACTIVE_IMPORT_SPACE_FROM_FS. Gamma, still
        // joining, does not.
        QTest::newRow("active") << "getActiveSpaces" << names("Alpha Beta Eta");
        // Beta drops out because it is the one Space with transfer switched off.
        QTest::newRow("active, transfer") << "getActiveSpaces transfer" << names("Alpha Eta");
        QTest::newRow("active, favourites") << "getActiveSpaces favourites" << names("Alpha Eta");
        // Differs from the plain active list in two ways: Epsilon is in it although its phase is
        // P_PIT_RECOVERED, and Beta is not, although its phase is P_ACTIVE.
        QTest::newRow("active in fs") << "getActiveSpacesInFs" << names("Alpha Epsilon Eta");
        QTest::newRow("active or pre-active") << "getActiveOrPreActiveSpaces" << names("Alpha Beta Gamma Eta");
        // Gamma and Eta are the virtual ones. Eta is passed as an ID to leave out, so Gamma alone
        // remains.
        QTest::newRow("pre-active, virtual, excluded")
            << "getActiveOrPreActiveSpaces virtual" << names("Gamma");
        QTest::newRow("pre-active, not virtual") << "getActiveOrPreActiveSpaces plain" << names("Alpha Beta");
        QTest::newRow("in path, all plain") << "getActiveOrPreActiveSpacesInPath" << names("Alpha Beta");
        // An empty path puts no limit on the place, so both virtual Spaces are found.
        QTest::newRow("in path, virtual, no path") << "getActiveOrPreActiveSpacesInPath virtual" << names("Gamma Eta");
        // The path given is the root of Alpha itself, so a root counts as lying in its own path,
        // while Beta's root beside it does not.
        QTest::newRow("in path, one root") << "getActiveOrPreActiveSpacesInPath root" << names("Alpha");
    }

    // One set of Spaces of mixed phases, modes, flags and roots; "Zeta" is
    // deleted and never listed.
    void lookups()
    {
        QFETCH(QString, lookup);
        QFETCH(QStringList, expected);
        // One line of the table below. The flags are an int so that several can be combined in the
        // initializer; they are turned into the flag type when the Space is added.
        struct Row {
            const char *name;
            CSpace::Phase phase;
            CSpace::Mode mode;
            int flags;
            bool transfer;
            const char *server;
        };
        // The expected names in the data rows follow from this table. Changing a phase, mode,
        // flag, transfer value or server here can change the result of several lookups at once,
        // and a new Space has to be added to each list it belongs to.
        const Row rows[] = {
            {"Alpha", CSpace::P_ACTIVE, CSpace::M_Normal, CSpace::SF_Favorite, true, "SRV-A"},
            {"Beta", CSpace::P_ACTIVE, CSpace::M_Normal, 0, false, "SRV-B"},
            {"Gamma", CSpace::P_JOINING, CSpace::M_Normal, CSpace::SF_Virtual, true, "SRV-B"},
            {"Delta", CSpace::P_ARCHIVED, CSpace::M_Archived, 0, true, "SRV-A"},
            {"Epsilon", CSpace::P_PIT_RECOVERED, CSpace::M_PointInTimeRecovery, 0, true, ""},
            {"Zeta", CSpace::P_DELETED, CSpace::M_Normal, 0, true, "SRV-A"},
            {"Eta", CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS, CSpace::M_Normal, CSpace::SF_Virtual | CSpace::SF_Favorite,
                true, ""},
        };
        QHash<QString, quint32> ids;
        QHash<quint32, QString> names;
        for (const Row &row : rows) {
            CSpaceManagerTestOptions options = spaceManagerTestSpace(QLatin1String(row.name), row.phase);
            options.mode = row.mode;
            options.flags = QFlags<CSpace::SpaceFlag>(row.flags);
            // Transfer state and server ID are set directly as column values, since the options
            // have no member of their own for them here.
            options.columns.insert(QStringLiteral("TransferEnabled"), row.transfer ? 1 : 0);
            options.columns.insert(QStringLiteral("DepotGlobalID"), QByteArray(row.server));
            QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
            QVERIFY(space);
            ids.insert(QLatin1String(row.name), space->getSpaceID());
            names.insert(space->getSpaceID(), QLatin1String(row.name));
        }
        // Works for Zeta as well, because a deleted Space can still be fetched by ID. The name
        // must be one from the table: any other gives ID 0, hence a null Space, which is
        // dereferenced here.
        const auto globalID = [&](const char *name) {
            return QString::fromLatin1(KM_GET_SPACE(manager(), ids.value(QLatin1String(name)), CSpace::LK_None)
                                           ->getGlobalSpaceID());
        };
        // Takes sets as well as lists. An ID that belongs to none of the Spaces becomes "?" and
        // shows up in the comparison instead of vanishing.
        const auto fromIDs = [&](const auto &list) {
            QStringList out;
            for (quint32 id : list)
                out.append(names.value(id, QStringLiteral("?")));
            return out;
        };
        CSpaceManager *m = manager();
        QStringList actual;
        // Set only for lookups whose order is part of the result; the others are sorted before
        // they are compared.
        bool ordered = false;
        if (lookup == QLatin1String("getAllSpaceIDs")) {
            actual = fromIDs(m->getAllSpaceIDs());
            QCOMPARE(m->getSpaceCount(), expected.size());
        } else if (lookup == QLatin1String("getFirstSpaceID")) {
            actual = fromIDs(QList<quint32>{m->getFirstSpaceID()});
        } else if (lookup == QLatin1String("getAllSpaceGlobalIDsAndIDs")) {
            const QHash<QByteArray, quint32> all = m->getAllSpaceGlobalIDsAndIDs();
            for (auto it = all.constBegin(); it != all.constEnd(); ++it) {
                // The hash maps global ID to local ID, so each key is checked against the Space
                // its value names. Comparing names alone would miss swapped entries.
                QCOMPARE(it.key(), globalID(names.value(it.value()).toLatin1().constData()).toLatin1());
                actual.append(names.value(it.value()));
            }
        } else if (lookup == QLatin1String("getSpaceIDByGlobalID")) {
            actual = fromIDs(QList<quint32>{m->getSpaceIDByGlobalID(globalID("Beta"))});
        } else if (lookup == QLatin1String("getSpaceIDByGlobalID out")) {
            quint32 id = 0;
            QVERIFY(m->getSpaceIDByGlobalID(globalID("Beta"), id));
            actual = fromIDs(QList<quint32>{id});
        } else if (lookup == QLatin1String("getSpaceIDByGlobalID none")) {
            // The value 99 shows that a failed lookup leaves the output untouched, while the
            // overload that returns the ID gives 0.
            quint32 id = 99;
            QVERIFY(!m->getSpaceIDByGlobalID(QStringLiteral("NOSUCHID"), id));
            QCOMPARE(id, 99u);
            QCOMPARE(m->getSpaceIDByGlobalID(QStringLiteral("NOSUCHID")), 0u);
            QVERIFY(m->getSpaceByGlobalID(QStringLiteral("NOSUCHID")).isNull());
            // A deleted Space is not looked at.
            QCOMPARE(m->getSpaceIDByGlobalID(globalID("Zeta")), 0u);
        } else if (lookup == QLatin1String("getSpaceByGlobalID")) {
            QSharedPointer<CSpace> space = m->getSpaceByGlobalID(globalID("Gamma"));
            QVERIFY(space);
            actual = fromIDs(QList<quint32>{space->getSpaceID()});
        } else if (lookup == QLatin1String("getSpaceIDByLocalName")) {
            actual = fromIDs(m->getSpaceIDByLocalName(QStringLiteral("Delta")));
        } else if (lookup == QLatin1String("getSpaceIDByName")) {
            actual = fromIDs(m->getSpaceIDByName(QStringLiteral("Epsilon")));
        } else if (lookup == QLatin1String("getSpaceIDByName lower")) {
            // The same name in lower case must find nothing.
            actual = fromIDs(m->getSpaceIDByName(QStringLiteral("epsilon")));
        } else if (lookup == QLatin1String("getSpaceIDsByServerGlobalID")) {
            actual = fromIDs(m->getSpaceIDsByServerGlobalID(QStringLiteral("SRV-A")));
            ordered = true;
        } else if (lookup == QLatin1String("getSpaceNamesByID")) {
            actual = m->getSpaceNamesByID({ids.value(QStringLiteral("Eta")), 999, ids.value(QStringLiteral("Alpha"))});
            ordered = true;
        } else if (lookup == QLatin1String("getAllNonArchivedSpaceIDs")) {
            actual = fromIDs(m->getAllNonArchivedSpaceIDs());
        } else if (lookup == QLatin1String("getNotificationEnabledSpaceIDs")) {
            actual = fromIDs(m->getNotificationEnabledSpaceIDs());
        } else if (lookup == QLatin1String("getActiveSpaces")) {
            actual = fromIDs(m->getActiveSpaces(false, false));
            ordered = true;
        } else if (lookup == QLatin1String("getActiveSpaces transfer")) {
            actual = fromIDs(m->getActiveSpaces(true, false));
            ordered = true;
        } else if (lookup == QLatin1String("getActiveSpaces favourites")) {
            actual = fromIDs(m->getActiveSpaces(false, true));
            ordered = true;
        } else if (lookup == QLatin1String("getActiveSpacesInFs")) {
            actual = fromIDs(m->getActiveSpacesInFs());
            ordered = true;
        } else if (lookup == QLatin1String("getActiveOrPreActiveSpaces")) {
            actual = fromIDs(m->getActiveOrPreActiveSpaces({}, COptional<bool>()));
        } else if (lookup == QLatin1String("getActiveOrPreActiveSpaces virtual")) {
            actual = fromIDs(m->getActiveOrPreActiveSpaces({ids.value(QStringLiteral("Eta"))}, COptional<bool>(true)));
        } else if (lookup == QLatin1String("getActiveOrPreActiveSpaces plain")) {
            actual = fromIDs(m->getActiveOrPreActiveSpaces({}, COptional<bool>(false)));
        } else if (lookup == QLatin1String("getActiveOrPreActiveSpacesInPath")) {
            actual = fromIDs(m->getActiveOrPreActiveSpacesInPath(m_Fixture->spacesPath(), false));
        } else if (lookup == QLatin1String("getActiveOrPreActiveSpacesInPath virtual")) {
            actual = fromIDs(m->getActiveOrPreActiveSpacesInPath(CPath(), true));
        } else if (lookup == QLatin1String("getActiveOrPreActiveSpacesInPath root")) {
            actual = fromIDs(m->getActiveOrPreActiveSpacesInPath(
                CPath(m_Fixture->spacesPath()).append(CPath(QStringLiteral("Alpha"))), false));
        } else {
            // Catches a data row whose lookup name has no branch here; otherwise a row that
            // expects an empty result would pass without calling anything.
            QFAIL("unknown lookup");
        }
        // Sets and hashes have no fixed order, so both sides are sorted.
        if (!ordered) {
            actual.sort();
            expected.sort();
        }
        QCOMPARE(actual, expected);
    }

    void noneLookupsPassAWriter()
    {
        QSharedPointer<CSpace> held = m_Fixture->addSpace(QStringLiteral("Held"));
        QSharedPointer<CSpace> other = m_Fixture->addSpace(QStringLiteral("Other"));
        // Both flags are used by two threads, hence atomic: locked tells this thread that the
        // write lock is taken, and release tells the holder to give it back.
        std::atomic<bool> locked {false};
        std::atomic<bool> release {false};
        QScopedPointer<QThread> holder(spaceManagerTestThread([&] {
            // The lock is taken and given back on the holder's own thread, so to the thread
            // running the test it belongs to somebody else.
            QSharedPointer<CSpace> space = KM_GET_SPACE(manager(), held->getSpaceID(), CSpace::LK_Write);
            locked = true;
            waitUntil([&] { return release.load(); });
            space->unlockSpace();
        }));
        QVERIFY(waitUntil([&] { return locked.load(); }));
        // These lookups run while the other thread holds the write lock on Held, and they read
        // that very Space too. If they asked for its lock they would have to wait for a release
        // that is only signalled after them.
        QCOMPARE(manager()->getActiveSpaces(false, false).size(), 2);
        QCOMPARE(manager()->getSpaceIDByName(QStringLiteral("Other")), QList<quint32>{other->getSpaceID()});
        QCOMPARE(manager()->getSpaceNamesByID({held->getSpaceID()}), QStringList{QStringLiteral("Held")});
        release = true;
        QVERIFY(holder->wait(60000));
    }

    void twoThreadsLoadingOneSpaceGetOneObject()
    {
        // The overlap of the two fetches is a matter of timing, so it is tried ten times, each
        // time with a new row that has not been loaded yet.
        for (int round = 0; round < 10; ++round) {
            const quint32 id = m_Fixture->addSpaceRow(
                spaceManagerTestSpace(QStringLiteral("Race%1").arg(round), CSpace::P_ACTIVE));
            QVERIFY(id != 0);
            std::atomic<int> ready {0};
            QSharedPointer<CSpace> first;
            QSharedPointer<CSpace> second;
            // Counts itself ready and spins until the other thread has done so too, so that both
            // fetches start as close together as possible.
            const auto fetch = [&](QSharedPointer<CSpace> &out) {
                ++ready;
                spinUntil([&] { return ready.load() == 2; });
                out = KM_GET_SPACE(manager(), id, CSpace::LK_Read);
                // A failed fetch gives null and leaves no lock, so there is something to unlock
                // only when a Space came back.
                if (out)
                    out->unlockSpace();
            };
            QScopedPointer<QThread> a(spaceManagerTestThread([&] { fetch(first); }));
            QScopedPointer<QThread> b(spaceManagerTestThread([&] { fetch(second); }));
            QVERIFY(a->wait(60000));
            QVERIFY(b->wait(60000));
            QVERIFY(first);
            // Both threads must have the same object, and the manager must hold that one too. Two
            // objects for one row would each have their own lock and state.
            QCOMPARE(first, second);
            QCOMPARE(KM_GET_SPACE(manager(), id, CSpace::LK_None), first);
        }
    }

    // A thread waiting for one Space's lock keeps no other fetch waiting.
    void waitingForOneSpaceBlocksNoOtherFetch()
    {
        // Three Spaces for three cases: Held is locked here, Loaded is already in memory, and
        // Unloaded exists only as a row, so its fetch has to load it while the waiter is blocked.
        QSharedPointer<CSpace> held = m_Fixture->addSpace(QStringLiteral("Held"));
        QSharedPointer<CSpace> loaded = m_Fixture->addSpace(QStringLiteral("Loaded"));
        const quint32 unloaded = m_Fixture->addSpaceRow(spaceManagerTestSpace(QStringLiteral("Unloaded"), CSpace::P_ACTIVE));
        held->debug_lockSpace(CSpace::LK_Write, __FILE__, __LINE__);
        std::atomic<bool> started {false};
        std::atomic<bool> done {false};
        QScopedPointer<QThread> waiter(spaceManagerTestThread([&] {
            // Set before the fetch, because the fetch itself does not return until Held is
            // released.
            started = true;
            QSharedPointer<CSpace> space = KM_GET_SPACE(manager(), held->getSpaceID(), CSpace::LK_Read);
            done = true;
            space->unlockSpace();
        }));
        QVERIFY(waitUntil([&] { return started.load(); }));
        QScopedPointer<QThread> fetcher(spaceManagerTestThread([&] {
            QSharedPointer<CSpace> a = KM_GET_SPACE(manager(), loaded->getSpaceID(), CSpace::LK_Write);
            a->unlockSpace();
            QSharedPointer<CSpace> b = KM_GET_SPACE(manager(), unloaded, CSpace::LK_Read);
            b->unlockSpace();
        }));
        // The fetcher has to finish while Held is still locked. The check after it shows that the
        // waiter was still waiting then, and only the unlock lets it go on.
        QVERIFY(fetcher->wait(60000));
        QVERIFY(!done.load());
        held->unlockSpace();
        QVERIFY(waiter->wait(60000));
        QVERIFY(done.load());
    }

    void iteratorsUseTheirSnapshot()
    {
        QSharedPointer<CSpace> a = m_Fixture->addSpace(QStringLiteral("A"));
        QSharedPointer<CSpace> b = m_Fixture->addSpace(QStringLiteral("B"));
        QSharedPointer<CSpace> c = m_Fixture->addSpace(QStringLiteral("C"));
        // Takes the three IDs known now. What is added later is not visited, and what can no
        // longer be fetched is skipped.
        CSpaceIterator all = manager()->getSpaceIterator(QList<quint32>());
        QCOMPARE(all.size(), 3);
        // Registered after the iterator was made: not visited.
        QSharedPointer<CSpace> late = m_Fixture->addSpace(QStringLiteral("Late"));
        // Gone from memory and row: skipped.
        manager()->removeDeletedSpace(b->getSpaceID());
        // The row has to go as well, since the iterator fetches by ID and would otherwise load B
        // again from its row.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DELETE FROM tbl_space WHERE ID = %1").arg(b->getSpaceID())));
        QCOMPARE(iteratedIDs(all), (QSet<quint32>{a->getSpaceID(), c->getSpaceID()}));

        // The given order, unknown IDs skipped; each Space locked as asked.
        CSpaceIterator listed = manager()->getSpaceIterator({c->getSpaceID(), 999, a->getSpaceID()});
        // The size counts the IDs given, including the unknown 999, so it is 3 although only two
        // Spaces are visited.
        QCOMPARE(listed.size(), 3);
        QSharedPointer<CSpace> space;
        QList<quint32> order;
        // The file and line passed in are recorded as the lock holder, as with a direct lock. Each
        // Space has to be unlocked in the loop, as the iterator leaves that to the caller.
        while (listed.debug_next(space, CSpace::LK_Write, "iterating.cpp", 42)) {
            QCOMPARE(space->getLockHolderFile(), QStringLiteral("iterating.cpp"));
            QCOMPARE(space->getLockHolderLine(), 42u);
            order.append(space->getSpaceID());
            space->unlockSpace();
        }
        // At the end the output pointer is set to null, so no reference to the last Space stays
        // behind.
        QVERIFY(space.isNull());
        QCOMPARE(order, (QList<quint32>{c->getSpaceID(), a->getSpaceID()}));

        CSpaceIterator database = manager()->getSpaceIterator(QList<quint32>{a->getSpaceID()});
        // The lock type is passed on to the Space: a database write lock raises the depth to 1 and
        // the unlock brings it back to 0. The second step finds the list used up and returns
        // false.
        QVERIFY(KM_NEXT_SPACE(database, space, CSpace::LK_DatabaseWrite));
        QCOMPARE(space->getDatabaseLockDepth(), 1);
        space->unlockSpace();
        QCOMPARE(space->getDatabaseLockDepth(), 0);
        QVERIFY(!KM_NEXT_SPACE(database, space, CSpace::LK_None));
    }

    void iteratorByServerString()
    {
        CSpaceManagerTestOptions options = spaceManagerTestSpace(QStringLiteral("OnDav"), CSpace::P_ACTIVE);
        // The URL has a user name and a path, but the server string used for the search consists
        // of scheme, host and port only.
        options.url = QStringLiteral("davs://alice@127.0.0.1:9443/dav/OnDav/");
        QSharedPointer<CSpace> dav = m_Fixture->addSpace(options);
        QSharedPointer<CSpace> km2 = m_Fixture->addSpace(QStringLiteral("OnKm2"));
        QVERIFY(dav);
        QVERIFY(km2);
        QCOMPARE(iteratedIDs(manager()->getSpaceIterator(QStringLiteral("davs://127.0.0.1:9443"))),
            QSet<quint32>{dav->getSpaceID()});
        // The port is part of the comparison: without 9443 nothing matches.
        QCOMPARE(manager()->getSpaceIterator(QStringLiteral("davs://127.0.0.1")).size(), 0);
        QVERIFY(manager()->isWebDAV(dav->getSpaceID()));
        QVERIFY(!manager()->isWebDAV(km2->getSpaceID()));
    }

    // Each forwarder is called with ID 9, for which there is no row. None may fail hard; they
    // return false, an empty value, zero or null. The differences between them matter to callers
    // and are pinned down one by one.
    void forwardersForAnUnknownSpace()
    {
        CSpaceManager *m = manager();
        // The value 5 shows what a failed call does to its output: the local user is reset to 0,
        // but the owner further down keeps the 5.
        quint32 user = 5;
        QVERIFY(!m->getLocalUserForSpace(9, user));
        QCOMPARE(user, 0u);
        user = 5;
        QVERIFY(!m->getSpaceOwner(9, user));
        QCOMPARE(user, 5u);
        bool enabled = false;
        QVERIFY(!m->getTransferEnabledForSpace(9, enabled));
        CSpace::Mode mode;
        QVERIFY(!m->getModeForSpace(9, mode));
        QFlags<CSpace::SpaceFlag> flags;
        QVERIFY(!m->getSpaceFlagsForSpace(9, flags));
        CSpace::Phase phase;
        QVERIFY(!m->getPhaseForSpace(9, phase));
        QString text;
        QVERIFY(!m->getGlobalIDForSpace(9, text));
        // Starts as true, so that the check sees the call set it to false.
        bool exists = true;
        QVERIFY(m->getGlobalIDForSpace(9, &exists).isEmpty());
        QVERIFY(!exists);
        exists = true;
        QVERIFY(m->getSpaceNameForSpace(9, &exists).isEmpty());
        QVERIFY(!exists);
        QVERIFY(!m->getOriginalSpaceNameForSpace(9, text));
        QFlags<CRightMap::ERightFlag> rights;
        QVERIFY(!m->getLocalUserRights(9, rights, true));
        QVERIFY(m->getTransferPathForSpace(9, true, QStringLiteral("x")).isEmpty());
        QVERIFY(!m->getVolumeInfoForSpace(9).isValid());
        QVERIFY(!m->isWebDAV(9));
        QVERIFY(m->getLocalDeviceGlobalID(9).isEmpty());
        QVERIFY(m->getSpaceRoot(9).isEmpty());
        QVERIFY(!m->spaceRootExists(9));
        QCOMPARE(m->getDelayedVersionsCount(9), 0);
        QVERIFY(m->getGuiEventManager(9) == nullptr);
        QCOMPARE(m->getTrashExpiry(9), 0);
        // Unlike the other calls with a result, this one returns true even though there is no
        // Space to change.
        QVERIFY(m->setTransferChanged(false, 9));
        // From here on the calls return nothing; the test is that they come back for an unknown
        // ID.
        m->guiEventDownloadComplete(9, "res", true);
        m->triggerScan(9, CScanJob(CScanJob::ST_Manual, 0, true));
        m->scheduleMessageBuilderAsap(9);
        m->scheduleOfflineAvailableSpaceTaskAsap(9);
        m->commitLocalChanges(9, false);
    }

    void forwardersForAKnownSpace()
    {
        CSpaceManagerTestOptions options = spaceManagerTestSpace(QStringLiteral("Known"), CSpace::P_ACTIVE);
        options.flags = CSpace::SF_Favorite;
        options.columns.insert(QStringLiteral("SpaceOwner"), 12);
        // Stored as a negative number, while getTrashExpiry below gives 30 for it.
        options.columns.insert(QStringLiteral("TrashExpiry"), -30);
        // The local member comes below, with an owner of another ID.
        options.localMember = false;
        // Only the row is written here. The member and the LocalUser column have to be in the
        // database before the first fetch, because that is when the Space reads them.
        const quint32 id = m_Fixture->addSpaceRow(options);
        QVERIFY(id != 0);
        // The trash setting is loaded for a local member holding its right.
        const unsigned int address = CDBFixture::insertRow(
            QStringLiteral("tbl_addressbook"), {{"UserRegName", m_Fixture->userName()}});
        // Ties the address to the Space through the new space ID. The rights value 0x7FF is the
        // one expected back from getLocalUserRights further down.
        const unsigned int local = CDBFixture::insertRow(QStringLiteral("tbl_user"),
            {{"UserSpaceID", id}, {"AddressID", address}, {"UserStatus", 0}, {"UserRights", 0x7FF}});
        QVERIFY(CDBAPI().updateSpaceValueUInt(id, QStringLiteral("LocalUser"), local));
        QSharedPointer<CSpace> space = KM_GET_SPACE(manager(), id, CSpace::LK_None);
        QVERIFY(space);
        CSpaceManager *m = manager();
        quint32 user = 5;
        QVERIFY(m->getLocalUserForSpace(id, user));
        QCOMPARE(user, local);
        QVERIFY(m->getSpaceOwner(id, user));
        QCOMPARE(user, 12u);
        bool enabled = false;
        QVERIFY(m->getTransferEnabledForSpace(id, enabled));
        QVERIFY(enabled);
        // The outputs of mode and phase start with values other than the expected ones, so that a
        // call that returns true without setting them is noticed.
        CSpace::Mode mode = CSpace::M_Archived;
        QVERIFY(m->getModeForSpace(id, mode));
        QCOMPARE(mode, CSpace::M_Normal);
        QFlags<CSpace::SpaceFlag> flags;
        QVERIFY(m->getSpaceFlagsForSpace(id, flags));
        QCOMPARE(flags, QFlags<CSpace::SpaceFlag>(CSpace::SF_Favorite));
        CSpace::Phase phase = CSpace::P_DELETED;
        QVERIFY(m->getPhaseForSpace(id, phase));
        QCOMPARE(phase, CSpace::P_ACTIVE);
        QString text;
        QVERIFY(m->getGlobalIDForSpace(id, text));
        QCOMPARE(text, QString::fromLatin1(space->getGlobalSpaceID()));
        bool exists = false;
        QCOMPARE(m->getGlobalIDForSpace(id, &exists), space->getGlobalSpaceID());
        QVERIFY(exists);
        // The pointer that reports whether the Space exists may be null.
        QCOMPARE(m->getSpaceNameForSpace(id, nullptr), QStringLiteral("Known"));
        QVERIFY(m->getOriginalSpaceNameForSpace(id, text));
        QCOMPARE(text, QStringLiteral("Known"));
        QFlags<CRightMap::ERightFlag> rights(CRightMap::eMasterUser);
        QVERIFY(m->getLocalUserRights(id, rights, true));
        QCOMPARE(int(rights), 0x7FF);
        QVERIFY(m->spaceRootExists(id));
        QCOMPARE(m->getSpaceRoot(id), space->getSpaceRoot());
        QCOMPARE(m->getTrashExpiry(id), 30);
        QCOMPARE(m->getDelayedVersionsCount(id), 0);
        QCOMPARE(m->getDelayedVersionsCount(0), 0);

        // With a file name the path is a file inside the transfer folder, with an empty name it is
        // the folder itself. The folder exists afterwards in both cases, and the two directions
        // have different folders.
        const CPath in = m->getTransferPathForSpace(id, true, QStringLiteral("blob.bin"));
        QCOMPARE(in.name(), QStringLiteral("blob.bin"));
        QVERIFY(QFileInfo(in.parent().absolutePathAndName()).isDir());
        const CPath out = m->getTransferPathForSpace(id, false, QString());
        QVERIFY(QFileInfo(out.absolutePathAndName()).isDir());
        QVERIFY(out != in.parent());

        const QSharedPointer<CGuiEventManager> events = m->getGuiEventManager(id);
        QVERIFY(events);
        QCOMPARE(events, space->getGuiEventManager());
        // The end of a download reaches the Space's queue: the event parked
        // for that resource is queued again, one parked for another stays.
        QList<CGuiEvent> action {CGuiEvent(id, EventTestUtil::guiEvent(CEventType::ET_CreateDirectory, "SMGROUP", 1)),
            CGuiEvent(id, EventTestUtil::guiEvent(CEventType::ET_CreateDirectory, "SMGROUP", 2))};
        QCOMPARE(events->add(action).size(), 2);
        // Taking both events and parking each for its own resource empties the queue. This is the
        // starting point for the check that the end of a download wakes only the event waiting for
        // that resource.
        CEvent first = events->getNext();
        CEvent second = events->getNext();
        QVERIFY(events->waitForDownload(first, "resource-1", 1));
        QVERIFY(events->waitForDownload(second, "resource-2", 1));
        QVERIFY(!events->hasNext(CGuiEventManager::PS_Queued));
        m->guiEventDownloadComplete(id, "resource-1", true);
        QVERIFY(events->hasNext(CGuiEventManager::PS_Queued));
        // The event that came back is the one with ID 1; the one with ID 2 still waits for its own
        // resource until the next call.
        QCOMPARE(events->getNext().m_Header.getEventID(), 1u);
        QVERIFY(events->hasNext(CGuiEventManager::PS_WaitingForDownload));
        m->guiEventDownloadComplete(id, "resource-2", true);
        QVERIFY(!events->hasNext(CGuiEventManager::PS_WaitingForDownload));
        CRecordingTransferManager::installed()->clearDownloadRequestsForTesting();

        QVERIFY(m->setTransferChanged(false, id));
        // The change must reach the database as well as the object in memory, so the row is
        // checked first and the getter after it.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_space"), QStringLiteral("ID = %1 AND TransferEnabled = 0").arg(id)), 1);
        QVERIFY(m->getTransferEnabledForSpace(id, enabled));
        QVERIFY(!enabled);
        QVERIFY(m->setTransferChanged(true, id));
        QVERIFY(space->getTransferEnabled(false));

        // The flag is not set before the call. ID 0 names no single Space, yet the call sets the
        // flag of this one too.
        QVERIFY(!space->forceLocalChanges());
        m->commitLocalChanges(0, false);
        QVERIFY(space->forceLocalChanges());
    }

    void backupFileFollowsTheSetting()
    {
        // The count is compared with its value at the start, as it need not be zero. With the
        // setting off it stays the same; with it on, one call adds exactly one.
        const int before = CBackup::getBackupSpacesAndServersCount();
        QVERIFY(CKernel::sSettings()->initSetting(CSetting::PERFORM_BACKUP, true, QStringLiteral("false"), false, false));
        manager()->writeBackupFile();
        QCOMPARE(CBackup::getBackupSpacesAndServersCount(), before);
        QVERIFY(CKernel::sSettings()->initSetting(CSetting::PERFORM_BACKUP, true, QStringLiteral("true"), false, false));
        manager()->writeBackupFile();
        QCOMPARE(CBackup::getBackupSpacesAndServersCount(), before + 1);
    }

    void signalsArriveOnceOnTheHub_data()
    {
        QTest::addColumn<QString>("signal");
        // The texts are signal names, and the test picks the signal to emit by them; a new row
        // needs its own branch there, since the last branch takes whatever is left.
        QTest::newRow("deleted") << "doSpaceDeleted";
        QTest::newRow("not found") << "doSpacesNotFound";
        QTest::newRow("initialized") << "doSpaceManagerInitialized";
        QTest::newRow("host info") << "hostInfoChanged";
        QTest::newRow("fuse") << "fuseNotAvailable";
    }

    void signalsArriveOnceOnTheHub()
    {
        QFETCH(QString, signal);
        CSwitchBoard *hub = CSwitchBoard::instance();
        CSpaceManager *m = manager();
        // The spy has to listen to the hub before the manager emits, or the signal would go
        // unrecorded.
        std::unique_ptr<QSignalSpy> spy;
        if (signal == QLatin1String("doSpaceDeleted")) {
            spy.reset(new QSignalSpy(hub, &CSwitchBoard::doSpaceDeleted));
            emit m->doSpaceDeleted(31);
        } else if (signal == QLatin1String("doSpacesNotFound")) {
            spy.reset(new QSignalSpy(hub, &CSwitchBoard::doSpacesNotFound));
            emit m->doSpacesNotFound();
        } else if (signal == QLatin1String("doSpaceManagerInitialized")) {
            spy.reset(new QSignalSpy(hub, &CSwitchBoard::doSpaceManagerInitialized));
            emit m->doSpaceManagerInitialized();
        } else if (signal == QLatin1String("hostInfoChanged")) {
            spy.reset(new QSignalSpy(hub, &CSwitchBoard::hostInfoChanged));
            emit m->hostInfoChanged();
        } else {
            spy.reset(new QSignalSpy(hub, &CSwitchBoard::fuseNotAvailable));
            emit m->fuseNotAvailable();
        }
        // Queued: nothing before the event loop runs.
        QCOMPARE(spy->count(), 0);
        // Runs the event loop until the signal arrives. The extra round of events afterwards gives
        // a second delivery the chance to show up, so that the count of 1 really means once.
        QVERIFY(spy->wait(60000));
        QCoreApplication::processEvents();
        QCOMPARE(spy->count(), 1);
        // Only this signal has its argument checked: the 31 has to come through the hub unchanged.
        if (signal == QLatin1String("doSpaceDeleted"))
            QCOMPARE(spy->first().first().toUInt(), 31u);
    }
};

// The moc output is included after this line because the Q_OBJECT class is declared in this source
// file and not in a header.
KM_TEST_MAIN(TestSpaceManager)
#include "tst_spacemanager.moc"

/*
 * Feeds hand-built events to CSynchronizer::process() and checks its return value, the m_Status it
 * leaves and often whether a handler ran at all. init() builds a fresh Space on a fake clock and
 * its own task manager before each test, and addPeer() adds further senders to that Space. Several
 * tests install a CScopedStatusHook, which runs where the real handler would and sets the status
 * itself, so a counter shows whether the checks ahead of it let the event through. A refused event
 * counts as consumed: process() returns true with status Skip and the hook stays silent. A status
 * of Error makes process() return false instead.
 */
#include <QtTest>

#include <memory>

#include "core/NetworkState.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "db/DBQuery.h"
#include "events/Event.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "sync/Synchronizer.h"
#include "support/TestMain.h"

namespace {

// Fills in what the tests share and leaves the type's own attributes to the caller. The origin
// EO_Log matters: senderChecked_data() expects an unknown sender to be refused with it but
// accepted with EO_Internal or EO_Gui, so tests of other origins overwrite it afterwards.
CEvent dispatchLogEvent(CEventType::EventType type, const QByteArray &sender)
{
    CEvent event(type);
    event.setUserGlobalID(sender);
    event.setUserName(QStringLiteral("peer"));
    // A fixed time in UTC keeps the event the same on every run and in every time zone.
    event.setEventTimeStamp(QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC));
    event.m_Header.setEventOrigin(CEventType::EO_Log);
    return event;
}

} // namespace

// Qt Test runs all test functions on one object, so members keep their values from test to test
// unless init() or cleanup() resets them. The owning pointers are declared in the order init()
// fills them, so even plain destruction releases the Space before the fixture, and the fixture
// before the task manager and the clock.
class TestDispatch : public QObject
{
    Q_OBJECT

    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    // The sync state belongs to a shared instance that outlives a single test, so init() saves it
    // here before overwriting it and cleanup() puts it back.
    CNetworkState::ESyncState m_PreviousSyncState = CNetworkState::SS_On;

    // Without an owner the Space is created with no local member, the case for which
    // senderChecked() expects even an unknown sender to be accepted. A null result from the
    // fixture is passed on, so callers check the pointer before using it.
    QSharedPointer<CSpace> addSpace(bool withOwner)
    {
        CSpaceFixture::SpaceOptions options;
        options.name = withOwner ? QStringLiteral("Dispatch") : QStringLiteral("Ownerless");
        options.localMember = withOwner;
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        if (space)
            space->setEnabled(true);
        return space;
    }

    // Adds a member with one device to m_Space and returns that device's global ID, which an event
    // carries as its sender. If the fixture hands back no device, value(0) yields an empty string
    // instead of failing, so callers check for an empty result.
    QByteArray addPeer(CSpaceUser::UStatus status, quint32 rights)
    {
        CSpaceFixture::MemberOptions options;
        // The counter is read before it is raised, so the first peer is "peer0" and the next
        // "peer1".
        options.userName = QStringLiteral("peer%1").arg(m_PeerCount++);
        options.status = status;
        options.rights = rights;
        options.devices << CSpaceFixture::DeviceOptions();
        const CSpaceFixture::Member member = m_Fixture->addMember(m_Space->getSpaceID(), options);
        return member.deviceGlobalIDs.value(0).toLatin1();
    }

    // init() leaves this alone, so peers added in later tests and data rows get new names too.
    int m_PeerCount = 0;

private slots:
    // Runs before every test function and again before every data row. The clock and the task
    // manager are in place before the fixture and the Space are created, and the sync state is
    // read before it is set to SS_On.
    void init()
    {
        m_Clock.reset(new CFakeClock);
        m_Tasks.reset(new CScopedTaskManager(true));
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_PreviousSyncState = CNetworkState::instance()->getSyncState();
        CNetworkState::instance()->setSyncState(CNetworkState::SS_On);
        m_Space = addSpace(true);
        QVERIFY(m_Space);
    }

    void cleanup()
    {
        // Releases in the reverse order of init(): the Space handle goes before the fixture that
        // created it, and the task manager and clock go last.
        m_Space.reset();
        m_Fixture.reset();
        m_Tasks.reset();
        m_Clock.reset();
        CNetworkState::instance()->setSyncState(m_PreviousSyncState);
    }

    void typesWithoutHandlerEndInError_data()
    {
        // The event type travels as int, so the enum needs no registration as a Qt meta type; the
        // test casts it back.
        QTest::addColumn<int>("type");
        QTest::newRow("set version data") << int(CEventType::ET_SetVersionData);
        QTest::newRow("create snapshot") << int(CEventType::ET_CreateSnapshot);
        QTest::newRow("delete snapshot") << int(CEventType::ET_DeleteSnapshot);
        QTest::newRow("task synchronization") << int(CEventType::ET_TaskSynchronization);
    }

    // The sender is the Space's own device, which passes the sender check, so the failure can only
    // come from the dispatch itself. process() must return false with status Error and also log an
    // assertion whose condition text is "false".
    void typesWithoutHandlerEndInError()
    {
        QFETCH(int, type);
        CSynchronizer synchronizer(m_Space.data(), nullptr);
        CEvent ev = dispatchLogEvent(CEventType::EventType(type), m_Space->getLocalDeviceGlobalID().toLatin1());
        CLogCapture log;
        QVERIFY(!synchronizer.process(ev));
        QCOMPARE(synchronizer.m_Status, CFSDBOperations::Error);
        QVERIFY(log.assertConditions().contains(QStringLiteral("false")));
    }

    void bothVersionTypesReachOneHandler()
    {
        // The hook stands in for the one handler of both types and records
        // what reached it.
        QList<int> seen;
        // The lambda holds a reference to seen, which is declared before the hook and so outlives
        // it. The status is passed by reference, and the value written here decides what process()
        // returns.
        CSynchronizer::CScopedStatusHook hook([&seen](CSynchronizer &s, CFSDBOperations::Status &status) {
            seen << int(s.m_Event.getEventType());
            status = CFSDBOperations::Success;
            return true;
        });
        CSynchronizer synchronizer(m_Space.data(), nullptr);
        const QByteArray own = m_Space->getLocalDeviceGlobalID().toLatin1();
        CEvent created = dispatchLogEvent(CEventType::ET_CreateFileVersion, own);
        CEvent added = dispatchLogEvent(CEventType::ET_NewFileVersion, own);
        QVERIFY(synchronizer.process(created));
        QVERIFY(synchronizer.process(added));
        // One synchronizer handles both events in turn, so the list must hold the two types
        // unchanged and in the order they were processed.
        QCOMPARE(seen, QList<int>() << int(CEventType::ET_CreateFileVersion) << int(CEventType::ET_NewFileVersion));
        // Without the hook both end in the same not-yet-built handler.
    }

    // No hook is installed, so the event takes its real route. The sender is the same unknown
    // device that gets a move event skipped in senderChecked(), yet here the status must be
    // Success: this type is passed on rather than refused for its sender.
    void memberEventsGoToTheUserManager()
    {
        CSynchronizer synchronizer(m_Space.data(), nullptr);
        // Set-user-data without a user: the user manager's own assertion
        // shows that it received the event; it consumes it.
        CEvent ev = dispatchLogEvent(CEventType::ET_SetUserData, "UNKNOWN-DEVICE-0001");
        CLogCapture log;
        QVERIFY(synchronizer.process(ev));
        QCOMPARE(synchronizer.m_Status, CFSDBOperations::Success);
        QVERIFY(log.assertConditions().contains(QStringLiteral("(!reg_user_name.isEmpty() || !reg_email.isEmpty())")));
        // Consuming the event must not create a device row for the unknown sender, so the count
        // stays at 0.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_device"), QStringLiteral("DeviceGlobalID = 'UNKNOWN-DEVICE-0001'")), 0);
    }

    // The member's device cannot be marked as gone: the user manager says
    // no, and the event ends in an error so that its row is kept.
    void refusedMemberEventEndsInError()
    {
        // The peer is active and 0x7FF contains all three rights named in senderChecked_data(),
        // 0x400, 0x080 and 0x040. A missing right therefore cannot be what stops the event.
        const QByteArray peer = addPeer(CSpaceUser::U_ACTIVE, 0x7FF);
        QVERIFY(!peer.isEmpty());
        CEvent ev = dispatchLogEvent(CEventType::ET_LeaveSpace, peer);
        ev.m_LeaveSpaceEvent.setLeaveSpaceTime(QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC));
        // From here on an UPDATE that touches a row of tbl_device aborts, so writing the member's
        // departure fails in the database. The trigger is created after addPeer(), which keeps it
        // out of the way while the peer is set up.
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("CREATE TRIGGER dispatchRefuse BEFORE UPDATE ON tbl_device "
                                                 "BEGIN SELECT RAISE(ABORT, 'refused'); END"))
                    .execute());
        CSynchronizer synchronizer(m_Space.data(), nullptr);
        QVERIFY(!synchronizer.process(ev));
        QCOMPARE(synchronizer.m_Status, CFSDBOperations::Error);
    }

    // Processes two events with one synchronizer, the first ending in Error and the second in
    // Success. This shows that no status carries over between events, that each event gets its own
    // group ID, and that a change the handler makes to s.m_Event arrives in the caller's event.
    void handlerChangesReachCallerAndGroupsAreFresh()
    {
        QList<QByteArray> groups;
        QList<CFSDBOperations::Status> startStatuses;
        CSynchronizer::CScopedStatusHook hook([&](CSynchronizer &s, CFSDBOperations::Status &status) {
            startStatuses << s.m_Status;
            groups << s.getEventGroupGlobalID();
            s.m_Event.m_MoveFileEvent.setNewName(QStringLiteral("resolved.txt"));
            // The group ID was appended just above, so the size is 1 during the first call and 2
            // during the second: first Error, then Success.
            status = groups.size() == 1 ? CFSDBOperations::Error : CFSDBOperations::Success;
            return true;
        });
        CSynchronizer synchronizer(m_Space.data(), nullptr);
        const QByteArray own = m_Space->getLocalDeviceGlobalID().toLatin1();
        CEvent first = dispatchLogEvent(CEventType::ET_MoveFile, own);
        CEvent second = dispatchLogEvent(CEventType::ET_MoveFile, own);
        QVERIFY(!synchronizer.process(first));
        QVERIFY(synchronizer.process(second));
        QCOMPARE(second.m_MoveFileEvent.getNewName(), QStringLiteral("resolved.txt"));
        QCOMPARE(groups.size(), 2);
        QVERIFY(!groups.at(0).isEmpty());
        QVERIFY(groups.at(0) != groups.at(1));
        // The second Success is the telling one. The first event ended in Error, so the status
        // must have been reset before the second handler started.
        QCOMPARE(startStatuses, QList<CFSDBOperations::Status>() << CFSDBOperations::Success << CFSDBOperations::Success);
    }

    // Disabling the Space makes the synchronizer stop being runnable. Once m_FileSystemChanged is
    // set it must be runnable again although the Space is still disabled, so work that has already
    // touched the file system can run to its end.
    void mustFinishKeepsRunnable()
    {
        CSynchronizer synchronizer(m_Space.data(), nullptr);
        m_Space->setEnabled(false);
        QVERIFY(!synchronizer.isRunnable());
        synchronizer.m_FileSystemChanged = true;
        QVERIFY(synchronizer.isRunnable());
    }

    // The status and rights columns take effect only for sender 1, because only that case creates
    // a peer. The unpublishOrDelete column is read only for publish and inbox events.
    void senderChecked_data()
    {
        QTest::addColumn<int>("sender"); // 0 unknown, 1 member, 2 own device, 3 ownerless Space
        QTest::addColumn<int>("status");
        QTest::addColumn<quint32>("rights");
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("unpublishOrDelete");
        QTest::addColumn<int>("origin");
        QTest::addColumn<bool>("refused");

        const int log = int(CEventType::EO_Log);
        const int active = int(CSpaceUser::U_ACTIVE);
        // Each right is a single bit, so they can be combined: change | deleteFinally is 0x480,
        // which still lacks publish, 0x040.
        const quint32 change = 0x400;
        const quint32 deleteFinally = 0x080;
        const quint32 publish = 0x040;
        QTest::newRow("unknown device") << 0 << active << 0u << int(CEventType::ET_MoveFile) << false << log << true;
        // Rights do not make up for the wrong status: invited and kicked members hold the full
        // 0x7FF and are refused all the same.
        QTest::newRow("member invited") << 1 << int(CSpaceUser::U_INVITED) << 0x7FFu << int(CEventType::ET_MoveFile) << false << log << true;
        QTest::newRow("member kicked") << 1 << int(CSpaceUser::U_KICKED) << 0x7FFu << int(CEventType::ET_MoveFile) << false << log << true;
        QTest::newRow("move without change") << 1 << active << deleteFinally << int(CEventType::ET_MoveFile) << false << log << true;
        QTest::newRow("move with change") << 1 << active << change << int(CEventType::ET_MoveFile) << false << log << false;
        QTest::newRow("folder without change") << 1 << active << publish << int(CEventType::ET_CreateDirectory) << false << log << true;
        // Deletions go by the delete-finally right: 0x080 without change is enough for a version
        // or a folder, while a folder deletion with change alone, 0x400, is refused.
        QTest::newRow("version delete by delete-finally") << 1 << active << deleteFinally << int(CEventType::ET_DeleteFileVersion) << false << log << false;
        QTest::newRow("version delete without rights") << 1 << active << publish << int(CEventType::ET_DeleteFileVersion) << false << log << true;
        QTest::newRow("folder delete by change only") << 1 << active << change << int(CEventType::ET_DeleteDirectory) << false << log << true;
        QTest::newRow("folder delete by delete-finally") << 1 << active << deleteFinally << int(CEventType::ET_DeleteDirectory) << false << log << false;
        // For one event type the needed right depends on the content. Publishing needs 0x040, so
        // 0x480 is refused, whereas unpublishing passes with 0x080 alone. Inbox data works alike:
        // a change needs 0x400, a deletion passes with 0x080.
        QTest::newRow("publish without publish") << 1 << active << (change | deleteFinally) << int(CEventType::ET_SetPublishData) << false << log << true;
        QTest::newRow("publish with publish") << 1 << active << publish << int(CEventType::ET_SetPublishData) << false << log << false;
        QTest::newRow("unpublish by delete-finally") << 1 << active << deleteFinally << int(CEventType::ET_SetPublishData) << true << log << false;
        QTest::newRow("unpublish without rights") << 1 << active << change << int(CEventType::ET_SetPublishData) << true << log << true;
        QTest::newRow("inbox change without change") << 1 << active << deleteFinally << int(CEventType::ET_SetInboxData) << false << log << true;
        QTest::newRow("inbox delete by delete-finally") << 1 << active << deleteFinally << int(CEventType::ET_SetInboxData) << true << log << false;
        QTest::newRow("comment without change") << 1 << active << publish << int(CEventType::ET_SetCommentData) << false << log << true;
        QTest::newRow("life cycle without change") << 1 << active << publish << int(CEventType::ET_SetFileLifeCycleData) << false << log << true;
        // 0x001 holds none of the three rights above and is still accepted, so this type depends
        // on the member's status alone, as the kicked member in the next row shows.
        QTest::newRow("web access by any active member") << 1 << active << 0x001u << int(CEventType::ET_SetWebAccess) << false << log << false;
        QTest::newRow("web access by kicked member") << 1 << int(CSpaceUser::U_KICKED) << 0x7FFu << int(CEventType::ET_SetWebAccess) << false << log << true;
        // The last four rows are cases where sender rights do not count: the Space's own device,
        // the two origins other than the log, and a Space without a local member.
        QTest::newRow("own read-back") << 2 << active << 0u << int(CEventType::ET_MoveFile) << false << log << false;
        QTest::newRow("internal event") << 0 << active << 0u << int(CEventType::ET_MoveFile) << false << int(CEventType::EO_Internal) << false;
        QTest::newRow("gui event") << 0 << active << 0u << int(CEventType::ET_MoveFile) << false << int(CEventType::EO_Gui) << false;
        QTest::newRow("space without owner") << 3 << active << 0u << int(CEventType::ET_MoveFile) << false << log << false;
    }

    void senderChecked()
    {
        QFETCH(int, sender);
        QFETCH(int, status);
        QFETCH(quint32, rights);
        QFETCH(int, type);
        QFETCH(bool, unpublishOrDelete);
        QFETCH(int, origin);
        QFETCH(bool, refused);

        QSharedPointer<CSpace> space = m_Space;
        // Used as it stands for sender 0 and also for sender 3, where the Space changes and the
        // sender stays unknown.
        QByteArray device = "UNKNOWN-DEVICE-0001";
        if (sender == 1)
            device = addPeer(CSpaceUser::UStatus(status), rights);
        else if (sender == 2)
            device = m_Space->getLocalDeviceGlobalID().toLatin1();
        else if (sender == 3)
            space = addSpace(false);
        QVERIFY(space);
        QVERIFY(!device.isEmpty());

        CEvent ev = dispatchLogEvent(CEventType::EventType(type), device);
        ev.m_Header.setEventOrigin(CEventType::EventOrigin(origin));
        // The two flags are set as opposites, so an event is either a publication or its
        // withdrawal: true in the table gives unpublished true and published false.
        if (type == CEventType::ET_SetPublishData) {
            ev.m_SetPublishDataEvent.setUnPublished(unpublishOrDelete);
            ev.m_SetPublishDataEvent.setPublished(!unpublishOrDelete);
        }
        if (type == CEventType::ET_SetInboxData)
            ev.m_SetInboxDataEvent.setDeleted(unpublishOrDelete);

        int handled = 0;
        CSynchronizer::CScopedStatusHook hook([&handled](CSynchronizer &, CFSDBOperations::Status &result) {
            ++handled;
            result = CFSDBOperations::Success;
            return true;
        });
        // Counted after addPeer(), so the peer's own device is already included and a difference
        // at the end can only come from process().
        const int devices = CDBFixture::count(QStringLiteral("tbl_device"));
        CSynchronizer synchronizer(space.data(), nullptr);
        CLogCapture log;
        // Expected to be true for refused events as well, since a refusal consumes the event. The
        // handler count and the status tell the two outcomes apart.
        QVERIFY(synchronizer.process(ev));
        QCOMPARE(handled, refused ? 0 : 1);
        QCOMPARE(synchronizer.m_Status, refused ? CFSDBOperations::Skip : CFSDBOperations::Success);
        const QList<CLogCapture::Entry> warnings = log.withTag(QStringLiteral("[Warning]"));
        // Both texts have to appear in the same warning, so a refusal that does not name the
        // sending device fails the test. For an accepted event no such warning may exist.
        bool named = false;
        for (const CLogCapture::Entry &entry : warnings)
            named = named || (entry.text.contains(QStringLiteral("Event refused")) && entry.text.contains(QString::fromLatin1(device)));
        QCOMPARE(named, refused);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_device")), devices);
    }

    // Each row replaces one attribute of an otherwise valid event with the given value. The key -1
    // selects the root form instead, in which case the value is ignored.
    void namesAndPathsChecked_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("recursive");
        QTest::addColumn<bool>("refused");
        const int name = int(CEventAttributeBase::AK_FileName);
        const int path = int(CEventAttributeBase::AK_FilePath);
        const int move = int(CEventType::ET_MoveFile);
        QTest::newRow("name ..") << move << name << QStringLiteral("..") << false << true;
        QTest::newRow("name .") << move << name << QStringLiteral(".") << false << true;
        QTest::newRow("name a/b") << move << name << QStringLiteral("a/b") << false << true;
        QTest::newRow("name empty") << move << name << QString() << false << true;
        // The NUL is added as a QChar, which gives a string of three characters with the NUL in
        // the middle.
        QTest::newRow("name NUL") << move << name << QStringLiteral("a") + QChar(0) + QStringLiteral("b") << false << true;
        QTest::newRow("new name ..") << move << int(CEventAttributeBase::AK_FileNewName) << QStringLiteral("..") << false << true;
        // An empty new name or new path means that this part stays as it is, so it passes, while
        // an empty AK_FileName is refused above.
        QTest::newRow("new name empty (unchanged)") << move << int(CEventAttributeBase::AK_FileNewName) << QString() << false << false;
        QTest::newRow("new path empty (unchanged)") << move << int(CEventAttributeBase::AK_FileNewPath) << QString() << false << false;
        QTest::newRow("plain name") << move << name << QStringLiteral("a b.txt") << false << false;
        // This path would resolve to "/b/", still below the root, and is refused nevertheless: a
        // ".." component is enough, wherever the path ends up.
        QTest::newRow("path climbing") << move << path << QStringLiteral("/a/../b/") << false << true;
        QTest::newRow("path relative") << move << path << QStringLiteral("a/b/") << false << true;
        QTest::newRow("path empty component") << move << path << QStringLiteral("/a//b/") << false << true;
        QTest::newRow("path NUL") << move << path << QStringLiteral("/a") + QChar(0) + QStringLiteral("/") << false << true;
        QTest::newRow("new path climbing") << move << int(CEventAttributeBase::AK_FileNewPath) << QStringLiteral("/../") << false << true;
        QTest::newRow("delete path climbing") << move << int(CEventAttributeBase::AK_FileDeletePath) << QStringLiteral("/x/../../") << false << true;
        QTest::newRow("inbox path climbing") << int(CEventType::ET_SetInboxData) << int(CEventAttributeBase::AK_InboxPath) << QStringLiteral("/../in/") << false << true;
        QTest::newRow("plain path") << move << path << QStringLiteral("/a/b/") << false << false;
        QTest::newRow("root path") << move << path << QStringLiteral("/") << false << false;
        // The root form passes only when both conditions hold, a folder deletion and the recursive
        // flag. The first two rows each lack one of them.
        QTest::newRow("root form outside folder deletion") << move << -1 << QString() << true << true;
        QTest::newRow("root form of a single folder deletion") << int(CEventType::ET_DeleteDirectory) << -1 << QString() << false << true;
        QTest::newRow("root form of emptying the trash") << int(CEventType::ET_DeleteDirectory) << -1 << QString() << true << false;
    }

    void namesAndPathsChecked()
    {
        QFETCH(int, type);
        QFETCH(int, key);
        QFETCH(QString, value);
        QFETCH(bool, recursive);
        QFETCH(bool, refused);
        CEvent ev = dispatchLogEvent(CEventType::EventType(type), m_Space->getLocalDeviceGlobalID().toLatin1());
        if (key < 0) {
            // The root form: an empty path with the name "/".
            ev.setValue(CEventAttributeBase::AK_FilePath, QString(QLatin1String("")));
            ev.setValue(CEventAttributeBase::AK_FileName, QStringLiteral("/"));
        } else {
            // The valid path and name are set first and the tested attribute last. In the other
            // order the defaults would overwrite the rows that test AK_FilePath or AK_FileName.
            ev.setValue(CEventAttributeBase::AK_FilePath, QStringLiteral("/docs/"));
            ev.setValue(CEventAttributeBase::AK_FileName, QStringLiteral("a.txt"));
            // A null string from the table becomes an empty one that is not null, so the attribute
            // is explicitly set to empty text.
            ev.setValue(CEventAttributeBase::EventAttributeKey(key), value.isNull() ? QString(QLatin1String("")) : value);
        }
        ev.setValue(CEventAttributeBase::AK_IsRecursive, recursive);
        int handled = 0;
        CSynchronizer::CScopedStatusHook hook([&handled](CSynchronizer &, CFSDBOperations::Status &result) {
            ++handled;
            result = CFSDBOperations::Success;
            return true;
        });
        CSynchronizer synchronizer(m_Space.data(), nullptr);
        CLogCapture log;
        QVERIFY(synchronizer.process(ev));
        QCOMPARE(handled, refused ? 0 : 1);
        QCOMPARE(synchronizer.m_Status, refused ? CFSDBOperations::Skip : CFSDBOperations::Success);
        QCOMPARE(log.contains(QStringLiteral("Event refused")), refused);
    }

    void importAndExportOnlyFromThisDevice_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("origin");
        QTest::addColumn<bool>("refused");
        // Two types times four origins give eight rows. The log and internal origins are refused
        // for both types, the gui and api origins accepted.
        for (const int type : {int(CEventType::ET_ImportFileVersion), int(CEventType::ET_ExportFileVersion)}) {
            const QByteArray name = CEventType::eventTypeToString(CEventType::EventType(type)).toLatin1();
            QTest::newRow((name + " log").constData()) << type << int(CEventType::EO_Log) << true;
            QTest::newRow((name + " internal").constData()) << type << int(CEventType::EO_Internal) << true;
            QTest::newRow((name + " gui").constData()) << type << int(CEventType::EO_Gui) << false;
            QTest::newRow((name + " api").constData()) << type << int(CEventType::EO_Api) << false;
        }
    }

    void importAndExportOnlyFromThisDevice()
    {
        QFETCH(int, type);
        QFETCH(int, origin);
        QFETCH(bool, refused);
        // The sender is the Space's own device, which lets a move event from the log through in
        // senderChecked(). A refusal here therefore comes from the origin and not from the sender.
        CEvent ev = dispatchLogEvent(CEventType::EventType(type), m_Space->getLocalDeviceGlobalID().toLatin1());
        ev.m_Header.setEventOrigin(CEventType::EventOrigin(origin));
        int handled = 0;
        CSynchronizer::CScopedStatusHook hook([&handled](CSynchronizer &, CFSDBOperations::Status &result) {
            ++handled;
            result = CFSDBOperations::Success;
            return true;
        });
        CSynchronizer synchronizer(m_Space.data(), nullptr);
        QVERIFY(synchronizer.process(ev));
        QCOMPARE(handled, refused ? 0 : 1);
        QCOMPARE(synchronizer.m_Status, refused ? CFSDBOperations::Skip : CFSDBOperations::Success);
    }
};

KM_TEST_MAIN(TestDispatch)
#include "tst_dispatch.moc"

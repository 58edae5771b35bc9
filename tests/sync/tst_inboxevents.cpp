#include <QtTest>

#include <memory>

#include "RegServerCom/InvitationMessage.h"
#include "RegServerCom/RegServer.h"
#include "core/Space.h"
#include "core/SpacePrivate.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBInbox.h"
#include "db/DBLogType.h"
#include "db/DBQuery.h"
#include "events/Event.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "sync/Synchronizer.h"
#include "sync/SynchronizerTask.h"
#include "support/TestMain.h"

namespace {

// 2030-11-20 09:00 UTC.
const qint64 s_InboxEventsNow = 1921222800000;
const qint64 s_InboxEventsHourMs = 3600000;

// The synchronizer task of the Space, run on the test's thread.
class CInboxEventsTask : public CSynchronizerTask
{
public:
    using CSynchronizerTask::CSynchronizerTask;

    void performHere()
    {
        prepareTask();
        const QSharedPointer<CTaskReference> reference = enterPerform();
        performTask();
        exitPerform();
    }
};

CDBInbox inboxEventsInbox(const QByteArray &globalID)
{
    bool ok = false;
    return CDBInbox::getEntryByGlobalID(globalID, &ok);
}

// The visible, untrashed folders at the path.
int inboxEventsFolders(quint32 spaceID, const QString &path, const QString &name)
{
    bool ok = false;
    return CDBFile::getEntries(spaceID, path, name, CDBFileFlag::VisibleDirectoriesNotTrashed, &ok).size();
}

int inboxEventsEntries(CDBLogType::LogType type)
{
    return CDBFixture::count(QStringLiteral("tbl_log"), QStringLiteral("Type = %1").arg(int(type)));
}

QList<QSharedPointer<CInvitationMessage>> inboxEventsInvitations()
{
    QList<QSharedPointer<CInvitationMessage>> invitations;
    CRegServer *regServer = CKernel::sRegServer();
    if (!regServer)
        return invitations;
    for (const QSharedPointer<CRegServerMessage> &message : regServer->queuedMessagesForTesting()) {
        if (const QSharedPointer<CInvitationMessage> invitation = message.dynamicCast<CInvitationMessage>())
            invitations << invitation;
    }
    return invitations;
}

} // namespace

class TestInboxEvents : public QObject
{
    Q_OBJECT

    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    std::unique_ptr<CProbeSpaceTask> m_Task;
    std::unique_ptr<CSynchronizer> m_Synchronizer;
    CSpaceFixture::Member m_Me;
    CSpaceFixture::Member m_Bob;
    QList<CDBInbox> m_Signalled;

    quint32 spaceID() const { return m_Space->getSpaceID(); }

    void useSpace(const CSpaceFixture::SpaceOptions &options)
    {
        m_Synchronizer.reset();
        m_Task.reset();
        m_Space = m_Fixture->addSpace(options);
        QVERIFY(m_Space);
        m_Space->setEnabled(true);
        m_Me = m_Fixture->localMember(spaceID());
        CSpaceFixture::MemberOptions bob;
        bob.userName = QStringLiteral("bob");
        bob.rights = 0x7FF;
        bob.devices << CSpaceFixture::DeviceOptions();
        m_Bob = m_Fixture->addMember(spaceID(), bob);
        m_Task.reset(new CProbeSpaceTask(CTask::TaskSynchronizer, spaceID(), QStringLiteral("CSyncProbe")));
        m_Task->setRunnable(true);
        m_Synchronizer.reset(new CSynchronizer(m_Space.data(), m_Task.get()));
        m_Signalled.clear();
        connect(m_Synchronizer.get(), &CFSDBOperations::inboxEntryChanged, this,
            [this](CDBInbox inbox, CDBFile) { m_Signalled << inbox; }, Qt::DirectConnection);
    }

    // The inbox user as a member of the Space with the status.
    void addInboxUser(CSpaceUser::UStatus status)
    {
        CSpaceFixture::MemberOptions inbox;
        inbox.userName = QStringLiteral("inbox");
        inbox.email = QStringLiteral("inbox@example.invalid");
        inbox.regServerName = QStringLiteral("reg.example.invalid");
        inbox.status = status;
        inbox.rights = 1345;
        inbox.devices << CSpaceFixture::DeviceOptions();
        m_Fixture->addMember(spaceID(), inbox);
    }

    // An inbox event: read from the log and sent by Bob, or made through
    // this device's API.
    CEvent inboxEvent(const QByteArray &globalID, const QString &path, bool fromApi) const
    {
        CEvent ev(CEventType::ET_SetInboxData);
        ev.m_Header.initHeader(spaceID());
        ev.setUserGlobalID((fromApi ? m_Me : m_Bob).deviceGlobalIDs.value(0).toLatin1());
        ev.setUserName(fromApi ? m_Fixture->userName() : QStringLiteral("bob"));
        ev.setEventTimeStamp(QDateTime::fromMSecsSinceEpoch(s_InboxEventsNow - 60000, Qt::UTC));
        ev.m_Header.setEventOrigin(fromApi ? CEventType::EO_Api : CEventType::EO_Log);
        ev.m_SetInboxDataEvent.setGlobalID(globalID);
        ev.m_SetInboxDataEvent.setPath(path);
        ev.m_SetInboxDataEvent.setDesciption(QStringLiteral("Uploads"));
        return ev;
    }

    // One step of an inbox's life as an event: "<verb> <n> <origin>", the
    // verb "create", "change" or "delete" on the inbox "inbox-<n>" of
    // "/box", the origin "here" (this device's API), "back" (this device's
    // own event read back from the log) or "peer" (Bob's, from the log).
    // Creations carry their inbox's own time: 1 the oldest, 2 and 3 a
    // minute later, both at the same time; the others a minute before now.
    CEvent inboxStep(const QString &step) const
    {
        const QStringList words = step.split(QLatin1Char(' '));
        const QString verb = words.value(0);
        const int number = words.value(1).toInt();
        const QString origin = words.value(2);
        const bool mine = origin != QLatin1String("peer");
        CEvent ev(CEventType::ET_SetInboxData);
        ev.m_Header.initHeader(spaceID());
        ev.setUserGlobalID((mine ? m_Me : m_Bob).deviceGlobalIDs.value(0).toLatin1());
        ev.setUserName(mine ? m_Fixture->userName() : QStringLiteral("bob"));
        qint64 time = s_InboxEventsNow - 60000;
        if (verb == QLatin1String("create"))
            time = s_InboxEventsNow - (number == 1 ? 3 : 2) * 60000;
        ev.setEventTimeStamp(QDateTime::fromMSecsSinceEpoch(time, Qt::UTC));
        ev.m_Header.setEventOrigin(origin == QLatin1String("here") ? CEventType::EO_Api : CEventType::EO_Log);
        ev.m_SetInboxDataEvent.setGlobalID("inbox-" + QByteArray::number(number));
        ev.m_SetInboxDataEvent.setPath(QStringLiteral("/box"));
        if (verb == QLatin1String("create"))
            ev.m_SetInboxDataEvent.setDesciption(QStringLiteral("Uploads"));
        else if (verb == QLatin1String("change"))
            ev.m_SetInboxDataEvent.setDesciption(QStringLiteral("Changed"));
        else
            ev.m_SetInboxDataEvent.setDeleted(true);
        return ev;
    }

    // "live: <n...>; deleted: <n...>" of the inboxes 1 to 3 of "/box".
    static QString inboxStates()
    {
        QStringList live;
        QStringList deleted;
        for (int number = 1; number <= 3; ++number) {
            const CDBInbox inbox = inboxEventsInbox("inbox-" + QByteArray::number(number));
            if (inbox.isEmpty())
                continue;
            (inbox.isDeleted() ? deleted : live) << QString::number(number);
        }
        return QStringLiteral("live: %1; deleted: %2").arg(live.join(QLatin1Char(' ')), deleted.join(QLatin1Char(' ')));
    }

    // An inbox row as an earlier event left it.
    quint32 storeInbox(const QByteArray &globalID, const QString &path, const QDateTime &expiry = QDateTime())
    {
        CDBInbox inbox;
        inbox.setGlobalID(globalID);
        inbox.setSpaceID(spaceID());
        inbox.setPath(path);
        inbox.setCreateTime(QDateTime::fromMSecsSinceEpoch(s_InboxEventsNow - 86400000, Qt::UTC));
        inbox.setCreatorID(m_Bob.deviceIDs.value(0));
        if (expiry.isValid())
            inbox.setExpiryTime(expiry);
        if (!inbox.commitDB(CDBInbox::CommitAuto))
            return 0;
        return inbox.getID();
    }

    void setInboxUser(const QString &name)
    {
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::INBOX_USER, name));
    }

private slots:
    void init()
    {
        resetTaskGates();
        m_Clock.reset(new CFakeClock(s_InboxEventsNow));
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Inboxes");
        useSpace(options);
        CKernel::sRegServer()->clearQueuedMessagesForTesting();
    }

    void cleanup()
    {
        CKernel::sRegServer()->clearQueuedMessagesForTesting();
        CKernel::sSettings()->setSetting(CSetting::INBOX_USER, QString());
        m_Synchronizer.reset();
        m_Task.reset();
        m_Space.clear();
        m_Fixture.reset();
        m_Clock.reset();
    }

    void deletingAnUnknownInboxSkips()
    {
        CEvent ev = inboxEvent("inbox-unknown", QStringLiteral("/box"), false);
        ev.m_SetInboxDataEvent.setDeleted(true);
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Skip);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_inbox")), 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 0);
    }

    // One active inbox per folder: the newer replaces the older.
    void aNewInboxReplacesTheActiveOne()
    {
        // The folder is there, as the inbox user's device made it.
        CSpaceTreeBuilder tree(m_Fixture->db(), spaceID(), m_Space->getSpaceRoot());
        QVERIFY(tree.folder(QStringLiteral("/box")));
        const quint32 older = storeInbox("inbox-older", QStringLiteral("/box"));
        QVERIFY(older);
        CEvent ev = inboxEvent("inbox-newer", QStringLiteral("/box"), false);
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        const CDBInbox previous = inboxEventsInbox("inbox-older");
        QVERIFY(previous.isDeleted());
        QCOMPARE(previous.getDeleterID(), m_Bob.deviceIDs.value(0));
        const CDBInbox current = inboxEventsInbox("inbox-newer");
        QVERIFY(current.isValid(true));
        QVERIFY(!current.isDeleted());
        QCOMPARE(current.getPath(), QStringLiteral("/box"));
        QCOMPARE(current.getDescription(), QStringLiteral("Uploads"));
        QCOMPARE(inboxEventsEntries(CDBLogType::LT_InboxDeleted), 1);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_logmeta"),
                     QStringLiteral("Type = %1 AND Value = %2").arg(int(CDBLogMetaType::LMT_InboxID)).arg(older)),
            1);
        QCOMPARE(inboxEventsEntries(CDBLogType::LT_InboxCreated), 1);
        // The replaced inbox is signalled first, deleted, then the new one.
        QCOMPARE(m_Signalled.size(), 2);
        QCOMPARE(m_Signalled.at(0).getGlobalID(), QByteArray("inbox-older"));
        QVERIFY(m_Signalled.at(0).isDeleted());
        QCOMPARE(m_Signalled.at(1).getGlobalID(), QByteArray("inbox-newer"));
    }

    // The members of a Space receive the creations, changes and deletions
    // of a folder's inboxes in different orders: their own events first,
    // read back later, the others' events as the log brings them. Each
    // ends with the same inbox live: the newest creation (by its time, then
    // its global ID). Only a creation replaces; a change to an inbox that
    // is deleted or replaced already changes nothing, the read-back of one's
    // own change included.
    void aFolderKeepsItsNewestInboxInAnyOrder_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("states");
        // "<older>><newer>": the older inbox was replaced by the newer one,
        // by its creator at its creation time.
        QTest::addColumn<QString>("replacement");
        QTest::addColumn<int>("deletedEntries");

        // The owner changes inbox 1, then makes inbox 2 on the folder; the
        // read-back of the change to 1 comes after 2 was made.
        QTest::newRow("read-back of a change to the replaced inbox")
            << QStringList {"create 1 peer", "change 1 here", "create 2 here", "change 1 back", "create 2 back"}
            << "live: 2; deleted: 1" << "1>2" << 1;
        // ... and the inbox user's agent, which gets all of it from the log.
        QTest::newRow("the same from the log")
            << QStringList {"create 1 peer", "change 1 peer", "create 2 peer"} << "live: 2; deleted: 1" << "1>2" << 1;
        // The owner then closes inbox 2.
        QTest::newRow("the new inbox deleted after the read-backs")
            << QStringList {"create 1 peer", "change 1 here", "create 2 here", "change 1 back", "create 2 back",
                   "delete 2 here", "delete 2 back"}
            << "live: ; deleted: 1 2" << "1>2" << 2;
        // A member changed inbox 1 before it learnt of inbox 2.
        QTest::newRow("another member's change crossed the creation")
            << QStringList {"create 1 peer", "create 2 here", "change 1 peer"} << "live: 2; deleted: 1" << "1>2" << 1;
        // The creation of the older inbox arrives after the newer one's.
        QTest::newRow("the older creation arrives late")
            << QStringList {"create 2 here", "create 1 peer"} << "live: 2; deleted: 1" << "1>2" << 1;
        QTest::newRow("the older creation arrives first")
            << QStringList {"create 1 peer", "create 2 peer"} << "live: 2; deleted: 1" << "1>2" << 1;
        QTest::newRow("own creation read back after a newer one")
            << QStringList {"create 1 here", "create 2 peer", "create 1 back"} << "live: 2; deleted: 1" << "1>2" << 1;
        // Created at the same time: the greater global ID stays.
        QTest::newRow("same time, the peer's first")
            << QStringList {"create 3 peer", "create 2 here"} << "live: 3; deleted: 2" << "2>3" << 1;
        QTest::newRow("same time, this device's first")
            << QStringList {"create 2 here", "create 3 peer"} << "live: 3; deleted: 2" << "2>3" << 1;
        // A change that crossed the deletion brings nothing back.
        QTest::newRow("a change after the deletion")
            << QStringList {"create 2 here", "delete 2 here", "change 2 peer", "change 2 back"}
            << "live: ; deleted: 2" << "" << 1;
        // A deletion of a replaced inbox touches only that one.
        QTest::newRow("the replaced inbox deleted")
            << QStringList {"create 1 peer", "create 2 here", "delete 1 peer"} << "live: 2; deleted: 1" << "" << 2;
    }

    void aFolderKeepsItsNewestInboxInAnyOrder()
    {
        QFETCH(QStringList, steps);
        QFETCH(QString, states);
        QFETCH(QString, replacement);
        QFETCH(int, deletedEntries);
        setInboxUser(QStringLiteral("inbox"));
        addInboxUser(CSpaceUser::U_ACTIVE);
        for (const QString &step : qAsConst(steps)) {
            CEvent ev = inboxStep(step);
            QVERIFY2(m_Synchronizer->process(ev), qPrintable(step));
        }
        QCOMPARE(inboxStates(), states);
        QCOMPARE(inboxEventsEntries(CDBLogType::LT_InboxDeleted), deletedEntries);
        if (!replacement.isEmpty()) {
            const CDBInbox older = inboxEventsInbox("inbox-" + replacement.left(1).toLatin1());
            const CDBInbox newer = inboxEventsInbox("inbox-" + replacement.right(1).toLatin1());
            QCOMPARE(older.getDeleterID(), newer.getCreatorID());
            QCOMPARE(older.getDeleteTime(), newer.getCreateTime());
        }
        // A live inbox is as it was created or last changed while live.
        for (const CDBInbox &inbox :
            CDBInbox::getEntriesByPath(spaceID(), QStringLiteral("/box"), CDBInboxFlag::InboxesNotDeleted)) {
            const QByteArray number = inbox.getGlobalID().right(1);
            QCOMPARE(inbox.getDescription(),
                steps.contains(QStringLiteral("change %1 peer").arg(QString::fromLatin1(number)))
                        || steps.contains(QStringLiteral("change %1 here").arg(QString::fromLatin1(number)))
                    ? QStringLiteral("Changed")
                    : QStringLiteral("Uploads"));
        }
    }

    // A change to an inbox that a newer one replaced, whether another
    // member's, made here or this device's own read back, leaves every row
    // as it was, writes no history, sends nothing and tells nobody.
    void aChangeToAReplacedInboxChangesNothing_data()
    {
        QTest::addColumn<QString>("origin");
        QTest::newRow("another member's") << "peer";
        QTest::newRow("made here") << "here";
        QTest::newRow("read back") << "back";
    }

    void aChangeToAReplacedInboxChangesNothing()
    {
        QFETCH(QString, origin);
        CEvent first = inboxStep(QStringLiteral("create 1 peer"));
        QVERIFY(m_Synchronizer->process(first));
        CEvent second = inboxStep(QStringLiteral("create 2 peer"));
        QVERIFY(m_Synchronizer->process(second));
        const CDBInbox replaced = inboxEventsInbox("inbox-1");
        const CDBInbox live = inboxEventsInbox("inbox-2");
        QVERIFY(replaced.isDeleted());
        QVERIFY(!live.isDeleted());
        const int entries = CDBFixture::count(QStringLiteral("tbl_log"));
        m_Signalled.clear();

        CEvent change = inboxStep(QStringLiteral("change 1 ") + origin);
        QVERIFY(m_Synchronizer->process(change));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Skip);
        QVERIFY(inboxEventsInbox("inbox-1") == replaced);
        QVERIFY(inboxEventsInbox("inbox-2") == live);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), entries);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventout")), 0);
        QVERIFY(m_Signalled.isEmpty());
    }

    // Only an inbox made here through the API gets its folder from the
    // event; another device's event leaves the folder to the inbox user.
    void folderOnlyForApiEvents_data()
    {
        QTest::addColumn<bool>("fromApi");
        QTest::newRow("from another device") << false;
        QTest::newRow("through the API") << true;
    }

    void folderOnlyForApiEvents()
    {
        QFETCH(bool, fromApi);
        setInboxUser(QStringLiteral("inbox"));
        addInboxUser(CSpaceUser::U_ACTIVE);
        CEvent ev = inboxEvent("inbox-new", QStringLiteral("/box"), fromApi);
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        QCOMPARE(inboxEventsFolders(spaceID(), QStringLiteral("/"), QStringLiteral("box")), fromApi ? 1 : 0);
        QVERIFY(inboxEventsInbox("inbox-new").isValid(true));
        QCOMPARE(inboxEventsEntries(CDBLogType::LT_InboxCreated), 1);
        // The API event goes out, naming its entry; the inbox user is a
        // member already, so nobody is invited.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventout")), fromApi ? 1 : 0);
        if (fromApi)
            QVERIFY(ev.m_Header.getLogID() != 0);
        QVERIFY(inboxEventsInvitations().isEmpty());
    }

    // The inbox user is invited with the inbox's rights, or not at all when
    // it is a member or invited already; a refused invitation takes the
    // inbox change back.
    void invitationOfTheInboxUser_data()
    {
        QTest::addColumn<int>("status"); // -1: no such member
        QTest::addColumn<bool>("refused");
        QTest::addColumn<bool>("invited");
        QTest::addColumn<bool>("committed");
        QTest::newRow("active member") << int(CSpaceUser::U_ACTIVE) << false << false << true;
        QTest::newRow("invited") << int(CSpaceUser::U_INVITED) << false << false << true;
        QTest::newRow("left the Space") << int(CSpaceUser::U_INACTIVE) << false << true << true;
        QTest::newRow("invitation refused") << int(CSpaceUser::U_INACTIVE) << true << false << false;
    }

    void invitationOfTheInboxUser()
    {
        QFETCH(int, status);
        QFETCH(bool, refused);
        QFETCH(bool, invited);
        QFETCH(bool, committed);
        setInboxUser(QStringLiteral("inbox"));
        addInboxUser(CSpaceUser::UStatus(status));
        if (refused)
            CKernel::sRegServer()->setRefusedInvitationsForTesting(QStringList() << QStringLiteral("inbox"));
        CEvent ev = inboxEvent("inbox-api", QStringLiteral("/box"), true);
        CLogCapture log;
        QCOMPARE(m_Synchronizer->process(ev), committed);
        QCOMPARE(inboxEventsInbox("inbox-api").isEmpty(), !committed);
        QCOMPARE(inboxEventsFolders(spaceID(), QStringLiteral("/"), QStringLiteral("box")), committed ? 1 : 0);
        QCOMPARE(inboxEventsEntries(CDBLogType::LT_InboxCreated), committed ? 1 : 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventout")), committed ? 1 : 0);
        const QList<QSharedPointer<CInvitationMessage>> invitations = inboxEventsInvitations();
        QCOMPARE(invitations.size(), invited ? 1 : 0);
        if (invited) {
            const CInvitationMessage &message = *invitations.first();
            QCOMPARE(message.getSpaceID(), spaceID());
            QCOMPARE(message.invUserName, QStringLiteral("inbox"));
            QCOMPARE(message.invUserEMail, QStringLiteral("inbox@example.invalid"));
            QCOMPARE(message.invRegServerName, QStringLiteral("reg.example.invalid"));
            QCOMPARE(int(message.invUserRights), 1345);
            QVERIFY(!message.invOwnInvitation);
            QVERIFY(!message.invIsNewSpace);
            QVERIFY(message.invRegisteredDevices);
            QVERIFY(!message.invFutureDevices);
            QVERIFY(message.invHideLocalSpaceName);
            QVERIFY(message.invSendEmail);
            QVERIFY(message.invMessage.isEmpty());
            QVERIFY(message.invPassword.isEmpty());
        }
    }

    // On the inbox user's own device the check gives every active inbox its
    // folder; an expired one gets none.
    void checkOnTheInboxUsersDevice()
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Inbox user");
        options.localInboxUser = true;
        useSpace(options);
        QVERIFY(storeInbox("inbox-expired", QStringLiteral("/expired"),
            QDateTime::fromMSecsSinceEpoch(s_InboxEventsNow - 1000, Qt::UTC)));
        QVERIFY(storeInbox("inbox-forever", QStringLiteral("/forever")));
        QVERIFY(storeInbox("inbox-future", QStringLiteral("/future"),
            QDateTime::fromMSecsSinceEpoch(s_InboxEventsNow + s_InboxEventsHourMs, Qt::UTC)));
        QVERIFY(m_Synchronizer->processInboxCheck());
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        QCOMPARE(inboxEventsFolders(spaceID(), QStringLiteral("/"), QStringLiteral("expired")), 0);
        QCOMPARE(inboxEventsFolders(spaceID(), QStringLiteral("/"), QStringLiteral("forever")), 1);
        QCOMPARE(inboxEventsFolders(spaceID(), QStringLiteral("/"), QStringLiteral("future")), 1);
        // The inbox user never invites itself.
        QVERIFY(inboxEventsInvitations().isEmpty());
        QCOMPARE(m_Space->getLastInboxCheckTime(), s_InboxEventsNow);
        // A second check finds the folders there.
        QVERIFY(m_Synchronizer->processInboxCheck());
        QCOMPARE(inboxEventsFolders(spaceID(), QStringLiteral("/"), QStringLiteral("forever")), 1);
    }

    // On other devices an inbox counts as active for the invitation only
    // with an expiry still ahead.
    void checkInvitesWhileAnInboxIsActive_data()
    {
        QTest::addColumn<qint64>("expiresInMs"); // 0: no expiry
        QTest::addColumn<bool>("invited");
        QTest::newRow("no expiry") << qint64(0) << false;
        QTest::newRow("expired") << -s_InboxEventsHourMs << false;
        QTest::newRow("expiry ahead") << s_InboxEventsHourMs << true;
    }

    void checkInvitesWhileAnInboxIsActive()
    {
        QFETCH(qint64, expiresInMs);
        QFETCH(bool, invited);
        setInboxUser(QStringLiteral("inbox"));
        addInboxUser(CSpaceUser::U_INACTIVE);
        QVERIFY(storeInbox("inbox-one", QStringLiteral("/box"),
            expiresInMs == 0 ? QDateTime() : QDateTime::fromMSecsSinceEpoch(s_InboxEventsNow + expiresInMs, Qt::UTC)));
        QVERIFY(m_Synchronizer->processInboxCheck());
        QCOMPARE(inboxEventsInvitations().size(), invited ? 1 : 0);
        // Other devices make no folders.
        QCOMPARE(inboxEventsFolders(spaceID(), QStringLiteral("/"), QStringLiteral("box")), 0);
        QCOMPARE(m_Space->getLastInboxCheckTime(), s_InboxEventsNow);
    }

    // A failed invitation leaves the check time, so the next run checks again.
    void failedInvitationKeepsTheCheckDue()
    {
        setInboxUser(QStringLiteral("inbox"));
        addInboxUser(CSpaceUser::U_INACTIVE);
        CKernel::sRegServer()->setRefusedInvitationsForTesting(QStringList() << QStringLiteral("inbox"));
        QVERIFY(storeInbox("inbox-one", QStringLiteral("/box"),
            QDateTime::fromMSecsSinceEpoch(s_InboxEventsNow + s_InboxEventsHourMs, Qt::UTC)));
        m_Space->setLastInboxCheckTime(1);
        QVERIFY(!m_Synchronizer->processInboxCheck());
        QCOMPARE(m_Space->getLastInboxCheckTime(), qint64(1));
    }

    // Through the task: without the right to change files the check does
    // nothing and its time stays, so it is tried in every run; with it the
    // next check waits an hour.
    void checkThroughTheTask_data()
    {
        QTest::addColumn<bool>("mayChange");
        QTest::newRow("without the right to change files") << false;
        QTest::newRow("with it") << true;
    }

    void checkThroughTheTask()
    {
        QFETCH(bool, mayChange);
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Checked");
        options.localInboxUser = false;
        options.localRights = mayChange ? 0x7FF : 0x7FF & ~0x400;
        useSpace(options);
        setInboxUser(QStringLiteral("inbox"));
        addInboxUser(CSpaceUser::U_ACTIVE);
        // The local user as an ordinary member (adding members reloads them).
        CSpaceTestAccess::data(*m_Space).m_SpaceOwner = 0;
        QCOMPARE(bool(m_Space->getLocalUserRights(true) & CRightMap::eFileChange), mayChange);
        QVERIFY(storeInbox("inbox-one", QStringLiteral("/box"),
            QDateTime::fromMSecsSinceEpoch(s_InboxEventsNow + 30 * 86400000LL, Qt::UTC)));
        m_Space->setLastInboxCheckTime(0);
        CInboxEventsTask task(spaceID());
        task.performHere();
        const qint64 first = s_InboxEventsNow;
        QCOMPARE(m_Space->getLastInboxCheckTime(), mayChange ? first : qint64(0));

        // Half an hour later: with the right not due yet; without it due
        // again, and again its time stays.
        m_Clock->advance(s_InboxEventsHourMs / 2);
        task.performHere();
        QCOMPARE(m_Space->getLastInboxCheckTime(), mayChange ? first : qint64(0));

        // Over an hour after the first: checked again.
        m_Clock->advance(s_InboxEventsHourMs / 2 + 1);
        task.performHere();
        QCOMPARE(m_Space->getLastInboxCheckTime(), mayChange ? first + s_InboxEventsHourMs + 1 : qint64(0));
    }
};

KM_TEST_MAIN(TestInboxEvents)
#include "tst_inboxevents.moc"

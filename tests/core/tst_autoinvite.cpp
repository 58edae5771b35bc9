#include <QtTest>

#include <memory>

#include <QDir>

#include "RegServerCom/InvitationMessage.h"
#include "RegServerCom/RegLookupPhrase.h"
#include "RegServerCom/RegServer.h"
#include "core/CreateNewSpace.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/DBFixture.h"
#include "support/FakeHostCalls.h"
#include "support/FakeHostTransfer.h"
#include "support/LogCapture.h"
#include "support/MemberEventTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

const char kAutoInviteServerUrl[] = "km2://127.0.0.1:8080/";
const char kAutoInviteSpaceUrl[] = "km2://5001:pw@127.0.0.1:8080/space";

// The invitation messages queued so far, in order (read back from the queue).
QList<QSharedPointer<CInvitationMessage>> autoInviteMessages()
{
    QList<QSharedPointer<CInvitationMessage>> out;
    for (const auto &job : CKernel::sRegServer()->queuedMessagesForTesting()) {
        if (const QSharedPointer<CInvitationMessage> message = job.dynamicCast<CInvitationMessage>())
            out << message;
    }
    return out;
}

} // namespace

class TestAutoInvite : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CFakeHostTransfer> m_Transfer;
    std::unique_ptr<CFakeHostTransferGuard> m_TransferGuard;
    std::unique_ptr<CFakeHostCalls> m_Calls;
    quint32 m_ServerID = 0;
    quint32 m_OtherSpaceID = 0;

    CSettings *settings() const { return CKernel::sSettings(); }
    CRegServer *regServer() const { return CKernel::sRegServer(); }

    // A person the address book knows (as a member of another Space).
    quint32 knownUser(const QString &name)
    {
        CSpaceFixture::MemberOptions options;
        options.userName = name;
        options.email = name + QStringLiteral("@example.org");
        options.regServerName = QStringLiteral("reg.example.org");
        return m_Fixture->addMember(m_OtherSpaceID, options).addressID;
    }

    bool createNew(CCreateNewSpace &creator, unsigned int &spaceID, bool inviteOwnDevices = false)
    {
        m_Transfer->script(
            QStringLiteral("createSpace"), true, ATransfer(), {{"url", QLatin1String(kAutoInviteSpaceUrl)}});
        return creator.createSpace(QStringLiteral("Fresh"), CPath(), m_ServerID, false, inviteOwnDevices, 0,
            CSpace::WA_Default, CSpace::JM_None, 0, false, false, COptional<bool>(), COptional<bool>(), spaceID,
            nullptr);
    }

private slots:
    void initTestCase()
    {
        CKernel::sSettings()->setIsDaemon();
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::ENABLE_FOLDER_DECORATION, false));
    }

    void init()
    {
        m_Clock.reset(new CFakeClock);
        m_Tasks.reset(new CScopedTaskManager);
        (*m_Tasks)->resetQueues();
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Transfer.reset(new CFakeHostTransfer);
        m_TransferGuard.reset(new CFakeHostTransferGuard(m_Transfer.get()));
        m_Calls.reset(new CFakeHostCalls);
        QVERIFY(settings()->setSetting(CSetting::AGENT_TYPE, "client"));
        QVERIFY(settings()->setSetting(CSetting::ENABLE_ENTERPRISE_SERVER, true));
        CSpaceFixture::ServerOptions server;
        server.url = QLatin1String(kAutoInviteServerUrl);
        QSharedPointer<CServer> record = m_Fixture->addServer(server);
        QVERIFY(record);
        m_ServerID = record->getServerID();
        // The other Space shares the host of the new ones.
        CSpaceFixture::SpaceOptions other;
        other.name = QStringLiteral("Other");
        other.url = QStringLiteral("km2://4000:pw@127.0.0.1:8080/space");
        QSharedPointer<CSpace> space = m_Fixture->addSpace(other);
        QVERIFY(space);
        m_OtherSpaceID = space->getSpaceID();
        regServer()->clearQueuedMessagesForTesting();
        CRegLookupPhrase::resetForTesting();
    }

    void cleanup()
    {
        m_Calls.reset();
        m_TransferGuard.reset();
        m_Transfer.reset();
        // The queue lives in the fixture's database.
        regServer()->clearQueuedMessagesForTesting();
        m_Fixture.reset();
        m_Tasks.reset();
        m_Clock.reset();
        CTask::setTasksMayStart(false);
        CRegLookupPhrase::resetForTesting();
        for (CSetting::ID id : {CSetting::AGENT_TYPE, CSetting::ENABLE_ENTERPRISE_SERVER, CSetting::MASTER_USER,
                 CSetting::AUTO_INVITE_USERS, CSetting::DEFAULT_INVITATION_RIGHTS})
            settings()->removeSetting(id);
    }

    // ---- Looking the names up ----------------------------------------------

    void masterUserIsCreator()
    {
        QVERIFY(settings()->setSetting(CSetting::MASTER_USER, m_Fixture->userName()));
        CCreateNewSpace creator;
        QList<unsigned int> ids;
        QVERIFY(creator.lookUpUsersForAutoInvite(ids));
        QVERIFY(ids.isEmpty());
        QCOMPARE(CRegLookupPhrase::lookupCountForTesting(), 0);
        unsigned int spaceID = 0;
        QVERIFY2(createNew(creator, spaceID), qPrintable(creator.getErrorText()));
        // Only the own-devices message; the creator is already in.
        QCOMPARE(autoInviteMessages().size(), 1);
        QVERIFY(autoInviteMessages().first()->invOwnInvitation);
    }

    void emptyNameSkipped()
    {
        const quint32 bob = knownUser(QStringLiteral("bob"));
        const quint32 dan = knownUser(QStringLiteral("dan"));
        QVERIFY(settings()->setSetting(CSetting::AUTO_INVITE_USERS, QStringLiteral("bob;;dan")));
        CLogCapture log;
        CCreateNewSpace creator;
        QList<unsigned int> ids;
        QVERIFY(creator.lookUpUsersForAutoInvite(ids));
        QCOMPARE(ids, QList<unsigned int>({bob, dan}));
        // The empty name was asked for and dropped without a message for the user.
        QVERIFY(log.assertConditions().contains(QStringLiteral("!userName.isEmpty()")));
        QCOMPARE(creator.getErrorText(), QString());
    }

    void nameInBothSettingsLookedUpOnce()
    {
        knownUser(QStringLiteral("boss"));
        QVERIFY(settings()->setSetting(CSetting::MASTER_USER, QStringLiteral("boss")));
        QVERIFY(settings()->setSetting(CSetting::AUTO_INVITE_USERS, QStringLiteral("ghost;boss;ghost")));
        CCreateNewSpace creator;
        QList<unsigned int> ids;
        QVERIFY(creator.lookUpUsersForAutoInvite(ids));
        QCOMPARE(ids.size(), 1);
        // Only the unknown name went to the registration servers, once.
        QCOMPARE(CRegLookupPhrase::lookupCountForTesting(), 1);
    }

    void unknownMasterUserFailsCreation()
    {
        QVERIFY(settings()->setSetting(CSetting::MASTER_USER, QStringLiteral("boss")));
        QVERIFY(settings()->setSetting(CSetting::AUTO_INVITE_USERS, QStringLiteral("nobody")));
        CLogCapture log;
        CCreateNewSpace creator;
        unsigned int spaceID = 0;
        const int spacesBefore = MemberEventTestUtil::rowCount("tbl_space");
        QVERIFY(!createNew(creator, spaceID));
        QCOMPARE(creator.getErrorText(), QStringLiteral("Failed to lookup Master-User: boss"));
        QVERIFY(log.contains(QStringLiteral("failed to lookup users:")));
        // Refused before anything was made.
        QCOMPARE(MemberEventTestUtil::rowCount("tbl_space"), spacesBefore);
        QVERIFY(!QFileInfo::exists(CPath(m_Fixture->spacesPath()).append(CPath(QStringLiteral("Fresh"))).absolutePathAndName()));
        QVERIFY(autoInviteMessages().isEmpty());
    }

    // ---- Queuing the messages --------------------------------------------------

    void messagesForMasterAndUsers()
    {
        const quint32 boss = knownUser(QStringLiteral("boss"));
        const quint32 bob = knownUser(QStringLiteral("bob"));
        QVERIFY(settings()->setSetting(CSetting::MASTER_USER, QStringLiteral("boss")));
        QVERIFY(settings()->setSetting(CSetting::AUTO_INVITE_USERS, QStringLiteral("bob")));
        CCreateNewSpace creator;
        unsigned int spaceID = 0;
        QVERIFY2(createNew(creator, spaceID, true), qPrintable(creator.getErrorText()));
        const QList<QSharedPointer<CInvitationMessage>> messages = autoInviteMessages();
        QCOMPARE(messages.size(), 3);
        Q_UNUSED(boss)
        Q_UNUSED(bob)

        const CInvitationMessage *master = messages.at(0).data();
        QCOMPARE(master->getSpaceID(), spaceID);
        QCOMPARE(master->invUserName, QStringLiteral("boss"));
        QCOMPARE(master->invUserEMail, QStringLiteral("boss@example.org"));
        QCOMPARE(master->invRegServerName, QStringLiteral("reg.example.org"));
        QCOMPARE(int(master->invUserRights), 4095);
        const QString display = regServer()->getDisplayName(false);
        const QString inviter = display == m_Fixture->userName()
            ? display
            : QStringLiteral("%1 (%2)").arg(display, m_Fixture->userName());
        QCOMPARE(master->invMessage,
            QStringLiteral("User: %1 has created a new Space: Fresh\n\nThis is an automatically generated invitation.")
                .arg(inviter));
        QVERIFY(master->invPassword.isEmpty());
        QVERIFY(!master->invOwnInvitation);
        QVERIFY(!master->invIsNewSpace);
        QVERIFY(master->invRegisteredDevices);
        QVERIFY(!master->invFutureDevices);
        QVERIFY(master->invHideLocalSpaceName);
        QVERIFY(master->invSendEmail);

        const CInvitationMessage *user = messages.at(1).data();
        QCOMPARE(user->invUserName, QStringLiteral("bob"));
        QCOMPARE(int(user->invUserRights), 1345);
        QCOMPARE(user->invMessage, QStringLiteral("User: %1 has invited you to Space: Fresh").arg(display));
        QVERIFY(user->invHideLocalSpaceName);

        const CInvitationMessage *own = messages.at(2).data();
        QVERIFY(own->invOwnInvitation);
        QVERIFY(own->invIsNewSpace);
        QVERIFY(own->invRegisteredDevices);
        QVERIFY(own->invFutureDevices);
        QVERIFY(!own->invHideLocalSpaceName);
        QVERIFY(own->invMessage.isEmpty());
        QVERIFY(own->invUserEMail.isEmpty());
        QCOMPARE(own->invUserName, m_Fixture->userName());
    }

    void invitationRightsFromSetting()
    {
        knownUser(QStringLiteral("bob"));
        QVERIFY(settings()->setSetting(CSetting::AUTO_INVITE_USERS, QStringLiteral("bob")));
        QVERIFY(settings()->setSetting(CSetting::DEFAULT_INVITATION_RIGHTS, qint64(0x001)));
        CCreateNewSpace creator;
        unsigned int spaceID = 0;
        QVERIFY2(createNew(creator, spaceID), qPrintable(creator.getErrorText()));
        QCOMPARE(int(autoInviteMessages().first()->invUserRights), 0x001);
    }

    void noUsersNoDevicesNoMessage()
    {
        QSharedPointer<CSpace> space = KM_GET_SPACE(m_Fixture->manager(), m_OtherSpaceID, CSpace::LK_None);
        CCreateNewSpace creator;
        QVERIFY(creator.autoInviteUsers(space, {}, false, false));
        QVERIFY(autoInviteMessages().isEmpty());
        CLogCapture log;
        QVERIFY(!creator.autoInviteUsers(QSharedPointer<CSpace>(), {}, true, true));
        QCOMPARE(log.assertConditions(), QStringList({"!space.isNull()"}));
    }

    void failedQueueForUserIgnored()
    {
        knownUser(QStringLiteral("bob"));
        QVERIFY(settings()->setSetting(CSetting::AUTO_INVITE_USERS, QStringLiteral("bob")));
        regServer()->setRefusedInvitationsForTesting({QStringLiteral("bob")});
        CCreateNewSpace creator;
        unsigned int spaceID = 0;
        QVERIFY2(createNew(creator, spaceID), qPrintable(creator.getErrorText()));
        QCOMPARE(autoInviteMessages().size(), 1);
        QVERIFY(autoInviteMessages().first()->invOwnInvitation);
    }

    void failedQueueForMasterRollsBack()
    {
        knownUser(QStringLiteral("boss"));
        QVERIFY(settings()->setSetting(CSetting::MASTER_USER, QStringLiteral("boss")));
        regServer()->setRefusedInvitationsForTesting({QStringLiteral("boss")});
        const int spacesBefore = MemberEventTestUtil::rowCount("tbl_space");
        const int usersBefore = MemberEventTestUtil::rowCount("tbl_user");
        const int filesBefore = MemberEventTestUtil::rowCount("tbl_file");
        CCreateNewSpace creator;
        unsigned int spaceID = 0;
        QVERIFY(!createNew(creator, spaceID));
        QCOMPARE(creator.getErrorText(), QStringLiteral("Failed to lookup Master-User: boss"));
        QCOMPARE(MemberEventTestUtil::rowCount("tbl_space"), spacesBefore);
        QCOMPARE(MemberEventTestUtil::rowCount("tbl_user"), usersBefore);
        QCOMPARE(MemberEventTestUtil::rowCount("tbl_file"), filesBefore);
        QCOMPARE(m_Fixture->manager()->getSpaceCount(), 1);
        QVERIFY(!QFileInfo::exists(CPath(m_Fixture->spacesPath()).append(CPath(QStringLiteral("Fresh"))).absolutePathAndName()));
    }
};

KM_TEST_MAIN(TestAutoInvite)
#include "tst_autoinvite.moc"

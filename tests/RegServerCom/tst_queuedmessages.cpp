/*
 * Tests the registration server messages that wait in tbl_regservermessage until they are sent:
 * invitations, refusals and changes of server. The first group writes a message as plain XML and
 * reads it into another object. The later ones build Spaces and members in a test database, call
 * send() directly or on a job taken from the queue, and then look at the member's status, the
 * emitted signal and the rows of tbl_log. A true from send() also covers failures that are not to
 * be tried again, while false asks for another attempt. Row counts are absolute, because init
 * makes a new fixture for each test.
 */
#include <memory>

#include <QSignalSpy>
#include <QtTest>

#include "RegServerCom/ChangeServerMessage.h"
#include "RegServerCom/InvitationMessage.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/RejectMessage.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "core/Task.h"
#include "core/UserManager.h"
#include "cryptography/EncryptedXMLReader.h"
#include "cryptography/EncryptedXMLWriter.h"
#include "cryptography/SAES.h"
#include "db/DBLogType.h"
#include "kernel/Kernel.h"
#include "support/DBFixture.h"
#include "support/DBTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

// Takes the text before encryption, so tests can look for single elements in it and feed it
// straight to queuedRead.
QByteArray queuedDocument(CRegServerMessage &message)
{
    CEncryptedXMLWriter writer;
    message.serialize(writer);
    return writer.getUnencrypted();
}

// Fills the message from plain XML. A failed QVERIFY returns from this helper only: the test is
// marked as failed, but the caller goes on with an unread message.
void queuedRead(CRegServerMessage &message, const QByteArray &document)
{
    CEncryptedXMLReader reader;
    QVERIFY(reader.loadInXMLByByteArray(document));
    message.deserialize(reader);
}

int queuedActivities(CDBLogType::LogType type)
{
    return CDBFixture::count(QStringLiteral("tbl_log"), QStringLiteral("Type = %1").arg(int(type)));
}

int queuedRows()
{
    return CDBFixture::count(QStringLiteral("tbl_regservermessage"));
}

} // namespace

class TestQueuedMessages : public QObject
{
    Q_OBJECT

private:
    // Made anew by init and dropped by cleanup, so the Spaces, members and queue rows of one test
    // are not there in the next.
    std::unique_ptr<CSpaceFixture> m_Fix;

    CRegServer *regServer() const { return CKernel::sRegServer(); }

    // A member "bob" of the Space with the status.
    CSpaceFixture::Member addBob(quint32 spaceID, CSpaceUser::UStatus status)
    {
        CSpaceFixture::MemberOptions bob;
        bob.userName = QStringLiteral("bob");
        bob.email = QStringLiteral("bob@example.org");
        bob.regServerName = QStringLiteral("reg.example");
        // The status decides what a failed invitation does to the member: U_INVITED is withdrawn,
        // U_ACTIVE stays.
        bob.status = status;
        return m_Fix->addMember(spaceID, bob);
    }

    // An invitation addressed to the registered user himself, with the message ID 0 of one that is
    // not queued yet. It leaves invInviteTime alone, so a test that needs a time sets it.
    QSharedPointer<CInvitationMessage> ownInvitation(quint32 spaceID, bool newSpace)
    {
        QSharedPointer<CInvitationMessage> own(new CInvitationMessage(spaceID, 0));
        own->invUserName = regServer()->getRegUserName();
        own->invRegServerName = QStringLiteral("reg.example");
        own->invOwnInvitation = true;
        own->invIsNewSpace = newSpace;
        own->invUserRights = CRightMap::ERightFlags(0x7FF);
        return own;
    }

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        CTask::setApplicationState(CTask::AppStateRunning);
    }

    void init()
    {
        // The member notices answer as a delivered send; this test is about their callers.
        CRegServer::setDeviceMessageTransportForTesting(
            [](const CRegServer::DeviceMessageRequest &) { return CRegResult::Success; });
        m_Fix.reset(new CSpaceFixture);
        QVERIFY(m_Fix->isValid());
        // Empties the record of calls, so that a later takeCallsForTesting() shows just what the
        // test itself caused.
        regServer()->takeCallsForTesting();
    }

    void cleanup()
    {
        // The transport is set on the class, not on an object, and would stay in place after this
        // test if it were not taken out here.
        CRegServer::setDeviceMessageTransportForTesting(nullptr);
        m_Fix.reset();
    }

    // ---- The document -------------------------------------------------------

    void defaultInvitationRoundTrip()
    {
        CInvitationMessage written(4, 0);
        const QByteArray document = queuedDocument(written);
        QVERIFY(document.startsWith("<?xml"));
        // Both spellings of an element without text are accepted, as they mean the same in XML.
        QVERIFY(document.contains("<RegServerMessage><invUserEMail></invUserEMail>")
            || document.contains("<RegServerMessage><invUserEMail/>"));
        QVERIFY(document.contains("<invInviteTime>0</invInviteTime>"));
        QVERIFY(document.contains("<invSendEmail>1</invSendEmail>"));
        for (const char *name : {"invOwnInvitation", "invIsNewSpace", "invRegisteredDevices", "invFutureDevices",
                 "invHideLocalSpaceName"})
            QVERIFY2(document.contains(QByteArray("<") + name + ">0</" + name + ">"), name);

        // The target starts with the opposite of what the document says, so a field that
        // deserialize skipped would show. Its message ID 9 differs from the writer's 0 and has to
        // survive: the ID comes from the constructor, not from the document.
        CInvitationMessage read(4, 9);
        read.invSendEmail = false;
        read.invInviteTime = QDateTime::currentDateTimeUtc();
        queuedRead(read, document);
        // A time that was never set is written as 0 and must come back as null, not as the first
        // moment of 1970.
        QVERIFY(read.invInviteTime.isNull());
        QVERIFY(read.invSendEmail);
        QCOMPARE(read.getMessageID(), 9u);
        QCOMPARE(read.getSpaceID(), 4u);
    }

    void filledInvitationRoundTrip()
    {
        CInvitationMessage written(4, 0);
        written.invUserEMail = QStringLiteral("ann@example.org");
        written.invUserName = QStringLiteral("ann");
        written.invRegServerName = QStringLiteral("reg.example");
        // 0x541 is 5 * 256 + 4 * 16 + 1 = 1345, the decimal number expected in the document below.
        written.invUserRights = CRightMap::ERightFlags(0x541);
        written.invMessage = QStringLiteral("Hi <Ann> & co");
        written.invPassword = QStringLiteral("pw");
        written.invRegisteredDevices = true;
        // Ends in 123 milliseconds, so a time cut to whole seconds would fail the comparison.
        written.invInviteTime = QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC);
        written.invFoundUsers = 2;
        written.invCreatedUserID = 17;
        const QByteArray document = queuedDocument(written);
        QVERIFY(document.contains("<invInviteTime>1700000000123</invInviteTime>"));
        QVERIFY(document.contains("<invUserRights>1345</invUserRights>"));
        CInvitationMessage read(4, 0);
        queuedRead(read, document);
        QCOMPARE(read.invUserEMail, written.invUserEMail);
        QCOMPARE(read.invUserName, written.invUserName);
        QCOMPARE(read.invRegServerName, written.invRegServerName);
        QCOMPARE(int(read.invUserRights), 0x541);
        QCOMPARE(read.invMessage, written.invMessage);
        QCOMPARE(read.invPassword, written.invPassword);
        QVERIFY(read.invRegisteredDevices);
        QVERIFY(!read.invOwnInvitation);
        QCOMPARE(read.invInviteTime, written.invInviteTime);
        // The == of QDateTime compares the moment and not the time zone, so the UTC setting needs
        // a check of its own.
        QCOMPARE(read.invInviteTime.timeSpec(), Qt::UTC);
        QCOMPARE(read.invFoundUsers, 2);
        QCOMPARE(read.invCreatedUserID, 17u);
    }

    void missingSendEmailReadsFalse()
    {
        CInvitationMessage read(1, 0);
        // The flag is true in a new message, as defaultInvitationRoundTrip shows, so a missing
        // element does overwrite it with false.
        queuedRead(read, "<?xml version=\"1.0\"?><RegServerMessage><invUserName>x</invUserName></RegServerMessage>");
        QVERIFY(!read.invSendEmail);
        QCOMPARE(read.invUserName, QStringLiteral("x"));
    }

    void booleanOnlyOneIsTrue_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("value");
        QTest::newRow("1") << "1" << true;
        QTest::newRow("0") << "0" << false;
        // A number other than 0 is not enough for true, and neither is the word true in the next
        // row.
        QTest::newRow("2") << "2" << false;
        QTest::newRow("true") << "true" << false;
        QTest::newRow("empty") << "" << false;
    }

    void booleanOnlyOneIsTrue()
    {
        QFETCH(QString, text);
        QFETCH(bool, value);
        CInvitationMessage read(1, 0);
        queuedRead(read, ("<?xml version=\"1.0\"?><RegServerMessage><invOwnInvitation>" + text
                             + "</invOwnInvitation></RegServerMessage>")
                             .toUtf8());
        QCOMPARE(read.invOwnInvitation, value);
    }

    void globalSpaceIds_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("ids");
        QTest::newRow("two") << "A1,b2" << QStringList {"A1", "b2"};
        // Empty parts between or around commas are dropped; otherwise this text would give three
        // entries with an empty one in the middle.
        QTest::newRow("two commas") << "A1,,b2" << QStringList {"A1", "b2"};
        QTest::newRow("comma at both ends") << ",A1,b2," << QStringList {"A1", "b2"};
        // No entry at all, where a plain split of an empty text would give one empty entry.
        QTest::newRow("empty") << "" << QStringList();
    }

    void globalSpaceIds()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, ids);
        CChangeServerMessage read(0, 0);
        queuedRead(read, ("<?xml version=\"1.0\"?><RegServerMessage><globalSpaceIds>" + text
                             + "</globalSpaceIds></RegServerMessage>")
                             .toUtf8());
        QCOMPARE(read.globalSpaceIds, ids);

        CChangeServerMessage written(0, 0);
        written.globalSpaceIds = ids;
        written.svrAddressID = 12;
        written.srvPageSize = 500;
        written.srvUrl = QStringLiteral("km2://127.0.0.1:1/");
        written.svrServerGlobalID = QStringLiteral("SRV");
        CChangeServerMessage back(0, 0);
        queuedRead(back, queuedDocument(written));
        QCOMPARE(back.globalSpaceIds, ids);
        QCOMPARE(back.svrAddressID, 12u);
        QCOMPARE(back.srvPageSize, 500u);
        QCOMPARE(back.srvUrl, written.srvUrl);
        QCOMPARE(back.svrServerGlobalID, written.svrServerGlobalID);
    }

    void rejectThroughTheQueue()
    {
        QSharedPointer<CRejectMessage> reject(new CRejectMessage);
        reject->rejectUserName = QStringLiteral("carl");
        reject->rejectRegServerName = QStringLiteral("reg.example");
        // The markup characters have to come through the XML, the encryption and the row
        // unchanged.
        reject->rejectSpaceName = QStringLiteral("Plans & <Things>");
        reject->rejectGlobalSpaceID = QByteArray("GLOBAL-ID-42");
        QVERIFY(regServer()->addInvitationJob(reject, false));
        QCOMPARE(queuedRows(), 1);
        // Nothing of the document is readable in the row.
        QVERIFY(CDBFixture::count(QStringLiteral("tbl_regservermessage"), QStringLiteral("MessageText LIKE '%carl%'")) == 0);
        // With 0 the queue gives its waiting job, rebuilt from the row. Further down, the same
        // call with this job's ID finds nothing, as no other job is waiting.
        const QSharedPointer<CRegServerMessage> job = regServer()->getCurrentInvitationJob(0);
        QVERIFY(job);
        QCOMPARE(job->getMessageType(), CRegServerMessage::MT_Reject);
        QVERIFY(job->getMessageID() != 0);
        // The queue hands out the base type; the cast shows that it built the class that belongs
        // to the stored message type.
        const auto *read = dynamic_cast<CRejectMessage *>(job.data());
        QVERIFY(read);
        QCOMPARE(read->rejectUserName, reject->rejectUserName);
        QCOMPARE(read->rejectRegServerName, reject->rejectRegServerName);
        QCOMPARE(read->rejectSpaceName, reject->rejectSpaceName);
        QCOMPARE(read->rejectGlobalSpaceID, reject->rejectGlobalSpaceID);
        QVERIFY(!regServer()->getCurrentInvitationJob(job->getMessageID()));
        // Taking a job leaves its row in place; it is this call that deletes it.
        regServer()->invitationJobDone(job->getMessageID());
        QCOMPARE(queuedRows(), 0);
    }

    void invitationWithoutSpaceIsRefused()
    {
        // Space ID 0 is refused for an invitation, although changeServerTwoSpaces queues its
        // message with the same 0.
        QSharedPointer<CInvitationMessage> message(new CInvitationMessage(0, 0));
        message->invUserName = QStringLiteral("bob");
        QVERIFY(!regServer()->addInvitationJob(message, false));
        QCOMPARE(queuedRows(), 0);
    }

    // ---- Failure texts --------------------------------------------------------

    void failureTexts_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("found");
        QTest::addColumn<QString>("text");
        QTest::newRow("-2") << -2 << 1 << "User is unknown.";
        QTest::newRow("-8") << -8 << 1
                            << "Invitation email cannot be sent, the daily email quota has been exceeded.";
        QTest::newRow("-10") << -10 << 1 << "User has not installed Kavrimond.";
        QTest::newRow("-12") << -12 << 1 << "User has no active devices.";
        QTest::newRow("-2001") << -2001 << 1 << "Space is not active";
        QTest::newRow("-2002") << -2002 << 1 << "Internal error.";
        QTest::newRow("-2003") << -2003 << 1 << "Not authorized to invite user on a foreign Registration Servers.";
        // A code without a text of its own. Here the number of users found picks the wording: 0
        // and 1 give the same sentence, 2 gives the one about several users.
        QTest::newRow("other, one found") << -1003 << 1 << "Failed to send invitation to Bob B.";
        QTest::newRow("other, none found") << -1003 << 0 << "Failed to send invitation to Bob B.";
        QTest::newRow("other, two found") << -1003 << 2
                                          << "Invitation failed, more than one user registered for email Bob B.";
    }

    void failureTexts()
    {
        QFETCH(int, code);
        QFETCH(int, found);
        QFETCH(QString, text);
        QCOMPARE(CInvitationMessage::failureText(code, found, QStringLiteral("Bob B")), text);
    }

    // ---- Sending invitations ----------------------------------------------------

    void failedInvitationWithdrawsMember()
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Frozen");
        // In this phase the Space does not count as active, so send() fails with the text that
        // failureTexts_data lists for -2001.
        options.phase = CSpace::P_INIT_JOIN;
        const QSharedPointer<CSpace> space = m_Fix->addSpace(options);
        QVERIFY(space);
        const CSpaceFixture::Member bob = addBob(space->getSpaceID(), CSpaceUser::U_INVITED);
        QVERIFY(bob.userID);
        CInvitationMessage message(space->getSpaceID(), 3);
        message.invUserName = QStringLiteral("bob");
        message.invRegServerName = QStringLiteral("reg.example");
        message.invCreatedUserID = bob.userID;
        message.invInviteTime = QDateTime::currentDateTimeUtc();
        // Attached before send(), as a spy records only what is emitted after it was made.
        QSignalSpy failed(&message, &CInvitationMessage::doInvitationFailed);
        // True although the invitation failed: the failure is final, has been signalled, and
        // leaves nothing to retry.
        QVERIFY(message.send());
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().at(0).toUInt(), space->getSpaceID());
        QCOMPARE(failed.first().at(2).toString(), QStringLiteral("Space is not active"));
        // The member's entry stays in the Space; only its status changes to U_NOT_IN_SPACE.
        const QSharedPointer<CSpaceUser> entry = space->getUser(bob.userID);
        QVERIFY(entry);
        QCOMPARE(entry->getUserStatus(), CSpaceUser::U_NOT_IN_SPACE);
        QCOMPARE(queuedActivities(CDBLogType::LT_InvitationSent), 0);
    }

    void failedInvitationKeepsActiveMember()
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Frozen");
        options.phase = CSpace::P_INIT_JOIN;
        const QSharedPointer<CSpace> space = m_Fix->addSpace(options);
        QVERIFY(space);
        const CSpaceFixture::Member bob = addBob(space->getSpaceID(), CSpaceUser::U_ACTIVE);
        // The same failure as in failedInvitationWithdrawsMember, but the member already takes
        // part, and withdrawing him would throw out an active user.
        CInvitationMessage message(space->getSpaceID(), 3);
        message.invUserName = QStringLiteral("bob");
        message.invCreatedUserID = bob.userID;
        QVERIFY(message.send());
        QCOMPARE(space->getUser(bob.userID)->getUserStatus(), CSpaceUser::U_ACTIVE);
    }

    void failedInvitationWithUnknownMemberStaysQueued()
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Frozen");
        options.phase = CSpace::P_INIT_JOIN;
        const QSharedPointer<CSpace> space = m_Fix->addSpace(options);
        CInvitationMessage message(space->getSpaceID(), 3);
        message.invUserName = QStringLiteral("bob");
        // No member has this ID, so the withdrawal cannot be done and send() returns false, which
        // asks for another attempt.
        message.invCreatedUserID = 9999;
        QVERIFY(!message.send());
    }

    void ownInvitations_data()
    {
        QTest::addColumn<bool>("newSpace");
        // Only the own invitation to an existing Space leaves an activity in the log; send()
        // succeeds in both rows.
        QTest::addColumn<int>("activities");
        QTest::newRow("new Space") << true << 0;
        QTest::newRow("existing Space") << false << 1;
    }

    void ownInvitations()
    {
        QFETCH(bool, newSpace);
        QFETCH(int, activities);
        const QSharedPointer<CSpace> space = m_Fix->addSpace(QStringLiteral("Mine"));
        QVERIFY(space);
        const QSharedPointer<CInvitationMessage> own = ownInvitation(space->getSpaceID(), newSpace);
        own->invInviteTime = QDateTime::currentDateTimeUtc();
        QSignalSpy failed(own.data(), &CInvitationMessage::doInvitationFailed);
        QVERIFY(own->send());
        QCOMPARE(failed.size(), 0);
        QCOMPARE(queuedActivities(CDBLogType::LT_InvitationSent), activities);
    }

    void failingActivityInsertKeepsMessage()
    {
        const QSharedPointer<CSpace> space = m_Fix->addSpace(QStringLiteral("Mine"));
        QVERIFY(space);
        const QSharedPointer<CInvitationMessage> own = ownInvitation(space->getSpaceID(), false);
        QVERIFY(regServer()->addInvitationJob(own, false));
        // In SQLite a TEMP trigger belongs to the connection that made it, so it refuses the
        // insert only if the job writes through that same connection. RAISE(ABORT) makes the
        // insert fail and undoes what its statement changed.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral(
            "CREATE TEMP TRIGGER queued_refuse_log BEFORE INSERT ON tbl_log BEGIN SELECT RAISE(ABORT, 'refused'); END")));
        const QSharedPointer<CRegServerMessage> job = regServer()->getCurrentInvitationJob(0);
        QVERIFY(job);
        // The activity is part of the job: if it cannot be written, send() reports false and the
        // row has to stay for the next attempt.
        QVERIFY(!job->send());
        // Has to go before the second attempt, whose activity insert it would refuse as well.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DROP TRIGGER queued_refuse_log")));
        QCOMPARE(queuedRows(), 1);
        QCOMPARE(queuedActivities(CDBLogType::LT_InvitationSent), 0);
        // The next attempt reads the row afresh and succeeds.
        const QSharedPointer<CRegServerMessage> again = regServer()->getCurrentInvitationJob(0);
        QVERIFY(again);
        QVERIFY(again->send());
        QCOMPARE(queuedActivities(CDBLogType::LT_InvitationSent), 1);
    }

    // ---- Change of server ---------------------------------------------------------

    void changeServerWithoutLocalSpace()
    {
        const QSharedPointer<CSpace> space = m_Fix->addSpace(QStringLiteral("Other"));
        const CSpaceFixture::Member bob = addBob(space->getSpaceID(), CSpaceUser::U_ACTIVE);
        CChangeServerMessage message(0, 5);
        message.svrAddressID = bob.addressID;
        message.svrServerGlobalID = QStringLiteral("SRV");
        message.srvUrl = QStringLiteral("km2://127.0.0.1:2/");
        // An unknown Space is passed over: the notice still goes out once, and with no local Space
        // to log it in there is neither a sent nor a failed activity.
        message.globalSpaceIds = QStringList {QStringLiteral("NO-SUCH-SPACE")};
        QVERIFY(message.send());
        QCOMPARE(regServer()->takeCallsForTesting().filter(QStringLiteral("sendDepotDataChanged")).size(), 1);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log"),
                     QStringLiteral("Type IN (%1, %2)")
                         .arg(int(CDBLogType::LT_ServerAccessSent))
                         .arg(int(CDBLogType::LT_ServerAccessFailedToSend))),
            0);
    }

    void changeServerTwoSpaces_data()
    {
        QTest::addColumn<bool>("sendFails");
        QTest::addColumn<int>("type");
        QTest::newRow("sent") << false << int(CDBLogType::LT_ServerAccessSent);
        QTest::newRow("not sent") << true << int(CDBLogType::LT_ServerAccessFailedToSend);
    }

    void changeServerTwoSpaces()
    {
        QFETCH(bool, sendFails);
        QFETCH(int, type);
        const QSharedPointer<CSpace> first = m_Fix->addSpace(QStringLiteral("First"));
        const QSharedPointer<CSpace> second = m_Fix->addSpace(QStringLiteral("Second"));
        QVERIFY(first && second);
        const CSpaceFixture::Member bob = addBob(first->getSpaceID(), CSpaceUser::U_ACTIVE);
        // The same user in the second Space. The result is not kept, since the message reaches him
        // through the address ID from the first call.
        addBob(second->getSpaceID(), CSpaceUser::U_ACTIVE);
        if (sendFails)
            regServer()->setCallFailsForTesting(QStringLiteral("sendDepotDataChanged"), 1);
        QSharedPointer<CChangeServerMessage> message(new CChangeServerMessage(0, 0));
        message->svrAddressID = bob.addressID;
        message->svrServerGlobalID = QStringLiteral("SRV");
        message->srvUrl = QStringLiteral("km2://127.0.0.1:2/");
        message->srvPageSize = 300;
        message->globalSpaceIds = QStringList {QString::fromLatin1(first->getGlobalSpaceID()),
            QString::fromLatin1(second->getGlobalSpaceID())};
        QVERIFY(regServer()->addInvitationJob(message, true));
        const QSharedPointer<CRegServerMessage> job = regServer()->getCurrentInvitationJob(0);
        QVERIFY(job);
        // True in both rows of the table: a notice that could not be sent is logged as failed and
        // not tried again.
        QVERIFY(job->send());
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log"), QStringLiteral("Type = %1").arg(type)), 2);
        // The total of 2 would also fit two rows in one Space, so each Space is counted by itself.
        for (const QSharedPointer<CSpace> &space : {first, second})
            QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log"),
                         QStringLiteral("Type = %1 AND SpaceID = %2").arg(type).arg(space->getSpaceID())),
                1);
    }

    // ---- Refusals -----------------------------------------------------------------

    void failedRefusalIsNotRetried()
    {
        CRejectMessage reject;
        reject.rejectUserName = QStringLiteral("carl");
        // A server this agent has no address for: the refusal cannot go out.
        reject.rejectRegServerName = QStringLiteral("nowhere.example");
        reject.rejectSpaceName = QStringLiteral("Plans");
        reject.rejectGlobalSpaceID = QByteArray("GLOBAL-REFUSED");
        // Reported as done even though nothing went out, so the refusal is not kept for another
        // attempt; it just leaves no declined activity.
        QVERIFY(reject.send());
        QCOMPARE(queuedActivities(CDBLogType::LT_InvitationDeclined), 0);
        // The declined Space is remembered as deleted all the same.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_space"),
                     QStringLiteral("hex(GlobalID) = '%1' AND Phase = %2")
                         .arg(QString::fromLatin1(QByteArray("GLOBAL-REFUSED").toHex().toUpper()))
                         .arg(int(CSpace::P_DELETED))),
            1);
    }
};

KM_TEST_MAIN(TestQueuedMessages)
#include "tst_queuedmessages.moc"

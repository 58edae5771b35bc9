/*
 * Checks the messages that CRegServer builds for other devices, how it sends them and which
 * results it takes as delivered. Builder tests compare the complete armoured document. Sending
 * tests either put a lambda in place of the transport or let the message travel to the fixture's
 * registration server, then take it from a device's queue, decrypt it and split it into elements.
 * Before each test init() sets up the fixture and a remote user bob with the devices 50 and 51,
 * and clears the recorded traffic, so a test sees only the requests it caused.
 */
#include <QCryptographicHash>
#include <QDomDocument>
#include <QtTest>

#include "RegServerCom/RegServer.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "cryptography/HVPG.h"
#include "db/DBAPI.h"
#include "kernel/Kernel.h"
#include "support/DeviceMessageFixture.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

// The callback that decrypt() takes. It answers true each time, so the decryption is never told to
// stop.
bool deviceMessagesTestGoOn()
{
    return true;
}

// The elements of a document's body, read without the agent's parser.
QList<QPair<QString, QString>> deviceMessagesElements(const QString &document)
{
    // Stays empty when the document doesn't have the expected form, so the callers' checks on size
    // or content fail instead of reading half a message.
    QList<QPair<QString, QString>> elements;
    // The doubled backslashes make the separator four visible characters, a backslash, r, a
    // backslash and n, and not a line break.
    const QStringList lines = document.split(QStringLiteral("\\r\\n"));
    // A valid document has six parts. The fourth, index 3, holds the body in hex.
    if (lines.size() != 6)
        return elements;
    // The body is a row of sibling elements without a common root, which isn't a complete XML
    // document; the added r element supplies the root.
    QDomDocument dom;
    if (!dom.setContent(QByteArray("<r>") + QByteArray::fromHex(lines.at(3).toLatin1()) + "</r>"))
        return elements;
    // Keeps the order of the document, because the tests address elements by position.
    for (QDomElement e = dom.documentElement().firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
        elements.append(qMakePair(e.tagName(), e.text()));
    return elements;
}

// The hash is taken over the Space ID, an underscore and the user name: "G-1" and "bob" give the
// MD5 of "G-1_bob" in hex. It is computed here independently of CRegServer.
QString deviceMessagesHash(const QString &globalID, const QString &name)
{
    return QString::fromLatin1(
        QCryptographicHash::hash((globalID + QLatin1Char('_') + name).toUtf8(), QCryptographicHash::Md5).toHex());
}

} // namespace

// Each test gets fresh Spaces from the fixture. Bob exists twice: as a user with devices on the
// registration server, made in init(), and as a member of a Space where a test calls addBob().
class TestDeviceMessages : public QObject
{
    Q_OBJECT

private:
    CDeviceMessageFixture m_Fix;

    // Fetches the kernel's instance at each call instead of keeping a pointer, as the fixture is
    // set up anew between the tests.
    CRegServer *regServer() const { return CKernel::sRegServer(); }
    QString server() const { return QLatin1String(CDeviceMessageFixture::s_Server); }

    // Uses the user name under which init() registered bob, so a message to this member ends up in
    // the queues of the devices 50 and 51. Tests vary the status and the rights, as these decide
    // how a kick proceeds.
    CSpaceFixture::Member addBob(quint32 spaceID, CSpaceUser::UStatus status, quint32 rights)
    {
        CSpaceFixture::MemberOptions bob;
        bob.userName = QStringLiteral("bob");
        bob.regServerName = server();
        bob.email = QStringLiteral("bob@example.org");
        bob.status = status;
        bob.rights = rights;
        bob.devices << CSpaceFixture::DeviceOptions();
        return m_Fix.spaces().addMember(spaceID, bob);
    }

    // The one message queued for the device, decrypted with its key.
    QString receivedDocument(quint64 device, QString *mtype = nullptr, QString *spacehash = nullptr)
    {
        // Expects exactly one message. With any other number it returns a text such as "<0
        // messages>", which shows the count in a failed comparison and which
        // deviceMessagesElements() turns into an empty list. The two optional outputs are then
        // left unset.
        const QVariantList queue = m_Fix.queueOf(device);
        if (queue.size() != 1)
            return QStringLiteral("<%1 messages>").arg(queue.size());
        const QVariantMap message = queue.first().toMap();
        if (mtype)
            *mtype = message.value(QStringLiteral("mtype")).toString();
        if (spacehash)
            *spacehash = message.value(QStringLiteral("spacehash")).toString();
        // The message is encrypted for the receiving device, so being able to decrypt it here is
        // part of what the tests prove.
        HVPG hvpg;
        return QString::fromUtf8(hvpg.decrypt(&deviceMessagesTestGoOn,
            message.value(QStringLiteral("message")).toString().toUtf8(), HVPG::defaultKeyPassPhrase()));
    }

    // A missing Space and a missing user both give U_NOT_IN_SPACE, so the callers needn't handle
    // null pointers.
    CSpaceUser::UStatus statusOf(quint32 spaceID, quint32 userID)
    {
        const QSharedPointer<CSpace> space = KM_GET_SPACE(m_Fix.spaces().manager(), spaceID, CSpace::LK_None);
        const QSharedPointer<CSpaceUser> user = space ? space->getUser(userID) : QSharedPointer<CSpaceUser>();
        return user ? user->getUserStatus() : CSpaceUser::U_NOT_IN_SPACE;
    }

private slots:
    void initTestCase() { QVERIFY2(m_Fix.start(), qPrintable(m_Fix.lastError())); }
    void cleanupTestCase() { m_Fix.stop(); }

    void init()
    {
        // Order matters: bob is added after the setup and the journal is cleared last, so the
        // requests needed for the preparation don't show up in a test's own traffic.
        QVERIFY2(m_Fix.setUp(), qPrintable(m_Fix.lastError()));
        QVERIFY2(m_Fix.addRemoteUser(QStringLiteral("bob"), {50, 51}), qPrintable(m_Fix.lastError()));
        QVERIFY(m_Fix.reg().clearJournal());
        // The result is dropped on purpose; taking the calls empties the record.
        regServer()->takeCallsForTesting();
    }

    void cleanup()
    {
        // The hook is static and the lambda in deliveredSet() refers to that test's local
        // variables, so it has to go before anything else sends. It comes before tearDown() for
        // that reason.
        CRegServer::setDeviceMessageTransportForTesting(nullptr);
        m_Fix.tearDown();
    }

    // ---- Builders ---------------------------------------------------------------

    void builders_data()
    {
        // The kind column selects the builder and the body column is the plain content before
        // armouring.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("body");
        // The user and server names are those of the sender, not of the receiver. Markup
        // characters in the Space name have to be escaped.
        QTest::newRow("refusal") << "refusal"
                                 << "<Command>103</Command><UserName>fixture-user</UserName>"
                                    "<RegServerName>fixture-regserver</RegServerName><GlobalSpaceID>G-1</GlobalSpaceID>"
                                    "<SpaceName>R&amp;D &lt;team&gt;</SpaceName>";
        // 12:00:00.250 at +02:00 is 10:00:00.250 UTC on 2026-03-01.
        QTest::newRow("kick") << "kick"
                              << "<Command>104</Command><GlobalDeviceID>DEV-1</GlobalDeviceID>"
                                 "<UserName>fixture-user</UserName><RegServerName>fixture-regserver</RegServerName>"
                                 "<GlobalSpaceID>G-1</GlobalSpaceID><KickTime>1772359200250</KickTime>"
                                 "<KickUserName>bob</KickUserName><KickRegServerName>other-reg</KickRegServerName>";
        QTest::newRow("e-mail change") << "email"
                                       << "<Command>106</Command><UserName>fixture-user</UserName>"
                                          "<RegServerName>fixture-regserver</RegServerName>"
                                          "<OldEmail>old@example.org</OldEmail><NewEmail>new@example.org</NewEmail>";
        // The Space IDs are joined with a comma and no blank.
        QTest::newRow("server data, two Spaces")
            << "depot2"
            << "<Command>107</Command><GlobalServerID>SRV-1</GlobalServerID><ServerURL>kmp://h.example:1/</ServerURL>"
               "<LogPageSize>300</LogPageSize><GlobalSpaceIds>A-1,B-2</GlobalSpaceIds>";
        // With no Space the element is still there but empty, so the number and positions of the
        // elements don't change.
        QTest::newRow("server data, no Space")
            << "depot0"
            << "<Command>107</Command><GlobalServerID>SRV-1</GlobalServerID><ServerURL>kmp://h.example:1/</ServerURL>"
               "<LogPageSize>300</LogPageSize><GlobalSpaceIds></GlobalSpaceIds>";
        // The list is passed on as one text; the builder neither splits nor checks it.
        QTest::newRow("parcels") << "parcels"
                                 << "<Command>112</Command><ParcelList>space-key:A,space-key:B</ParcelList>";
    }

    void builders()
    {
        QFETCH(QString, kind);
        QFETCH(QString, body);
        // The old content must be gone afterwards, which shows that a builder replaces the output
        // text and doesn't append to it.
        QString document = QStringLiteral("left over");
        const QString serverUrl = QStringLiteral("kmp://h.example:1/");
        if (kind == QLatin1String("refusal"))
            regServer()->createRefuseMessage(QStringLiteral("R&D <team>"), QStringLiteral("G-1"), document);
        else if (kind == QLatin1String("kick"))
            regServer()->createKickedMessage(QStringLiteral("DEV-1"), QStringLiteral("G-1"),
                QDateTime(QDate(2026, 3, 1), QTime(12, 0, 0, 250), Qt::OffsetFromUTC, 7200), QStringLiteral("bob"),
                QStringLiteral("other-reg"), document);
        else if (kind == QLatin1String("email"))
            regServer()->createNotifyEMailChange(
                QStringLiteral("old@example.org"), QStringLiteral("new@example.org"), document);
        else if (kind == QLatin1String("depot2"))
            regServer()->createDepotDataChangedMessage(
                QStringLiteral("SRV-1"), serverUrl, 300, {QStringLiteral("A-1"), QStringLiteral("B-2")}, document);
        else if (kind == QLatin1String("depot0"))
            regServer()->createDepotDataChangedMessage(QStringLiteral("SRV-1"), serverUrl, 300, {}, document);
        else
            regServer()->createNotifyParcelChange(QStringLiteral("space-key:A,space-key:B"), document);
        // Comparing the armoured form covers the lines around the body as well as the body itself.
        QCOMPARE(document, CDeviceMessageFixture::armour(body));
        // Also proves that deviceMessagesElements() can read a real document; kicks() relies on
        // these eight elements and their positions.
        if (kind == QLatin1String("kick"))
            QCOMPARE(deviceMessagesElements(document).size(), 8);
    }

    void spaceDeletedMessage()
    {
        const QSharedPointer<CSpace> space = m_Fix.spaces().addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        QString document;
        regServer()->createSpaceDeletedMessage(space, document);
        // The elements match the first five of a kick message apart from the command number, and
        // the device ID is that of this Space's local device.
        QCOMPARE(document,
            CDeviceMessageFixture::armour(QStringLiteral("<Command>105</Command><GlobalDeviceID>%1</GlobalDeviceID>"
                                                         "<UserName>fixture-user</UserName>"
                                                         "<RegServerName>fixture-regserver</RegServerName>"
                                                         "<GlobalSpaceID>%2</GlobalSpaceID>")
                                              .arg(space->getLocalDeviceGlobalID(),
                                                  QString::fromLatin1(space->getGlobalSpaceID()))));
    }

    // ---- What counts as delivered --------------------------------------------------

    void deliveredSet_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("delivered");
        // Several negative codes count as delivered. -24999 and -24901 do, while -25000 and -24900
        // don't, so the limits of that range are excluded.
        for (int code : {0, -2, -10, -12, -24999, -24901})
            QTest::newRow(qPrintable(QString::number(code))) << code << true;
        for (int code : {-1, -24900, -25000, -17, -1001})
            QTest::newRow(qPrintable(QString::number(code))) << code << false;
    }

    void deliveredSet()
    {
        QFETCH(int, code);
        QFETCH(bool, delivered);
        const QSharedPointer<CSpace> space = m_Fix.spaces().addSpace(QStringLiteral("Docs"));
        const CSpaceFixture::Member bob = addBob(space->getSpaceID(), CSpaceUser::U_ACTIVE, 0x541);
        // Collects what the code tries to send. The lambda fills it by reference, which is valid
        // only until this test ends.
        QStringList requests;
        // Answers each request with the row's code, so no server is involved and the result
        // depends on the code alone.
        CRegServer::setDeviceMessageTransportForTesting([&](const CRegServer::DeviceMessageRequest &r) {
            requests << r.command + QLatin1Char(' ') + r.userName + QLatin1Char(' ') + r.messageType;
            return CRegResult::Code(code);
        });
        QCOMPARE(regServer()->sendDepotDataChanged(bob.addressID, QStringLiteral("SRV"),
                     QStringLiteral("kmp://h.example:1/"), 0, {QString::fromLatin1(space->getGlobalSpaceID())}),
            delivered);
        QCOMPARE(regServer()->sendSpaceDeleted(space, QStringLiteral("bob"), server()), delivered);
        // The same two entries are expected for every code, so a failed delivery isn't repeated
        // and each call sends exactly one request.
        QCOMPARE(requests,
            (QStringList {QStringLiteral("send bob depot-change"), QStringLiteral("send bob space-deleted-on-server")}));
        // The static check must agree with what the two sending methods returned.
        QCOMPARE(CRegServer::isDeliveredResult(CRegResult::Code(code)), delivered);
    }

    // ---- Kicks ------------------------------------------------------------------------

    void masterUserIsNotKickedWithoutForce()
    {
        const QSharedPointer<CSpace> space = m_Fix.spaces().addSpace(QStringLiteral("Docs"));
        // The rights 0xFFF make bob a master user here; the other tests use 0x541 for an ordinary
        // member.
        const CSpaceFixture::Member bob = addBob(space->getSpaceID(), CSpaceUser::U_ACTIVE, 0xFFF);
        CSpaceUser::UStatus status = CSpaceUser::U_NOT_IN_SPACE;
        QString name;
        // Without force the call fails before anything is sent, and bob's status in the Space
        // stays as it was.
        QVERIFY(!regServer()->sendKickUser(space->getSpaceID(), bob.userID, status, name, false));
        QVERIFY(m_Fix.serviceCommands().isEmpty());
        QCOMPARE(statusOf(space->getSpaceID(), bob.userID), CSpaceUser::U_ACTIVE);
    }

    void kicks_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<quint32>("rights");
        QTest::addColumn<bool>("force");
        // Tells whether the server must also receive a revocation. It is expected for the forced
        // kick and the invited member, but not for the active member with fewer rights, who only
        // gets the message.
        QTest::addColumn<bool>("revoked");
        QTest::newRow("master user with force") << int(CSpaceUser::U_ACTIVE) << quint32(0xFFF) << true << true;
        QTest::newRow("invited member") << int(CSpaceUser::U_INVITED) << quint32(0x541) << false << true;
        QTest::newRow("active member") << int(CSpaceUser::U_ACTIVE) << quint32(0x541) << false << false;
    }

    void kicks()
    {
        QFETCH(int, status);
        QFETCH(quint32, rights);
        QFETCH(bool, force);
        QFETCH(bool, revoked);
        const QSharedPointer<CSpace> space = m_Fix.spaces().addSpace(QStringLiteral("Docs"));
        const QString globalID = QString::fromLatin1(space->getGlobalSpaceID());
        const CSpaceFixture::Member bob = addBob(space->getSpaceID(), CSpaceUser::UStatus(status), rights);
        // Starts with a value that none of the rows uses, so the comparison below proves that
        // sendKickUser() wrote the status.
        CSpaceUser::UStatus before = CSpaceUser::U_NOT_IN_SPACE;
        QString name;
        QVERIFY(regServer()->sendKickUser(space->getSpaceID(), bob.userID, before, name, force));
        // The status reported is the one from before the kick, so the caller can still tell an
        // invited member from an active one.
        QCOMPARE(int(before), status);
        QCOMPARE(name, QStringLiteral("bob"));
        const QVariantList revocations = m_Fix.reg().state().value(QStringLiteral("revocations")).toList();
        QCOMPARE(revocations.size(), revoked ? 1 : 0);
        if (revoked) {
            const QVariantMap revocation = revocations.first().toMap();
            QCOMPARE(revocation.value(QStringLiteral("username")).toString(), QStringLiteral("bob"));
            // The revocation names the Space only by the hash built from its ID and the user name.
            QCOMPARE(revocation.value(QStringLiteral("spacehash")).toString(), deviceMessagesHash(globalID, QStringLiteral("bob")));
            QCOMPARE(revocation.value(QStringLiteral("ownspace")).toString(), QStringLiteral("false"));
        }
        // Both of bob's devices got the kick message.
        for (quint64 device : {50, 51}) {
            // The queue is read for each device separately, since every one of them needs its own
            // copy.
            QString mtype;
            QString hash;
            const auto elements = deviceMessagesElements(receivedDocument(device, &mtype, &hash));
            QCOMPARE(mtype, QStringLiteral("kick-user"));
            QCOMPARE(hash, deviceMessagesHash(globalID, QStringLiteral("bob")));
            QCOMPARE(elements.size(), 8);
            // Position 1 is the device that sent the kick and position 6 the user who is removed;
            // both are of type text and easily confused.
            QCOMPARE(elements.at(1).second, space->getLocalDeviceGlobalID());
            QCOMPARE(elements.at(6).second, QStringLiteral("bob"));
        }
        // Only the change is checked, not the new status, as that may differ between the rows.
        QVERIFY(statusOf(space->getSpaceID(), bob.userID) != CSpaceUser::UStatus(status));
    }

    void ownerWithoutMasterRightsIsKicked()
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Owned");
        // Only the row is created at first, because the owner has to be written before the Space
        // object is fetched.
        const quint32 spaceID = m_Fix.spaces().addSpaceRow(options);
        QVERIFY(spaceID);
        const CSpaceFixture::Member bob = addBob(spaceID, CSpaceUser::U_ACTIVE, 0x541);
        QVERIFY(CDBAPI().updateSpaceValueUInt(spaceID, QStringLiteral("SpaceOwner"), bob.userID));
        const QSharedPointer<CSpace> space = KM_GET_SPACE(m_Fix.spaces().manager(), spaceID, CSpace::LK_None);
        QVERIFY(space);
        // Confirms that the object sees bob as the owner; without this the test could pass while
        // kicking an ordinary member.
        QCOMPARE(space->getSpaceOwner(), bob.userID);
        CSpaceUser::UStatus before = CSpaceUser::U_NOT_IN_SPACE;
        QString name;
        // The outcome is judged by the message in the queue of device 50, not by the return value.
        regServer()->sendKickUser(spaceID, bob.userID, before, name, false);
        QString mtype;
        receivedDocument(50, &mtype);
        QCOMPARE(mtype, QStringLiteral("kick-user"));
    }

    void kickingOneselfSendsNothing()
    {
        const QSharedPointer<CSpace> space = m_Fix.spaces().addSpace(QStringLiteral("Docs"));
        CSpaceUser::UStatus status = CSpaceUser::U_NOT_IN_SPACE;
        QString name;
        // Removing the local user succeeds and reports the status, but there is nobody else to
        // tell, so no request may go out.
        QVERIFY(regServer()->sendKickUser(space->getSpaceID(), space->getLocalUser(), status, name, false));
        QCOMPARE(status, CSpaceUser::U_ACTIVE);
        QVERIFY(m_Fix.serviceCommands().isEmpty());
    }

    // ---- Other notices -----------------------------------------------------------------

    void serverChangeForAnEmailAddressSendsNothing()
    {
        const QSharedPointer<CSpace> space = m_Fix.spaces().addSpace(QStringLiteral("Docs"));
        // This member has an e-mail address but no user name, so there is no account whose devices
        // could be reached.
        CSpaceFixture::MemberOptions mailOnly;
        mailOnly.email = QStringLiteral("someone@example.org");
        const CSpaceFixture::Member member = m_Fix.spaces().addMember(space->getSpaceID(), mailOnly);
        QVERIFY(member.addressID);
        // Having nothing to send counts as success, so a caller doesn't try again for such a
        // member.
        QVERIFY(regServer()->sendDepotDataChanged(member.addressID, QStringLiteral("SRV"),
            QStringLiteral("kmp://h.example:1/"), 0, {QString::fromLatin1(space->getGlobalSpaceID())}));
        QVERIFY(m_Fix.serviceCommands().isEmpty());
    }

    void serverChangeReachesTheMember()
    {
        const QSharedPointer<CSpace> space = m_Fix.spaces().addSpace(QStringLiteral("Docs"));
        const CSpaceFixture::Member bob = addBob(space->getSpaceID(), CSpaceUser::U_ACTIVE, 0x541);
        QVERIFY(regServer()->sendDepotDataChanged(bob.addressID, QStringLiteral("SRV"),
            QStringLiteral("kmp://h.example:1/"), 300, {QStringLiteral("A-1"), QStringLiteral("B-2")}));
        QString mtype;
        QString hash;
        const auto elements = deviceMessagesElements(receivedDocument(51, &mtype, &hash));
        QCOMPARE(mtype, QStringLiteral("depot-change"));
        // The notice can cover several Spaces at once, here A-1 and B-2, so it carries no hash of
        // a single one.
        QVERIFY(hash.isEmpty());
        // Position 4 is the list of Space IDs. value() gives an empty pair for a list that is too
        // short, so the comparison fails without an out-of-range access.
        QCOMPARE(elements.value(4).second, QStringLiteral("A-1,B-2"));
    }

    void spaceDeletedReachesTheMember()
    {
        const QSharedPointer<CSpace> space = m_Fix.spaces().addSpace(QStringLiteral("Docs"));
        // Bob isn't a member of this Space; the user name and the server name are enough to
        // address the message.
        QVERIFY(regServer()->sendSpaceDeleted(space, QStringLiteral("bob"), server()));
        QString mtype;
        QString hash;
        const auto elements = deviceMessagesElements(receivedDocument(50, &mtype, &hash));
        QCOMPARE(mtype, QStringLiteral("space-deleted-on-server"));
        QCOMPARE(hash, deviceMessagesHash(QString::fromLatin1(space->getGlobalSpaceID()), QStringLiteral("bob")));
        QCOMPARE(elements.value(0).second, QStringLiteral("105"));
        // An unknown user counts as delivered (-2).
        QVERIFY(regServer()->sendSpaceDeleted(space, QStringLiteral("nobody"), server()));
    }

    void ownNoticesReachTheOwnDevices_data()
    {
        // One flag switches both the call and the expectations, as the two notices differ in
        // command, type and element positions.
        QTest::addColumn<bool>("email");
        QTest::newRow("e-mail change") << true;
        QTest::newRow("parcel change") << false;
    }

    void ownNoticesReachTheOwnDevices()
    {
        QFETCH(bool, email);
        const CRegResult::Code code = email
            ? regServer()->sendNewEmailNotification(QStringLiteral("old@example.org"), QStringLiteral("new@example.org"))
            : regServer()->sendNotifyParcelChange(QStringLiteral("space-key:A"));
        QCOMPARE(code, CRegResult::Success);
        // The e-mail change goes out with the notify command and the parcel change with send, yet
        // both end up in the queue of the user's other device.
        QVERIFY(m_Fix.serviceCommands().contains(email ? QStringLiteral("notify") : QStringLiteral("send")));
        QString mtype;
        const auto elements = deviceMessagesElements(receivedDocument(CDeviceMessageFixture::s_OtherOwnDevice, &mtype));
        QCOMPARE(mtype, email ? QStringLiteral("email-change") : QStringLiteral("parcel-changed"));
        QCOMPARE(elements.value(0).second, email ? QStringLiteral("106") : QStringLiteral("112"));
        // The new address is the fifth element of its message, while the parcel list directly
        // follows the command number.
        QCOMPARE(elements.value(email ? 4 : 1).second,
            email ? QStringLiteral("new@example.org") : QStringLiteral("space-key:A"));
    }
};

// As the class is declared in this source file, the moc output has to be included after it.
KM_TEST_MAIN(TestDeviceMessages)
#include "tst_devicemessages.moc"

#include <memory>

#include <QSignalSpy>
#include <QSqlRecord>
#include <QThread>
#include <QtTest>

#include "RegServerCom/Invitation.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/RegServerPollerTask.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "core/Task.h"
#include "cryptography/KeyAES.h"
#include "cryptography/StaticKeyCrypter.h"
#include "db/DBLogType.h"
#include "db/DBQuery.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/DBFixture.h"
#include "support/DeviceMessageFixture.h"
#include "support/InvitationTestUtil.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

const char kMsgHandlersServerUrl[] = "km2://127.0.0.9:9090/";

bool msgHandlersGoOn()
{
    return true;
}

QString msgHandlersScalar(const QString &sql)
{
    CDBQuery query = CDBQuery::mkQuery(sql);
    if (!query.execute() || !query.next())
        return QStringLiteral("<no row>");
    QStringList values;
    for (int i = 0; i < query.record().count(); ++i)
        values << query.value(i).toString();
    return values.join(QLatin1Char('|'));
}

int msgHandlersCount(const QString &sql)
{
    return msgHandlersScalar(sql).toInt();
}

// A Space key as an invitation carries it, and the shared secret of the tests.
const QByteArray kMsgHandlersKey = QByteArray(32, 'k').toBase64();

// A hang guard for a read that a record left locked would block for ever.
const unsigned long kMsgHandlersListingMs = 90000;

// What the agent's getServers reads (the default server, then each record's
// name and URL), read on a thread of its own as the main thread reads it
// beside the poller's task thread. False when the reads did not end within
// the guard: a record was left locked.
bool msgHandlersListServers(CSpaceManager *manager, QMap<QString, QString> *listing, QString *defaultName)
{
    std::unique_ptr<QThread> reader(QThread::create([manager, listing, defaultName] {
        *defaultName = manager->getDefaultServer();
        for (const quint32 id : manager->getServerIds(false)) {
            const CServerUnlockingPointer server = manager->getServerById(id);
            if (server)
                listing->insert(server->getServerName(),
                    server->getServerURL().toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF)));
        }
    }));
    reader->start();
    if (reader->wait(kMsgHandlersListingMs))
        return true;
    // Blocked for good: left running, as destroying it would end the run.
    reader.release();
    return false;
}

} // namespace

class TestMessageHandlers : public QObject
{
    Q_OBJECT

private:
    CDeviceMessageFixture m_Fix;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    QSharedPointer<CSpace> m_Docs;
    CSpaceFixture::Member m_Bob;
    CSpaceFixture::Member m_Carol;
    unsigned int m_NextID = 1000;

    CRegServer *regServer() const { return CKernel::sRegServer(); }
    CRegServerPollerTask *poller() const { return regServer()->pollerTask(); }
    QString server() const { return QLatin1String(CDeviceMessageFixture::s_Server); }
    QString own() { return m_Fix.spaces().userName(); }

    CSpaceFixture::Member addMember(quint32 spaceID, const QString &name, quint32 rights)
    {
        CSpaceFixture::MemberOptions options;
        options.userName = name;
        options.regServerName = server();
        options.rights = rights;
        options.devices << CSpaceFixture::DeviceOptions();
        return m_Fix.spaces().addMember(spaceID, options);
    }

    // Placeholders of the tables: %GS% the Space "Docs", %SRV% its server,
    // %LD% this device in it, %BD% bob's device, %CD% carol's, %OWN% the
    // logged-in user.
    QString fill(QString text)
    {
        text.replace(QLatin1String("%GS%"), QString::fromLatin1(m_Docs->getGlobalSpaceID()));
        text.replace(QLatin1String("%SRV%"), QString::fromLatin1(m_Docs->getGlobalServerID()));
        text.replace(QLatin1String("%LD%"), m_Docs->getLocalDeviceGlobalID());
        text.replace(QLatin1String("%BD%"), m_Bob.deviceGlobalIDs.value(0));
        text.replace(QLatin1String("%CD%"), m_Carol.deviceGlobalIDs.value(0));
        text.replace(QLatin1String("%OWN%"), own());
        return text;
    }

    CRegMessageOrigin origin(const QString &kind, const QString &user) const
    {
        CRegMessageOrigin result;
        if (kind == QLatin1String("regserver")) {
            result.kind = CRegMessageOrigin::RegServer;
        } else if (kind == QLatin1String("device")) {
            result.kind = CRegMessageOrigin::Device;
            result.userName = user;
            result.regServerName = server();
            result.deviceID = 77;
        }
        return result;
    }

    QVariantMap forgedOrigin(const QString &kind, const QString &user) const
    {
        if (kind == QLatin1String("regserver"))
            return CDeviceMessageFixture::regServerOrigin();
        if (kind == QLatin1String("device"))
            return CDeviceMessageFixture::deviceOrigin(user, server(), 77);
        return QVariantMap();
    }

    // The message handed to the handlers directly; true when it was deleted.
    // `id` 0: a new message ID.
    bool handle(const QString &text, const CRegMessageOrigin &from, bool *deletedOnServer = nullptr,
        bool *gotNew = nullptr, unsigned int id = 0)
    {
        m_Fix.reg().clearJournal();
        bool got = false;
        const bool result = poller()->processRegServerMessage(id ? id : ++m_NextID, text, from, got);
        if (deletedOnServer)
            *deletedOnServer = m_Fix.serviceCommands().contains(QStringLiteral("deleteMessage"));
        if (gotNew)
            *gotNew = got;
        return result;
    }

    // One poll through the double, as the poller's cycle makes it.
    void pollOnce()
    {
        CRegResult::Code code = CRegResult::Success;
        const QString reply = regServer()->pollRegServer(QStringLiteral("Kvx"), QString(), QStringLiteral("linux"),
            0, code);
        QVERIFY2(!reply.isEmpty(), qPrintable(QString::number(int(code))));
        bool needInfo = false;
        bool got = false;
        poller()->processRegServerResult(reply, needInfo, got);
    }

    QSharedPointer<CInvitation> invitationFor(const QString &globalID, const QString &inviter)
    {
        return InvitationTestUtil::invitation(QStringLiteral("dav://127.0.0.1:1/held-space"),
            QString::fromLatin1(kMsgHandlersKey), QStringLiteral("1345"),
            {{QStringLiteral("UserName"), inviter}, {QStringLiteral("RegServerName"), server()},
                {QStringLiteral("GlobalSpaceID"), globalID}, {QStringLiteral("SpaceName"), QStringLiteral("Held")}});
    }

    QString invitationBody(int command, const QString &globalID, const QString &key) const
    {
        return QStringLiteral("<Command>%1</Command><UserName>carol</UserName><RegServerName>%2</RegServerName>"
                              "<GlobalSpaceID>%3</GlobalSpaceID><SpaceName>Offered</SpaceName>"
                              "<SpaceURL>dav://127.0.0.1:1/offered</SpaceURL><SpaceKey>%4</SpaceKey>"
                              "<SpaceRights>1345</SpaceRights>")
            .arg(command)
            .arg(server(), globalID, key);
    }

private slots:
    void initTestCase() { QVERIFY2(m_Fix.start(), qPrintable(m_Fix.lastError())); }
    void cleanupTestCase() { m_Fix.stop(); }

    void init()
    {
        m_Tasks.reset(new CScopedTaskManager);
        CTask::setTasksMayStart(false);
        QVERIFY2(m_Fix.setUp(), qPrintable(m_Fix.lastError()));
        QVERIFY2(m_Fix.addRemoteUser(QStringLiteral("bob"), {50}), qPrintable(m_Fix.lastError()));
        CRegServerPollerTask::resetWipeOutRegisteredForTesting();
        CSpaceFixture::SpaceOptions docs;
        docs.name = QStringLiteral("Docs");
        docs.columns.insert(QStringLiteral("DepotGlobalID"), QStringLiteral("SRV-DOCS"));
        m_Docs = m_Fix.spaces().addSpace(docs);
        QVERIFY(m_Docs);
        // bob may read and write; carol is an administrator.
        m_Bob = addMember(m_Docs->getSpaceID(), QStringLiteral("bob"), 0x541);
        m_Carol = addMember(m_Docs->getSpaceID(), QStringLiteral("carol"), 0x7FF);
        QVERIFY(m_Bob.userID && m_Carol.userID);
        regServer()->setInvitationsForTesting({});
        regServer()->setUserSharedSecret(CKeyAES(QByteArray(32, 's').constData(), 32));
        QVERIFY(m_Fix.reg().clearJournal());
    }

    void cleanup()
    {
        regServer()->setInvitationsForTesting({});
        if (regServer()->isDeviceWipedOut())
            regServer()->setAndSaveDeviceWipedOut(false);
        CRegServerPollerTask::resetWipeOutRegisteredForTesting();
        m_Docs.clear();
        m_Fix.tearDown();
        m_Tasks.reset();
    }

    // ---- Texts and their fate ------------------------------------------------------

    void fate_data()
    {
        QTest::addColumn<QString>("form");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("countSql");
        QTest::addColumn<int>("count");

        const QString logs = QStringLiteral("SELECT COUNT(*) FROM tbl_log WHERE Type = %1");
        const QString decline = QStringLiteral("<Command>103</Command><UserName>carol</UserName>"
                                               "<RegServerName>fixture-regserver</RegServerName>"
                                               "<GlobalSpaceID>%GS%</GlobalSpaceID>");
        QTest::newRow("armour with CR LF control characters") << "crlf" << decline
            << "device" << "carol" << logs.arg(int(CDBLogType::LT_InvitationDeclined)) << 0;
        QTest::newRow("decline") << "armour" << decline << "device" << "carol"
                                 << logs.arg(int(CDBLogType::LT_InvitationDeclined)) << 1;
        QTest::newRow("embedded declaration")
            << "armour" << (QStringLiteral("<?xml version=\"1.0\"?>") + decline) << "device"
            << "carol" << logs.arg(int(CDBLogType::LT_InvitationDeclined)) << 1;
        QTest::newRow("payload cut at a zero byte") << "zero" << decline
            << "device" << "carol" << logs.arg(int(CDBLogType::LT_InvitationDeclined)) << 1;
        QTest::newRow("decline for an unknown Space")
            << "armour" << (QString(decline).replace(QLatin1String("%GS%"), QLatin1String("NONE")))
            << "device" << "carol" << logs.arg(int(CDBLogType::LT_InvitationDeclined)) << 0;
        QTest::newRow("not XML") << "armour" << (QStringLiteral("<Command>103</Comm"))
                                 << "device" << "carol" << logs.arg(int(CDBLogType::LT_InvitationDeclined)) << 0;
        for (const QString &command : {QStringLiteral("99"), QStringLiteral("113"), QStringLiteral(""),
                 QStringLiteral("abc")})
            QTest::newRow(qPrintable(QStringLiteral("command '%1'").arg(command)))
                << "armour" << (QStringLiteral("<Command>%1</Command><UserName>carol</UserName>"
                                                                "<RegServerName>fixture-regserver</RegServerName>")
                                                     .arg(command))
                << "device" << "carol" << QStringLiteral("SELECT COUNT(*) FROM tbl_log") << 0;
        QTest::newRow("e-mail change for another user")
            << "armour" << (QStringLiteral("<Command>106</Command><UserName>somebody</UserName>"
                                                            "<RegServerName>fixture-regserver</RegServerName>"
                                                            "<NewEmail>x@example.org</NewEmail>"))
            << "device" << "somebody" << logs.arg(int(CDBLogType::LT_UserRegEmailChanged)) << 0;
        QTest::newRow("e-mail change from an own device")
            << "armour" << (QStringLiteral("<Command>106</Command><UserName>%OWN%</UserName>"
                                                            "<RegServerName>fixture-regserver</RegServerName>"
                                                            "<OldEmail>a@example.org</OldEmail>"
                                                            "<NewEmail>new@example.org</NewEmail>"))
            << "device" << "%OWN%" << logs.arg(int(CDBLogType::LT_UserRegEmailChanged)) << 1;
        // Only the Spaces on that server change, without entries.
        QTest::newRow("server change with an empty list")
            << "armour" << (QStringLiteral("<Command>107</Command><GlobalServerID>%SRV%</GlobalServerID>"
                                                            "<ServerURL>%1</ServerURL><LogPageSize>0</LogPageSize>"
                                                            "<GlobalSpaceIds></GlobalSpaceIds>")
                                                 .arg(QLatin1String(kMsgHandlersServerUrl)))
            << "device" << "carol" << logs.arg(int(CDBLogType::LT_ServerAccessReceived)) << 0;
        QTest::newRow("server change for the listed Space")
            << "armour" << (QStringLiteral("<Command>107</Command><GlobalServerID>%SRV%</GlobalServerID>"
                                                            "<ServerURL>%1</ServerURL><LogPageSize>0</LogPageSize>"
                                                            "<GlobalSpaceIds>%GS%</GlobalSpaceIds>")
                                                 .arg(QLatin1String(kMsgHandlersServerUrl)))
            << "device" << "carol" << logs.arg(int(CDBLogType::LT_ServerAccessReceived)) << 1;
        QTest::newRow("own deletion")
            << "armour" << (QStringLiteral("<Command>105</Command><GlobalDeviceID>%LD%</GlobalDeviceID>"
                                                            "<UserName>%OWN%</UserName>"
                                                            "<RegServerName>fixture-regserver</RegServerName>"
                                                            "<GlobalSpaceID>%GS%</GlobalSpaceID>"))
            << "device" << "%OWN%" << logs.arg(int(CDBLogType::LT_SpaceDeletedOnServer)) << 0;
        QTest::newRow("deletion by an administrator")
            << "armour" << (QStringLiteral("<Command>105</Command><GlobalDeviceID>%CD%</GlobalDeviceID>"
                                                            "<UserName>carol</UserName>"
                                                            "<RegServerName>fixture-regserver</RegServerName>"
                                                            "<GlobalSpaceID>%GS%</GlobalSpaceID>"))
            << "device" << "carol" << logs.arg(int(CDBLogType::LT_SpaceDeletedOnServer)) << 1;
        QTest::newRow("deletion of an unknown Space")
            << "armour" << (QStringLiteral("<Command>105</Command><GlobalDeviceID>%CD%</GlobalDeviceID>"
                                                            "<UserName>carol</UserName><GlobalSpaceID>NONE</GlobalSpaceID>"))
            << "device" << "carol" << logs.arg(int(CDBLogType::LT_SpaceDeletedOnServer)) << 0;
    }

    void fate()
    {
        QFETCH(QString, form);
        QFETCH(QString, body);
        QFETCH(QString, kind);
        QFETCH(QString, user);
        QFETCH(QString, countSql);
        QFETCH(int, count);
        QString text = CDeviceMessageFixture::armour(fill(body));
        if (form == QLatin1String("crlf")) {
            text.replace(QLatin1String("\\r\\n"), QLatin1String("\r\n"));
        } else if (form == QLatin1String("zero")) {
            const QString hex = QString::fromLatin1(fill(body).toUtf8().toHex());
            text.replace(hex, hex + QStringLiteral("00") + QString::fromLatin1(QByteArray("<Command>9").toHex()));
        }
        bool deleted = false;
        QVERIFY(handle(text, origin(kind, fill(user)), &deleted));
        QVERIFY(deleted);
        QCOMPARE(msgHandlersCount(countSql), count);
    }

    void ownEmailChangeIsTakenOver()
    {
        QSignalSpy changed(poller(), &CRegServerPollerTask::doRegEmailChanged);
        QVERIFY(handle(CDeviceMessageFixture::armour(
                           fill(QStringLiteral("<Command>106</Command><UserName>%OWN%</UserName>"
                                               "<RegServerName>fixture-regserver</RegServerName>"
                                               "<NewEmail>new@example.org</NewEmail>"))),
            origin(QStringLiteral("device"), own())));
        QCOMPARE(regServer()->getRegEmail(), QStringLiteral("new@example.org"));
        QCOMPARE(changed.size(), 1);
    }

    void failingActivityInsertKeepsTheMessage()
    {
        {
            CDBQuery trigger = CDBQuery::mkQuery(QStringLiteral(
                "CREATE TEMP TRIGGER msghandlers_refuse BEFORE INSERT ON tbl_log BEGIN SELECT RAISE(ABORT, 'refused'); END"));
            QVERIFY(trigger.execute());
        }
        const QString text = CDeviceMessageFixture::armour(
            fill(QStringLiteral("<Command>103</Command><UserName>carol</UserName>"
                                "<RegServerName>fixture-regserver</RegServerName><GlobalSpaceID>%GS%</GlobalSpaceID>")));
        bool deleted = true;
        QVERIFY(!handle(text, origin(QStringLiteral("device"), QStringLiteral("carol")), &deleted));
        QVERIFY(!deleted);
        CDBQuery drop = CDBQuery::mkQuery(QStringLiteral("DROP TRIGGER msghandlers_refuse"));
        QVERIFY(drop.execute());
        QVERIFY(handle(text, origin(QStringLiteral("device"), QStringLiteral("carol")), &deleted));
        QVERIFY(deleted);
    }

    // ---- Invitations ----------------------------------------------------------------------

    void storeAndForwardInvitation_data()
    {
        QTest::addColumn<QString>("secret");
        QTest::addColumn<bool>("withKey");
        QTest::addColumn<bool>("stored");
        QTest::newRow("right secret") << "s" << true << true;
        QTest::newRow("no shared secret") << "" << true << false;
        QTest::newRow("wrong secret") << "w" << true << false;
        QTest::newRow("no Space key") << "s" << false << false;
    }

    void storeAndForwardInvitation()
    {
        QFETCH(QString, secret);
        QFETCH(bool, withKey);
        QFETCH(bool, stored);
        // The sender encrypts the key with the shared secret ('s' * 32).
        CStaticKeyCrypter sender(CKeyAES(QByteArray(32, 's').constData(), 32));
        QByteArray encrypted;
        QVERIFY(sender.encrypt(&msgHandlersGoOn, kMsgHandlersKey, encrypted));
        regServer()->setUserSharedSecret(
            secret.isEmpty() ? CKeyAES() : CKeyAES(QByteArray(32, secret.at(0).toLatin1()).constData(), 32));
        const QString text = CDeviceMessageFixture::armour(invitationBody(
            102, QStringLiteral("OFFERED-1"), withKey ? QString::fromLatin1(encrypted.toHex()) : QString()));
        bool deleted = false;
        bool gotNew = false;
        QVERIFY(handle(text, origin(QStringLiteral("device"), QStringLiteral("carol")), &deleted, &gotNew));
        QVERIFY(deleted);
        QCOMPARE(gotNew, stored);
        QSharedPointer<CInvitation> held;
        QCOMPARE(regServer()->getInvitationBySpaceID("OFFERED-1", held) && held, stored);
        if (stored) {
            QCOMPARE(held->getType(), 100);
            QCOMPARE(held->getSpaceKeyText(), QString::fromLatin1(kMsgHandlersKey));
            QCOMPARE(msgHandlersCount(QStringLiteral("SELECT COUNT(*) FROM tbl_log WHERE Type = %1")
                                          .arg(int(CDBLogType::LT_InvitationReceived))),
                1);
            // The same message delivered again: deleted, nothing new.
            QVERIFY(handle(text, origin(QStringLiteral("device"), QStringLiteral("carol")), &deleted, &gotNew,
                held->getServerMessageID()));
            QVERIFY(deleted && !gotNew);
        }
    }

    void kickForASpaceKnownOnlyByAnInvitation_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("user");
        QTest::addColumn<bool>("removed");
        QTest::newRow("from the inviter's device") << "device" << "carol" << true;
        QTest::newRow("from another user's device") << "device" << "bob" << false;
        QTest::newRow("without origin") << "none" << "" << false;
    }

    void kickForASpaceKnownOnlyByAnInvitation()
    {
        QFETCH(QString, kind);
        QFETCH(QString, user);
        QFETCH(bool, removed);
        QSharedPointer<CInvitation> held = invitationFor(QStringLiteral("HELD-1"), QStringLiteral("carol"));
        QVERIFY(held);
        bool isNew = false;
        QVERIFY(regServer()->addInvitation(held, isNew) && isNew);
        CLogCapture log;
        bool deleted = false;
        QVERIFY(handle(CDeviceMessageFixture::armour(
                           QStringLiteral("<Command>104</Command><GlobalDeviceID>DEV-X</GlobalDeviceID>"
                                          "<UserName>%1</UserName><RegServerName>fixture-regserver</RegServerName>"
                                          "<GlobalSpaceID>HELD-1</GlobalSpaceID><KickTime>0</KickTime>"
                                          "<KickUserName>%2</KickUserName>")
                               .arg(user, own())),
            origin(kind, user), &deleted));
        QVERIFY(deleted);
        // Without an attested sender the kick is refused before any lookup.
        QVERIFY(log.contains(kind == QLatin1String("none") ? QStringLiteral("Refused a device message.")
                                                           : QStringLiteral("Kick message, space not found:")));
        QSharedPointer<CInvitation> after;
        QCOMPARE(regServer()->getInvitationBySpaceID("HELD-1", after), !removed);
    }

    // A member's word that the Space is gone on its server moves the phase
    // only forward: from an archived Space to "gone", never over a deletion
    // this device has under way or has finished.
    void spaceDeletedMessageMovesThePhaseOnlyForward_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<int>("after");
        QTest::newRow("archived") << int(CSpace::P_ARCHIVED) << int(CSpace::P_SERVER_GONE);
        QTest::newRow("own deletion on the server under way")
            << int(CSpace::P_DELETE_SERVER) << int(CSpace::P_DELETE_SERVER);
        QTest::newRow("own deletion on the server under way, folder too")
            << int(CSpace::P_DELETE_SERVER_DELINFS) << int(CSpace::P_DELETE_SERVER_DELINFS);
        QTest::newRow("deleted on the server") << int(CSpace::P_SERVER_DELETED) << int(CSpace::P_SERVER_DELETED);
    }

    void spaceDeletedMessageMovesThePhaseOnlyForward()
    {
        QFETCH(int, phase);
        QFETCH(int, after);
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Archived");
        options.phase = CSpace::Phase(phase);
        const QSharedPointer<CSpace> space = m_Fix.spaces().addSpace(options);
        QVERIFY(space);
        const CSpaceFixture::Member carol = addMember(space->getSpaceID(), QStringLiteral("carol"), 0x7FF);
        QSignalSpy deleted(poller(), &CRegServerPollerTask::doSpaceDeletedOnServer);
        QVERIFY(handle(CDeviceMessageFixture::armour(
                           QStringLiteral("<Command>105</Command><GlobalDeviceID>%1</GlobalDeviceID>"
                                          "<UserName>carol</UserName><RegServerName>fixture-regserver</RegServerName>"
                                          "<GlobalSpaceID>%2</GlobalSpaceID>")
                               .arg(carol.deviceGlobalIDs.value(0), QString::fromLatin1(space->getGlobalSpaceID()))),
            origin(QStringLiteral("device"), QStringLiteral("carol"))));
        QCOMPARE(int(space->getPhase()), after);
        const bool moved = after == int(CSpace::P_SERVER_GONE);
        QCOMPARE(deleted.size(), moved ? 1 : 0);
        if (moved)
            QCOMPARE(deleted.first().first().toUInt(), space->getSpaceID());
        QCOMPARE(msgHandlersCount(QStringLiteral("SELECT COUNT(*) FROM tbl_log WHERE Type = %1 AND UserID = %2")
                                      .arg(int(CDBLogType::LT_SpaceDeletedOnServer))
                                      .arg(carol.userID)),
            moved ? 1 : 0);
    }

    // ---- Server records after a message, through the registration server ---------------------

    // The messages that look a server record up (a server moved, a new
    // storage server, one removed), polled from the double, leave no record
    // locked: another thread then reads every record, as the main thread's
    // getServers does, and finds the change.
    void serverMessagesLeaveNoRecordLocked_data()
    {
        QTest::addColumn<QString>("message");
        QTest::newRow("107 server changed") << "changed";
        QTest::newRow("109 new storage server") << "new";
        QTest::newRow("110 storage server removed") << "removed";
    }

    void serverMessagesLeaveNoRecordLocked()
    {
        QFETCH(QString, message);
        CSpaceFixture::ServerOptions docsServer;
        docsServer.name = QStringLiteral("Docs server");
        docsServer.globalID = "SRV-DOCS";
        docsServer.ownerName = QStringLiteral("carol");
        docsServer.url = QStringLiteral("kmp://127.0.0.1:8443/docs");
        QVERIFY(m_Fix.spaces().addServer(docsServer));
        const QString depot = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><document>"
                                             "<RepositoryName>New storage</RepositoryName>"
                                             "<HostUrl>kmp://127.0.0.1:8443/storage</HostUrl>"
                                             "<OwnerName>%1</OwnerName><RepositoryID>77</RepositoryID>"
                                             "<globalDepotID>SRV-NEW</globalDepotID></document>")
                                  .arg(own());
        const QString newStorage = QStringLiteral("<Command>109</Command><UserName>%OWN%</UserName>"
                                                  "<File>%1</File><IsCloud>true</IsCloud>")
                                       .arg(QString::fromLatin1(depot.toUtf8().toBase64()));
        QList<QPair<QString, QVariantMap>> bodies;
        if (message == QLatin1String("changed")) {
            bodies.append({QStringLiteral("<Command>107</Command><GlobalServerID>SRV-DOCS</GlobalServerID>"
                                          "<ServerURL>kmp://127.0.0.1:8444/moved</ServerURL><LogPageSize>0</LogPageSize>"
                                          "<GlobalSpaceIds>%GS%</GlobalSpaceIds>"),
                forgedOrigin(QStringLiteral("device"), QStringLiteral("carol"))});
        } else {
            bodies.append({newStorage, forgedOrigin(QStringLiteral("regserver"), QString())});
            if (message == QLatin1String("removed"))
                bodies.append({QStringLiteral("<Command>110</Command><UserName>%OWN%</UserName><DepotID>77</DepotID>"
                                              "<HostUrl>kmp://127.0.0.1:8443/storage</HostUrl>"),
                    forgedOrigin(QStringLiteral("regserver"), QString())});
        }
        for (const auto &body : qAsConst(bodies)) {
            QVERIFY(m_Fix.queueForged(own(), CDeviceMessageFixture::armour(fill(body.first)), body.second) > 0);
            pollOnce();
        }

        QMap<QString, QString> listing;
        QString defaultName;
        QVERIFY2(msgHandlersListServers(m_Fix.spaces().manager(), &listing, &defaultName),
            "a server record was left locked");
        if (message == QLatin1String("changed")) {
            QCOMPARE(listing.keys(), QStringList {QStringLiteral("Docs server")});
            QCOMPARE(listing.value(QStringLiteral("Docs server")), QStringLiteral("kmp://127.0.0.1:8444/moved"));
        } else if (message == QLatin1String("new")) {
            QCOMPARE(listing.keys(), (QStringList {QStringLiteral("Docs server"), QStringLiteral("New storage")}));
            QCOMPARE(defaultName, QStringLiteral("New storage"));
        } else {
            QCOMPARE(listing.keys(), QStringList {QStringLiteral("Docs server")});
        }
        // One entry for the moved or new server, and one for the removal.
        const QString entries = QStringLiteral("SELECT COUNT(*) FROM tbl_log WHERE Type = %1");
        QCOMPARE(msgHandlersCount(entries.arg(int(CDBLogType::LT_ServerAccessReceived))), 1);
        QCOMPARE(msgHandlersCount(entries.arg(int(CDBLogType::LT_ServerAccessDeleted))),
            message == QLatin1String("removed") ? 1 : 0);
    }

    // ---- Forged senders, through the registration server -------------------------------------

    void forged_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("check");
        QTest::addColumn<bool>("acted");

        const QString wipe = QStringLiteral("<Command>111</Command>");
        QTest::newRow("111 from another account's device") << wipe << "device" << "bob" << "wiped" << false;
        QTest::newRow("111 from an own device") << wipe << "device" << "%OWN%" << "wiped" << true;
        QTest::newRow("111 from the registration server") << wipe << "regserver" << "" << "wiped" << true;
        QTest::newRow("111 without origin") << wipe << "none" << "" << "wiped" << false;
        QTest::newRow("111 from a user of the same name on another server")
            << wipe << "device@other" << "%OWN%" << "wiped" << false;

        const QString move = QStringLiteral("<Command>107</Command><GlobalServerID>%SRV%</GlobalServerID>"
                                            "<ServerURL>%1</ServerURL><LogPageSize>0</LogPageSize>"
                                            "<GlobalSpaceIds>%GS%</GlobalSpaceIds>")
                                 .arg(QLatin1String(kMsgHandlersServerUrl));
        QTest::newRow("107 from a non-member") << move << "device" << "erin" << "url" << false;
        QTest::newRow("107 from a member without administrator rights") << move << "device" << "bob" << "url" << false;
        QTest::newRow("107 from an administrator") << move << "device" << "carol" << "url" << true;
        QTest::newRow("107 from the registration server") << move << "regserver" << "" << "url" << false;
        QTest::newRow("107 without origin") << move << "none" << "" << "url" << false;

        const QString deleteBy = QStringLiteral("<Command>105</Command><GlobalDeviceID>%1</GlobalDeviceID>"
                                                "<UserName>%2</UserName><RegServerName>fixture-regserver</RegServerName>"
                                                "<GlobalSpaceID>%GS%</GlobalSpaceID>");
        QTest::newRow("105 from a member without 0x020")
            << deleteBy.arg(QStringLiteral("%BD%"), QStringLiteral("bob")) << "device" << "bob" << "phase" << false;
        QTest::newRow("105 naming another member's device")
            << deleteBy.arg(QStringLiteral("%CD%"), QStringLiteral("bob")) << "device" << "bob" << "phase" << false;
        QTest::newRow("105 without origin, claimed entitled member")
            << deleteBy.arg(QStringLiteral("%CD%"), QStringLiteral("carol")) << "none" << "" << "phase" << false;
        QTest::newRow("104 without origin, claimed administrator")
            << QStringLiteral("<Command>104</Command><GlobalDeviceID>%CD%</GlobalDeviceID>"
                              "<UserName>carol</UserName><RegServerName>fixture-regserver</RegServerName>"
                              "<GlobalSpaceID>%GS%</GlobalSpaceID><KickTime>0</KickTime>"
                              "<KickUserName>%OWN%</KickUserName><KickRegServerName>fixture-regserver</KickRegServerName>")
            << "none" << "" << "kick" << false;

        QString manyParcels;
        for (int i = 0; i < 1000; ++i)
            manyParcels += QStringLiteral("%1space-key:FORGED%2").arg(i == 0 ? QString() : QStringLiteral(",")).arg(i % 500);
        const QString parcels = QStringLiteral("<Command>112</Command><ParcelList>%1</ParcelList>");
        QTest::newRow("112 from another user's device")
            << parcels.arg(QStringLiteral("space-key:G1,space-key:G2")) << "device" << "bob" << "parcels" << false;
        QTest::newRow("112 without origin")
            << parcels.arg(QStringLiteral("space-key:G1")) << "none" << "" << "parcels" << false;
        QTest::newRow("112 from an own device, capped")
            << parcels.arg(manyParcels) << "device" << "%OWN%" << "parcels" << true;
        QTest::newRow("105 without origin, claimed member without 0x020")
            << deleteBy.arg(QStringLiteral("%BD%"), QStringLiteral("bob")) << "none" << "" << "phase" << false;
        QTest::newRow("105 without origin, another member's device claimed")
            << deleteBy.arg(QStringLiteral("%CD%"), QStringLiteral("bob")) << "none" << "" << "phase" << false;

        const QString email = QStringLiteral("<Command>106</Command><UserName>%1</UserName>"
                                             "<RegServerName>fixture-regserver</RegServerName>"
                                             "<NewEmail>forged@example.org</NewEmail>");
        QTest::newRow("106 from another account") << email.arg(QStringLiteral("%OWN%")) << "device" << "bob"
                                                  << "email" << false;
        QTest::newRow("106 from another account, own name") << email.arg(QStringLiteral("bob")) << "device" << "bob"
                                                            << "email" << false;
        QTest::newRow("106 without origin") << email.arg(QStringLiteral("%OWN%")) << "none" << "" << "email" << false;
        QTest::newRow("106 from an own device") << email.arg(QStringLiteral("%OWN%")) << "device" << "%OWN%"
                                                << "email" << true;

        QTest::newRow("109 from another user's device")
            << QStringLiteral("<Command>109</Command><UserName>bob</UserName><File>AAAA</File>") << "device" << "bob"
            << "refused" << false;
        QTest::newRow("110 from another user's device")
            << QStringLiteral("<Command>110</Command><UserName>bob</UserName><DepotID>1</DepotID>"
                              "<HostUrl>km2://127.0.0.1:8080/</HostUrl>")
            << "device" << "bob" << "refused" << false;
        QTest::newRow("109 without origin") << QStringLiteral("<Command>109</Command><File>AAAA</File>") << "none"
                                            << "" << "refused" << false;

        QTest::newRow("declared user differs from the origin")
            << QStringLiteral("<Command>103</Command><UserName>mallory</UserName>"
                              "<RegServerName>fixture-regserver</RegServerName><GlobalSpaceID>%GS%</GlobalSpaceID>")
            << "device" << "erin" << "address" << false;
        QTest::newRow("sender entered from the origin")
            << QStringLiteral("<Command>103</Command><UserName>erin</UserName>"
                              "<RegServerName>fixture-regserver</RegServerName><GlobalSpaceID>%GS%</GlobalSpaceID>")
            << "device" << "erin" << "address" << true;
        QTest::newRow("no entry without origin")
            << QStringLiteral("<Command>103</Command><UserName>erin</UserName>"
                              "<RegServerName>fixture-regserver</RegServerName><GlobalSpaceID>%GS%</GlobalSpaceID>")
            << "none" << "" << "address" << false;
    }

    void forged()
    {
        QFETCH(QString, body);
        QFETCH(QString, kind);
        QFETCH(QString, user);
        QFETCH(QString, check);
        QFETCH(bool, acted);
        const QString registration = QStringLiteral("SELECT Current, hex(LoginData) FROM tbl_registration WHERE ID = %1")
                                         .arg(m_Fix.spaces().registrationID());
        const QString url = QStringLiteral("SELECT hex(URL) FROM tbl_space WHERE ID = %1").arg(m_Docs->getSpaceID());
        const QString emailSql = QStringLiteral("SELECT COUNT(*) FROM tbl_log WHERE Type = %1")
                                     .arg(int(CDBLogType::LT_UserRegEmailChanged));
        const QString addressSql
            = QStringLiteral("SELECT COUNT(*) FROM tbl_addressbook WHERE UserRegName IN ('erin', 'mallory')");
        const QString registrationBefore = msgHandlersScalar(registration);
        const QString urlBefore = msgHandlersScalar(url);
        const int phaseBefore = int(m_Docs->getPhase());
        const int parcelsBefore = regServer()->getChangedParcels().size();

        QVariantMap from = forgedOrigin(kind == QLatin1String("device@other") ? QStringLiteral("device") : kind, fill(user));
        if (kind == QLatin1String("device@other"))
            from.insert(QStringLiteral("senderregserver"), QStringLiteral("other-regserver"));
        const int id = m_Fix.queueForged(own(), CDeviceMessageFixture::armour(fill(body)), from);
        QVERIFY(id > 0);
        CLogCapture log;
        pollOnce();
        // Handled or refused, the message is gone from this device's queue.
        for (const QVariant &queued : m_Fix.queueOf(CDeviceMessageFixture::s_OwnDevice))
            QVERIFY(queued.toMap().value(QStringLiteral("id")).toInt() != id);

        const bool refusedLine = log.contains(QStringLiteral("Refused a device message."));
        if (check == QLatin1String("wiped")) {
            QCOMPARE(regServer()->isDeviceWipedOut(), acted);
            QCOMPARE(regServer()->getRegistrationStatus() == CRegServer::StatusDeviceWipedOut, acted);
            QCOMPARE(msgHandlersScalar(registration) == registrationBefore, !acted);
            QCOMPARE(refusedLine, !acted);
        } else if (check == QLatin1String("url")) {
            QCOMPARE(msgHandlersScalar(url) != urlBefore, acted);
            QCOMPARE(msgHandlersCount(QStringLiteral("SELECT COUNT(*) FROM tbl_log WHERE Type = %1")
                                          .arg(int(CDBLogType::LT_ServerAccessReceived))),
                acted ? 1 : 0);
        } else if (check == QLatin1String("phase")) {
            QCOMPARE(m_Docs->getPhase() == CSpace::P_SERVER_GONE, acted);
            QCOMPARE(msgHandlersCount(QStringLiteral("SELECT COUNT(*) FROM tbl_log WHERE Type = %1")
                                          .arg(int(CDBLogType::LT_SpaceDeletedOnServer))),
                acted ? 1 : 0);
            QCOMPARE(refusedLine, !acted);
        } else if (check == QLatin1String("email")) {
            QCOMPARE(regServer()->getRegEmail() == QLatin1String("forged@example.org"), acted);
            QCOMPARE(msgHandlersCount(emailSql), acted ? 1 : 0);
            QCOMPARE(refusedLine, !acted);
        } else if (check == QLatin1String("address")) {
            QCOMPARE(msgHandlersCount(addressSql), acted ? 1 : 0);
        } else if (check == QLatin1String("kick")) {
            QCOMPARE(int(m_Docs->getPhase()) != phaseBefore, acted);
            QCOMPARE(refusedLine, !acted);
        } else if (check == QLatin1String("parcels")) {
            // At most 64 new entries of one message, duplicates merged.
            QCOMPARE(regServer()->getChangedParcels().size() - parcelsBefore, acted ? 64 : 0);
            QCOMPARE(refusedLine, !acted);
        } else {
            QVERIFY(refusedLine);
        }
    }
};

KM_TEST_MAIN(TestMessageHandlers)
#include "tst_messagehandlers.moc"

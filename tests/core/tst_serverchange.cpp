#include <algorithm>

#include <QtTest>

#include "RegServerCom/ChangeServerMessage.h"
#include "RegServerCom/RegServer.h"
#include "core/Backup.h"
#include "core/Server.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "cryptography/SAES.h"
#include "cryptography/SuperPIN.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

const char *const kServerChangeGlobalID = "SRVCHG";
const char *const kServerChangeOriginalUrl = "km2://127.0.0.1:8080/";

QString serverChangeAll(const CTransferUrl &url)
{
    return url.toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF));
}

CTransferUrl serverChangeUrl(const char *text)
{
    CTransferUrl url;
    url.setEncodedUrl(QByteArray(text));
    return url;
}

QString serverChangeHost(const CTransferUrl &url)
{
    return url.asString(
        CTransferUrl::Scheme | CTransferUrl::Host | CTransferUrl::Port, true, CTransferUrl::Encoded);
}

// The stored row: name and the decrypted URL text, or the raw URL bytes.
struct SServerChangeRow
{
    QString name;
    QByteArray rawUrl;
    QString url;
};

SServerChangeRow serverChangeRow(quint32 serverID)
{
    SServerChangeRow result;
    CDBQuery row = CDBAPI().getOneServer(serverID);
    if (!row.next())
        return result;
    result.name = row.valueAsString(QStringLiteral("ServerName"), nullptr, true);
    result.rawUrl = row.valueAsByteArray(QStringLiteral("ServerURL"), nullptr, true);
    QByteArray plain;
    if (CSpace::decryptDatabaseField(result.rawUrl, plain))
        result.url = QString::fromUtf8(plain);
    return result;
}

// The Space's stored URL, scheme, host and port only.
QString serverChangeStoredSpaceHost(quint32 spaceID)
{
    CDBQuery row = CDBAPI().getOneSpace(spaceID, 0);
    QByteArray plain;
    if (!row.next() || !CSpace::decryptDatabaseField(row.valueAsByteArray(QStringLiteral("URL"), nullptr, true), plain))
        return QString();
    CTransferUrl url;
    url.setEncodedUrl(plain);
    return serverChangeHost(url);
}

// The messages queued so far, read back from the queue.
QList<QSharedPointer<CChangeServerMessage>> serverChangeMessages()
{
    QList<QSharedPointer<CChangeServerMessage>> out;
    for (const QSharedPointer<CRegServerMessage> &message : CRegServer::instance()->queuedMessagesForTesting())
        out << message.dynamicCast<CChangeServerMessage>();
    return out;
}

} // namespace

class TestServerChange : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CSpaceFixture> m_Fixture;
    quint32 m_ServerID = 0;
    CSuperPIN::EncryptionStatus m_PinStatus = CSuperPIN::ES_Undetermined;

    CSpaceManager *manager() const { return m_Fixture->manager(); }

    quint32 addServer(quint32 logPageSize = 500)
    {
        CSpaceFixture::ServerOptions options;
        options.name = QStringLiteral("Depot");
        options.url = QLatin1String(kServerChangeOriginalUrl);
        options.globalID = kServerChangeGlobalID;
        options.logPageSize = logPageSize;
        const QSharedPointer<CServer> server = m_Fixture->addServer(options);
        return server ? server->getServerID() : 0;
    }

    // A Space on the server (or another one); its URL's host part may differ
    // from the server's, as after a move that did not reach it.
    QSharedPointer<CSpace> addSpace(const QString &name, const QByteArray &serverGlobalID = kServerChangeGlobalID,
        int port = 8080)
    {
        CSpaceFixture::SpaceOptions options;
        options.name = name;
        options.url = QStringLiteral("km2://%1@127.0.0.1:%2/space").arg(qHash(name) % 100000 + 1).arg(port);
        options.columns.insert(QStringLiteral("DepotGlobalID"), serverGlobalID);
        return m_Fixture->addSpace(options);
    }

    quint32 addMember(quint32 spaceID, const QString &userName, const QString &email = QString())
    {
        CSpaceFixture::MemberOptions member;
        member.userName = userName;
        member.email = email;
        member.regServerName = userName.isEmpty() ? QString() : QStringLiteral("reg.example");
        member.devices << CSpaceFixture::DeviceOptions();
        return m_Fixture->addMember(spaceID, member).addressID;
    }

    CServerUnlockingPointer lockedServer() const
    {
        return KM_GET_SERVER(manager(), m_ServerID);
    }

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        resetTaskGates();
    }

    void init()
    {
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        QVERIFY(CKernel::sSettings()->initSetting(
            CSetting::PERFORM_BACKUP, true, QStringLiteral("true"), false, false));
        CRegServer::instance()->clearQueuedMessagesForTesting();
        m_PinStatus = CSuperPIN::instance()->getEncryptionStatus();
        m_ServerID = addServer();
        QVERIFY(m_ServerID != 0);
    }

    void cleanup()
    {
        CSuperPIN::instance()->setEncryptionStatus(m_PinStatus);
        CRegServer::instance()->clearQueuedMessagesForTesting();
        CKernel::sSettings()->removeSetting(CSetting::PERFORM_BACKUP);
        m_Fixture.reset();
    }

    void emptyNameAndUrlReapplyTheCurrentUrl()
    {
        // The Space still points at an older port of the server.
        const QSharedPointer<CSpace> space = addSpace(QStringLiteral("Stale"), kServerChangeGlobalID, 9999);
        QVERIFY(space);
        QVERIFY(addMember(space->getSpaceID(), QStringLiteral("bob")) != 0);
        const SServerChangeRow before = serverChangeRow(m_ServerID);
        const int backups = CBackup::getBackupSpacesAndServersCount();
        {
            CServerUnlockingPointer server = lockedServer();
            QVERIFY(server);
            CDBStatementRecorder recorder;
            QVERIFY(server->setServerParameters(QString(), CTransferUrl(), false));
            // An empty transaction: nothing of the server row is written.
            QVERIFY(recorder.statementsStartingWith(QStringLiteral("UPDATE tbl_server")).isEmpty());
            QCOMPARE(server->getServerName(), QStringLiteral("Depot"));
            QCOMPARE(serverChangeAll(server->getServerURL()), QLatin1String(kServerChangeOriginalUrl));
        }
        const SServerChangeRow after = serverChangeRow(m_ServerID);
        QCOMPARE(after.name, before.name);
        QCOMPARE(after.rawUrl, before.rawUrl);
        QCOMPARE(serverChangeStoredSpaceHost(space->getSpaceID()), QStringLiteral("km2://127.0.0.1:8080"));
        QCOMPARE(serverChangeHost(space->getSpaceURL()), QStringLiteral("km2://127.0.0.1:8080"));
        // Once by the Space's URL, once by the server change.
        QVERIFY(CBackup::getBackupSpacesAndServersCount() > backups);
        QVERIFY(CRegServer::instance()->queuedMessagesForTesting().isEmpty());
    }

    void currentNameAndUrlWriteNothing()
    {
        const QSharedPointer<CSpace> space = addSpace(QStringLiteral("Stale"), kServerChangeGlobalID, 9999);
        QVERIFY(space);
        QVERIFY(addMember(space->getSpaceID(), QStringLiteral("bob")) != 0);
        const int backups = CBackup::getBackupSpacesAndServersCount();
        {
            CServerUnlockingPointer server = lockedServer();
            CDBStatementRecorder recorder;
            QVERIFY(server->setServerParameters(
                QStringLiteral("Depot"), serverChangeUrl(kServerChangeOriginalUrl), true));
            QVERIFY(recorder.statementsStartingWith(QStringLiteral("UPDATE")).isEmpty());
        }
        QCOMPARE(CBackup::getBackupSpacesAndServersCount(), backups + 1);
        // The Spaces are left alone and nobody is told.
        QCOMPARE(serverChangeStoredSpaceHost(space->getSpaceID()), QStringLiteral("km2://127.0.0.1:9999"));
        QVERIFY(CRegServer::instance()->queuedMessagesForTesting().isEmpty());
    }

    void newNameOnly()
    {
        const int backups = CBackup::getBackupSpacesAndServersCount();
        {
            CServerUnlockingPointer server = lockedServer();
            QVERIFY(server->setServerParameters(
                QStringLiteral("Renamed"), serverChangeUrl(kServerChangeOriginalUrl), true));
            QCOMPARE(server->getServerName(), QStringLiteral("Renamed"));
        }
        const SServerChangeRow row = serverChangeRow(m_ServerID);
        QCOMPARE(row.name, QStringLiteral("Renamed"));
        QCOMPARE(row.url, QLatin1String(kServerChangeOriginalUrl));
        QCOMPARE(CBackup::getBackupSpacesAndServersCount(), backups + 1);
        QVERIFY(CRegServer::instance()->queuedMessagesForTesting().isEmpty());
    }

    void newUrlNotifiesEveryRegisteredAddressOnce()
    {
        const QSharedPointer<CSpace> first = addSpace(QStringLiteral("First"));
        const QSharedPointer<CSpace> second = addSpace(QStringLiteral("Second"));
        const QSharedPointer<CSpace> elsewhere = addSpace(QStringLiteral("Elsewhere"), "OTHER");
        QVERIFY(first && second && elsewhere);
        const quint32 bob = addMember(first->getSpaceID(), QStringLiteral("bob"));
        QCOMPARE(addMember(second->getSpaceID(), QStringLiteral("bob")), bob);
        const quint32 carol = addMember(second->getSpaceID(), QStringLiteral("carol"));
        // Known only by e-mail: no registration user name, no notice.
        QVERIFY(addMember(second->getSpaceID(), QString(), QStringLiteral("dave@example.org")) != 0);
        // Only on another server.
        QVERIFY(addMember(elsewhere->getSpaceID(), QStringLiteral("erin")) != 0);
        const quint32 self = m_Fixture->localMember(first->getSpaceID()).addressID;
        QVERIFY(bob && carol && self);
        QCOMPARE(m_Fixture->localMember(second->getSpaceID()).addressID, self);

        const CTransferUrl moved = serverChangeUrl("km2://user:pass@127.0.0.1:9443/depot");
        const int backups = CBackup::getBackupSpacesAndServersCount();
        {
            CServerUnlockingPointer server = lockedServer();
            QVERIFY(server->setServerURL(moved, true));
            QCOMPARE(server->getServerURL(), moved);
            QCOMPARE(server->getServerName(), QStringLiteral("Depot"));
        }
        const SServerChangeRow row = serverChangeRow(m_ServerID);
        QCOMPARE(row.url, serverChangeAll(moved));
        QCOMPARE(row.name, QStringLiteral("Depot"));
        QCOMPARE(serverChangeStoredSpaceHost(first->getSpaceID()), QStringLiteral("km2://127.0.0.1:9443"));
        QCOMPARE(serverChangeStoredSpaceHost(second->getSpaceID()), QStringLiteral("km2://127.0.0.1:9443"));
        QCOMPARE(serverChangeStoredSpaceHost(elsewhere->getSpaceID()), QStringLiteral("km2://127.0.0.1:8080"));
        QCOMPARE(serverChangeHost(first->getSpaceURL()), QStringLiteral("km2://127.0.0.1:9443"));
        QVERIFY(CBackup::getBackupSpacesAndServersCount() > backups);

        QList<quint32> expected {self, bob, carol};
        std::sort(expected.begin(), expected.end());
        const QList<QSharedPointer<CChangeServerMessage>> messages = serverChangeMessages();
        QCOMPARE(messages.size(), 3);
        QList<quint32> addressed;
        for (const QSharedPointer<CChangeServerMessage> &message : messages) {
            QVERIFY(message);
            QCOMPARE(message->getMessageType(), CRegServerMessage::MT_ChangeServer);
            QCOMPARE(message->getSpaceID(), 0u);
            QCOMPARE(message->svrServerGlobalID, QLatin1String(kServerChangeGlobalID));
            // Credentials included: the members need them to reach the server.
            QCOMPARE(message->srvUrl, QStringLiteral("km2://user:pass@127.0.0.1:9443/depot"));
            QCOMPARE(message->srvPageSize, 500u);
            QCOMPARE(message->globalSpaceIds,
                QStringList({QString::fromLatin1(first->getGlobalSpaceID()),
                    QString::fromLatin1(second->getGlobalSpaceID())}));
            addressed << message->svrAddressID;
        }
        QCOMPARE(addressed, expected);
    }

    void noticeFromAnotherAgentIsNotPassedOn()
    {
        const QSharedPointer<CSpace> space = addSpace(QStringLiteral("Shared"));
        QVERIFY(space);
        QVERIFY(addMember(space->getSpaceID(), QStringLiteral("bob")) != 0);
        const CTransferUrl moved = serverChangeUrl("km2://127.0.0.1:7070/");
        QVERIFY(manager()->setServerAccessInServers(QLatin1String(kServerChangeGlobalID), moved,
            SUserAndRegServer {QStringLiteral("owner"), QStringLiteral("reg.example")}));
        {
            CServerUnlockingPointer server = lockedServer();
            QCOMPARE(server->getServerURL(), moved);
        }
        QCOMPARE(serverChangeRow(m_ServerID).url, serverChangeAll(moved));
        QCOMPARE(serverChangeStoredSpaceHost(space->getSpaceID()), QStringLiteral("km2://127.0.0.1:7070"));
        QVERIFY(CRegServer::instance()->queuedMessagesForTesting().isEmpty());
    }

    void addSpacesOfAnEmptySet()
    {
        const int backups = CBackup::getBackupSpacesAndServersCount();
        CServerUnlockingPointer server = lockedServer();
        CDBStatementRecorder recorder;
        QVERIFY(server->addSpaces(QSet<unsigned int>(), true));
        QCOMPARE(recorder.count(), 0);
        QCOMPARE(CBackup::getBackupSpacesAndServersCount(), backups);
        QVERIFY(CRegServer::instance()->queuedMessagesForTesting().isEmpty());
    }

    void addSpaces_data()
    {
        QTest::addColumn<bool>("notify");
        QTest::newRow("without notices") << false;
        QTest::newRow("with notices") << true;
    }

    void addSpaces()
    {
        QFETCH(bool, notify);
        const QSharedPointer<CSpace> space = addSpace(QStringLiteral("Moving"), "OTHER", 9999);
        QVERIFY(space);
        const quint32 bob = addMember(space->getSpaceID(), QStringLiteral("bob"));
        QVERIFY(bob != 0);
        {
            CServerUnlockingPointer server = lockedServer();
            QVERIFY(server->addSpaces({space->getSpaceID()}, notify));
        }
        QCOMPARE(space->getGlobalServerID(), QByteArray(kServerChangeGlobalID));
        CDBQuery row = CDBAPI().getOneSpace(space->getSpaceID(), 0);
        QVERIFY(row.next());
        QCOMPARE(row.valueAsByteArray(QStringLiteral("DepotGlobalID"), nullptr, true), QByteArray(kServerChangeGlobalID));
        // With notices the server's URL reaches the Space and its members.
        QCOMPARE(serverChangeStoredSpaceHost(space->getSpaceID()),
            notify ? QStringLiteral("km2://127.0.0.1:8080") : QStringLiteral("km2://127.0.0.1:9999"));
        QCOMPARE(serverChangeMessages().size(), notify ? 2 : 0);
        if (notify) {
            QCOMPARE(serverChangeMessages().at(0)->globalSpaceIds,
                QStringList {QString::fromLatin1(space->getGlobalSpaceID())});
        }
    }

    void addSpacesStopsAtAFailure()
    {
        const QSharedPointer<CSpace> space = addSpace(QStringLiteral("Refused"), "OTHER");
        QVERIFY(space);
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("CREATE TRIGGER serverChangeRefuse BEFORE UPDATE OF DepotGlobalID "
                                                 "ON tbl_space BEGIN SELECT abs(-9223372036854775808); END"))
                    .execute());
        const int backups = CBackup::getBackupSpacesAndServersCount();
        {
            CServerUnlockingPointer server = lockedServer();
            QVERIFY(!server->addSpaces({space->getSpaceID()}, true));
            // An unknown Space is refused as well.
            QVERIFY(!server->addSpaces({999999u}, true));
        }
        QCOMPARE(space->getGlobalServerID(), QByteArray("OTHER"));
        QCOMPARE(CBackup::getBackupSpacesAndServersCount(), backups);
        QVERIFY(CRegServer::instance()->queuedMessagesForTesting().isEmpty());
    }

    void failureChangesNothing_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::newRow("encryption") << QStringLiteral("encryption");
        QTest::newRow("name column") << QStringLiteral("ServerName");
        QTest::newRow("URL column") << QStringLiteral("ServerURL");
    }

    void failureChangesNothing()
    {
        QFETCH(QString, failure);
        const QSharedPointer<CSpace> space = addSpace(QStringLiteral("Kept"));
        QVERIFY(space);
        QVERIFY(addMember(space->getSpaceID(), QStringLiteral("bob")) != 0);
        const SServerChangeRow before = serverChangeRow(m_ServerID);
        const int backups = CBackup::getBackupSpacesAndServersCount();
        CLogCapture log;
        if (failure == QLatin1String("encryption")) {
            // The local key is in force but not there: nothing can be encrypted.
            CSuperPIN::instance()->resetForTesting();
            CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_EncryptedUnlocked);
        } else {
            QVERIFY(CDBQuery::mkQuery(QStringLiteral("CREATE TRIGGER serverChangeRefuse BEFORE UPDATE OF %1 ON "
                                                     "tbl_server BEGIN SELECT abs(-9223372036854775808); END")
                                          .arg(failure))
                        .execute());
        }
        {
            CServerUnlockingPointer server = lockedServer();
            QVERIFY(!server->setServerParameters(
                QStringLiteral("Renamed"), serverChangeUrl("km2://127.0.0.1:9443/"), true));
            QCOMPARE(server->getServerName(), QStringLiteral("Depot"));
            QCOMPARE(serverChangeAll(server->getServerURL()), QLatin1String(kServerChangeOriginalUrl));
        }
        CSuperPIN::instance()->setEncryptionStatus(m_PinStatus);
        if (failure == QLatin1String("encryption"))
            QVERIFY(log.contains(QStringLiteral("unable to crypt server url")));
        const SServerChangeRow after = serverChangeRow(m_ServerID);
        QCOMPARE(after.name, before.name);
        QCOMPARE(after.rawUrl, before.rawUrl);
        QCOMPARE(serverChangeStoredSpaceHost(space->getSpaceID()), QStringLiteral("km2://127.0.0.1:8080"));
        QCOMPARE(serverChangeHost(space->getSpaceURL()), QStringLiteral("km2://127.0.0.1:8080"));
        QCOMPARE(CBackup::getBackupSpacesAndServersCount(), backups);
        QVERIFY(CRegServer::instance()->queuedMessagesForTesting().isEmpty());
    }
};

KM_TEST_MAIN(TestServerChange)
#include "tst_serverchange.moc"

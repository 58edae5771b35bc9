#include <QtTest>

#include <atomic>
#include <memory>

#include <QThread>

#include "RegServerCom/RegServer.h"
#include "core/Server.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "cryptography/LocalCrypter.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

// A server built from its stored row the way the manager builds it.
bool serverRecordFromRow(quint32 serverID, CServer &server)
{
    CDBQuery row = CDBAPI().getOneServer(serverID);
    return row.next() && server.setServerDetails(row);
}

} // namespace

class TestServerRecord : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CSpaceFixture> m_Fixture;

private slots:
    void init()
    {
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
    }

    void cleanup()
    {
        CKernel::sSettings()->removeSetting(CSetting::ENABLE_HTTPS_HOSTSERVER);
        m_Fixture.reset();
    }

    void rowFillsEveryField()
    {
        CSpaceFixture::ServerOptions options;
        options.name = QStringLiteral("Depot A");
        options.globalID = "SRVGLOBAL1";
        options.ownerName = QStringLiteral("carol");
        options.url = QStringLiteral("kmps://depot.example:8443/base");
        options.creationTime = 1700000000123.0;
        options.logPageSize = 250;
        const quint32 id = m_Fixture->addServerRow(options);
        QVERIFY(id != 0);
        QVERIFY(CDBAPI().updateServerValueString(id, QStringLiteral("ContractNumber"), QStringLiteral("C-7")));
        QVERIFY(CDBAPI().updateServerValueString(id, QStringLiteral("PublicKeyID"), QStringLiteral("PK-9")));

        CServer server(0, CServer::Flags());
        QVERIFY(serverRecordFromRow(id, server));
        QCOMPARE(server.getServerID(), id);
        QCOMPARE(server.getServerName(), QStringLiteral("Depot A"));
        QCOMPARE(server.objectName(), QStringLiteral("Depot A"));
        QCOMPARE(server.getServerGlobalID(), QByteArray("SRVGLOBAL1"));
        QCOMPARE(server.getOwnerName(), QStringLiteral("carol"));
        QCOMPARE(server.getOwnerDisplayName(), QStringLiteral("carol"));
        QCOMPARE(server.getCreationTime(), QDateTime::fromMSecsSinceEpoch(1700000000123LL, Qt::UTC));
        QCOMPARE(server.getCreationTime().timeSpec(), Qt::UTC);
        QCOMPARE(int(server.getServerURL().logicalProtocol()), 3);
        QCOMPARE(server.getContractNumber(), QStringLiteral("C-7"));
        QCOMPARE(server.getPublicKeyID(), QStringLiteral("PK-9"));
        QCOMPARE(server.getRepositoryID(), 0u);
        QCOMPARE(server.getLogPageSize(), 250u);
    }

    void rowFlagsAreOredIntoTheConstructors_data()
    {
        QTest::addColumn<int>("constructed");
        QTest::addColumn<int>("stored");
        QTest::addColumn<int>("expected");
        QTest::newRow("row 0 keeps the constructor's") << int(CServer::IsDefaultDepot) << 0
                                                       << int(CServer::IsDefaultDepot);
        QTest::newRow("both") << int(CServer::IsCompanyServer) << int(CServer::PITSnapshots | CServer::IsRegServerDepot)
                              << int(CServer::IsCompanyServer | CServer::PITSnapshots | CServer::IsRegServerDepot);
        QTest::newRow("never cleared") << int(CServer::IsMyCloudServer | CServer::IsGroupDepot)
                                       << int(CServer::IsGroupDepot)
                                       << int(CServer::IsMyCloudServer | CServer::IsGroupDepot);
        QTest::newRow("constructor 0") << 0 << int(CServer::IsAccountDepot) << int(CServer::IsAccountDepot);
    }

    void rowFlagsAreOredIntoTheConstructors()
    {
        QFETCH(int, constructed);
        QFETCH(int, stored);
        QFETCH(int, expected);
        CSpaceFixture::ServerOptions options;
        options.flags = CServer::Flags(stored);
        const quint32 id = m_Fixture->addServerRow(options);
        CServer server(id, CServer::Flags(constructed));
        QVERIFY(serverRecordFromRow(id, server));
        QCOMPARE(int(server.getServerFlags()), expected);
    }

    void flagTestsAndCloudSetters()
    {
        CServer server(1, CServer::IsCompanyServer | CServer::IsRegServerDepot);
        QVERIFY(server.isCompanyDepot());
        QVERIFY(server.isRegServerDepot());
        QVERIFY(!server.isMyCloudServer());
        server.setMyCloudServer();
        QVERIFY(server.isMyCloudServer());
        server.setNotMyCloudServer();
        QVERIFY(!server.isMyCloudServer());
        QCOMPARE(int(server.getServerFlags()), int(CServer::IsCompanyServer | CServer::IsRegServerDepot));
    }

    void zeroCreationTimeIsNull()
    {
        CSpaceFixture::ServerOptions options;
        options.creationTime = 0;
        const quint32 id = m_Fixture->addServerRow(options);
        CServer server(id, CServer::Flags());
        QVERIFY(serverRecordFromRow(id, server));
        QVERIFY(server.getCreationTime().isNull());
    }

    void hostFlagsFollowTheSetting_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<int>("serverFlags");
        QTest::addColumn<int>("hostFlags");
        const int all = int(CServer::UseHttpsForPublish | CServer::HttpsUsedByClients | CServer::PITSnapshots);
        QTest::newRow("default") << "default" << all << 1 + 2 + 4;
        QTest::newRow("false") << "false" << all << 4;
        QTest::newRow("true, no flags") << "true" << 0 << 1 + 2;
        QTest::newRow("other flags count for nothing")
            << "default" << int(CServer::IsCompanyServer | CServer::IsDefaultDepot | CServer::IsMyCloudServer) << 0;
        QTest::newRow("publish only") << "default" << int(CServer::UseHttpsForPublish) << 1;
    }

    void hostFlagsFollowTheSetting()
    {
        QFETCH(QString, setting);
        QFETCH(int, serverFlags);
        QFETCH(int, hostFlags);
        QVERIFY(CKernel::sSettings()->initSetting(CSetting::ENABLE_HTTPS_HOSTSERVER, true, setting, false, false));
        QCOMPARE(int(CServer::getSpaceServerFlags(CServer::Flags(serverFlags))), hostFlags);
        CServer server(3, CServer::Flags(serverFlags));
        QCOMPARE(int(server.getSpaceServerFlags()), hostFlags);
    }

    void encodedServerStringKeepsSchemeHostAndPort()
    {
        CSpaceFixture::ServerOptions options;
        options.url = QStringLiteral("kmps://alice:secret@host.example:8443/some/path?q=1");
        QSharedPointer<CServer> server = m_Fixture->addServer(options);
        QVERIFY(server);
        QCOMPARE(server->getEncodedServerString(), QStringLiteral("kmps://host.example:8443"));
    }

    void nestedLockHoldsUntilTheLastUnlock()
    {
        CServer server(5, CServer::Flags());
        server.debug_lockServer("first.cpp", 10);
        server.debug_lockServer("second.cpp", 20);
        QCOMPARE(server.getLockDepth(), 2);
        QCOMPARE(server.getLockHolderFile(), QStringLiteral("second.cpp"));
        QCOMPARE(server.getLockHolderLine(), 20u);
        server.unlockServer();
        QCOMPARE(server.getLockDepth(), 1);

        // Another thread waits until the second unlock.
        std::atomic<bool> released {false};
        std::atomic<bool> sawReleased {false};
        std::atomic<bool> acquired {false};
        QScopedPointer<QThread> other(QThread::create([&] {
            server.debug_lockServer(nullptr, 0);
            sawReleased = released.load();
            acquired = true;
            server.unlockServer();
        }));
        other->start();
        QVERIFY(!acquired.load());
        released = true;
        server.unlockServer();
        QVERIFY(other->wait(60000));
        QVERIFY(acquired.load());
        QVERIFY(sawReleased.load());
        QCOMPARE(server.getLockDepth(), 0);
        // The holder position stays after the unlock (null file: empty).
        QCOMPARE(server.getLockHolderFile(), QString());
    }

    void holderCopiesUnlockOnce()
    {
        QSharedPointer<CServer> server(new CServer(6, CServer::Flags()));
        server->debug_lockServer(__FILE__, __LINE__);
        QWeakPointer<CServer> watch = server;
        {
            CServerUnlockingPointer first(server);
            server.clear();
            CServerUnlockingPointer second(first);
            CServerUnlockingPointer third;
            third = second;
            CServerUnlockingPointer fourth = third;
            QCOMPARE(fourth->getLockDepth(), 1);
            QVERIFY(!third.isNull());
        }
        // Unlocked exactly once, and the last reference went with the holders.
        QVERIFY(watch.isNull());

        QSharedPointer<CServer> kept(new CServer(7, CServer::Flags()));
        kept->debug_lockServer(__FILE__, __LINE__);
        kept->debug_lockServer(__FILE__, __LINE__);
        {
            CServerUnlockingPointer first(kept);
            CServerUnlockingPointer second = first;
            CServerUnlockingPointer third(second);
        }
        QCOMPARE(kept->getLockDepth(), 1);
        kept->unlockServer();

        CServerUnlockingPointer empty {QSharedPointer<CServer>()};
        QVERIFY(empty.isNull());
        QVERIFY(!empty);
    }

    void refusedRowsLeaveTheRegistry_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("text");
        QTest::newRow("no user name") << "user" << "[Critical]" << "No user name!";
        QTest::newRow("undecryptable URL") << "garbage" << "[Warning]" << "Decryption of Server URL Failed";
        QTest::newRow("empty URL") << "empty" << "[Warning]" << "Server URL is Empty";
    }

    void refusedRowsLeaveTheRegistry()
    {
        QFETCH(QString, kind);
        QFETCH(QString, tag);
        QFETCH(QString, text);
        CSpaceManager *manager = m_Fixture->manager();
        QSharedPointer<CServer> good = m_Fixture->addServer(CSpaceFixture::ServerOptions());
        QVERIFY(good);
        const QList<quint32> before = manager->getServerIds(false);
        QCOMPARE(before, QList<quint32>{good->getServerID()});

        const quint32 id = m_Fixture->addServerRow(CSpaceFixture::ServerOptions());
        if (kind == QLatin1String("garbage")) {
            QVERIFY(CDBAPI().updateServerValueByteArray(id, QStringLiteral("ServerURL"), QByteArray("not encrypted")));
        } else if (kind == QLatin1String("empty")) {
            QByteArray empty;
            QVERIFY(CLocalCrypter(m_Fixture->userName()).encrypt(&CTask::isApplicationRunning, QByteArray(), empty));
            QVERIFY(CDBAPI().updateServerValueByteArray(id, QStringLiteral("ServerURL"), empty));
        } else {
            CRegServer::instance()->setRegUserName(QString());
        }
        CLogCapture capture;
        CServerUnlockingPointer refused = manager->debug_getServer(id, __FILE__, __LINE__);
        CRegServer::instance()->setRegUserName(m_Fixture->userName());
        QVERIFY(refused.isNull());
        const QList<CLogCapture::Entry> lines = capture.withTag(tag);
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.first().text.trimmed(), QStringLiteral("%1 %2").arg(text).arg(id));
        QCOMPARE(manager->getServerIds(false), before);
    }
};

KM_TEST_MAIN(TestServerRecord)
#include "tst_serverrecord.moc"

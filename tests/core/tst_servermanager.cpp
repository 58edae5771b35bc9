#include <QtTest>

#include <QDomDocument>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "RegServerCom/RegServer.h"
#include "core/Server.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "core/UserManager.h"
#include "cryptography/SAES.h"
#include "db/DBAPI.h"
#include "db/DBLog.h"
#include "db/DBQuery.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "misc/Path.h"
#include "support/DBFixture.h"
#include "support/DBTestUtil.h"
#include "support/FakeHostTransfer.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// Counted on the agent's own connection, which knows the text collations.
int serverManagerRows(const QString &where)
{
    CDBQuery query = CDBQuery::mkQuery(QStringLiteral("SELECT COUNT(*) AS N FROM tbl_server%1")
                                           .arg(where.isEmpty() ? QString() : QStringLiteral(" WHERE ") + where));
    if (!query.execute() || !query.next())
        return -1;
    return query.valueAsInt(QStringLiteral("N"), nullptr, true);
}

// A record read from server elements, ready for createServerInternal.
bool serverManagerFill(CServer &server, const QString &name, const QString &globalID,
    const QString &url = QStringLiteral("km2s://127.0.0.1:8443/"))
{
    QDomDocument doc;
    QDomElement element = doc.createElement(QStringLiteral("Server"));
    const QList<QPair<QString, QString>> children {{"RepositoryName", name}, {"globalDepotID", globalID},
        {"HostUrl", url}, {"OwnerName", "alice"}, {"RepositoryCreated", "15.06.2030 12:34:56"}};
    for (const auto &child : children) {
        QDomElement e = doc.createElement(child.first);
        e.appendChild(doc.createTextNode(child.second));
        element.appendChild(e);
    }
    return server.importServerFromXml(element);
}

} // namespace

class TestServerManager : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QTemporaryDir m_Dir;
    QString m_DefaultServer;
    QString m_Mode;
    QString m_ImportServer;
    QString m_Kmps;

    CSpaceManager *manager() const { return m_Fixture->manager(); }

    quint32 addServer(const QString &name, const QByteArray &globalID, CServer::Flags flags = CServer::Flags(),
        const QString &owner = QStringLiteral("owner"))
    {
        CSpaceFixture::ServerOptions options;
        options.name = name;
        options.globalID = globalID;
        options.flags = flags;
        options.ownerName = owner;
        QSharedPointer<CServer> server = m_Fixture->addServer(options);
        return server ? server->getServerID() : 0;
    }

    bool isMyCloud(quint32 serverID) const
    {
        CServerUnlockingPointer server = KM_GET_SERVER(manager(), serverID);
        if (!server)
            return false;
        return server->isMyCloudServer();
    }

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        resetTaskGates();
        QVERIFY(m_Dir.isValid());
    }

    void init()
    {
        CSwitchBoard::instance();
        m_Clock.reset(new CFakeClock);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        CSettings *settings = CKernel::sSettings();
        m_DefaultServer = settings->getSettingAsString(CSetting::DEFAULT_SERVER);
        m_Mode = settings->getSettingAsString(CSetting::DEFAULT_SERVER_MODE);
        m_ImportServer = settings->getSettingAsString(CSetting::ENABLE_IMPORT_SERVER);
        m_Kmps = settings->getSettingAsString(CSetting::ENABLE_KMPS);
        // The fixture's records are KMPv3 hosts: listed by the filtered walk.
        QVERIFY(settings->setSetting(CSetting::ENABLE_KMPS, QStringLiteral("true")));
    }

    void cleanup()
    {
        CSettings *settings = CKernel::sSettings();
        settings->resetTempDefaultServer();
        settings->setSetting(CSetting::DEFAULT_SERVER, m_DefaultServer);
        settings->setSetting(CSetting::DEFAULT_SERVER_MODE, m_Mode);
        settings->setSetting(CSetting::ENABLE_IMPORT_SERVER, m_ImportServer);
        settings->setSetting(CSetting::ENABLE_KMPS, m_Kmps);
        CTask::setApplicationState(CTask::AppStateRunning);
        m_Fixture.reset();
        m_Clock.reset();
    }

    // ---- Storing records ------------------------------------------------------------------------

    void takenNamesGetANumber()
    {
        QVERIFY(addServer(QStringLiteral("Office"), "GID-A"));
        QVERIFY(addServer(QStringLiteral("Office-2"), "GID-B"));
        CServer server(0, CServer::Flags());
        QVERIFY(serverManagerFill(server, QStringLiteral("Office"), QStringLiteral("GID-C")));
        QString name = QStringLiteral("Office");
        bool isNew = false;
        QVERIFY(manager()->createServerInternal(server, name, false, false, &isNew));
        QVERIFY(isNew);
        QCOMPARE(name, QStringLiteral("Office-3"));
        QCOMPARE(serverManagerRows(QStringLiteral("ServerName = 'Office-3' AND ServerGlobalID = X'4749442D43'")), 1);
        QCOMPARE(serverManagerRows(QString()), 3);
        CServerUnlockingPointer stored = manager()->getServerByName(QStringLiteral("Office-3"));
        QVERIFY(stored);
        QCOMPARE(stored->getServerGlobalID(), QByteArray("GID-C"));
        QCOMPARE(stored->getOwnerName(), QStringLiteral("alice"));
    }

    void replaceByNameReusesTheName()
    {
        const quint32 office = addServer(QStringLiteral("Office"), "GID-A");
        QVERIFY(addServer(QStringLiteral("Office-2"), "GID-B"));
        CServer server(0, CServer::Flags());
        QVERIFY(serverManagerFill(server, QStringLiteral("Office"), QStringLiteral("GID-C")));
        QString name = QStringLiteral("Office");
        QVERIFY(manager()->createServerInternal(server, name, true, false, nullptr));
        QCOMPARE(name, QStringLiteral("Office"));
        QCOMPARE(serverManagerRows(QStringLiteral("ID = %1").arg(office)), 0);
        QCOMPARE(serverManagerRows(QStringLiteral("ServerName = 'Office' AND ServerGlobalID = X'4749442D43'")), 1);
        QVERIFY(!manager()->getServerIds(false).contains(office));
    }

    void sameGlobalIDReplacesTheRecord()
    {
        const quint32 old = addServer(QStringLiteral("Old"), "GID-A");
        CServer server(0, CServer::Flags());
        QVERIFY(serverManagerFill(server, QStringLiteral("New"), QStringLiteral("GID-A")));
        QString name;
        bool isNew = true;
        QVERIFY(manager()->createServerInternal(server, name, false, false, &isNew));
        QVERIFY(!isNew);
        QCOMPARE(name, QStringLiteral("New"));
        QCOMPARE(serverManagerRows(QStringLiteral("ServerGlobalID = X'4749442D41'")), 1);
        QCOMPARE(serverManagerRows(QStringLiteral("ID = %1").arg(old)), 0);
        QVERIFY(!manager()->getServerIds(false).contains(old));
        QVERIFY(manager()->getServerNameByID(old).isEmpty());
        QCOMPARE(manager()->getServerNameByGlobalID("GID-A"), QStringLiteral("New"));
    }

    void refusedInsertKeepsTheReplacedRecord()
    {
        const quint32 old = addServer(QStringLiteral("Old"), "GID-A");
        QVERIFY(CDBTestDatabase::exec(QStringLiteral(
            "CREATE TRIGGER server_fail BEFORE INSERT ON tbl_server BEGIN SELECT abs(-9223372036854775808); END")));
        CServer server(0, CServer::Flags());
        QVERIFY(serverManagerFill(server, QStringLiteral("New"), QStringLiteral("GID-A")));
        QString name;
        QVERIFY(!manager()->createServerInternal(server, name, false, false, nullptr));
        QCOMPARE(serverManagerRows(QStringLiteral("ID = %1 AND ServerName = 'Old'").arg(old)), 1);
        QVERIFY(manager()->getServerIds(false).contains(old));
    }

    // The host stored with a new record goes back with the transaction when
    // its commit fails, and memory must not keep it: a later call would find
    // it there and never store it again.
    void failedCommitTakesTheNewHostBack()
    {
        CFakeHostTransfer fake;
        CFakeHostTransferGuard guard(&fake);
        for (int call = 0; call < 2; ++call)
            fake.script(QStringLiteral("pingServer"), true, ATransfer(),
                {{"reply", "<kavrimond><intresult>0</intresult><sver>3.8.1</sver></kavrimond>"}});
        const QString key = QStringLiteral("km2s://127.0.0.1:8443");
        QVERIFY(manager()->getHostInfo(key).isEmpty());
        const int hosts = CDBFixture::count(QStringLiteral("tbl_host"));
        // A deferred foreign key fails the commit itself, after every step
        // inside the transaction succeeded.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("PRAGMA foreign_keys=ON")));
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("CREATE TABLE servermanager_p (id INTEGER PRIMARY KEY)")));
        QVERIFY(CDBTestDatabase::exec(QStringLiteral(
            "CREATE TABLE servermanager_c (pid INTEGER REFERENCES servermanager_p (id) DEFERRABLE INITIALLY DEFERRED)")));
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("CREATE TRIGGER servermanager_dangling AFTER INSERT ON tbl_host "
                                                     "BEGIN INSERT INTO servermanager_c (pid) VALUES (42); END")));
        CServer server(0, CServer::Flags());
        QVERIFY(serverManagerFill(server, QStringLiteral("New"), QStringLiteral("GID-N")));
        QString name;
        QVERIFY(!manager()->createServerInternal(server, name, false, false, nullptr));
        QVERIFY(manager()->getHostInfo(key).isEmpty());
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_host")), hosts);

        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DROP TRIGGER servermanager_dangling")));
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("PRAGMA foreign_keys=OFF")));
        name.clear();
        QVERIFY(manager()->createServerInternal(server, name, false, false, nullptr));
        const CDBHost host = manager()->getHostInfo(key);
        QVERIFY(host.getID() != 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_host"), QStringLiteral("ID = %1").arg(host.getID())), 1);
    }

    void createServerStoresACompanyRecordWithItsHost()
    {
        CFakeHostTransfer fake;
        CFakeHostTransferGuard guard(&fake);
        fake.script(QStringLiteral("pingServer"), true, ATransfer(),
            {{"reply", "<kavrimond><intresult>0</intresult><sver>3.8.1</sver></kavrimond>"}});
        QSignalSpy hostChanged(manager(), &CSpaceManager::hostInfoChanged);
        CTransferUrl url;
        url.setEncodedUrl("km2s://127.0.0.1:7443/");
        quint32 id = 0;
        QVERIFY(manager()->createServer(id, QStringLiteral("Mine"), url, 512));
        QVERIFY(id != 0);
        QCOMPARE(serverManagerRows(QStringLiteral("ID = %1 AND ServerName = 'Mine' AND ServerFlags = %2 AND "
                                                  "LogPageSize = 512 AND ServerOwnerName = '%3'")
                                       .arg(id)
                                       .arg(int(CServer::IsCompanyServer))
                                       .arg(m_Fixture->userName())),
            1);
        const CDBHost host = manager()->getHostInfo(QStringLiteral("km2s://127.0.0.1:7443"));
        QVERIFY(host.getID() != 0);
        QCOMPARE(host.getServerVersion(), QStringLiteral("3.8.1"));
        QCOMPARE(hostChanged.count(), 1);
        QCOMPARE(fake.calls(QStringLiteral("pingServer")).size(), 1);
    }

    void failedEncryptionStoresNoRow()
    {
        const int rows = serverManagerRows(QString());
        CTransferUrl url;
        url.setEncodedUrl("km2s://127.0.0.1:7444/");
        // A stopping agent abandons every encryption.
        CTask::setApplicationState(CTask::AppStateStopping);
        CLogCapture log;
        quint32 id = 0;
        QVERIFY(!manager()->createServer(id, QStringLiteral("Never"), url, 0));
        CTask::setApplicationState(CTask::AppStateRunning);
        QVERIFY(log.contains(QStringLiteral("Error creating server: unable to encrypted URL")));
        QCOMPARE(serverManagerRows(QString()), rows);
    }

    void serverFromFile()
    {
        QDomDocument doc;
        CServer source(0, CServer::Flags());
        QVERIFY(serverManagerFill(source, QStringLiteral("Shared"), QStringLiteral("GID-F")));
        const CPath path(m_Dir.filePath(QStringLiteral("shared.kmsa")));
        QVERIFY(source.exportDataToFile(path, false));

        QVERIFY(CKernel::sSettings()->setSetting(CSetting::ENABLE_IMPORT_SERVER, QStringLiteral("false")));
        QString name;
        QVERIFY(!manager()->createServerFromFile(path, name));
        QCOMPARE(serverManagerRows(QString()), 0);

        QVERIFY(CKernel::sSettings()->setSetting(CSetting::ENABLE_IMPORT_SERVER, QStringLiteral("true")));
        QVERIFY(manager()->createServerFromFile(path, name));
        QCOMPARE(name, QStringLiteral("Shared"));
        QCOMPARE(serverManagerRows(QStringLiteral("ServerGlobalID = X'4749442D46'")), 1);
    }

    void inboxUserImportsNoServer()
    {
        CSpaceFixture::SpaceOptions options;
        options.localInboxUser = true;
        QVERIFY(m_Fixture->addSpace(options));
        QVERIFY(CUserManager::instance()->iAmInboxUser());
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::ENABLE_IMPORT_SERVER, QStringLiteral("true")));
        CServer source(0, CServer::Flags());
        QVERIFY(serverManagerFill(source, QStringLiteral("Shared"), QStringLiteral("GID-F")));
        const CPath path(m_Dir.filePath(QStringLiteral("inbox.kmsa")));
        QVERIFY(source.exportDataToFile(path, false));
        QString name;
        QVERIFY(!manager()->createServerFromFile(path, name));
        QCOMPARE(serverManagerRows(QString()), 0);
    }

    // ---- Deleting ------------------------------------------------------------------------------

    void deleteServerLogsIt()
    {
        const quint32 id = addServer(QStringLiteral("Gone"), "GID-D", CServer::Flags(), QStringLiteral("zoe"));
        QVERIFY(manager()->deleteServer(id, 17));
        QCOMPARE(serverManagerRows(QStringLiteral("ID = %1").arg(id)), 0);
        QVERIFY(!manager()->getServerIds(false).contains(id));
        CDBQuery rows = CDBQuery::mkQuery(QStringLiteral("SELECT ID FROM tbl_log WHERE Type = %1")
                                              .arg(int(CDBLogType::LT_ServerAccessDeleted)));
        QVERIFY(rows.execute());
        QVERIFY(rows.next());
        bool ok = false;
        const CDBLog entry = CDBLog::getEntryByID(rows.valueAsUInt(QStringLiteral("ID"), nullptr, true), true, &ok);
        QVERIFY(ok);
        QVERIFY(!rows.next());
        QVERIFY(entry.getFlags().testFlag(CDBLogFlags::LF_Local));
        QCOMPARE(entry.getAddressID(), 17u);
        QCOMPARE(entry.getSpaceID(), 0u);
        QCOMPARE(entry.getDetail(0).getDetail(), QStringLiteral("Gone"));
        QCOMPARE(entry.getDetail(1).getDetail(), CUserManager::instance()->getUserDisplayName("zoe", QString()));
        QCOMPARE(entry.getDetail(3).getDetail(), QStringLiteral("kmp://127.0.0.1:8443/"));

        // The activity log is stored in clear: a URL with user, password and
        // keys keeps scheme, host, port and path only.
        CSpaceFixture::ServerOptions options;
        options.name = QStringLiteral("Keyed");
        options.globalID = "GID-K";
        options.url = QStringLiteral("kmp://carol:pa55word@127.0.0.1:8444/base/?key=acc3ss#frag");
        QSharedPointer<CServer> keyed = m_Fixture->addServer(options);
        QVERIFY(keyed);
        QVERIFY(manager()->deleteServer(keyed->getServerID(), 17));
        CDBQuery keyedRow = CDBQuery::mkQuery(
            QStringLiteral("SELECT ID FROM tbl_log WHERE Type = %1 ORDER BY ID DESC")
                .arg(int(CDBLogType::LT_ServerAccessDeleted)));
        QVERIFY(keyedRow.execute() && keyedRow.next());
        const CDBLog keyedEntry = CDBLog::getEntryByID(
            keyedRow.valueAsUInt(QStringLiteral("ID"), nullptr, true), true, &ok);
        QVERIFY(ok);
        QCOMPARE(keyedEntry.getDetail(0).getDetail(), QStringLiteral("Keyed"));
        QCOMPARE(keyedEntry.getDetail(3).getDetail(), QStringLiteral("kmp://127.0.0.1:8444/base/"));

        CLogCapture log;
        QVERIFY(!manager()->deleteServer(0, 17));
        QCOMPARE(log.assertConditions(), QStringList {"server_id"});
        QVERIFY(!manager()->deleteServer(id, 17));
    }

    // ---- The default server --------------------------------------------------------------------

    void twoMyCloudRecordsSettleToOne_data()
    {
        QTest::addColumn<QString>("configured");
        QTest::addColumn<int>("keeper");
        QTest::newRow("no default") << QString() << 0;
        QTest::newRow("the second is the default") << "Cloud2" << 1;
    }

    void twoMyCloudRecordsSettleToOne()
    {
        QFETCH(QString, configured);
        QFETCH(int, keeper);
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::DEFAULT_SERVER_MODE, QStringLiteral("ignore-user")));
        const QList<quint32> ids {addServer(QStringLiteral("Cloud1"), "C1", CServer::IsMyCloudServer),
            addServer(QStringLiteral("Cloud2"), "C2", CServer::IsMyCloudServer)};
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::DEFAULT_SERVER, configured));
        manager()->setDefaultServer(QString());
        QVERIFY(isMyCloud(ids.at(keeper)));
        QVERIFY(!isMyCloud(ids.at(1 - keeper)));
    }

    void givenNameBecomesTheOnlyMyCloud()
    {
        const quint32 a = addServer(QStringLiteral("A"), "GA", CServer::IsMyCloudServer);
        const quint32 b = addServer(QStringLiteral("B"), "GB");
        manager()->setDefaultServer(QStringLiteral("B"));
        QVERIFY(!isMyCloud(a));
        QVERIFY(isMyCloud(b));
    }

    void missingDefaultServerIsCleared_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("kept");
        QTest::newRow("default") << "default" << false;
        QTest::newRow("ignore-server") << "ignore-server" << false;
        QTest::newRow("ignore-user") << "ignore-user" << true;
        QTest::newRow("use-selected") << "use-selected" << false;
    }

    void missingDefaultServerIsCleared()
    {
        QFETCH(QString, mode);
        QFETCH(bool, kept);
        addServer(QStringLiteral("Present"), "GP");
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::DEFAULT_SERVER_MODE, mode));
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::DEFAULT_SERVER, QStringLiteral("Missing")));
        manager()->setDefaultServer(QString());
        QCOMPARE(CKernel::sSettings()->getSettingAsString(CSetting::DEFAULT_SERVER),
            kept ? QStringLiteral("Missing") : QString());
    }

    void defaultServerChoice_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("configured");
        QTest::addColumn<QStringList>("records");
        QTest::addColumn<QString>("chosen");
        const QStringList all {"Cloud", "Depot", "Chosen"};
        QTest::newRow("default: configured") << "default" << "Chosen" << all << "Chosen";
        QTest::newRow("ignore-server: configured") << "ignore-server" << "Chosen" << all << "Chosen";
        QTest::newRow("ignore-user: configured") << "ignore-user" << "Chosen" << all << "Chosen";
        QTest::newRow("use-selected: my cloud") << "use-selected" << "Chosen" << all << "Cloud";
        QTest::newRow("use-selected without cloud: configured")
            << "use-selected" << "Chosen" << QStringList {"Depot", "Chosen"} << "Chosen";
        QTest::newRow("default without configured: my cloud") << "default" << QString() << all << "Cloud";
        QTest::newRow("default, only a depot") << "default" << QString() << QStringList {"Depot"} << "Depot";
        QTest::newRow("use-selected, only a depot") << "use-selected" << QString() << QStringList {"Depot"}
                                                    << "Depot";
        QTest::newRow("nothing") << "default" << QString() << QStringList() << QString();
    }

    void defaultServerChoice()
    {
        QFETCH(QString, mode);
        QFETCH(QString, configured);
        QFETCH(QStringList, records);
        QFETCH(QString, chosen);
        for (const QString &record : records) {
            CServer::Flags flags;
            if (record == QLatin1String("Cloud"))
                flags = CServer::IsMyCloudServer;
            else if (record == QLatin1String("Depot"))
                flags = CServer::IsDefaultDepot;
            QVERIFY(addServer(record, record.toLatin1(), flags));
        }
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::DEFAULT_SERVER_MODE, mode));
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::DEFAULT_SERVER, configured));
        QCOMPARE(manager()->getDefaultServer(), chosen);
        CServerUnlockingPointer server = manager()->getServerOrDefault(0);
        if (chosen.isEmpty()) {
            QVERIFY(server.isNull());
            return;
        }
        QVERIFY(server);
        QCOMPARE(server->getServerName(), chosen);
    }

    // ---- Lookups ---------------------------------------------------------------------------

    void lookupsHandBackLockedRecords()
    {
        const quint32 a = addServer(QStringLiteral("A"), "GA");
        const quint32 b = addServer(QStringLiteral("B"), "GB", CServer::IsRegServerDepot);
        QVERIFY(manager()->haveRegServerDepot());
        CServerUnlockingPointer byName = manager()->getServerByName(QStringLiteral("B"));
        QVERIFY(byName);
        QCOMPARE(byName->getServerID(), b);
        QCOMPARE(byName->getLockDepth(), 1);
        const QSharedPointer<CServer> recordB = byName.get();
        byName.clear();
        QCOMPARE(recordB->getLockDepth(), 0);
        // A holder gone out of scope unlocks, a copy keeps the lock until the last goes.
        {
            const CServerUnlockingPointer byGlobalID = manager()->getServerByGlobalID("GB");
            QCOMPARE(byGlobalID.get(), recordB);
            CServerUnlockingPointer copy = byGlobalID;
            QCOMPARE(recordB->getLockDepth(), 1);
        }
        QCOMPARE(recordB->getLockDepth(), 0);
        CServerUnlockingPointer passed = KM_GET_SERVER(manager(), a);
        QCOMPARE(passed->getLockDepth(), 1);
        passed.clear();
        QVERIFY(manager()->getServerByName(QStringLiteral("b")).isNull());
        QCOMPARE(manager()->getServerNameByID(a), QStringLiteral("A"));
        QCOMPARE(manager()->getServerNameByGlobalID("GB"), QStringLiteral("B"));
        QVERIFY(manager()->getServerByGlobalID("GC").isNull());
        CServerUnlockingPointer byID = manager()->getServerById(a);
        QVERIFY(byID);
        QCOMPARE(byID->getLockDepth(), 1);
        byID.clear();
        // Every record walked was released.
        CServerUnlockingPointer check = KM_GET_SERVER(manager(), a);
        QCOMPARE(check->getLockDepth(), 1);
        check.clear();
    }

    void serverByRepositoryID()
    {
        CServer server(0, CServer::Flags());
        QDomDocument doc;
        QDomElement element = doc.createElement(QStringLiteral("Server"));
        const QList<QPair<QString, QString>> children {{"RepositoryName", "Repo"}, {"globalDepotID", "GR"},
            {"HostUrl", "km2s://127.0.0.1:8443/depot"}, {"OwnerName", "alice"}, {"HostName", "K"},
            {"RepositoryID", "77"}, {"ContractNumber", "C"}};
        for (const auto &child : children) {
            QDomElement e = doc.createElement(child.first);
            e.appendChild(doc.createTextNode(child.second));
            element.appendChild(e);
        }
        QString name;
        QVERIFY(manager()->createServerFromXml(element, name, false, nullptr));
        CServerUnlockingPointer stored = manager()->getServerByName(QStringLiteral("Repo"));
        QVERIFY(stored);
        const quint32 id = stored->getServerID();
        stored.clear();
        QCOMPARE(manager()->getServerIDByRepositoryID(77, QStringLiteral("kmps://127.0.0.1:9999/depot")), id);
        QCOMPARE(manager()->getServerIDByRepositoryID(78, QStringLiteral("km2s://127.0.0.1:8443/depot")), 0u);
        QCOMPARE(manager()->getServerIDByRepositoryID(77, QStringLiteral("km2s://127.0.0.1:8443/other")), 0u);
    }

    // ---- Server moves ----------------------------------------------------------------------

    void serverAccessInServers_data()
    {
        QTest::addColumn<QString>("sender");
        QTest::addColumn<bool>("changed");
        QTest::newRow("no sender") << QString() << true;
        QTest::newRow("the owner") << "carol" << true;
        QTest::newRow("someone else") << "mallory" << false;
    }

    void serverAccessInServers()
    {
        QFETCH(QString, sender);
        QFETCH(bool, changed);
        const quint32 moved = addServer(QStringLiteral("Moved"), "GM", CServer::Flags(), QStringLiteral("carol"));
        const quint32 other = addServer(QStringLiteral("Other"), "GO", CServer::Flags(), QStringLiteral("carol"));
        const auto storedUrl = [](quint32 id) {
            CDBQuery row = CDBAPI().getOneServer(id);
            return row.next() ? row.valueAsByteArray(QStringLiteral("ServerURL"), nullptr, true) : QByteArray();
        };
        const QByteArray before = storedUrl(moved);
        CTransferUrl url;
        url.setEncodedUrl("km2s://127.0.0.1:9443/");
        CLogCapture log;
        QVERIFY(manager()->setServerAccessInServers(
            QStringLiteral("GM"), url, SUserAndRegServer {sender, QStringLiteral("reg.example")}));
        const auto urlOf = [this](quint32 id) {
            CServerUnlockingPointer server = KM_GET_SERVER(manager(), id);
            return server->getServerURL().toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF));
        };
        QCOMPARE(urlOf(moved) == QStringLiteral("km2s://127.0.0.1:9443/"), changed);
        QCOMPARE(urlOf(other), QStringLiteral("kmp://127.0.0.1:8443/"));
        QCOMPARE(log.contains(QStringLiteral("Skipped a server change")), !changed);
        QCOMPARE(storedUrl(moved) != before, changed);
    }
};

KM_TEST_MAIN(TestServerManager)
#include "tst_servermanager.moc"

#include <memory>

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include "RegServerCom/RegExchangeTurn.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/Registration.h"
#include "api/HttpApi.h"
#include "core/Backup.h"
#include "core/NetworkState.h"
#include "core/Server.h"
#include "core/SpaceManager.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "cryptography/SAESWrapper.h"
#include "cryptography/SuperPIN.h"
#include "db/DBConnection.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "platform/qhttp/QHttpServer.h"
#include "platform/qtjson/QtJson.h"
#include "support/ApiTestClient.h"
#include "support/DeviceMessageFixture.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/RawHttpClient.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"
#include "sync/ArchiveManager.h"

namespace {

// A hang guard for each step; every one ends long before on a loaded machine.
const int kBackupSuperPinWaitMs = 120000;
// The account's password, which the fixture stores here and at the double.
const char kBackupSuperPinPassword[] = "device-messages-pw";
const char kBackupSuperPinDropped[] = "Dropped the answer of a request whose client left.";
// The server and the person the uploaded backup holds.
const QByteArray kBackupSuperPinServerID = "SUPERPINRESTORED";
const char kBackupSuperPinServerUrl[] = "kmp://127.0.0.1:8443/superpin-restored";
const char kBackupSuperPinPerson[] = "frank";

// The backup document of one server and one person, encrypted under the
// super PIN as another installation of the account writes it.
QByteArray backupSuperPinUpload(const CKeyAES &superPin)
{
    const QByteArray document = QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><document><ServerList><Server>"
        "<RepositoryName>Restored</RepositoryName><globalDepotID>%1</globalDepotID><HostUrl>%2</HostUrl>"
        "<OwnerName>owner</OwnerName><RepositoryCreated>15.06.2030 12:34:56</RepositoryCreated></Server>"
        "</ServerList><UserList><User><UserName>%3</UserName><RegServerName>reg.example</RegServerName>"
        "<UserEmail>f@example.org</UserEmail><AddressFlags>0</AddressFlags></User></UserList></document>")
                                    .arg(QString::fromLatin1(kBackupSuperPinServerID),
                                        QLatin1String(kBackupSuperPinServerUrl), QLatin1String(kBackupSuperPinPerson))
                                    .toUtf8();
    QByteArray blob;
    if (!CSAESWrapper::encryptWithKey(nullptr, 2, CSAES::CT_SuperPin, document, superPin, &blob))
        return QByteArray();
    return blob;
}

QByteArray backupSuperPinFileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Backups under the super PIN while its package is not loaded here (the
// super PIN locked, or undetermined after a login whose package load
// failed), over the HTTP API against the registration double: bringing the
// super PIN up fetches the package from the registration server, which
// waits in the registration's line, never on the main thread (the test
// program fails a function whose request starts a nested event loop there).
// The upload of a backup (PUT /backup) is read on the file line, waits for
// the package, is read again and imported as before; a backup written on
// request (GET /backup, createBackup) waits for the package before it is
// written; a backup the engine writes after a change made on the main
// thread is written once the line loaded the package, and one written on
// another thread waits for its turn in the line before it takes the backup
// file lock. Another client is
// answered meanwhile; a client that leaves gets nothing and nothing is
// imported or written for it; a refused exchange gets the import's error.
class TestBackupSuperPin : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;
    CDeviceMessageFixture m_Fix;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CApiTestClient> m_Client;
    // The account's super PIN, whose package the double keeps.
    CKeyAES m_SuperPin;
    QString m_BackupFolder;
    int m_Round = 0;

    static CRegServer *regServer() { return CKernel::sRegServer(); }
    static CSuperPIN *superPin() { return CSuperPIN::instance(); }

    int held() { return m_Fix.reg().state().value(QStringLiteral("held")).toInt(); }

    int exchanges()
    {
        int count = 0;
        for (const QString &command : m_Fix.serviceCommands())
            count += command == QLatin1String("superpinexchange") ? 1 : 0;
        return count;
    }

    bool holdExchange()
    {
        return m_Fix.reg().addFault({{QStringLiteral("command"), QStringLiteral("superpinexchange")},
                   {QStringLiteral("action"), QStringLiteral("hold")}})
            >= 0;
    }

    // The package is not loaded here: locked (1) or undetermined (0).
    static void forgetPackage(int status)
    {
        superPin()->setSuperPinStatus(CSuperPIN::EncryptionStatus(status));
        QVERIFY(superPin()->getSuperPinStatus() != CSuperPIN::ES_EncryptedUnlocked);
    }

    // The local installation encrypted and unlocked: backups written now
    // go under the super PIN.
    static void unlockLocalInstallation()
    {
        superPin()->installLocalKeyForTesting(
            CKeyAES::fromByteArray(QByteArray(32, 'L')), CKeyAES::fromByteArray(QByteArray(32, 'H')));
    }

    static QString restoredServerUrl()
    {
        CServerUnlockingPointer server = CSpaceManager::instance()->getServerByGlobalID(kBackupSuperPinServerID);
        if (!server)
            return QString();
        const QString url = server->getServerURL().toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF));
        server.clear();
        return url;
    }

    static bool imported()
    {
        return restoredServerUrl() == QLatin1String(kBackupSuperPinServerUrl)
            && CUserManager::instance()->getAddressBook(QLatin1String(kBackupSuperPinPerson), QString()) != 0;
    }

    static bool nothingImported()
    {
        return restoredServerUrl().isEmpty()
            && CUserManager::instance()->getAddressBook(QLatin1String(kBackupSuperPinPerson), QString()) == 0;
    }

    static QStringList importFolderFiles()
    {
        const CPath folder = CArchiveManager::instance()->getLocalImportDataFolder(false);
        return QDir(folder.absolutePathAndName()).entryList(QDir::Files | QDir::Hidden);
    }

    QStringList backupFiles() const
    {
        return QDir(m_BackupFolder).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    }

    // Sends the call of `kind` ("import", "download", "createBackup") over
    // a connection the test keeps.
    bool send(CRawHttpClient *connection, const QString &kind) const
    {
        if (!connection->connectTcp(CApiTestClient::port()))
            return false;
        const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(CApiTestClient::port())
            + "\r\nCookie: " + m_Client->cookie();
        if (kind == QLatin1String("import")) {
            const QByteArray body = backupSuperPinUpload(m_SuperPin);
            if (body.isEmpty())
                return false;
            connection->send("PUT /backup HTTP/1.1\r\n" + host + "\r\nContent-Length: "
                + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        } else if (kind == QLatin1String("download")) {
            connection->send("GET /backup HTTP/1.1\r\n" + host + "\r\n\r\n");
        } else {
            connection->send("POST /api/createBackup HTTP/1.1\r\n" + host
                + "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
        }
        return true;
    }

    // What the call of `kind` asked for has not happened.
    bool nothingDone(const QString &kind) const
    {
        return kind == QLatin1String("import") ? nothingImported() : backupFiles().isEmpty();
    }

    static QVariantMap replyOf(const CRawHttpReply &raw)
    {
        bool ok = false;
        return QtJson::parse(raw.body, ok).toMap();
    }

    // The kind's setting: a write needs the local installation unlocked.
    static void prepare(const QString &kind)
    {
        if (kind != QLatin1String("import"))
            unlockLocalInstallation();
    }

    void answeredMeanwhile()
    {
        const CApiTestReply other = m_Client->get(QStringLiteral("getAddressbookIds"));
        QCOMPARE(other.status, 200);
        QCOMPARE(other.json.type(), QVariant::List);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        QVERIFY(CApiTestClient::startAgent(m_Home.path()));
        QVERIFY2(m_Fix.start(), qPrintable(m_Fix.lastError()));
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::ENABLE_FOLDER_DECORATION, false));
        CNetworkState::instance()->setSyncState(CNetworkState::SS_On);
        CNetworkState::instance()->setRegServerState(CNetworkState::NS_Online);
        // A held super-PIN exchange waits for the test's release, not for
        // its usual bound, however slowly the machine runs the steps between.
        CRegistration::setAccountTimeoutForTesting(kBackupSuperPinWaitMs);
    }

    void cleanupTestCase()
    {
        CRegistration::setAccountTimeoutForTesting(0);
        m_Fix.stop();
    }

    void init()
    {
        m_Tasks.reset(new CScopedTaskManager);
        resetTaskGates();
        QVERIFY2(m_Fix.setUp(), qPrintable(m_Fix.lastError()));
        LoginTestUtil::logInRegistration(m_Fix.spaces().registrationID());
        regServer()->setRegServerDeviceID(CDeviceMessageFixture::s_OwnDevice);
        m_BackupFolder = m_Home.filePath(QStringLiteral("backups-%1").arg(++m_Round));
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::BACKUP_PATH, m_BackupFolder));
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::PERFORM_BACKUP, true));

        // The account's super PIN, made and registered as the agent does
        // when it first encrypts: the double keeps its package under the
        // password, which this device knows.
        superPin()->resetForTesting();
        CSuperPIN::Reason reason = CSuperPIN::R_None;
        QVERIFY(superPin()->createAndUploadSuperPin(
            CKeyAES::fromString(QLatin1String(kBackupSuperPinPassword)), reason));
        m_SuperPin = superPin()->getSuperPin();
        QCOMPARE(m_SuperPin.getSize(), int(CSuperPIN::SuperPinSize));
        QVERIFY(!backupSuperPinUpload(m_SuperPin).isEmpty());

        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
        QVERIFY(m_Fix.reg().clearJournal());
    }

    void cleanup()
    {
        m_Fix.reg().control(QStringLiteral("release"));
        m_Fix.reg().clearFaults();
        // Nothing of this function's requests waits on into the next.
        QTRY_VERIFY_WITH_TIMEOUT(!CRegExchangeTurn::instance()->isTaken()
                && CRegExchangeTurn::instance()->queuedCount() == 0,
            kBackupSuperPinWaitMs);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        superPin()->resetForTesting();
        m_Client.reset();
        m_Fix.tearDown();
        m_Tasks.reset();
    }

    // The upload of a backup under the super PIN: the double keeps the
    // package's exchange, another client is answered meanwhile and nothing
    // is imported yet; once the double answers, the super PIN is loaded and
    // the backup imported as ever.
    void importWaitsInTheLine_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("super PIN locked") << int(CSuperPIN::ES_EncryptedLocked);
        QTest::newRow("super PIN undetermined") << int(CSuperPIN::ES_Undetermined);
    }

    void importWaitsInTheLine()
    {
        QFETCH(int, status);
        forgetPackage(status);
        QVERIFY(holdExchange());
        CRawHttpClient connection;
        QVERIFY(send(&connection, QStringLiteral("import")));
        QTRY_COMPARE_WITH_TIMEOUT(held(), 1, kBackupSuperPinWaitMs);

        answeredMeanwhile();
        QCOMPARE(held(), 1);
        QCOMPARE(connection.receivedCount(), 0);
        QVERIFY(nothingImported());

        m_Fix.reg().control(QStringLiteral("release"));
        CRawHttpReply reply;
        QVERIFY(connection.readReply(&reply, kBackupSuperPinWaitMs));
        QVERIFY2(reply.status == 200, reply.body.constData());
        QCOMPARE(replyOf(reply), (QVariantMap {{QStringLiteral("result"), true}}));
        QVERIFY(imported());
        QCOMPARE(superPin()->getSuperPinStatus(), CSuperPIN::ES_EncryptedUnlocked);
        QCOMPARE(exchanges(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(importFolderFiles(), QStringList(), kBackupSuperPinWaitMs);
    }

    // A backup written on request while the local installation is
    // encrypted goes under the super PIN: the download and createBackup
    // wait for its package in the line (another client is answered
    // meanwhile), then write the backup under it.
    void backupWaitsInTheLine_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("download") << QStringLiteral("download");
        QTest::newRow("createBackup") << QStringLiteral("createBackup");
    }

    void backupWaitsInTheLine()
    {
        QFETCH(QString, kind);
        prepare(kind);
        forgetPackage(CSuperPIN::ES_EncryptedLocked);
        QVERIFY(holdExchange());
        CRawHttpClient connection;
        QVERIFY(send(&connection, kind));
        QTRY_COMPARE_WITH_TIMEOUT(held(), 1, kBackupSuperPinWaitMs);

        answeredMeanwhile();
        QCOMPARE(connection.receivedCount(), 0);
        QCOMPARE(backupFiles(), QStringList());

        m_Fix.reg().control(QStringLiteral("release"));
        CRawHttpReply reply;
        QVERIFY(connection.readReply(&reply, kBackupSuperPinWaitMs));
        QVERIFY2(reply.status == 200, reply.body.constData());
        QByteArray written;
        if (kind == QLatin1String("download")) {
            written = reply.body;
        } else {
            const QString path = replyOf(reply).value(QStringLiteral("path")).toString();
            QVERIFY2(path.endsWith(QLatin1String(".ekmbk")), qPrintable(path));
            written = backupSuperPinFileBytes(path);
        }
        QVERIFY(written.size() > 2);
        QCOMPARE(int(quint8(written.at(1))), int(CSAES::CT_SuperPin));
        QCOMPARE(superPin()->getSuperPinStatus(), CSuperPIN::ES_EncryptedUnlocked);
        QCOMPARE(exchanges(), 1);
    }

    // A change made on the main thread that the engine backs up (here a
    // server deleted by deleteServer) is answered at once; its backup waits
    // in the line for the super PIN's package and is written under it once
    // the double answers.
    void backupAfterAChangeWaitsInTheLine()
    {
        CSpaceFixture::ServerOptions options;
        options.name = QStringLiteral("Going");
        const QSharedPointer<CServer> server = m_Fix.spaces().addServer(options);
        QVERIFY(server);
        const quint32 serverID = server->getServerID();
        const QStringList before = backupFiles();
        unlockLocalInstallation();
        forgetPackage(CSuperPIN::ES_EncryptedLocked);
        QVERIFY(holdExchange());

        const CApiTestReply deleted = m_Client->postJson(
            QStringLiteral("deleteServer"), QVariantMap {{QStringLiteral("id"), serverID}});
        QVERIFY(deleted.received);
        QCOMPARE(deleted.status, 200);
        QCOMPARE(deleted.map().value(QStringLiteral("result")), QVariant(true));
        QTRY_COMPARE_WITH_TIMEOUT(held(), 1, kBackupSuperPinWaitMs);
        QCOMPARE(backupFiles(), before);

        m_Fix.reg().control(QStringLiteral("release"));
        QTRY_VERIFY_WITH_TIMEOUT(backupFiles() != before, kBackupSuperPinWaitMs);
        QStringList added = backupFiles();
        for (const QString &name : before)
            added.removeAll(name);
        QCOMPARE(added.size(), 1);
        QVERIFY2(added.first().endsWith(QLatin1String(".ekmbk")), qPrintable(added.first()));
        const QByteArray written = backupSuperPinFileBytes(m_BackupFolder + QLatin1Char('/') + added.first());
        QVERIFY(written.size() > 2);
        QCOMPARE(int(quint8(written.at(1))), int(CSAES::CT_SuperPin));
        QCOMPARE(exchanges(), 1);
    }

    // A backup that another thread writes (as the poller does) waits for
    // the package in its turn in the line before it takes the backup file
    // lock: another thread takes that lock meanwhile; once the double
    // answers the backup is written under the super PIN.
    void backupOnAnotherThreadWaitsHoldingNothing()
    {
        unlockLocalInstallation();
        forgetPackage(CSuperPIN::ES_EncryptedLocked);
        QVERIFY(holdExchange());
        const QStringList before = backupFiles();
        std::unique_ptr<QThread> writer(QThread::create([] {
            CSpaceManager::instance()->writeBackupFile();
            CDBConnection::release();
        }));
        std::unique_ptr<QThread> locker(QThread::create([] { CBackup::getLastBackupForTesting(); }));
        // Whatever fails below, no thread outlives this function.
        const auto joined = qScopeGuard([&] {
            m_Fix.reg().control(QStringLiteral("release"));
            writer->wait();
            locker->wait();
        });
        writer->start();
        QTRY_COMPARE_WITH_TIMEOUT(held(), 1, kBackupSuperPinWaitMs);

        // The lock the backup is written under is free while it waits.
        locker->start();
        QTRY_VERIFY_WITH_TIMEOUT(locker->isFinished(), kBackupSuperPinWaitMs);
        QCOMPARE(backupFiles(), before);

        m_Fix.reg().control(QStringLiteral("release"));
        QTRY_VERIFY_WITH_TIMEOUT(writer->isFinished(), kBackupSuperPinWaitMs);
        QStringList added = backupFiles();
        for (const QString &name : before)
            added.removeAll(name);
        QCOMPARE(added.size(), 1);
        QVERIFY2(added.first().endsWith(QLatin1String(".ekmbk")), qPrintable(added.first()));
        const QByteArray written = backupSuperPinFileBytes(m_BackupFolder + QLatin1Char('/') + added.first());
        QVERIFY(written.size() > 2);
        QCOMPARE(int(quint8(written.at(1))), int(CSAES::CT_SuperPin));
        QCOMPARE(exchanges(), 1);
    }

    // A client that leaves while the package's exchange is under way gets
    // nothing: its answer is dropped with one line, the super PIN is loaded
    // all the same, and nothing is imported or written for it. One that
    // leaves while it waits for its turn behind another exchange has
    // nothing asked and nothing done.
    void clientLeaves_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("beforeItsTurn");
        for (const char *kind : {"import", "download", "createBackup"}) {
            QTest::addRow("%s, during the exchange", kind) << QString::fromLatin1(kind) << false;
            QTest::addRow("%s, before its turn", kind) << QString::fromLatin1(kind) << true;
        }
    }

    void clientLeaves()
    {
        QFETCH(QString, kind);
        QFETCH(bool, beforeItsTurn);
        prepare(kind);
        forgetPackage(CSuperPIN::ES_EncryptedLocked);
        CRegServerDouble &reg = m_Fix.reg();
        CRawHttpClient waiting;
        if (beforeItsTurn) {
            // Another request's exchange holds the line.
            QVERIFY(reg.addFault({{QStringLiteral("command"), QStringLiteral("sendPasswd")},
                        {QStringLiteral("action"), QStringLiteral("hold")}})
                >= 0);
            QVERIFY(waiting.connectTcp(CApiTestClient::port()));
            const QByteArray json
                = QtJson::serialize(QVariantMap {{QStringLiteral("username"), regServer()->getRegUserName()}});
            waiting.send("POST /api/requestResetPassword HTTP/1.1\r\nHost: 127.0.0.1:"
                + QByteArray::number(CApiTestClient::port())
                + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(json.size())
                + "\r\n\r\n" + json);
            QTRY_COMPARE_WITH_TIMEOUT(held(), 1, kBackupSuperPinWaitMs);
        } else {
            QVERIFY(holdExchange());
        }
        CLogCapture log;
        qhttp::server::QHttpServer *http = CHttpApi::instance()->httpServer();
        QVERIFY(http);
        CRawHttpClient connection;
        QVERIFY(send(&connection, kind));
        if (beforeItsTurn)
            QTRY_COMPARE_WITH_TIMEOUT(CRegExchangeTurn::instance()->queuedCount(), 1, kBackupSuperPinWaitMs);
        else
            QTRY_COMPARE_WITH_TIMEOUT(held(), 1, kBackupSuperPinWaitMs);
        const int open = http->connectionCount();
        connection.abort();
        QTRY_VERIFY_WITH_TIMEOUT(http->connectionCount() < open, kBackupSuperPinWaitMs);
        reg.control(QStringLiteral("release"));

        if (beforeItsTurn) {
            CRawHttpReply reset;
            QVERIFY(waiting.readReply(&reset, kBackupSuperPinWaitMs));
            QCOMPARE(reset.status, 200);
            QTRY_VERIFY_WITH_TIMEOUT(!CRegExchangeTurn::instance()->isTaken()
                    && CRegExchangeTurn::instance()->queuedCount() == 0,
                kBackupSuperPinWaitMs);
            QCOMPARE(exchanges(), 0);
            QCOMPARE(superPin()->getSuperPinStatus(), CSuperPIN::ES_EncryptedLocked);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(log.contains(QLatin1String(kBackupSuperPinDropped)), kBackupSuperPinWaitMs);
            int dropped = 0;
            for (const QString &text : log.texts())
                dropped += text.contains(QLatin1String(kBackupSuperPinDropped)) ? 1 : 0;
            QCOMPARE(dropped, 1);
            QCOMPARE(exchanges(), 1);
            QCOMPARE(superPin()->getSuperPinStatus(), CSuperPIN::ES_EncryptedUnlocked);
        }
        QVERIFY(nothingDone(kind));

        // The agent goes on answering.
        answeredMeanwhile();
        QTRY_COMPARE_WITH_TIMEOUT(importFolderFiles(), QStringList(), kBackupSuperPinWaitMs);
        QVERIFY(nothingDone(kind));
    }

    // The double refuses the package's exchange: the upload gets the
    // import's error as ever, nothing is imported, and the super PIN stays
    // as it was.
    void exchangeRefused()
    {
        forgetPackage(CSuperPIN::ES_EncryptedLocked);
        QVERIFY(m_Fix.reg().addFault({{QStringLiteral("command"), QStringLiteral("superpinexchange")},
                    {QStringLiteral("action"), QStringLiteral("exception")}})
            >= 0);
        CRawHttpClient connection;
        QVERIFY(send(&connection, QStringLiteral("import")));
        CRawHttpReply reply;
        QVERIFY(connection.readReply(&reply, kBackupSuperPinWaitMs));
        QCOMPARE(reply.status, 500);
        const QVariantMap answer = replyOf(reply);
        QCOMPARE(QStringLiteral("%1 %2")
                     .arg(answer.value(QStringLiteral("error")).toInt())
                     .arg(answer.value(QStringLiteral("error_message")).toString()),
            QStringLiteral("1 Failed to import backup"));
        QVERIFY(nothingImported());
        QCOMPARE(superPin()->getSuperPinStatus(), CSuperPIN::ES_EncryptedLocked);
        QCOMPARE(exchanges(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(importFolderFiles(), QStringList(), kBackupSuperPinWaitMs);
    }
};

KM_TEST_MAIN(TestBackupSuperPin)
#include "tst_backupsuperpin.moc"

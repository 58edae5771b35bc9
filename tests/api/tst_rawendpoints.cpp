#include <memory>

#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QDomElement>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include "RegServerCom/RegAccount.h"
#include "RegServerCom/RegRepository.h"
#include "api/BackupApi.h"
#include "api/CSVExportApi.h"
#include "api/HttpApi.h"
#include "api/QRCodeApi.h"
#include "core/Backup.h"
#include "core/Server.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/UserManager.h"
#include "cryptography/SuperPinCrypter.h"
#include "db/DBHost.h"
#include "kernel/Kernel.h"
#include "kernel/LockWatch.h"
#include "misc/Path.h"
#include "platform/qtjson/QtJson.h"
#include "support/ApiStepRunner.h"
#include "support/ApiTestClient.h"
#include "support/ExchangeThreadTestUtil.h"
#include "support/HostServerDouble.h"
#include "support/LogCapture.h"
#include "support/OfflineArchiveTestUtil.h"
#include "support/RawHttpClient.h"
#include "support/SpaceFixture.h"
#include "support/SynchronizerTestUtil.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"
#include "sync/ArchiveManager.h"

namespace {

// 2031-03-10 12:00 UTC
constexpr qint64 kRawendpointsNow = 1930996800000LL;

// What the backup replacement writes, and where; empty bytes make it fail.
QByteArray g_RawendpointsBackupBytes;
QString g_RawendpointsBackupPath;
// What the import replacement saw.
bool g_RawendpointsImportSawFile = false;

bool rawendpointsWriteBackup(bool withUsers, const CParcelList &parcels, CPath *path)
{
    if (withUsers || !parcels.isEmpty() || !path || g_RawendpointsBackupBytes.isEmpty())
        return false;
    QFile file(g_RawendpointsBackupPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(g_RawendpointsBackupBytes) != g_RawendpointsBackupBytes.size())
        return false;
    file.close();
    *path = CPath(g_RawendpointsBackupPath);
    return true;
}

bool rawendpointsImportAccepts(const CPath &file, bool rewrite, int &spaceCount)
{
    g_RawendpointsImportSawFile = QFile::exists(file.absolutePathAndName());
    spaceCount = 1;
    return !rewrite;
}

// A backup document as the agent's own writer encrypts it.
QByteArray rawendpointsEncrypted(const QString &children)
{
    const QByteArray document
        = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><document>%1</document>").arg(children).toUtf8();
    CSuperPinCrypter crypter;
    QByteArray out;
    if (!crypter.encrypt(nullptr, document, out))
        return QByteArray();
    return out;
}

QString rawendpointsServer(const QString &name, const QString &globalID, const QString &url)
{
    return QStringLiteral("<Server><RepositoryName>%1</RepositoryName><globalDepotID>%2</globalDepotID>"
                          "<HostUrl>%3</HostUrl><OwnerName>owner</OwnerName>"
                          "<RepositoryCreated>15.06.2030 12:34:56</RepositoryCreated></Server>")
        .arg(name, globalID, url);
}

// A backup's Space element on a host at `url`.
QString rawendpointsSpace(const QString &globalID, const QString &name, const QString &url)
{
    return QStringLiteral("<Space><GlobalSpaceID>%1</GlobalSpaceID><SpaceName>%2</SpaceName>"
                          "<OriginalName>%2</OriginalName><SpaceURL>%3</SpaceURL>"
                          "<SpaceKey>a2V5</SpaceKey><SpaceRights>1345</SpaceRights></Space>")
        .arg(globalID, name, url);
}

// A key repository of one Space-key parcel, the Space given as its backup
// element; the import of what was read is the agent's own.
class CRawendpointsKeyAccount : public CRegAccount
{
public:
    explicit CRawendpointsKeyAccount(const QString &space)
    {
        m_Document.setContent(QStringLiteral("<SpaceList>%1</SpaceList>").arg(space));
    }

protected:
    bool readSpaceParcels(CParcelList &list, bool &notEnabled) override
    {
        notEnabled = false;
        list.append(CParcel());
        return true;
    }
    QList<QDomElement> spacesFromParcels(const CParcelList &) override
    {
        return {m_Document.documentElement().firstChildElement()};
    }

private:
    QDomDocument m_Document;
};

QString rawendpointsServerUrl(const QByteArray &globalID)
{
    CServerUnlockingPointer server = CSpaceManager::instance()->getServerByGlobalID(globalID);
    if (!server)
        return QString();
    const QString url = server->getServerURL().toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF));
    server.clear();
    return url;
}

bool rawendpointsFailRemove()
{
    return true;
}

qint32 rawendpointsInt32(const QByteArray &data, int offset)
{
    return qFromLittleEndian<qint32>(reinterpret_cast<const uchar *>(data.constData() + offset));
}

quint16 rawendpointsInt16(const QByteArray &data, int offset)
{
    return qFromLittleEndian<quint16>(reinterpret_cast<const uchar *>(data.constData() + offset));
}

// True when every pixel of the module at row r, column c of a symbol of
// `width` modules has the bytes b, g, r.
bool rawendpointsModuleIs(const QByteArray &bmp, int width, int row, int column, uchar value)
{
    const int rowBytes = 24 * width;
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 24; ++x) {
            const int at = 54 + (8 * row + y) * rowBytes + 24 * column + x;
            if (uchar(bmp.at(at)) != value)
                return false;
        }
    }
    return true;
}

} // namespace

class TestRawEndpoints : public QObject, public CSynchronizerTestBase
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;
    QString m_TempRoot;
    std::unique_ptr<CApiTestClient> m_Client;

    CApiTestReply request(const QByteArray &method, const QByteArray &target, const QByteArray &body = QByteArray(),
                          const QByteArray &headers = QByteArray())
    {
        return m_Client->request(method, target, headers, body);
    }

    static QString errorOf(const CApiTestReply &reply)
    {
        return QStringLiteral("%1 %2").arg(reply.error()).arg(reply.errorMessage());
    }

    QStringList importFolderFiles() const
    {
        const CPath folder = CArchiveManager::instance()->getLocalImportDataFolder(false);
        return QDir(folder.absolutePathAndName()).entryList(QDir::Files | QDir::Hidden);
    }

    QStringList tempEntries() const
    {
        return QDir(m_TempRoot).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    void settle()
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        // The CSV export's temporary folders go here, away from other tests.
        m_TempRoot = m_Home.filePath(QStringLiteral("tmp"));
        QVERIFY(QDir().mkpath(m_TempRoot));
        qputenv("TMPDIR", QFile::encodeName(m_TempRoot));
        QVERIFY(OfflineArchiveTestUtil::initEncryptedAreas(m_Home.path()));
        QVERIFY(CApiStepRunner::startApi(m_Home.path()));
    }

    void init()
    {
        setUpSynchronizer(kRawendpointsNow, QStringLiteral("Docs"), 0);
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
        g_RawendpointsBackupBytes.clear();
        g_RawendpointsBackupPath = m_Home.filePath(QStringLiteral("backup.kmb"));
        g_RawendpointsImportSawFile = false;
    }

    void cleanup()
    {
        // A backup asks the registration's line for the super PIN's package
        // first: that exchange and the write after it end within the test.
        QVERIFY(ExchangeThreadTestUtil::settleLine());
        settle();
        CBackup::setBackupSpacesAndServersForTesting(nullptr);
        CBackup::setImportSpacesAndServersForTesting(nullptr);
        CBackupApi::setRemoveFileFaultForTesting(nullptr);
        m_Client.reset();
        settle();
        QFile::remove(g_RawendpointsBackupPath);
        QCOMPARE(importFolderFiles(), QStringList());
        tearDownSynchronizer();
    }

    // ---- QR codes

    void qrCodeOfAbc()
    {
        const CApiTestReply reply = request("GET", "/qrcode?text=abc");
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.headers.value("content-type"), QByteArray("image/bmp"));
        QVERIFY(!reply.headers.value("content-disposition").startsWith("attachment"));
        const QByteArray &bmp = reply.body;
        // 21 modules of 8 pixels: 168 x 168 pixels, 3 bytes each.
        QCOMPARE(bmp.size(), 54 + 168 * 504);
        QCOMPARE(bmp.left(2), QByteArray("BM"));
        QCOMPARE(rawendpointsInt32(bmp, 2), 84726);
        QCOMPARE(rawendpointsInt32(bmp, 6), 0);
        QCOMPARE(rawendpointsInt32(bmp, 10), 54);
        QCOMPARE(rawendpointsInt32(bmp, 14), 40);
        QCOMPARE(rawendpointsInt32(bmp, 18), 168);
        QCOMPARE(rawendpointsInt32(bmp, 22), -168);
        QCOMPARE(rawendpointsInt16(bmp, 26), quint16(1));
        QCOMPARE(rawendpointsInt16(bmp, 28), quint16(24));
        for (int offset = 30; offset < 54; offset += 4)
            QCOMPARE(rawendpointsInt32(bmp, offset), 0);
        // The finder pattern in the top-left corner: its outer ring is dark,
        // the ring inside it light; the separator beside it is light.
        QVERIFY(rawendpointsModuleIs(bmp, 21, 0, 0, 0));
        QVERIFY(rawendpointsModuleIs(bmp, 21, 6, 6, 0));
        QVERIFY(rawendpointsModuleIs(bmp, 21, 1, 1, 255));
        QVERIFY(rawendpointsModuleIs(bmp, 21, 7, 7, 255));
        // The finder pattern of the top-right corner starts at column 14.
        QVERIFY(rawendpointsModuleIs(bmp, 21, 0, 14, 0));
        QVERIFY(rawendpointsModuleIs(bmp, 21, 0, 13, 255));
    }

    void qrCodeColour()
    {
        const QByteArray bmp = createQRCode(QStringLiteral("abc"), 10, 20, 30);
        QCOMPARE(bmp.size(), 84726);
        // Blue, green, red.
        QCOMPARE(bmp.mid(54, 3), QByteArray("\x1e\x14\x0a", 3));
    }

    void qrCodeWithoutSymbol()
    {
        // More than a symbol of level H can hold.
        const QByteArray text = QByteArray(3000, 'z');
        QVERIFY(createQRCode(QString::fromLatin1(text), 0, 0, 0).isEmpty());
        const CApiTestReply reply = request("GET", "/qrcode?text=" + text);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, QByteArray());
    }

    // ---- Backups

    void backupDownloadRemovesTheFile()
    {
        g_RawendpointsBackupBytes = QByteArray("backup document ") + QByteArray(5000, 'k');
        CBackup::setBackupSpacesAndServersForTesting(&rawendpointsWriteBackup);
        CLogCapture log;
        const CApiTestReply reply = request("GET", "/backup");
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, g_RawendpointsBackupBytes);
        QCOMPARE(reply.headers.value("content-disposition"), QByteArray("attachment; filename*=UTF-8''backup.kmb"));
        // Every Space key is in it: never stored by a browser, and no file
        // time that would invite one to keep it.
        QVERIFY(reply.headers.value("cache-control").split(',').contains(" no-store"));
        QVERIFY(!reply.headers.contains("last-modified"));
        QVERIFY(QTest::qWaitFor([] { return !QFile::exists(g_RawendpointsBackupPath); }, CRawHttpClient::kWaitMs));
        QVERIFY(!log.contains(QStringLiteral("Failed to remove temporary backup file")));
    }

    void backupFileThatCannotBeRemoved()
    {
        g_RawendpointsBackupBytes = "backup document";
        CBackup::setBackupSpacesAndServersForTesting(&rawendpointsWriteBackup);
        CBackupApi::setRemoveFileFaultForTesting(&rawendpointsFailRemove);
        CLogCapture log;
        const CApiTestReply reply = request("GET", "/backup");
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, g_RawendpointsBackupBytes);
        QVERIFY(QTest::qWaitFor([&log] { return log.contains(QStringLiteral("Failed to remove temporary backup file")); },
                                CRawHttpClient::kWaitMs));
        QVERIFY(QFile::exists(g_RawendpointsBackupPath));
    }

    void interruptedBackupDownloadKeepsTheFile()
    {
        g_RawendpointsBackupBytes = QByteArray(24 * 1024 * 1024, 'k');
        CBackup::setBackupSpacesAndServersForTesting(&rawendpointsWriteBackup);
        CLogCapture log;
        CRawHttpClient client;
        QVERIFY(client.connectTcp(CApiTestClient::port(), 4096));
        client.send("GET /backup HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + m_Client->cookie() + "\r\n\r\n");
        QVERIFY(client.waitForReceived(1));
        client.abort();
        QVERIFY(QTest::qWaitFor(
            [&log] { return log.contains(QStringLiteral("Connection interrupted while the requested file")); },
            CRawHttpClient::kWaitMs));
        settle();
        QVERIFY(QFile::exists(g_RawendpointsBackupPath));
        QVERIFY(!log.contains(QStringLiteral("Failed to remove temporary backup file")));
    }

    void backupThatCannotBeWritten()
    {
        // The replacement fails without bytes to write.
        CBackup::setBackupSpacesAndServersForTesting(&rawendpointsWriteBackup);
        const int before = CBackup::getBackupSpacesAndServersCount();
        const CApiTestReply reply = request("GET", "/backup");
        QCOMPARE(errorOf(reply), QStringLiteral("3 Failed to create backup"));
        QCOMPARE(reply.status, 400);
        QCOMPARE(CBackup::getBackupSpacesAndServersCount(), before + 1);
    }

    void backupUploadOfJunk()
    {
        // No import replacement: nothing can be read.
        const CApiTestReply reply = request("PUT", "/backup", QByteArray(3000, 'j'));
        QCOMPARE(errorOf(reply), QStringLiteral("1 Failed to import backup"));
        QCOMPARE(reply.status, 500);
        settle();
        QCOMPARE(importFolderFiles(), QStringList());
    }

    // The real import: only an encrypted backup with lists and no failed
    // importer is a success; the upload is removed in every case.
    void backupUploadThroughTheImport_data()
    {
        QTest::addColumn<QString>("children");
        QTest::addColumn<bool>("encrypted");
        QTest::addColumn<bool>("accepted");
        const QString list = QStringLiteral("<ServerList>%1</ServerList>")
                                 .arg(rawendpointsServer(QStringLiteral("Restored"), QStringLiteral("RESTOREDSRV"),
                                     QStringLiteral("kmp://127.0.0.1:8443/restored")));
        const QString users = QStringLiteral(
            "<UserList><User><UserName>frank</UserName><RegServerName>reg.example</RegServerName>"
            "<UserEmail>f@example.org</UserEmail><AddressFlags>0</AddressFlags></User></UserList>");
        QTest::newRow("plain XML") << list + users << false << false;
        QTest::newRow("no lists") << QStringLiteral("<Other/>") << true << false;
        QTest::newRow("failing server")
            << QStringLiteral("<ServerList><Server><RepositoryName>NoUrl</RepositoryName></Server></ServerList>")
            << true << false;
        QTest::newRow("good") << list + users << true << true;
    }

    void backupUploadThroughTheImport()
    {
        QFETCH(QString, children);
        QFETCH(bool, encrypted);
        QFETCH(bool, accepted);
        const QByteArray body = encrypted
            ? rawendpointsEncrypted(children)
            : QStringLiteral("<?xml version=\"1.0\"?><document>%1</document>").arg(children).toUtf8();
        QVERIFY(!body.isEmpty());
        const CApiTestReply reply = request("PUT", "/backup", body);
        if (accepted) {
            QCOMPARE(reply.status, 200);
            QCOMPARE(reply.map().value(QStringLiteral("result")), QVariant(true));
            QCOMPARE(rawendpointsServerUrl("RESTOREDSRV"), QStringLiteral("kmp://127.0.0.1:8443/restored"));
            QVERIFY(CUserManager::instance()->getAddressBook(QStringLiteral("frank"), QString()) != 0);
        } else {
            QCOMPARE(errorOf(reply), QStringLiteral("1 Failed to import backup"));
            QCOMPARE(rawendpointsServerUrl("RESTOREDSRV"), QString());
            QCOMPARE(CUserManager::instance()->getAddressBook(QStringLiteral("frank"), QString()), 0u);
        }
        settle();
        QCOMPARE(importFolderFiles(), QStringList());
    }

    void backupUploadPingsWithoutWaiting_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<QString>("how");
        QTest::newRow("server answers") << "server" << "answers";
        QTest::newRow("server refuses the ping") << "server" << "refuses";
        QTest::newRow("ping held, another request answered meanwhile") << "server" << "held";
        QTest::newRow("client leaves while the ping waits") << "server" << "leaves";
        QTest::newRow("Space's host answers") << "space" << "answers";
        QTest::newRow("Space's host refuses the ping") << "space" << "refuses";
        QTest::newRow("Space's host ping held, another request answered meanwhile") << "space" << "held";
        QTest::newRow("client leaves while the Space's host ping waits") << "space" << "leaves";
    }

    // A KM2 server of the backup that the agent has no host entry for yet
    // is asked for its version before the import, without waiting on the
    // main thread: another request is answered while the Host Server holds
    // the ping; the version the ping names is stored with the new host
    // entry (none when the server refuses the ping, the server is still
    // imported); a client that leaves takes the ping along, and nothing is
    // imported. The same for a Space of the backup whose KM2 host is new.
    void backupUploadPingsWithoutWaiting()
    {
        QFETCH(QString, what);
        QFETCH(QString, how);
        const bool space = what == QLatin1String("space");
        CHostServerDouble host;
        QVERIFY(host.start());
        QVERIFY(host.setServerVersion(QStringLiteral("3.6.2")));
        const QByteArray globalID = "PINGED" + what.toLatin1().toUpper() + how.toLatin1().toUpper();
        const QString url = QStringLiteral("km2://127.0.0.1:%1/srv").arg(host.port());
        const QByteArray body = rawendpointsEncrypted(space
                ? QStringLiteral("<SpaceList>%1</SpaceList>")
                      .arg(rawendpointsSpace(QString::fromLatin1(globalID), QStringLiteral("Pinged ") + how, url))
                : QStringLiteral("<ServerList>%1</ServerList>")
                      .arg(rawendpointsServer(QStringLiteral("Pinged"), QString::fromLatin1(globalID), url)));
        QVERIFY(!body.isEmpty());
        const bool holds = how == QLatin1String("held") || how == QLatin1String("leaves");
        if (holds)
            QVERIFY(host.hold(QStringLiteral("ping")) >= 0);
        if (how == QLatin1String("refuses"))
            QVERIFY(host.failNext(QStringLiteral("ping"), 503) >= 0);

        const bool watching = CLockWatch::isWatchingMainThreadLoops();
        CLockWatch::setWatchingMainThreadLoops(true);
        CRawHttpClient connection;
        QVERIFY(connection.connectTcp(CApiTestClient::port()));
        connection.send("PUT /backup HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + m_Client->cookie()
            + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        if (holds) {
            QTRY_COMPARE_WITH_TIMEOUT(host.heldCount(), 1, CRawHttpClient::kWaitMs);
            const CApiTestReply meanwhile = request("GET", "/qrcode?text=a");
            QCOMPARE(meanwhile.status, 200);
            QVERIFY(meanwhile.body.startsWith("BM"));
        }
        if (how == QLatin1String("leaves")) {
            connection.abort();
            // The ping goes with the request: its connection closes.
            QTRY_COMPARE_WITH_TIMEOUT(host.heldCount(), 0, CRawHttpClient::kWaitMs);
            const CApiTestReply next = request("GET", "/qrcode?text=b");
            QCOMPARE(next.status, 200);
            CLockWatch::setWatchingMainThreadLoops(watching);
            QCOMPARE(rawendpointsServerUrl(globalID), QString());
            QCOMPARE(CSpaceManager::instance()->getSpaceIDByGlobalID(QString::fromLatin1(globalID)), 0u);
            settle();
            return;
        }
        if (how == QLatin1String("held"))
            QCOMPARE(host.release(), 1);
        CRawHttpReply raw;
        const bool received = connection.readReply(&raw);
        CLockWatch::setWatchingMainThreadLoops(watching);
        QVERIFY(received);
        QCOMPARE(raw.status, 200);
        QVERIFY2(raw.body.contains("\"result\""), raw.body.constData());
        QString key = QStringLiteral("km2://127.0.0.1:%1").arg(host.port());
        if (space) {
            QVERIFY(CSpaceManager::instance()->getSpaceIDByGlobalID(QString::fromLatin1(globalID)) != 0);
        } else {
            QCOMPARE(rawendpointsServerUrl(globalID), url);
            CServerUnlockingPointer server = CSpaceManager::instance()->getServerByGlobalID(globalID);
            QVERIFY(server);
            key = server->getEncodedServerString();
            server.clear();
        }
        QCOMPARE(CSpaceManager::instance()->getHostInfo(key).getServerVersion(),
            how == QLatin1String("refuses") ? QString() : QStringLiteral("3.6.2"));
        int pings = 0;
        for (const QVariant &entry : host.requests())
            pings += entry.toMap().value(QStringLiteral("kind")).toString() == QLatin1String("ping") ? 1 : 0;
        QCOMPARE(pings, 1);
        settle();
    }

    void spaceKeyImportPingsWithoutWaiting_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("host answers") << "answers";
        QTest::newRow("ping held, another request answered meanwhile") << "held";
        QTest::newRow("client leaves while the ping waits") << "leaves";
    }

    // A Space of the key repository whose KM2 host is new here: its
    // version ping goes out before the import without waiting on the main
    // thread (another request is answered while the Host Server holds it),
    // and the Space is made with the version the ping named, also when the
    // client left meanwhile.
    void spaceKeyImportPingsWithoutWaiting()
    {
        QFETCH(QString, how);
        CHostServerDouble host;
        QVERIFY(host.start());
        QVERIFY(host.setServerVersion(QStringLiteral("3.7.1")));
        const QString globalID = QStringLiteral("KEYSPACE") + how.toUpper();
        CRawendpointsKeyAccount account(rawendpointsSpace(
            globalID, QStringLiteral("Key ") + how, QStringLiteral("km2://127.0.0.1:%1/keys").arg(host.port())));
        CRegAccount::CScopedInstanceForTesting guard(&account);
        // The function stands behind the registration's session check.
        QVERIFY(CApiTestClient::logIn(QStringLiteral("alice")));
        const auto logOut = qScopeGuard([] { CApiTestClient::logOut(); });
        const bool holds = how != QLatin1String("answers");
        if (holds)
            QVERIFY(host.hold(QStringLiteral("ping")) >= 0);

        const bool watching = CLockWatch::isWatchingMainThreadLoops();
        CLockWatch::setWatchingMainThreadLoops(true);
        const QByteArray body("{}");
        CRawHttpClient connection;
        QVERIFY(connection.connectTcp(CApiTestClient::port()));
        connection.send("POST /api/importSpaceKeys HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + m_Client->cookie()
            + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
            + "\r\n\r\n" + body);
        if (holds) {
            QTRY_COMPARE_WITH_TIMEOUT(host.heldCount(), 1, CRawHttpClient::kWaitMs);
            const CApiTestReply meanwhile = request("GET", "/qrcode?text=a");
            QCOMPARE(meanwhile.status, 200);
            QCOMPARE(CSpaceManager::instance()->getSpaceIDByGlobalID(globalID), 0u);
        }
        if (how == QLatin1String("leaves")) {
            connection.abort();
            QCOMPARE(host.release(), 1);
            // Imported all the same: the parcels were read.
            QTRY_VERIFY_WITH_TIMEOUT(
                CSpaceManager::instance()->getSpaceIDByGlobalID(globalID) != 0, CRawHttpClient::kWaitMs);
            CLockWatch::setWatchingMainThreadLoops(watching);
        } else {
            if (holds)
                QCOMPARE(host.release(), 1);
            CRawHttpReply raw;
            const bool received = connection.readReply(&raw);
            CLockWatch::setWatchingMainThreadLoops(watching);
            QVERIFY(received);
            QVERIFY2(raw.status == 200, raw.body.constData());
            bool parsed = false;
            const QVariantMap answer = QtJson::parse(raw.body, parsed).toMap();
            QVERIFY2(parsed, raw.body.constData());
            QCOMPARE(answer,
                QVariantMap({{QStringLiteral("result"), true}, {QStringLiteral("spacesImported"), 1}}));
            QVERIFY(CSpaceManager::instance()->getSpaceIDByGlobalID(globalID) != 0);
        }
        QCOMPARE(CSpaceManager::instance()->getHostInfo(QStringLiteral("km2://127.0.0.1:%1").arg(host.port()))
                     .getServerVersion(),
            QStringLiteral("3.7.1"));
        int pings = 0;
        for (const QVariant &entry : host.requests())
            pings += entry.toMap().value(QStringLiteral("kind")).toString() == QLatin1String("ping") ? 1 : 0;
        QCOMPARE(pings, 1);
        settle();
    }

    void backupUploadImported()
    {
        CBackup::setImportSpacesAndServersForTesting(&rawendpointsImportAccepts);
        const CApiTestReply reply = request("PUT", "/backup", QByteArray(2 * 1024 * 1024, 'b'));
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.map().value(QStringLiteral("result")), QVariant(true));
        QVERIFY(g_RawendpointsImportSawFile);
        settle();
        QCOMPARE(importFolderFiles(), QStringList());
    }

    void backupUploadAboveTheLimit()
    {
        CBackup::setImportSpacesAndServersForTesting(&rawendpointsImportAccepts);
        CRawHttpClient client;
        QVERIFY(client.connectTcp(CApiTestClient::port()));
        client.send("PUT /backup HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + m_Client->cookie()
                    + "\r\nContent-Length: " + QByteArray::number(65 * 1024 * 1024) + "\r\n\r\n");
        CRawHttpReply reply;
        QVERIFY(client.readReply(&reply));
        QCOMPARE(reply.status, 413);
        QVERIFY(!g_RawendpointsImportSawFile);
        settle();
        QCOMPARE(importFolderFiles(), QStringList());
    }

    // ---- CSV exports

    void csvExportOfTheSpace()
    {
        const QStringList before = tempEntries();
        const CApiTestReply reply = request("GET", "/csvexport/" + QByteArray::number(spaceID()));
        QCOMPARE(reply.status, 200);
        const QString name = CCSVExportApi::downloadName(m_Space->getSpaceName(), m_Clock->now().toLocalTime());
        QCOMPARE(reply.headers.value("content-disposition"),
                 "attachment; filename*=UTF-8''" + QUrl::toPercentEncoding(name));
        QVERIFY(reply.headers.value("cache-control").split(',').contains(" no-store"));
        QVERIFY(!reply.headers.contains("last-modified"));
        settle();
        QVERIFY(QTest::qWaitFor([&] { return tempEntries() == before; }, CRawHttpClient::kWaitMs));
    }

    void csvDownloadName()
    {
        const QDateTime at(QDate(2021, 3, 2), QTime(14, 3, 9), Qt::LocalTime);
        QCOMPARE(CCSVExportApi::downloadName(QStringLiteral("Team"), at), QStringLiteral("Team_20210302_140309.csv"));
        // Through the endpoint, at that local time.
        CFakeClock clock(at.toMSecsSinceEpoch());
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Team");
        options.columns.insert(QStringLiteral("CreationTime"), double(at.addDays(-30).toMSecsSinceEpoch()));
        const QSharedPointer<CSpace> team = m_Fixture->addSpace(options);
        QVERIFY(team);
        const CApiTestReply reply = request("GET", "/csvexport/" + QByteArray::number(team->getSpaceID()));
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.headers.value("content-disposition"),
                 QByteArray("attachment; filename*=UTF-8''Team_20210302_140309.csv"));
    }

    void csvSpaceNameNeverLeavesTheFolder()
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("../x");
        options.folderOnDisk = false;
        options.columns.insert(QStringLiteral("SpaceRoot"), QString());
        const QSharedPointer<CSpace> odd = m_Fixture->addSpace(options);
        QVERIFY(odd);
        QCOMPARE(odd->getSpaceName(), QStringLiteral("../x"));
        const QStringList before = tempEntries();
        const CApiTestReply reply = request("GET", "/csvexport/" + QByteArray::number(odd->getSpaceID()));
        QCOMPARE(reply.status, 200);
        const QByteArray disposition = reply.headers.value("content-disposition");
        QVERIFY2(disposition.startsWith("attachment; filename*=UTF-8''..%2Fx_"), disposition.constData());
        settle();
        // Nothing beside the temporary folder, and the folder gone.
        QVERIFY(QTest::qWaitFor([&] { return tempEntries() == before; }, CRawHttpClient::kWaitMs));
        QVERIFY(QDir(m_Home.path()).entryList({QStringLiteral("x_*")}).isEmpty());
    }

    void csvRefusals_data()
    {
        QTest::addColumn<QByteArray>("id");
        QTest::addColumn<int>("phase");
        QTest::addColumn<int>("rights");
        QTest::addColumn<QString>("error");
        const int admin = 0x7FF;
        QTest::newRow("not a number") << QByteArray("abc") << -1 << admin << "3 Invalid Space id";
        QTest::newRow("zero") << QByteArray("0") << -1 << admin << "3 Invalid Space id";
        QTest::newRow("unknown") << QByteArray("4711") << -1 << admin << "3 Invalid Space id";
        QTest::newRow("cancel joining") << QByteArray() << int(CSpace::P_CANCEL_JOINING) << admin
                                        << "3 Invalid Space phase";
        QTest::newRow("joining from snapshot")
            << QByteArray() << int(CSpace::P_JOINING_FROM_SNAPSHOT) << admin << "3 Invalid Space phase";
        QTest::newRow("archived") << QByteArray() << int(CSpace::P_ARCHIVED) << admin << QString();
        // The activities are the administrators' to export.
        QTest::newRow("superuser") << QByteArray() << int(CSpace::P_ACTIVE) << 0x753 << "30 Insufficient rights";
        QTest::newRow("read-write member") << QByteArray() << int(CSpace::P_ACTIVE) << 0x541
                                           << "30 Insufficient rights";
    }

    void csvRefusals()
    {
        QFETCH(QByteArray, id);
        QFETCH(int, phase);
        QFETCH(int, rights);
        QFETCH(QString, error);
        if (phase >= 0) {
            CSpaceFixture::SpaceOptions options;
            options.name = QStringLiteral("Phased");
            options.phase = CSpace::Phase(phase);
            options.localRights = quint32(rights);
            options.localOwner = rights == 0x7FF;
            const QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
            QVERIFY(space);
            id = QByteArray::number(space->getSpaceID());
        }
        const QStringList before = tempEntries();
        CLogCapture log;
        const CApiTestReply reply = request("GET", "/csvexport/" + id);
        if (error.isEmpty()) {
            QCOMPARE(reply.status, 200);
            QVERIFY(reply.headers.value("content-disposition").startsWith("attachment; filename*=UTF-8''Phased_"));
        } else {
            QCOMPARE(errorOf(reply), error);
            QCOMPARE(reply.status, 400);
            // Nothing was exported, and nothing asked the engine to.
            QCOMPARE(tempEntries(), before);
            QCOMPARE(log.assertConditions(), QStringList());
        }
    }

    // ---- Every endpoint

    void methods_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("status");
        for (const QByteArray &target : {QByteArray("/backup"), QByteArray("/csvexport/1"), QByteArray("/qrcode?text=a")}) {
            QTest::newRow(("POST " + target).constData()) << QByteArray("POST") << target << 405;
            QTest::newRow(("DELETE " + target).constData()) << QByteArray("DELETE") << target << 405;
            QTest::newRow(("OPTIONS " + target).constData()) << QByteArray("OPTIONS") << target << 200;
        }
        QTest::newRow("PUT /csvexport/1") << QByteArray("PUT") << QByteArray("/csvexport/1") << 405;
        QTest::newRow("PUT /qrcode") << QByteArray("PUT") << QByteArray("/qrcode?text=a") << 405;
    }

    void methods()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(int, status);
        const CApiTestReply reply = request(method, target);
        QCOMPARE(reply.status, status);
        if (status == 405)
            QCOMPARE(reply.error(), 2);
        else
            QVERIFY(!reply.headers.value("access-control-allow-methods").isEmpty());
    }

    void sessionNeeded_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::newRow("backup") << QByteArray("/backup");
        QTest::newRow("csv") << QByteArray("/csvexport/1");
        QTest::newRow("qr") << QByteArray("/qrcode?text=a");
    }

    void sessionNeeded()
    {
        QFETCH(QByteArray, target);
        m_Client->setSendSession(false);
        const CApiTestReply reply = request("GET", target);
        QCOMPARE(reply.error(), 50);
    }
};

KM_TEST_MAIN(TestRawEndpoints)
#include "tst_rawendpoints.moc"

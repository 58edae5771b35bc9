#include <memory>

#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "RegServerCom/RegServer.h"
#include "api/FileView.h"
#include "api/HttpApi.h"
#include "api/VariantConverter.h"
#include "core/GuiItemCache.h"
#include "core/GuiVersionStatusCache.h"
#include "core/SoftLock.h"
#include "core/Space.h"
#include "db/DBFile.h"
#include "db/DBPublishedVersion.h"
#include "db/DBQuery.h"
#include "db/DBVersion.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "kernel/SwitchBoard.h"
#include "misc/Path.h"
#include "platform/qtjson/QtJson.h"
#include "support/ApiTestClient.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/RawHttpClient.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

// Catches the object the router makes next, while it is alive.
class SseRouted
{
public:
    SseRouted()
    {
        m_Connection = QObject::connect(CHttpApi::instance(), &CHttpApi::requestRouted,
                                        [this](QObject *object) { m_Object = object; m_Seen = true; });
    }
    ~SseRouted() { QObject::disconnect(m_Connection); }
    Q_DISABLE_COPY(SseRouted)

    bool wait() const
    {
        return QTest::qWaitFor([this] { return m_Seen; }, CRawHttpClient::kWaitMs);
    }
    QPointer<QObject> object() const { return m_Object; }

private:
    QMetaObject::Connection m_Connection;
    QPointer<QObject> m_Object;
    bool m_Seen = false;
};

// One "/sse" connection: the request goes out with or without the session
// cookie, and the records are read one at a time as the server writes them.
class SseStream
{
public:
    // Sends the request and waits until the router made its object.
    bool open(const QByteArray &query, const QByteArray &cookie, const QByteArray &extraHeaders = QByteArray())
    {
        const SseRouted routed;
        if (!m_Client.connectTcp(CHttpApi::instance()->serverPort()))
            return false;
        QByteArray head = "GET /sse" + query + " HTTP/1.1\r\nHost: 127.0.0.1:"
            + QByteArray::number(CHttpApi::instance()->serverPort()) + "\r\n";
        if (!cookie.isEmpty())
            head += "Cookie: " + cookie + "\r\n";
        m_Client.send(head + extraHeaders + "\r\n");
        if (!routed.wait())
            return false;
        m_Object = routed.object();
        return m_Object != nullptr;
    }

    // The next whole record ("data: ...\n\n"); empty when none came.
    QByteArray nextRaw()
    {
        for (;;) {
            const QByteArray all = m_Client.buffered();
            const int headerEnd = all.indexOf("\r\n\r\n");
            if (headerEnd >= 0) {
                if (m_Position < 0) {
                    m_Head = all.left(headerEnd);
                    m_Position = headerEnd + 4;
                }
                const int end = all.indexOf("\n\n", m_Position);
                if (end >= 0) {
                    const QByteArray record = all.mid(m_Position, end + 2 - m_Position);
                    m_Position = end + 2;
                    return record;
                }
            }
            if (!m_Client.waitForReceived(m_Client.receivedCount() + 1))
                return QByteArray();
        }
    }

    // The next record's object; a record not in the exact form fails.
    QVariantMap next()
    {
        const QByteArray record = nextRaw();
        if (!record.startsWith("data: ") || !record.endsWith("\n\n")) {
            qWarning("Not a record: %s", record.constData());
            return QVariantMap();
        }
        const QByteArray json = record.mid(6, record.size() - 8);
        bool ok = false;
        const QVariantMap map = QtJson::parse(json, ok).toMap();
        // The writer's own text, keys in ascending order.
        if (!ok || QtJson::serialize(map) != json) {
            qWarning("Not the writer's form: %s", json.constData());
            return QVariantMap();
        }
        return map;
    }

    QByteArray head() const { return m_Head; }
    QPointer<QObject> object() const { return m_Object; }
    CRawHttpClient &client() { return m_Client; }

private:
    CRawHttpClient m_Client;
    QPointer<QObject> m_Object;
    QByteArray m_Head;
    int m_Position = -1;
};

QVariantMap sseMap(std::initializer_list<std::pair<QString, QVariant>> items)
{
    QVariantMap map;
    for (const auto &item : items)
        map.insert(item.first, item.second);
    return map;
}

QString sseRoot(const QSharedPointer<CSpace> &space, const QString &path = QString())
{
    CPath root = space->getSpaceRoot();
    if (!path.isEmpty())
        root.append(CPath(path));
    return root.toNative(false);
}

// A marker event every stream carries: what came before it was all.
void sseEmitMarker()
{
    emit CSwitchBoard::instance()->doSpaceDeleted(4242);
}

const QVariantMap kSseMarker{{QStringLiteral("event"), QStringLiteral("SpaceDeleted")},
                             {QStringLiteral("spaceId"), 4242}};

} // namespace

class TestSse : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CApiTestClient> m_Client;

    QSharedPointer<CSpace> addSpace(const QString &name, bool onDisk = true, QFlags<CSpace::SpaceFlag> flags = {})
    {
        CSpaceFixture::SpaceOptions options;
        options.name = name;
        options.folderOnDisk = onDisk;
        options.flags = flags;
        return m_Fixture->addSpace(options);
    }

    void refreshCaches(quint32 spaceID)
    {
        CGuiItemCache::instance()->squeeze(0);
        CGuiVersionStatusCache::instance()->refreshPublishedAndCommentedInfos({spaceID});
    }

    // A file "/docs/a.txt" with one version; its IDs.
    void addFile(quint32 spaceID, unsigned int versionNo, const QVariantMap &fileColumns, quint32 *fileID,
                 quint32 *versionID, bool inFs = true)
    {
        CDBFixture &db = m_Fixture->db();
        db.addFolder(spaceID, QStringLiteral("/"), QStringLiteral("docs"));
        QVariantMap columns = fileColumns;
        columns.insert(QStringLiteral("GlobalID"), QByteArray("sse-file-global"));
        *fileID = db.addFile(spaceID, QStringLiteral("/docs/"), QStringLiteral("a.txt"), columns);
        *versionID = db.addVersion(spaceID, *fileID, versionNo, {{"Size", 12}});
        const quint32 older = inFs ? *versionID : db.addVersion(spaceID, *fileID, versionNo + 1, {{"Size", 3}});
        QVERIFY(CDBFixture::count(QStringLiteral("tbl_file")) > 0);
        CDBQuery query = CDBQuery::mkPrepared(
            QStringLiteral("UPDATE tbl_file SET CurrentVersionID = ?, CurrentVersionIDInFS = ? WHERE ID = ?"));
        query.bindValue(0, inFs ? *versionID : older);
        query.bindValue(1, *versionID);
        query.bindValue(2, *fileID);
        int rows = 0;
        QVERIFY(query.execute(&rows) && rows == 1);
        refreshCaches(spaceID);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        QVERIFY(CApiTestClient::startAgent(m_Home.path()));
        CSwitchBoard::instance();
    }

    void init()
    {
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
    }

    void cleanup()
    {
        m_Client.reset();
        m_Fixture.reset();
        CGuiItemCache::instance()->squeeze(0);
    }

    // No stream without a session: the error object, and the reply ends.
    void refusedWithoutSession()
    {
        addSpace(QStringLiteral("Secret"));
        CRawHttpClient connection;
        const SseRouted routed;
        QVERIFY(connection.connectTcp(CApiTestClient::port()));
        connection.send("GET /sse?events=menu HTTP/1.1\r\nHost: 127.0.0.1:"
                        + QByteArray::number(CApiTestClient::port()) + "\r\n\r\n");
        const CApiTestReply reply = CApiTestClient::readReply(&connection);
        QVERIFY(reply.received);
        QCOMPARE(reply.status, 500);
        QCOMPARE(reply.error(), 50);
        QVERIFY(!reply.body.contains("Secret"));
        QVERIFY(!reply.body.contains("SpaceAdded"));
        QVERIFY(routed.wait());
        // The refused reply is done and its object gone; the hub reaches
        // no stream of it.
        QTRY_VERIFY_WITH_TIMEOUT(routed.object().isNull(), CRawHttpClient::kWaitMs);
        emit CSwitchBoard::instance()->doSpaceModified(1);
        QVERIFY(!connection.buffered().contains("data:"));
    }

    void basicAuthorization_data()
    {
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<bool>("opens");
        QTest::newRow("API password") << QByteArray("sse-s3cret") << true;
        QTest::newRow("wrong password") << QByteArray("guess") << false;
    }

    // The API password opens a stream as a session does.
    void basicAuthorization()
    {
        QFETCH(QByteArray, password);
        QFETCH(bool, opens);
        CSettings *settings = CKernel::sSettings();
        QVERIFY(settings->setSetting(CSetting::HTTP_API_PASSWORD, QStringLiteral("sse-s3cret")));
        const QByteArray login = CKernel::sRegServer()->getLoginName().toUtf8();
        QVERIFY(!login.isEmpty());
        SseStream stream;
        const bool opened = stream.open(QByteArray(), QByteArray(),
                                        "Authorization: Basic " + (login + ':' + password).toBase64() + "\r\n");
        QByteArray first;
        CApiTestReply refused;
        if (opens) {
            emit CSwitchBoard::instance()->doSpaceModified(5);
            first = stream.nextRaw();
        } else {
            refused = CApiTestClient::readReply(&stream.client());
        }
        QVERIFY(settings->setSetting(CSetting::HTTP_API_PASSWORD, QString()));
        QVERIFY(opened);
        if (opens) {
            QVERIFY(stream.head().startsWith("HTTP/1.1 200"));
            QCOMPARE(first, "data: " + QtJson::serialize(sseMap({{"event", "SpaceModified"}, {"spaceId", 5}}))
                                + "\n\n");
        } else {
            QVERIFY(refused.received);
            QCOMPARE(refused.status, 500);
            QCOMPARE(refused.error(), 50);
        }
    }

    // The menu stream: the roots of the active Spaces first, then the
    // filtered Space handling.
    void menuStream()
    {
        const QSharedPointer<CSpace> a = addSpace(QStringLiteral("Alpha"));
        const QSharedPointer<CSpace> b = addSpace(QStringLiteral("Beta"));
        const QSharedPointer<CSpace> noFolder = addSpace(QStringLiteral("Gone"), false);
        QVERIFY(a && b && noFolder);
        noFolder->setTransferEnabled(false);

        SseStream stream;
        QVERIFY(stream.open("?events=menu", m_Client->cookie()));
        const QVariantMap first = stream.next();
        QVERIFY(stream.head().startsWith("HTTP/1.1 200"));
        QVERIFY(stream.head().toLower().contains("content-type: text/event-stream; charset=utf-8"));
        QVERIFY(stream.head().toLower().contains("cache-control: no-cache"));
        QCOMPARE(first, sseMap({{"event", "SpaceAdded"}, {"spaceId", a->getSpaceID()}, {"path", sseRoot(a)}}));
        QCOMPARE(stream.next(), sseMap({{"event", "SpaceAdded"}, {"spaceId", b->getSpaceID()}, {"path", sseRoot(b)}}));

        // The initial events announce nothing: the first modification adds
        // the Space once more, the next ones update its overlay.
        emit CSwitchBoard::instance()->doSpaceModified(a->getSpaceID());
        QCOMPARE(stream.next(), sseMap({{"event", "SpaceAdded"}, {"spaceId", a->getSpaceID()}, {"path", sseRoot(a)}}));
        emit CSwitchBoard::instance()->doSpaceModified(a->getSpaceID());
        QCOMPARE(stream.next(), sseMap({{"event", "SpaceOverlayUpdate"}, {"spaceId", a->getSpaceID()},
                                        {"overlay", getSpaceOverlay(a->getSpaceID())}}));

        // Not shown any more: deleted once, then nothing.
        a->setTransferEnabled(false);
        emit CSwitchBoard::instance()->doSpaceModified(a->getSpaceID());
        QCOMPARE(stream.next(), sseMap({{"event", "SpaceDeleted"}, {"spaceId", a->getSpaceID()}}));
        emit CSwitchBoard::instance()->doSpaceModified(a->getSpaceID());
        // A root folder that is missing is never announced.
        noFolder->setTransferEnabled(true);
        emit CSwitchBoard::instance()->doSpaceModified(noFolder->getSpaceID());
        QCOMPARE(stream.next(), sseMap({{"event", "SpaceOverlayUpdate"}, {"spaceId", noFolder->getSpaceID()},
                                        {"overlay", getSpaceOverlay(noFolder->getSpaceID())}}));
        emit CSwitchBoard::instance()->doSpaceModified(noFolder->getSpaceID());
        QCOMPARE(stream.next().value(QStringLiteral("event")).toString(), QStringLiteral("SpaceOverlayUpdate"));

        // An unknown Space: only "event".
        emit CSwitchBoard::instance()->doSpaceAdded(9999);
        QCOMPARE(stream.next(), sseMap({{"event", "SpaceAdded"}}));
        // Signals of other streams are not connected.
        emit CSwitchBoard::instance()->mountFileSystemChanged(true);
        emit CSwitchBoard::instance()->menuAction(1, 2, QStringLiteral("open"));
        sseEmitMarker();
        QCOMPARE(stream.next(), kSseMarker);
    }

    // Another letter case is the default stream.
    void eventsValueIsCaseSensitive()
    {
        const QSharedPointer<CSpace> a = addSpace(QStringLiteral("Alpha"));
        SseStream stream;
        QVERIFY(stream.open("?events=Menu", m_Client->cookie()));
        emit CSwitchBoard::instance()->doSpaceModified(a->getSpaceID());
        QCOMPARE(stream.next(), sseMap({{"event", "SpaceModified"}, {"spaceId", a->getSpaceID()}}));
    }

    void defaultStream()
    {
        const QSharedPointer<CSpace> a = addSpace(QStringLiteral("Alpha"));
        quint32 fileID = 0;
        quint32 versionID = 0;
        addFile(a->getSpaceID(), 1, QVariantMap(), &fileID, &versionID);
        const CDBFile file = CGuiItemCache::instance()->getFile(fileID, true);
        QVERIFY(file.isValid(true));
        const QString folder = sseRoot(a, QStringLiteral("/docs/"));

        SseStream stream;
        QVERIFY(stream.open(QByteArray(), m_Client->cookie()));
        emit CSwitchBoard::instance()->fileVersionUnpublished(a->getSpaceID(), fileID, 77);
        QCOMPARE(stream.next(), sseMap({{"event", "FileVersionUnpublished"}, {"versionId", 77}, {"fileId", fileID},
                                        {"spaceId", a->getSpaceID()}, {"path", folder}}));

        CDBVersion version = CGuiItemCache::instance()->getRecentVersion(file, true);
        QVERIFY(version.isValid(true));
        emit CSwitchBoard::instance()->versionEntryChanged(version);
        QCOMPARE(stream.next(), sseMap({{"event", "VersionEntryChanged"}, {"versionId", versionID},
                                        {"fileId", fileID}, {"spaceId", a->getSpaceID()}, {"path", folder}}));

        QVariantMap expected = fileToFileStateVariantM(file);
        QVERIFY(!expected.isEmpty());
        expected.insert(QStringLiteral("event"), QStringLiteral("FileEntryChanged"));
        expected.insert(QStringLiteral("spaceId"), a->getSpaceID());
        expected.insert(QStringLiteral("path"), folder);
        emit CSwitchBoard::instance()->fileEntryChanged(file);
        QCOMPARE(stream.next(), QtJson::parse(QtJson::serialize(expected)).toMap());

        // A soft lock: the entry, then its overlay.
        CSoftLock lock;
        lock.setType(CSoftLock::FileLock);
        lock.setFileGlobalID(file.getGlobalID());
        emit CSwitchBoard::instance()->softLockSet(a->getSpaceID(), lock);
        QCOMPARE(stream.next().value(QStringLiteral("event")).toString(), QStringLiteral("FileEntryChanged"));
        QCOMPARE(stream.next().value(QStringLiteral("event")).toString(), QStringLiteral("OverlayUpdate"));

        // An unknown file: "versionId" only.
        emit CSwitchBoard::instance()->fileVersionUnpublished(a->getSpaceID(), 99999, 5);
        QCOMPARE(stream.next(), sseMap({{"event", "FileVersionUnpublished"}, {"versionId", 5}}));

        emit CSwitchBoard::instance()->doSpaceModified(a->getSpaceID());
        QCOMPARE(stream.next(), sseMap({{"event", "SpaceModified"}, {"spaceId", a->getSpaceID()}}));
    }

    void overlayOfChangedVersion_data()
    {
        QTest::addColumn<int>("fileFlags");
        QTest::addColumn<int>("versionNo");
        QTest::addColumn<bool>("inFs");
        QTest::addColumn<bool>("published");
        QTest::addColumn<int>("overlay");
        QTest::newRow("conflict before upload") << (4 | 8) << 0 << true << false << 3;
        QTest::newRow("name conflict") << (4 | 16) << 1 << true << false << 3;
        QTest::newRow("not uploaded") << 4 << 0 << true << false << 1;
        QTest::newRow("in sync") << 4 << 1 << true << false << 2;
        QTest::newRow("published") << 4 << 1 << true << true << 5;
        QTest::newRow("not local") << 4 << 1 << false << false << 7;
    }

    void overlayOfChangedVersion()
    {
        QFETCH(int, fileFlags);
        QFETCH(int, versionNo);
        QFETCH(bool, inFs);
        QFETCH(bool, published);
        QFETCH(int, overlay);
        const QSharedPointer<CSpace> a = addSpace(QStringLiteral("Alpha"));
        quint32 fileID = 0;
        quint32 versionID = 0;
        addFile(a->getSpaceID(), versionNo, {{"Flags", fileFlags}}, &fileID, &versionID, inFs);
        if (published) {
            QVERIFY(CDBFixture::insertRow(QStringLiteral("tbl_publishedversion"),
                {{"SpaceID", a->getSpaceID()}, {"FileID", fileID}, {"VersionID", versionID}, {"PublisherID", 1},
                 {"PublishTime", 1000.0}, {"ExpiryTime", 0.0}, {"PublishName", QStringLiteral("a.txt")}}) != 0);
            refreshCaches(a->getSpaceID());
        }
        const CDBVersion version = CGuiItemCache::instance()->getVersionsByIdList({versionID}).value(0);
        QVERIFY(version.isValid(true));

        SseStream stream;
        QVERIFY(stream.open("?events=overlay", m_Client->cookie()));
        // The initial records of the Space and its unconfirmed files.
        QCOMPARE(stream.next().value(QStringLiteral("event")).toString(), QStringLiteral("SpaceAdded"));
        emit CSwitchBoard::instance()->versionEntryChanged(version);
        sseEmitMarker();
        QVariantMap got;
        for (;;) {
            got = stream.next();
            if (got == kSseMarker)
                QFAIL("no OverlayVersionUpdate");
            if (got.value(QStringLiteral("event")) == QLatin1String("OverlayVersionUpdate"))
                break;
        }
        QCOMPARE(got, sseMap({{"event", "OverlayVersionUpdate"}, {"name", "a.txt"}, {"path", "/docs/"},
                              {"spaceId", a->getSpaceID()}, {"fileId", fileID}, {"isDir", false},
                              {"overlay", overlay}}));
    }

    void overlayStream()
    {
        SseStream stream;
        QVERIFY(stream.open("?events=overlay", m_Client->cookie()));
        // No active Space: no initial records at all.
        emit CSwitchBoard::instance()->mountFileSystemChanged(true);
        QCOMPARE(stream.next(), sseMap({{"event", "MountFileSystemChanged"}, {"mounted", true}}));
        emit CSwitchBoard::instance()->fuseStarted();
        QCOMPARE(stream.next(), sseMap({{"event", "FuseStarted"}, {"result", true}}));
        emit CSwitchBoard::instance()->settingChanged(CSetting::FUSE_FILESYSTEM_LOGGING_LEVEL);
        sseEmitMarker();
        QCOMPARE(stream.next(), kSseMarker);
    }

    void fuseStream()
    {
        const QSharedPointer<CSpace> plain = addSpace(QStringLiteral("Plain"));
        const QSharedPointer<CSpace> virt = addSpace(QStringLiteral("Virtual"), true, CSpace::SF_Virtual);
        CSettings *settings = CKernel::sSettings();
        QVERIFY(settings->setSetting(CSetting::FUSE_FILESYSTEM_AUTO_DELETE_ENABLED, false));
        QVERIFY(settings->setSetting(CSetting::FUSE_FILESYSTEM_AUTO_DELETE, 30));
        // The store's own (queued) change signals go before the stream opens.
        QCoreApplication::processEvents();

        SseStream stream;
        QVERIFY(stream.open("?events=FuseFileSystem", m_Client->cookie()));
        // Only the virtual Space is announced.
        QCOMPARE(stream.next(), sseMap({{"event", "SpaceAdded"}, {"spaceId", virt->getSpaceID()},
                                        {"path", sseRoot(virt)}}));

        emit CSwitchBoard::instance()->settingChanged(CSetting::HTTP_API_PORT);
        emit CSwitchBoard::instance()->settingChanged(CSetting::FUSE_FILESYSTEM_AUTO_DELETE);
        const QVariantMap disabled = stream.next();
        QCOMPARE(disabled.value(QStringLiteral("event")).toString(), QStringLiteral("UpdateSettings"));
        QCOMPARE(disabled.value(QStringLiteral("autoDelete")).toInt(), 0);
        QCOMPARE(disabled.value(QStringLiteral("loggingLevel")).toLongLong(),
                 settings->getSettingAsInt(CSetting::FUSE_FILESYSTEM_LOGGING_LEVEL));
        QCOMPARE(disabled.value(QStringLiteral("downloadTimeout")).toLongLong(),
                 settings->getSettingAsInt(CSetting::FUSE_FILESYSTEM_DOWNLOD_TIMEOUT));
        // The store's change reaches the stream through the hub.
        QVERIFY(settings->setSetting(CSetting::FUSE_FILESYSTEM_AUTO_DELETE_ENABLED, true));
        QCOMPARE(stream.next().value(QStringLiteral("autoDelete")).toInt(), 30);
        QVERIFY(settings->setSetting(CSetting::FUSE_FILESYSTEM_AUTO_DELETE_ENABLED, false));
        QCOMPARE(stream.next().value(QStringLiteral("autoDelete")).toInt(), 0);

        emit CSwitchBoard::instance()->menuAction(virt->getSpaceID(), 12, QStringLiteral("share"));
        QCOMPARE(stream.next(), sseMap({{"event", "MenuAction"}, {"spaceId", virt->getSpaceID()}, {"fileId", 12},
                                        {"action", "share"}}));
        emit CSwitchBoard::instance()->virtualSpaceChanged(virt->getSpaceID(), false);
        QCOMPARE(stream.next(), sseMap({{"event", "SpaceDeleted"}, {"spaceId", virt->getSpaceID()}}));

        // A non-virtual Space is never shown here; a virtual one is.
        emit CSwitchBoard::instance()->doSpaceModified(plain->getSpaceID());
        emit CSwitchBoard::instance()->doSpaceAdded(plain->getSpaceID());
        emit CSwitchBoard::instance()->doSpaceModified(virt->getSpaceID());
        QCOMPARE(stream.next(), sseMap({{"event", "SpaceAdded"}, {"spaceId", virt->getSpaceID()},
                                        {"path", sseRoot(virt)}}));
    }

    // The virtual file system's file and version events.
    void fuseFileEvents()
    {
        const QSharedPointer<CSpace> virt = addSpace(QStringLiteral("Virtual"), true, CSpace::SF_Virtual);
        const quint32 spaceID = virt->getSpaceID();
        quint32 fileID = 0;
        quint32 versionID = 0;
        addFile(spaceID, 1, QVariantMap(), &fileID, &versionID);
        CDBFixture &db = m_Fixture->db();
        const quint32 otherVersion = db.addVersion(spaceID, fileID, 7, {{"Size", 1}});
        // A trashed folder whose live twin of the same path and name exists.
        const quint32 trashedDocs = db.addFolder(spaceID, QStringLiteral("/"), QStringLiteral("docs"),
            {{"Flags", 5 | 2}, {"TrasherID", 1}, {"TrashTime", 2000.0}});
        QVERIFY(trashedDocs != 0);
        refreshCaches(spaceID);
        CGuiItemCache *cache = CGuiItemCache::instance();
        const CDBFile file = cache->getFile(fileID, true);
        QVERIFY(file.isValid(true));
        const CDBVersion version = cache->getVersionsByIdList({versionID}).value(0);
        const CDBVersion other = cache->getVersionsByIdList({otherVersion}).value(0);
        QVERIFY(version.isValid(true) && other.isValid(true));

        SseStream stream;
        QVERIFY(stream.open("?events=FuseFileSystem", m_Client->cookie()));
        QCOMPARE(stream.next().value(QStringLiteral("event")).toString(), QStringLiteral("SpaceAdded"));

        emit CSwitchBoard::instance()->fileEntryChanged(file);
        QCOMPARE(stream.next(), QtJson::parse(QtJson::serialize(QVariantMap{
            {"event", "FileChanged"}, {"spaceId", spaceID}, {"fileId", fileID}, {"isDir", false},
            {"isTrashed", false}, {"name", "a.txt"}, {"path", "/docs/"}, {"isVisible", true}, {"isVirtual", false},
            {"permissions", permissionsToMode(QFile::Permissions(int(file.getPermissions()) & 0x7077))},
            {"creationDate", version.getCreateTimeDouble()}, {"size", 12}, {"isCached", false}})).toMap());

        // Neither current version: nothing; the current one: "FileUpdated".
        emit CSwitchBoard::instance()->versionEntryChanged(other);
        emit CSwitchBoard::instance()->versionEntryChanged(version);
        const QVariantMap updated = stream.next();
        QCOMPARE(updated.value(QStringLiteral("event")).toString(), QStringLiteral("FileUpdated"));
        QCOMPARE(updated.value(QStringLiteral("size")).toLongLong(), 12LL);
        QCOMPARE(updated.value(QStringLiteral("fileId")).toUInt(), fileID);

        // The folder still lives outside the trash: no "FileDeleted".
        const CDBFile trashed = cache->getFile(trashedDocs, true);
        QVERIFY(trashed.isValid(true));
        CLogCapture log;
        emit CSwitchBoard::instance()->fileEntryChanged(trashed);
        sseEmitMarker();
        QCOMPARE(stream.next(), kSseMarker);
        QVERIFY(log.contains(QStringLiteral("the folder was not trashed")));
    }

    // The object and its hub connections go with the connection.
    void goneAfterDisconnect()
    {
        SseStream stream;
        QVERIFY(stream.open(QByteArray(), m_Client->cookie()));
        emit CSwitchBoard::instance()->doSpaceModified(3);
        QCOMPARE(stream.next(), sseMap({{"event", "SpaceModified"}, {"spaceId", 3}}));
        const QPointer<QObject> object = stream.object();
        QVERIFY(!object.isNull());
        stream.client().abort();
        QTRY_VERIFY_WITH_TIMEOUT(object.isNull(), CRawHttpClient::kWaitMs);
        // Its hub connections went with it: another stream still hears the
        // hub, and nothing touches the deleted one.
        SseStream other;
        QVERIFY(other.open(QByteArray(), m_Client->cookie()));
        emit CSwitchBoard::instance()->doSpaceModified(4);
        QCOMPARE(other.next(), sseMap({{"event", "SpaceModified"}, {"spaceId", 4}}));
    }
};

KM_TEST_MAIN(TestSse)
#include "tst_sse.moc"

#include <atomic>
#include <functional>
#include <memory>
#include <sys/statvfs.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>

#include "api/GuiEventWaiter.h"
#include "api/HttpApi.h"
#include "api/InboxApi.h"
#include "api/WebSessions.h"
#include "core/AppDataManager.h"
#include "core/GuiItemCache.h"
#include "core/Space.h"
#include "core/SpaceStatistics.h"
#include "db/DBFlags.h"
#include "db/DBInbox.h"
#include "events/Event.h"
#include "fs/FSVolumeInfo.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/ApiStepRunner.h"
#include "support/DBFixture.h"
#include "support/DBTestUtil.h"
#include "support/FsVolumeTestUtil.h"
#include "support/LogCapture.h"
#include "support/OfflineArchiveTestUtil.h"
#include "support/RawHttpClient.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/SpaceTree.h"
#include "support/SynchronizerTestUtil.h"
#include "support/TestMain.h"
#include "support/WorkingCacheTestUtil.h"
#include "sync/ArchiveManager.h"
#include "sync/GuiEventManager.h"
#include "sync/Synchronizer.h"
#include "transfer/Transfer.h"

namespace {

// 2031-03-10 12:00 UTC
constexpr qint64 kInboxuploadNow = 1930996800000LL;
constexpr quint64 kInboxuploadGiB = 1024ULL * 1024 * 1024;
constexpr qint64 kInboxuploadMiB = 1024 * 1024;

// The volume of the import folder (and of the version cache) as a 4 GiB
// disk whose free space is `room` bytes above 100 MiB (where a check of the
// data folder's volume of that size says full), less what the import folder
// holds and what the version cache gained since: the uploads' temporary
// files and their imports' copies take from it as a real disk's would.
class CInboxuploadDisk : public CFakeVolumeSystem
{
public:
    // The root is found before this object answers the stat calls.
    CInboxuploadDisk(const CPath &importFolder, const CPath &cacheFolder)
        : CInboxuploadDisk(importFolder, cacheFolder,
              CFSVolumeInfo::getVolumeInfoByPath(importFolder, false).rootPath().toEncodedPathAndName())
    {
    }

    void setRoom(qint64 room) { m_Room.store(room); }
    bool isValid() const { return !m_Root.isEmpty(); }

    int statvfsPath(const QByteArray &path, struct statvfs *out) const override
    {
        const int result = CFakeVolumeSystem::statvfsPath(path, out);
        if (result == 0 && path == m_Root) {
            out->f_frsize = 1;
            out->f_blocks = fsblkcnt_t(4 * kInboxuploadGiB);
            out->f_bavail = fsblkcnt_t(qMax<qint64>(0, 100 * kInboxuploadMiB + m_Room.load() - heldBytes()));
        }
        return result;
    }

    // Bytes of the files in the import folder and those the version cache
    // gained (any thread).
    qint64 heldBytes() const { return folderBytes(m_Folder) + cacheGrowth(); }
    qint64 cacheGrowth() const { return qMax<qint64>(0, folderBytes(m_Cache) - m_CacheBefore); }

    static qint64 folderBytes(const QString &folder)
    {
        qint64 total = 0;
        QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            total += it.fileInfo().size();
        }
        return total;
    }

private:
    CInboxuploadDisk(const CPath &importFolder, const CPath &cacheFolder, const QByteArray &root)
        : m_Folder(importFolder.absolutePathAndName())
        , m_Cache(cacheFolder.absolutePathAndName())
        , m_CacheBefore(folderBytes(m_Cache))
        , m_Root(root)
    {
    }

    const QString m_Folder;
    const QString m_Cache;
    const qint64 m_CacheBefore;
    const QByteArray m_Root;
    std::atomic<qint64> m_Room {0};
};

} // namespace

class TestInboxUpload : public QObject, public CSynchronizerTestBase
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;
    QString m_SavedInboxUser;
    QString m_SavedInboxUrl;
    quint32 m_InboxID = 0;
    QByteArray m_InboxGlobalID;

    using Apply = std::function<bool(CEvent &)>;

    quint16 port() const { return CHttpApi::instance()->serverPort(); }

    QByteArray target(const QByteArray &name, int comment = -1, const QByteArray &inbox = QByteArray()) const
    {
        return "/inboxUpload/" + (inbox.isEmpty() ? m_InboxGlobalID : inbox) + '/' + QByteArray::number(comment) + '/'
            + name;
    }

    int drain(const Apply &apply)
    {
        int handled = 0;
        QSharedPointer<CGuiEventManager> queue = m_Space->getGuiEventManager();
        for (CEvent ev = queue->getNext(); ev.getEventType() != CEventType::ET_EndOfStream; ev = queue->getNext()) {
            const bool result = apply ? apply(ev) : false;
            queue->complete(ev, result);
            ++handled;
        }
        return handled;
    }

    Apply bySynchronizer()
    {
        return [this](CEvent &ev) { return m_Synchronizer->process(ev); };
    }

    // Sends the PUT with the cookie (if any), applies up to `events` events
    // of the Space's queue by the synchronizer while waiting, reads the reply.
    CRawHttpReply put(const QByteArray &url, const QByteArray &body, const QByteArray &cookie = QByteArray(),
                      int events = 1, const Apply &apply = Apply())
    {
        CRawHttpClient client;
        CRawHttpReply reply;
        if (!client.connectTcp(port()))
            return reply;
        QByteArray head = "PUT " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n";
        if (!cookie.isEmpty())
            head += "Cookie: " + cookie + "\r\n";
        client.send(head + "\r\n" + body);
        return awaitReply(client, events, apply);
    }

    // Applies up to `events` events of the Space's queue by the synchronizer
    // (or `apply`) until the reply starts or the connection closes, then
    // reads the reply.
    CRawHttpReply awaitReply(CRawHttpClient &client, int events = 1, const Apply &apply = Apply())
    {
        CRawHttpReply reply;
        int handled = 0;
        QElapsedTimer timer;
        timer.start();
        while (handled < events && timer.elapsed() < CRawHttpClient::kWaitMs && !client.isClosed()
               && client.receivedCount() == 0) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            handled += drain(apply ? apply : bySynchronizer());
        }
        if (!client.readReply(&reply))
            qWarning("no reply");
        return reply;
    }

    // The head of a PUT whose body comes in chunks, without a declared length.
    static void startChunked(CRawHttpClient &client, const QByteArray &url)
    {
        client.send("PUT " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    }

    // Sends `total` bytes of body in chunks of `piece` bytes, letting the
    // server read after each, until the server answers or closes.
    static void sendChunks(CRawHttpClient &client, qint64 total, int piece)
    {
        for (qint64 sent = 0; sent < total && !client.isClosed() && client.receivedCount() == 0; sent += piece) {
            const QByteArray chunk(int(qMin<qint64>(piece, total - sent)), 'c');
            client.send(QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n");
            for (int j = 0; j < 5; ++j)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
    }

    static void endChunks(CRawHttpClient &client)
    {
        if (!client.isClosed() && client.receivedCount() == 0)
            client.send("0\r\n\r\n");
    }

    // Sends only the head of a PUT (with a large declared body that never
    // comes) and reads the reply, which must not wait for the body.
    CRawHttpReply refusedHead(const QByteArray &url, const QByteArray &headers, const QByteArray &cookie = QByteArray())
    {
        CRawHttpClient client;
        CRawHttpReply reply;
        if (!client.connectTcp(port()))
            return reply;
        QByteArray head = "PUT " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
        if (!cookie.isEmpty())
            head += "Cookie: " + cookie + "\r\n";
        client.send(head + "\r\n");
        if (!client.readReply(&reply))
            qWarning("no reply");
        return reply;
    }

    static QVariantMap json(const CRawHttpReply &reply)
    {
        bool ok = false;
        return QtJson::parse(reply.body, ok).toMap();
    }
    static QString errorOf(const CRawHttpReply &reply) { return CApiStepRunner::errorOf(json(reply)); }

    // "InboxSessionID=<value>" of the reply's Set-Cookie header.
    static QByteArray sessionCookie(const CRawHttpReply &reply)
    {
        return reply.headers.value("set-cookie").split(';').value(0).trimmed();
    }

    static QVariantList uploadedFiles(const QByteArray &cookie)
    {
        return CWebSessions::instance()
            ->getSessionValue(QString::fromUtf8(cookie), CWebSessions::InboxUploadedFiles)
            .toList();
    }

    static CPath importFolder() { return CArchiveManager::instance()->getLocalImportDataFolder(true); }
    static CPath cacheFolder() { return CArchiveManager::instance()->getVersionCacheFolder(); }

    QStringList importFolderFiles() const
    {
        const CPath folder = CArchiveManager::instance()->getLocalImportDataFolder(false);
        return QDir(folder.absolutePathAndName()).entryList(QDir::Files | QDir::Hidden);
    }

    QList<CDBFile> visibleAt(const QString &path) const
    {
        const CPath p(path);
        return CDBFile::getEntries(spaceID(), p.dbPath(), p.dbName(), CDBFileFlag::VisibleEntriesNotTrashed);
    }

    void setDepot(quint64 limit, quint64 used)
    {
        CSpaceStatistics::CStatisticValues values;
        values.insert(CSpaceStatistics::DepotDiskLimit, QVariant::fromValue<qulonglong>(limit));
        values.insert(CSpaceStatistics::DepotDiskUsed, QVariant::fromValue<qulonglong>(used));
        m_Space->setStatisticValues(values, false);
    }

    // As a WebDAV server leaves it, or a KMPv3 one before its first statistics.
    void setNoDepot()
    {
        CSpaceStatistics::CStatisticValues none;
        none.insert(CSpaceStatistics::DepotDiskLimit, QVariant());
        none.insert(CSpaceStatistics::DepotDiskUsed, QVariant());
        m_Space->setStatisticValues(none, false);
    }

    // An inbox on "/inbox" of the Space; its global ID in m_InboxGlobalID.
    bool addInbox(const QVariantMap &columns = QVariantMap())
    {
        if (m_Tree->folder(QStringLiteral("/inbox")) == 0)
            return false;
        m_InboxID = m_Fixture->db().addInbox(spaceID(), 1, QStringLiteral("/inbox/"), columns);
        m_InboxGlobalID = CDBInbox::getEntryByID(m_InboxID).getGlobalID();
        return m_InboxID != 0 && !m_InboxGlobalID.isEmpty();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        QVERIFY(OfflineArchiveTestUtil::initEncryptedAreas(m_Home.path()));
        QVERIFY(CApiStepRunner::startApi(m_Home.path()));
    }

    void init()
    {
        setUpSynchronizer(kInboxuploadNow, QStringLiteral("Docs"), WithPeer | RecordTransfers);
        CSettings *settings = CKernel::sSettings();
        m_SavedInboxUser = settings->getSettingAsString(CSetting::INBOX_USER);
        m_SavedInboxUrl = settings->getSettingAsString(CSetting::INBOX_URL);
        QVERIFY(settings->setSetting(CSetting::INBOX_USER, m_Fixture->userName()));
        QVERIFY(settings->setSetting(CSetting::INBOX_URL, QStringLiteral("https://127.0.0.1/inbox")));
        // Imports into an inbox need a Space that transfers and a healthy server.
        m_Space->setTransferEnabled(true);
        CSpaceTestAccess::data(*m_Space).m_SpaceStatus[1] = QFlags<ATransfer::HostServerStatusFlag>();
        QVERIFY(addInbox());
        setDepot(kInboxuploadGiB, 0);
        CGuiItemCache::instance()->squeeze(0);
    }

    void cleanup()
    {
        CGuiEventWaiter::setDefaultTimeoutForTesting(0);
        drain(Apply());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(importFolderFiles(), QStringList());
        CKernel::sSettings()->setSetting(CSetting::INBOX_USER, m_SavedInboxUser);
        CKernel::sSettings()->setSetting(CSetting::INBOX_URL, m_SavedInboxUrl);
        tearDownSynchronizer();
        CGuiItemCache::instance()->squeeze(0);
    }

    void uploadLandsInTheInbox()
    {
        const CRawHttpReply reply = put(target("report.txt"), "report body");
        QCOMPARE(reply.status, 200);
        const QVariantMap map = json(reply);
        QCOMPARE(map.value(QStringLiteral("result")), QVariant(true));
        const QList<CDBFile> files = visibleAt(QStringLiteral("/inbox/report.txt"));
        QCOMPARE(files.size(), 1);
        const QVariantMap file = map.value(QStringLiteral("file")).toMap();
        QCOMPARE(file.value(QStringLiteral("id")).toUInt(), files.first().getID());
        QCOMPARE(file.value(QStringLiteral("name")).toString(), QStringLiteral("report.txt"));
        QVERIFY(!file.contains(QStringLiteral("comment")));
        // An inbox without password hands the visitor a session.
        const QByteArray cookie = sessionCookie(reply);
        QVERIFY2(cookie.startsWith("InboxSessionID="), reply.headers.value("set-cookie").constData());
        const QVariantList uploaded = uploadedFiles(cookie);
        QCOMPARE(uploaded.size(), 1);
        const QVariantMap entry = uploaded.first().toMap();
        QCOMPARE(entry.value(QStringLiteral("id")).toUInt(), files.first().getID());
        QVERIFY(entry.contains(QStringLiteral("comment")));
        QCOMPARE(entry.value(QStringLiteral("comment")).toString(), QString());
    }

    void commentIsUsedOnce()
    {
        const CRawHttpReply first = put(target("one.txt"), "one");
        QCOMPARE(first.status, 200);
        const QByteArray cookie = sessionCookie(first);
        QVERIFY(!cookie.isEmpty());
        CWebSessions::instance()->setSessionValue(QString::fromUtf8(cookie), CWebSessions::InboxComments,
            QVariantMap {{QStringLiteral("4"), QStringLiteral("for the files")}});

        const CRawHttpReply second = put(target("two.txt", 4), "two", cookie);
        QCOMPARE(second.status, 200);
        QVERIFY(!json(second).value(QStringLiteral("file")).toMap().contains(QStringLiteral("comment")));
        const QVariantList uploaded = uploadedFiles(cookie);
        QCOMPARE(uploaded.size(), 2);
        QCOMPARE(uploaded.at(0).toMap().value(QStringLiteral("comment")).toString(), QString());
        QCOMPARE(uploaded.at(1).toMap().value(QStringLiteral("name")).toString(), QStringLiteral("two.txt"));
        QCOMPARE(uploaded.at(1).toMap().value(QStringLiteral("comment")).toString(), QStringLiteral("for the files"));
        QVERIFY(CWebSessions::instance()
                    ->getSessionValue(QString::fromUtf8(cookie), CWebSessions::InboxComments)
                    .toMap()
                    .isEmpty());

        // Gone: the next upload with that number is refused before its body.
        const CRawHttpReply third
            = refusedHead(target("three.txt", 4), "Content-Length: 50000000\r\n", cookie);
        QCOMPARE(errorOf(third), QStringLiteral("3 Unable to get file comment, unknown id 4"));
        QCOMPARE(visibleAt(QStringLiteral("/inbox/three.txt")).size(), 0);
        QCOMPARE(uploadedFiles(cookie).size(), 2);
    }

    void unknownInboxGetsOneReply()
    {
        CRawHttpClient client;
        QVERIFY(client.connectTcp(port()));
        client.send("PUT " + target("x.txt", -1, "NOSUCHINBOX") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    "Content-Length: 50000000\r\n\r\n");
        CRawHttpReply reply;
        QVERIFY(client.readReply(&reply));
        QCOMPARE(errorOf(reply), QStringLiteral("3 Invalid inbox"));
        QVERIFY(client.waitForClosed() || client.buffered().isEmpty());
        QCOMPARE(client.buffered(), QByteArray());
    }

    void invalidNamesRefusedBeforeTheBody_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("folder and name") << QByteArray("sub/file.txt");
        QTest::newRow("encoded parent") << QByteArray("%2e%2e/x.txt");
        QTest::newRow("encoded slash") << QByteArray("..%2fx.txt");
        QTest::newRow("dot") << QByteArray(".");
        QTest::newRow("dot dot") << QByteArray("..");
        QTest::newRow("NUL") << QByteArray("a%00b");
        QTest::newRow("empty") << QByteArray();
    }

    void invalidNamesRefusedBeforeTheBody()
    {
        QFETCH(QByteArray, name);
        const CRawHttpReply reply = refusedHead(target(name), "Content-Length: 50000000\r\n");
        QCOMPARE(errorOf(reply), QStringLiteral("21 ") + CApiResponse::getDefaultMessage(CApiResponse::AE_InvalidParameter));
        QCOMPARE(reply.status, 400);
        QCOMPARE(importFolderFiles(), QStringList());
        QCOMPARE(visibleAt(QStringLiteral("/x.txt")).size(), 0);
    }

    void passwordInboxNeedsASession()
    {
        QVERIFY(addInbox({{"PasswordHash", QByteArray("0123456789abcdef0123456789abcdef")}}));
        const CRawHttpReply reply = refusedHead(target("x.txt"), "Content-Length: 50000000\r\n");
        QCOMPARE(json(reply).value(QStringLiteral("error")).toInt(), 50);
        QVERIFY(!reply.headers.value("set-cookie").contains("InboxSessionID"));
    }

    void depotCheck_data()
    {
        QTest::addColumn<bool>("reported");
        QTest::addColumn<quint64>("limit");
        QTest::addColumn<quint64>("used");
        QTest::addColumn<qint64>("length");
        QTest::addColumn<bool>("accepted");
        // A server that reported no quota (WebDAV, statistics not read yet)
        // is not a full one.
        QTest::newRow("no statistics") << false << quint64(0) << quint64(0) << qint64(10) << true;
        QTest::newRow("room left") << true << kInboxuploadGiB << quint64(4096) << qint64(10) << true;
        QTest::newRow("fits exactly") << true << quint64(1000) << quint64(990) << qint64(10) << true;
        QTest::newRow("5 GiB into 1 GiB") << true << kInboxuploadGiB << quint64(0) << qint64(5 * kInboxuploadGiB)
                                          << false;
        QTest::newRow("one byte too many") << true << quint64(1000) << quint64(990) << qint64(11) << false;
        QTest::newRow("full") << true << quint64(1000) << quint64(1000) << qint64(1) << false;
        QTest::newRow("used above limit") << true << quint64(1000) << quint64(2000) << qint64(0) << false;
    }

    // Only a depot limit the server reported blocks an upload, before a byte
    // of its body is read.
    void depotCheck()
    {
        QFETCH(bool, reported);
        QFETCH(quint64, limit);
        QFETCH(quint64, used);
        QFETCH(qint64, length);
        QFETCH(bool, accepted);
        if (reported) {
            setDepot(limit, used);
        } else {
            setNoDepot();
            QVERIFY(!m_Space->getStatistics().has(CSpaceStatistics::DepotDiskLimit));
        }
        CLogCapture log;
        if (accepted) {
            const CRawHttpReply reply = put(target("fits.bin"), QByteArray(int(length), 'd'));
            QCOMPARE(reply.status, 200);
            QCOMPARE(json(reply).value(QStringLiteral("result")), QVariant(true));
            QCOMPARE(visibleAt(QStringLiteral("/inbox/fits.bin")).size(), 1);
            QVERIFY(!log.contains(QStringLiteral("blocking inbox upload to space id")));
        } else {
            const CRawHttpReply reply
                = refusedHead(target("big.bin"), "Content-Length: " + QByteArray::number(length) + "\r\n");
            QCOMPARE(errorOf(reply), QStringLiteral("21 Not enough space left in depot"));
            QVERIFY(log.contains(QStringLiteral("blocking inbox upload to space id")));
            QCOMPARE(importFolderFiles(), QStringList());
            QCOMPARE(visibleAt(QStringLiteral("/inbox/big.bin")).size(), 0);
        }
    }

    void declaredSizeAboveTheInboxLimits_data()
    {
        QTest::addColumn<qint64>("maxFileSize");
        QTest::addColumn<qint64>("maxSize");
        QTest::addColumn<qint64>("uploadSize");
        QTest::addColumn<QByteArray>("length");
        QTest::addColumn<QString>("error");
        QTest::newRow("one byte above the file size") << qint64(1000) << qint64(0) << qint64(0) << QByteArray("1001")
                                                      << QStringLiteral("21 File too large");
        QTest::newRow("above what the total leaves") << qint64(0) << qint64(5000) << qint64(4500) << QByteArray("501")
                                                     << QStringLiteral("21 Inbox size limit reached");
        QTest::newRow("total already passed") << qint64(0) << qint64(5000) << qint64(6000) << QByteArray("1")
                                              << QStringLiteral("21 Inbox size limit reached");
    }

    // Refused with the import's text before a byte of the body is read, on
    // the connection's only reply.
    void declaredSizeAboveTheInboxLimits()
    {
        QFETCH(qint64, maxFileSize);
        QFETCH(qint64, maxSize);
        QFETCH(qint64, uploadSize);
        QFETCH(QByteArray, length);
        QFETCH(QString, error);
        QVERIFY(addInbox({{"MaxFileSize", maxFileSize}, {"MaxSize", maxSize}, {"UploadSize", uploadSize}}));
        const CRawHttpReply reply = refusedHead(target("big.bin"), "Content-Length: " + length + "\r\n");
        QCOMPARE(reply.status, 400);
        QCOMPARE(errorOf(reply), error);
        QCOMPARE(importFolderFiles(), QStringList());
        QCOMPARE(visibleAt(QStringLiteral("/inbox/big.bin")).size(), 0);
    }

    void declaredSizeWithinTheInboxLimits()
    {
        QVERIFY(addInbox({{"MaxFileSize", 10}, {"MaxSize", 30}, {"UploadSize", 20}}));
        const CRawHttpReply reply = put(target("ten.txt"), "0123456789");
        QCOMPARE(reply.status, 200);
        QCOMPARE(visibleAt(QStringLiteral("/inbox/ten.txt")).size(), 1);
    }

    void chunkedBodyPastTheFileSizeIsCutOff()
    {
        QVERIFY(addInbox({{"MaxFileSize", 1000}}));
        CRawHttpClient client;
        QVERIFY(client.connectTcp(port()));
        startChunked(client, target("chunked.bin"));
        sendChunks(client, 2400, 600);
        CRawHttpReply reply;
        QVERIFY(client.readReply(&reply));
        QCOMPARE(reply.status, 413);
        QVERIFY(client.waitForClosed());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(QTest::qWaitFor([this] { return importFolderFiles().isEmpty(); }, CRawHttpClient::kWaitMs));
        QCOMPARE(drain(bySynchronizer()), 0);
        QCOMPARE(visibleAt(QStringLiteral("/inbox/chunked.bin")).size(), 0);
    }

    void visitorBodyBoundByTheFreeDiskSpace_data()
    {
        QTest::addColumn<bool>("depotReported");
        QTest::addColumn<qint64>("room");
        QTest::addColumn<bool>("declared");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        const QString noRoom = QStringLiteral("21 Not enough free disk space for this file");
        // A body is on the disk twice before its temporary file goes: in
        // that file and as its import's copy in the version cache, for
        // which the working cache reserves 1 % more and wants a tenth of
        // that to spare (1,000 bytes: 1,000 + 1,112).
        QTest::newRow("room left") << false << qint64(2112) << true << 10 << 200 << QString();
        QTest::newRow("fits twice exactly") << false << qint64(2112) << true << 1000 << 200 << QString();
        QTest::newRow("fits only once") << false << qint64(1500) << true << 1000 << 400 << noRoom;
        QTest::newRow("streamed within the room") << false << qint64(2112) << false << 900 << 200 << QString();
        QTest::newRow("declared too large") << false << qint64(2112) << true << 1001 << 400 << noRoom;
        QTest::newRow("volume already full") << false << qint64(0) << true << 1 << 400 << noRoom;
        QTest::newRow("less room than the depot leaves") << true << qint64(2112) << true << 5000 << 400 << noRoom;
        QTest::newRow("streamed too large") << false << qint64(2112) << false << 2400 << 413 << QString();
        QTest::newRow("streamed, fits only once") << false << qint64(1500) << false << 1000 << 413 << QString();
    }

    // An inbox without limits takes from a visitor no more than the disk
    // holds before the agent calls it full, counting the copy the import
    // makes: a declared size above that is refused before the body, a
    // streamed body is cut off there, and nothing is imported. A body that
    // fits is imported and its temporary file goes. No file is left.
    void visitorBodyBoundByTheFreeDiskSpace()
    {
        QFETCH(bool, depotReported);
        QFETCH(qint64, room);
        QFETCH(bool, declared);
        QFETCH(int, size);
        QFETCH(int, status);
        QFETCH(QString, error);
        if (!depotReported)
            setNoDepot();
        CInboxuploadDisk disk(importFolder(), cacheFolder());
        QVERIFY(disk.isValid());
        disk.setRoom(room);
        // The threshold of the fake disk is that of the data folder's volume.
        QCOMPARE(CFSVolumeInfo::getVolumeInfoByPath(importFolder(), false).serialNumber(),
                 CKernel::sAppDataManager()->getVolumeInfo().serialNumber());

        CRawHttpReply reply;
        if (status == 400) {
            reply = refusedHead(target("v.bin"), "Content-Length: " + QByteArray::number(size) + "\r\n");
        } else if (declared) {
            reply = put(target("v.bin"), QByteArray(size, 'v'));
        } else {
            CRawHttpClient client;
            QVERIFY(client.connectTcp(port()));
            startChunked(client, target("v.bin"));
            sendChunks(client, size, 300);
            endChunks(client);
            reply = awaitReply(client);
        }
        QCOMPARE(reply.status, status);
        if (!error.isEmpty())
            QCOMPARE(errorOf(reply), error);
        QCOMPARE(visibleAt(QStringLiteral("/inbox/v.bin")).size(), status == 200 ? 1 : 0);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(QTest::qWaitFor([this] { return importFolderFiles().isEmpty(); }, CRawHttpClient::kWaitMs));
        // The import's copy is what stays.
        if (status == 200)
            QVERIFY(disk.cacheGrowth() > 0);
        else
            QCOMPARE(disk.cacheGrowth(), qint64(0));
    }

    void failedImportRemovesItsFile_data()
    {
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("status");
        // The working cache leaves the import no room.
        QTest::newRow("no room for the copy")
            << "cache full" << QStringLiteral("21 Not enough free disk space for this file") << 400;
        // The owner deletes the inbox while the body arrives.
        QTest::newRow("inbox gone before the import") << "inbox gone" << QStringLiteral("1 Inbox invalid") << 500;
    }

    // An import that fails after the body arrived answers why and removes
    // the temporary file; nothing lands in the inbox.
    void failedImportRemovesItsFile()
    {
        QFETCH(QString, cause);
        QFETCH(QString, error);
        QFETCH(int, status);
        std::unique_ptr<CScopedWorkingCache> cache;
        Apply apply = bySynchronizer();
        if (cause == QLatin1String("cache full")) {
            cache.reset(new CScopedWorkingCache(524288000, 25));
            QVERIFY(cache->fill());
        } else {
            apply = [this](CEvent &ev) {
                return CDBTestDatabase::exec(QStringLiteral("DELETE FROM tbl_inbox WHERE ID = %1").arg(m_InboxID))
                    && m_Synchronizer->process(ev);
            };
        }
        const CRawHttpReply reply = put(target("w.bin"), QByteArray(100, 'w'), QByteArray(), 1, apply);
        QCOMPARE(errorOf(reply), error);
        QCOMPARE(reply.status, status);
        QCOMPARE(importFolderFiles(), QStringList());
        QCOMPARE(visibleAt(QStringLiteral("/inbox/w.bin")).size(), 0);
        QCOMPARE(CWebSessions::instance()
                     ->getSessionValue(QString::fromUtf8(sessionCookie(reply)), CWebSessions::InboxUploadedFiles)
                     .toList()
                     .size(),
            0);
    }

    // A visitor sends the whole body and leaves while its import waits in
    // the queue. The import still owns the temporary file and the room
    // claimed for its copy: a second visitor is measured against the room
    // without that claim, and when the import then fails (no room in the
    // working cache for the copy) the file goes all the same and the claim
    // with its group.
    void importOfAVisitorWhoLeft()
    {
        setNoDepot();
        CInboxuploadDisk disk(importFolder(), cacheFolder());
        QVERIFY(disk.isValid());
        disk.setRoom(64 * kInboxuploadMiB);
        QPointer<QObject> handler;
        const QMetaObject::Connection routed = connect(CHttpApi::instance(), &CHttpApi::requestRouted, this,
            [&handler](QObject *response) {
                if (qobject_cast<CInboxApi *>(response))
                    handler = response;
            });
        const QSharedPointer<CGuiEventManager> queue = m_Space->getGuiEventManager();
        CRawHttpClient visitor;
        QVERIFY(visitor.connectTcp(port()));
        const QByteArray body(1000, 'l');
        visitor.send("PUT " + target("left.bin") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                     + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        QVERIFY(QTest::qWaitFor([&queue] { return queue->hasNext(CGuiEventManager::PS_Queued); }, 60000));
        QVERIFY(handler);
        visitor.abort();
        QVERIFY(QTest::qWaitFor([&handler] { return handler.isNull(); }, 60000));
        disconnect(routed);
        QCOMPARE(importFolderFiles().size(), 1);

        // The room for 400 more bytes (twice, with the copy's spare room:
        // 845) is there only without the first import's claim on 1,112.
        const qint64 held = disk.heldBytes();
        disk.setRoom(held + 1500);
        CRawHttpReply refused = refusedHead(target("second.bin"), "Content-Length: 400\r\n");
        QCOMPARE(refused.status, 400);
        QCOMPARE(errorOf(refused), QStringLiteral("21 Not enough free disk space for this file"));

        {
            CScopedWorkingCache cache(524288000, 25);
            QVERIFY(cache.fill());
            QCOMPARE(drain(bySynchronizer()), 1);
        }
        QVERIFY(QTest::qWaitFor([this] { return importFolderFiles().isEmpty(); }, 60000));
        QCOMPARE(visibleAt(QStringLiteral("/inbox/left.bin")).size(), 0);
        QCOMPARE(disk.cacheGrowth(), qint64(0));
        QVERIFY(QTest::qWaitFor([] { return CGuiEventWaiter::liveCount() == 0; }, 60000));

        // Its group has ended: the claim is gone with it. A body that needs
        // all but 600 bytes of the room (less than the claim) fits now.
        const qint64 room = held + 1500;
        const int size = int(double(room - 600) / 2.112);
        const CRawHttpReply third = put(target("third.bin"), QByteArray(size, 't'));
        QCOMPARE(third.status, 200);
        QCOMPARE(visibleAt(QStringLiteral("/inbox/third.bin")).size(), 1);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(QTest::qWaitFor([this] { return importFolderFiles().isEmpty(); }, 60000));
    }

    // A visitor's upload waits in the queue of a Space that then goes (its
    // object dropped, as when the Space is deleted, left or the Spaces are
    // loaded again): the import is never applied, and the room claimed for
    // its copy ends with the Space, so that a later upload on the same
    // volume gets it; the visitor hears that the file was not taken in.
    void claimEndsWithItsSpace()
    {
        setNoDepot();
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Gone");
        QSharedPointer<CSpace> gone = m_Fixture->addSpace(options);
        QVERIFY(gone);
        gone->setEnabled(true);
        gone->setTransferEnabled(true);
        CSpaceTestAccess::data(*gone).m_SpaceStatus[1] = QFlags<ATransfer::HostServerStatusFlag>();
        CSpaceStatistics::CStatisticValues none;
        none.insert(CSpaceStatistics::DepotDiskLimit, QVariant());
        none.insert(CSpaceStatistics::DepotDiskUsed, QVariant());
        gone->setStatisticValues(none, false);
        CSpaceTreeBuilder goneTree(m_Fixture->db(), gone->getSpaceID(), gone->getSpaceRoot());
        QVERIFY(goneTree.folder(QStringLiteral("/inbox")));
        const quint32 goneInbox = m_Fixture->db().addInbox(gone->getSpaceID(), 1, QStringLiteral("/inbox/"));
        const QByteArray goneGlobalID = CDBInbox::getEntryByID(goneInbox).getGlobalID();
        QVERIFY(!goneGlobalID.isEmpty());

        CInboxuploadDisk disk(importFolder(), cacheFolder());
        QVERIFY(disk.isValid());
        disk.setRoom(64 * kInboxuploadMiB);
        CRawHttpClient visitor;
        QVERIFY(visitor.connectTcp(port()));
        const QByteArray body(1000, 'g');
        visitor.send("PUT " + target("gone.bin", -1, goneGlobalID) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                     + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        QSharedPointer<CGuiEventManager> goneQueue = gone->getGuiEventManager();
        QVERIFY(QTest::qWaitFor([&goneQueue] { return goneQueue->hasNext(CGuiEventManager::PS_Queued); }, 60000));
        goneQueue.clear();
        QCOMPARE(importFolderFiles().size(), 1);

        // The room for 400 more bytes is there only without the claim.
        const qint64 held = disk.heldBytes();
        const qint64 room = held + 1500;
        disk.setRoom(room);
        const CRawHttpReply refused = refusedHead(target("second.bin"), "Content-Length: 400\r\n");
        QCOMPARE(refused.status, 400);
        QCOMPARE(errorOf(refused), QStringLiteral("21 Not enough free disk space for this file"));

        const quint32 goneID = gone->getSpaceID();
        m_Fixture->manager()->removeSpace(goneID);
        m_Fixture->manager()->removeDeletedSpace(goneID);
        const QWeakPointer<CSpace> dropped = gone;
        gone.clear();
        QVERIFY(dropped.isNull());
        QCOMPARE(importFolderFiles(), QStringList());

        // A body that needs all but 600 bytes of the room (less than the
        // claim) fits now.
        const int size = int(double(room - 600) / 2.112);
        const CRawHttpReply later = put(target("later.bin"), QByteArray(size, 'l'));
        QCOMPARE(later.status, 200);
        QCOMPARE(visibleAt(QStringLiteral("/inbox/later.bin")).size(), 1);

        CRawHttpReply reply;
        QVERIFY(visitor.readReply(&reply));
        QCOMPARE(reply.status, 500);
        QCOMPARE(errorOf(reply), QStringLiteral("1 Failed to import the file"));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(QTest::qWaitFor([this] { return importFolderFiles().isEmpty(); }, 60000));
    }

    // Two visitors' uploads that each fit the free space but not together,
    // their pieces interleaved: they never both land, whichever passes the
    // room first is cut off, and no file is left of it. Their bytes are
    // still in memory (less than a block each), so the disk shows nothing of
    // them: the uploads count what they received themselves, and the room
    // their imports' copies need (640 KiB each: 1.32 MiB alone, 2.64
    // together).
    void parallelUploadsShareTheFreeDiskSpace()
    {
        setNoDepot();
        CInboxuploadDisk disk(importFolder(), cacheFolder());
        QVERIFY(disk.isValid());
        disk.setRoom(2 * kInboxuploadMiB);
        const QByteArrayList names = {"first.bin", "second.bin"};
        CRawHttpClient clients[2];
        for (int i = 0; i < 2; ++i) {
            QVERIFY(clients[i].connectTcp(port()));
            startChunked(clients[i], target(names.at(i)));
        }
        // Both started while the whole room was free.
        QVERIFY(QTest::qWaitFor([this] { return importFolderFiles().size() == 2; }, CRawHttpClient::kWaitMs));
        for (int round = 0; round < 20; ++round) {
            for (CRawHttpClient &client : clients)
                sendChunks(client, 32 * 1024, 32 * 1024);
        }
        int landed = 0;
        for (int i = 0; i < 2; ++i) {
            endChunks(clients[i]);
            const CRawHttpReply reply = awaitReply(clients[i]);
            QVERIFY2(reply.status == 200 || reply.status == 413, reply.statusLine.constData());
            landed += reply.status == 200 ? 1 : 0;
            QCOMPARE(visibleAt(QStringLiteral("/inbox/") + QString::fromLatin1(names.at(i))).size(),
                     reply.status == 200 ? 1 : 0);
        }
        QVERIFY(landed < 2);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(QTest::qWaitFor([this] { return importFolderFiles().isEmpty(); }, CRawHttpClient::kWaitMs));
    }

    void importRefusalIsReported()
    {
        CRawHttpClient client;
        QVERIFY(client.connectTcp(port()));
        const QByteArray body(200, 'b');
        client.send("PUT " + target("large.bin") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                    + QByteArray::number(body.size()) + "\r\n\r\n");
        // The checks have passed once the temporary file exists; the inbox
        // then gets a limit the body breaks.
        QVERIFY(QTest::qWaitFor([this] { return !importFolderFiles().isEmpty(); }, CRawHttpClient::kWaitMs));
        QVERIFY(SynchronizerTestUtil::setColumn(QStringLiteral("tbl_inbox"), m_InboxID, QStringLiteral("MaxFileSize"), 10));
        client.send(body);
        CRawHttpReply reply;
        QVERIFY(client.readReply(&reply));
        QCOMPARE(errorOf(reply), QStringLiteral("1 File too large"));
        QCOMPARE(reply.status, 500);
        QCOMPARE(drain(bySynchronizer()), 0);
        QCOMPARE(importFolderFiles(), QStringList());
        QCOMPARE(visibleAt(QStringLiteral("/inbox/large.bin")).size(), 0);
    }

    void groupThatNeverFinishes()
    {
        CGuiEventWaiter::setDefaultTimeoutForTesting(50);
        const CRawHttpReply reply = put(target("slow.txt"), "slow", QByteArray(), 0);
        QCOMPARE(reply.status, 503);
        QCOMPARE(json(reply).value(QStringLiteral("error")).toInt(), 60);
        // The queued import still owns its file and takes it in later.
        QCOMPARE(drain(bySynchronizer()), 1);
        QVERIFY(QTest::qWaitFor([this] { return importFolderFiles().isEmpty(); }, CRawHttpClient::kWaitMs));
    }

    void otherMethods_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("error");
        QTest::newRow("GET") << QByteArray("GET") << 405 << 2;
        QTest::newRow("POST") << QByteArray("POST") << 405 << 2;
        QTest::newRow("DELETE") << QByteArray("DELETE") << 405 << 2;
    }

    void otherMethods()
    {
        QFETCH(QByteArray, method);
        QFETCH(int, status);
        QFETCH(int, error);
        CRawHttpClient client;
        QVERIFY(client.connectTcp(port()));
        client.send(method + ' ' + target("x.txt") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
        CRawHttpReply reply;
        QVERIFY(client.readReply(&reply));
        QCOMPARE(reply.status, status);
        QCOMPARE(json(reply).value(QStringLiteral("error")).toInt(), error);
    }

    void optionsWithoutSession()
    {
        QVERIFY(addInbox({{"PasswordHash", QByteArray("0123456789abcdef0123456789abcdef")}}));
        CRawHttpClient client;
        QVERIFY(client.connectTcp(port()));
        client.send("OPTIONS " + target("x.txt") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        CRawHttpReply reply;
        QVERIFY(client.readReply(&reply));
        QVERIFY2(reply.status >= 200 && reply.status < 300, reply.statusLine.constData());
        QVERIFY(!reply.headers.value("access-control-allow-methods").isEmpty());
    }
};

KM_TEST_MAIN(TestInboxUpload)
#include "tst_inboxupload.moc"

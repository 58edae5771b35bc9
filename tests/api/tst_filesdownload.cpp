/*
 * Exercises file downloads over HTTP against an API server running in the test process, and checks
 * status, error code, headers, chunk framing and what each download leaves in the database and the
 * caches. A test builds files with the tree builder and fetches them with get(), or with a raw
 * client of its own when it has to act while the reply is still pending. Content can come from the
 * Space folder, the export folder, the version cache or an offline copy that arrives while the
 * request waits with the version pinned. Slow steps run on a separate file line, and a gate hooked
 * into that line lets a test hold a step at a chosen point. The gate must be opened before the
 * line is stopped, which cleanup() sees to after a failed test as well.
 */
#include <atomic>
#include <memory>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "api/FilesApi.h"
#include "api/HttpApi.h"
#include "core/FileWork.h"
#include "core/GuiItemCache.h"
#include "core/Space.h"
#include "cryptography/EncryptedFile.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SuperPIN.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBVersion.h"
#include "kernel/Kernel.h"
#include "core/SwitchBoard.h"
#include "misc/Path.h"
#include "platform/qhttp/QHttpServer.h"
#include "support/ApiHttpTestUtil.h"
#include "support/ApiStepRunner.h"
#include "support/ApiTestClient.h"
#include "support/DBEngineTestUtil.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/OfflineArchiveTestUtil.h"
#include "support/RawHttpClient.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"
#include "sync/ArchiveManager.h"
#include "sync/FileDigestCache.h"
#include "sync/FileRecord.h"
#include "sync/OfflineArchiveManager.h"

namespace {

// The sizes of a raw chunked body, in order, up to the last chunk (0); -1
// for a body that is not well framed.
QList<qint64> filesdownloadChunkSizes(const QByteArray &raw, QByteArray *data = nullptr)
{
    // A body of "5", "hello" and "0", each ended by CRLF and closed by an empty line, gives {5,
    // 0}. Cut off before the last chunk, it gives {5, -1}.
    QList<qint64> sizes;
    // The first empty line ends the headers. Without it there is no body to look at, so the list
    // is -1 alone.
    int at = raw.indexOf("\r\n\r\n");
    if (at < 0)
        return {-1};
    at += 4;
    while (at < raw.size()) {
        const int eol = raw.indexOf("\r\n", at);
        if (eol < 0)
            return sizes << -1;
        bool ok = false;
        const QByteArray hex = raw.mid(at, eol - at);
        // The number is turned back into text and compared, which refuses spellings that the
        // parser accepts: "0a" and "A" both parse as 10, but 10 is written "a".
        const qint64 size = hex.toLongLong(&ok, 16);
        // Lower-case hexadecimal without leading zeros.
        if (!ok || hex != QByteArray::number(size, 16))
            return sizes << -1;
        sizes << size;
        at = eol + 2;
        // After the last chunk exactly one empty line may follow, so trailers or stray bytes
        // behind it count as bad framing.
        if (size == 0)
            return raw.mid(at) == "\r\n" ? sizes : sizes << -1;
        if (data)
            *data += raw.mid(at, int(size));
        at += int(size);
        // Each chunk's data has a CRLF of its own. If the body was cut inside the data, the
        // position now lies past the end, mid() gives nothing and the list ends with -1.
        if (raw.mid(at, 2) != "\r\n")
            return sizes << -1;
        at += 2;
    }
    // The bytes ran out before a chunk of size 0, so the reply is incomplete.
    return sizes << -1;
}

// Makes content whose bytes depend on their position. Byte 0 is 0, byte 1 is 7, and byte 4096 is
// 1, because 4096 * 7 is a multiple of 256 and only i / 4096 adds to it. The whole pattern repeats
// after 256 * 4096 bytes, which is 1 MiB.
QByteArray filesdownloadPattern(int size)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 7 + i / 4096) & 0xFF);
    return data;
}

// Holds the file line's steps: the `holdAt`-th question of their continue
// test (the first comes before a step starts, the next ones between the
// pieces it reads) waits until the test opens the gate.
struct FilesDownloadGate
{
    // Released by the hook when it reaches the held question, so that a test acts only once the
    // step is really waiting.
    QSemaphore entered;
    // The hook blocks here on the file line. Without a release the line could not come to its end.
    QSemaphore open;
    // Atomic because the hook counts on the file line's thread while the test reads the value on
    // its own.
    std::atomic<int> calls {0};
    // Counted from 1: with 1 the step is held before it starts, with 3 after it has read its first
    // piece.
    int holdAt = 1;
};

} // namespace

// The server is started once for all tests, while the clock, Spaces, tree and client are made anew
// by init() for each test and each data row.
class TestFilesDownload : public QObject
{
    Q_OBJECT

private:
    // A member and not a local of initTestCase(), because the encrypted areas and the API started
    // there use this directory until the last test has ended.
    QTemporaryDir m_Home;
    // Made before the fixture and dropped after it, so the fixture lives entirely within the fake
    // time.
    std::unique_ptr<CFakeClock> m_Clock;
    // Provides the database and the Spaces. The two Space pointers and the tree builder depend on
    // it, so cleanup() lets go of them first.
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    // A second Space in the same database, whose files must not be reachable through URLs that
    // name m_Space.
    QSharedPointer<CSpace> m_Other;
    std::unique_ptr<CSpaceTreeBuilder> m_Tree;
    // Holds the session whose cookie the raw requests send along.
    std::unique_ptr<CApiTestClient> m_Client;

    quint16 port() const { return CHttpApi::instance()->serverPort(); }
    quint32 spaceID() const { return m_Space->getSpaceID(); }

    // Ends with CRLF, so it can be put directly in front of further header lines or of the empty
    // line that ends the headers.
    QByteArray sessionHeader() const { return "Cookie: " + m_Client->cookie() + "\r\n"; }

    // Sends one request and waits for the reply. When none comes it only warns and returns an
    // unfilled reply, so the failure shows in the caller's own checks of status or body.
    CRawHttpReply request(const QByteArray &method, const QByteArray &target, bool withSession = true,
                          const QByteArray &extra = QByteArray())
    {
        CRawHttpReply reply;
        const bool ok = ApiHttpTestUtil::request(
            port(), method, target, (withSession ? sessionHeader() : QByteArray()) + extra, &reply);
        if (!ok)
            qWarning("no reply");
        return reply;
    }
    CRawHttpReply get(const QByteArray &target) { return request("GET", target); }

    static QVariantMap json(const CRawHttpReply &reply)
    {
        bool ok = false;
        return QtJson::parse(reply.body, ok).toMap();
    }
    // Code and text come as one string, such as "44 File not found", so a single comparison covers
    // both.
    static QString errorOf(const CRawHttpReply &reply) { return CApiStepRunner::errorOf(json(reply)); }

    // Builds the URL of a path in m_Space; the path must begin with a slash. Slashes stay as they
    // are and other special characters are percent-encoded as UTF-8: "/my report.txt" in Space 3
    // with the route "preview" becomes "/preview/3/my%20report.txt".
    QByteArray target(const QString &path, const QByteArray &route = "files") const
    {
        return "/" + route + "/" + QByteArray::number(spaceID())
            + QUrl::toPercentEncoding(path, "/");
    }

    // The raw bytes of one reply: headers and the body as framed.
    QByteArray raw(const QByteArray &target)
    {
        CRawHttpClient client;
        if (!client.connectTcp(port()))
            return QByteArray();
        client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + sessionHeader() + "\r\n");
        QElapsedTimer timer;
        timer.start();
        // The connection may stay open after the reply, so the end is recognised by the last chunk
        // and not by a disconnect. An empty body fits the same test, because the CRLF in front of
        // its "0" is the one that ends the headers.
        while (timer.elapsed() < CRawHttpClient::kWaitMs) {
            const QByteArray bytes = client.buffered();
            const int head = bytes.indexOf("\r\n\r\n");
            if (head >= 0 && bytes.endsWith("\r\n0\r\n\r\n"))
                return bytes;
            // Wakes up when at least one more byte has come or the short wait is over, so that the
            // end of the body and the overall deadline are both checked again.
            client.waitForReceived(client.receivedCount() + 1, 200);
        }
        // Past the deadline the bytes received so far are returned; filesdownloadChunkSizes() then
        // ends its list with -1.
        return client.buffered();
    }

    // A file whose only version is not on disk anywhere.
    quint32 remoteFile(const QString &path, const QByteArray &content)
    {
        // A request for such a file pins the version and waits, until the test stores an offline
        // copy or the wait ends in an error.
        CSpaceTreeOptions options;
        options.inFS = false;
        return m_Tree->file(path, content, options);
    }

    // Fetched again for each check and not kept by the tests, because a download changes the flags
    // and the open time of the row while the test runs.
    CDBVersion version(quint32 id) const { return CDBVersion::getEntryByID(id); }

    // The pin marks a version that a download is waiting for. Tests use it both as the sign that
    // the request has reached its wait and to check that nothing stays behind afterwards.
    bool pinned(quint32 versionID) const
    {
        return version(versionID).getFlags().testFlag(CDBVersionFlag::TemporaryPinned);
    }

    // Set only by holdFileLine(), so it is null in tests that hold nothing, and cleanup() has to
    // ask before it opens the gate.
    std::shared_ptr<FilesDownloadGate> m_Gate;

    void holdFileLine(int at)
    {
        m_Gate = std::make_shared<FilesDownloadGate>();
        m_Gate->holdAt = at;
        // The hook gets its own reference and not the test object. A call that is still running on
        // the file line therefore keeps its gate alive even after m_Gate has been reset.
        const std::shared_ptr<FilesDownloadGate> gate = m_Gate;
        kmSetFileLineProgressHookForTesting([gate] {
            // Only one question is held. With holdAt 3 the calls 1 and 2 pass, call 3 reports
            // itself and waits, and call 4 passes again, so later downloads are not stopped by a
            // hook that is still set.
            if (++gate->calls == gate->holdAt) {
                gate->entered.release();
                gate->open.acquire();
            }
        });
    }
    bool fileLineHeld() const
    {
        // Waits in the event loop, because the request that starts the step is served from there;
        // a plain acquire() would keep the step from ever starting. The semaphore is only looked
        // at and not taken.
        return QTest::qWaitFor([this] { return m_Gate->entered.available() > 0; }, CRawHttpClient::kWaitMs);
    }

    // The content as the entry of a package in the Space's version cache,
    // and the version's row naming that package: the version is held there
    // and nowhere else.
    bool intoVersionCache(quint32 versionID, const QByteArray &content)
    {
        // Needed only until the content has been packed; the source file goes with this directory
        // on return, and the package remains as the copy.
        QTemporaryDir sources;
        const QString source = sources.filePath(QStringLiteral("source"));
        {
            // The inner block closes the file, so that its buffered bytes are on disk before
            // copyToArchive() reads it.
            QFile file(source);
            if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
                return false;
        }
        CDBVersion row = version(versionID);
        QByteArray resourceID;
        QByteArray md5;
        if (!CKernel::sArchiveManager()->copyToArchive(
                nullptr, spaceID(), CPath(source), row.getGlobalID(), resourceID, md5, true))
            return false;
        // The row must describe the bytes just packed, whatever the tree builder recorded: the
        // resource ID names the package, and size and MD5 are those of the content.
        row.setResourceID(resourceID);
        row.setSize(content.size());
        row.setFingerprint(QCryptographicHash::hash(content, QCryptographicHash::Md5));
        if (!row.commitDB(CDBVersion::CommitAuto))
            return false;
        // No item cached before the commit may answer later, or the download would still see the
        // row without its package.
        CGuiItemCache::instance()->squeeze(0);
        return true;
    }

    // The files of the version's folder in the offline cache.
    QStringList offlineFolderEntries(quint32 versionID) const
    {
        const CPath folder = COfflineArchiveManager::instance()->getOfflineArchivePath(version(versionID), false);
        // Hidden and system entries are listed as well, so a temporary file left by an interrupted
        // copy would show up. A folder that does not exist gives an empty list.
        return QDir(folder.absolutePathAndName()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }

    // A file whose step on the file line a row exercises; the URL to fetch,
    // the bytes it must give, and the version. "disk": the current version
    // on disk, its digest not remembered; "older": an older version held
    // only in the version cache; "disk changed": the current version, the
    // disk's file changed at the same size and not scanned yet, the
    // version's bytes in the version cache (the hash and the copy run).
    bool fileStepFixture(const QString &kind, const QByteArray &content, QByteArray *url, QByteArray *expected,
        quint32 *versionID)
    {
        // A fixed name, which rememberedStepDigest() and the check of the offline folder both rely
        // on.
        const QString path = QStringLiteral("/step.bin");
        CSpaceTreeOptions options;
        options.versions = kind == QLatin1String("older") ? 2 : 1;
        if (m_Tree->file(path, content, options) == 0)
            return false;
        // The oldest version comes first. With two versions first() is the older one, with one
        // version it is the current one.
        const QList<quint32> ids = m_Tree->versionIDs(path);
        *versionID = ids.first();
        *expected = content;
        *url = target(path);
        // The path alone leads to the current version, so the older one needs a URL with its
        // version ID. Its bytes begin with "older ", so a reply with the current version's content
        // would not match.
        if (kind == QLatin1String("older")) {
            *expected = "older " + content;
            *url = "/files/version/" + QByteArray::number(*versionID) + "/" + QByteArray::number(spaceID())
                + "/step.bin";
            if (!intoVersionCache(*versionID, *expected))
                return false;
        } else if (kind == QLatin1String("disk changed")) {
            if (!intoVersionCache(*versionID, content))
                return false;
            // Flipping bits of a single byte keeps the size, so only reading the content can
            // reveal the change. The content must not be empty here.
            QByteArray changed = content;
            changed[0] = char(changed.at(0) ^ 0x55);
            QFile disk(m_Tree->diskPath(path).absolutePathAndName());
            if (!disk.open(QIODevice::WriteOnly | QIODevice::Truncate) || disk.write(changed) != changed.size())
                return false;
        }
        // A digest that is still remembered could answer the check of the disk's file without
        // reading it, and then there would be no step to hold.
        CFileDigestCache::instance()->clear(spaceID());
        return true;
    }

    // The digest the Space remembers for the step's file as it is on disk;
    // empty when none.
    QByteArray rememberedStepDigest() const
    {
        CFileRecordStat stat;
        QByteArray digest;
        const QByteArray path = m_Tree->diskPath(QStringLiteral("/step.bin")).toEncodedPathAndName();
        // The digest is looked up with a fresh stat of the disk's file. If the stat fails, the
        // digest stays empty, like one that was not found.
        if (CFileRecord::statDiskEntry(path, stat))
            CFileDigestCache::instance()->lookup(spaceID(), stat, digest);
        return digest;
    }

    // Returns as soon as the request is sent. The caller keeps the client and decides when to
    // read, to look at the received count or to abort.
    bool sendGet(CRawHttpClient *client, const QByteArray &url)
    {
        if (!client->connectTcp(port()))
            return false;
        client->send("GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + sessionHeader() + "\r\n");
        return true;
    }

    // Lets a test find out when the server itself has noticed that a client is gone, which can be
    // later than the client's abort.
    static int connectionCount() { return CHttpApi::instance()->httpServer()->connectionCount(); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        // The encrypted areas are set up before the API starts on the same home directory.
        QVERIFY(OfflineArchiveTestUtil::initEncryptedAreas(m_Home.path()));
        QVERIFY(CApiStepRunner::startApi(m_Home.path()));
    }

    void init()
    {
        m_Clock.reset(new CFakeClock(1930996800000LL));
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Docs");
        options.flags = CSpace::SF_ReadConfirmations;
        m_Space = m_Fixture->addSpace(options);
        QVERIFY(m_Space);
        m_Space->setEnabled(true);
        m_Other = m_Fixture->addSpace(QStringLiteral("Other"));
        QVERIFY(m_Other);
        m_Tree.reset(new CSpaceTreeBuilder(m_Fixture->db(), spaceID(), m_Space->getSpaceRoot()));
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
        // Each test has a database of its own in which the same row IDs can come up again, so
        // items cached by the test before must not answer for them.
        CGuiItemCache::instance()->squeeze(0);
    }

    // The order matters. The gate is opened first, with far more permits than there are waiting
    // steps, because kmStopFileLine() cannot succeed while a step is blocked in the hook. The
    // server's leftovers are dealt with next, and the Spaces, the fixture and the clock go last.
    void cleanup()
    {
        // A row that failed while a step was held lets it go first.
        if (m_Gate)
            m_Gate->open.release(1000);
        kmSetFileLineProgressHookForTesting(nullptr);
        QVERIFY(kmStopFileLine());
        m_Gate.reset();
        // These limits are static and outlive the test, so a short one set by a test must not
        // reach the next.
        CFilesApi::setStallTimeoutForTesting(0);
        CFilesApi::setOfflineWaitTimeoutForTesting(0);
        m_Client.reset();
        // Queued calls are delivered before deferred deletions, since such a call may itself ask
        // for an object to be deleted. Both happen while the Spaces and the database still exist.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        m_Tree.reset();
        m_Other.clear();
        m_Space.clear();
        m_Fixture.reset();
        m_Clock.reset();
        CGuiItemCache::instance()->squeeze(0);
    }

    // The optional parts come in a fixed order in front of the Space ID: "trash", "id" with a
    // number, "version" with a number. The first row thus means the trashed file 17, version 5, in
    // Space 3 with the path /Docs/a.txt. In rows that are not valid the remaining columns are mere
    // fillers.
    void decodeUrl_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<uint>("space");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("trash");
        QTest::addColumn<uint>("fileID");
        QTest::addColumn<uint>("versionID");
        QTest::newRow("all parts") << "/files/trash/id/17/version/5/3/Docs/a.txt" << true << 3u << "/Docs/a.txt"
                                   << true << 17u << 5u;
        QTest::newRow("webdav") << "/webdav/3/Docs" << true << 3u << "/Docs" << false << 0u << 0u;
        QTest::newRow("space root") << "/files/3" << true << 3u << "/" << false << 0u << 0u;
        QTest::newRow("space root slash") << "/files/3/" << true << 3u << "/" << false << 0u << 0u;
        QTest::newRow("folder slash") << "/files/3/Docs/" << true << 3u << "/Docs" << false << 0u << 0u;
        // Repeated slashes count as one and a closing slash is dropped, so different spellings
        // lead to the same path.
        QTest::newRow("double slash") << "/files/3//Docs//a" << true << 3u << "/Docs/a" << false << 0u << 0u;
        QTest::newRow("id slash") << "/files/id/4/3/" << true << 3u << "/" << false << 4u << 0u;
        QTest::newRow("version only") << "/files/version/9/4/x" << true << 4u << "/x" << false << 0u << 9u;
        QTest::newRow("encoded blank") << "/files/3/a%20b.txt" << true << 3u << "/a b.txt" << false << 0u << 0u;
        QTest::newRow("space 0") << "/files/0/x" << false << 0u << "" << false << 0u << 0u;
        QTest::newRow("space not a number") << "/files/abc/x" << false << 0u << "" << false << 0u << 0u;
        QTest::newRow("file ID 0") << "/files/id/0/3/x" << false << 0u << "" << false << 0u << 0u;
        // An ID consists of plain decimal digits; a sign or a hexadecimal prefix makes the URL
        // invalid even though the number would be clear.
        QTest::newRow("signed space") << "/files/+3/x" << false << 0u << "" << false << 0u << 0u;
        QTest::newRow("hex space") << "/files/0x3/x" << false << 0u << "" << false << 0u << 0u;
        // This is 2 to the power of 32, one more than a 32-bit ID can hold. Cut down to 32 bits it
        // would become 0.
        QTest::newRow("too large") << "/files/4294967296/x" << false << 0u << "" << false << 0u << 0u;
        // Keywords are matched by exact case, so "Trash" stands where the Space ID is expected and
        // is not a number.
        QTest::newRow("keyword case") << "/files/Trash/3/x" << false << 0u << "" << false << 0u << 0u;
        QTest::newRow("no space") << "/files" << false << 0u << "" << false << 0u << 0u;
        // Dot segments make the URL invalid and are not resolved, even where the result would stay
        // inside the Space. The encoded form in the next row decodes to the same two dots.
        QTest::newRow("dot dot") << "/files/3/a/../b" << false << 0u << "" << false << 0u << 0u;
        QTest::newRow("dot dot encoded") << "/files/3/a/%2E%2E/b" << false << 0u << "" << false << 0u << 0u;
        QTest::newRow("dot") << "/files/3/./b" << false << 0u << "" << false << 0u << 0u;
        QTest::newRow("leading dot dot") << "/files/3/../../etc/passwd" << false << 0u << "" << false << 0u << 0u;
        QTest::newRow("NUL") << "/files/3/a%00b" << false << 0u << "" << false << 0u << 0u;
    }

    void decodeUrl()
    {
        QFETCH(QString, url);
        QFETCH(bool, valid);
        QFETCH(uint, space);
        QFETCH(QString, path);
        QFETCH(bool, trash);
        QFETCH(uint, fileID);
        QFETCH(uint, versionID);
        uint gotFile = 0;
        uint gotVersion = 0;
        const CSpacePathKey key
            = CFilesApi::decodeWebdavUrl(QUrl(QStringLiteral("http://127.0.0.1") + url), gotFile, gotVersion);
        // An empty path is the sign of a URL that was refused. The root of a Space is "/" and
        // therefore not empty.
        QCOMPARE(!key.getPath().isEmpty(), valid);
        if (!valid)
            return;
        QCOMPARE(key.getSpaceID(), space);
        QCOMPARE(key.getPath().absolutePathAndName(), path);
        QCOMPARE(key.isTrashed(), trash);
        QCOMPARE(gotFile, fileID);
        QCOMPARE(gotVersion, versionID);
    }

    void badUrlsOverHttp_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::newRow("space 0") << QByteArray("/files/0/x");
        QTest::newRow("abc") << QByteArray("/files/abc/x");
        QTest::newRow("file ID 0") << QByteArray("/files/id/0/3/x");
        // This URL is well formed but names a Space that does not exist. It gets the same answer
        // as the malformed ones.
        QTest::newRow("unknown Space") << QByteArray("/files/999/x");
        QTest::newRow("NUL") << QByteArray("/files/1/a%00b");
    }

    void badUrlsOverHttp()
    {
        QFETCH(QByteArray, target);
        const CRawHttpReply reply = get(target);
        QCOMPARE(errorOf(reply), QStringLiteral("40 ") + CApiResponse::getDefaultMessage(CApiResponse::AE_UnknownSpace));
        QCOMPARE(reply.status, 404);
    }

    // An error of 0 means that no JSON error is expected. The reply is then judged by the file's
    // content for GET and by the CORS header for OPTIONS.
    void frame_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("auth");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("error");
        QTest::newRow("session") << QByteArray("GET") << "session" << 200 << 0;
        QTest::newRow("basic") << QByteArray("GET") << "basic" << 200 << 0;
        QTest::newRow("wrong basic") << QByteArray("GET") << "wrong basic" << 500 << 50;
        // A browser sends its CORS preflight without credentials, so OPTIONS has to be answered
        // without a login.
        QTest::newRow("options") << QByteArray("OPTIONS") << "none" << 200 << 0;
        QTest::newRow("none") << QByteArray("GET") << "none" << 500 << 50;
        // The session is valid in these rows, so the refusal is due to the method alone.
        QTest::newRow("POST") << QByteArray("POST") << "session" << 405 << 2;
        QTest::newRow("DELETE") << QByteArray("DELETE") << "session" << 405 << 2;
        QTest::newRow("PATCH") << QByteArray("PATCH") << "session" << 405 << 2;
    }

    void frame()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, auth);
        QFETCH(int, status);
        QFETCH(int, error);
        QVERIFY(m_Tree->file(QStringLiteral("/a.txt"), "alpha") != 0);
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::HTTP_API_PASSWORD, QStringLiteral("pw1")));
        QVERIFY(CApiTestClient::logIn(QStringLiteral("frank")));
        QByteArray extra;
        if (auth == QLatin1String("basic"))
            extra = "Authorization: Basic " + QByteArray("frank:pw1").toBase64() + "\r\n";
        else if (auth == QLatin1String("wrong basic"))
            extra = "Authorization: Basic " + QByteArray("frank:pw2").toBase64() + "\r\n";
        const CRawHttpReply reply = request(method, target(QStringLiteral("/a.txt")), auth == QLatin1String("session"), extra);
        // The login and the password are undone before the checks, because a failing QCOMPARE
        // leaves the function at once and later tests would run with both still set.
        CApiTestClient::logOut();
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::HTTP_API_PASSWORD, QString()));
        QCOMPARE(reply.status, status);
        if (error != 0)
            QCOMPARE(json(reply).value(QStringLiteral("error")).toInt(), error);
        else if (method == "GET")
            QCOMPARE(reply.body, QByteArray("alpha"));
        else
            QVERIFY(reply.headers.contains("access-control-allow-methods"));
    }

    void folderUrlWithTrailingSlash()
    {
        QVERIFY(m_Tree->folder(QStringLiteral("/dir")) != 0);
        QVERIFY(m_Tree->file(QStringLiteral("/dir/in.txt"), "in") != 0);
        // The link in the listing is relative. As the URL ends with a slash, a browser resolves it
        // within the folder: for Space 1 to /files/1/dir/in.txt.
        const CRawHttpReply reply = get("/files/" + QByteArray::number(spaceID()) + "/dir/");
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, QByteArray("<a href='in.txt'>in.txt</a><br/>"));
    }

    void emptyFileIsTheLastChunkAlone()
    {
        QVERIFY(m_Tree->file(QStringLiteral("/e.txt"), QByteArray()) != 0);
        // The raw bytes are needed, because a decoded empty body looks the same whatever its
        // framing was.
        const QByteArray bytes = raw(target(QStringLiteral("/e.txt")));
        const int head = bytes.indexOf("\r\n\r\n");
        QVERIFY(head > 0);
        QVERIFY(bytes.startsWith("HTTP/1.1 200"));
        // Header names do not depend on case, so everything is compared in lower case, including
        // the "utf-8" of the file name.
        const QByteArray headers = bytes.left(head).toLower();
        QVERIFY(headers.contains("\r\ntransfer-encoding: chunked"));
        QVERIFY(headers.contains("\r\ncontent-disposition: attachment; filename*=utf-8''e.txt"));
        // HTTP does not allow a chunked message to state a length as well.
        QVERIFY(!headers.contains("content-length"));
        QVERIFY(headers.contains("\r\nlast-modified: "));
        QCOMPARE(bytes.mid(head + 4), QByteArray("0\r\n\r\n"));
    }

    void bigFileInChunksOfFourMiB()
    {
        const QByteArray content = filesdownloadPattern(9 * 1024 * 1024);
        QVERIFY(m_Tree->file(QStringLiteral("/big.bin"), content) != 0);
        const QByteArray bytes = raw(target(QStringLiteral("/big.bin")));
        QByteArray data;
        const QList<qint64> sizes = filesdownloadChunkSizes(bytes, &data);
        // 9 MiB is sent as 4 + 4 + 1 MiB and the closing chunk of size 0. A size of 4 MiB is
        // 4194304 bytes, written as 400000 in the hexadecimal chunk header.
        QCOMPARE(sizes, (QList<qint64>{4 * 1024 * 1024, 4 * 1024 * 1024, 1024 * 1024, 0}));
        QVERIFY(bytes.contains("\r\n400000\r\n") || bytes.contains("\r\n\r\n400000\r\n"));
        QVERIFY(data == content);
    }

    void fileIDWinsOverThePath()
    {
        const quint32 id = m_Tree->file(QStringLiteral("/real.txt"), "real");
        QVERIFY(id != 0);
        // No file is called "whatever", so the content can only have been found by the file ID.
        const CRawHttpReply reply = get("/files/id/" + QByteArray::number(id) + "/"
                                        + QByteArray::number(spaceID()) + "/whatever");
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, QByteArray("real"));
    }

    void foreignIDsAreNotFound_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("file of another Space") << "file";
        QTest::newRow("version of another file") << "version";
        QTest::newRow("no such file") << "missing file";
        QTest::newRow("no such version") << "missing version";
    }

    void foreignIDsAreNotFound()
    {
        QFETCH(QString, kind);
        const quint32 mine = m_Tree->file(QStringLiteral("/mine.txt"), "mine");
        const quint32 other = m_Tree->file(QStringLiteral("/other.txt"), "other secret");
        CSpaceTreeBuilder foreignTree(m_Fixture->db(), m_Other->getSpaceID(), m_Other->getSpaceRoot());
        // Row IDs of a builder of its own would repeat the first builder's.
        CSpaceTreeOptions foreignIDs;
        foreignIDs.fileColumns.insert(QStringLiteral("GlobalID"), QByteArray("FOREIGNFILE"));
        foreignIDs.versionColumns.insert(QStringLiteral("GlobalID"), QByteArray("FOREIGNVERSION"));
        const quint32 foreign = foreignTree.file(QStringLiteral("/foreign.txt"), "foreign secret", foreignIDs);
        QVERIFY(mine != 0);
        QVERIFY(other != 0);
        QVERIFY(foreign != 0);
        const QByteArray space = QByteArray::number(spaceID());
        // Each URL asks in the name of m_Space. The first two kinds use IDs that exist but belong
        // to another Space or another file, the last two use IDs that do not exist. The answer is
        // the same for all four, so it does not tell whether a foreign row exists.
        QByteArray url;
        if (kind == QLatin1String("file"))
            url = "/files/id/" + QByteArray::number(foreign) + "/" + space + "/x";
        else if (kind == QLatin1String("version"))
            url = "/files/id/" + QByteArray::number(mine) + "/version/"
                + QByteArray::number(m_Tree->versionID(QStringLiteral("/other.txt"))) + "/" + space + "/x";
        else if (kind == QLatin1String("missing file"))
            url = "/files/id/999999/" + space + "/x";
        else
            url = "/files/version/999999/" + space + "/mine.txt";
        const CRawHttpReply reply = get(url);
        QCOMPARE(errorOf(reply), QStringLiteral("44 File not found"));
        QCOMPARE(reply.status, 404);
        // Both files that must not be served contain this word, so the check also finds their
        // content inside an error reply.
        QVERIFY(!reply.body.contains("secret"));
    }

    void pathNotExactlyOneFile()
    {
        const CRawHttpReply reply = get(target(QStringLiteral("/nothing.txt")));
        // A path without a match has error code 43, whereas an ID without a match has 44; the text
        // is the same.
        QCOMPARE(errorOf(reply), QStringLiteral("43 File not found"));
    }

    void folderListingIsEscaped()
    {
        QVERIFY(m_Tree->folder(QStringLiteral("/list")) != 0);
        // The entries exist in the database only, because not every file system accepts names with
        // angle brackets.
        CSpaceTreeOptions virtualEntry;
        virtualEntry.inFS = false;
        QVERIFY(m_Tree->file(QStringLiteral("/list/<img src=x onerror=alert(1)>"), "x", virtualEntry) != 0);
        QVERIFY(m_Tree->file(QStringLiteral("/list/it's.txt"), "y", virtualEntry) != 0);
        QVERIFY(m_Tree->folder(QStringLiteral("/list/sub dir")) != 0);
        const CRawHttpReply reply = get(target(QStringLiteral("/list")));
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.headers.value("content-type"), QByteArray("text/html; charset=utf-8"));
        const QByteArray body = reply.body;
        // A name appears twice in the listing, as text and as a link, and each place needs its own
        // escaping: HTML entities in the text and percent-encoding in the href.
        QVERIFY2(!body.contains("<img"), body.constData());
        // The href is enclosed in single quotes, so a plain apostrophe in a name would end the
        // attribute early.
        QVERIFY2(!body.contains("it's"), body.constData());
        QVERIFY(body.contains("&lt;img src=x onerror=alert(1)&gt;"));
        QVERIFY(body.contains("<a href='%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E'>"));
        QVERIFY(body.contains("it&#39;s.txt"));
        QVERIFY(body.contains("<a href='it%27s.txt'>"));
        // A folder's link ends with a slash, so that the relative links in that folder's own
        // listing resolve inside it.
        QVERIFY(body.contains("<a href='sub%20dir/'>sub dir/</a><br/>"));
    }

    // With "attachment" a browser saves the file, without it the file may be shown in place. The
    // preview route leaves it out for text, PNG and PDF, but keeps it for types that can carry
    // script and for an unknown ending.
    void contentDisposition_data()
    {
        QTest::addColumn<QByteArray>("route");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("disposition");
        // The name is encoded as UTF-8: the letter ä is the two bytes C3 A4 and a blank is 20.
        QTest::newRow("files") << QByteArray("files") << "my report ä.txt"
                               << QByteArray("attachment; filename*=UTF-8''my%20report%20%C3%A4.txt");
        QTest::newRow("preview text") << QByteArray("preview") << "my report ä.txt"
                                      << QByteArray("filename*=UTF-8''my%20report%20%C3%A4.txt");
        QTest::newRow("preview png") << QByteArray("preview") << "pic.png" << QByteArray("filename*=UTF-8''pic.png");
        QTest::newRow("preview pdf") << QByteArray("preview") << "doc.pdf" << QByteArray("filename*=UTF-8''doc.pdf");
        QTest::newRow("preview html") << QByteArray("preview") << "page.html"
                                      << QByteArray("attachment; filename*=UTF-8''page.html");
        QTest::newRow("preview svg") << QByteArray("preview") << "draw.svg"
                                     << QByteArray("attachment; filename*=UTF-8''draw.svg");
        QTest::newRow("preview xhtml") << QByteArray("preview") << "page.xhtml"
                                       << QByteArray("attachment; filename*=UTF-8''page.xhtml");
        QTest::newRow("preview js") << QByteArray("preview") << "code.js"
                                    << QByteArray("attachment; filename*=UTF-8''code.js");
        QTest::newRow("preview unknown") << QByteArray("preview") << "blob.zzqx"
                                         << QByteArray("attachment; filename*=UTF-8''blob.zzqx");
    }

    void contentDisposition()
    {
        QFETCH(QByteArray, route);
        QFETCH(QString, name);
        QFETCH(QByteArray, disposition);
        // Each row's file has the same content, markup with a script handler, so the different
        // results can only come from the route and the name.
        QVERIFY(m_Tree->file(QStringLiteral("/") + name, "<svg onload=alert(1)>") != 0);
        const CRawHttpReply reply = get(target(QStringLiteral("/") + name, route));
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.headers.value("content-disposition"), disposition);
        // These two headers are expected in each row, including those shown in place: "nosniff"
        // keeps a browser from guessing another type from the content, and "sandbox" keeps a shown
        // document from running scripts.
        QCOMPARE(reply.headers.value("x-content-type-options"), QByteArray("nosniff"));
        QCOMPARE(reply.headers.value("content-security-policy"), QByteArray("sandbox"));
    }

    void versionDownloadMarksThatVersionRead()
    {
        CSpaceTreeOptions two;
        two.versions = 2;
        QVERIFY(m_Tree->file(QStringLiteral("/v.txt"), "second", two) != 0);
        const QList<quint32> ids = m_Tree->versionIDs(QStringLiteral("/v.txt"));
        QCOMPARE(ids.size(), 2);
        // The older version's content lies in the export folder.
        const CDBVersion older = version(ids.first());
        CPath exported = CArchiveManager::instance()->getLocalExportDataFolder(true);
        // The export copy is filed under the version's GlobalID, not under the name of the file.
        exported.append(CPath(QString::fromLatin1(older.getGlobalID())));
        {
            CEncryptedFile file(exported);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(file.write("first"), qint64(5));
            QVERIFY(file.closeChecked());
        }
        const CRawHttpReply reply = get("/files/version/" + QByteArray::number(ids.first()) + "/"
                                        + QByteArray::number(spaceID()) + "/v.txt");
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, QByteArray("first"));
        // The client can have the whole body before the server has recorded the read, so the open
        // time is waited for and not checked right away.
        QVERIFY(QTest::qWaitFor([&] { return version(ids.first()).getOpenTimeDouble() != 0; }, CRawHttpClient::kWaitMs));
        // Only the requested version counts as read; the current version of the same file stays
        // unread.
        QCOMPARE(version(ids.last()).getOpenTimeDouble(), 0.0);
        QFile::remove(exported.absolutePathAndName());
    }

    void diskIsServedOnlyWhenItHoldsTheVersion_data()
    {
        QTest::addColumn<QByteArray>("onDisk");
        QTest::addColumn<bool>("fromDisk");
        QTest::newRow("the version's bytes") << QByteArray("second") << true;
        // A write of the same second that the database takes for the
        // version: another size, or the same size and other bytes.
        QTest::newRow("other size, same second") << QByteArray("second, edited") << false;
        // "sekond" has six bytes like "second" and the file gets the same time, so neither size
        // nor time gives the change away and the content has to be compared.
        QTest::newRow("same size, same second") << QByteArray("sekond") << false;
    }

    void diskIsServedOnlyWhenItHoldsTheVersion()
    {
        QFETCH(QByteArray, onDisk);
        QFETCH(bool, fromDisk);
        QVERIFY(m_Tree->file(QStringLiteral("/d.txt"), "second") != 0);
        const quint32 fileID = m_Tree->fileID(QStringLiteral("/d.txt"));
        const quint32 versionID = m_Tree->versionID(QStringLiteral("/d.txt"));
        // The database says that the disk holds the current version. The rows that follow make
        // this claim true or false without the database knowing.
        QCOMPARE(CDBFile::getEntryByID(fileID).getCurrentVersionIDInFS(), versionID);
        {
            QFile disk(m_Tree->diskPath(QStringLiteral("/d.txt")).absolutePathAndName());
            QVERIFY(disk.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(disk.write(onDisk), qint64(onDisk.size()));
            // Writing gave the file a new time. Setting it back to the builder's time hides the
            // change from a check that looks at times only.
            QVERIFY(disk.setFileTime(CSpaceTreeBuilder::defaultModified(), QFileDevice::FileModificationTime));
        }
        // The version's own bytes, where a copy that is not the disk's lies.
        CPath exported = CArchiveManager::instance()->getLocalExportDataFolder(true);
        exported.append(CPath(QString::fromLatin1(version(versionID).getGlobalID())));
        {
            CEncryptedFile file(exported);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(file.write("second"), qint64(6));
            QVERIFY(file.closeChecked());
        }
        const auto removeExported = qScopeGuard([&] { QFile::remove(exported.absolutePathAndName()); });
        // The URL by path and the URL by version ID lead to the same version, so both have to give
        // its bytes whatever the disk holds.
        for (const QByteArray &url : {target(QStringLiteral("/d.txt")),
                 "/files/version/" + QByteArray::number(versionID) + "/" + QByteArray::number(spaceID()) + "/d.txt"}) {
            const CRawHttpReply reply = get(url);
            QCOMPARE(reply.status, 200);
            QCOMPARE(reply.body, QByteArray("second"));
        }
        // The disk's file was neither served under the version's name nor
        // touched.
        QFile disk(m_Tree->diskPath(QStringLiteral("/d.txt")).absolutePathAndName());
        QVERIFY(disk.open(QIODevice::ReadOnly));
        QCOMPARE(disk.readAll(), onDisk);
        if (fromDisk) {
            // Served from the Space folder: the export copy was not needed.
            QVERIFY(QFile::remove(exported.absolutePathAndName()));
            QCOMPARE(get(target(QStringLiteral("/d.txt"))).body, QByteArray("second"));
        }
    }

    void notLocalVersionIsPinnedStreamedAndUnpinned()
    {
        const quint32 id = remoteFile(QStringLiteral("/remote.txt"), "remote");
        QVERIFY(id != 0);
        const quint32 versionID = m_Tree->versionID(QStringLiteral("/remote.txt"));
        // get() would not return before the reply is there, but the test has to act while the
        // request is waiting, so it uses a client of its own.
        CRawHttpClient client;
        QVERIFY(client.connectTcp(port()));
        client.send("GET " + target(QStringLiteral("/remote.txt")) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    + sessionHeader() + "\r\n");
        // Once the pin is set, the request has reached its wait. No header has gone out by then,
        // as the outcome can still be an error.
        QVERIFY(QTest::qWaitFor([&] { return pinned(versionID); }, CRawHttpClient::kWaitMs));
        QCOMPARE(client.receivedCount(), qint64(0));
        // Another version's arrival is not this one.
        emit CSwitchBoard::instance()->versionOfflineArchivedChanged(CDBVersion());
        // The stored content differs from the "remote" given to the tree builder, so the body
        // shows that the offline copy was served.
        QVERIFY(OfflineArchiveTestUtil::storeOffline(versionID, QStringLiteral("remote.txt"), "remote content", true));
        CRawHttpReply reply;
        QVERIFY(client.readReply(&reply));
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, QByteArray("remote content"));
        QVERIFY(QTest::qWaitFor([&] { return !pinned(versionID); }, CRawHttpClient::kWaitMs));
        QVERIFY(version(versionID).getOpenTimeDouble() != 0);
    }

    void failingPinGivesError1()
    {
        QVERIFY(remoteFile(QStringLiteral("/nopin.txt"), "x") != 0);
        const quint32 versionID = m_Tree->versionID(QStringLiteral("/nopin.txt"));
        // The trigger makes each update of a version row fail, so the pin cannot be written and
        // the request ends with an error instead of a wait.
        QVERIFY(execSql(QStringLiteral(
            "CREATE TRIGGER filesdownload_nopin BEFORE UPDATE ON tbl_version BEGIN SELECT RAISE(ABORT, 'kept'); END")));
        CLogCapture log;
        const CRawHttpReply reply = get(target(QStringLiteral("/nopin.txt")));
        // Dropped before the checks, because the first failing one ends the test.
        QVERIFY(execSql(QStringLiteral("DROP TRIGGER filesdownload_nopin")));
        QCOMPARE(errorOf(reply), QStringLiteral("1 Unable to open file"));
        QCOMPARE(reply.status, 500);
        // The failed pin is also logged as a condition that did not hold, in addition to the
        // client's error.
        QVERIFY(log.assertConditions().contains(QStringLiteral("m_PinnedForDownload")));
        QVERIFY(!pinned(versionID));
    }

    void offlineWaitTimesOut()
    {
        // Nothing stores the version in this test, so the shortened wait runs out. The client then
        // gets status 503 with error 60, and the pin is taken back.
        CFilesApi::setOfflineWaitTimeoutForTesting(50);
        QVERIFY(remoteFile(QStringLiteral("/late.txt"), "x") != 0);
        const quint32 versionID = m_Tree->versionID(QStringLiteral("/late.txt"));
        const CRawHttpReply reply = get(target(QStringLiteral("/late.txt")));
        QCOMPARE(reply.status, 503);
        QCOMPARE(json(reply).value(QStringLiteral("error")).toInt(), 60);
        QVERIFY(!pinned(versionID));
    }

    // Where nothing will fetch the version, the request is refused at once
    // instead of waiting (here the full ten minutes, far beyond the
    // client's deadline) for a task that never runs.
    void nothingWillFetchIsRefusedAtOnce_data()
    {
        QTest::addColumn<QString>("reason");
        QTest::newRow("inbox user") << QStringLiteral("inbox");
        QTest::newRow("Space disabled") << QStringLiteral("disabled");
        QTest::newRow("transfers off") << QStringLiteral("transfers");
    }

    void nothingWillFetchIsRefusedAtOnce()
    {
        QFETCH(QString, reason);
        QVERIFY(remoteFile(QStringLiteral("/nowhere.txt"), "x") != 0);
        const quint32 versionID = m_Tree->versionID(QStringLiteral("/nowhere.txt"));
        // Asked before and after the change, so that the row shows its own reason to be what turns
        // fetching off.
        QVERIFY(m_Space->willFetchPinnedVersions());
        if (reason == QLatin1String("inbox"))
            QVERIFY(LoginTestUtil::setInboxUser(true));
        else if (reason == QLatin1String("disabled"))
            m_Space->setEnabled(false);
        else
            m_Space->setTransferEnabled(false);
        QVERIFY(!m_Space->willFetchPinnedVersions());
        const CRawHttpReply reply = get(target(QStringLiteral("/nowhere.txt")));
        // The inbox user is not part of the Space and would outlast the test, so it is reset
        // before the checks of the reply. The switches of the Space go away with it in cleanup().
        LoginTestUtil::setInboxUser(false);
        QCOMPARE(reply.status, 404);
        QCOMPARE(errorOf(reply), QStringLiteral("44 The file is not available on this agent"));
        QVERIFY(!pinned(versionID));
    }

    // Hashing the disk's file and copying out of the version cache grow
    // with the file's size: while such a step waits on the file line,
    // another client's call is answered, and the download gets its headers
    // and its bytes only after the step ended.
    void fileStepLeavesTheMainThreadServing_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("version on disk, no remembered digest") << QStringLiteral("disk");
        QTest::newRow("older version in the version cache") << QStringLiteral("older");
        QTest::newRow("disk changed, version in the version cache") << QStringLiteral("disk changed");
    }

    void fileStepLeavesTheMainThreadServing()
    {
        QFETCH(QString, kind);
        QByteArray url;
        QByteArray expected;
        quint32 versionID = 0;
        QVERIFY(fileStepFixture(kind, filesdownloadPattern(256 * 1024), &url, &expected, &versionID));
        LoginTestUtil::logInRegistration(m_Fixture->registrationID());
        // The guard ends the login on each way out of the function, also after a failing check.
        const auto logOut = qScopeGuard([] { CRegServer::instance()->setCurrentLoginID(0); });
        // Held at the first question, when the step has not read anything yet.
        holdFileLine(1);
        CRawHttpClient download;
        QVERIFY(sendGet(&download, url));
        QVERIFY(fileLineHeld());

        // The step is blocked in the gate at this moment. If it ran on the thread that serves
        // requests, this call would get no answer.
        const CApiTestReply spaces = m_Client->get(QStringLiteral("getSpaces"));
        QVERIFY(spaces.received);
        QVERIFY2(spaces.status == 200, spaces.body.constData());
        QVERIFY(!spaces.json.toList().isEmpty());
        // Not even the status line has been sent, since the step can still change what the reply
        // will be.
        QCOMPARE(download.receivedCount(), qint64(0));

        m_Gate->open.release();
        CRawHttpReply reply;
        QVERIFY(download.readReply(&reply));
        QCOMPARE(reply.status, 200);
        QVERIFY(reply.body == expected);
        if (kind == QLatin1String("disk")) {
            // The digest is remembered: the next download reads no content.
            QCOMPARE(rememberedStepDigest(), QCryptographicHash::hash(expected, QCryptographicHash::Md5));
        } else {
            // The copy in the offline cache is recorded, and the disk's file
            // was left as it was.
            QVERIFY(version(versionID).getFlags().testFlag(CDBVersionFlag::OfflineArchived));
            QCOMPARE(offlineFolderEntries(versionID), QStringList{QStringLiteral("step.bin")});
        }
        QVERIFY(!pinned(versionID));
    }

    // The client leaves while its step runs: the step ends, nothing goes to
    // the gone request, no pin stays, and the next download of the same
    // file is served.
    void clientLeavesDuringAFileStep_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("dropped");
        QTest::newRow("disk check") << QStringLiteral("disk")
                                    << QStringLiteral("Dropped a disk check whose client left.");
        QTest::newRow("copy out of the version cache")
            << QStringLiteral("older") << QStringLiteral("Dropped a copy out of the version cache whose client left.");
    }

    void clientLeavesDuringAFileStep()
    {
        QFETCH(QString, kind);
        QFETCH(QString, dropped);
        QByteArray url;
        QByteArray expected;
        quint32 versionID = 0;
        QVERIFY(fileStepFixture(kind, filesdownloadPattern(256 * 1024), &url, &expected, &versionID));
        // Taken before the download connects, so coming back to this count means that its
        // connection is gone. Fewer are accepted too, because idle connections of earlier requests
        // may close in the meantime.
        const int connections = connectionCount();
        CLogCapture log;
        holdFileLine(1);
        {
            CRawHttpClient download;
            QVERIFY(sendGet(&download, url));
            QVERIFY(fileLineHeld());
            download.abort();
        }
        // The agent has seen the client go.
        QVERIFY(QTest::qWaitFor([&] { return connectionCount() <= connections; }, CRawHttpClient::kWaitMs));
        // The step goes on only after the server has noticed the disconnect. Released earlier, it
        // could end while the request still counts as alive, and the reply would be started.
        m_Gate->open.release();
        QVERIFY(QTest::qWaitFor([&] { return log.contains(dropped); }, CRawHttpClient::kWaitMs));
        QVERIFY(QTest::qWaitFor([] { return kmFileLinePendingCount() == 0; }, CRawHttpClient::kWaitMs));
        // That message belongs to a body that is already being sent; here none had begun.
        QVERIFY(!log.contains(QStringLiteral("Connection interrupted")));
        QVERIFY(!pinned(versionID));
        QCOMPARE(version(versionID).getOpenTimeDouble(), 0.0);

        // The hook is still set, but its count is already past 1, so the steps of this download
        // are not held.
        const CRawHttpReply again = get(url);
        QCOMPARE(again.status, 200);
        QVERIFY(again.body == expected);
    }

    // The stop ends a step under way after its first 4 MiB: the copy leaves
    // neither its file nor its temporary file, the hash remembers no
    // digest; the client gets nothing more. The line starts again for the
    // next download.
    void stopEndsAFileStepUnderWay_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("copy out of the version cache") << QStringLiteral("older");
        QTest::newRow("disk check") << QStringLiteral("disk");
    }

    void stopEndsAFileStepUnderWay()
    {
        QFETCH(QString, kind);
        QByteArray url;
        QByteArray expected;
        quint32 versionID = 0;
        // Three pieces of 4 MiB: asked before the step and before each piece.
        QVERIFY(fileStepFixture(kind, filesdownloadPattern(12 * 1024 * 1024), &url, &expected, &versionID));
        // Question 1 comes before the step, 2 before the first piece and 3 before the second, so
        // the step is held with 4 of its 12 MiB read.
        holdFileLine(3);
        CRawHttpClient download;
        QVERIFY(sendGet(&download, url));
        QVERIFY(fileLineHeld());
        // The stop has to be requested while the step is still held, so that the third question is
        // answered with it. If the gate were opened first, the step could read on and might even
        // finish.
        kmBeginStopFileLine();
        m_Gate->open.release();
        QVERIFY(kmStopFileLine());
        // Not asked again after the stop's answer: the rest was not read.
        QCOMPARE(m_Gate->calls.load(), 3);
        QCOMPARE(kmFileLinePendingCount(), 0);
        // Delivers what the ended step may have posted to this thread, so the next check would see
        // bytes sent to the client because of it.
        QCoreApplication::processEvents();
        QCOMPARE(download.receivedCount(), qint64(0));
        if (kind == QLatin1String("older")) {
            QVERIFY(offlineFolderEntries(versionID).isEmpty());
            QVERIFY(!version(versionID).getFlags().testFlag(CDBVersionFlag::OfflineArchived));
        } else {
            // A digest made from only part of the file would be wrong for the whole, so none may
            // be remembered.
            QVERIFY(rememberedStepDigest().isEmpty());
        }
        download.abort();

        kmSetFileLineProgressHookForTesting(nullptr);
        const CRawHttpReply again = get(url);
        QCOMPARE(again.status, 200);
        QVERIFY(again.body == expected);
    }

    void stalledClientIsAborted()
    {
        // The file is large so that it does not fit into the socket buffers; a small one could be
        // sent completely although the client never reads.
        QVERIFY(m_Tree->file(QStringLiteral("/stall.bin"), filesdownloadPattern(9 * 1024 * 1024)) != 0);
        CLogCapture log;
        CRawHttpClient client;
        QVERIFY(client.connectTcp(port(), 4096));
        client.setReading(false);
        client.send("GET " + target(QStringLiteral("/stall.bin")) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    + sessionHeader() + "\r\n");
        // Time moves on only in the fake clock: once the backlog stops
        // changing, the next pass finds it unchanged for too long.
        QVERIFY(QTest::qWaitFor([&] {
            // Each poll moves the clock by 11 s, just past the limit of 10 s. One step would not
            // do, since the backlog may still be changing when it is made.
            m_Clock->advance(11 * 1000);
            return log.contains(QStringLiteral(
                "Waited for > 10s for client to read from socket, ending response. Bytes waiting for read:"));
        }, CRawHttpClient::kWaitMs));
        // Ending the stalled response is then reported in the same way as a connection that the
        // client has dropped.
        QVERIFY(QTest::qWaitFor([&] {
            return log.contains(QStringLiteral(
                "Connection interrupted while the requested file was being written to the http response!"));
        }, CRawHttpClient::kWaitMs));
    }

    void disconnectMidBodyLeavesUnreadAndUnpinned()
    {
        QVERIFY(remoteFile(QStringLiteral("/gone.bin"), "x") != 0);
        const quint32 versionID = m_Tree->versionID(QStringLiteral("/gone.bin"));
        CLogCapture log;
        std::unique_ptr<CRawHttpClient> client(new CRawHttpClient);
        QVERIFY(client->connectTcp(port(), 4096));
        client->send("GET " + target(QStringLiteral("/gone.bin")) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     + sessionHeader() + "\r\n");
        // The copy is stored only after the pin is seen, so the download really goes through the
        // wait before its body starts.
        QVERIFY(QTest::qWaitFor([&] { return pinned(versionID); }, CRawHttpClient::kWaitMs));
        QVERIFY(OfflineArchiveTestUtil::storeOffline(versionID, QStringLiteral("gone.bin"), filesdownloadPattern(9 * 1024 * 1024), true));
        // The body is under way; the client goes.
        QVERIFY(client->waitForReceived(100));
        QVERIFY(client->receivedCount() < 9 * 1024 * 1024);
        client->abort();
        client.reset();
        QVERIFY(QTest::qWaitFor([&] {
            return log.contains(QStringLiteral(
                "Connection interrupted while the requested file was being written to the http response!"));
        }, CRawHttpClient::kWaitMs));
        // The pin has to go on this path too, although the download never completed.
        QVERIFY(QTest::qWaitFor([&] { return !pinned(versionID); }, CRawHttpClient::kWaitMs));
        // A body that was cut short does not count as read, so the open time stays 0.
        QCOMPARE(version(versionID).getOpenTimeDouble(), 0.0);
    }
};

// The test class is declared in this source file and not in a header, so the moc output has to be
// included below; without it the class would lack its meta-object and the test slots could not be
// found.
KM_TEST_MAIN(TestFilesDownload)
#include "tst_filesdownload.moc"

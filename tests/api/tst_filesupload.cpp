/*
 * Uploads files with raw HTTP PUT requests to the running API and checks the reply, the files and
 * versions in the database and what is left in the import folder. A request queues an import event
 * in the Space's queue, and the reply is held back until that event was applied or a time limit
 * passed. Nothing applies events by itself here: put() or the test takes them from the queue with
 * drain(), which lets a test delay, disturb or leave out that step. Limits and faults set by a
 * test are static and are reset in cleanup().
 */
#include <functional>
#include <memory>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLocale>
#include <QTemporaryDir>
#include <QtTest>

#include "api/FilesApi.h"
#include "api/GuiEventWaiter.h"
#include "api/HttpApi.h"
#include "core/GuiItemCache.h"
#include "core/Space.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SuperPIN.h"
#include "db/DBFlags.h"
#include "db/DBVersion.h"
#include "events/Event.h"
#include "kernel/Kernel.h"
#include "core/SwitchBoard.h"
#include "misc/DateTimeHelper.h"
#include "misc/Path.h"
#include "support/ApiStepRunner.h"
#include "support/ApiTestClient.h"
#include "support/LogCapture.h"
#include "support/OfflineArchiveTestUtil.h"
#include "support/RawHttpClient.h"
#include "support/SynchronizerTestUtil.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"
#include "sync/ArchiveManager.h"
#include "sync/GuiEventManager.h"
#include "sync/Synchronizer.h"

namespace {

// 2031-03-10 12:00 UTC
constexpr qint64 kFilesuploadNow = 1930996800000LL;

// The user agents are input for iosPhotoNames(). An upload from the two mobile ones can be stored
// under another name, one from the desktop browser keeps its name.
const QByteArray kFilesuploadIPad
    = "Mozilla/5.0 (iPad; CPU OS 16_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148";
const QByteArray kFilesuploadIPhone
    = "Mozilla/5.0 (iPhone; CPU iPhone OS 16_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko)";
// Contains AppleWebKit and Mobile-like browser wording such as "KHTML, like Gecko" too, so a test
// for those parts alone would not tell it from the mobile agents.
const QByteArray kFilesuploadDesktop
    = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";

// Stands in for the write check of the upload: the answer true makes the write count as failed. It
// is a plain function because its address is handed over as the hook.
bool filesuploadFailWrite()
{
    return true;
}

} // namespace

// Tests talk to the server as a client would, over a socket, and play the part of the synchronizer
// in the same function. Waiting for a reply therefore has to be interleaved with running the event
// loop and emptying the queue.
class TestFilesUpload : public QObject, public CSynchronizerTestBase
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;
    // Created anew in init() and used for its session cookie, which the raw requests send along.
    // It is released in cleanup() before the synchronizer setup is taken down.
    std::unique_ptr<CApiTestClient> m_Client;

    using Apply = std::function<bool(CEvent &)>;

    quint16 port() const { return CHttpApi::instance()->serverPort(); }

    // A space of 0 stands for the fixture's Space. Slashes are excluded from the encoding because
    // they separate folders, and the query is added as it is, so it has to bring its own question
    // mark. For Space 12, "/a b.txt" and "?sync" the result is /files/12/a%20b.txt?sync.
    QByteArray target(const QString &path, quint32 space = 0, const QByteArray &query = QByteArray()) const
    {
        return "/files/" + QByteArray::number(space ? space : spaceID()) + QUrl::toPercentEncoding(path, "/")
            + query;
    }

    // Events of the Space's GUI queue handed out so far and applied.
    int drain(const QSharedPointer<CSpace> &space, const Apply &apply)
    {
        int handled = 0;
        QSharedPointer<CGuiEventManager> queue = space->getGuiEventManager();
        // The end of the queue is reported as an event of its own type, not as an empty result.
        // Each event taken out is completed before the next one is fetched, so none is left half
        // handled.
        for (CEvent ev = queue->getNext(); ev.getEventType() != CEventType::ET_EndOfStream; ev = queue->getNext()) {
            // An empty Apply completes the events as failed. cleanup() uses this to clear the
            // queue without changing the database.
            const bool result = apply ? apply(ev) : false;
            queue->complete(ev, result);
            ++handled;
        }
        return handled;
    }

    bool applyBySynchronizer(CEvent &ev) { return m_Synchronizer->process(ev); }

    // Sends the PUT, waits for its event (unless `events` is 0), has the
    // synchronizer apply it and reads the reply.
    CRawHttpReply put(const QByteArray &url, const QByteArray &body, const QByteArray &extra = QByteArray(),
                      int events = 1, Apply apply = Apply())
    {
        // Set here and not as the default argument, since the lambda needs this.
        if (!apply)
            apply = [this](CEvent &ev) { return applyBySynchronizer(ev); };
        CRawHttpClient client;
        CRawHttpReply reply;
        if (!client.connectTcp(port()))
            return reply;
        // The caller's extra headers are inserted before the blank line that ends the header, so
        // each of them has to end with its own line break. The length is taken from the body,
        // which tells the server where the upload ends.
        client.send("PUT " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + m_Client->cookie()
                    + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n" + extra + "\r\n" + body);
        int handled = 0;
        QElapsedTimer timer;
        timer.start();
        // Ends early when a reply arrives or the connection closes, so a refused upload does not
        // use up the whole waiting time. Each round runs the event loop for up to 20 ms and then
        // empties the queue. With events 0 the loop is skipped and whatever the request queues
        // stays there for the test.
        while (handled < events && timer.elapsed() < CRawHttpClient::kWaitMs && !client.isClosed()
               && client.receivedCount() == 0) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            handled += drain(m_Space, apply);
        }
        // The test is not stopped here. It goes on with an unfilled reply and fails at its own
        // check of status or error.
        if (!client.readReply(&reply))
            qWarning("no reply");
        return reply;
    }

    static QVariantMap json(const CRawHttpReply &reply)
    {
        bool ok = false;
        // The parse result is not looked at; content that is not an object becomes an empty map
        // through toMap(), and the comparisons in the tests then fail.
        return QtJson::parse(reply.body, ok).toMap();
    }
    static QString errorOf(const CRawHttpReply &reply) { return CApiStepRunner::errorOf(json(reply)); }

    QStringList importFolderFiles() const
    {
        const CPath folder = CArchiveManager::instance()->getLocalImportDataFolder(false);
        // Hidden files are included, so a temporary file whose name begins with a dot is noticed
        // too. Subfolders are not listed.
        return QDir(folder.absolutePathAndName()).entryList(QDir::Files | QDir::Hidden);
    }

    QList<CDBFile> visibleAt(const QString &path) const
    {
        const CPath p(path);
        // Folder and name are looked up separately, and entries in the trash are left out. That
        // lets tests count what a user would find at the path.
        return CDBFile::getEntries(spaceID(), p.dbPath(), p.dbName(), CDBFileFlag::VisibleEntriesNotTrashed);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        // Comes before the start of the API and uses the same home, so the areas exist when the
        // first upload arrives.
        QVERIFY(OfflineArchiveTestUtil::initEncryptedAreas(m_Home.path()));
        QVERIFY(CApiStepRunner::startApi(m_Home.path()));
    }

    void init()
    {
        setUpSynchronizer(kFilesuploadNow, QStringLiteral("Docs"), WithPeer | RecordTransfers);
        m_Client.reset(new CApiTestClient);
        // Without a session the cookie sent by put() would be of no use, and the tests would fail
        // for a reason unrelated to uploads.
        QVERIFY(m_Client->hasSession());
        CGuiItemCache::instance()->squeeze(0);
    }

    void cleanup()
    {
        // These settings belong to the classes and not to a test object. They are undone here
        // because QtTest calls cleanup() even when a test stopped at a failed check.
        CFilesApi::setTempFileWriteFaultForTesting(nullptr);
        CFilesApi::setSyncWaitTimeoutForTesting(0);
        CGuiEventWaiter::setDefaultTimeoutForTesting(0);
        // An import that is still queued owns its file in the import folder. Completing it as
        // failed lets that file go before the folder is checked below, and it has to happen while
        // the fixture's Space still exists.
        drain(m_Space, Apply());
        m_Client.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Checked for each test, whatever its outcome was meant to be: successful, refused and
        // timed-out uploads must not leave a file behind. The posted calls and deletions above
        // have to be done first, as they may be what releases a file.
        QCOMPARE(importFolderFiles(), QStringList());
        tearDownSynchronizer();
        CGuiItemCache::instance()->squeeze(0);
    }

    void newFile()
    {
        const CRawHttpReply reply = put(target(QStringLiteral("/fresh.txt")), "fresh content");
        QCOMPARE(reply.status, 200);
        const QVariantMap map = json(reply);
        QCOMPARE(map.value(QStringLiteral("result")), QVariant(true));
        const QList<CDBFile> files = visibleAt(QStringLiteral("/fresh.txt"));
        QCOMPARE(files.size(), 1);
        const QList<CDBVersion> versions = CDBVersion::getEntriesDesc(files.first().getID(), CDBVersionFlag::AllVersions);
        QCOMPARE(versions.size(), 1);
        // The version is found through the file and compared with the reply, so the ID in the
        // reply has to belong to the upload just made.
        QCOMPARE(map.value(QStringLiteral("newVersionId")).toUInt(), versions.first().getID());
        const QVariantMap file = map.value(QStringLiteral("file")).toMap();
        QCOMPARE(file.value(QStringLiteral("id")).toUInt(), files.first().getID());
        QCOMPARE(file.value(QStringLiteral("name")).toString(), QStringLiteral("fresh.txt"));
        // The whole body was taken in.
        QCOMPARE(versions.first().getSize(), qint64(13));
    }

    void bodyAboveTheDefaultLimitIsStreamed()
    {
        // That is 3145745 bytes. The extra 17 keep the end off a round block size: read in pieces
        // of 1 KiB, the last piece would have just 17 bytes.
        QByteArray body(3 * 1024 * 1024 + 17, '\0');
        for (int i = 0; i < body.size(); ++i)
            body[i] = char(i % 251);
        const CRawHttpReply reply = put(target(QStringLiteral("/large.bin")), body);
        QCOMPARE(reply.status, 200);
        const QList<CDBFile> files = visibleAt(QStringLiteral("/large.bin"));
        QCOMPARE(files.size(), 1);
        const CDBVersion version = CDBVersion::getEntryByID(json(reply).value(QStringLiteral("newVersionId")).toUInt());
        QCOMPARE(version.getFileID(), files.first().getID());
        // A piece that was dropped or counted twice while streaming would change the stored size.
        QCOMPARE(version.getSize(), qint64(body.size()));
    }

    void newVersionOfExistingFile()
    {
        const quint32 id = m_Tree->file(QStringLiteral("/doc.txt"), "old");
        QVERIFY(id != 0);
        const quint32 before = m_Tree->versionID(QStringLiteral("/doc.txt"));
        const CRawHttpReply reply = put(target(QStringLiteral("/doc.txt")), "new content");
        QCOMPARE(reply.status, 200);
        const QVariantMap map = json(reply);
        const uint newVersion = map.value(QStringLiteral("newVersionId")).toUInt();
        // Version IDs grow, so a larger ID means that a version was added and the old one was not
        // given back.
        QVERIFY(newVersion > before);
        QCOMPARE(CDBVersion::getEntryByID(newVersion).getFileID(), id);
        QCOMPARE(map.value(QStringLiteral("file")).toMap().value(QStringLiteral("id")).toUInt(), id);
        // The upload must attach to the existing file. A second entry with the same name would
        // show up here as 2.
        QCOMPARE(visibleAt(QStringLiteral("/doc.txt")).size(), 1);
    }

    void onlyTrashedFileMakesANewFile()
    {
        CSpaceTreeOptions trashed;
        trashed.extraFlags = CDBFileFlag::Trashed;
        trashed.inFS = false;
        const quint32 old = m_Tree->file(QStringLiteral("/bin.txt"), "trashed", trashed);
        QVERIFY(old != 0);
        const CRawHttpReply reply = put(target(QStringLiteral("/bin.txt")), "again");
        QCOMPARE(reply.status, 200);
        const QList<CDBFile> files = visibleAt(QStringLiteral("/bin.txt"));
        QCOMPARE(files.size(), 1);
        // The file in the trash has the same path but must not be continued: the upload gets a
        // file record with an ID of its own, and the old one stays in the trash.
        QVERIFY(files.first().getID() != old);
        QCOMPARE(json(reply).value(QStringLiteral("file")).toMap().value(QStringLiteral("id")).toUInt(),
                 files.first().getID());
    }

    void iosPhotoNames_data()
    {
        QTest::addColumn<QByteArray>("agent");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("renamed");
        // The name has to match exactly. "Image.JPG" differs only in case and "photo.jpg" only in
        // the first part, and both keep their names even on an iPad.
        QTest::newRow("iPad jpg") << kFilesuploadIPad << "image.jpg" << true;
        QTest::newRow("iPhone png") << kFilesuploadIPhone << "image.png" << true;
        QTest::newRow("iPad jpeg") << kFilesuploadIPad << "image.jpeg" << true;
        QTest::newRow("iPad other case") << kFilesuploadIPad << "Image.JPG" << false;
        QTest::newRow("iPad other name") << kFilesuploadIPad << "photo.jpg" << false;
        QTest::newRow("desktop jpg") << kFilesuploadDesktop << "image.jpg" << false;
    }

    void iosPhotoNames()
    {
        QFETCH(QByteArray, agent);
        QFETCH(QString, name);
        QFETCH(bool, renamed);
        const CRawHttpReply reply = put(target(QStringLiteral("/") + name), "jpeg", "User-Agent: " + agent + "\r\n");
        QCOMPARE(reply.status, 200);
        const QString stored = json(reply).value(QStringLiteral("file")).toMap().value(QStringLiteral("name")).toString();
        if (!renamed) {
            QCOMPARE(stored, name);
            return;
        }
        // The expected name is built with the same format helper and from the fixture's clock, so
        // it holds for the locale of the machine running the test.
        const QString format = CDateTimeHelper::getDateTimeFormatString(QLocale::ShortFormat, false, false);
        QString when = QLocale::system().toString(m_Clock->now().toLocalTime(), format);
        // A short date can contain slashes, which would split the name into folders. If the format
        // gave 3/5/31, image.jpg would be stored as "image 3-5-31.jpg".
        when.replace(QLatin1Char('/'), QLatin1Char('-'));
        // Takes what follows the last dot, so "image.jpeg" keeps its ending jpeg and is not turned
        // into jpg.
        const QString suffix = name.section(QLatin1Char('.'), -1);
        QCOMPARE(stored, QStringLiteral("image ") + when + QStringLiteral(".") + suffix);
        QVERIFY(!stored.contains(QLatin1Char('/')));
        QCOMPARE(visibleAt(QStringLiteral("/") + name).size(), 0);
    }

    void writeFailureLeavesNoFile()
    {
        CFilesApi::setTempFileWriteFaultForTesting(&filesuploadFailWrite);
        // The failed write comes before anything is queued, so there is no event to wait for.
        const CRawHttpReply reply = put(target(QStringLiteral("/broken.txt")), "never stored", QByteArray(), 0);
        QCOMPARE(errorOf(reply), QStringLiteral("1 Unable to write file"));
        QCOMPARE(reply.status, 500);
        QCOMPARE(importFolderFiles(), QStringList());
        QCOMPARE(visibleAt(QStringLiteral("/broken.txt")).size(), 0);
    }

    void refusedImportLeavesNoFile()
    {
        // A folder stands at the path: the import refuses to make it a version.
        QVERIFY(m_Tree->folder(QStringLiteral("/folder")) != 0);
        const CRawHttpReply reply = put(target(QStringLiteral("/folder")), "content", QByteArray(), 0);
        QCOMPARE(errorOf(reply), QStringLiteral("1 Failed to queue events"));
        // The refusal comes from queuing the import, so a file taken in for it has to be removed
        // on this path too.
        QCOMPARE(importFolderFiles(), QStringList());
    }

    void groupThatNeverFinishes()
    {
        // Short, so that the waiter gives up after 50 ms and the test does not have to sit through
        // the normal limit.
        CGuiEventWaiter::setDefaultTimeoutForTesting(50);
        // Nobody applies the event in time.
        const CRawHttpReply reply = put(target(QStringLiteral("/slow.txt")), "slow", QByteArray(), 0);
        QCOMPARE(reply.status, 503);
        QCOMPARE(json(reply).value(QStringLiteral("error")).toInt(), 60);
        // The queued import still owns its file; it goes with the import.
        QCOMPARE(drain(m_Space, [this](CEvent &ev) { return applyBySynchronizer(ev); }), 1);
        // The removal may need the event loop, so the folder is polled and not checked once.
        QVERIFY(QTest::qWaitFor([this] { return importFolderFiles().isEmpty(); }, CRawHttpClient::kWaitMs));
    }

    void olderVersionChangeDoesNotAnswer()
    {
        const quint32 id = m_Tree->file(QStringLiteral("/mark.txt"), "old");
        QVERIFY(id != 0);
        const quint32 before = m_Tree->versionID(QStringLiteral("/mark.txt"));
        // Were that change taken as the upload's version, the reply would
        // name the old version.
        const CRawHttpReply reply = put(target(QStringLiteral("/mark.txt")), "newer", QByteArray(), 1,
            [this, before](CEvent &ev) {
                // The old version changes (read, say) before the import is applied.
                emit CSwitchBoard::instance()->versionEntryChanged(CDBVersion::getEntryByID(before));
                // Delivers queued calls at once, and the rounds after it give the request every
                // chance to answer too early. Only then is the real import applied.
                QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
                for (int i = 0; i < 10; ++i)
                    QCoreApplication::processEvents();
                return applyBySynchronizer(ev);
            });
        QCOMPARE(reply.status, 200);
        const uint newVersion = json(reply).value(QStringLiteral("newVersionId")).toUInt();
        QVERIFY(newVersion > before);
    }

    void syncWaitsUntilCurrent()
    {
        const quint32 id = m_Tree->file(QStringLiteral("/s.txt"), "old");
        QVERIFY(id != 0);
        const quint32 before = m_Tree->versionID(QStringLiteral("/s.txt"));
        // Does not use put(), because that would wait for the reply, and this test has to show
        // first that none comes.
        CRawHttpClient client;
        QVERIFY(client.connectTcp(port()));
        const QByteArray body = "synced";
        client.send("PUT " + target(QStringLiteral("/s.txt"), 0, "?sync") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: "
                    + m_Client->cookie() + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        int handled = 0;
        QVERIFY(QTest::qWaitFor([&] {
            handled += drain(m_Space, [this, before](CEvent &ev) {
                const bool ok = applyBySynchronizer(ev);
                // Not current yet: the old version stays current for now.
                SynchronizerTestUtil::setColumn(QStringLiteral("tbl_file"), SynchronizerTestUtil::version(before).getFileID(),
                    QStringLiteral("CurrentVersionID"), before);
                return ok;
            });
            return handled > 0;
        }, CRawHttpClient::kWaitMs));
        // Up to 20 rounds of 10 ms, about 200 ms, in which a reply sent too early would arrive.
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCOMPARE(client.receivedCount(), qint64(0));
        // The new version becomes current.
        const QList<CDBVersion> versions = CDBVersion::getEntriesDesc(id, CDBVersionFlag::AllVersions);
        QVERIFY(!versions.isEmpty());
        // The list is in descending order, so the first entry is the version made by the upload.
        const quint32 created = versions.first().getID();
        QVERIFY(created > before);
        QVERIFY(SynchronizerTestUtil::setColumn(QStringLiteral("tbl_file"), id, QStringLiteral("CurrentVersionID"), created));
        // The column was written straight to the database, so the signal is sent by hand. The
        // record is read after the write and therefore already names the new version.
        emit CSwitchBoard::instance()->fileEntryChanged(SynchronizerTestUtil::file(id));
        CRawHttpReply reply;
        QVERIFY(client.readReply(&reply));
        QCOMPARE(reply.status, 200);
        QCOMPARE(json(reply).value(QStringLiteral("newVersionId")).toUInt(), created);
    }

    void syncWaitIsBounded()
    {
        // Limits only the wait for the version to become current. The wait for the event keeps its
        // own limit, and the event is applied here without delay.
        CFilesApi::setSyncWaitTimeoutForTesting(50);
        const quint32 id = m_Tree->file(QStringLiteral("/t.txt"), "old");
        const quint32 before = m_Tree->versionID(QStringLiteral("/t.txt"));
        const CRawHttpReply reply = put(target(QStringLiteral("/t.txt"), 0, "?sync=1"), "x", QByteArray(), 1,
            [this, id, before](CEvent &ev) {
                const bool ok = applyBySynchronizer(ev);
                // The new version never becomes current in this test, so the request can end only
                // through the time limit.
                SynchronizerTestUtil::setColumn(QStringLiteral("tbl_file"), id, QStringLiteral("CurrentVersionID"), before);
                return ok;
            });
        QCOMPARE(reply.status, 503);
        QCOMPARE(json(reply).value(QStringLiteral("error")).toInt(), 60);
    }

    void refusedBeforeTheBody_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("error");
        // An error ending in a space is compared by its beginning only, which leaves the message
        // open. The last row gives the full text.
        QTest::newRow("trash") << "trash" << QStringLiteral("21 ");
        QTest::newRow("no rights") << "rights" << QStringLiteral("30 ");
        QTest::newRow("inactive") << "phase" << QStringLiteral("21 Space needs to be active");
    }

    void refusedBeforeTheBody()
    {
        QFETCH(QString, kind);
        QFETCH(QString, error);
        QByteArray url;
        if (kind == QLatin1String("trash")) {
            url = "/files/trash/" + QByteArray::number(spaceID()) + "/x.txt";
        } else {
            CSpaceFixture::SpaceOptions options;
            options.name = QStringLiteral("Limited");
            if (kind == QLatin1String("rights")) {
                // Being the owner would give rights regardless of the mask, so both have to be set
                // for the refusal.
                options.localOwner = false;
                options.localRights = 0;
            } else {
                options.phase = CSpace::P_ARCHIVED;
            }
            QSharedPointer<CSpace> limited = m_Fixture->addSpace(options);
            QVERIFY(limited);
            url = "/files/" + QByteArray::number(limited->getSpaceID()) + "/x.txt";
        }
        CRawHttpClient client;
        QVERIFY(client.connectTcp(port()));
        // A large body is declared and never sent: the reply must not wait for it.
        client.send("PUT " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + m_Client->cookie()
                    + "\r\nContent-Length: 50000000\r\n\r\n");
        CRawHttpReply reply;
        QVERIFY(client.readReply(&reply));
        const QString got = errorOf(reply);
        if (error.endsWith(QLatin1Char(' ')))
            QVERIFY2(got.startsWith(error), qPrintable(got));
        else
            QCOMPARE(got, error);
        QCOMPARE(reply.status, 400);
        // The request was turned down before its body, so not even an empty file may have been
        // created for it.
        QCOMPARE(importFolderFiles(), QStringList());
    }
};

// The include after it supplies the generated code for Q_OBJECT and has to follow the class
// definition.
KM_TEST_MAIN(TestFilesUpload)
#include "tst_filesupload.moc"

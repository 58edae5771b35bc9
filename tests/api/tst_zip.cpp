/*
 * Drives the zip download of the HTTP API with raw requests: POST starts a job for a folder, GET
 * zipProgress follows it, GET zip fetches the archive and DELETE cancels it. init() builds a Space
 * with a file tree and a client session for each test, and cleanup() takes them down in reverse
 * after ending the job. Jobs run on threads of their own, so the helpers poll with deadlines
 * instead of assuming that a step is complete. Entries with local content let a job finish;
 * entries without it keep a job waiting, which the tests on replacing, ending and refusing jobs
 * use.
 */
#include <memory>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QtTest>

#include "api/HttpApi.h"
#include "api/WebSessions.h"
#include "api/ZipApi.h"
#include "core/GuiItemCache.h"
#include "core/Space.h"
#include "cryptography/EncryptedFile.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SuperPIN.h"
#include "db/DBFlags.h"
#include "db/DBVersion.h"
#include "kernel/Kernel.h"
#include "core/SwitchBoard.h"
#include "misc/Path.h"
#include "support/ApiHttpTestUtil.h"
#include "support/ApiStepRunner.h"
#include "support/ApiTestClient.h"
#include "support/LoginTestUtil.h"
#include "support/OfflineArchiveTestUtil.h"
#include "support/RawHttpClient.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"
#include "sync/DirZipJob.h"
#include "sync/ArchiveManager.h"
#include "sync/OfflineArchiveManager.h"

class TestZip : public QObject
{
    Q_OBJECT

private:
    // One home for the whole run. unzipCheck() also writes its download there, replacing the
    // previous one.
    QTemporaryDir m_Home;
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    std::unique_ptr<CSpaceTreeBuilder> m_Tree;
    std::unique_ptr<CApiTestClient> m_Client;

    quint16 port() const { return CHttpApi::instance()->serverPort(); }
    quint32 spaceID() const { return m_Space->getSpaceID(); }

    // Sends one request, with a target such as /zip/7/Docs for Space 7. A space of 0 stands for
    // the test's own Space. The slashes of the path stay as they are, other reserved characters
    // are percent-encoded.
    CRawHttpReply request(const QByteArray &method, const QByteArray &action, const QString &path,
                          const QByteArray &auth = QByteArray(), quint32 space = 0)
    {
        const QByteArray target = "/" + action + "/" + QByteArray::number(space ? space : spaceID())
            + QUrl::toPercentEncoding(path, "/");
        CRawHttpReply reply;
        // A given auth replaces the session cookie altogether, so the request then carries no
        // session. It must be a complete header line with its line end.
        const QByteArray headers = auth.isEmpty() ? "Cookie: " + m_Client->cookie() + "\r\n" : auth;
        // A missing reply is logged and the untouched reply object returned, so the caller's own
        // checks have to notice it.
        if (!ApiHttpTestUtil::request(port(), method, target, headers, &reply))
            qWarning("no reply");
        return reply;
    }

    // A body that is no JSON object ends up as an empty map, and the lookups of the callers then
    // give their default values.
    static QVariantMap json(const CRawHttpReply &reply)
    {
        bool ok = false;
        return QtJson::parse(reply.body, ok).toMap();
    }
    static QString errorOf(const CRawHttpReply &reply) { return CApiStepRunner::errorOf(json(reply)); }

    // Makes a file whose content is present on this agent: the tree gets the entry, then the
    // content is stored for the entry's version. Returns 0 if either step fails, which the tests
    // check for. For a file without content they call the tree builder directly.
    quint32 localFile(const QString &path, const QByteArray &content)
    {
        const quint32 id = m_Tree->file(path, content);
        if (id == 0 || !OfflineArchiveTestUtil::storeOffline(m_Tree->versionID(path), CPath(path).name(), content))
            return 0;
        return id;
    }

    // Polls progress until the job is done (or fails).
    QVariantMap waitDone(const QString &path)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < CRawHttpClient::kWaitMs) {
            const CRawHttpReply reply = request("GET", "zipProgress", path);
            const QVariantMap map = json(reply);
            // An error reply ends the polling as well, and its map is returned so that the caller
            // sees the error instead of a timeout. After the deadline the map is empty.
            if (reply.status != 200 || map.value(QStringLiteral("isDone")).toBool())
                return map;
            // Keeps this thread's events flowing between two polls, for at most about 20 ms.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return QVariantMap();
    }

    // The archive once the job has closed it (a reply of another status
    // after the deadline).
    CRawHttpReply archiveOf(const QString &path)
    {
        CRawHttpReply archive;
        // Polled because isDone can be reported before the job has closed its archive, and until
        // then the GET is answered with an error. The last reply stays in the captured variable,
        // whatever its status.
        const bool served = QTest::qWaitFor([&] {
            archive = request("GET", "zip", path);
            return archive.status == 200;
        }, CRawHttpClient::kWaitMs);
        Q_UNUSED(served);
        return archive;
    }

    // The archive's listing by "unzip -Z1" and whether "unzip -t" accepts it.
    static bool unzipCheck(const QByteArray &bytes, const QString &folder, QStringList *names)
    {
        const QString file = folder + QStringLiteral("/download.zip");
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
            return false;
        // Closed before unzip starts, so that buffered bytes are on disk when the other process
        // reads the file.
        out.close();
        QProcess test;
        test.start(QStringLiteral("unzip"), {QStringLiteral("-t"), file});
        // A program that cannot be started also makes waitForFinished() fail, so a machine without
        // unzip gives false and not a pass.
        if (!test.waitForFinished(60000) || test.exitCode() != 0)
            return false;
        QProcess list;
        list.start(QStringLiteral("unzip"), {QStringLiteral("-Z1"), file});
        if (!list.waitForFinished(60000) || list.exitCode() != 0)
            return false;
        *names = QString::fromUtf8(list.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Sorted, so the tests do not depend on the order in which the job writes its entries. On
        // failure the list is left untouched.
        names->sort();
        return true;
    }

    // The archive files in the export folder.
    static QStringList exportedArchives()
    {
        // Other tests compare this list with an exact size, which works because each test leaves
        // the folder empty.
        const CPath folder = CKernel::sArchiveManager()->getLocalExportDataFolder(true);
        return QDir(folder.absolutePathAndName()).entryList(QDir::Files);
    }

    bool pinned(quint32 versionID) const
    {
        return CDBVersion::getEntryByID(versionID).getFlags().testFlag(CDBVersionFlag::TemporaryPinned);
    }

    // Makes the Space one whose pinned versions nothing will fetch.
    void stopFetching(const QString &reason)
    {
        // A failing QVERIFY returns from this helper and not from the test, so callers must ask
        // currentTestFailed() afterwards. This first check makes sure that the change below is
        // what stops the fetching.
        QVERIFY(m_Space->willFetchPinnedVersions());
        // Unlike the two Space switches, which vanish with the test's Space, this one outlives the
        // test. Callers set it back to false on every way out.
        if (reason == QLatin1String("inbox"))
            QVERIFY(LoginTestUtil::setInboxUser(true));
        else if (reason == QLatin1String("disabled"))
            m_Space->setEnabled(false);
        else
            m_Space->setTransferEnabled(false);
        QVERIFY(!m_Space->willFetchPinnedVersions());
    }

    // The rows shared by the two tests on Spaces that fetch nothing; their own _data() functions
    // forward to it.
    static void stopFetching_data()
    {
        QTest::addColumn<QString>("reason");
        QTest::newRow("inbox user") << QStringLiteral("inbox");
        QTest::newRow("Space disabled") << QStringLiteral("disabled");
        QTest::newRow("transfers off") << QStringLiteral("transfers");
    }

    // A job waiting for content that never arrives: it holds its archive open.
    void startWaitingJob()
    {
        QVERIFY(m_Tree->folder(QStringLiteral("/Docs")) != 0);
        CSpaceTreeOptions remote;
        // The entry is known but its content is not on this agent, so the job has to wait for it.
        remote.inFS = false;
        QVERIFY(m_Tree->file(QStringLiteral("/Docs/far.txt"), "x", remote) != 0);
        QCOMPARE(request("POST", "zip", QStringLiteral("/Docs")).status, 200);
        // The POST is answered before the job has reached the file. Waiting for this status
        // ensures that the job is really stuck on the content, so the archive checked below
        // exists.
        QVERIFY(QTest::qWaitFor([&] {
            return json(request("GET", "zipProgress", QStringLiteral("/Docs"))).value(QStringLiteral("status"))
                == QStringLiteral("Preparing far.txt");
        }, CRawHttpClient::kWaitMs));
        QCOMPARE(exportedArchives().size(), 1);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        // The encrypted areas are set up in the home before the API starts on it.
        QVERIFY(OfflineArchiveTestUtil::initEncryptedAreas(m_Home.path()));
        QVERIFY(CApiStepRunner::startApi(m_Home.path()));
    }

    void init()
    {
        // The clock is set first, so that what the fixture creates already gets its time.
        m_Clock.reset(new CFakeClock(1930996800000LL));
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Team"));
        QVERIFY(m_Space);
        // stopFetching() relies on a Space that would fetch pinned versions at the outset.
        m_Space->setEnabled(true);
        m_Tree.reset(new CSpaceTreeBuilder(m_Fixture->db(), spaceID(), m_Space->getSpaceRoot()));
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
        CGuiItemCache::instance()->squeeze(0);
    }

    void cleanup()
    {
        // Comes first, because the hook set by a test refers to local variables of that test,
        // which no longer exist.
        CDirZipJob::setBeforeCloseHookForTesting(nullptr);
        // Ends the session's jobs as a quit would.
        if (m_Client)
            request("DELETE", "zip", QStringLiteral("/Docs"));
        m_Client.reset();
        // Queued calls are delivered before deferred deletions, since such a call may itself
        // request a deletion. Both are forced here while the Space and its database still exist.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // From here on the reverse order of init(): the tree builder works on the fixture's
        // database, and the Space pointer is released before the fixture goes.
        m_Tree.reset();
        m_Space.clear();
        m_Fixture.reset();
        m_Clock.reset();
        CGuiItemCache::instance()->squeeze(0);
    }

    void recursiveDownloadPassesUnzip()
    {
        QVERIFY(m_Tree->folder(QStringLiteral("/Docs")) != 0);
        QVERIFY(localFile(QStringLiteral("/Docs/a.txt"), "alpha") != 0);
        QVERIFY(localFile(QStringLiteral("/Docs/sub/b.txt"), "beta") != 0);
        QVERIFY(m_Tree->folder(QStringLiteral("/Docs/empty")) != 0);
        const CRawHttpReply started = request("POST", "zipRecursive", QStringLiteral("/Docs"));
        QCOMPARE(started.status, 200);
        // Folders count as well: a.txt, sub, sub/b.txt and empty make 4, while the zipped folder
        // itself is not counted.
        QCOMPARE(json(started).value(QStringLiteral("totalFiles")).toInt(), 4);
        const QVariantMap done = waitDone(QStringLiteral("/Docs"));
        QCOMPARE(done.value(QStringLiteral("isDone")), QVariant(true));
        QCOMPARE(done.value(QStringLiteral("filesZipped")).toInt(), 4);
        const CRawHttpReply archive = archiveOf(QStringLiteral("/Docs"));
        QCOMPARE(archive.status, 200);
        QCOMPARE(archive.headers.value("content-disposition"), QByteArray("attachment; filename*=UTF-8''Docs.zip"));
        // Members' files: never kept in a browser's cache.
        QVERIFY(archive.headers.value("cache-control").split(',').contains(" no-store"));
        // A modification date would invite a browser to ask again for a cached copy.
        QVERIFY(!archive.headers.contains("last-modified"));
        QStringList names;
        QVERIFY(unzipCheck(archive.body, m_Home.path(), &names));
        // Folder entries end with a slash. The list has the same four entries as the count above,
        // each beginning with the name of the zipped folder.
        QCOMPARE(names, (QStringList{QStringLiteral("Docs/a.txt"), QStringLiteral("Docs/empty/"),
                                     QStringLiteral("Docs/sub/"), QStringLiteral("Docs/sub/b.txt")}));
        // Local encryption is on: what lies in the export folder is no plain
        // zip, only what is served is.
        QVERIFY(archive.body.startsWith(QByteArray("PK\x03\x04", 4)));
        const QStringList stored = exportedArchives();
        QCOMPARE(stored.size(), 1);
        // Opened with plain QFile, so the bytes are read as they lie on disk, past the decryption
        // that serving applies.
        QFile raw(CKernel::sArchiveManager()->getLocalExportDataFolder(false).absolutePathAndName(true)
                  + stored.first());
        QVERIFY(raw.open(QIODevice::ReadOnly));
        QVERIFY(!raw.read(4).startsWith("PK"));
        raw.close();
        // Cancelling the finished job removes its archive.
        QCOMPARE(request("DELETE", "zip", QStringLiteral("/Docs")).status, 200);
        // Runs the deletions that the request left pending, so the folder can be compared at once
        // without a wait.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(exportedArchives(), QStringList());
    }

    void secondPostReplacesTheJob()
    {
        QVERIFY(m_Tree->folder(QStringLiteral("/Docs")) != 0);
        // The first job waits for this content, which never comes.
        CSpaceTreeOptions remote;
        remote.inFS = false;
        QVERIFY(m_Tree->file(QStringLiteral("/Docs/wait.txt"), "x", remote) != 0);
        const CRawHttpReply first = request("POST", "zip", QStringLiteral("/Docs"));
        QCOMPARE(first.status, 200);
        // Added after the first POST, whose job has therefore counted wait.txt alone. The second
        // count is 2, for wait.txt and ready.txt, which shows that the folder was read again.
        QVERIFY(localFile(QStringLiteral("/Docs/ready.txt"), "ready") != 0);
        const CRawHttpReply second = request("POST", "zip", QStringLiteral("/Docs"));
        QCOMPARE(second.status, 200);
        // The new job sees the new file.
        QCOMPARE(json(second).value(QStringLiteral("totalFiles")).toInt(), 2);
    }

    void deleteWithoutJob()
    {
        QVERIFY(m_Tree->folder(QStringLiteral("/Docs")) != 0);
        const CRawHttpReply reply = request("DELETE", "zip", QStringLiteral("/Docs"));
        QCOMPARE(reply.status, 200);
        // Cancelling what does not exist is a success, so a caller may send DELETE without asking
        // first. cleanup() does just that.
        QCOMPARE(json(reply), (QVariantMap{{QStringLiteral("result"), true}}));
    }

    void getWithoutJob()
    {
        QVERIFY(m_Tree->folder(QStringLiteral("/Docs")) != 0);
        CRawHttpReply reply = request("GET", "zip", QStringLiteral("/Docs"));
        // errorOf() gives the error number followed by its message. Both GET actions answer alike
        // when the folder exists but has no job.
        QCOMPARE(errorOf(reply), QStringLiteral("44 No archive found for path /Docs"));
        reply = request("GET", "zipProgress", QStringLiteral("/Docs"));
        QCOMPARE(errorOf(reply), QStringLiteral("44 No archive found for path /Docs"));
    }

    void spaceRootEntriesBeginWithTheSpaceName()
    {
        QVERIFY(localFile(QStringLiteral("/top.txt"), "top") != 0);
        QCOMPARE(request("POST", "zipRecursive", QStringLiteral("/")).status, 200);
        QCOMPARE(waitDone(QStringLiteral("/")).value(QStringLiteral("isDone")), QVariant(true));
        const CRawHttpReply archive = archiveOf(QStringLiteral("/"));
        QCOMPARE(archive.status, 200);
        QCOMPARE(archive.headers.value("content-disposition"), QByteArray("attachment; filename*=UTF-8''Team.zip"));
        QStringList names;
        QVERIFY(unzipCheck(archive.body, m_Home.path(), &names));
        // The root has no folder name of its own, so the Space's name stands in for it, in the
        // entries as well as in the download's file name.
        QCOMPARE(names, QStringList{QStringLiteral("Team/top.txt")});
        // cleanup() cancels the job of /Docs, so the one on the root has to be ended here.
        request("DELETE", "zip", QStringLiteral("/"));
    }

    void nothingToZipIsError1()
    {
        // Creates /Docs with one subfolder and no files. The plain zip action does not descend and
        // does not count the subfolder, which leaves nothing to do.
        QVERIFY(m_Tree->folder(QStringLiteral("/Docs/only")) != 0);
        const CRawHttpReply reply = request("POST", "zip", QStringLiteral("/Docs"));
        QCOMPARE(errorOf(reply), QStringLiteral("1 Nothing to zip"));
        QCOMPARE(reply.status, 500);
    }

    void emptyFoldersOnly()
    {
        QVERIFY(m_Tree->folder(QStringLiteral("/Docs/e1/e2")) != 0);
        // The recursive action takes folders as entries, so the same kind of tree that is an error
        // for the plain one gives a valid archive here.
        QCOMPARE(request("POST", "zipRecursive", QStringLiteral("/Docs")).status, 200);
        QCOMPARE(waitDone(QStringLiteral("/Docs")).value(QStringLiteral("isDone")), QVariant(true));
        const CRawHttpReply archive = archiveOf(QStringLiteral("/Docs"));
        QCOMPARE(archive.status, 200);
        QStringList names;
        QVERIFY(unzipCheck(archive.body, m_Home.path(), &names));
        QCOMPARE(names, (QStringList{QStringLiteral("Docs/e1/"), QStringLiteral("Docs/e1/e2/")}));
    }

    void missingContentShowsPreparing()
    {
        startWaitingJob();
        // A failed check inside the helper ends the helper alone, so the test has to stop itself.
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(errorOf(request("GET", "zip", QStringLiteral("/Docs"))),
                 QStringLiteral("44 Archive isn't finished yet"));
        // Supplies the content the job is waiting for. The job must notice it without a new
        // request and go on to the end.
        QVERIFY(OfflineArchiveTestUtil::storeOffline(m_Tree->versionID(QStringLiteral("/Docs/far.txt")), QStringLiteral("far.txt"), "far", true));
        QCOMPARE(waitDone(QStringLiteral("/Docs")).value(QStringLiteral("status")).toString(),
                 QStringLiteral("1 / 1 files zipped"));
    }

    // Where nothing will fetch a content that is not local, the job is
    // refused at once with the download's answer, instead of waiting for
    // good: it pins nothing and keeps no archive.
    void nothingWillFetchIsRefusedAtOnce_data() { stopFetching_data(); }

    void nothingWillFetchIsRefusedAtOnce()
    {
        QFETCH(QString, reason);
        QVERIFY(m_Tree->folder(QStringLiteral("/Docs")) != 0);
        // A local file next to the remote one: a single content that cannot be had must refuse the
        // whole job, not yield a partial archive.
        QVERIFY(localFile(QStringLiteral("/Docs/near.txt"), "near") != 0);
        CSpaceTreeOptions remote;
        remote.inFS = false;
        QVERIFY(m_Tree->file(QStringLiteral("/Docs/far.txt"), "x", remote) != 0);
        const quint32 versionID = m_Tree->versionID(QStringLiteral("/Docs/far.txt"));
        stopFetching(reason);
        if (QTest::currentTestFailed()) {
            // Needed on this way out too, or the remaining tests would run as an inbox user.
            LoginTestUtil::setInboxUser(false);
            return;
        }
        // The replies are collected first and judged after the inbox setting is restored, because
        // a failing check would return before that.
        const CRawHttpReply started = request("POST", "zip", QStringLiteral("/Docs"));
        CRawHttpReply progress;
        // Waits for an error status, since the job may still report progress for a moment before
        // it refuses.
        const bool refused = QTest::qWaitFor([&] {
            progress = request("GET", "zipProgress", QStringLiteral("/Docs"));
            return progress.status != 200;
        }, CRawHttpClient::kWaitMs);
        const CRawHttpReply download = request("GET", "zip", QStringLiteral("/Docs"));
        LoginTestUtil::setInboxUser(false);
        const QString answer = QStringLiteral("44 The file is not available on this agent");
        QVERIFY(refused);
        // The job's thread may have refused before the POST was answered.
        QVERIFY2(started.status == 200 || errorOf(started) == answer, started.body.constData());
        QCOMPARE(progress.status, 404);
        // The refusal stays with the job: progress and download both give its reason, not the
        // general answer that no archive was found.
        QCOMPARE(errorOf(progress), answer);
        QCOMPARE(download.status, 404);
        QCOMPARE(errorOf(download), answer);
        QVERIFY(!pinned(versionID));
        // The job's thread may need a moment to remove its file after the refusal is visible,
        // hence the wait.
        QVERIFY(QTest::qWaitFor([] { return exportedArchives().isEmpty(); }, CRawHttpClient::kWaitMs));
    }

    // Content that is local is zipped there all the same.
    void localContentZipsWhereNothingWillFetch_data() { stopFetching_data(); }

    void localContentZipsWhereNothingWillFetch()
    {
        QFETCH(QString, reason);
        QVERIFY(m_Tree->folder(QStringLiteral("/Docs")) != 0);
        // Has its content on this agent, so the job has nothing to pin or wait for.
        QVERIFY(localFile(QStringLiteral("/Docs/a.txt"), "alpha") != 0);
        stopFetching(reason);
        if (QTest::currentTestFailed()) {
            LoginTestUtil::setInboxUser(false);
            return;
        }
        const CRawHttpReply started = request("POST", "zip", QStringLiteral("/Docs"));
        // On an error reply this holds the error map, so the comparison of the status text further
        // down fails with a useful value.
        const QVariantMap done = waitDone(QStringLiteral("/Docs"));
        const CRawHttpReply archive = archiveOf(QStringLiteral("/Docs"));
        LoginTestUtil::setInboxUser(false);
        QCOMPARE(started.status, 200);
        QCOMPARE(done.value(QStringLiteral("status")).toString(), QStringLiteral("1 / 1 files zipped"));
        QCOMPARE(archive.status, 200);
        QStringList names;
        QVERIFY(unzipCheck(archive.body, m_Home.path(), &names));
        QCOMPARE(names, QStringList{QStringLiteral("Docs/a.txt")});
    }

    // Once its session has ended nothing can fetch or cancel a job: it ends
    // too, archive and all.
    void endedSessionEndsItsJobs()
    {
        startWaitingJob();
        if (QTest::currentTestFailed())
            return;
        // A non-empty return value shows that a session was really found and ended. An unknown
        // cookie would make the rest of the test pointless.
        QVERIFY(!CWebSessions::instance()->invalidateCurrentSession(QString::fromLatin1(m_Client->cookie())).isEmpty());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(exportedArchives(), QStringList());
        // The request still sends the ended cookie, so error 50 takes the place of the 44 for a
        // missing archive.
        QCOMPARE(json(request("GET", "zipProgress", QStringLiteral("/Docs"))).value(QStringLiteral("error")).toInt(), 50);
    }

    // At quit the event loop has ended: the jobs must end on the signal
    // itself, not on a queued call that never runs.
    void quitEndsRunningJobs()
    {
        startWaitingJob();
        if (QTest::currentTestFailed())
            return;
        // Raises the signal directly, without ending the application, so the remaining tests can
        // run.
        QVERIFY(QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection));
        // Delivers deferred deletions and nothing else. A job that relied on a queued call would
        // still be running, and its archive would show up below.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(exportedArchives(), QStringList());
    }

    void finishedButNotClosedIsNotServed()
    {
        QVERIFY(m_Tree->folder(QStringLiteral("/Docs")) != 0);
        QVERIFY(localFile(QStringLiteral("/Docs/a.txt"), "alpha") != 0);
        // The two semaphores hold the job between its last entry and the closing of the archive:
        // the hook reports through the first and then blocks on the second until the test lets it
        // go.
        QSemaphore reached;
        QSemaphore release;
        CDirZipJob::setBeforeCloseHookForTesting([&] {
            reached.release();
            release.acquire();
        });
        QCOMPARE(request("POST", "zip", QStringLiteral("/Docs")).status, 200);
        // Blocks this thread without running its events, so the hook has to be called on another
        // thread for this to succeed.
        QVERIFY(reached.tryAcquire(1, CRawHttpClient::kWaitMs));
        // The progress already says done while the archive is still open, which is the gap that
        // archiveOf() polls across.
        QCOMPARE(json(request("GET", "zipProgress", QStringLiteral("/Docs"))).value(QStringLiteral("isDone")),
                 QVariant(true));
        QCOMPARE(errorOf(request("GET", "zip", QStringLiteral("/Docs"))),
                 QStringLiteral("44 Archive isn't finished yet"));
        // Without it the job's thread would stay blocked in the hook, and the archive would not be
        // closed.
        release.release();
        const CRawHttpReply archive = archiveOf(QStringLiteral("/Docs"));
        QCOMPARE(archive.status, 200);
        QStringList names;
        QVERIFY(unzipCheck(archive.body, m_Home.path(), &names));
        QCOMPARE(names, QStringList{QStringLiteral("Docs/a.txt")});
    }

    void basicAuthorizationJobIsNotKept()
    {
        QVERIFY(m_Tree->folder(QStringLiteral("/Docs")) != 0);
        QVERIFY(localFile(QStringLiteral("/Docs/a.txt"), "alpha") != 0);
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::HTTP_API_PASSWORD, QStringLiteral("pw1")));
        QVERIFY(CApiTestClient::logIn(QStringLiteral("frank")));
        // Basic authorization carries user and password joined by a colon, in Base64.
        const QByteArray basic = "Authorization: Basic " + QByteArray("frank:pw1").toBase64() + "\r\n";
        const CRawHttpReply started = request("POST", "zip", QStringLiteral("/Docs"), basic);
        const CRawHttpReply progress = request("GET", "zipProgress", QStringLiteral("/Docs"), basic);
        // Logged out and the password cleared before the checks, so a failure does not leave them
        // to later tests.
        CApiTestClient::logOut();
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::HTTP_API_PASSWORD, QString()));
        QCOMPARE(started.status, 200);
        // The job was accepted, yet the next request with the same credentials finds none: without
        // a session there is nothing that ties the two together.
        QCOMPARE(errorOf(progress), QStringLiteral("44 No archive found for path /Docs"));
    }

    void jobKeysDifferPerSpace()
    {
        const quint32 here = m_Tree->folder(QStringLiteral("/Docs"));
        QSharedPointer<CSpace> other = m_Fixture->addSpace(QStringLiteral("Other"));
        QVERIFY(other);
        CSpaceTreeBuilder otherTree(m_Fixture->db(), other->getSpaceID(), other->getSpaceRoot());
        CSpaceTreeOptions ids;
        // Gives the second folder a GlobalID of its own. The two folders have the same path but
        // lie in different Spaces.
        ids.fileColumns.insert(QStringLiteral("GlobalID"), QByteArray("OTHERDOCS"));
        const quint32 there = otherTree.folder(QStringLiteral("/Docs"), ids);
        QVERIFY(here != 0 && there != 0);
        const QString a = CZipApi::jobKey(CDBFile::getEntryByID(here));
        const QString b = CZipApi::jobKey(CDBFile::getEntryByID(there));
        QCOMPARE(a.size(), 32);
        // The key has a fixed form of 32 lower-case hexadecimal digits, so no part of the folder's
        // name or path appears in it as text.
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(a).hasMatch());
        QVERIFY(a != b);
    }

    void unsupportedMethod()
    {
        QVERIFY(m_Tree->folder(QStringLiteral("/Docs")) != 0);
        // The folder exists and the session is valid, so the method is the one thing left to
        // refuse.
        const CRawHttpReply reply = request("PUT", "zip", QStringLiteral("/Docs"));
        QCOMPARE(json(reply).value(QStringLiteral("error")).toInt(), 2);
        QCOMPARE(reply.status, 405);
    }
};

KM_TEST_MAIN(TestZip)
#include "tst_zip.moc"

/*
 * Tests how CFSDBOperations moves file content between the Space folder, the version cache,
 * offline copies, a backup folder and the transfer manager. Most cases create a file with the tree
 * builder, bring its content into the version cache with importBlob() and then fetch or check it.
 * The operations change the CDBVersion they are handed and leave storing an import to the caller,
 * so object and database row are compared separately. Archive manager, transfer manager and an
 * immutable folder outlast a single case, which is why cleanup() sets them back.
 */
#include <QtTest>

#include <memory>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>

#include "core/Space.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBVersion.h"
#include "events/Event.h"
#include "kernel/Log.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/RecordingTransferManager.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "sync/ArchiveManager.h"
#include "sync/VersionCache.h"
#include "sync/FSDBOperations.h"
#include "sync/GuiEventManager.h"
#include "sync/OfflineArchiveManager.h"
#include "sync/WorkingCacheManager.h"
#include "transfer/TransferManager.h"

// Last: it defines macros (BLOCK_SIZE ...) that clash with names of ours.
#include <linux/fs.h>

#include "support/TestMain.h"
#include "support/WorkingCacheTestUtil.h"

namespace {

// The raw 16 bytes and not hex text, the same form in which versions keep their fingerprint.
QByteArray blobsMd5(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5);
}

// The "<missing>" answer tells a file that cannot be opened from one that is empty.
QByteArray blobsRead(const CPath &path)
{
    QFile file(path.absolutePathAndName());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Makes the parent folders first, since opening a QFile for writing does not create them.
bool blobsWrite(const CPath &path, const QByteArray &bytes)
{
    QDir().mkpath(path.parent().absolutePathAndName());
    QFile file(path.absolutePathAndName());
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Sets or clears the immutable attribute of a folder: even root can then
// neither rename nor remove its entries, while reading them still works.
bool blobsSetImmutable(const QString &folder, bool on)
{
    // The attribute is changed through an open descriptor of the folder; read access is enough for
    // that. O_DIRECTORY makes the open fail for anything that is not a folder.
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    // The flags are read first and only one bit is changed, so other attributes of the folder
    // survive. The result is false where the file system has no such attribute or the process
    // lacks the privilege.
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

// An archive that answers as told, for the failures of the real one.
class CBlobsFakeArchive : public CArchiveManager
{
public:
    // The defaults describe an import that works; a test then spoils one of the values.
    bool result = true;
    QByteArray resourceID = "res";
    QByteArray md5 = "0123456789abcdef";
    int calls = 0;

    // Hands out resource ID and digest even when it returns false, so a caller that used them in
    // spite of the failure would be caught. The source is not read.
    bool copyToArchive(std::function<bool()>, quint32, const CPath &, const QByteArray &, QByteArray &rid,
        QByteArray &digest, bool) override
    {
        ++calls;
        rid = resourceID;
        digest = md5;
        return result;
    }
};

} // namespace

class TestBlobs : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedWorkingCache> m_Cache;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    std::unique_ptr<CSpaceTreeBuilder> m_Tree;
    std::unique_ptr<CProbeSpaceTask> m_Task;
    std::unique_ptr<CFSDBOperations> m_Ops;
    // The folder made immutable by a case, empty if there is none. It is a member so that
    // cleanup() can undo the attribute even when the case stops half-way.
    QString m_Immutable;

    CDBFile fileRow(const QString &path) const
    {
        return CDBFile::getEntryByID(m_Tree->fileID(path));
    }
    CDBVersion versionRow(const QString &path) const
    {
        return CDBVersion::getEntryByID(m_Tree->versionID(path));
    }
    CPath diskPath(const QString &path) const
    {
        return m_Space->getSpaceRoot().append(CPath(path));
    }
    // A folder of its own under the fixture's home, so fetched copies do not mix with the files of
    // the Space. init() creates it by asking for an empty name.
    CPath targetPath(const QString &name) const
    {
        return m_Fixture->homePath().append(CPath(QStringLiteral("out"))).append(CPath(name));
    }
    // Imports the file's content on disk into the version cache and stores
    // the version row as a real import leaves it.
    CDBVersion importNow(const QString &path)
    {
        CDBFile file = fileRow(path);
        CDBVersion version = versionRow(path);
        // A default version stands for failure here; callers notice it through isValid(true).
        if (!m_Ops->importBlob(file, version, diskPath(path)))
            return CDBVersion();
        // importBlob() fills only the object, so the commit is what makes versionRow() show the
        // import.
        return version.commitDB(CDBVersion::CommitAuto) ? version : CDBVersion();
    }

private slots:
    void init()
    {
        resetTaskGates();
        m_Clock.reset(new CFakeClock);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(m_Space);
        m_Tree.reset(new CSpaceTreeBuilder(m_Fixture->db(), m_Space->getSpaceID(), m_Space->getSpaceRoot()));
        m_Task.reset(new CProbeSpaceTask(CTask::TaskSynchronizer, m_Space->getSpaceID(), QStringLiteral("CBlobProbe")));
        m_Task->setRunnable(true);
        // Keeps raw pointers to the Space and the task, so cleanup() has to drop it before either
        // of them.
        m_Ops.reset(new CFSDBOperations(m_Space.data(), m_Task.get()));
        m_Cache.reset(new CScopedWorkingCache);
        // The recording transfer manager is shared by all cases. Old requests or a failure switch
        // left on would falsify the request counts, so both are reset before and after each case.
        CRecordingTransferManager::installed()->clearDownloadRequestsForTesting();
        CRecordingTransferManager::installed()->setDownloadBlobFailsForTesting(false);
        QVERIFY(QDir().mkpath(targetPath(QString()).absolutePathAndName()));
    }

    void cleanup()
    {
        // Has to come before the fixture goes: nothing inside an immutable folder can be removed,
        // so its files would stay behind.
        if (!m_Immutable.isEmpty())
            blobsSetImmutable(m_Immutable, false);
        m_Immutable.clear();
        m_Cache.reset();
        // Takes out a fake archive that a case left installed when it stopped early. The fake
        // lives on that case's stack and is gone by now.
        CArchiveManager::setInstanceForTesting(nullptr);
        CRecordingTransferManager::installed()->clearDownloadRequestsForTesting();
        CRecordingTransferManager::installed()->setDownloadBlobFailsForTesting(false);
        m_Ops.reset();
        m_Task.reset();
        m_Tree.reset();
        m_Space.clear();
        m_Fixture.reset();
        m_Clock.reset();
        CLog::instance()->setLogLevel(CLog::LogLevelWarning);
    }

    // The reservation asks for the size plus 1 %, truncated; a full working
    // cache refuses it, and it is given back when the import ends.
    void importReservesSizePlusOnePercent_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<qint64>("reserved");
        QTest::newRow("1000 bytes") << 1000 << qint64(1010);
        QTest::newRow("1 byte") << 1 << qint64(1);
        // 250 * 1.01 is 252.5 and shows the truncation. With 1 byte the extra percent vanishes
        // altogether, and 1000 bytes come out even at 1010.
        QTest::newRow("250 bytes") << 250 << qint64(252);
    }
    void importReservesSizePlusOnePercent()
    {
        QFETCH(int, size);
        QFETCH(qint64, reserved);
        m_Tree->file("/f.bin", QByteArray(size, 'x'));
        CDBFile file = fileRow("/f.bin");
        const CDBVersion before = versionRow("/f.bin");
        QCOMPARE(before.getSize(), qint64(size));

        QVERIFY(m_Cache->fill());
        // Clears what filling the cache may have recorded, so the list afterwards holds only the
        // request of the import.
        m_Cache->get()->clearRequestsForTesting();
        CLogCapture log;
        CDBVersion refused = before;
        QVERIFY(!m_Ops->importBlob(file, refused, diskPath("/f.bin")));
        // Abort and not Error: a lack of working cache passes, and nothing is wrong with the file.
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Abort);
        QVERIFY(log.contains(QStringLiteral("importing blob aborted, no free working cache")));
        // A refused import must leave the caller's version as it was, or a later commit would
        // store a resource that was never filled.
        QCOMPARE(refused.getResourceID(), before.getResourceID());
        QCOMPARE(refused.getFingerprint(), before.getFingerprint());
        QCOMPARE(int(refused.getFlags()), int(before.getFlags()));
        QCOMPARE(refused.getArchiveTimeDouble(), before.getArchiveTimeDouble());

        QList<CWorkingCacheManager::Request> requests = m_Cache->get()->getRequestsForTesting();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().bytes, reserved);
        QCOMPARE(requests.first().type, int(CWorkingCacheReservation::RT_LowPriority));
        QVERIFY(!requests.first().granted);

        m_Cache->drain();
        m_Cache->get()->clearRequestsForTesting();
        // Clears the Abort left by the refused import, so the second try starts from a clean
        // status.
        m_Ops->m_Status = CFSDBOperations::Success;
        CDBVersion granted = before;
        QVERIFY(m_Ops->importBlob(file, granted, diskPath("/f.bin")));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        // Given back when the import ended.
        requests = m_Cache->get()->getRequestsForTesting();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().bytes, reserved);
        QVERIFY(requests.first().granted);
        // The request was granted, so the 0 shows that the reservation was returned and not that
        // none was made.
        QCOMPARE(m_Cache->get()->totalConfirmedCacheReservationSize(), qint64(0));
    }

    void importFillsTheVersion()
    {
        const QByteArray content("ten bytes!");
        m_Tree->file("/a/doc.txt", content);
        CDBFile file = fileRow("/a/doc.txt");
        CDBVersion version = versionRow("/a/doc.txt");
        // Moves the clock on after the rows were made, so the archive time of the import differs
        // from any time stored before.
        m_Clock->advance(5000);
        QVERIFY(m_Ops->importBlob(file, version, diskPath("/a/doc.txt")));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        QVERIFY(!version.getResourceID().isEmpty());
        // The import gives the content a resource ID of its own instead of taking over the one
        // from the tree builder.
        QVERIFY(version.getResourceID() != versionRow("/a/doc.txt").getResourceID());
        QCOMPARE(version.getFingerprint(), blobsMd5(content));
        QCOMPARE(version.getArchiveTimeDouble(), double(m_Clock->currentMSecsSinceEpoch()));
        QVERIFY(version.testFlag(CDBVersionFlag::Archived));
        QVERIFY(version.testFlag(CDBVersionFlag::Compressed));
        // Nothing stored yet: the caller commits.
        QVERIFY(versionRow("/a/doc.txt").getResourceID() != version.getResourceID());
        // The content can be read back from the version cache.
        QVERIFY(CArchiveManager::instance()->packageExists(m_Space->getSpaceID(), version.getResourceID()));
        QByteArray md5;
        qint64 size = 0;
        const CPath back = targetPath("back");
        // Without a callback the copy is not asked to stop. Size and digest are those of the plain
        // content: 10 bytes here, although the version is flagged as compressed.
        QVERIFY(CArchiveManager::instance()->copyFromArchive(nullptr, m_Space->getSpaceID(), version.getResourceID(),
            version.getGlobalID(), back, md5, size, false));
        QCOMPARE(blobsRead(back), content);
        QCOMPARE(md5, blobsMd5(content));
        QCOMPARE(size, qint64(content.size()));
    }

    // A copy out of the version cache over an existing file replaces it only
    // once complete: a copy stopped half-way leaves the file as it was and
    // no work file beside it.
    void replacingCopyFromCacheIsWhole_data()
    {
        QTest::addColumn<bool>("stopped");
        QTest::newRow("stopped") << true;
        QTest::newRow("complete") << false;
    }

    void replacingCopyFromCacheIsWhole()
    {
        QFETCH(bool, stopped);
        // More than one block of the copy, so a stop can come between two.
        QByteArray content(9 * 1024 * 1024 + 17, Qt::Uninitialized);
        // i * 7 alone would repeat every 256 bytes and make all blocks alike. Adding i / 4096
        // shifts the pattern by one per 4096 bytes, so byte 0 is 0 and byte 4096 is 1, and a block
        // that is misplaced or left out shows in the comparison.
        for (int i = 0; i < content.size(); ++i)
            content[i] = char(i * 7 + i / 4096);
        m_Tree->file("/big.bin", content);
        CDBFile file = fileRow("/big.bin");
        CDBVersion version = versionRow("/big.bin");
        QVERIFY(m_Ops->importBlob(file, version, diskPath("/big.bin")));
        const CPath target = targetPath("replaced");
        QVERIFY(blobsWrite(target, "the previous content"));

        int asked = 0;
        // In the stopped case the first question is answered with yes and the second with no, so
        // the copy ends after it has begun. In the complete case the answer is always yes and
        // `asked` stays 0.
        const std::function<bool()> goOn = [&asked, stopped] { return !stopped || ++asked < 2; };
        QByteArray md5;
        qint64 size = 0;
        const bool copied = CArchiveManager::instance()->copyFromArchive(goOn, m_Space->getSpaceID(),
            version.getResourceID(), version.getGlobalID(), target, md5, size, true);
        QCOMPARE(copied, !stopped);
        QCOMPARE(blobsRead(target), stopped ? QByteArray("the previous content") : content);
        // Hidden files are listed too, so a work file with a leading dot would not go unnoticed.
        QCOMPARE(QDir(target.parent().absolutePathAndName()).entryList(QDir::Files | QDir::Hidden),
            QStringList {QStringLiteral("replaced")});
    }

    void importStopsWhenTheTaskMustStop()
    {
        m_Tree->file("/x", "x");
        CDBFile file = fileRow("/x");
        CDBVersion version = versionRow("/x");
        // A task that may no longer run ends the import with Abort, and the version keeps the
        // resource ID it had.
        m_Task->setRunnable(false);
        QVERIFY(!m_Ops->importBlob(file, version, diskPath("/x")));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Abort);
        QCOMPARE(version.getResourceID(), versionRow("/x").getResourceID());
    }

    void importFailures_data()
    {
        QTest::addColumn<bool>("result");
        QTest::addColumn<QByteArray>("resourceID");
        QTest::addColumn<QByteArray>("md5");
        QTest::addColumn<QString>("assertion");
        QTest::newRow("archive fails") << false << QByteArray("res") << QByteArray("m") << "ok";
        // In this row and the next the archive claims success but leaves a value empty.
        // importBlob() has to check what it got as well as the result.
        QTest::newRow("no resource") << true << QByteArray() << QByteArray("m") << "!resourceID.isEmpty()";
        QTest::newRow("no digest") << true << QByteArray("res") << QByteArray() << "!sourceMD5.isEmpty()";
    }
    void importFailures()
    {
        QFETCH(bool, result);
        QFETCH(QByteArray, resourceID);
        QFETCH(QByteArray, md5);
        QFETCH(QString, assertion);
        m_Tree->file("/x", "content");
        CDBFile file = fileRow("/x");
        const CDBVersion before = versionRow("/x");
        // Lives on the stack, so it must not stay installed beyond this function.
        CBlobsFakeArchive fake;
        fake.result = result;
        fake.resourceID = resourceID;
        fake.md5 = md5;
        CArchiveManager::setInstanceForTesting(&fake);
        CLogCapture log;
        CDBVersion version = before;
        QVERIFY(!m_Ops->importBlob(file, version, diskPath("/x")));
        CArchiveManager::setInstanceForTesting(nullptr);
        // Shows that the failure came from the archive's answer and not from a refusal before it
        // was asked.
        QCOMPARE(fake.calls, 1);
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Error);
        QCOMPARE(log.assertConditions(), QStringList {assertion});
        // The fake has handed out values by now; none of them may have reached the version.
        QCOMPARE(version.getResourceID(), before.getResourceID());
        QCOMPARE(int(version.getFlags()), int(before.getFlags()));
    }

    void importRefusesAFolder()
    {
        m_Tree->folder("/d");
        CDBFile dir = fileRow("/d");
        // An empty version will do, because the folder is refused first and no other condition is
        // reported.
        CDBVersion version;
        CLogCapture log;
        QVERIFY(!m_Ops->importBlob(dir, version, diskPath("/d")));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Error);
        QCOMPARE(log.assertConditions(), QStringList {"!file.isDirectory()"});
    }

    // Which source getBlob takes, in its fixed order.
    void getBlobSources_data()
    {
        QTest::addColumn<QString>("offline");   // "", "present", "missing"
        QTest::addColumn<QString>("onDisk");    // "", "match", "edited"
        QTest::addColumn<bool>("archived");
        QTest::addColumn<bool>("download");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("requests");
        QTest::addColumn<QString>("logged");
        // The rows follow the order of the sources: offline copy, Space folder, version cache,
        // download. Here all of them are available and the offline copy wins, which its different
        // content proves.
        QTest::newRow("offline copy") << "present" << "match" << true << true << true
                                      << QByteArray("offline copy") << 0 << "";
        // A version flagged as offline whose copy is gone fails at once. Neither the matching file
        // on disk nor the cached package is used in its place, and no download is requested.
        QTest::newRow("offline copy missing") << "missing" << "match" << true << true << false << QByteArray()
                                              << 0 << "";
        QTest::newRow("space folder") << "" << "match" << false << true << true << QByteArray("original")
                                      << 0 << "";
        // The file on disk is checked against the version's hash. The edited copy is dropped, and
        // the version cache supplies the original. The logged text is matched letter by letter,
        // odd spelling included.
        QTest::newRow("space folder edited, archived") << "" << "edited" << true << true << true
                                                       << QByteArray("original") << 0
                                                       << "incorrenct file hash, removing";
        QTest::newRow("space folder edited, not archived") << "" << "edited" << false << false << false
                                                           << QByteArray() << 0 << "incorrenct file hash, removing";
        QTest::newRow("archived") << "" << "" << true << true << true << QByteArray("original") << 0 << "";
        // The answer is false even though the download was requested: the content is not there
        // yet, so the caller has to ask again later.
        QTest::newRow("download") << "" << "" << false << true << false << QByteArray() << 1 << "";
        QTest::newRow("no download") << "" << "" << false << false << false << QByteArray() << 0 << "";
    }
    void getBlobSources()
    {
        QFETCH(QString, offline);
        QFETCH(QString, onDisk);
        QFETCH(bool, archived);
        QFETCH(bool, download);
        QFETCH(bool, result);
        QFETCH(QByteArray, content);
        QFETCH(int, requests);
        QFETCH(QString, logged);

        m_Tree->file("/a/doc.txt", "original");
        CDBVersion version = importNow("/a/doc.txt");
        QVERIFY(version.isValid(true));
        CDBFile file = fileRow("/a/doc.txt");
        if (!archived) {
            // Package and flag are both removed, so nothing points to the version cache any more.
            // The flag changes in the object only.
            QVERIFY(QDir(CArchiveManager::instance()->getVersionCacheFolder().absolutePathAndName()).removeRecursively());
            version.setFlag(CDBVersionFlag::Archived, false);
        }
        if (!offline.isEmpty()) {
            version.setFlag(CDBVersionFlag::OfflineArchived, true);
            const CPath copy = COfflineArchiveManager::instance()->getOfflineArchiveFile(
                m_Space->getSpaceID(), version.getGlobalID(), file.getName(), true);
            QVERIFY(!copy.isEmpty());
            // For "missing" the flag is set but no file is written.
            if (offline == QLatin1String("present"))
                QVERIFY(blobsWrite(copy, "offline copy"));
        }
        // Tells getBlob() that no version of the file lies on disk. The real file is still there,
        // so this also shows that the row is asked and not the folder.
        if (onDisk.isEmpty())
            file.setCurrentVersionIDInFS(0);
        else if (onDisk == QLatin1String("edited"))
            QVERIFY(blobsWrite(diskPath("/a/doc.txt"), "edited by the user"));

        // The path is new in each row, so a file found there afterwards can only come from
        // getBlob(). After a failure it must not exist, not even as a rejected copy.
        const CPath target = targetPath("blob");
        CLogCapture log;
        QCOMPARE(m_Ops->getBlob(version, file, target, download), result);
        if (result)
            QCOMPARE(blobsRead(target), content);
        else
            QVERIFY(!QFileInfo::exists(target.absolutePathAndName()));
        const QList<CRecordingTransferManager::DownloadRequest> made = CRecordingTransferManager::installed()->getDownloadRequests();
        QCOMPARE(made.size(), requests);
        if (requests) {
            QCOMPARE(made.first().resourceID, version.getResourceID());
            QCOMPARE(made.first().size, version.getSize());
            // A download asked for by getBlob() counts as requested by the user and is to start at
            // once, since somebody is waiting for the content.
            QCOMPARE(int(made.first().flags), int(CDBTransferLoadFlag::UserRequested));
            QVERIFY(made.first().scheduleNow);
            QCOMPARE(int(made.first().type), 1);
        }
        if (!logged.isEmpty())
            QVERIFY(log.contains(logged));
        if (offline == QLatin1String("missing"))
            QCOMPARE(log.assertConditions(), QStringList {"CFile(blobName).exists()"});
    }

    void getBlobLogsAFailedDownloadRequest()
    {
        m_Tree->file("/x", "x");
        CDBFile file = fileRow("/x");
        // With no file on disk and nothing imported, getBlob() gets as far as the download. The
        // refused request is logged, and the answer is the same false as for one that was
        // accepted.
        file.setCurrentVersionIDInFS(0);
        CRecordingTransferManager::installed()->setDownloadBlobFailsForTesting(true);
        CLogCapture log;
        QVERIFY(!m_Ops->getBlob(versionRow("/x"), file, targetPath("x"), true));
        QVERIFY(log.contains(QStringLiteral("failed to schedule download blob")));
    }

    void scheduleDownload_data()
    {
        QTest::addColumn<bool>("archived");
        QTest::addColumn<int>("origin"); // 0: no event
        QTest::addColumn<bool>("userRequested");
        QTest::addColumn<bool>("scheduleNow");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("requests");
        QTest::addColumn<int>("flags");
        QTest::addColumn<bool>("parked");
        QTest::addColumn<bool>("downloaderFlag");
        // With the content already there the call succeeds without a request.
        QTest::newRow("archived") << true << 0 << false << false << false << int(CFSDBOperations::Success) << 0 << 0
                                  << false << false;
        // An event from the user interface is parked until the download is done. The request then
        // counts as the user's and starts at once, although both arguments say false.
        QTest::newRow("gui event parked") << false << int(CEventType::EO_Gui) << false << false << false
                                          << int(CFSDBOperations::Success) << 1 << 1 << true << false;
        QTest::newRow("api event") << false << int(CEventType::EO_Api) << true << true << false
                                   << int(CFSDBOperations::Success) << 1 << 1 << false << false;
        // Nobody waits for this one: the request is only recorded, and m_ScheduleDownloader asks
        // for the downloader to be scheduled afterwards.
        QTest::newRow("later") << false << 0 << false << false << false << int(CFSDBOperations::Success) << 1 << 0
                               << false << true;
        QTest::newRow("request fails") << false << 0 << false << false << true << int(CFSDBOperations::Error) << 0
                                       << 0 << false << false;
        // A failed request must not park the event, which would wait for a download that does not
        // come.
        QTest::newRow("gui request fails") << false << int(CEventType::EO_Gui) << false << false << true
                                           << int(CFSDBOperations::Error) << 0 << 0 << false << false;
    }
    void scheduleDownload()
    {
        QFETCH(bool, archived);
        QFETCH(int, origin);
        QFETCH(bool, userRequested);
        QFETCH(bool, scheduleNow);
        QFETCH(bool, fails);
        QFETCH(int, status);
        QFETCH(int, requests);
        QFETCH(int, flags);
        QFETCH(bool, parked);
        QFETCH(bool, downloaderFlag);

        m_Tree->file("/x", "xyz");
        CDBVersion version = versionRow("/x");
        version.setFlag(CDBVersionFlag::Archived, archived);
        if (origin != 0) {
            CEvent event(CEventType::ET_CreateFileVersion);
            event.m_Header.setEventOrigin(CEventType::EventOrigin(origin));
            // The operations read the origin from their current event, not from an argument.
            m_Ops->m_Event = event;
            QVERIFY(m_Ops->m_Event.isValid());
        }
        CRecordingTransferManager::installed()->setDownloadBlobFailsForTesting(fails);
        QVERIFY(!m_Space->getGuiEventManager()->hasNext(CGuiEventManager::PS_WaitingForDownload));
        CLogCapture log;
        // Compared with 0, so the line relies on CFSDBOperations::Success having that value.
        QCOMPARE(m_Ops->scheduleDownloadBlob(version, userRequested, scheduleNow), status == 0);
        QCOMPARE(int(m_Ops->m_Status), status);
        const QList<CRecordingTransferManager::DownloadRequest> made = CRecordingTransferManager::installed()->getDownloadRequests();
        QCOMPARE(made.size(), requests);
        if (requests) {
            QCOMPARE(made.first().spaceID, m_Space->getSpaceID());
            QCOMPARE(made.first().resourceID, version.getResourceID());
            QCOMPARE(made.first().size, qint64(3));
            QCOMPARE(int(made.first().flags), flags);
            // A parked event makes the download immediate whatever scheduleNow says.
            QCOMPARE(made.first().scheduleNow, parked || scheduleNow);
        }
        QCOMPARE(m_Space->getGuiEventManager()->hasNext(CGuiEventManager::PS_WaitingForDownload), parked);
        QCOMPARE(m_Ops->m_ScheduleDownloader, downloaderFlag);
        if (fails && origin == 0)
            QVERIFY(log.contains(QStringLiteral("failed to schedule download blob")));
    }

    void scheduleDownloadRefusesAnInvalidVersion()
    {
        CLogCapture log;
        // A default version has no row behind it. It is refused before the transfer manager hears
        // of it.
        QVERIFY(!m_Ops->scheduleDownloadBlob(CDBVersion(), false, false));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Error);
        QCOMPARE(log.assertConditions(), QStringList {"version.isValid()"});
        QVERIFY(CRecordingTransferManager::installed()->getDownloadRequests().isEmpty());
    }

    void checkVersionArchivedFollowsThePackage()
    {
        m_Tree->file("/x", "xyz");
        CDBVersion version = importNow("/x");
        QVERIFY(version.isValid(true));
        // The package is there but the flag says otherwise; the check goes by the package and
        // corrects the flag.
        version.setFlag(CDBVersionFlag::Archived, false);
        QVERIFY(m_Ops->checkVersionArchived(version));
        QVERIFY(version.testFlag(CDBVersionFlag::Archived));

        // A package that has gone was ended before: the one being filled is always there.
        QVERIFY(m_Space->getArchiveCache()->endPackage(version.getResourceID(), false));
        QVERIFY(QDir(CArchiveManager::instance()->getVersionCacheFolder().absolutePathAndName()).removeRecursively());
        QVERIFY(!m_Ops->checkVersionArchived(version));
        QVERIFY(!version.testFlag(CDBVersionFlag::Archived));
        // The archive dropped the gone package's record, and with it the
        // row's flag.
        QVERIFY(!CDBVersion::getEntryByID(version.getID()).testFlag(CDBVersionFlag::Archived));

        CLogCapture log;
        // A version whose import is delayed has no resource ID, so there is no package to look
        // for. The call fails on that condition and leaves the flag alone, even though it is set.
        CDBVersion delayed = version;
        delayed.setResourceID(QByteArray());
        delayed.setFlag(CDBVersionFlag::Archived, true);
        QVERIFY(!m_Ops->checkVersionArchived(delayed));
        QVERIFY(delayed.testFlag(CDBVersionFlag::Archived));
        QCOMPARE(log.assertConditions(), QStringList {"!version.getResourceID().isEmpty()"});
    }

    void copyFromBackup_data()
    {
        QTest::addColumn<QByteArray>("backupContent");
        QTest::addColumn<bool>("move");
        QTest::addColumn<bool>("renameFails");
        QTest::addColumn<bool>("result");
        QTest::addColumn<bool>("backupKept");
        QTest::newRow("copy") << QByteArray("backed up") << false << false << true << true;
        QTest::newRow("move") << QByteArray("backed up") << true << false << true << false;
        // The rename is made to fail, and the content is copied instead. The call still succeeds,
        // but the backup file stays where it was.
        QTest::newRow("move falls back to copy") << QByteArray("backed up") << true << true << true << true;
        // The backup file must match the version. With other content nothing arrives at the
        // target, and the backup is kept even though a move was asked for.
        QTest::newRow("different content") << QByteArray("something else") << true << false << false << true;
    }
    void copyFromBackup()
    {
        QFETCH(QByteArray, backupContent);
        QFETCH(bool, move);
        QFETCH(bool, renameFails);
        QFETCH(bool, result);
        QFETCH(bool, backupKept);

        m_Tree->file("/a/doc.txt", "backed up");
        const CPath backupRoot = m_Fixture->homePath().append(CPath(QStringLiteral("backup")));
        QVERIFY(m_Space->setBackupSpaceRootInDB(backupRoot));
        // The backup mirrors the Space: the file is looked for under the backup root at the same
        // relative path.
        const CPath backupFile = CPath(backupRoot).append(CPath(QStringLiteral("a/doc.txt")));
        QVERIFY(blobsWrite(backupFile, backupContent));
        if (renameFails) {
            // Noted before the attribute is set, so cleanup() knows of it in any case. If setting
            // fails there is nothing to undo, and the name is cleared again before the skip.
            m_Immutable = backupFile.parent().absolutePathAndName();
            if (!blobsSetImmutable(m_Immutable, true)) {
                m_Immutable.clear();
                QSKIP("The file system here cannot make a folder immutable.");
            }
        }
        const CPath target = targetPath("restored");
        QCOMPARE(m_Ops->copyBlobFromBackup(fileRow("/a/doc.txt"), versionRow("/a/doc.txt"), target, move), result);
        if (result)
            QCOMPARE(blobsRead(target), backupContent);
        else
            QVERIFY(!QFileInfo::exists(target.absolutePathAndName()));
        QCOMPARE(QFileInfo::exists(backupFile.absolutePathAndName()), backupKept);
    }

    void copyFromBackupWithoutABackupFile()
    {
        m_Tree->file("/a/doc.txt", "x");
        const CPath backupRoot = m_Fixture->homePath().append(CPath(QStringLiteral("backup")));
        QVERIFY(m_Space->setBackupSpaceRootInDB(backupRoot));
        // A folder in its place.
        QVERIFY(QDir().mkpath(CPath(backupRoot).append(CPath(QStringLiteral("a/doc.txt"))).absolutePathAndName()));
        // The path exists but is a folder, so a mere test for existence would not be enough to
        // find the backup.
        QVERIFY(!m_Ops->copyBlobFromBackup(fileRow("/a/doc.txt"), versionRow("/a/doc.txt"), targetPath("r"), false));
        QVERIFY(!QFileInfo::exists(targetPath("r").absolutePathAndName()));
    }
};

KM_TEST_MAIN(TestBlobs)
#include "tst_blobs.moc"

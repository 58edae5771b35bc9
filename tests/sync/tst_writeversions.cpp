/*
 * Tests the operations that put stored file versions on disk: restoring into a Space, exporting
 * outside it, applying permission and time stamp changes, and deleting. Before each test a fresh
 * fixture, Space, tree builder, task and operations object are built, each on top of the ones
 * before. A typical test lets the tree builder make a file and its rows, moves the content into a
 * cache, calls one operation and then compares the return value, m_Status, the bytes on disk and
 * the folder listing. The return value and m_Status are separate results: an operation can return
 * true and still report Skip. The transfer manager records download requests and outlives the
 * fixture, so it is cleared around each test. The last test instead kills a child process in the
 * middle of its work and inspects the folder left behind.
 */
#include <QtTest>

#include <memory>

#include <QCryptographicHash>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>

#include "core/ScanJob.h"
#include "core/Space.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBQuery.h"
#include "db/DBVersion.h"
#include "events/Event.h"
#include "events/EventWrapper.h"
#include "fs/FSFilter.h"
#include "fs/FSInfo.h"
#include "fs/File.h"
#include "fs/FileInfo.h"
#include "kernel/Log.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/RecordingTransferManager.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "support/TestPaths.h"
#include "sync/ArchiveManager.h"
#include "sync/Archiver.h"
#include "sync/VersionCache.h"
#include "sync/FSDBOperations.h"
#include "sync/FileRecord.h"
#include "sync/Scanner.h"
#include "sync/SpaceFileCacheManager.h"
#include "sync/WorkingCacheManager.h"
#include "transfer/TransferManager.h"
#include "support/TestMain.h"

namespace {

// An unreadable file gives the marker text and an empty file gives an empty array, so a comparison
// tells the two apart.
QByteArray writeVersionsRead(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Creates missing parent folders first and replaces existing content. A short write counts as
// failure, because the number of bytes written must equal the size asked for.
bool writeVersionsWrite(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The names in a folder, sorted, without "." and "..".
QStringList writeVersionsNames(const QString &folder)
{
    // Hidden and System entries are included so that a left-over temporary file cannot escape the
    // listing, for instance one whose name starts with a dot. A folder that does not exist gives
    // an empty list, just like an empty one.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Qt keeps owner, user, group and others in one hex digit each. The mask drops the user digit,
// which describes the current process rather than the file's stored mode: 0x6644 becomes 0x6044
// and 0x6600 becomes 0x6000. Expected values in the tests must be written in this masked form.
int writeVersionsMasked(QFileDevice::Permissions p)
{
    return int(p) & 0x7077;
}

// The file changes the scanner stored for the Space, in order.
QList<CEvent> writeVersionsScannedChanges(quint32 spaceID)
{
    // A failed query returns an empty list and an event that cannot be loaded is left out, so
    // callers have to check the size before they use an entry.
    QList<CEvent> changes;
    bool ok = false;
    CDBQuery query = CDBQuery::mkQuery(
        QStringLiteral("SELECT Event FROM tbl_eventfs WHERE SpaceID = %1 ORDER BY ID").arg(spaceID), &ok);
    if (!ok || !query.execute())
        return changes;
    while (query.next()) {
        CEvent event;
        if (event.loadEvent(query.value(0).toByteArray()))
            changes << event;
    }
    return changes;
}

// Fails the permission step on request: the seam for a failure after the
// content was renamed into place.
class CWriteVersionsOps : public CFSDBOperations
{
public:
    CWriteVersionsOps(CSpace *space, CTask *task)
        : CFSDBOperations(space, task)
    {
    }
    // Off by default, so the override then only counts and passes the call on to the base class.
    bool failPermissions = false;
    int permissionCalls = 0;

    bool setPermissionsAndAttributes(CFile &entry, CDBFile &file, CDBVersion &version) override
    {
        // Counted before the failure is decided, so a refused call counts too;
        // restoreWhosePermissionChangeFails relies on reading 1 here.
        ++permissionCalls;
        if (failPermissions)
            KM_FSDB_RETURN(Delay);
        return CFSDBOperations::setPermissionsAndAttributes(entry, file, version);
    }
};

} // namespace

// Each test slot gets its own Space named "Docs" from init(); a test that needs another phase
// calls makeSpace() again and from then on works on the new Space.
class TestWriteVersions : public QObject
{
    Q_OBJECT

private:
    // The members are declared in the order they build on each other. Destruction runs the other
    // way round, so the operations object goes before the task and the Space whose raw pointers it
    // was given.
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    std::unique_ptr<CSpaceTreeBuilder> m_Tree;
    std::unique_ptr<CProbeSpaceTask> m_Task;
    std::unique_ptr<CWriteVersionsOps> m_Ops;

    // Can be called more than once in a test. The helpers fileRow(), disk() and archivedAndGone()
    // use the members, so after a second call they refer to the new Space and paths or rows
    // fetched earlier belong to the old one.
    void makeSpace(const CSpaceFixture::SpaceOptions &options)
    {
        // The old helpers are dropped, the operations object first, before m_Space is assigned:
        // the assignment may release the old Space, to which m_Ops was given a raw pointer.
        m_Ops.reset();
        m_Task.reset();
        m_Tree.reset();
        m_Space = m_Fixture->addSpace(options);
        QVERIFY(m_Space);
        m_Tree.reset(new CSpaceTreeBuilder(m_Fixture->db(), m_Space->getSpaceID(), m_Space->getSpaceRoot()));
        m_Task.reset(new CProbeSpaceTask(CTask::TaskSynchronizer, m_Space->getSpaceID(), QStringLiteral("CWriteProbe")));
        m_Task->setRunnable(true);
        // Takes plain pointers, so m_Space and m_Task have to stay alive and unchanged for as long
        // as this object exists.
        m_Ops.reset(new CWriteVersionsOps(m_Space.data(), m_Task.get()));
    }

    CDBFile fileRow(const QString &path) const { return CDBFile::getEntryByID(m_Tree->fileID(path)); }
    // Goes by the version ID the tree builder knows for the path. After the archiver has made a
    // newer version this is still the first one; the newer one is reached through the file row's
    // current version ID, as handlePermissionChange does.
    CDBVersion versionRow(const QString &path) const { return CDBVersion::getEntryByID(m_Tree->versionID(path)); }
    QString disk(const QString &path) const
    {
        return m_Space->getSpaceRoot().append(CPath(path)).absolutePathAndName();
    }
    // Gives a path below "exports" in the fixture's home, outside the Space root, but creates
    // nothing. The folder appears when a test writes there or when the export makes it.
    QString outside(const QString &name) const
    {
        return m_Fixture->homePath().append(CPath(QStringLiteral("exports"))).append(CPath(name)).absolutePathAndName();
    }

    // A file whose version is in the version cache and whose content is no
    // longer on disk: what a restore starts from.
    CDBVersion archivedAndGone(const QString &path, const QByteArray &content,
        const CSpaceTreeBuilder::Options &options = CSpaceTreeBuilder::Options())
    {
        // The builder makes the rows and also writes the content to disk, which is where the
        // import below reads it from.
        m_Tree->file(path, content, options);
        CDBFile file = fileRow(path);
        CDBVersion version = versionRow(path);
        // The version is stored after the import, so that the row carries what the import set on
        // the object. On failure an invalid version is returned, which callers detect with
        // isValid(true).
        if (!m_Ops->importBlob(file, version, CPath(disk(path))) || !version.commitDB(CDBVersion::CommitAuto))
            return CDBVersion();
        QFile::remove(disk(path));
        // Clears whatever status the import left, so that the status a test reads comes from the
        // operation under test.
        m_Ops->m_Status = CFSDBOperations::Success;
        return version;
    }

private slots:
    void init()
    {
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Docs");
        makeSpace(options);
        // The recorder is shared by all tests and is not rebuilt with the fixture; requests of an
        // earlier test would otherwise be counted in this one.
        CRecordingTransferManager::installed()->clearDownloadRequestsForTesting();
        // restoreWhoseDownloadCannotBeRequested switches this failure on and does not switch it
        // off, so it is undone here.
        CRecordingTransferManager::installed()->setDownloadBlobFailsForTesting(false);
    }

    void cleanup()
    {
        CRecordingTransferManager::installed()->clearDownloadRequestsForTesting();
        // Released from the user to the used: the operations object before its task and Space, and
        // the fixture last.
        m_Ops.reset();
        m_Task.reset();
        m_Tree.reset();
        m_Space.clear();
        m_Fixture.reset();
        // The log is one shared instance, so a level changed during a test would carry over into
        // the next one.
        CLog::instance()->setLogLevel(CLog::LogLevelWarning);
    }

    // ---- Restore -------------------------------------------------------------

    void restoreFromTheVersionCache()
    {
        CSpaceTreeBuilder::Options privateOne;
        // Read and write for the owner and nothing for group or others. This differs from the
        // 0x6644 a new file gets, so the restore really has a permission change to make.
        privateOne.permissions = 0x6600;
        const CDBVersion stored = archivedAndGone("/a/doc.txt", "restored content", privateOne);
        QVERIFY(stored.isValid(true));
        CDBFile file = fileRow("/a/doc.txt");
        // The restore takes the version by reference and may change it, for example its Archived
        // flag. Working on a copy keeps the stored one available for comparison.
        CDBVersion version = stored;
        QVERIFY(m_Ops->restoreFileVersionInFS(file, version));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        QCOMPARE(writeVersionsRead(disk("/a/doc.txt")), QByteArray("restored content"));
        // Only the target remains: no temporary file of ours.
        QCOMPARE(writeVersionsNames(disk("/a")), QStringList {"doc.txt"});
        const QFileInfo info(disk("/a/doc.txt"));
        QCOMPARE(writeVersionsMasked(info.permissions()), 0x6000);
        // The permissions differed, so the time stamps follow the version.
        QCOMPARE(info.lastModified().toSecsSinceEpoch(), version.getCreateTime().toSecsSinceEpoch());
        // The row is stored with what the cache reported.
        const CDBVersion row = versionRow("/a/doc.txt");
        // The checksum and the size of 16 bytes both follow from the text "restored content" given
        // to archivedAndGone().
        QCOMPARE(row.getFingerprint(), QCryptographicHash::hash("restored content", QCryptographicHash::Md5));
        QCOMPARE(row.getSize(), qint64(16));
        QVERIFY(row.testFlag(CDBVersionFlag::Archived));
    }

    void restoreKeepsAUsersTildeFile()
    {
        const CDBVersion stored = archivedAndGone("/a/doc.txt", "version");
        QVERIFY(stored.isValid(true));
        // A user may well own a file with this name in the same folder, so a restore that used it
        // for its temporary file would destroy user data.
        QVERIFY(writeVersionsWrite(disk("/a/~"), "the user's own file"));
        CDBFile file = fileRow("/a/doc.txt");
        CDBVersion version = stored;
        QVERIFY(m_Ops->restoreFileVersionInFS(file, version));
        QCOMPARE(writeVersionsRead(disk("/a/~")), QByteArray("the user's own file"));
        QCOMPARE(writeVersionsRead(disk("/a/doc.txt")), QByteArray("version"));
        // The listing is sorted by character code and "~" comes after the letters, so the order of
        // the two names is fixed. A third name would be a temporary file left behind.
        QCOMPARE(writeVersionsNames(disk("/a")), (QStringList {"doc.txt", "~"}));
    }

    // Permissions already right: the restored file still carries the
    // version's time, so a scan finds it identical to its record and does
    // not archive it again as a change made here.
    void restoreWithEqualPermissionsCarriesTheVersionsTime()
    {
        const CDBVersion stored = archivedAndGone("/x.txt", "x");
        QVERIFY(stored.isValid(true));
        CDBFile file = fileRow("/x.txt");
        // A new file gets 644 here, as the row says.
        QCOMPARE(writeVersionsMasked(file.getPermissions()), 0x6044);
        CDBVersion version = stored;
        // Made elsewhere long ago: no second of this run can match it.
        version.setCreateTime(QDateTime(QDate(2020, 1, 1), QTime(0, 0, 7), Qt::UTC));
        // The time was changed only on this copy and not in the stored row. The restore and both
        // comparisons below therefore use the copy.
        QVERIFY(m_Ops->restoreFileVersionInFS(file, version));
        const qint64 modified = QFileInfo(disk("/x.txt")).lastModified().toSecsSinceEpoch();
        QCOMPARE(modified, version.getCreateTime().toSecsSinceEpoch());
        CFileInfo info(CPath(disk("/x.txt")), false);
        const CFSVolumeInfo *volume = m_Space->getVolumeInfo().data();
        bool ok = false;
        // Lets CFileRecord judge with one record read from disk and one built from the rows, since
        // equal seconds alone do not show that its own comparison agrees. The ok flag is checked
        // separately, because the result means nothing if the comparison itself failed.
        QVERIFY(CFileRecord::isEqualTimeStamp(CFileRecord(info, m_Space->getSpaceRoot(), volume),
            CFileRecord::fromDB(file, version, volume), false, &ok));
        QVERIFY(ok);
    }

    void restoreWhenAFileAppearedAtTheTarget()
    {
        const CDBVersion stored = archivedAndGone("/a/doc.txt", "version");
        QVERIFY(stored.isValid(true));
        // These bytes are in no cache and belong to no version, so overwriting them would lose
        // them for good. The restore has to give way with Delay, and also clean up its own
        // temporary file.
        QVERIFY(writeVersionsWrite(disk("/a/doc.txt"), "appeared meanwhile"));
        CDBFile file = fileRow("/a/doc.txt");
        CDBVersion version = stored;
        QVERIFY(!m_Ops->restoreFileVersionInFS(file, version));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Delay);
        QCOMPARE(writeVersionsRead(disk("/a/doc.txt")), QByteArray("appeared meanwhile"));
        QCOMPARE(writeVersionsNames(disk("/a")), QStringList {"doc.txt"});
    }

    void restoreWhosePermissionChangeFails()
    {
        const CDBVersion stored = archivedAndGone("/a/doc.txt", "version");
        QVERIFY(stored.isValid(true));
        // Set only after archivedAndGone(), so that the preparation runs with the normal
        // permission step.
        m_Ops->failPermissions = true;
        CDBFile file = fileRow("/a/doc.txt");
        CDBVersion version = stored;
        QVERIFY(!m_Ops->restoreFileVersionInFS(file, version));
        // One call proves that the restore got as far as the permission step and did not fail
        // earlier with the same Delay status.
        QCOMPARE(m_Ops->permissionCalls, 1);
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Delay);
        // The file already renamed into place has to be taken away again. If it stayed, the folder
        // would hold a file with wrong permissions although the restore reported failure.
        QVERIFY(writeVersionsNames(disk("/a")).isEmpty());
    }

    void restoreOfAVersionWhosePackageHasGone()
    {
        const CDBVersion stored = archivedAndGone("/a/doc.txt", "version");
        QVERIFY(stored.isValid(true));
        // A package that has gone was ended before: the one being filled is always there.
        QVERIFY(m_Space->getArchiveCache()->endPackage(stored.getResourceID(), false));
        // Removes the whole version cache folder behind the archive's back, while the row still
        // says Archived. The restore must notice this by itself.
        QVERIFY(QDir(CArchiveManager::instance()->getVersionCacheFolder().absolutePathAndName()).removeRecursively());
        CDBFile file = fileRow("/a/doc.txt");
        CDBVersion version = stored;
        QVERIFY(!m_Ops->restoreFileVersionInFS(file, version));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::WaitForDownload);
        // The object passed in loses the flag as well as the stored row checked below, so a caller
        // that goes on using it does not look in the version cache again.
        QVERIFY(!version.testFlag(CDBVersionFlag::Archived));
        // The archive dropped the gone package's record, and with it the
        // row's claim on the package.
        QVERIFY(!versionRow("/a/doc.txt").testFlag(CDBVersionFlag::Archived));
        const QList<CRecordingTransferManager::DownloadRequest> made = CRecordingTransferManager::installed()->getDownloadRequests();
        QCOMPARE(made.size(), 1);
        QCOMPARE(made.first().resourceID, stored.getResourceID());
        // A restore asks without any flag and without immediate scheduling, and sets
        // m_ScheduleDownloader instead. An export does the opposite, see
        // exportOfAVersionNotHeldLocally.
        QCOMPARE(int(made.first().flags), 0);
        QVERIFY(!made.first().scheduleNow);
        QVERIFY(m_Ops->m_ScheduleDownloader);
        QVERIFY(writeVersionsNames(disk("/a")).isEmpty());
    }

    void restoreWhoseDownloadCannotBeRequested()
    {
        const CDBVersion stored = archivedAndGone("/a/doc.txt", "version");
        QVERIFY(m_Space->getArchiveCache()->endPackage(stored.getResourceID(), false));
        QVERIFY(QDir(CArchiveManager::instance()->getVersionCacheFolder().absolutePathAndName()).removeRecursively());
        CRecordingTransferManager::installed()->setDownloadBlobFailsForTesting(true);
        CDBFile file = fileRow("/a/doc.txt");
        CDBVersion version = stored;
        QVERIFY(!m_Ops->restoreFileVersionInFS(file, version));
        // With no request made there is no download to wait for, so the status is Error and not
        // WaitForDownload, and the downloader need not be scheduled.
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Error);
        QVERIFY(!m_Ops->m_ScheduleDownloader);
    }

    void restoreFromTheSpaceFileCache()
    {
        m_Tree->file("/a/doc.txt", "cached");
        CDBFile file = fileRow("/a/doc.txt");
        CDBVersion version = versionRow("/a/doc.txt");
        CSpaceFileCacheManager *cache = CKernel::sSpaceFileCacheManager();
        QVERIFY(cache);
        // This moves the file from the Space into the cache under the version's global ID. The
        // target path is therefore free, as the restore requires; with a file still there it would
        // end in Delay.
        QVERIFY(cache->moveIn(m_Space->getSpaceID(), CPath(disk("/a/doc.txt")), version.getGlobalID(), true));
        QVERIFY(cache->exists(m_Space->getSpaceID(), version.getGlobalID()));
        QVERIFY(m_Ops->restoreFileVersionInFS(file, version));
        QCOMPARE(writeVersionsRead(disk("/a/doc.txt")), QByteArray("cached"));
        // The restore takes the content out of this cache, so afterwards it exists once, at its
        // target.
        QVERIFY(!cache->exists(m_Space->getSpaceID(), version.getGlobalID()));
        QVERIFY(CRecordingTransferManager::installed()->getDownloadRequests().isEmpty());
    }

    void restoreRefusesCachedContentOfAnotherSize()
    {
        // Another member's bytes kept under this version's ID (as a
        // same-second edit once left them): not written out as it.
        m_Tree->file("/a/doc.txt", "the version's own bytes");
        CDBFile file = fileRow("/a/doc.txt");
        CDBVersion version = versionRow("/a/doc.txt");
        // Written after the rows were made, so the version still describes the 23 bytes of the
        // first text while the cache receives the 11 bytes of this one.
        QVERIFY(writeVersionsWrite(disk("/a/doc.txt"), "other bytes"));
        CSpaceFileCacheManager *cache = CKernel::sSpaceFileCacheManager();
        QVERIFY(cache);
        QVERIFY(cache->moveIn(m_Space->getSpaceID(), CPath(disk("/a/doc.txt")), version.getGlobalID(), true));
        QVERIFY(!m_Ops->restoreFileVersionInFS(file, version));
        // Cached content of the wrong size is treated as if it were not there: the version is
        // requested for download and nothing is written to the folder.
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::WaitForDownload);
        QVERIFY(!QFileInfo::exists(disk("/a/doc.txt")));
        QVERIFY(writeVersionsNames(disk("/a")).isEmpty());
        const QList<CRecordingTransferManager::DownloadRequest> made = CRecordingTransferManager::installed()->getDownloadRequests();
        QCOMPARE(made.size(), 1);
        QCOMPARE(made.first().resourceID, version.getResourceID());
    }

    void restoreDuringAnUnpurgeFromBackup_data()
    {
        QTest::addColumn<QByteArray>("backup");
        QTest::addColumn<bool>("result");
        QTest::addColumn<int>("status");
        QTest::newRow("same content") << QByteArray("version") << true << int(CFSDBOperations::Success);
        // Different content is a settled case, not a failure: the call returns true but reports
        // Skip and writes nothing. The texts differ in length too, 5 bytes against 7.
        QTest::newRow("different content") << QByteArray("other") << true << int(CFSDBOperations::Skip);
    }
    void restoreDuringAnUnpurgeFromBackup()
    {
        QFETCH(QByteArray, backup);
        QFETCH(bool, result);
        QFETCH(int, status);
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Restored");
        options.phase = CSpace::P_UNPURGING_SPACE_FROM_BACKUP;
        // Replaces the Space from init(), since the phase is given when a Space is created.
        makeSpace(options);
        m_Tree->file("/a/doc.txt", "version");
        // The content was never imported into a cache, so once the file is gone the backup is the
        // one local copy left.
        QVERIFY(QFile::remove(disk("/a/doc.txt")));
        const CPath backupRoot = m_Fixture->homePath().append(CPath(QStringLiteral("backup")));
        QVERIFY(m_Space->setBackupSpaceRootInDB(backupRoot));
        // The backup mirrors the Space: the file lies at the same relative path below the backup
        // root.
        QVERIFY(writeVersionsWrite(CPath(backupRoot).append(CPath(QStringLiteral("a/doc.txt"))).absolutePathAndName(),
            backup));
        CDBFile file = fileRow("/a/doc.txt");
        CDBVersion version = versionRow("/a/doc.txt");
        QCOMPARE(m_Ops->restoreFileVersionInFS(file, version), result);
        QCOMPARE(int(m_Ops->m_Status), status);
        // Holds for both rows. Even when the backup's content does not fit, no download is
        // requested.
        QVERIFY(CRecordingTransferManager::installed()->getDownloadRequests().isEmpty());
        if (status == CFSDBOperations::Success)
            QCOMPARE(writeVersionsNames(disk("/a")), QStringList {"doc.txt"});
        else
            QVERIFY(writeVersionsNames(disk("/a")).isEmpty());
    }

    void restoreChecks_data()
    {
        QTest::addColumn<quint32>("extraFlags");
        QTest::addColumn<bool>("deletedVersion");
        QTest::addColumn<int>("status");
        // The text of the failed condition as the log captures it. Rewording the condition in the
        // restore code means changing it here as well.
        QTest::addColumn<QString>("assertion");
        // Test data is matched to its column by exact type, so the casts and the 0u in the next
        // row are needed.
        QTest::newRow("virtual") << quint32(CDBFileFlag::Virtual) << false << int(CFSDBOperations::Error)
                                 << "!file.isVirtual()";
        QTest::newRow("deleted version") << 0u << true << int(CFSDBOperations::Error) << "!version.isDeleted()";
    }
    void restoreChecks()
    {
        QFETCH(quint32, extraFlags);
        QFETCH(bool, deletedVersion);
        QFETCH(int, status);
        QFETCH(QString, assertion);
        CSpaceTreeBuilder::Options options;
        options.extraFlags = extraFlags;
        m_Tree->file("/x", "x", options);
        CDBFile file = fileRow("/x");
        CDBVersion version = versionRow("/x");
        if (deletedVersion) {
            // Marks only the object in memory as deleted, with the deleter and time that go with
            // the flag. The restore must judge the version it is handed.
            version.setFlag(CDBVersionFlag::Deleted, true);
            version.setDeleterID(1);
            version.setDeleteTimeDouble(1000.0);
        }
        // Starts capturing after the preparation, so that the conditions found are those of the
        // restore call.
        CLogCapture log;
        QVERIFY(!m_Ops->restoreFileVersionInFS(file, version));
        QCOMPARE(int(m_Ops->m_Status), status);
        QVERIFY(log.assertConditions().contains(assertion));
    }

    // ---- Export --------------------------------------------------------------

    void exportWritesTheVersion()
    {
        CSpaceTreeBuilder::Options options;
        options.permissions = 0x6640;
        const CDBVersion stored = archivedAndGone("/a/doc.txt", "exported", options);
        CDBFile file = fileRow("/a/doc.txt");
        CDBVersion version = stored;
        // Neither "new" nor "dir" exists yet; the export has to create the whole path.
        const QString target = outside(QStringLiteral("new/dir/doc.txt"));
        QVERIFY(m_Ops->exportFileVersionInFS(file, version, target));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        QCOMPARE(writeVersionsRead(target), QByteArray("exported"));
        QCOMPARE(writeVersionsNames(QFileInfo(target).path()), QStringList {"doc.txt"});
        // 0x6640 without the user digit: read and write for the owner, read for the group.
        QCOMPARE(writeVersionsMasked(QFileInfo(target).permissions()), 0x6040);
        QCOMPARE(QFileInfo(target).lastModified().toSecsSinceEpoch(), version.getCreateTime().toSecsSinceEpoch());
    }

    void exportReplacesAFileElsewhere()
    {
        const CDBVersion stored = archivedAndGone("/doc.txt", "new content");
        const QString target = outside(QStringLiteral("doc.txt"));
        // An existing file outside the Space is replaced, unlike in a restore, where a file at the
        // target leads to Delay.
        QVERIFY(writeVersionsWrite(target, "old content"));
        CDBFile file = fileRow("/doc.txt");
        CDBVersion version = stored;
        QVERIFY(m_Ops->exportFileVersionInFS(file, version, target));
        QCOMPARE(writeVersionsRead(target), QByteArray("new content"));
        QCOMPARE(writeVersionsNames(QFileInfo(target).path()), QStringList {"doc.txt"});
    }

    void exportWhoseCopyFailsKeepsTheOldFile()
    {
        const CDBVersion stored = archivedAndGone("/doc.txt", "new content");
        // The package is there, its entry is not: the copy fails.
        const QString package = CArchiveManager::instance()->getVersionCacheFolder().absolutePathAndName();
        // Deletes the files but leaves the folders, so the package still seems to be there and the
        // failure comes only when its content is copied.
        QDirIterator it(package, QDir::Files, QDirIterator::Subdirectories);
        int removed = 0;
        while (it.hasNext()) {
            // The Space's package log is no package.
            const QString path = it.next();
            if (QFileInfo(path).fileName() != QLatin1String("package-log"))
                removed += QFile::remove(path) ? 1 : 0;
        }
        // Guards the preparation: exactly one content file must have been hit, otherwise the
        // export would fail for another reason or not at all.
        QCOMPARE(removed, 1);
        const QString target = outside(QStringLiteral("doc.txt"));
        QVERIFY(writeVersionsWrite(target, "old content"));
        CDBFile file = fileRow("/doc.txt");
        CDBVersion version = stored;
        QVERIFY(m_Ops->exportFileVersionInFS(file, version, target));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Skip);
        // The old file may be replaced only once the new content has been written completely.
        // Removing it first would leave the user with neither.
        QCOMPARE(writeVersionsRead(target), QByteArray("old content"));
        QCOMPARE(writeVersionsNames(QFileInfo(target).path()), QStringList {"doc.txt"});
    }

    void exportOfAVersionNotHeldLocally()
    {
        // The builder's file still lies in the Space, but nothing was put into a cache. The export
        // does not fall back on the working file and asks for a download.
        m_Tree->file("/doc.txt", "remote only");
        CDBFile file = fileRow("/doc.txt");
        CDBVersion version = versionRow("/doc.txt");
        const QString target = outside(QStringLiteral("doc.txt"));
        QVERIFY(!m_Ops->exportFileVersionInFS(file, version, target));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::WaitForDownload);
        const QList<CRecordingTransferManager::DownloadRequest> made = CRecordingTransferManager::installed()->getDownloadRequests();
        QCOMPARE(made.size(), 1);
        // The user is waiting for an export, so the request is marked as the user's and scheduled
        // at once. That is why m_ScheduleDownloader stays false below.
        QCOMPARE(int(made.first().flags), int(CDBTransferLoadFlag::UserRequested));
        QVERIFY(made.first().scheduleNow);
        QVERIFY(!m_Ops->m_ScheduleDownloader);
        QVERIFY(!QFileInfo::exists(target));
        QVERIFY(writeVersionsNames(QFileInfo(target).path()).isEmpty());
    }

    // Paths an export must never write or delete.
    void exportRefuses_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("onto a folder") << "folder";
        QTest::newRow("onto a symbolic link") << "link";
        QTest::newRow("into the data folder") << "data";
        QTest::newRow("onto a file of a Space") << "space";
        QTest::newRow("through a linked folder into a Space") << "linkedSpace";
    }
    void exportRefuses()
    {
        QFETCH(QString, kind);
        const CDBVersion stored = archivedAndGone("/doc.txt", "content");
        QVERIFY(writeVersionsWrite(disk("/keep.txt"), "user data"));
        QString target;
        // A file that must survive unchanged. It stays empty for the two Space cases, because
        // those are covered by the check on "/keep.txt" at the end.
        QString guarded;
        QByteArray guardedContent = "user data";
        if (kind == QLatin1String("folder")) {
            target = outside(QStringLiteral("folder"));
            // Writing this file later also creates the folder that serves as the target.
            guarded = target + QStringLiteral("/inside.txt");
        } else if (kind == QLatin1String("link")) {
            guarded = outside(QStringLiteral("real.txt"));
            target = outside(QStringLiteral("link.txt"));
        } else if (kind == QLatin1String("data")) {
            target = m_Fixture->dataPath().append(CPath(QStringLiteral("settings.ini"))).absolutePathAndName();
            guarded = target;
        } else if (kind == QLatin1String("space")) {
            target = disk("/keep.txt");
        } else {
            QVERIFY(QDir().mkpath(outside(QString())));
            QVERIFY(QFile::link(m_Space->getSpaceRoot().absolutePathAndName(), outside(QStringLiteral("spacelink"))));
            // As text this path lies outside the Space, but through the link it is the Space's own
            // "/keep.txt". Comparing path names without resolving links would let it pass.
            target = outside(QStringLiteral("spacelink/keep.txt"));
        }
        if (!guarded.isEmpty())
            QVERIFY(writeVersionsWrite(guarded, guardedContent));
        // The link is made after its destination has been written, so it points to an existing
        // file when the export looks at it.
        if (kind == QLatin1String("link"))
            QVERIFY(QFile::link(guarded, target));
        CDBFile file = fileRow("/doc.txt");
        CDBVersion version = stored;
        CLogCapture log;
        QVERIFY(m_Ops->exportFileVersionInFS(file, version, target));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Skip);
        // The message is what tells a refusal from a failed copy, since both return true with
        // Skip.
        QVERIFY(log.contains(QStringLiteral("Refused to export version.")));
        QCOMPARE(writeVersionsRead(disk("/keep.txt")), QByteArray("user data"));
        if (!guarded.isEmpty())
            QCOMPARE(writeVersionsRead(guarded), guardedContent);
        // The link itself must survive too; replacing it with a regular file would leave the
        // guarded content intact and still be wrong.
        if (kind == QLatin1String("link"))
            QVERIFY(QFileInfo(target).isSymLink());
        if (kind == QLatin1String("folder"))
            QVERIFY(QFileInfo(target).isDir());
    }

    // ---- Permissions and time stamps ---------------------------------------

    void handlePermissionChange_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<int>("status");
        // -1 means that no rescan error may be recorded. In the next column -1 means that the
        // permissions are not checked, as there is no file left to look at.
        QTest::addColumn<int>("rescanError");
        QTest::addColumn<int>("diskPermissions");
        QTest::newRow("unchanged") << "unchanged" << int(CFSDBOperations::Success) << -1 << 0x6044;
        QTest::newRow("not on disk") << "notOnDisk" << int(CFSDBOperations::Success) << -1 << 0x6044;
        QTest::newRow("changed") << "changed" << int(CFSDBOperations::Success) << -1 << 0x6000;
        QTest::newRow("edited since its version") << "edited" << int(CFSDBOperations::Delay) << -1 << 0x6044;
        // Only the time tells: setting the permissions would write the
        // version's time back and hide the edit from the scanner.
        QTest::newRow("edited to the same size") << "sameSize" << int(CFSDBOperations::Delay) << -1 << 0x6044;
        QTest::newRow("a folder in its place") << "folder" << int(CFSDBOperations::Rescan)
                                               << int(CRescanErrorInfo::NotAFile) << -1;
        QTest::newRow("missing") << "missing" << int(CFSDBOperations::Rescan)
                                 << int(CRescanErrorInfo::FileDoesNotExist) << -1;
    }
    void handlePermissionChange()
    {
        QFETCH(QString, situation);
        QFETCH(int, status);
        QFETCH(int, rescanError);
        QFETCH(int, diskPermissions);
        m_Tree->file("/x.txt", "content");
        CDBFile file = fileRow("/x.txt");
        // Taken before the row is changed, because the method is given the old values and finds
        // out from them whether there is anything to do.
        const QFileDevice::Permissions previous = file.getPermissions();
        const CFSInfo::Attributes attributes = file.getAttributes();
        const qint64 modified = QFileInfo(disk("/x.txt")).lastModified().toSecsSinceEpoch();
        if (situation != QLatin1String("unchanged"))
            file.setPermissions(QFileDevice::Permissions(0x6600));
        // Says that no version of the file is on disk, although one is. The file can then show
        // that it was left alone.
        if (situation == QLatin1String("notOnDisk"))
            file.setCurrentVersionIDInFS(0);
        else if (situation == QLatin1String("edited"))
            QVERIFY(writeVersionsWrite(disk("/x.txt"), "edited by the user"));
        // One hour later, so the edit differs from the version's time even when only whole seconds
        // are compared.
        const QDateTime editTime = QDateTime::fromSecsSinceEpoch(modified + 3600, Qt::UTC);
        if (situation == QLatin1String("sameSize")) {
            // Seven bytes like "content", so the size gives no hint of the edit.
            QVERIFY(writeVersionsWrite(disk("/x.txt"), "CONTENT"));
            QVERIFY(CFSInfo(CPath(disk("/x.txt"))).setTimeStamps(QDateTime(), editTime, QDateTime()));
        }
        else if (situation == QLatin1String("folder"))
            QVERIFY(QFile::remove(disk("/x.txt")) && QDir().mkdir(disk("/x.txt")));
        else if (situation == QLatin1String("missing"))
            QVERIFY(QFile::remove(disk("/x.txt")));

        // The method is expected to return true exactly when the status is 0, so the rows with
        // Success need that value to be zero.
        QCOMPARE(m_Ops->handlePermissionAndAttributeChange(file, previous, attributes), status == 0);
        QCOMPARE(int(m_Ops->m_Status), status);
        const CRescanErrorList errors = CSpaceTestAccess::data(*m_Space).m_RescanErrors;
        if (rescanError < 0) {
            QVERIFY(errors.isEmpty());
        } else {
            QCOMPARE(errors.size(), 1);
            QCOMPARE(int(errors.first().error), rescanError);
            QCOMPARE(errors.first().path, CPath(disk("/x.txt")));
        }
        if (diskPermissions >= 0) {
            QCOMPARE(writeVersionsMasked(QFileInfo(disk("/x.txt")).permissions()), diskPermissions);
            // "changed" is left out here, because setting the permissions also writes the
            // version's time.
            if (situation == QLatin1String("unchanged") || situation == QLatin1String("notOnDisk"))
                QCOMPARE(QFileInfo(disk("/x.txt")).lastModified().toSecsSinceEpoch(), modified);
        }
        if (situation == QLatin1String("sameSize")) {
            // The edit keeps its content and time; the scanner finds it and
            // the archiver makes it the file's new version.
            QCOMPARE(writeVersionsRead(disk("/x.txt")), QByteArray("CONTENT"));
            QCOMPARE(QFileInfo(disk("/x.txt")).lastModified().toSecsSinceEpoch(), editTime.toSecsSinceEpoch());
            // The scanner is given nothing but the Space, so the state and the scan job it works
            // from are set on the Space directly.
            m_Space->setEnabled(true);
            m_Space->setIsReadOnlySpace(false, false);
            m_Space->setInitialScanned(true);
            CSpaceTestAccess::data(*m_Space).m_ServerStatistics.setSetTime(1);
            CSpaceTestAccess::data(*m_Space).m_CurrentScanJob = CScanJob(CScanJob::ST_Interval, 0, false);
            CScanner scanner(m_Space.data(), nullptr);
            bool changed = false;
            QVERIFY(scanner.process(&changed));
            QVERIFY(changed);
            QList<CEvent> changes = writeVersionsScannedChanges(m_Space->getSpaceID());
            // The edit must appear as one single change; first() below also depends on the list
            // not being empty.
            QCOMPARE(changes.size(), 1);
            QCOMPARE(changes.first().getEventType(), CEventType::ET_FS_FileModified);
            CArchiver archiver(m_Space.data(), m_Task.get());
            QVERIFY(archiver.process(changes.first()));
            const CDBFile after = fileRow("/x.txt");
            QVERIFY(after.getCurrentVersionIDInFS() != m_Tree->versionID("/x.txt"));
            const CDBVersion edit = CDBVersion::getEntryByID(after.getCurrentVersionIDInFS());
            // The seven bytes of "CONTENT": the new version describes the edit and not the
            // permission change.
            QCOMPARE(edit.getSize(), qint64(7));
            QVERIFY(!edit.getResourceID().isEmpty());
        }
    }

    void handlePermissionChangeOfAFolder()
    {
        m_Tree->folder("/d");
        CDBFile dir = fileRow("/d");
        const QFileDevice::Permissions previous = dir.getPermissions();
        // Folders need the execute bit to be entered, hence 7 instead of 6. Masked, 0x7700 becomes
        // 0x7000.
        dir.setPermissions(QFileDevice::Permissions(0x7700));
        QVERIFY(m_Ops->handlePermissionAndAttributeChange(dir, previous, dir.getAttributes()));
        QCOMPARE(writeVersionsMasked(QFileInfo(disk("/d")).permissions()), 0x7000);
    }

    void correctTimeStamps()
    {
        m_Tree->file("/x.txt", "content");
        CDBFile file = fileRow("/x.txt");
        CDBVersion version = versionRow("/x.txt");
        CFSInfo entry(CPath(disk("/x.txt")));
        // A fixed time in the past, so that a corrected stamp can be told from an untouched one.
        const QDateTime other = QDateTime::fromSecsSinceEpoch(1600000000, Qt::UTC);
        QVERIFY(entry.setTimeStamps(QDateTime(), other, QDateTime()));
        // Without a version nothing is corrected.
        QVERIFY(m_Ops->correctTimeStampsInFS(file));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        QCOMPARE(QFileInfo(disk("/x.txt")).lastModified().toSecsSinceEpoch(), other.toSecsSinceEpoch());
        // With its version the file takes the version's time, in whole seconds.
        QVERIFY(m_Ops->correctTimeStampsInFS(file, version));
        QCOMPARE(QFileInfo(disk("/x.txt")).lastModified().toSecsSinceEpoch(),
            version.getCreateTime().toSecsSinceEpoch());
        // A missing file is nothing to correct.
        QVERIFY(QFile::remove(disk("/x.txt")));
        QVERIFY(m_Ops->correctTimeStampsInFS(file, version));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
    }

    void deleteOnDisk()
    {
        const CPath file(outside(QStringLiteral("f")));
        const CPath dir(outside(QStringLiteral("d")));
        QVERIFY(writeVersionsWrite(file.absolutePathAndName(), "x"));
        // The folder is not empty, so the deletion has to remove its content as well.
        QVERIFY(writeVersionsWrite(dir.absolutePathAndName() + QStringLiteral("/inner"), "y"));
        QVERIFY(m_Ops->deleteFSFile(file));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        // Deleting a missing file returns true with Skip, while a missing folder further down
        // gives Success. Callers that look at the status must not treat the two alike.
        QVERIFY(m_Ops->deleteFSFile(file));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Skip);
        QVERIFY(m_Ops->deleteFSDir(dir, true));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        QVERIFY(!QFileInfo::exists(dir.absolutePathAndName()));
        QVERIFY(m_Ops->deleteFSDir(dir, true));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
    }

    // ---- Crash ---------------------------------------------------------------

    // A child restores a 20 MiB version and is killed at a random moment;
    // the target is then absent or whole, and anything left beside it is a
    // temporary file the ignore filters hide.
    void killedDuringARestore()
    {
        // The moment of the kill is random, so a single run would prove little; several runs
        // spread over the stages of the restore.
        const int runs = 8;
        for (int run = 0; run < runs; ++run) {
            QProcess child;
            // Keeps the child's error output apart, so that log lines cannot mix with the line
            // parsed below.
            child.setProcessChannelMode(QProcess::SeparateChannels);
            child.start(testHelperPath(QStringLiteral("restoreprobe")), QStringList());
            QVERIFY2(child.waitForStarted(10000), qPrintable(child.errorString()));
            QByteArray out;
            const QElapsedTimer timer = []() { QElapsedTimer t; t.start(); return t; }();
            while (!out.contains('\n') && timer.elapsed() < 60000) {
                // A quiet second ends the loop only if the child is no longer running; a slow
                // child is given up to the 60 seconds of the timer.
                if (!child.waitForReadyRead(1000) && child.state() != QProcess::Running)
                    break;
                out += child.readAllStandardOutput();
            }
            // Later lines ("DONE …") may arrive in the same read.
            const QList<QByteArray> words = out.left(out.indexOf('\n')).trimmed().split(' ');
            // The line consists of READY, the home folder, the target folder and the checksum in
            // hex. It is split at spaces, so none of the paths may contain one. If no complete
            // line came, the count is not four and the output is shown.
            QVERIFY2(words.size() == 4 && words.first() == "READY", out.constData());
            const QString home = QString::fromLocal8Bit(words.at(1));
            const QString folder = QString::fromLocal8Bit(words.at(2));
            const QByteArray md5 = QByteArray::fromHex(words.at(3));
            // The moment of the kill is what this test varies: from at once
            // to after the restore has ended.
            QThread::usleep(QRandomGenerator::global()->bounded(0, 120000));
            child.kill();
            // The folder may be examined only when the child has really ended, as it could still
            // be writing before that.
            QVERIFY(child.waitForFinished(10000));

            const QString target = folder + QStringLiteral("/big.bin");
            // A missing target is a valid outcome, as the kill may come before the rename. A
            // target that exists must match the full checksum.
            if (QFileInfo::exists(target)) {
                QFile file(target);
                QVERIFY(file.open(QIODevice::ReadOnly));
                QCryptographicHash hash(QCryptographicHash::Md5);
                QVERIFY(hash.addData(&file));
                QCOMPARE(hash.result(), md5);
            }
            for (const QString &name : writeVersionsNames(folder)) {
                if (name == QLatin1String("big.bin"))
                    continue;
                // The filter is asked with the path as seen inside a Space, where the folder is
                // "/a". A name it let through would be taken for a user's file by a scan.
                QVERIFY2(CFSFilter::instance()->isFiltered(CPath(QStringLiteral("/a/") + name)), qPrintable(name));
            }
            // The killed child cannot clean up after itself. A check that fails above returns
            // first, so the folder of a failed run stays for inspection.
            QVERIFY(QDir(home).removeRecursively());
        }
    }
};

// The moc file is included after this because the class with Q_OBJECT is defined in a .cpp file;
// without it the class's meta-object code would be missing at link time.
KM_TEST_MAIN(TestWriteVersions)
#include "tst_writeversions.moc"

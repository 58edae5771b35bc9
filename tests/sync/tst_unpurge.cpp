/*
 * Checks how CFSDBOperations drops a delayed file version, takes a version out of the Space folder
 * and brings a purged one back. Each test builds rows and mostly real files with the tree builder,
 * then uses raw SQL or direct writes to make database and disk disagree. Only after that does it
 * load the file and version rows, hand them to one operation of m_Ops, and compare the returned
 * bool and m_Status with the rows, the folder and the Space file cache. The cache instance, the
 * fault hook and the log are shared by the whole process, so a test that changes one of them must
 * put it back.
 */
#include <QtTest>

#include <QCryptographicHash>

#include <cerrno>
#include <memory>

#include <QScopeGuard>
#include <QSignalSpy>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "core/GuiItemCache.h"
#include "core/SoftLocks.h"
#include "core/Space.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBQuery.h"
#include "db/DBVersion.h"
#include "fs/File.h"
#include "fs/FileInfo.h"
#include "kernel/Log.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "sync/FSDBOperations.h"
#include "sync/SpaceFileCacheManager.h"
#include "support/TestMain.h"

namespace {

// Every removal fails, as in a folder the user may not write to.
bool unpurgeRemoveRefused(CFile::ChangeStep step, const CPath &)
{
    // True makes the step fail. Any other step gets false and goes ahead, so only the removal
    // itself is refused.
    return step == CFile::CS_Remove;
}

// Runs raw SQL past the row classes, to set up states that the tree builder does not produce. A
// failed statement returns false, so callers wrap the call in QVERIFY.
bool unpurgeExec(const QString &statement)
{
    CDBQuery query = CDBQuery::mkQuery(statement);
    return query.execute();
}

// Reads the row afresh from the database. Tests call it again after an operation to see what was
// stored, as opposed to what the object they passed in now holds.
CDBFile unpurgeFileRow(quint32 id)
{
    bool ok = false;
    return CDBFile::getEntryByID(id, &ok);
}

CDBVersion unpurgeVersionRow(quint32 id)
{
    bool ok = false;
    return CDBVersion::getEntryByID(id, &ok);
}

// Tells a deleted row from a kept one: 0 once the delete went through, 1 when it was rolled back.
int unpurgeCount(const QString &table, quint32 id)
{
    return CDBFixture::count(table, QStringLiteral("ID = %1").arg(id));
}

QString unpurgeLocal(const CPath &path)
{
    return path.absolutePathAndName(false, false);
}

// Writes the file with a chosen modification time, creating its folders first. The result of
// mkpath is not looked at, because a missing folder makes the open fail and so returns false
// anyway.
bool unpurgeWrite(const QString &local, const QByteArray &bytes, qint64 modifiedSecs)
{
    QDir().mkpath(QFileInfo(local).path());
    QFile out(local);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(bytes) != bytes.size())
        return false;
    // The file must be closed before its time is set. Bytes still in the buffer would otherwise
    // reach the disk after utime and move the modification time to now.
    out.close();
    struct utimbuf times;
    times.actime = times.modtime = time_t(modifiedSecs);
    return ::utime(QFile::encodeName(local).constData(), &times) == 0;
}

// A Space file cache that takes nothing in.
class CUnpurgeRefusingCache : public CSpaceFileCacheManager
{
public:
    // False tells the caller that the content was not taken, so the caller has to decide what
    // becomes of the file on disk. The rest of the cache behaves as in the base class.
    bool moveIn(quint32, const CPath &, const QByteArray &, bool) override { return false; }
};

} // namespace

class TestUnpurge : public QObject
{
    Q_OBJECT

private:
    // The order matters: m_Ops is given raw pointers to the Space and the task, so it is created
    // last and released first.
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    std::unique_ptr<CSpaceTreeBuilder> m_Tree;
    std::unique_ptr<CProbeSpaceTask> m_Task;
    std::unique_ptr<CFSDBOperations> m_Ops;

    CPath disk(const QString &path) const { return m_Tree->diskPath(path); }
    // Also true when a folder has that name, so tests that put a folder in the way check isDir
    // instead.
    bool onDisk(const QString &path) const { return QFileInfo::exists(unpurgeLocal(disk(path))); }
    // Asked for on each call and not stored, because tests swap the instance with
    // setInstanceForTesting.
    CSpaceFileCacheManager *cache() const { return CSpaceFileCacheManager::instance(); }
    // The tree builder's default modification time in whole seconds, the base from which the tests
    // count their offsets.
    static qint64 defaultSecs() { return CSpaceTreeBuilder::defaultModified().toSecsSinceEpoch(); }

    // A file of two versions whose first is an hour older, purged: the row
    // keeps the FSID it had, CurrentVersionIDInFS is 0.
    void twoVersionsPurged(const QString &path)
    {
        CSpaceTreeBuilder::Options two;
        two.versions = 2;
        m_Tree->file(path, "hello", two);
        const QList<quint32> versions = m_Tree->versionIDs(path);
        // CreateTime is in milliseconds, hence the factor 1000. The 'f' format with no decimals
        // writes out every digit; the default format would round to six digits and use an
        // exponent.
        QVERIFY(unpurgeExec(QStringLiteral("UPDATE tbl_version SET CreateTime = %1 WHERE ID = %2")
                                .arg(double((defaultSecs() - 3600) * 1000), 0, 'f', 0)
                                .arg(versions.first())));
        // Only the row is purged. The file that the builder wrote stays in the folder, and each
        // test then keeps, overwrites or removes it to get the case it needs.
        QVERIFY(unpurgeExec(
            QStringLiteral("UPDATE tbl_file SET CurrentVersionIDInFS = 0 WHERE ID = %1").arg(m_Tree->fileID(path))));
    }

    // The content in the Space file cache as the version's, as a download
    // or an earlier purge leaves it there.
    void cacheContent(const CDBVersion &version, const QByteArray &content)
    {
        // The cache takes a file over by moving it, so the content is first written to a staging
        // folder of its own. That folder deletes itself on return.
        QTemporaryDir staging;
        QVERIFY(staging.isValid());
        const QString staged = staging.filePath("staged");
        QVERIFY(unpurgeWrite(staged, content, defaultSecs()));
        QVERIFY(cache()->moveIn(m_Space->getSpaceID(), CPath(staged), version.getGlobalID(), true));
    }

    // What the file in the Space folder holds; empty when it cannot be read.
    QByteArray diskContent(const QString &path) const
    {
        QFile file(unpurgeLocal(disk(path)));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private slots:
    void init()
    {
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(m_Space);
        m_Tree.reset(new CSpaceTreeBuilder(m_Fixture->db(), m_Space->getSpaceID(), m_Space->getSpaceRoot()));
        m_Task.reset(new CProbeSpaceTask(CTask::TaskSynchronizer, m_Space->getSpaceID(), QStringLiteral("CSyncProbe")));
        m_Task->setRunnable(true);
        m_Ops.reset(new CFSDBOperations(m_Space.data(), m_Task.get()));
    }

    void cleanup()
    {
        // A refusing cache lives on the stack of its test. A QVERIFY that fails returns before the
        // test's own reset, and this line then keeps the next test from using a dead object.
        CSpaceFileCacheManager::setInstanceForTesting(nullptr);
        m_Ops.reset();
        m_Task.reset();
        m_Tree.reset();
        m_Space.clear();
        m_Fixture.reset();
        // The log object outlives the test, so the level is set back for the next one.
        CLog::instance()->setLogLevel(CLog::LogLevelWarning);
    }

    // ---- deleteDelayedFileVersion ---------------------------------------------

    void deleteDelayedFileVersion_data()
    {
        QTest::addColumn<bool>("deleteFile");
        QTest::addColumn<bool>("leavingDisk");
        QTest::addColumn<int>("versions");
        QTest::newRow("delete file, only version") << true << false << 1;
        QTest::newRow("staying on disk") << false << false << 2;
        QTest::newRow("leaving disk") << false << true << 2;
    }

    // Drops a delayed version that the file row names as the one on disk. Either the file row goes
    // with it, or the file stays and its CurrentVersionIDInFS changes: back to the parent version
    // when the file stays on disk, to 0 when it leaves the disk.
    void deleteDelayedFileVersion()
    {
        QFETCH(bool, deleteFile);
        QFETCH(bool, leavingDisk);
        QFETCH(int, versions);
        CSpaceTreeBuilder::Options o;
        o.versions = versions;
        o.inFS = false;
        m_Tree->file("/x.txt", "hello", o);
        const quint32 fileID = m_Tree->fileID("/x.txt");
        const QList<quint32> ids = m_Tree->versionIDs("/x.txt");
        const quint32 delayedID = ids.last();
        // Version IDs come oldest first. With two versions the last is the delayed one and the
        // first its parent; with one version there is no parent, which is stored as 0.
        const quint32 parentID = ids.size() > 1 ? ids.first() : 0;
        QVERIFY(unpurgeExec(QStringLiteral("UPDATE tbl_version SET ResourceID = x'', ParentVersionID = %1 "
                                           "WHERE ID = %2")
                                .arg(parentID)
                                .arg(delayedID)));
        // The builder was told inFS = false, so the row has to be pointed at the delayed version
        // by hand. Only the row says so; the test needs no file in the folder.
        QVERIFY(unpurgeExec(QStringLiteral("UPDATE tbl_file SET CurrentVersionIDInFS = %1 WHERE ID = %2")
                                .arg(delayedID)
                                .arg(fileID)));
        CDBFile file = unpurgeFileRow(fileID);
        // Kept aside because the operation clears the file object when it deletes the row, and the
        // lock is looked up by this ID afterwards.
        const QByteArray fileGlobalID = file.getGlobalID();
        CDBVersion delayed = unpurgeVersionRow(delayedID);
        bool isNew = false;
        // A lock on the delayed version shows what happens to locks: it is marked deleted only
        // when the file leaves the disk, and survives when the parent version takes over.
        QVERIFY(m_Space->getSoftLocks()->setLock(CSoftLock::FileLock, file.getGlobalID(), delayed.getGlobalID(),
            m_Fixture->userName(), QStringLiteral("Me"), 7, isNew));
        // Loads the file into the item cache first, so that the lookup after the delete can show
        // that no old entry is left behind.
        QVERIFY(CGuiItemCache::instance()->getFile(fileID, true).getID() == fileID);
        QSignalSpy changed(m_Ops.get(), &CFSDBOperations::fileEntryChanged);
        QSignalSpy versionChanged(m_Ops.get(), &CFSDBOperations::versionEntryChanged);

        QVERIFY(m_Ops->deleteDelayedFileVersion(file, delayed, deleteFile, leavingDisk));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        // The version object is passed by reference and cleared on success, so a caller cannot go
        // on using an ID whose row is gone.
        QVERIFY((delayed.getID() == 0 && !delayed.isValid(false)));
        QCOMPARE(unpurgeCount("tbl_version", delayedID), 0);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(versionChanged.size(), 1);
        const CSoftLock lock = m_Space->getSoftLocks()->getLock(fileGlobalID);
        if (deleteFile) {
            QVERIFY(file.getID() == 0 && !file.isValid(false));
            QCOMPARE(unpurgeCount("tbl_file", fileID), 0);
            QVERIFY(CGuiItemCache::instance()->getFile(fileID, false).getID() == 0);
        } else {
            QCOMPARE(file.getID(), fileID);
            const CDBFile row = unpurgeFileRow(fileID);
            // With two versions, staying on disk gives the parent's ID and leaving the disk gives
            // 0. The next check makes sure that the caller's object was updated along with the
            // row.
            QCOMPARE(row.getCurrentVersionIDInFS(), leavingDisk ? 0u : parentID);
            QCOMPARE(file.getCurrentVersionIDInFS(), row.getCurrentVersionIDInFS());
            QCOMPARE(lock.isDeleted(), leavingDisk);
        }
    }

    // Version and file row are deleted together or not at all. Here the second delete fails, and
    // the first must be undone.
    void failingFileDeleteRollsTheVersionDeleteBack()
    {
        m_Tree->file("/x.txt", "hello");
        const quint32 fileID = m_Tree->fileID("/x.txt");
        const quint32 versionID = m_Tree->versionID("/x.txt");
        // SQLite's abs raises an integer overflow error for the smallest 64-bit number, which has
        // no positive counterpart. The trigger thus makes each delete on tbl_file fail while
        // deletes on tbl_version still work.
        QVERIFY(unpurgeExec(QStringLiteral("CREATE TRIGGER unpurge_fail BEFORE DELETE ON tbl_file "
                                           "BEGIN SELECT abs(-9223372036854775808); END")));
        CDBFile file = unpurgeFileRow(fileID);
        CDBVersion version = unpurgeVersionRow(versionID);
        QVERIFY(!m_Ops->deleteDelayedFileVersion(file, version, true, true));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Error);
        QCOMPARE(unpurgeCount("tbl_version", versionID), 1);
        QCOMPARE(unpurgeCount("tbl_file", fileID), 1);
        // The caller's objects keep their IDs too, so they still match the rows after the
        // rollback.
        QCOMPARE(file.getID(), fileID);
        QCOMPARE(version.getID(), versionID);
    }

    // ---- deleteFileVersionInFS ------------------------------------------------

    void deleteFileVersionInFSIntoTheFileCache()
    {
        m_Tree->file("/x.txt", "hello");
        CDBFile file = unpurgeFileRow(m_Tree->fileID("/x.txt"));
        CDBVersion version = unpurgeVersionRow(m_Tree->versionID("/x.txt"));
        QVERIFY(m_Ops->deleteFileVersionInFS(file, version));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        QVERIFY(!onDisk("/x.txt"));
        QVERIFY(cache()->exists(m_Space->getSpaceID(), version.getGlobalID()));
        // Moving the content into the cache does not count as a file system change, whereas
        // deleting the file outright does, as the next test shows.
        QVERIFY(!m_Ops->m_FileSystemChanged);
    }

    // A refusal by the cache does not stop the removal: the file still matches its version, so it
    // is deleted and m_FileSystemChanged is set.
    void deleteFileVersionInFSDeletesWhatTheCacheRefuses()
    {
        CUnpurgeRefusingCache refusing;
        CSpaceFileCacheManager::setInstanceForTesting(&refusing);
        m_Tree->file("/x.txt", "hello");
        CDBFile file = unpurgeFileRow(m_Tree->fileID("/x.txt"));
        CDBVersion version = unpurgeVersionRow(m_Tree->versionID("/x.txt"));
        QVERIFY(m_Ops->deleteFileVersionInFS(file, version));
        QVERIFY(!onDisk("/x.txt"));
        QVERIFY(m_Ops->m_FileSystemChanged);
        CSpaceFileCacheManager::setInstanceForTesting(nullptr);
    }

    void deleteFileVersionInFSOfAnEditedFileDelays_data()
    {
        QTest::addColumn<QByteArray>("edited");
        // 13 bytes against the 5 of the recorded "hello", so the size alone gives the edit away.
        QTest::newRow("other size") << QByteArray("hello, edited");
        // Told apart by content, not by size.
        QTest::newRow("same size") << QByteArray("jello");
    }

    void deleteFileVersionInFSOfAnEditedFileDelays()
    {
        QFETCH(QByteArray, edited);
        m_Tree->file("/x.txt", "hello");
        // The edit is also dated a minute after the version, as a real one would be.
        QVERIFY(unpurgeWrite(unpurgeLocal(disk("/x.txt")), edited, defaultSecs() + 60));
        CDBFile file = unpurgeFileRow(m_Tree->fileID("/x.txt"));
        CDBVersion version = unpurgeVersionRow(m_Tree->versionID("/x.txt"));
        QVERIFY(!m_Ops->deleteFileVersionInFS(file, version));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Delay);
        QVERIFY(onDisk("/x.txt"));
        // The edited bytes must not be cached under the version's ID, or a later restore would
        // bring them back as that version.
        QVERIFY(!cache()->exists(m_Space->getSpaceID(), version.getGlobalID()));
    }

    // Both ways out are closed: the cache refuses the content and the removal fails. The operation
    // must then ask for a delay and leave the file alone.
    void deleteFileVersionInFSOfAnUnremovableFileDelays()
    {
        CUnpurgeRefusingCache refusing;
        CSpaceFileCacheManager::setInstanceForTesting(&refusing);
        m_Tree->folder("/ro");
        m_Tree->file("/ro/x.txt", "hello");
        // The folder refuses the removal, as a read-only one does.
        CFile::setChangeFaultForTesting(&unpurgeRemoveRefused);
        // Declared after the refusing cache, so it runs before that object is destroyed. It also
        // runs when a QVERIFY returns early.
        const auto restore = qScopeGuard([] {
            CFile::setChangeFaultForTesting(nullptr);
            CSpaceFileCacheManager::setInstanceForTesting(nullptr);
        });
        CDBFile file = unpurgeFileRow(m_Tree->fileID("/ro/x.txt"));
        CDBVersion version = unpurgeVersionRow(m_Tree->versionID("/ro/x.txt"));
        CLogCapture log;
        QVERIFY(!m_Ops->deleteFileVersionInFS(file, version));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Delay);
        QVERIFY(log.contains(qt_error_string(EACCES)));
        QVERIFY(onDisk("/ro/x.txt"));
        QVERIFY(!m_Ops->m_FileSystemChanged);
    }

    void deleteFileVersionInFSChecksItsArguments()
    {
        // The lambda builds the options in place. Two versions are needed so that there is an
        // older one which the disk does not hold.
        m_Tree->file("/x.txt", "hello", [] {
            CSpaceTreeBuilder::Options two;
            two.versions = 2;
            return two;
        }());
        CDBFile file = unpurgeFileRow(m_Tree->fileID("/x.txt"));
        // Not the version the disk holds.
        CDBVersion older = unpurgeVersionRow(m_Tree->versionIDs("/x.txt").first());
        CLogCapture log;
        QVERIFY(!m_Ops->deleteFileVersionInFS(file, older));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Error);
        // The broken precondition is logged and reported as Error; it does not abort the program,
        // so the test can read the condition from the log.
        QVERIFY(log.assertConditions().contains("(dbFile.getCurrentVersionIDInFS() == version.getID())"));
        QVERIFY(onDisk("/x.txt"));
    }

    // ---- unPurgeFileVersion -----------------------------------------------------

    void unPurgeWhenTheDiskHoldsTheVersion()
    {
        // The builder's file is left untouched and only the row claims that it was purged. The
        // operation has to recognise the content and correct the row without writing the file
        // again.
        m_Tree->file("/x.txt", "hello");
        const quint32 fileID = m_Tree->fileID("/x.txt");
        const qint64 fsID = unpurgeFileRow(fileID).getFSID();
        QVERIFY(unpurgeExec(QStringLiteral("UPDATE tbl_file SET CurrentVersionIDInFS = 0 WHERE ID = %1").arg(fileID)));
        const QFileInfo before(unpurgeLocal(disk("/x.txt")));
        CDBFile file = unpurgeFileRow(fileID);
        CDBVersion version = unpurgeVersionRow(m_Tree->versionID("/x.txt"));
        QSignalSpy unpurged(m_Ops.get(), &CFSDBOperations::fileUnpurged);
        QSignalSpy changed(m_Ops.get(), &CFSDBOperations::fileEntryChanged);

        QVERIFY(m_Ops->unPurgeFileVersion(file, version));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        const CDBFile row = unpurgeFileRow(fileID);
        QCOMPARE(row.getCurrentVersionIDInFS(), version.getID());
        QCOMPARE(row.getFSID(), fsID);
        // Not rewritten: the same inode.
        QCOMPARE(CFileInfo(disk("/x.txt"), false).fsID(), quint64(fsID));
        QVERIFY(!cache()->exists(m_Space->getSpaceID(), version.getGlobalID()));
        QCOMPARE(unpurged.size(), 1);
        // The file is reported as unpurged exactly once, but the number of entry changes is left
        // open.
        QVERIFY(changed.size() >= 1);
    }

    // The wanted version is always "hello", 5 bytes. "hello-v1" has 8 and differs by size, while
    // "jello" has 5 and can only be told apart by its content.
    void unPurgeReplacesAnotherKnownVersion_data()
    {
        QTest::addColumn<QByteArray>("onDisk");
        QTest::addColumn<bool>("sameSize");
        // Seconds between the version on disk and the wanted one.
        QTest::addColumn<int>("olderBy");
        QTest::newRow("older version of another size") << QByteArray("hello-v1") << false << 3600;
        // Told apart by content: taking it for the wanted version would
        // write the old content back under the new version.
        QTest::newRow("older version of the same size") << QByteArray("jello") << true << 3600;
        // Two members' edits of one second: the time stamp tells nothing,
        // and the disk's bytes must not go into the cache as the wanted
        // version's (to come straight back under its name).
        QTest::newRow("same second, another size") << QByteArray("hello-v1") << false << 0;
        QTest::newRow("same second, same size") << QByteArray("jello") << true << 0;
    }

    // The folder holds the older version and the cache the wanted one. The operation has to swap
    // them: older content into the cache, wanted content onto the disk.
    void unPurgeReplacesAnotherKnownVersion()
    {
        QFETCH(QByteArray, onDisk);
        QFETCH(bool, sameSize);
        QFETCH(int, olderBy);
        twoVersionsPurged("/x.txt");
        const QList<quint32> versions = m_Tree->versionIDs("/x.txt");
        // Makes the older row describe the 5 bytes of "jello", otherwise the file would count as
        // unknown and not be replaced. For "hello-v1" the row is left as built; the checks at the
        // end show that it carries that content's MD5.
        if (sameSize) {
            QVERIFY(unpurgeExec(QStringLiteral("UPDATE tbl_version SET Size = %1, Fingerprint = X'%2' WHERE ID = %3")
                                    .arg(onDisk.size())
                                    .arg(QString::fromLatin1(QCryptographicHash::hash(onDisk, QCryptographicHash::Md5).toHex()))
                                    .arg(versions.first())));
        }
        // Replaces the hour set by twoVersionsPurged. An olderBy of 3600 stores the same value
        // again, and 0 puts the older version into the second of the builder's default time.
        QVERIFY(unpurgeExec(QStringLiteral("UPDATE tbl_version SET CreateTime = %1 WHERE ID = %2")
                                .arg(double((defaultSecs() - olderBy) * 1000), 0, 'f', 0)
                                .arg(versions.first())));
        // The disk holds version 1 with its time stamp; the cache holds
        // version 2's content.
        QVERIFY(unpurgeWrite(unpurgeLocal(disk("/x.txt")), onDisk, defaultSecs() - olderBy));
        const CDBVersion wanted = unpurgeVersionRow(versions.last());
        const CDBVersion older = unpurgeVersionRow(versions.first());
        cacheContent(wanted, "hello");

        CDBFile file = unpurgeFileRow(m_Tree->fileID("/x.txt"));
        // The operation may change the version it is given, so it gets a copy and the original
        // stays for the comparisons below.
        CDBVersion version = wanted;
        QVERIFY(m_Ops->unPurgeFileVersion(file, version));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        QCOMPARE(diskContent("/x.txt"), QByteArray("hello"));
        // The other version went into the cache under its own ID, not lost.
        QVERIFY(cache()->exists(m_Space->getSpaceID(), older.getGlobalID()));
        // The wanted content was moved out of the cache, not copied.
        QVERIFY(!cache()->exists(m_Space->getSpaceID(), wanted.getGlobalID()));
        // Both rows keep their own description.
        QCOMPARE(unpurgeVersionRow(wanted.getID()).getFingerprint(), QCryptographicHash::hash("hello", QCryptographicHash::Md5));
        QCOMPARE(unpurgeVersionRow(older.getID()).getFingerprint(), QCryptographicHash::hash(onDisk, QCryptographicHash::Md5));
        const CDBFile row = unpurgeFileRow(m_Tree->fileID("/x.txt"));
        QCOMPARE(row.getCurrentVersionIDInFS(), wanted.getID());
        // The file on disk is now a different one, so the row must carry its new FSID and not the
        // one from before the purge.
        QCOMPARE(quint64(row.getFSID()), CFileInfo(disk("/x.txt"), false).fsID());
    }

    void unPurgeNeverTouchesAnUnknownFile()
    {
        twoVersionsPurged("/x.txt");
        // These bytes match neither version and are ten minutes newer than the builder's default
        // time, so no row accounts for them. Replacing the file would lose the only copy.
        QVERIFY(unpurgeWrite(unpurgeLocal(disk("/x.txt")), "somebody's own work", defaultSecs() + 600));
        CDBFile file = unpurgeFileRow(m_Tree->fileID("/x.txt"));
        CDBVersion version = unpurgeVersionRow(m_Tree->versionID("/x.txt"));
        QVERIFY(!m_Ops->unPurgeFileVersion(file, version));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Delay);
        QFile kept(unpurgeLocal(disk("/x.txt")));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("somebody's own work"));
        QCOMPARE(unpurgeFileRow(m_Tree->fileID("/x.txt")).getCurrentVersionIDInFS(), 0u);
    }

    void unPurgeWithoutLocalContentWaitsForDownload()
    {
        twoVersionsPurged("/x.txt");
        // With the file gone and nothing put into the cache, no local source is left. That gives
        // WaitForDownload, not Error.
        QVERIFY(QFile::remove(unpurgeLocal(disk("/x.txt"))));
        CDBFile file = unpurgeFileRow(m_Tree->fileID("/x.txt"));
        CDBVersion version = unpurgeVersionRow(m_Tree->versionID("/x.txt"));
        QVERIFY(!m_Ops->unPurgeFileVersion(file, version));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::WaitForDownload);
        QVERIFY(!onDisk("/x.txt"));
    }

    void unPurgeWithAFolderInTheWay_data()
    {
        QTest::addColumn<bool>("nameConflict");
        QTest::newRow("rescan") << false;
        QTest::newRow("name conflict") << true;
    }

    // A folder stands where the file should go. Normally this fails with Rescan and records a
    // rescan error for the path; an entry already flagged with a name conflict is skipped, which
    // counts as success.
    void unPurgeWithAFolderInTheWay()
    {
        QFETCH(bool, nameConflict);
        CSpaceTreeBuilder::Options o;
        o.inFS = false;
        if (nameConflict)
            o.extraFlags = CDBFileFlag::NameConflict;
        m_Tree->file("/x.txt", "hello", o);
        // Creates /x.txt itself as a folder, not just its parents.
        QVERIFY(QDir().mkpath(unpurgeLocal(disk("/x.txt"))));
        CDBFile file = unpurgeFileRow(m_Tree->fileID("/x.txt"));
        CDBVersion version = unpurgeVersionRow(m_Tree->versionID("/x.txt"));
        const bool result = m_Ops->unPurgeFileVersion(file, version);
        if (nameConflict) {
            QVERIFY(result);
            QCOMPARE(m_Ops->m_Status, CFSDBOperations::Skip);
        } else {
            QVERIFY(!result);
            QCOMPARE(m_Ops->m_Status, CFSDBOperations::Rescan);
            QVERIFY(m_Space->hasRescanError(unpurgeLocal(disk("/x.txt"))));
        }
        QVERIFY(QFileInfo(unpurgeLocal(disk("/x.txt"))).isDir());
    }

    void unPurgeWithOnlyACaseVariantSkips()
    {
        CSpaceTreeBuilder::Options o;
        o.inFS = false;
        m_Tree->file("/x.txt", "hello", o);
        QVERIFY(unpurgeWrite(unpurgeLocal(disk("/X.TXT")), "other", defaultSecs()));
        CDBFile file = unpurgeFileRow(m_Tree->fileID("/x.txt"));
        CDBVersion version = unpurgeVersionRow(m_Tree->versionID("/x.txt"));
        QVERIFY(m_Ops->unPurgeFileVersion(file, version));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Skip);
        // The listing gives the names as they are stored. An exists check for x.txt would also
        // find X.TXT on a file system that ignores case.
        QVERIFY(QDir(unpurgeLocal(m_Space->getSpaceRoot())).entryList(QDir::Files).contains("X.TXT"));
        QVERIFY(!QDir(unpurgeLocal(m_Space->getSpaceRoot())).entryList(QDir::Files).contains("x.txt"));
    }

    // Skipping returns true, since there is nothing to restore. The entry starts without a file on
    // disk, so the last check shows that the operation did not create one.
    void unPurgeOfATrashedOrDeletedEntrySkips()
    {
        CSpaceTreeBuilder::Options trashed;
        trashed.inFS = false;
        trashed.extraFlags = CDBFileFlag::Trashed;
        m_Tree->file("/t.txt", "hello", trashed);
        CDBFile file = unpurgeFileRow(m_Tree->fileID("/t.txt"));
        CDBVersion version = unpurgeVersionRow(m_Tree->versionID("/t.txt"));
        QVERIFY(m_Ops->unPurgeFileVersion(file, version));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Skip);
        QVERIFY(!onDisk("/t.txt"));
    }
};

KM_TEST_MAIN(TestUnpurge)
#include "tst_unpurge.moc"

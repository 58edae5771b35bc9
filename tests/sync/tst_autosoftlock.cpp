/*
 * Tests the soft locks that the archiver puts by itself on files which another process holds open,
 * and their release. init() builds a new Space with its tree, probe task and archiver for each
 * case; the case then calls the archiver directly and judges it by m_Status and by ownLocks().
 * CFileHolder plays the process that keeps a file open, while an empty proc root takes away the
 * knowledge of who holds what. The helpers reach through m_Space and m_Tree, so makeSpace() has to
 * come before them.
 */
#include <QtTest>

#include <memory>


#include "core/SoftLock.h"
#include "core/Space.h"
#include "db/DBAPI.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBQuery.h"
#include "db/DBVersion.h"
#include "events/Event.h"
#include "fs/FSLock.h"
#include "fs/FileInfo.h"
#include "kernel/Kernel.h"
#include "support/ArchiveStandIn.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "support/FileHolder.h"
#include "sync/Archiver.h"
#include "sync/FileRecord.h"
#include "sync/WorkingCacheManager.h"
#include "support/TestMain.h"
#include "support/WorkingCacheTestUtil.h"

namespace {

// Truncates, so no bytes of longer old content stay behind, and counts a short write as failure.
// The QFile closes when the function returns, so this helper does not itself hold the file open
// afterwards.
bool autoSoftLockWrite(const QString &path, const QByteArray &content)
{
    QFile out(path);
    return out.open(QIODevice::WriteOnly | QIODevice::Truncate) && out.write(content) == content.size();
}


} // namespace

class TestAutoSoftLock : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    std::unique_ptr<CSpaceTreeBuilder> m_Tree;
    std::unique_ptr<CProbeSpaceTask> m_Task;
    std::unique_ptr<CArchiver> m_Archiver;
    std::unique_ptr<CArchiveStandIn> m_Archive;
    std::unique_ptr<CScopedWorkingCache> m_Cache;
    // Keeps the empty folder alive for as long as it is the proc root; QTemporaryDir deletes the
    // folder when it is destroyed.
    std::unique_ptr<QTemporaryDir> m_EmptyProc;

    quint32 spaceID() const { return m_Space->getSpaceID(); }
    quint32 device() const { return m_Fixture->localMember(spaceID()).deviceIDs.value(0); }
    QString disk(const QString &path) const
    {
        return m_Space->getSpaceRoot().append(CPath(path)).absolutePathAndName(false, false);
    }

    // Can be called again within a test to work on another Space: tree, task and archiver are then
    // rebuilt for the new one. The archiver gets raw pointers to the Space and the task, so both
    // must outlive it.
    void makeSpace(const CSpaceFixture::SpaceOptions &options)
    {
        m_Space = m_Fixture->addSpace(options);
        QVERIFY(m_Space);
        m_Tree.reset(new CSpaceTreeBuilder(m_Fixture->db(), spaceID(), m_Space->getSpaceRoot()));
        m_Task.reset(new CProbeSpaceTask(CTask::TaskArchiver, spaceID(), QStringLiteral("CAutoLockProbe")));
        m_Task->setRunnable(true);
        m_Archiver.reset(new CArchiver(m_Space.data(), m_Task.get()));
    }

    void treeFile(const QString &path, const QByteArray &content)
    {
        CSpaceTreeBuilder::Options options;
        // Both the file row and the version row name the local device as creator, so the content
        // counts as made here.
        options.fileColumns = {{"CreatorID", device()}};
        options.versionColumns = {{"CreatorID", device()}};
        QVERIFY(m_Tree->file(path, content, options) != 0);
    }

    // Reads the row anew at each call, so it shows what the archiver has stored meanwhile; a
    // CDBFile kept from before would still hold the old values.
    CDBFile row(const QString &path) const { return CDBFile::getEntryByID(m_Tree->fileID(path)); }
    CDBVersion version(const QString &path) const { return CDBVersion::getEntryByID(m_Tree->versionID(path)); }

    // The own file locks not yet released (a released lock stays listed,
    // marked, until the soft-locking task has removed it on the server).
    QList<QString> ownLocks() const
    {
        QList<QString> live;
        for (const QString &id : m_Space->getFileLockList(true)) {
            if (!m_Space->getSoftLock(id).isDeleted())
                live << id;
        }
        return live;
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
        m_Archive.reset(new CArchiveStandIn);
        m_Cache.reset(new CScopedWorkingCache);
    }

    // Runs after a failed case as well. The proc root is static state and would reach into the
    // next case, so it is put back before its folder is deleted. The rest goes in the order of
    // dependence: the archiver before the task and the Space it points to, the fixture last.
    void cleanup()
    {
        CFSLock::setProcRootForTesting(CPath());
        m_EmptyProc.reset();
        m_Cache.reset();
        m_Archive.reset();
        m_Archiver.reset();
        m_Task.reset();
        m_Tree.reset();
        m_Space.clear();
        m_Fixture.reset();
    }

    void heldFileIsLockedUntilTheHolderCloses()
    {
        treeFile(QStringLiteral("/h.txt"), "first");
        // Written after the tree has stored the row for "first", so disk and database differ,
        // which is what the modified event below describes.
        QVERIFY(autoSoftLockWrite(disk(QStringLiteral("/h.txt")), "second, still open"));
        CFileInfo info(CPath(disk(QStringLiteral("/h.txt"))), false);
        // The local name hides the disk() helper from here on, hence the this-> in the later call.
        const CFileRecord disk(info, m_Space->getSpaceRoot(), m_Space->getVolumeInfo().data());
        const CFileRecord stored = CFileRecord::fromDB(row(QStringLiteral("/h.txt")), version(QStringLiteral("/h.txt")),
            m_Space->getVolumeInfo().data());
        CEvent event = CFileRecord::generateFSFileModified(spaceID(), qMakePair(disk, stored), false);

        CFileHolder holder;
        QVERIFY(holder.start(this->disk(QStringLiteral("/h.txt"))));
        // process() returns false here without a real failure: Delay, and not Error, tells that
        // the file is merely busy.
        QVERIFY(!m_Archiver->process(event));
        QCOMPARE(m_Archiver->m_Status, CFSDBOperations::Delay);
        // Read again after process(), because the version that now counts as current on disk is
        // the delayed one. It has no resource ID as its content is not archived yet, and the lock
        // must name this very version.
        const CDBFile file = row(QStringLiteral("/h.txt"));
        const CDBVersion delayed = CDBVersion::getEntryByID(file.getCurrentVersionIDInFS());
        QVERIFY(delayed.getResourceID().isEmpty());
        QCOMPARE(ownLocks().size(), 1);
        QCOMPARE(m_Space->getSoftLock(ownLocks().first()).getVersionGlobalID(), delayed.getGlobalID());

        // Still held: the check keeps the lock.
        QVERIFY(m_Archiver->processAutoSoftLockCheck());
        QCOMPARE(ownLocks().size(), 1);
        QVERIFY(holder.stop());
        // With the holder gone the same check now releases the lock. It may stay listed, marked as
        // deleted, which ownLocks() leaves out.
        QVERIFY(m_Archiver->processAutoSoftLockCheck());
        QCOMPARE(m_Archiver->m_Status, CFSDBOperations::Success);
        QVERIFY(ownLocks().isEmpty());
    }

    // Not knowing the holders must not be taken for there being none. Nobody has the file open in
    // this case, so the lock survives the first check only because the proc root is empty, and the
    // second check, with the usual root back, releases it.
    void unknownHoldersKeepTheLock()
    {
        treeFile(QStringLiteral("/u.txt"), "content");
        QVERIFY(m_Archiver->handleAutoLock(row(QStringLiteral("/u.txt")), version(QStringLiteral("/u.txt"))));
        QCOMPARE(ownLocks().size(), 1);
        m_EmptyProc.reset(new QTemporaryDir);
        QVERIFY(m_EmptyProc->isValid());
        CFSLock::setProcRootForTesting(CPath(m_EmptyProc->path()));
        QVERIFY(m_Archiver->processAutoSoftLockCheck());
        QCOMPARE(ownLocks().size(), 1);
        CFSLock::setProcRootForTesting(CPath());
        QVERIFY(m_Archiver->processAutoSoftLockCheck());
        QVERIFY(ownLocks().isEmpty());
    }

    // The lock is set with an empty version ID, unlike those of handleAutoLock(). No process holds
    // the file, yet the check must leave such a lock alone.
    void lockWithoutVersionIsNeverRemoved()
    {
        treeFile(QStringLiteral("/n.txt"), "content");
        QVERIFY(m_Space->setFileLock(row(QStringLiteral("/n.txt")).getGlobalID(), QByteArray()));
        QCOMPARE(ownLocks().size(), 1);
        QVERIFY(m_Archiver->processAutoSoftLockCheck());
        QCOMPARE(ownLocks().size(), 1);
    }

    void lockedFileLeavesTheDatabaseOrGoesToTheTrash_data()
    {
        QTest::addColumn<QString>("change");
        // The %1 takes the file's ID. The three changes cover a row that stays but is flagged as
        // trashed, a row that is gone, and a row that stays but no longer names a version on disk.
        QTest::newRow("trashed") << "UPDATE tbl_file SET Flags = Flags | 2, TrashTime = 1, TrasherID = 1 WHERE ID = %1";
        QTest::newRow("deleted from the database") << "DELETE FROM tbl_file WHERE ID = %1";
        QTest::newRow("not on disk") << "UPDATE tbl_file SET CurrentVersionIDInFS = 0 WHERE ID = %1";
    }
    void lockedFileLeavesTheDatabaseOrGoesToTheTrash()
    {
        QFETCH(QString, change);
        treeFile(QStringLiteral("/l.txt"), "content");
        QVERIFY(m_Archiver->handleAutoLock(row(QStringLiteral("/l.txt")), version(QStringLiteral("/l.txt"))));
        QCOMPARE(ownLocks().size(), 1);
        // Held open all along: only the row decides.
        CFileHolder holder;
        QVERIFY(holder.start(disk(QStringLiteral("/l.txt"))));
        QVERIFY(CDBQuery::mkQuery(change.arg(m_Tree->fileID(QStringLiteral("/l.txt")))).execute());
        QVERIFY(m_Archiver->processAutoSoftLockCheck());
        // Looked at before the holder stops, so the release can only come from the changed row and
        // not from the file being closed.
        QVERIFY(ownLocks().isEmpty());
        QVERIFY(holder.stop());
    }

    void userWithoutFileChangeRightGetsError()
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("ReadOnly");
        // 0x7FF & ~0x400 gives 0x3FF, all bits of the mask but one. The check then fails on its
        // eFileChange condition.
        options.localRights = 0x7FF & ~0x400u;
        makeSpace(options);
        // With the owner set to 0 the local user is left with the rights given above. The value
        // goes to the database, so the Space has to be loaded again to take it up.
        QVERIFY(CDBAPI().updateSpaceValueUInt(spaceID(), QStringLiteral("SpaceOwner"), 0u));
        QVERIFY(m_Space->reinitFromDB());
        CLogCapture log;
        QVERIFY(!m_Archiver->processAutoSoftLockCheck());
        QCOMPARE(m_Archiver->m_Status, CFSDBOperations::Error);
        // Compared as source text: whoever rewords this condition in the archiver has to change
        // the string here too.
        QVERIFY(log.assertConditions().contains(
            QStringLiteral("m_Space->getLocalUserRights().testFlag(CRightMap::eFileChange)")));
    }

    void spaceWithoutKMPv3SetsNoLock()
    {
        treeFile(QStringLiteral("/k.txt"), "content");
        // Set in the loaded Space only, not in the database, so reloading the Space could undo it.
        CSpaceTestAccess::data(*m_Space).m_KMPv3Compatible = false;
        QVERIFY(!m_Space->isKMPv3Compatible());
        // Preset to something other than Success, so that a handleAutoLock() which wrote any other
        // status would be noticed.
        m_Archiver->m_Status = CFSDBOperations::Delay;
        QVERIFY(m_Archiver->handleAutoLock(row(QStringLiteral("/k.txt")), version(QStringLiteral("/k.txt"))));
        // The status is left as it was.
        QCOMPARE(m_Archiver->m_Status, CFSDBOperations::Delay);
        QVERIFY(ownLocks().isEmpty());
    }

    void lockConditions_data()
    {
        QTest::addColumn<bool>("directory");
        QTest::addColumn<bool>("fileID");
        QTest::addColumn<bool>("versionID");
        QTest::addColumn<QString>("condition");
        // Each row breaks a single condition and meets the others; the folder, for one, has both
        // global IDs.
        QTest::newRow("folder") << true << true << true << "!file.isDirectory()";
        QTest::newRow("no file global ID") << false << false << true << "!file.getGlobalID().isEmpty()";
        QTest::newRow("no version global ID") << false << true << false << "!version.getGlobalID().isEmpty()";
    }
    void lockConditions()
    {
        QFETCH(bool, directory);
        QFETCH(bool, fileID);
        QFETCH(bool, versionID);
        QFETCH(QString, condition);
        CDBFile file;
        file.setFlags(directory ? CDBFileFlag::Flags(CDBFileFlag::Directory | CDBFileFlag::Visible)
                                : CDBFileFlag::Flags(CDBFileFlag::Visible));
        if (fileID)
            file.setGlobalID("file-global-id");
        CDBVersion v;
        if (versionID)
            v.setGlobalID("version-global-id");
        // Locking and unlocking must refuse the same input. Each pass has its own log capture, and
        // the exact list comparison demands that the one expected condition failed and no second
        // one after it.
        for (const bool lock : {true, false}) {
            CLogCapture log;
            QVERIFY(!(lock ? m_Archiver->handleAutoLock(file, v) : m_Archiver->handleAutoUnlock(file, v)));
            QCOMPARE(m_Archiver->m_Status, CFSDBOperations::Error);
            QCOMPARE(log.assertConditions(), QStringList {condition});
        }
        QVERIFY(ownLocks().isEmpty());
    }

    void handleAutoUnlockRemovesTheLock()
    {
        treeFile(QStringLiteral("/x.txt"), "content");
        QVERIFY(m_Archiver->handleAutoLock(row(QStringLiteral("/x.txt")), version(QStringLiteral("/x.txt"))));
        QCOMPARE(ownLocks().size(), 1);
        // Releases directly, without a holder or a check: the unlock does not ask whether the file
        // is open.
        QVERIFY(m_Archiver->handleAutoUnlock(row(QStringLiteral("/x.txt")), version(QStringLiteral("/x.txt"))));
        QVERIFY(ownLocks().isEmpty());
    }
};

KM_TEST_MAIN(TestAutoSoftLock)
#include "tst_autosoftlock.moc"

/*
 * Runs the delete, purge and unpurge operations of CFSDBOperations against a temporary space that
 * has both database rows and a folder tree on disk. A typical test plants rows and disk entries
 * through m_Tree, loads a row by its ID, hands that copy to one operation, then reads row and disk
 * again. The boolean result and m_Status are checked together, because true can come with Skip as
 * well as Success, and false can mean Delay, Rescan, Abort or Error. Qt Test calls init() before a
 * test function and cleanup() after it, so no tree or status carries over from one to the next.
 */
#include <QtTest>

#include <memory>

#include <QSignalSpy>

#include <unistd.h>

#include "core/Space.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBQuery.h"
#include "fs/FileInfo.h"
#include "kernel/Log.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "sync/FSDBOperations.h"
#include "support/TestMain.h"

namespace {

// Runs raw SQL for states that are set after the tree is built, such as a folder that is on disk
// while its row says it is not. Callers wrap it in QVERIFY, so a failed statement ends the test
// before the operation runs.
bool deletePurgeExec(const QString &statement)
{
    CDBQuery query = CDBQuery::mkQuery(statement);
    return query.execute();
}

// Reads the row anew from the database, so a check sees what the operation committed and not the
// object that was passed to it.
CDBFile deletePurgeRow(quint32 id)
{
    bool ok = false;
    return CDBFile::getEntryByID(id, &ok);
}

// Gives the one spelling of a local path that the disk checks, the planted files and the lookup of
// rescan errors share.
QString deletePurgeLocal(const CPath &path)
{
    return path.absolutePathAndName(false, false);
}

// Creates the parent folders first, so a nested path such as /d/.Trash/inner/x needs one call. A
// failed mkpath() shows up as a failed open(), and a short write counts as failure too. Existing
// content is truncated.
bool deletePurgeWrite(const QString &local, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(local).path());
    QFile out(local);
    return out.open(QIODevice::WriteOnly | QIODevice::Truncate) && out.write(bytes) == bytes.size();
}

// Answers isRunnable() a given number of times, then no.
class CDeletePurgeCountdownOps : public CFSDBOperations
{
public:
    // The allowance counts questions, not folders, so the caller has to include the one
    // deletePath() asks before its first level.
    CDeletePurgeCountdownOps(CSpace *space, CTask *task, int allowed)
        : CFSDBOperations(space, task)
        , m_Allowed(allowed)
    {
    }
    // Counts before comparing: with an allowance of 2, calls 1 and 2 answer true and call 3
    // answers false. Later calls stay false, because the counter only grows.
    bool isRunnable() override
    {
        ++calls;
        return calls <= m_Allowed;
    }
    // Public so that a test can check how often the operation asked, including the question that
    // was refused.
    int calls = 0;

private:
    int m_Allowed;
};

} // namespace

// Qt Test finds the private slots by name: init and cleanup frame a test, and a slot ending in
// _data supplies the rows for the slot of the same name without that ending.
class TestDeletePurge : public QObject
{
    Q_OBJECT

private:
    // The members stand in order of dependency. Implicit destruction runs from the last to the
    // first, so even without cleanup() the operations object goes before the task and the space it
    // was built from.
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    std::unique_ptr<CSpaceTreeBuilder> m_Tree;
    std::unique_ptr<CProbeSpaceTask> m_Task;
    std::unique_ptr<CFSDBOperations> m_Ops;

    // Turns a path inside the space, such as /a/b, into its place on disk. It needs m_Tree, so it
    // works only between init() and cleanup().
    CPath disk(const QString &path) const { return m_Tree->diskPath(path); }
    // QFileInfo::exists() follows links, so a link is judged here by its target and not by itself.
    bool onDisk(const QString &path) const { return QFileInfo::exists(deletePurgeLocal(disk(path))); }

private slots:
    // A failed QVERIFY in here makes Qt Test skip the test function, so tests can rely on a valid
    // fixture and space. The order matters: the tree builder, the task and the operations object
    // all take values from m_Space.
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

    // Releases in the reverse order of init(), since m_Ops was given raw pointers to the space and
    // the task.
    void cleanup()
    {
        m_Ops.reset();
        m_Task.reset();
        m_Tree.reset();
        m_Space.clear();
        m_Fixture.reset();
        // The log is a shared instance that outlives the fixture, so its level is put back to a
        // fixed value for the next test.
        CLog::instance()->setLogLevel(CLog::LogLevelWarning);
    }

    // ---- deletePath ----------------------------------------------------------

    void deletePathStopsAtTheFirstFolderWithContent()
    {
        m_Tree->folder("/a");
        m_Tree->file("/a/f", "keep");
        m_Tree->folder("/a/b");
        m_Tree->folder("/a/b/c");
        QVERIFY(onDisk("/a/b/c"));
        QSignalSpy changed(m_Ops.get(), &CFSDBOperations::fileEntryChanged);

        // Depth 3 would cover c, b and a. The walk goes upwards: c is empty and goes, which
        // empties b, and b goes too. The file f holds a, so the walk ends there with Skip, which
        // still returns true.
        QVERIFY(m_Ops->deletePath(CPath("/a/b/c"), 3, false));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Skip);
        for (const char *path : {"/a/b/c", "/a/b"}) {
            const CDBFile row = deletePurgeRow(m_Tree->fileID(path));
            QVERIFY2(!row.testFlag(CDBFileFlag::Visible), path);
            QVERIFY2(row.isDirectory(), path);
            // A deleted folder keeps its row. It loses the Visible flag, and the marker for being
            // on disk and the file system ID both drop to 0.
            QCOMPARE(row.getCurrentVersionIDInFS(), 0u);
            QCOMPARE(row.getFSID(), qint64(0));
            QVERIFY2(!onDisk(path), path);
        }
        const CDBFile a = deletePurgeRow(m_Tree->fileID("/a"));
        QVERIFY(a.testFlag(CDBFileFlag::Visible));
        QVERIFY(a.getCurrentVersionIDInFS() != 0);
        QVERIFY(onDisk("/a"));
        QVERIFY(onDisk("/a/f"));
        // One signal for each row that changed, c and b. The folder that stopped the walk sends
        // none.
        QCOMPARE(changed.size(), 2);
    }

    void deletePathDepthLimitsTheWalk()
    {
        // One call is enough for the whole chain; the checks below rely on /a/b having a row and a
        // folder as well.
        m_Tree->folder("/a/b/c");
        QVERIFY(m_Ops->deletePath(CPath("/a/b/c"), 1, false));
        // Depth 1 is used up by c. Although b is now empty it stays, and a walk ended by its depth
        // reports Success, where one stopped by content reports Skip.
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        QVERIFY(!deletePurgeRow(m_Tree->fileID("/a/b/c")).testFlag(CDBFileFlag::Visible));
        QVERIFY(deletePurgeRow(m_Tree->fileID("/a/b")).testFlag(CDBFileFlag::Visible));
        QVERIFY(onDisk("/a/b"));
    }

    void deletePathWithoutPathOrDepthSkips()
    {
        m_Tree->folder("/a");
        // An empty path, or a depth of 0, leaves no level to work on. Both count as nothing to do
        // and not as an error.
        QVERIFY(m_Ops->deletePath(CPath(), 3, false));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Skip);
        QVERIFY(m_Ops->deletePath(CPath("/a"), 0, false));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Skip);
        QVERIFY(deletePurgeRow(m_Tree->fileID("/a")).testFlag(CDBFileFlag::Visible));
    }

    void deletePathAsksBeforeEveryLevel()
    {
        // Trashed rows without a disk entry keep disk work out of this test, so what stops the
        // walk is the answer from isRunnable().
        CSpaceTreeBuilder::Options trashed;
        trashed.extraFlags = CDBFileFlag::Trashed;
        trashed.inFS = false;
        m_Tree->folder("/a", trashed);
        m_Tree->folder("/a/b", trashed);
        m_Tree->folder("/a/b/c", trashed);
        // The opening question and the first level pass; the second level stops.
        CDeletePurgeCountdownOps ops(m_Space.data(), m_Task.get(), 2);
        QVERIFY(!ops.deletePath(CPath("/a/b/c"), 3, true));
        QCOMPARE(ops.m_Status, CFSDBOperations::Abort);
        // Call 1 is the opening question, call 2 lets c through and call 3, asked for b, is
        // refused because 3 exceeds 2.
        QCOMPARE(ops.calls, 3);
        // An abort does not undo the levels already done: c stays deleted while b is untouched.
        QVERIFY(!deletePurgeRow(m_Tree->fileID("/a/b/c")).testFlag(CDBFileFlag::Visible));
        QVERIFY(deletePurgeRow(m_Tree->fileID("/a/b")).testFlag(CDBFileFlag::Visible));
    }

    void deletePathInTheTrashTouchesNoDisk()
    {
        CSpaceTreeBuilder::Options trashed;
        trashed.extraFlags = CDBFileFlag::Trashed;
        trashed.inFS = false;
        m_Tree->folder("/t", trashed);
        m_Tree->folder("/t/u", trashed);
        // No Space folder at all: any disk step would end in Abort.
        QVERIFY(QDir(deletePurgeLocal(m_Space->getSpaceRoot())).removeRecursively());
        QSignalSpy trash(m_Ops.get(), &CFSDBOperations::trashContentChanged);

        QVERIFY(m_Ops->deletePath(CPath("/t/u"), 2, true));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        for (const char *path : {"/t/u", "/t"}) {
            const CDBFile row = deletePurgeRow(m_Tree->fileID(path));
            QVERIFY2(!row.testFlag(CDBFileFlag::Visible), path);
            QVERIFY2(row.isTrashed(), path);
        }
        // Two folders were deleted but the signal came once, so it stands for the whole call and
        // not for a level. Its first argument is the space ID.
        QCOMPARE(trash.size(), 1);
        QCOMPARE(trash.first().first().toUInt(), m_Space->getSpaceID());
    }

    void deletePathFailingLookupIsAnError()
    {
        // Two visible rows of one folder: never one of them picked.
        m_Tree->folder("/a");
        // Goes past the tree builder to insert a second row with the same parent and name, which
        // makes the lookup return two folders.
        QVERIFY(m_Fixture->db().addFolder(m_Space->getSpaceID(), "/", "a") != 0);
        CLogCapture log;
        QVERIFY(!m_Ops->deletePath(CPath("/a"), 1, false));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Error);
        // Compares the text of the failed condition, so rewording that expression in the
        // implementation breaks this test even if its behaviour stays the same.
        QVERIFY(log.assertConditions().contains("(ok && (dirs.size() <= 1))"));
    }

    // ---- deleteDirInFS and the disk steps -----------------------------------

    void deleteDirInFSRemovesIgnoredContentThenTheFolder()
    {
        m_Tree->folder("/d");
        QVERIFY(deletePurgeWrite(deletePurgeLocal(disk("/d/.DS_Store")), "meta"));
        QVERIFY(deletePurgeWrite(deletePurgeLocal(disk("/d/Thumbs.db")), "thumbs"));
        // The nested file goes together with its ignored parent folder, so ignored folders must be
        // removed with their content.
        QVERIFY(deletePurgeWrite(deletePurgeLocal(disk("/d/.Trash/inner/x")), "x"));
        CDBFile dir = deletePurgeRow(m_Tree->fileID("/d"));
        QVERIFY(m_Ops->deleteDirInFS(dir, true));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        QVERIFY(!onDisk("/d"));
    }

    void deleteDirInFSKeepsSynchronisedContent()
    {
        m_Tree->folder("/d");
        m_Tree->file("/d/real.txt", "mine");
        QVERIFY(deletePurgeWrite(deletePurgeLocal(disk("/d/.DS_Store")), "meta"));
        CDBFile dir = deletePurgeRow(m_Tree->fileID("/d"));
        // The ignored entry is removed before the folder itself is tried. The call therefore
        // changes the disk even when it fails: .DS_Store is gone, while real.txt keeps the folder
        // in place and gives Delay.
        QVERIFY(!m_Ops->deleteDirInFS(dir, true));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Delay);
        QVERIFY(onDisk("/d/real.txt"));
        QVERIFY(!onDisk("/d/.DS_Store"));
        QVERIFY(onDisk("/d"));
    }

    void deleteDirInFSWithoutTheFolderSkips()
    {
        CSpaceTreeBuilder::Options notThere;
        notThere.inFS = false;
        m_Tree->folder("/gone", notThere);
        CDBFile dir = deletePurgeRow(m_Tree->fileID("/gone"));
        // The folder is already absent, which is the wanted end state, so the result is true with
        // Skip. This holds only while the space root exists; see missingSpaceRootAborts().
        QVERIFY(m_Ops->deleteDirInFS(dir, true));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Skip);
    }

    void deleteDirInFSRefusesTrashedRows()
    {
        CSpaceTreeBuilder::Options trashed;
        trashed.extraFlags = CDBFileFlag::Trashed;
        m_Tree->folder("/t", trashed);
        CDBFile dir = deletePurgeRow(m_Tree->fileID("/t"));
        CLogCapture log;
        // A trashed row is a caller's mistake here and not a case to skip: the precondition fails,
        // is logged and gives Error.
        QVERIFY(!m_Ops->deleteDirInFS(dir, true));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Error);
        QVERIFY(log.assertConditions().contains("!dir.isTrashed()"));
    }

    void missingSpaceRootAborts()
    {
        m_Tree->folder("/d");
        CDBFile dir = deletePurgeRow(m_Tree->fileID("/d"));
        // With the root gone, /d is missing as well, yet this must not be taken for a folder that
        // was deleted. The whole space may just be unreachable, so the result is Abort plus an
        // error on the space, not Skip.
        QVERIFY(QDir(deletePurgeLocal(m_Space->getSpaceRoot())).removeRecursively());
        CLogCapture log;
        QVERIFY(!m_Ops->deleteDirInFS(dir, true));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Abort);
        QVERIFY(log.contains("space root does not exist:"));
        QVERIFY(m_Space->hasSpaceError(CSpace::E_PathNotFound));

        CDBFile again = deletePurgeRow(m_Tree->fileID("/d"));
        // Reset by hand, so that the Abort checked below can only come from unPurgeDirectory().
        m_Ops->m_Status = CFSDBOperations::Success;
        QVERIFY(!m_Ops->unPurgeDirectory(again));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Abort);
    }

    void missingEntriesOnDisk()
    {
        const CPath nothing = disk("/nothing-here");
        // Both calls accept a missing entry with true, but they differ in status: deleteFSFile()
        // reports Skip, while deleteFSDir() leaves Success.
        QVERIFY(m_Ops->deleteFSFile(nothing));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Skip);
        m_Ops->m_Status = CFSDBOperations::Success;
        QVERIFY(m_Ops->deleteFSDir(nothing, true));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
    }

    void deleteFSFileLeavesFoldersAlone()
    {
        m_Tree->folder("/d");
        // A folder is not a file to delete, so it is treated like a missing one: true with Skip,
        // and the folder stays.
        QVERIFY(m_Ops->deleteFSFile(disk("/d")));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Skip);
        QVERIFY(onDisk("/d"));
    }

    void ignoredFolderWithALinkOutsideIsRemovedWithoutFollowingIt()
    {
        QTemporaryDir outside;
        QVERIFY(outside.isValid());
        QVERIFY(deletePurgeWrite(outside.filePath("precious.txt"), "keep me"));
        m_Tree->folder("/d");
        const QString ignored = deletePurgeLocal(disk("/d/.Trash"));
        QVERIFY(QDir().mkpath(ignored));
        // The first argument is the target and the second the name of the link. Removal has to
        // unlink this entry; descending into it would delete precious.txt outside the space.
        QVERIFY(QFile::link(outside.path(), ignored + "/link"));

        QVERIFY(m_Ops->deleteFSDir(CPath(ignored), true));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        QVERIFY(!QFileInfo::exists(ignored));
        QVERIFY(QFileInfo::exists(outside.filePath("precious.txt")));

        // Through the folder's clean-up as well.
        QVERIFY(QDir().mkpath(ignored));
        QVERIFY(QFile::link(outside.path(), ignored + "/link"));
        CDBFile dir = deletePurgeRow(m_Tree->fileID("/d"));
        QVERIFY(m_Ops->deleteDirInFS(dir, true));
        QVERIFY(!onDisk("/d"));
        QVERIFY(QFileInfo::exists(outside.filePath("precious.txt")));
    }

    void aLinkDirectlyInTheFolderKeepsIt()
    {
        QTemporaryDir outside;
        QVERIFY(outside.isValid());
        QVERIFY(deletePurgeWrite(outside.filePath("precious.txt"), "keep me"));
        m_Tree->folder("/d");
        // Even under an ignored name a link is not listed, so not removed.
        QVERIFY(QFile::link(outside.path(), deletePurgeLocal(disk("/d/.DS_Store"))));
        CDBFile dir = deletePurgeRow(m_Tree->fileID("/d"));
        // The link stays behind, so the folder is not empty and cannot be removed, which gives
        // Delay as synchronised content does.
        QVERIFY(!m_Ops->deleteDirInFS(dir, true));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Delay);
        QVERIFY(onDisk("/d"));
        // Asks about the link itself, which onDisk() cannot do because it looks at the target.
        QVERIFY(QFileInfo(deletePurgeLocal(disk("/d/.DS_Store"))).isSymLink());
        QVERIFY(QFileInfo::exists(outside.filePath("precious.txt")));
    }

    // ---- purgeFile and purgeDirectory -----------------------------------------

    void purgeFileMovesItOffTheDisk()
    {
        m_Tree->file("/x.txt", "hello");
        CDBFile file = deletePurgeRow(m_Tree->fileID("/x.txt"));
        QSignalSpy purged(m_Ops.get(), &CFSDBOperations::filePurged);
        QVERIFY(m_Ops->purgeFile(file));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        QVERIFY(!onDisk("/x.txt"));
        // Purging differs from deleting: the file leaves the disk and the marker and file system
        // ID become 0, but the row stays Visible.
        const CDBFile row = deletePurgeRow(m_Tree->fileID("/x.txt"));
        QCOMPARE(row.getCurrentVersionIDInFS(), 0u);
        QCOMPARE(row.getFSID(), qint64(0));
        QVERIFY(row.testFlag(CDBFileFlag::Visible));
        QCOMPARE(purged.size(), 1);
    }

    void purgeFileOnlyClearsTheMarker_data()
    {
        // Each row below runs the test once, with its own init() and cleanup(). Flags and name
        // vary separately, so each row has a single reason for leaving the disk alone.
        QTest::addColumn<quint32>("flags");
        QTest::addColumn<QString>("name");
        QTest::newRow("trashed") << quint32(CDBFileFlag::Trashed) << QString("x.txt");
        // The name holds the control character U+0001, which makes the path invalid without any
        // flag on the row.
        QTest::newRow("invalid path") << quint32(0) << (QString("bad") + QChar(1) + QString("name"));
    }

    void purgeFileOnlyClearsTheMarker()
    {
        QFETCH(quint32, flags);
        QFETCH(QString, name);
        CSpaceTreeBuilder::Options o;
        o.extraFlags = flags;
        // The marker starts at 0 and is set by the UPDATE below, as the version ID can be asked
        // for only after the builder has made the file. The row then claims that the file is on
        // disk.
        o.fileColumns.insert("CurrentVersionIDInFS", 0u);
        const QString path = "/" + name;
        m_Tree->file(path, "hello", o);
        QVERIFY(deletePurgeExec(QStringLiteral("UPDATE tbl_file SET CurrentVersionIDInFS = %1 WHERE ID = %2")
                                    .arg(m_Tree->versionID(path))
                                    .arg(m_Tree->fileID(path))));
        // A file of that name on disk that nothing may touch.
        QVERIFY(deletePurgeWrite(deletePurgeLocal(disk(path)), "hello"));
        CDBFile file = deletePurgeRow(m_Tree->fileID(path));
        // Only the marker is cleared. The result is Success although the planted file remains,
        // because for such rows the disk is not consulted.
        QVERIFY(m_Ops->purgeFile(file));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        QVERIFY(onDisk(path));
        QCOMPARE(deletePurgeRow(m_Tree->fileID(path)).getCurrentVersionIDInFS(), 0u);
    }

    void purgeFileOfAnEditedFileDelays()
    {
        m_Tree->file("/x.txt", "hello");
        // The row knows the 5 bytes of hello, while the disk now holds 13. Purging would lose the
        // local edit, so the file has to stay and the call reports Delay.
        QVERIFY(deletePurgeWrite(deletePurgeLocal(disk("/x.txt")), "hello, edited"));
        CDBFile file = deletePurgeRow(m_Tree->fileID("/x.txt"));
        const quint32 inFS = file.getCurrentVersionIDInFS();
        // The row is committed all the same: the path flags it carries.
        file.setFlag(CDBFileFlag::OfflineAvailable, true);
        QVERIFY(!m_Ops->purgeFile(file));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Delay);
        QVERIFY(onDisk("/x.txt"));
        const CDBFile row = deletePurgeRow(m_Tree->fileID("/x.txt"));
        // The marker must survive a refused purge, since the file is still on disk, while the flag
        // set above is saved in spite of the failure.
        QCOMPARE(row.getCurrentVersionIDInFS(), inFS);
        QVERIFY(row.testFlag(CDBFileFlag::OfflineAvailable));
    }

    void purgeDirectoryTakesTheFolderOff()
    {
        m_Tree->folder("/d");
        CDBFile dir = deletePurgeRow(m_Tree->fileID("/d"));
        QVERIFY(m_Ops->purgeDirectory(dir));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        QVERIFY(!onDisk("/d"));
        const CDBFile row = deletePurgeRow(m_Tree->fileID("/d"));
        // As with a file, the marker drops to 0 and the row stays Visible, so the folder is off
        // the disk but not deleted from the space.
        QCOMPARE(row.getCurrentVersionIDInFS(), 0u);
        QVERIFY(row.testFlag(CDBFileFlag::Visible));
    }

    void purgeDirectoryWithContentKeepsTheMarker()
    {
        m_Tree->folder("/d");
        m_Tree->file("/d/x.txt", "x");
        CDBFile dir = deletePurgeRow(m_Tree->fileID("/d"));
        // The marker may be cleared only once the folder is really gone. Here x.txt prevents that,
        // so the call gives Delay and the row still says the folder is on disk.
        QVERIFY(!m_Ops->purgeDirectory(dir));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Delay);
        QVERIFY(deletePurgeRow(m_Tree->fileID("/d")).getCurrentVersionIDInFS() != 0);
        QVERIFY(onDisk("/d/x.txt"));
    }

    // ---- unPurgeDirectory ------------------------------------------------------

    void unPurgeDirectoryWithAFileInTheWay_data()
    {
        // The flag decides whether the row already carries NameConflict, which changes how the
        // same obstacle on disk is judged.
        QTest::addColumn<bool>("nameConflict");
        QTest::newRow("rescan") << false;
        QTest::newRow("name conflict") << true;
    }

    void unPurgeDirectoryWithAFileInTheWay()
    {
        QFETCH(bool, nameConflict);
        CSpaceTreeBuilder::Options purged;
        purged.inFS = false;
        if (nameConflict)
            purged.extraFlags = CDBFileFlag::NameConflict;
        m_Tree->folder("/d", purged);
        // Puts a plain file exactly where the folder would have to be created.
        QVERIFY(deletePurgeWrite(deletePurgeLocal(disk("/d")), "a file"));
        CDBFile dir = deletePurgeRow(m_Tree->fileID("/d"));
        const bool result = m_Ops->unPurgeDirectory(dir);
        // A row marked as a name conflict is left as it is, with true and Skip. Without that mark
        // the disk is not what the database expects, so the call fails with Rescan and records the
        // local path on the space.
        if (nameConflict) {
            QVERIFY(result);
            QCOMPARE(m_Ops->m_Status, CFSDBOperations::Skip);
            QVERIFY(!m_Space->hasAnyRescanError());
        } else {
            QVERIFY(!result);
            QCOMPARE(m_Ops->m_Status, CFSDBOperations::Rescan);
            QVERIFY(m_Space->hasRescanError(deletePurgeLocal(disk("/d"))));
        }
        // In both cases the file in the way must not be deleted or replaced.
        QVERIFY(QFileInfo(deletePurgeLocal(disk("/d"))).isFile());
    }

    void unPurgeDirectoryCorrectsADifferingFolder()
    {
        CSpaceTreeBuilder::Options o;
        // In QFileDevice::Permissions this is read, write and execute for owner and user, with
        // nothing for group and others, whose bits make up 0x0077.
        o.permissions = 0x7700;
        m_Tree->folder("/d", o);
        QVERIFY(deletePurgeExec(QStringLiteral("UPDATE tbl_file SET CurrentVersionIDInFS = 0 WHERE ID = %1")
                                    .arg(m_Tree->fileID("/d"))));
        // Adds read and execute for the group, 0x0050, so the folder on disk no longer matches its
        // row. The check below needs those bits back at 0.
        QVERIFY(QFile::setPermissions(deletePurgeLocal(disk("/d")),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadUser
                | QFileDevice::WriteUser | QFileDevice::ExeUser | QFileDevice::ReadGroup | QFileDevice::ExeGroup));
        CDBFile dir = deletePurgeRow(m_Tree->fileID("/d"));
        QVERIFY(m_Ops->unPurgeDirectory(dir));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        QCOMPARE(int(QFileInfo(deletePurgeLocal(disk("/d"))).permissions() & 0x0077), 0);
        // Correcting the folder does not mark it as present: the marker is still 0, unlike the
        // equal folder in the next test.
        QCOMPARE(deletePurgeRow(m_Tree->fileID("/d")).getCurrentVersionIDInFS(), 0u);
    }

    void unPurgeDirectoryMarksAnEqualFolder()
    {
        m_Tree->folder("/d");
        // The UPDATE touches only the marker, so the ID read here must still be in the row after
        // the call.
        const qint64 fsID = deletePurgeRow(m_Tree->fileID("/d")).getFSID();
        QVERIFY(deletePurgeExec(QStringLiteral("UPDATE tbl_file SET CurrentVersionIDInFS = 0 WHERE ID = %1")
                                    .arg(m_Tree->fileID("/d"))));
        CDBFile dir = deletePurgeRow(m_Tree->fileID("/d"));
        QSignalSpy unpurged(m_Ops.get(), &CFSDBOperations::fileUnpurged);
        QVERIFY(m_Ops->unPurgeDirectory(dir));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        const CDBFile row = deletePurgeRow(m_Tree->fileID("/d"));
        // A folder found equal gets this fixed value as its marker. Any check for presence should
        // therefore test for non-zero.
        QCOMPARE(row.getCurrentVersionIDInFS(), 0xFFFFFFFFu);
        QCOMPARE(row.getFSID(), fsID);
        QCOMPARE(unpurged.size(), 1);
    }

    void unPurgeDirectoryCreatesAMissingFolder()
    {
        CSpaceTreeBuilder::Options purged;
        purged.inFS = false;
        m_Tree->folder("/d", purged);
        CDBFile dir = deletePurgeRow(m_Tree->fileID("/d"));
        QVERIFY(m_Ops->unPurgeDirectory(dir));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        const QFileInfo info(deletePurgeLocal(disk("/d")));
        QVERIFY(info.isDir());
        const CDBFile row = deletePurgeRow(m_Tree->fileID("/d"));
        QCOMPARE(row.getCurrentVersionIDInFS(), 0xFFFFFFFFu);
        // The ID in the row must be that of the folder just created, read here straight from the
        // disk.
        QCOMPARE(quint64(row.getFSID()), CFileInfo(disk("/d"), false).fsID());
        // Guards the comparison above, which would also hold if both sides were 0.
        QVERIFY(row.getFSID() != 0);
    }

    void unPurgeDirectoryBelowAParentOnlyInTheDatabase()
    {
        // The parent is put on disk first, from its row.
        CSpaceTreeBuilder::Options purged;
        purged.inFS = false;
        m_Tree->folder("/p", purged);
        m_Tree->folder("/p/d", purged);
        CDBFile dir = deletePurgeRow(m_Tree->fileID("/p/d"));
        // Only the child is handed over, so the parent has to be found and created by the call
        // itself.
        QVERIFY(m_Ops->unPurgeDirectory(dir));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        QVERIFY(onDisk("/p"));
        QVERIFY(onDisk("/p/d"));
    }

    void unPurgeDirectoryBelowAParentWithoutRowWaits()
    {
        CSpaceTreeBuilder::Options purged;
        purged.inFS = false;
        m_Tree->folder("/p/d", purged);
        // Takes away the row from which the parent could be recreated. The next line removes its
        // folder too, as a parent still on disk would let the child be created.
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("DELETE FROM tbl_file WHERE ID = %1").arg(m_Tree->fileID("/p"))).execute());
        QDir(deletePurgeLocal(disk("/p"))).removeRecursively();
        CDBFile dir = deletePurgeRow(m_Tree->fileID("/p/d"));
        CLogCapture log;
        QVERIFY(!m_Ops->unPurgeDirectory(dir));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Delay);
        // With no parent row there is no folder to create first. The condition fails and is
        // logged, and the call gives Delay without creating part of the path.
        QVERIFY(log.assertConditions().contains(QStringLiteral("!dirToForce.isEmpty()")));
        QVERIFY(!onDisk("/p/d"));
    }

    void unPurgeDirectorySkipsTrashedAndVirtualFolders_data()
    {
        QTest::addColumn<quint32>("flags");
        QTest::newRow("trashed") << quint32(CDBFileFlag::Trashed);
        QTest::newRow("virtual") << quint32(CDBFileFlag::Virtual);
    }

    void unPurgeDirectorySkipsTrashedAndVirtualFolders()
    {
        // Either flag means the folder does not belong at this place on disk, so the call succeeds
        // with Skip and creates nothing.
        QFETCH(quint32, flags);
        CSpaceTreeBuilder::Options o;
        o.inFS = false;
        o.extraFlags = flags;
        m_Tree->folder("/d", o);
        CDBFile dir = deletePurgeRow(m_Tree->fileID("/d"));
        QVERIFY(m_Ops->unPurgeDirectory(dir));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Skip);
        QVERIFY(!onDisk("/d"));
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so the moc output has to be included here,
// after the class definition, or its meta-object code would not link.
KM_TEST_MAIN(TestDeletePurge)
#include "tst_deletepurge.moc"

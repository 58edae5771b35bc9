/*
 * Exercises how CFSDBOperations keeps the folder rows of tbl_file in step with the folders on
 * disk: making rows for missing parents, restoring folders, turning disk records into rows and
 * correcting permissions. init() builds a Space with its database, a tree builder and a probe
 * task, and m_Ops works on that Space and task. The tests arrange rows and real folders
 * separately, call an operation, then compare its return value, m_Status, the rows read back, the
 * captured log and the disk. The in-FS version of a folder row ties both sides together: 0 for a
 * folder known only to the database, 0xFFFFFFFF for one that is on disk.
 */
#include <QtTest>

#include <memory>

#include <sys/stat.h>

#include <QCryptographicHash>

#include "core/Space.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBLog.h"
#include "db/DBLogType.h"
#include "db/DBQuery.h"
#include "fs/File.h"
#include "fs/FSInfo.h"
#include "fs/FileInfo.h"
#include "kernel/Kernel.h"
#include "kernel/Log.h"
#include "kernel/Settings.h"
#include "support/DBFixture.h"
#include "support/FsOleBuilder.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "support/FileHolder.h"
#include "sync/FSDBOperations.h"
#include "sync/FileRecord.h"
#include "support/TestMain.h"

namespace {

// The condition is pasted into the statement as it stands, so "1" counts the whole table, which
// the tests use to show that no row was added. A failed query gives -1, which no real count can
// equal.
int directoriesCount(const QString &where)
{
    CDBQuery query = CDBQuery::mkQuery(QStringLiteral("SELECT COUNT(*) AS N FROM tbl_file WHERE ") + where);
    if (!query.execute() || !query.next())
        return -1;
    return int(query.valueAsUInt(QStringLiteral("N"), nullptr, true));
}

// Reads with AllEntries, so rows that are trashed or no longer visible are returned as well.
// Callers rely on this when they check that exactly one row, or none, is left for a name.
QList<CDBFile> directoriesRows(quint32 spaceID, const QString &path, const QString &name)
{
    return CDBFile::getEntries(spaceID, path, name, CDBFileFlag::AllEntries);
}

bool directoriesExec(const QString &statement)
{
    CDBQuery query = CDBQuery::mkQuery(statement);
    return query.execute();
}

// Keeps the owner, group and other digits and drops Qt's separate "user" digit (0x0700), which
// describes the current user's access and is not one of the three stored mode digits. For example,
// 0x6644 becomes 0x6044.
int directoriesMasked(QFileDevice::Permissions p)
{
    return int(p) & 0x7077;
}

// Fails to set permissions, as a disk that refuses them would.
class CDirectoriesRefusingOps : public CFSDBOperations
{
public:
    using CFSDBOperations::CFSDBOperations;
    using CFSDBOperations::setPermissionsAndAttributes;
    // The using-declaration above keeps the base class's overloads of this name visible, which
    // this override would otherwise hide. The file, row and version arguments are left as they
    // were.
    bool setPermissionsAndAttributes(CFile &, CDBFile &, CDBVersion &) override { return false; }
};

} // namespace

class TestDirectories : public QObject
{
    Q_OBJECT

private:
    // Declared from the provider to its users: the tree builder takes the fixture's database, and
    // the operations object takes raw pointers to the Space and the task. Members are destroyed in
    // reverse order, so the users go first, as they also do in cleanup().
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    std::unique_ptr<CSpaceTreeBuilder> m_Tree;
    std::unique_ptr<CProbeSpaceTask> m_Task;
    std::unique_ptr<CFSDBOperations> m_Ops;

    quint32 spaceID() const { return m_Space->getSpaceID(); }
    // Maps a path inside the Space, such as "/p/q", to the absolute path on disk below the Space
    // root.
    QString disk(const QString &path) const { return m_Space->getSpaceRoot().append(CPath(path)).absolutePathAndName(); }

    // A file row that is not written: what a caller hands to forcePath.
    CDBFile entry(const QString &path, const QString &name, quint32 extraFlags = 0) const
    {
        // The numbers are markers that tests look for in the rows forcePath makes: creator 7,
        // create time 1700000000000 and, for trashed entries only, trasher 9 and trash time
        // 1710000000000. A row showing these values took them from the entry.
        CDBFile e;
        e.setSpaceID(spaceID());
        e.setPath(path);
        e.setName(name);
        e.setGlobalID("entry-global-id");
        // Visible is set on each entry; extraFlags can only add to it. Comparisons of inherited
        // flags therefore mask Visible out first.
        e.setFlags(CDBFileFlag::Flags(int(quint32(CDBFileFlag::Visible) | extraFlags)));
        e.setCreatorID(7);
        e.setCreateTimeDouble(1700000000000.0);
        if (extraFlags & CDBFileFlag::Trashed) {
            e.setTrasherID(9);
            e.setTrashTimeDouble(1710000000000.0);
        }
        e.setPermissions(QFileDevice::Permissions(0x6644));
        return e;
    }

private slots:
    // Qt Test runs this before each test function and again before each data row, so rows, folders
    // and status from one case do not reach the next.
    void init()
    {
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(m_Space);
        m_Tree.reset(new CSpaceTreeBuilder(m_Fixture->db(), spaceID(), m_Space->getSpaceRoot()));
        m_Task.reset(new CProbeSpaceTask(CTask::TaskArchiver, spaceID(), QStringLiteral("CDirProbe")));
        m_Task->setRunnable(true);
        m_Ops.reset(new CFSDBOperations(m_Space.data(), m_Task.get()));
    }

    void cleanup()
    {
        // The settings object is shared by the whole process, so the default that
        // checkAndCorrectPermissions() may have set is emptied here. Otherwise the "600" of one
        // data row would decide the result of the rows after it.
        CKernel::sSettings()->setSetting(CSetting::DEFAULT_FILE_PERMISSIONS, QString());
        // The operations object goes before the task and the Space whose raw pointers it was
        // given, and the fixture that made the Space goes last.
        m_Ops.reset();
        m_Task.reset();
        m_Tree.reset();
        m_Space.clear();
        m_Fixture.reset();
        // The log level is global too; localFolderBelowAFolderOnlyOnDisk() changes it to Debug.
        CLog::instance()->setLogLevel(CLog::LogLevelWarning);
    }

    void topLevelEntrySkips()
    {
        const int before = directoriesCount(QStringLiteral("1"));
        // An entry directly in "/" has no parent folder that could need a row. forcePath then
        // returns true but reports Skip instead of Success, so callers can tell that there was
        // nothing to do.
        CDBFile e = entry(QStringLiteral("/"), QStringLiteral("x"));
        QVERIFY(m_Ops->forcePath(e, false, false));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Skip);
        QCOMPARE(directoriesCount(QStringLiteral("1")), before);
        QVERIFY(!m_Ops->m_ScheduleOfflineAvailableTask);
    }

    void visibleParentPassesItsFlags_data()
    {
        // Each data row gives the flags of the parent folder and those the entry must carry
        // afterwards. In these cases the two are equal, also when two flags are combined.
        QTest::addColumn<quint32>("parentFlags");
        QTest::addColumn<quint32>("inherited");
        QTest::newRow("virtual") << quint32(CDBFileFlag::Virtual) << quint32(CDBFileFlag::Virtual);
        QTest::newRow("offline available") << quint32(CDBFileFlag::OfflineAvailable)
                                           << quint32(CDBFileFlag::OfflineAvailable);
        QTest::newRow("invalid path name") << quint32(CDBFileFlag::InvalidPathName | CDBFileFlag::Virtual)
                                           << quint32(CDBFileFlag::InvalidPathName | CDBFileFlag::Virtual);
        QTest::newRow("none") << 0u << 0u;
    }
    void visibleParentPassesItsFlags()
    {
        QFETCH(quint32, parentFlags);
        QFETCH(quint32, inherited);
        CSpaceTreeBuilder::Options options;
        options.extraFlags = parentFlags;
        options.inFS = false;
        m_Tree->folder(QStringLiteral("/p"), options);
        // Counted after the parent has been created, so an equal count later proves that forcePath
        // used the existing row and did not add another.
        const int before = directoriesCount(QStringLiteral("1"));
        CDBFile e = entry(QStringLiteral("/p/"), QStringLiteral("x"));
        QVERIFY(m_Ops->forcePath(e, false, false));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        QCOMPARE(directoriesCount(QStringLiteral("1")), before);
        // entry() set Visible itself, so it is removed before comparing; what remains must have
        // come from the parent. In the "none" case this leaves 0.
        QCOMPARE(quint32(e.getFlags()) & ~quint32(CDBFileFlag::Visible), inherited);
        // With false as the second argument the call leaves this request set.
        // localFolderBelowAFolderOnlyOnDisk() passes true there and expects it to stay unset.
        QVERIFY(m_Ops->m_ScheduleOfflineAvailableTask);
    }

    void invisibleParentIsRevived()
    {
        // What a deletion leaves: not visible, not on disk.
        CSpaceTreeBuilder::Options options;
        options.inFS = false;
        // Columns given here are written directly to the row, in place of what the builder would
        // choose.
        options.fileColumns.insert(QStringLiteral("Flags"), 1u);
        options.fileColumns.insert(QStringLiteral("FSID"), 0);
        m_Tree->folder(QStringLiteral("/p"), options);
        const quint32 id = m_Tree->fileID(QStringLiteral("/p"));
        CDBFile e = entry(QStringLiteral("/p/"), QStringLiteral("x"));
        QVERIFY(m_Ops->forcePath(e, false, false));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        const QList<CDBFile> rows = directoriesRows(spaceID(), QStringLiteral("/"), QStringLiteral("p"));
        QCOMPARE(rows.size(), 1);
        // The old row must be used again under its old ID, not replaced by a second one, so
        // whatever refers to that ID stays valid.
        QCOMPARE(rows.first().getID(), id);
        QVERIFY(rows.first().testFlag(CDBFileFlag::Visible));
        // Becoming visible again does not claim that the folder is on disk: the in-FS version and
        // the file system ID both remain 0.
        QCOMPARE(rows.first().getCurrentVersionIDInFS(), 0u);
        QCOMPARE(rows.first().getFSID(), qint64(0));
    }

    void localFolderBelowAFolderOnlyOnDisk()
    {
        // mkpath makes /p and /p/q on disk without touching the database, so forcePath has to find
        // both folders there and make a row for each.
        QVERIFY(QDir().mkpath(disk(QStringLiteral("/p/q"))));
        // Set before the call so that the "force ..." messages checked below are not held back by
        // the log level; cleanup() sets it back to Warning.
        CLog::instance()->setLogLevel(CLog::LogLevelDebug);
        CLogCapture log;
        CDBFile e = entry(QStringLiteral("/p/q/"), QStringLiteral("x"));
        QVERIFY(m_Ops->forcePath(e, true, false));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        for (const QString &name : {QStringLiteral("p"), QStringLiteral("q")}) {
            // Stored parent paths end in a slash, so parent + name gives "/p" for the first folder
            // and "/p/q" for the second.
            const QString parent = name == QLatin1String("p") ? QStringLiteral("/") : QStringLiteral("/p/");
            const QList<CDBFile> rows = directoriesRows(spaceID(), parent, name);
            QCOMPARE(rows.size(), 1);
            QCOMPARE(rows.first().getCurrentVersionIDInFS(), 0xFFFFFFFFu);
            struct stat st;
            // The row's FSID must be the inode number of the real folder. lstat is used so that a
            // symbolic link would be examined itself and not followed.
            QCOMPARE(::lstat(QFile::encodeName(disk(parent + name)).constData(), &st), 0);
            QCOMPARE(rows.first().getFSID(), qint64(st.st_ino));
        }
        QVERIFY(log.contains(QStringLiteral("force using existing dir in fs: ")));
        QVERIFY(!log.contains(QStringLiteral("force default dir: ")));
        QVERIFY(!m_Ops->m_ScheduleOfflineAvailableTask);
    }

    void parentMissingOnDiskToo()
    {
        // Neither a row nor a folder exists for /gone, so there is nothing to copy from. The new
        // row gets the default folder permissions and no attributes, and takes creator 7 and the
        // create time from the entry.
        CDBFile e = entry(QStringLiteral("/gone/"), QStringLiteral("x"));
        QVERIFY(m_Ops->forcePath(e, true, false));
        const QList<CDBFile> rows = directoriesRows(spaceID(), QStringLiteral("/"), QStringLiteral("gone"));
        QCOMPARE(rows.size(), 1);
        const CDBFile row = rows.first();
        QCOMPARE(directoriesMasked(row.getPermissions()), directoriesMasked(CFile::defaultDirPermissions()));
        QCOMPARE(int(row.getAttributes()), 0);
        QCOMPARE(row.getCreatorID(), 7u);
        QCOMPARE(row.getCreateTimeDouble(), 1700000000000.0);
        // Even with true as the second argument the row is not marked as on disk, because no
        // folder was found there.
        QCOMPARE(row.getCurrentVersionIDInFS(), 0u);
        QVERIFY(!row.isTrashed());
    }

    void trashedEntryBelowMissingFolders()
    {
        // The untrashed twin of /t1 lends its data.
        CSpaceTreeBuilder::Options twin;
        // Creator 3, create time 1600000000000 and permissions 0x7700 all differ from what entry()
        // supplies, so the checks below can tell which of the two a new row was filled from.
        twin.permissions = 0x7700;
        twin.inFS = false;
        twin.fileColumns.insert(QStringLiteral("CreatorID"), 3u);
        twin.fileColumns.insert(QStringLiteral("CreateTime"), 1600000000000.0);
        m_Tree->folder(QStringLiteral("/t1"), twin);
        CDBFile e = entry(QStringLiteral("/t1/t2/"), QStringLiteral("x"), CDBFileFlag::Trashed);
        QVERIFY(m_Ops->forcePath(e, false, false));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        // TrashedDirectories selects the new trashed rows only; the untrashed twin of the same
        // path and name would otherwise make the count 2.
        const QList<CDBFile> t1 = CDBFile::getEntries(
            spaceID(), QStringLiteral("/"), QStringLiteral("t1"), CDBFileFlag::TrashedDirectories);
        const QList<CDBFile> t2 = CDBFile::getEntries(
            spaceID(), QStringLiteral("/t1/"), QStringLiteral("t2"), CDBFileFlag::TrashedDirectories);
        QCOMPARE(t1.size(), 1);
        QCOMPARE(t2.size(), 1);
        for (const CDBFile &row : {t1.first(), t2.first()}) {
            QCOMPARE(row.getTrasherID(), 9u);
            QCOMPARE(row.getTrashTimeDouble(), 1710000000000.0);
        }
        // Two sources meet in t1: who trashed it and when come from the entry (9 and
        // 1710000000000), while creator, create time and permissions come from the twin. 0x7700
        // masked with 0x7077 gives 0x7000.
        QCOMPARE(t1.first().getCreatorID(), 3u);
        QCOMPARE(t1.first().getCreateTimeDouble(), 1600000000000.0);
        QCOMPARE(directoriesMasked(t1.first().getPermissions()), 0x7000);
        // /t1/t2 has no untrashed twin, so its creator falls back to that of the entry, 7.
        QCOMPARE(t2.first().getCreatorID(), 7u);
        // The twin itself is untouched.
        QCOMPARE(directoriesRows(spaceID(), QStringLiteral("/"), QStringLiteral("t1")).size(), 2);
    }

    void twoRowsForOneFolder()
    {
        CSpaceTreeBuilder::Options options;
        options.inFS = false;
        m_Tree->folder(QStringLiteral("/d"), options);
        // Adds a second row for the same Space, path and name directly in the database, past the
        // builder, so the lookup of the parent finds two candidates.
        QVERIFY(m_Fixture->db().addFile(spaceID(), QStringLiteral("/"), QStringLiteral("d"), {{"Flags", 5u}}) != 0);
        CDBFile e = entry(QStringLiteral("/d/"), QStringLiteral("x"));
        CLogCapture log;
        QVERIFY(!m_Ops->forcePath(e, false, false));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Error);
        // An ambiguous parent is treated as a broken invariant: the condition is logged, the call
        // returns false with Error, and the entry keeps only its Visible flag because no parent's
        // flags were taken over.
        QVERIFY(log.assertConditions().contains(QStringLiteral("(ok && (paths.size() <= 1))")));
        QCOMPARE(int(e.getFlags()), int(CDBFileFlag::Visible));
    }

    void createDirectoryOverAVisibleRowLogsAChange()
    {
        CSpaceTreeBuilder::Options options;
        // The row and folder start with 0x7755 and the target asks for 0x7700. This difference is
        // what the log entry has to record and the disk has to show.
        options.permissions = 0x7755;
        m_Tree->folder(QStringLiteral("/d"), options);
        const quint32 id = m_Tree->fileID(QStringLiteral("/d"));
        CDBFile target = entry(QStringLiteral("/"), QStringLiteral("d"), CDBFileFlag::Directory);
        target.setGlobalID(QByteArray());
        target.setPermissions(QFileDevice::Permissions(0x7700));
        target.setCurrentVersionIDInFS(0xFFFFFFFFu);
        CDBLog log;
        // The caller passes the log as "added". Since a visible row for /d exists already,
        // createDirectory has to turn it into "changed" and take over the ID of that row.
        log.setType(CDBLogType::LT_FolderAdded);
        log.setSpaceID(spaceID());
        log.setTimestampDouble(1700000000000.0);
        QVERIFY(m_Ops->createDirectory(target, log, true));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        QCOMPARE(target.getID(), id);
        QCOMPARE(log.getType(), CDBLogType::LT_FolderChanged);
        // Only the file ID and the permissions may be recorded; a further key would report a
        // change that did not take place.
        QCOMPARE(log.getMetas().uniqueKeys(), (QList<CDBLogMetaType::LogMetaType> {CDBLogMetaType::LMT_FileID,
                                           CDBLogMetaType::LMT_FilePermissions}));
        QCOMPARE(quint32(log.getMetas().value(CDBLogMetaType::LMT_FileID).getValue()), id);
        // A non-zero ID shows that the log entry was written to the database and not merely filled
        // in.
        QVERIFY(log.getID() != 0);
        // The change reached the disk.
        QCOMPARE(directoriesMasked(QFileInfo(disk(QStringLiteral("/d"))).permissions()), 0x7000);
    }

    void failingLogInsertLeavesNoRow()
    {
        // In SQLite abs() of the smallest 64-bit integer raises an overflow error, so any insert
        // into tbl_log fails while the trigger exists. A TEMP trigger belongs to one connection,
        // so this works only if createDirectory uses the same one.
        QVERIFY(directoriesExec(QStringLiteral("CREATE TEMP TRIGGER directories_fail BEFORE INSERT ON tbl_log "
                                               "BEGIN SELECT abs(-9223372036854775808); END")));
        CDBFile target = entry(QStringLiteral("/"), QStringLiteral("new"), CDBFileFlag::Directory);
        target.setGlobalID(QByteArray());
        CDBLog log;
        log.setType(CDBLogType::LT_FolderAdded);
        log.setSpaceID(spaceID());
        log.setTimestampDouble(1700000000000.0);
        CLogCapture capture;
        QVERIFY(!m_Ops->createDirectory(target, log, false));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Error);
        // The trigger is dropped before the rows are read. The folder row and its log entry belong
        // together: when the log cannot be written, no row for "new" may remain.
        QVERIFY(directoriesExec(QStringLiteral("DROP TRIGGER directories_fail")));
        QVERIFY(directoriesRows(spaceID(), QStringLiteral("/"), QStringLiteral("new")).isEmpty());
    }

    // ---- Folders on disk ---------------------------------------------------

    void restoreDirInFSFailureLeavesNoFolder_data()
    {
        QTest::addColumn<bool>("permissionsFail");
        QTest::newRow("folder cannot be made") << false;
        QTest::newRow("permissions cannot be set") << true;
    }
    void restoreDirInFSFailureLeavesNoFolder()
    {
        QFETCH(bool, permissionsFail);
        CSpaceTreeBuilder::Options options;
        options.inFS = false;
        if (!permissionsFail) {
            // Its parent is a file on disk: nothing can be made below it.
            m_Tree->folder(QStringLiteral("/f"), options);
            // Passes when an empty folder was removed or when none was there, so the test does not
            // depend on whether the builder made one. The path must be free before a file can take
            // its place.
            QVERIFY(QDir().rmdir(disk(QStringLiteral("/f"))) || !QFileInfo::exists(disk(QStringLiteral("/f"))));
            QFile blocker(disk(QStringLiteral("/f")));
            // Opening for writing creates the file, even though nothing is written to it.
            QVERIFY(blocker.open(QIODevice::WriteOnly));
            blocker.close();
        }
        const QString path = permissionsFail ? QStringLiteral("/r") : QStringLiteral("/f/r");
        m_Tree->folder(path, options);
        CDBFile dir = CDBFile::getEntryByID(m_Tree->fileID(path));
        QVERIFY(dir.isValid(true));
        // In the first case the ordinary operations fail because of the blocking file; in the
        // second the folder could be made, but the override refuses its permissions.
        std::unique_ptr<CFSDBOperations> ops(permissionsFail
                ? new CDirectoriesRefusingOps(m_Space.data(), m_Task.get())
                : new CFSDBOperations(m_Space.data(), m_Task.get()));
        QVERIFY(!ops->restoreDirInFS(dir));
        // Both failures report Delay, not Error, and neither may leave a folder behind, not even
        // one without its permissions.
        QCOMPARE(ops->m_Status, CFSDBOperations::Delay);
        QVERIFY(!QFileInfo(disk(path)).isDir());
        // The row is not touched.
        QCOMPARE(CDBFile::getEntryByID(dir.getID()).getCurrentVersionIDInFS(), 0u);
    }

    void restoreDirInFSMakesTheFolder()
    {
        CSpaceTreeBuilder::Options options;
        options.inFS = false;
        options.permissions = 0x7700;
        m_Tree->folder(QStringLiteral("/m"), options);
        QVERIFY(QDir().rmdir(disk(QStringLiteral("/m"))) || !QFileInfo::exists(disk(QStringLiteral("/m"))));
        // Read back from the database so that the call works on the stored row, including its
        // permissions 0x7700, which must then appear on the new folder as 0x7000 after masking.
        CDBFile dir = CDBFile::getEntryByID(m_Tree->fileID(QStringLiteral("/m")));
        QVERIFY(m_Ops->restoreDirInFS(dir));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        QVERIFY(QFileInfo(disk(QStringLiteral("/m"))).isDir());
        QCOMPARE(directoriesMasked(QFileInfo(disk(QStringLiteral("/m"))).permissions()), 0x7000);
    }

    void restoreDirInFSChecks_data()
    {
        QTest::addColumn<quint32>("extraFlags");
        QTest::addColumn<QString>("condition");
        // The condition is the text of the failed check as it appears in the log, so each data row
        // proves which check refused the folder, not just that the call failed.
        QTest::newRow("virtual") << quint32(CDBFileFlag::Virtual) << "!dir.isVirtual()";
        QTest::newRow("trashed") << quint32(CDBFileFlag::Trashed) << "!dir.isTrashed()";
    }
    void restoreDirInFSChecks()
    {
        QFETCH(quint32, extraFlags);
        QFETCH(QString, condition);
        CSpaceTreeBuilder::Options options;
        options.inFS = false;
        options.extraFlags = extraFlags;
        m_Tree->folder(QStringLiteral("/c"), options);
        CDBFile dir = CDBFile::getEntryByID(m_Tree->fileID(QStringLiteral("/c")));
        CLogCapture log;
        QVERIFY(!m_Ops->restoreDirInFS(dir));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Error);
        QVERIFY(log.assertConditions().contains(condition));
    }

    void forcePathInFSOverAMissingFolder_data()
    {
        QTest::addColumn<bool>("fileInTheWay");
        QTest::addColumn<QString>("line");
        QTest::newRow("missing") << false << "dir is currentInFs but does not exist in fs";
        QTest::newRow("a file in its place") << true << "dir is currentInFs but not a directory";
    }
    void forcePathInFSOverAMissingFolder()
    {
        QFETCH(bool, fileInTheWay);
        QFETCH(QString, line);
        // The row says the folder is on disk.
        m_Tree->folder(QStringLiteral("/m"));
        // This rmdir has to succeed, unlike the tolerant checks elsewhere: the builder made a
        // real, empty folder, and removing it makes the row claim something the disk no longer
        // has.
        QVERIFY(QDir().rmdir(disk(QStringLiteral("/m"))));
        if (fileInTheWay) {
            QFile blocker(disk(QStringLiteral("/m")));
            // The empty file takes the folder's name and is closed at the end of this block,
            // before forcePathInFS looks at the path.
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }
        CDBFile e = entry(QStringLiteral("/m/"), QStringLiteral("x"));
        CLogCapture log;
        QVERIFY(!m_Ops->forcePathInFS(e));
        // A row that contradicts the disk is not repaired on the spot. The call fails with Rescan
        // and records the folder /m itself, not the entry x, as a path with a rescan error.
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Rescan);
        QVERIFY(log.contains(line));
        QVERIFY(m_Space->hasRescanError(CPath(disk(QStringLiteral("/m"))).absolutePathAndName(false, false)));
    }

    void forcePathInFSMakesTheFoldersOnlyInTheDatabase()
    {
        // /a is on disk; /a/b and /a/b/c exist only in the database.
        m_Tree->folder(QStringLiteral("/a"));
        CSpaceTreeBuilder::Options dbOnly;
        dbOnly.inFS = false;
        dbOnly.permissions = 0x7700;
        m_Tree->folder(QStringLiteral("/a/b"), dbOnly);
        m_Tree->folder(QStringLiteral("/a/b/c"), dbOnly);
        // The deeper folder goes first because rmdir removes only empty folders.
        QVERIFY(QDir().rmdir(disk(QStringLiteral("/a/b/c"))) || !QFileInfo::exists(disk(QStringLiteral("/a/b/c"))));
        QVERIFY(QDir().rmdir(disk(QStringLiteral("/a/b"))) || !QFileInfo::exists(disk(QStringLiteral("/a/b"))));
        CDBFile e = entry(QStringLiteral("/a/b/c/"), QStringLiteral("x"));
        QVERIFY(m_Ops->forcePathInFS(e));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        QVERIFY(QFileInfo(disk(QStringLiteral("/a/b/c"))).isDir());
        QCOMPARE(directoriesMasked(QFileInfo(disk(QStringLiteral("/a/b"))).permissions()), 0x7000);
        // Making the folder must also update its row: the in-FS version goes from "not on disk" to
        // 0xFFFFFFFF. A folder known only to the database is a normal state, so no rescan error is
        // recorded.
        QCOMPARE(CDBFile::getEntryByID(m_Tree->fileID(QStringLiteral("/a/b"))).getCurrentVersionIDInFS(), 0xFFFFFFFFu);
        QVERIFY(!m_Space->hasAnyRescanError());
    }

    // ---- Rows from disk and permission checks ------------------------------

    void dirFromFSMarksTheFolder()
    {
        QVERIFY(QDir().mkpath(disk(QStringLiteral("/a/b"))));
        CFileInfo info(CPath(disk(QStringLiteral("/a/b"))), false);
        // The record is made with the Space root, which is how the absolute disk path becomes the
        // Space path "/a/" and the name "b" below.
        const CFileRecord record(info, m_Space->getSpaceRoot(), m_Space->getVolumeInfo().data());
        CDBFile dir;
        QVERIFY(m_Ops->dirFromFS(record, dir));
        QCOMPARE(dir.getPath(), QStringLiteral("/a/"));
        QCOMPARE(dir.getName(), QStringLiteral("b"));
        QCOMPARE(dir.getCurrentVersionIDInFS(), 0xFFFFFFFFu);
        QCOMPARE(int(dir.getFlags()), int(CDBFileFlag::Directory | CDBFileFlag::Visible | CDBFileFlag::OfflineAvailable));
        QCOMPARE(dir.getCreatorID(), m_Space->getLocalDeviceID());
        CDBVersion version;
        CLogCapture log;
        // The same record is refused by fileFromFS: a directory has to go through dirFromFS, and
        // the failed check is logged.
        QVERIFY(!m_Ops->fileFromFS(record, dir, version));
        QCOMPARE(log.assertConditions(), QStringList {"!rec.isDirectory()"});
    }

    void fileFromFSFillsFileAndVersion()
    {
        QVERIFY(QDir().mkpath(disk(QStringLiteral("/a"))));
        QFile out(disk(QStringLiteral("/a/x.txt")));
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write("0123456789");
        // Closing flushes the ten bytes to disk; the size and fingerprint are read from the file
        // afterwards.
        out.close();
        CFileInfo info(CPath(disk(QStringLiteral("/a/x.txt"))), false);
        const CFileRecord record(info, m_Space->getSpaceRoot(), m_Space->getVolumeInfo().data());
        CDBFile file;
        CDBVersion version;
        QVERIFY(m_Ops->fileFromFS(record, file, version));
        QCOMPARE(file.getGlobalID().size(), 32);
        QCOMPARE(version.getGlobalID().size(), 32);
        // The file and its version are separate objects, so each needs a global ID of its own.
        QVERIFY(file.getGlobalID() != version.getGlobalID());
        QCOMPARE(version.getSize(), qint64(10));
        QCOMPARE(version.getFingerprint(), QCryptographicHash::hash("0123456789", QCryptographicHash::Md5));
        // The version's create time is the modification time of the file, since that is when this
        // content came into being.
        QCOMPARE(version.getCreateTimeDouble(), record.getModifyTimeDouble());
        // fileFromFS only fills the objects; the file is not yet linked to a version on disk, so
        // this stays 0. dirFromFS, in contrast, sets 0xFFFFFFFF at once.
        QCOMPARE(file.getCurrentVersionIDInFS(), 0u);
        QCOMPARE(int(file.getFlags()), int(CDBFileFlag::Visible | CDBFileFlag::OfflineAvailable));
    }

    void checkAndCorrectPermissions_data()
    {
        QTest::addColumn<bool>("isDir");
        QTest::addColumn<int>("given");
        QTest::addColumn<QString>("setting");
        QTest::addColumn<int>("stored");
        QTest::addColumn<QString>("warning");
        // Each hex digit stands for one octal mode digit, so 755 is written 0x7055. Mode 733 is
        // replaced for files only: by 0x6044 without a setting, or by 0x6000 when the setting is
        // "600". A folder keeps 0x7033, and the kept cases expect no warning.
        QTest::newRow("755 file kept") << false << 0x7055 << "" << 0x7055 << "";
        QTest::newRow("755 folder kept") << true << 0x7055 << "" << 0x7055 << "";
        QTest::newRow("733 file") << false << 0x7033 << "" << 0x6044
                                  << "unsupported permissions received/found: 7033, defaulting to: 6044";
        QTest::newRow("733 file, default 600") << false << 0x7033 << "600" << 0x6000
                                               << "unsupported permissions received/found: 7033, defaulting to: 6000";
        QTest::newRow("733 folder kept") << true << 0x7033 << "" << 0x7033 << "";
    }
    void checkAndCorrectPermissions()
    {
        QFETCH(bool, isDir);
        QFETCH(int, given);
        QFETCH(QString, setting);
        QFETCH(int, stored);
        QFETCH(QString, warning);
        if (!setting.isEmpty())
            QVERIFY(CKernel::sSettings()->setSetting(CSetting::DEFAULT_FILE_PERMISSIONS, setting));
        CDBFile file = entry(QStringLiteral("/"), QStringLiteral("x"), isDir ? CDBFileFlag::Directory : 0);
        // Copies the owner digit into the user digit, as Qt reports it for a file the current user
        // owns. For 0x7033 this adds 0x0700 and gives 0x7733.
        file.setPermissions(QFileDevice::Permissions(given | ((given & 0x7000) >> 4)));
        CLogCapture log;
        CFSDBOperations::checkAndCorrectPermissions(file);
        QCOMPARE(directoriesMasked(file.getPermissions()), stored);
        // The user bits follow the owner bits.
        QCOMPARE(int(file.getPermissions()) & 0x700, (stored & 0x7000) >> 4);
        if (warning.isEmpty())
            QVERIFY(log.withTag(QStringLiteral("[Warning]")).isEmpty());
        else
            QVERIFY2(log.contains(warning), qPrintable(log.texts().join('\n')));
    }

    void legacySpreadsheetNames()
    {
        // The suffix decides before the disk is touched.
        QVERIFY(!CFSDBOperations::isModifiedOpenedLegacyMSOfficeExcelFile(CPath(disk(QStringLiteral("/report.old.xls")))));
        CLogCapture log;
        // An empty path is a caller's mistake: it is logged as a failed check and answered with
        // false.
        QVERIFY(!CFSDBOperations::isModifiedOpenedLegacyMSOfficeExcelFile(CPath()));
        QCOMPARE(log.assertConditions(), QStringList {"!filePathAndName.isEmpty()"});
    }

    void legacySpreadsheetHeldOpen()
    {
        const QDateTime lastSave(QDate(2022, 11, 30), QTime(10, 0, 0), Qt::UTC);
        CFsOleBuilder builder(3);
        // The root entry's second time is one minute later than the last save noted in the summary
        // stream. This gap inside the document, together with an open file, is what the test
        // presents as a modified spreadsheet.
        builder.setRootTimes(CFsOleBuilder::ticksOf(lastSave.addDays(-3)), CFsOleBuilder::ticksOf(lastSave.addSecs(60)));
        CFsOleSummary summary;
        summary.lastSave = CFsOleBuilder::ticksOf(lastSave);
        builder.addStream(CFsOleBuilder::summaryInformationName, summary.build());
        // The upper-case name also shows that the suffix is compared without regard to case.
        const QString path = disk(QStringLiteral("/REPORT.XLS"));
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(builder.build());
        out.close();
        // Must come after close(), because writing would set the file's time to now. The time on
        // disk then equals the last save in the summary.
        CFSInfo(CPath(path)).setTimeStamps(QDateTime(), lastSave, QDateTime());

        CFileHolder holder;
        QVERIFY(holder.start(path));
        QVERIFY(CFSDBOperations::isModifiedOpenedLegacyMSOfficeExcelFile(CPath(path)));
        QVERIFY(holder.stop());
        // The file itself has not changed between the two calls; only the holder is gone. So the
        // answer depends on the file being held open, not on its times alone.
        QVERIFY(!CFSDBOperations::isModifiedOpenedLegacyMSOfficeExcelFile(CPath(path)));
    }
};

// The .moc file is included below because the Q_OBJECT class is declared in this source file and
// not in a header.
KM_TEST_MAIN(TestDirectories)
#include "tst_directories.moc"

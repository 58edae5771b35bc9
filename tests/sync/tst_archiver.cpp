/*
 * Drives CArchiver::process() with file system events against a fixture space that has a folder on
 * disk and rows in a database. The small helpers build each event from the disk state, the
 * database row or both. A test therefore prepares disk and rows, builds the event, perhaps changes
 * the disk again, and then hands the event to the archiver. The outcome is read from the returned
 * bool, m_Status, the file, version, log and outgoing event tables, and captured log messages.
 * init() builds all shared objects anew for each test or data row, and cleanup() takes them down.
 */
#include <QtTest>

#include <memory>

#include <unistd.h>


#include "core/Space.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBLog.h"
#include "db/DBLogType.h"
#include "db/DBQuery.h"
#include "db/DBVersion.h"
#include "events/Event.h"
#include "events/EventWrapper.h"
#include "fs/FSInfo.h"
#include "fs/FSLock.h"
#include "fs/FileInfo.h"
#include "kernel/Kernel.h"
#include "kernel/Log.h"
#include "support/ArchiveStandIn.h"
#include "support/DBFixture.h"
#include "support/FsOleBuilder.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "support/FileHolder.h"
#include "sync/Archiver.h"
#include "sync/FileRecord.h"
#include "sync/WorkingCacheManager.h"
#include "support/TestMain.h"
#include "support/WorkingCacheTestUtil.h"

namespace {

// Returns the queued outgoing events in ID order. A failed query gives an empty list and an event
// that cannot be loaded is left out, so an empty result does not prove an empty queue. Tests that
// expect no event count the rows of tbl_eventout instead.
QList<CEvent> archiverEventsOut()
{
    QList<CEvent> events;
    CDBQuery query = CDBQuery::mkQuery(QStringLiteral("SELECT Event FROM tbl_eventout ORDER BY ID"));
    if (!query.execute())
        return events;
    while (query.next()) {
        CEvent event;
        if (event.loadEvent(query.value(0).toByteArray()))
            events << event;
    }
    return events;
}

QList<int> archiverEventTypes()
{
    QList<int> types;
    for (const CEvent &event : archiverEventsOut())
        types << int(event.getEventType());
    return types;
}

// Lists the log entry types in ID order. As with the events, a failed query looks the same as an
// empty table.
QList<int> archiverLogTypes()
{
    QList<int> types;
    CDBQuery query = CDBQuery::mkQuery(QStringLiteral("SELECT Type FROM tbl_log ORDER BY ID"));
    if (query.execute()) {
        while (query.next())
            types << query.value(0).toInt();
    }
    return types;
}

// Replaces the whole content and reports success only if write() took every byte. The file is
// flushed and closed when the local QFile goes out of scope, so a record read from the disk
// afterwards sees the full size.
bool archiverWrite(const QString &path, const QByteArray &content)
{
    QFile out(path);
    return out.open(QIODevice::WriteOnly | QIODevice::Truncate) && out.write(content) == content.size();
}


} // namespace

class TestArchiver : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    std::unique_ptr<CSpaceTreeBuilder> m_Tree;
    std::unique_ptr<CProbeSpaceTask> m_Task;
    // Is given raw pointers to m_Space and m_Task, so it has to be reset before either of them.
    std::unique_ptr<CArchiver> m_Archiver;
    std::unique_ptr<CArchiveStandIn> m_Archive;
    std::unique_ptr<CScopedWorkingCache> m_Cache;
    // Set only by the test that redirects the proc root. The directory must exist for as long as
    // CFSLock points at it.
    std::unique_ptr<QTemporaryDir> m_EmptyProc;

    quint32 spaceID() const { return m_Space->getSpaceID(); }
    quint32 device() const { return m_Fixture->localMember(spaceID()).deviceIDs.value(0); }
    QString disk(const QString &path) const
    {
        return m_Space->getSpaceRoot().append(CPath(path)).absolutePathAndName(false, false);
    }
    // Describes the entry as it is on disk at the time of the call. An event built from it does
    // not follow later changes, which is how the tests produce stale events.
    CFileRecord diskRecord(const QString &path) const
    {
        CFileInfo info(CPath(disk(path)), false);
        return CFileRecord(info, m_Space->getSpaceRoot(), m_Space->getVolumeInfo().data());
    }
    // Describes the entry as the database knows it. The path must be one that m_Tree created,
    // because the ID comes from there. A folder has no version to load, so it takes the shorter
    // route.
    CFileRecord rowRecord(const QString &path) const
    {
        const CDBFile row = CDBFile::getEntryByID(m_Tree->fileID(path));
        if (row.isDirectory())
            return CFileRecord::fromDB(row, m_Space->getVolumeInfo().data());
        return CFileRecord::fromDB(row, CDBVersion::getEntryByID(row.getCurrentVersionIDInFS()), m_Space->getVolumeInfo().data());
    }

    // Rows and disk entries written by this device.
    CSpaceTreeBuilder::Options own(int versions = 1) const
    {
        CSpaceTreeBuilder::Options options;
        options.versions = versions;
        options.fileColumns = {{"CreatorID", device()}};
        options.versionColumns = {{"CreatorID", device()}};
        return options;
    }

    CEvent created(const QString &path, bool force = false) const
    {
        return CFileRecord::generateFSFileCreated(spaceID(), diskRecord(path), force);
    }
    // Pairs the disk state with the current row, in that order. The content must be changed on
    // disk before the call, while the row still describes the old version.
    CEvent modified(const QString &path, bool force = false) const
    {
        return CFileRecord::generateFSFileModified(spaceID(), qMakePair(diskRecord(path), rowRecord(path)), force);
    }
    // Takes the new place from the disk and the old one from the database. The target must
    // therefore exist on disk already, while the row is still stored under the source path.
    CEvent moved(const QString &from, const QString &to, bool force = false) const
    {
        return CFileRecord::generateFSFileMoved(spaceID(), qMakePair(diskRecord(to), rowRecord(from)), force);
    }
    // Needs only the database row, so the event can be built before or after the removal on disk,
    // or with no removal at all, as staleDeletion() does.
    CEvent deleted(const QString &path) const
    {
        return CFileRecord::generateFSFileDeleted(spaceID(), rowRecord(path));
    }

    // Takes the event by value, so temporaries can be passed and the caller's event stays as it
    // was.
    bool run(CEvent event) { return m_Archiver->process(event); }

    // The parent folder and the name are given separately, the folder with its trailing slash:
    // "/d/new.txt" is looked up as "/d/" and "new.txt".
    QList<CDBFile> rowsAt(const QString &path, const QString &name, CDBFileFlag::Filter filter) const
    {
        return CDBFile::getEntries(spaceID(), path, name, filter);
    }

    // A failing QVERIFY in here leaves only this helper. The test is marked as failed, but its
    // remaining lines still run.
    void setDiskTime(const QString &path, const QDateTime &time)
    {
        QVERIFY(CFSInfo(CPath(disk(path))).setTimeStamps(QDateTime(), time, QDateTime()));
    }

private slots:
    // Qt Test calls this before each test function and each data row, so no rows, events or rescan
    // errors carry over. The order matters: the tree builder needs the space, and the archiver
    // needs both the space and the task.
    void init()
    {
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(m_Space);
        m_Tree.reset(new CSpaceTreeBuilder(m_Fixture->db(), spaceID(), m_Space->getSpaceRoot()));
        m_Task.reset(new CProbeSpaceTask(CTask::TaskArchiver, spaceID(), QStringLiteral("CArchiverProbe")));
        // The archiver asks the task whether it may run, and isRunnable() is false while the task
        // says no.
        m_Task->setRunnable(true);
        m_Archiver.reset(new CArchiver(m_Space.data(), m_Task.get()));
        m_Archive.reset(new CArchiveStandIn);
        m_Cache.reset(new CScopedWorkingCache);
    }

    // Runs after a failed test as well. The proc root is put back first because it may point into
    // m_EmptyProc, which is deleted next. The archiver goes before the task and the space whose
    // pointers it holds.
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
        // The logger is shared by the whole process, so a changed level would otherwise reach the
        // next test.
        CLog::instance()->setLogLevel(CLog::LogLevelWarning);
    }

    // With a task, the task's answer is the result. Without one the space is asked, and with
    // neither the assertion on m_Space is logged and the answer is false.
    void isRunnableAsksTheTaskThenTheSpace()
    {
        m_Task->setRunnable(false);
        QVERIFY(!m_Archiver->isRunnable());
        m_Task->setRunnable(true);
        QVERIFY(m_Archiver->isRunnable());
        CArchiver spaceOnly(m_Space.data(), nullptr);
        QCOMPARE(spaceOnly.isRunnable(), m_Space->isArchiverRunnable());
        CArchiver none(nullptr, nullptr);
        CLogCapture log;
        QVERIFY(!none.isRunnable());
        QCOMPARE(log.assertConditions(), QStringList {"m_Space"});
    }

    // ---- Created and modified ----------------------------------------------

    void createdFileGoneAgain()
    {
        // The file has to exist while the event is built, since created() reads the disk. Removing
        // it afterwards makes the event stale. The archiver then returns true with Skip, so a
        // vanished file is not treated as an error.
        QVERIFY(archiverWrite(disk(QStringLiteral("/gone.txt")), "x"));
        CEvent event = created(QStringLiteral("/gone.txt"));
        QVERIFY(QFile::remove(disk(QStringLiteral("/gone.txt"))));
        CLogCapture log;
        QVERIFY(run(event));
        QCOMPARE(m_Archiver->m_Status, CFSDBOperations::Skip);
        QVERIFY(log.contains(QStringLiteral("skipping, file/dir does not exist")));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_file"), QStringLiteral("Name = 'gone.txt'")), 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventout")), 0);
    }

    void createdSymbolicLinkIsSkipped()
    {
        QVERIFY(archiverWrite(disk(QStringLiteral("/real.txt")), "x"));
        QVERIFY(QFile::link(disk(QStringLiteral("/real.txt")), disk(QStringLiteral("/link.txt"))));
        // The event is built from the regular file and only then renamed to the link. Its recorded
        // data are those of a normal file, so the link has to be recognised on the disk.
        CEvent event = created(QStringLiteral("/real.txt"));
        event.m_FSFileCreatedEvent.setName(QStringLiteral("link.txt"));
        CLogCapture log;
        QVERIFY(run(event));
        QCOMPARE(m_Archiver->m_Status, CFSDBOperations::Skip);
        QVERIFY(log.contains(QStringLiteral("skipping symbolic link")));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_file"), QStringLiteral("Name = 'link.txt'")), 0);
    }

    void createdFileBecomesAVersion()
    {
        m_Tree->folder(QStringLiteral("/d"), own());
        QVERIFY(archiverWrite(disk(QStringLiteral("/d/new.txt")), "0123456789"));
        QVERIFY(run(created(QStringLiteral("/d/new.txt"))));
        QCOMPARE(m_Archiver->m_Status, CFSDBOperations::Success);
        const QList<CDBFile> rows
            = rowsAt(QStringLiteral("/d/"), QStringLiteral("new.txt"), CDBFileFlag::VisibleFilesNotTrashed);
        QCOMPARE(rows.size(), 1);
        const CDBVersion version = CDBVersion::getEntryByID(rows.first().getCurrentVersionIDInFS());
        // A resource ID marks a version whose content has been archived. A delayed version has a
        // row too, but its resource ID is empty.
        QVERIFY(!version.getResourceID().isEmpty());
        // The first version of a file is announced by this one event. Later content is announced
        // as ET_NewFileVersion instead.
        QCOMPARE(archiverEventTypes(), QList<int> {int(CEventType::ET_CreateFileVersion)});
    }

    // A file that another process holds open is not archived yet. The archiver still adds a
    // version row without a resource ID, makes it the file's current version and sets a soft lock,
    // then returns false with Delay.
    void heldOpenModificationIsDelayedAndLocked()
    {
        m_Tree->file(QStringLiteral("/h.txt"), "first", own());
        QVERIFY(archiverWrite(disk(QStringLiteral("/h.txt")), "second content"));
        CEvent event = modified(QStringLiteral("/h.txt"));
        CFileHolder holder;
        QVERIFY(holder.start(disk(QStringLiteral("/h.txt"))));
        QVERIFY(!run(event));
        QCOMPARE(m_Archiver->m_Status, CFSDBOperations::Delay);
        const CDBFile row = CDBFile::getEntryByID(m_Tree->fileID(QStringLiteral("/h.txt")));
        const CDBVersion delayed = CDBVersion::getEntryByID(row.getCurrentVersionIDInFS());
        QVERIFY(delayed.getResourceID().isEmpty());
        // The delayed version is a row of its own; the version that was there before is not
        // reused.
        QVERIFY(delayed.getID() != m_Tree->versionID(QStringLiteral("/h.txt")));
        // While the version is delayed, neither the archive is called nor an event queued, so
        // other devices are not told about content that has no resource yet.
        QCOMPARE(m_Archive->calls(), 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventout")), 0);
        const QList<QString> locks = m_Space->getFileLockList(true);
        QCOMPARE(locks.size(), 1);
        // The lock names both the file and the delayed version by global ID, not by the local row
        // IDs.
        const CSoftLock lock = m_Space->getSoftLock(locks.first());
        QCOMPARE(lock.getFileGlobalID(), row.getGlobalID());
        QCOMPARE(lock.getVersionGlobalID(), delayed.getGlobalID());
        QVERIFY(holder.stop());
    }

    void unknownHoldersCountAsHeld()
    {
        // The holders cannot be read: the file must not count as free.
        m_EmptyProc.reset(new QTemporaryDir);
        QVERIFY(m_EmptyProc->isValid());
        // An empty directory takes the place of the proc root, so nothing can be learned about the
        // processes that have files open.
        CFSLock::setProcRootForTesting(CPath(m_EmptyProc->path()));
        m_Tree->file(QStringLiteral("/u.txt"), "first", own());
        QVERIFY(archiverWrite(disk(QStringLiteral("/u.txt")), "second"));
        // No holder was started here. The delay comes only from the unreadable process
        // information: an unknown state is handled like a held file.
        QVERIFY(!run(modified(QStringLiteral("/u.txt"))));
        QCOMPARE(m_Archiver->m_Status, CFSDBOperations::Delay);
        const CDBFile row = CDBFile::getEntryByID(m_Tree->fileID(QStringLiteral("/u.txt")));
        QVERIFY(CDBVersion::getEntryByID(row.getCurrentVersionIDInFS()).getResourceID().isEmpty());
    }

    // The force flag overrides the delay for a held file: the version is archived at once and no
    // soft lock is left. It does not override a size mismatch, as the first row of
    // unfinishedWrites_data() shows.
    void forcedModificationOfAHeldFileIsArchived()
    {
        m_Tree->file(QStringLiteral("/f.txt"), "first", own());
        QVERIFY(archiverWrite(disk(QStringLiteral("/f.txt")), "second"));
        CFileHolder holder;
        QVERIFY(holder.start(disk(QStringLiteral("/f.txt"))));
        QVERIFY(run(modified(QStringLiteral("/f.txt"), true)));
        QCOMPARE(m_Archiver->m_Status, CFSDBOperations::Success);
        QCOMPARE(archiverEventTypes(), QList<int> {int(CEventType::ET_NewFileVersion)});
        QVERIFY(m_Space->getFileLockList(true).isEmpty());
        QVERIFY(holder.stop());
    }

    // A write counts as unfinished if the size in the event differs from the disk in either
    // direction, or if the event's time is later than that of the file. An event time before the
    // disk time is accepted.
    void unfinishedWrites_data()
    {
        QTest::addColumn<qint64>("sizeDelta");
        QTest::addColumn<qint64>("timeDelta");
        QTest::addColumn<bool>("forced");
        QTest::addColumn<bool>("unfinished");
        // The content is 12 bytes, so the event claims 15. Force does not help, because the size
        // check applies to forced events too.
        QTest::newRow("other size, forced") << qint64(3) << qint64(0) << true << true;
        QTest::newRow("other size") << qint64(-1) << qint64(0) << false << true;
        // The times are in milliseconds, so the event is ten seconds ahead of the disk here and
        // ten seconds behind it in the next row.
        QTest::newRow("event later than the disk") << qint64(0) << qint64(10000) << false << true;
        QTest::newRow("event earlier than the disk") << qint64(0) << qint64(-10000) << false << false;
        QTest::newRow("as recorded") << qint64(0) << qint64(0) << false << false;
    }
    void unfinishedWrites()
    {
        QFETCH(qint64, sizeDelta);
        QFETCH(qint64, timeDelta);
        QFETCH(bool, forced);
        QFETCH(bool, unfinished);
        m_Tree->file(QStringLiteral("/w.txt"), "first", own());
        QVERIFY(archiverWrite(disk(QStringLiteral("/w.txt")), "second write"));
        CEvent event = modified(QStringLiteral("/w.txt"), forced);
        // A reference into the event, so the changes below reach the event that is processed. The
        // disk is left alone.
        CFSFileModifiedEvent &view = event.m_FSFileModifiedEvent;
        view.setSize(view.getSize() + sizeDelta);
        view.setModifiedTime(view.getModifiedTime().addMSecs(timeDelta));
        const bool result = run(event);
        QCOMPARE(result, !unfinished);
        QCOMPARE(m_Archiver->m_Status, unfinished ? CFSDBOperations::Delay : CFSDBOperations::Success);
        const CDBFile row = CDBFile::getEntryByID(m_Tree->fileID(QStringLiteral("/w.txt")));
        QCOMPARE(CDBVersion::getEntryByID(row.getCurrentVersionIDInFS()).getResourceID().isEmpty(), unfinished);
    }

    void openModifiedLegacySpreadsheetIsSkipped()
    {
        const QDateTime lastSave(QDate(2022, 11, 30), QTime(10, 0, 0), Qt::UTC);
        m_Tree->file(QStringLiteral("/book.xls"), "old", own());
        CFsOleBuilder builder(3);
        // The second root time is 60 seconds after the last save in the summary, while the file
        // itself gets the time of the last save: 10:01:00 against 10:00:00.
        builder.setRootTimes(CFsOleBuilder::ticksOf(lastSave.addDays(-3)), CFsOleBuilder::ticksOf(lastSave.addSecs(60)));
        CFsOleSummary summary;
        summary.lastSave = CFsOleBuilder::ticksOf(lastSave);
        builder.addStream(CFsOleBuilder::summaryInformationName, summary.build());
        QVERIFY(archiverWrite(disk(QStringLiteral("/book.xls")), builder.build()));
        // Must come after the write, which sets the current time, and before the event is built.
        // Otherwise the event would carry a later time than the disk, which is the case of an
        // unfinished write.
        setDiskTime(QStringLiteral("/book.xls"), lastSave);
        CEvent event = modified(QStringLiteral("/book.xls"));
        CFileHolder holder;
        QVERIFY(holder.start(disk(QStringLiteral("/book.xls"))));
        CLogCapture log;
        QVERIFY(run(event));
        QCOMPARE(m_Archiver->m_Status, CFSDBOperations::Skip);
        QVERIFY(log.contains(QStringLiteral("found modified open legacy MS Excel file, skipping...")));
        // Skip leaves no trace in the versions. An ordinary held file would have gained a second,
        // delayed version here.
        QCOMPARE(CDBVersion::getEntries(m_Tree->fileID(QStringLiteral("/book.xls")), CDBVersionFlag::AllVersions).size(), 1);
        QVERIFY(holder.stop());
    }

    void newFolderWithLogEntryAndEvent()
    {
        QVERIFY(QDir().mkpath(disk(QStringLiteral("/nf"))));
        QVERIFY(run(created(QStringLiteral("/nf"))));
        QCOMPARE(m_Archiver->m_Status, CFSDBOperations::Success);
        const QList<CDBFile> rows = rowsAt(QStringLiteral("/"), QStringLiteral("nf"), CDBFileFlag::VisibleDirectoriesNotTrashed);
        QCOMPARE(rows.size(), 1);
        // A folder that exists on disk holds this value instead of the ID of a version row. Once
        // the folder is trashed the field is 0.
        QCOMPARE(rows.first().getCurrentVersionIDInFS(), 0xFFFFFFFFu);
        QCOMPARE(archiverLogTypes(), QList<int> {CDBLogType::LT_FolderAdded});
        const QList<CEvent> events = archiverEventsOut();
        QCOMPARE(events.size(), 1);
        QCOMPARE(int(events.first().getEventType()), int(CEventType::ET_CreateDirectory));
        // The queued event carries the ID of the log entry written with it, so the entry must
        // exist before the event is stored.
        QVERIFY(events.first().m_Header.getLogID() != 0);
    }

    // The row, the log entry and the event of a new folder belong together: if the event cannot be
    // stored, the other two must disappear as well.
    void newFolderRolledBackWhenTheEventFails()
    {
        QVERIFY(QDir().mkpath(disk(QStringLiteral("/nf"))));
        // The smallest 64-bit integer has no positive counterpart, so abs() raises an overflow
        // error in SQLite and the insert that fired the trigger fails. Being temporary, the
        // trigger is seen only by the connection that creates it.
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("CREATE TEMP TRIGGER archiver_fail BEFORE INSERT ON tbl_eventout "
                                                 "BEGIN SELECT abs(-9223372036854775808); END"))
                    .execute());
        QVERIFY(!run(created(QStringLiteral("/nf"))));
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("DROP TRIGGER archiver_fail")).execute());
        QVERIFY(rowsAt(QStringLiteral("/"), QStringLiteral("nf"), CDBFileFlag::AllEntries).isEmpty());
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventout")), 0);
    }

    // ---- Moves -----------------------------------------------------------------

    void renameToTheSameNameSkips()
    {
        // The source still exists here too, but it is the target itself. That makes the event a
        // no-op with Skip, not the Rescan of a move whose source was left behind.
        m_Tree->file(QStringLiteral("/s.txt"), "same", own());
        QVERIFY(run(moved(QStringLiteral("/s.txt"), QStringLiteral("/s.txt"))));
        QCOMPARE(m_Archiver->m_Status, CFSDBOperations::Skip);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventout")), 0);
    }

    void moveWhoseSourceStillExists_data()
    {
        QTest::addColumn<bool>("isDir");
        QTest::newRow("file: FileExists") << false;
        QTest::newRow("folder: DirectoryExists") << true;
    }
    // With source and target both on disk, the event does not describe a finished move. The
    // archiver returns false with Rescan, records a rescan error for the source path and leaves
    // the source row in place.
    void moveWhoseSourceStillExists()
    {
        QFETCH(bool, isDir);
        // The target is made directly on disk, not through m_Tree, so the database has no row for
        // it.
        if (isDir) {
            m_Tree->folder(QStringLiteral("/src"), own());
            QVERIFY(QDir().mkpath(disk(QStringLiteral("/dst"))));
        } else {
            m_Tree->file(QStringLiteral("/src"), "content", own());
            QVERIFY(QFile::copy(disk(QStringLiteral("/src")), disk(QStringLiteral("/dst"))));
        }
        CLogCapture log;
        QVERIFY(!run(moved(QStringLiteral("/src"), QStringLiteral("/dst"))));
        QCOMPARE(m_Archiver->m_Status, CFSDBOperations::Rescan);
        QVERIFY(log.contains(QStringLiteral("source exists: ")));
        QVERIFY(m_Space->hasRescanError(disk(QStringLiteral("/src"))));
        QCOMPARE(rowsAt(QStringLiteral("/"), QStringLiteral("src"), CDBFileFlag::VisibleEntriesNotTrashed).size(), 1);
    }

    void moveIntoAPlaceTheDatabaseAlreadyDescribes()
    {
        m_Tree->file(QStringLiteral("/t.txt"), "there", own());
        // Both halves of the event come from /t.txt, and the source is then renamed to /old.txt,
        // which has neither a row nor a file. The target already matches its row, so there is
        // nothing left to move, and the unknown source causes no rescan.
        CEvent event = CFileRecord::generateFSFileMoved(spaceID(),
            qMakePair(diskRecord(QStringLiteral("/t.txt")), rowRecord(QStringLiteral("/t.txt"))), false);
        event.m_FSFileMovedEvent.setPath(QStringLiteral("/"));
        event.m_FSFileMovedEvent.setName(QStringLiteral("old.txt"));
        QVERIFY(run(event));
        QCOMPARE(m_Archiver->m_Status, CFSDBOperations::Skip);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventout")), 0);
        QVERIFY(!m_Space->hasAnyRescanError());
    }

    void movedFileKeepsItsRow()
    {
        m_Tree->file(QStringLiteral("/m.txt"), "moving", own());
        // Taken before the move so that the same row can be found again by ID. A move done as
        // delete and create would leave the new place under another ID.
        const quint32 id = m_Tree->fileID(QStringLiteral("/m.txt"));
        m_Tree->folder(QStringLiteral("/into"), own());
        QVERIFY(QFile::rename(disk(QStringLiteral("/m.txt")), disk(QStringLiteral("/into/n.txt"))));
        // Built after the rename because the target is read from the disk. The row is still found
        // under /m.txt, since nothing has touched the database yet.
        CEvent event = CFileRecord::generateFSFileMoved(spaceID(),
            qMakePair(diskRecord(QStringLiteral("/into/n.txt")), rowRecord(QStringLiteral("/m.txt"))), false);
        QVERIFY(run(event));
        QCOMPARE(m_Archiver->m_Status, CFSDBOperations::Success);
        const CDBFile row = CDBFile::getEntryByID(id);
        QCOMPARE(row.getPath(), QStringLiteral("/into/"));
        QCOMPARE(row.getName(), QStringLiteral("n.txt"));
        // Only the place changed, so no version is added and the history stays with the row.
        QCOMPARE(CDBVersion::getEntries(id, CDBVersionFlag::AllVersions).size(), 1);
        QCOMPARE(archiverEventTypes(), QList<int> {int(CEventType::ET_MoveFile)});
    }

    void folderMovedWithItsSubtree()
    {
        // Three levels below /a.
        m_Tree->file(QStringLiteral("/a/b/c/d.txt"), "deep", own());
        m_Tree->file(QStringLiteral("/a/b/x.txt"), "mid", own());
        m_Tree->file(QStringLiteral("/a/y.txt"), "top", own());
        const CFileRecord before = rowRecord(QStringLiteral("/a"));
        QVERIFY(QDir().rename(disk(QStringLiteral("/a")), disk(QStringLiteral("/z"))));
        CEvent event = CFileRecord::generateFSFileMoved(spaceID(), qMakePair(diskRecord(QStringLiteral("/z")), before), false);
        QVERIFY(run(event));
        QCOMPARE(m_Archiver->m_Status, CFSDBOperations::Success);
        const QStringList paths = {"/a", "/a/b", "/a/b/c", "/a/b/c/d.txt", "/a/b/x.txt", "/a/y.txt"};
        for (const QString &old : paths) {
            const CPath before(old);
            // mid(2) cuts off the leading "/a": "/a/b/x.txt" becomes "/z/b/x.txt", and "/a" itself
            // leaves an empty rest and becomes "/z".
            const CPath after(QStringLiteral("/z") + old.mid(2));
            QVERIFY2(rowsAt(before.dbPath(), before.dbName(), CDBFileFlag::VisibleEntries).isEmpty(), qPrintable(old));
            const QList<CDBFile> rows = rowsAt(after.dbPath(), after.dbName(), CDBFileFlag::VisibleEntriesNotTrashed);
            QCOMPARE(rows.size(), 1);
            // Files keep their rows; folders are found by path.
            if (!rows.first().isDirectory())
                QCOMPARE(rows.first().getID(), m_Tree->fileID(old));
        }
        // One move event per row, the folder first and the rows below in path order.
        const QList<CEvent> events = archiverEventsOut();
        // A single disk event for the top folder yields six outgoing events here, for three
        // folders and three files.
        QCOMPARE(events.size(), paths.size());
        QStringList folders;
        int files = 0;
        for (CEvent e : events) {
            // The path and name in a move event are those of the old place, so the list below
            // still starts with /a.
            if (e.getEventType() == CEventType::ET_MoveDirectory)
                folders << e.m_MoveDirectoryEvent.getPath() + e.m_MoveDirectoryEvent.getName();
            else if (e.getEventType() == CEventType::ET_MoveFile)
                ++files;
        }
        QCOMPARE(folders, (QStringList {"/a", "/a/b", "/a/b/c"}));
        QCOMPARE(files, 3);
        QCOMPARE(int(events.first().getEventType()), int(CEventType::ET_MoveDirectory));
        // Compares the whole trees, which also catches stray or missing rows that the checks by
        // path would not see.
        QCOMPARE(CSpaceTree::fromDatabase(spaceID()), CSpaceTree::fromDisk(m_Space->getSpaceRoot()));
    }

    // ---- Deletions -------------------------------------------------------------

    void deletedFileWithADelayedVersion_data()
    {
        QTest::addColumn<int>("older");
        QTest::newRow("only the delayed version") << 0;
        QTest::newRow("with an older version") << 1;
    }
    // What happens depends on whether anything was ever archived. Without an older version the
    // file row and its delayed version are erased and the status is Skip. With one, only the
    // delayed version is dropped and the file goes to the trash.
    void deletedFileWithADelayedVersion()
    {
        QFETCH(int, older);
        if (older) {
            m_Tree->file(QStringLiteral("/del.txt"), "old", own());
            QVERIFY(archiverWrite(disk(QStringLiteral("/del.txt")), "newer, half written"));
            CEvent event = modified(QStringLiteral("/del.txt"));
            // The file is 19 bytes long, so a size of 1 makes the write look unfinished and leaves
            // a delayed version. The other branch does the same with a new 4-byte file.
            event.m_FSFileModifiedEvent.setSize(1);
            QVERIFY(!run(event));
        } else {
            QVERIFY(archiverWrite(disk(QStringLiteral("/del.txt")), "half"));
            CEvent event = created(QStringLiteral("/del.txt"));
            event.m_FSFileCreatedEvent.setSize(1);
            QVERIFY(!run(event));
        }
        QCOMPARE(m_Archiver->m_Status, CFSDBOperations::Delay);
        const QList<CDBFile> rows = rowsAt(QStringLiteral("/"), QStringLiteral("del.txt"), CDBFileFlag::VisibleFilesNotTrashed);
        QCOMPARE(rows.size(), 1);
        const quint32 id = rows.first().getID();
        QVERIFY(QFile::remove(disk(QStringLiteral("/del.txt"))));
        // Put together by hand because deleted() looks up the row through m_Tree, and in the case
        // without an older version the archiver created the row, not the tree builder.
        CEvent event(CEventType::ET_FS_FileDeleted);
        event.m_Header.initHeader(spaceID());
        event.m_FSFileDeletedEvent.setPath(QStringLiteral("/"));
        event.m_FSFileDeletedEvent.setName(QStringLiteral("del.txt"));
        event.m_FSFileDeletedEvent.setIsDirectory(false);
        event.m_FSFileDeletedEvent.setFSID(rows.first().getFSID());
        const bool result = run(event);
        QVERIFY(result);
        if (!older) {
            QCOMPARE(m_Archiver->m_Status, CFSDBOperations::Skip);
            // A row that no longer exists is returned as an entry with ID 0.
            QVERIFY(!CDBFile::getEntryByID(id).getID());
            QCOMPARE(CDBFixture::count(QStringLiteral("tbl_version")), 0);
        } else {
            QCOMPARE(m_Archiver->m_Status, CFSDBOperations::Success);
            const CDBFile row = CDBFile::getEntryByID(id);
            QVERIFY(row.isTrashed());
            QCOMPARE(row.getTrasherID(), m_Space->getLocalDeviceID());
            const QList<CDBVersion> versions = CDBVersion::getEntries(id, CDBVersionFlag::AllVersions);
            QCOMPARE(versions.size(), 1);
            // The version that is left is the archived one, so the trashed file still refers to
            // real content.
            QVERIFY(!versions.first().getResourceID().isEmpty());
        }
    }

    // One deletion event for the top folder trashes everything below it. The subfolder and the
    // files get no file system events of their own.
    void deletedFolderTrashesItsSubtree()
    {
        m_Tree->file(QStringLiteral("/t/u/v.txt"), "v", own());
        m_Tree->file(QStringLiteral("/t/w.txt"), "w", own());
        CEvent event = deleted(QStringLiteral("/t"));
        QVERIFY(QDir(disk(QStringLiteral("/t"))).removeRecursively());
        QVERIFY(run(event));
        QCOMPARE(m_Archiver->m_Status, CFSDBOperations::Success);
        QSet<double> times;
        QSet<quint32> trashers;
        for (const char *path : {"/t", "/t/u", "/t/u/v.txt", "/t/w.txt"}) {
            // Folders are found by path (the trash has rows of its own for
            // them), files keep their rows.
            const CPath place(path);
            QVERIFY2(rowsAt(place.dbPath(), place.dbName(), CDBFileFlag::VisibleEntriesNotTrashed).isEmpty(),
                qPrintable(path));
            const QList<CDBFile> rows = rowsAt(place.dbPath(), place.dbName(), CDBFileFlag::VisibleTrashedEntries);
            QCOMPARE(rows.size(), 1);
            const CDBFile row = rows.first();
            if (!row.isDirectory())
                QCOMPARE(row.getID(), m_Tree->fileID(path));
            // Nothing of the entry is on disk any more, so both files and folders drop to 0 here.
            QCOMPARE(row.getCurrentVersionIDInFS(), 0u);
            times.insert(row.getTrashTimeDouble());
            trashers.insert(row.getTrasherID());
        }
        // Trashing is announced to others as moves, one for each of the two folders and two files.
        QCOMPARE(archiverEventTypes().count(int(CEventType::ET_MoveDirectory)), 2);
        QCOMPARE(archiverEventTypes().count(int(CEventType::ET_MoveFile)), 2);
        // The times are collected as exact doubles, so a single entry in the set means that the
        // whole subtree was stamped with one value, not row by row.
        QCOMPARE(times.size(), 1);
        QVERIFY(*times.begin() > 0);
        QCOMPARE(trashers, QSet<quint32> {m_Space->getLocalDeviceID()});
    }

    void staleDeletion_data()
    {
        QTest::addColumn<bool>("isDir");
        QTest::addColumn<bool>("changed");
        QTest::newRow("file unchanged") << false << false;
        QTest::newRow("file changed: NotIdenticFile") << false << true;
        QTest::newRow("folder unchanged") << true << false;
        QTest::newRow("folder changed: NotIdenticDir") << true << true;
    }
    // The deletion event arrives while the entry is on disk. If the entry still matches its row,
    // the event is skipped. If it differs, the archiver returns false with Rescan and records a
    // rescan error. In neither case is the row trashed.
    void staleDeletion()
    {
        QFETCH(bool, isDir);
        QFETCH(bool, changed);
        if (isDir)
            m_Tree->folder(QStringLiteral("/back"), own());
        else
            m_Tree->file(QStringLiteral("/back"), "again", own());
        CEvent event = deleted(QStringLiteral("/back"));
        if (changed) {
            // A folder has no content to compare, so its permissions are cut down to the owner's.
            // For a file, 5 bytes are replaced by 13.
            if (isDir)
                QVERIFY(QFile::setPermissions(disk(QStringLiteral("/back")),
                    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
            else
                QVERIFY(archiverWrite(disk(QStringLiteral("/back")), "other content"));
        }
        const bool result = run(event);
        QCOMPARE(result, !changed);
        QCOMPARE(m_Archiver->m_Status, changed ? CFSDBOperations::Rescan : CFSDBOperations::Skip);
        QCOMPARE(m_Space->hasRescanError(disk(QStringLiteral("/back"))), changed);
        QVERIFY(!CDBFile::getEntryByID(m_Tree->fileID(QStringLiteral("/back"))).isTrashed());
    }

    // ---- Space root ------------------------------------------------------------

    void missingSpaceRootAbortsEveryEvent()
    {
        // All four events are built while the root is in place, because three of them read the
        // disk.
        m_Tree->file(QStringLiteral("/k.txt"), "kept", own());
        const QList<CEvent> events = {created(QStringLiteral("/k.txt")), modified(QStringLiteral("/k.txt")),
            moved(QStringLiteral("/k.txt"), QStringLiteral("/k.txt")), deleted(QStringLiteral("/k.txt"))};
        const QString root = m_Space->getSpaceRoot().absolutePathAndName(false, false);
        QVERIFY(QDir().rename(root, root + QStringLiteral(".away")));
        for (CEvent event : events) {
            // A new capture for each event, so the message of one event cannot satisfy the check
            // for the next.
            CLogCapture log;
            QVERIFY(!m_Archiver->process(event));
            QCOMPARE(m_Archiver->m_Status, CFSDBOperations::Abort);
            QVERIFY(log.contains(QStringLiteral("space root does not exist:")));
        }
        QVERIFY(QDir().rename(root + QStringLiteral(".away"), root));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventout")), 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 0);
        // With the root away, each file in the space looks deleted. The event must end in Abort
        // and not trash the row, or an unavailable folder would empty the space.
        QVERIFY(!CDBFile::getEntryByID(m_Tree->fileID(QStringLiteral("/k.txt"))).isTrashed());
    }

    void unexpectedEventType()
    {
        // This type belongs to the outgoing events, as newFolderWithLogEntryAndEvent() shows, and
        // not to the file system events that process() handles. It is refused with Error.
        CEvent event(CEventType::ET_CreateDirectory);
        event.m_Header.initHeader(spaceID());
        CLogCapture log;
        QVERIFY(!m_Archiver->process(event));
        QCOMPARE(m_Archiver->m_Status, CFSDBOperations::Error);
        QVERIFY(log.contains(QStringLiteral("unexpected event type")));
    }
};

// The test class is declared in a source file, so the moc output has to be included below; without
// it the meta-object code that Q_OBJECT declares would be missing.
KM_TEST_MAIN(TestArchiver)
#include "tst_archiver.moc"

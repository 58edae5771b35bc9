/*
 * Tests how CFSDBOperations carries out a move: which log type it chooses, what moveFileOrDir does
 * to rows, log, event queue, soft locks and name conflicts, and what moveFileInFS does on disk. A
 * test builds files and rows with m_Tree, reads the source row, derives the target row from it and
 * makes the call, then reads the result back from the database or the disk. For moves that come
 * from an event, setProcessedEvent has to fill m_Ops->m_Event before the call. The last argument
 * of moveFileOrDir is false in those tests and true in the tests of local moves.
 */
#include <QtTest>

#include <cerrno>
#include <memory>

#include <QScopeGuard>
#include <QSignalSpy>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "core/SoftLocks.h"
#include "core/Space.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBLog.h"
#include "db/DBLogType.h"
#include "db/DBQuery.h"
#include "fs/File.h"
#include "fs/FileInfo.h"
#include "kernel/Log.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "sync/FSDBOperations.h"
#include "sync/OfflineArchiveManager.h"
#include "sync/SpaceFileCacheManager.h"
#include "support/TestMain.h"

namespace {

// Every rename fails, as in a folder the user may not write to.
bool movesRenameRefused(CFile::ChangeStep step, const CPath &)
{
    // Returning true makes the step fail. The other steps go ahead, so a test sees the effect of
    // the refused rename alone.
    return step == CFile::CS_Rename;
}

// Reads the row afresh from the database, so a check sees what was stored and not what a call left
// in its arguments. The ok flag is dropped, as the tests pass IDs of rows they have made
// themselves.
CDBFile movesRow(quint32 id)
{
    bool ok = false;
    return CDBFile::getEntryByID(id, &ok);
}

// Without a condition the whole table is counted. The tests can expect exact totals because each
// one starts with a fixture of its own.
int movesCount(const QString &table, const QString &where = QString())
{
    return CDBFixture::count(table, where);
}

QString movesLocal(const CPath &path)
{
    return path.absolutePathAndName(false, false);
}

// Creates missing parent folders, replaces the content and sets the modification time, in whole
// seconds. Two files written with the same bytes and the same time then agree in both.
bool movesWrite(const QString &local, const QByteArray &bytes, qint64 modifiedSecs)
{
    QDir().mkpath(QFileInfo(local).path());
    QFile out(local);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(bytes) != bytes.size())
        return false;
    // The file is closed before its time is set, since buffered data written out later would
    // change the modification time again.
    out.close();
    struct utimbuf times;
    times.actime = times.modtime = time_t(modifiedSecs);
    return ::utime(QFile::encodeName(local).constData(), &times) == 0;
}

// The one log row of a type, or an empty query result.
CDBLog movesLogOfType(CDBLogType::LogType type)
{
    // Without a matching row the result is a default CDBLog, and the tests recognise an entry that
    // was found by an ID other than 0. If there were several rows, the first one returned would be
    // taken, so a test that needs exactly one counts the table as well.
    CDBQuery query = CDBQuery::mkQuery(QStringLiteral("SELECT ID FROM tbl_log WHERE Type = %1").arg(int(type)));
    if (!query.execute() || !query.next())
        return CDBLog();
    bool ok = false;
    return CDBLog::getEntryByID(query.value(0).toUInt(), true, &ok);
}

} // namespace

// Each test gets a fresh Space, tree builder, task and CFSDBOperations from init. The operations
// object is given plain pointers to the Space and the task, so it has to be released before both
// of them.
class TestMoves : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    std::unique_ptr<CSpaceTreeBuilder> m_Tree;
    std::unique_ptr<CProbeSpaceTask> m_Task;
    std::unique_ptr<CFSDBOperations> m_Ops;

    CPath disk(const QString &path) const { return m_Tree->diskPath(path); }
    // Takes a path inside the Space such as "/a/x.txt" and asks the disk, not the database.
    bool onDisk(const QString &path) const { return QFileInfo::exists(movesLocal(disk(path))); }

    // The target row of a move: the source with another place and flags.
    static CDBFile moved(const CDBFile &source, const QString &path, const QString &name, quint32 addFlags = 0,
        quint32 dropFlags = 0)
    {
        // The copy keeps the ID and the global ID, so source and target describe the same row
        // before and after the move.
        CDBFile target = source;
        target.setPath(path);
        target.setName(name);
        // Flags are added first and dropped second, so a flag named in both ends up cleared. With
        // source flags 4, adding 16 gives 20; with 20, dropping 16 gives 4 again.
        target.setFlags(CDBFileFlag::Flags((int(source.getFlags()) | int(addFlags)) & ~int(dropFlags)));
        // A trashed row also needs to say who trashed it and when. Taken as milliseconds, the time
        // lies about 89 days before the time of the fake clock. Dropping the flag leaves these two
        // fields as they are in the source.
        if (addFlags & CDBFileFlag::Trashed) {
            target.setTrasherID(1);
            target.setTrashTimeDouble(1900000000000.0);
        }
        return target;
    }

    // A move event being processed, as the synchronizer hands it in.
    void setProcessedEvent(const CDBFile &source, CDBFile target, CEventType::EventOrigin origin,
        const QByteArray &userGlobalID = QByteArray(), quint32 logID = 0)
    {
        // Both rows are worked on as copies, so building the event cannot change the rows that the
        // test passes to moveFileOrDir afterwards.
        CDBFile s = source;
        m_Ops->m_Event = m_Ops->makeMoveFileOrDirEvent(s, target, QString(), 0, m_Space.data(), "group-1");
        // A failure leaves only this helper; the test records it but runs on with the event as it
        // is.
        QVERIFY(m_Ops->m_Event.isValid());
        m_Ops->m_Event.m_Header.setEventOrigin(origin);
        // An empty ID or a log ID of 0 means that the header keeps what makeMoveFileOrDirEvent put
        // there. The test of an own event depends on this, as it passes no user ID.
        if (!userGlobalID.isEmpty())
            m_Ops->m_Event.m_Header.setUserGlobalID(userGlobalID);
        if (logID)
            m_Ops->m_Event.m_Header.setLogID(logID);
    }

    // Adds a second member with one device and returns the global ID of that device, which the
    // tests put into the event header to make the event a foreign one. Call it before changing
    // state held by the Space object, because adding a member reloads the Space.
    QByteArray foreignDevice()
    {
        CSpaceFixture::MemberOptions bob;
        bob.userName = QStringLiteral("bob");
        bob.devices << CSpaceFixture::DeviceOptions();
        const CSpaceFixture::Member member = m_Fixture->addMember(m_Space->getSpaceID(), bob);
        return member.deviceGlobalIDs.value(0).toLatin1();
    }

private slots:
    void init()
    {
        // Clears gates that an earlier test may have left, before anything in this one can use
        // them.
        resetTaskGates();
        m_Clock.reset(new CFakeClock(1907668800000)); // 2030-06-15 12:00 UTC
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Docs");
        // untrashingPastRetentionStampsTheCurrentMonth pairs these settings with a document dated
        // January 2029, while the clock stands in June 2030.
        options.columns.insert("DataRetentionType", 1u);
        options.columns.insert("DataRetentionPeriod", 6u);
        m_Space = m_Fixture->addSpace(options);
        QVERIFY(m_Space);
        m_Tree.reset(new CSpaceTreeBuilder(m_Fixture->db(), m_Space->getSpaceID(), m_Space->getSpaceRoot()));
        m_Task.reset(new CProbeSpaceTask(CTask::TaskSynchronizer, m_Space->getSpaceID(), QStringLiteral("CSyncProbe")));
        m_Task->setRunnable(true);
        m_Ops.reset(new CFSDBOperations(m_Space.data(), m_Task.get()));
    }

    void cleanup()
    {
        // This switch is static and outlives the fixture. It is reset here and not in the test
        // that sets it, because a failed check leaves that test early and the following tests
        // would then fail as well.
        COfflineArchiveManager::setMoveOfflineArchivedFailsForTesting(false);
        // From here on objects go in the reverse order of their creation: the operations before
        // the task and the Space they point to, the fixture with its database after the objects
        // that use it.
        m_Ops.reset();
        m_Task.reset();
        m_Tree.reset();
        m_Space.clear();
        m_Fixture.reset();
        m_Clock.reset();
        // The log level belongs to the whole process, so it is set back for the next test.
        CLog::instance()->setLogLevel(CLog::LogLevelWarning);
    }

    // ---- logTypeForMove ----------------------------------------------------------

    void logTypeForMove_data()
    {
        QTest::addColumn<QString>("sourcePath");
        QTest::addColumn<QString>("sourceName");
        QTest::addColumn<bool>("sourceTrashed");
        QTest::addColumn<QString>("targetPath");
        QTest::addColumn<QString>("targetName");
        QTest::addColumn<bool>("targetTrashed");
        QTest::addColumn<bool>("dir");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("assertion");
        // An empty assertion text means that the call must not raise one.
        const QString none;
        const QString unchanged(
            "(sourceIsTrashed != targetIsTrashed) || (sourceName != targetName) || (sourcePath != targetPath)");
        // The rows fix the order of precedence: a change of the trashed state wins over a change
        // of place, and a change of place wins over a new name.
        QTest::newRow("file trashed") << "/a/" << "x" << false << "/a/" << "x" << true << false
                                      << int(CDBLogType::LT_FileTrashed) << none;
        // Place, name and trashed state change together here, and only the trashing is logged.
        QTest::newRow("folder trashed") << "/a/" << "x" << false << "/" << "y" << true << true
                                        << int(CDBLogType::LT_FolderTrashed) << none;
        QTest::newRow("file untrashed") << "/a/" << "x" << true << "/a/" << "x" << false << false
                                        << int(CDBLogType::LT_FileUntrashed) << none;
        QTest::newRow("folder untrashed") << "/a/" << "x" << true << "/b/" << "x" << false << true
                                          << int(CDBLogType::LT_FolderUntrashed) << none;
        QTest::newRow("file renamed") << "/a/" << "x" << false << "/a/" << "y" << false << false
                                      << int(CDBLogType::LT_FileRenamed) << none;
        // Both sides are trashed, so the state does not change and the new name decides.
        QTest::newRow("folder renamed") << "/a/" << "x" << true << "/a/" << "y" << true << true
                                        << int(CDBLogType::LT_FolderRenamed) << none;
        QTest::newRow("file moved and renamed") << "/a/" << "x" << false << "/b/" << "y" << false << false
                                                << int(CDBLogType::LT_FileMoved) << none;
        QTest::newRow("folder moved") << "/a/" << "x" << false << "/b/" << "x" << false << true
                                      << int(CDBLogType::LT_FolderMoved) << none;
        // Nothing differs, which breaks the function's precondition: the assertion is recorded and
        // the type falls back to the moved one.
        QTest::newRow("unchanged") << "/a/" << "x" << false << "/a/" << "x" << false << false
                                   << int(CDBLogType::LT_FileMoved) << unchanged;
    }

    void logTypeForMove()
    {
        QFETCH(QString, sourcePath);
        QFETCH(QString, sourceName);
        QFETCH(bool, sourceTrashed);
        QFETCH(QString, targetPath);
        QFETCH(QString, targetName);
        QFETCH(bool, targetTrashed);
        QFETCH(bool, dir);
        QFETCH(int, type);
        QFETCH(QString, assertion);
        // Has to exist before the call, since it collects the failed assertions raised while it is
        // alive.
        CLogCapture log;
        // The same dir value is passed for source and target; different kinds have a test of their
        // own.
        QCOMPARE(int(CFSDBOperations::logTypeForMove(
                     sourcePath, sourceName, dir, sourceTrashed, targetPath, targetName, dir, targetTrashed)),
            type);
        QCOMPARE(log.assertConditions(), assertion.isEmpty() ? QStringList() : QStringList{assertion});
    }

    void logTypeForMoveOfDifferentKinds()
    {
        CLogCapture log;
        // The target's kind chooses.
        QCOMPARE(CFSDBOperations::logTypeForMove("/a/", "x", false, false, "/b/", "x", true, false),
            CDBLogType::LT_FolderMoved);
        QCOMPARE(log.assertConditions(), QStringList{"sourceIsDirectory == targetIsDirectory"});
    }

    // ---- moveFileOrDir -------------------------------------------------------------

    void localRenameAndMove_data()
    {
        QTest::addColumn<QString>("targetPath");
        QTest::addColumn<QString>("targetName");
        QTest::addColumn<int>("type");
        // Staying in "/a/" gives a rename. Leaving the folder gives a move, even though the name
        // changes too.
        QTest::newRow("rename") << "/a/" << "y.txt" << int(CDBLogType::LT_FileRenamed);
        QTest::newRow("move with a new name") << "/b/" << "z.txt" << int(CDBLogType::LT_FileMoved);
    }

    void localRenameAndMove()
    {
        QFETCH(QString, targetPath);
        QFETCH(QString, targetName);
        QFETCH(int, type);
        m_Tree->folder("/a");
        m_Tree->folder("/b");
        m_Tree->file("/a/x.txt", "x");
        CDBFile source = movesRow(m_Tree->fileID("/a/x.txt"));
        CDBFile target = moved(source, targetPath, targetName);
        // A local move: no event is set beforehand, and the call itself has to write one log entry
        // and queue one event.
        QVERIFY(m_Ops->moveFileOrDir(source, target, QString(), 0, false, true));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        // Looked up by the ID of the source: moving a file changes its row in place, unlike the
        // folder move further down.
        const CDBFile row = movesRow(source.getID());
        QCOMPARE(row.getPath(), targetPath);
        QCOMPARE(row.getName(), targetName);
        const CDBLog entry = movesLogOfType(CDBLogType::LogType(type));
        QVERIFY(entry.getID() != 0);
        QCOMPARE(movesCount("tbl_log"), 1);
        QCOMPARE(movesCount("tbl_eventout"), 1);
        QVERIFY(m_Ops->m_EventsSent);
    }

    void trashingAForeignFileRemovesItsSoftLock()
    {
        m_Tree->file("/x.txt", "x");
        // Adding the member reloads the Space: before the lock is set.
        const QByteArray bob = foreignDevice();
        CDBFile source = movesRow(m_Tree->fileID("/x.txt"));
        bool isNew = false;
        // The lock belongs to the fixture's own user, while the trashing comes from another
        // member. isNew is only an output that the call requires.
        QVERIFY(m_Space->getSoftLocks()->setLock(
            CSoftLock::FileLock, source.getGlobalID(), "v", m_Fixture->userName(), "Me", 7, isNew));
        CDBFile target = moved(source, "/", "x.txt", CDBFileFlag::Trashed);
        // The device ID of the other member marks the event as foreign, and the origin says that
        // it was read from the log. Such an event has already been sent by its author, so nothing
        // may be queued again.
        setProcessedEvent(source, target, CEventType::EO_Log, bob);
        QVERIFY(m_Ops->moveFileOrDir(source, target, QString(), 0, false, false));
        QVERIFY(m_Space->getSoftLocks()->getLock(source.getGlobalID()).isDeleted());
        // A foreign event from the log: its entry, synchronised, not queued.
        const CDBLog entry = movesLogOfType(CDBLogType::LT_FileTrashed);
        QVERIFY(entry.getID() != 0);
        QCOMPARE(movesCount("tbl_eventout"), 0);
    }

    void trashingLocallyKeepsTheLockAndLeavesTheDisk()
    {
        m_Tree->file("/x.txt", "x");
        CDBFile source = movesRow(m_Tree->fileID("/x.txt"));
        bool isNew = false;
        QVERIFY(m_Space->getSoftLocks()->setLock(
            CSoftLock::FileLock, source.getGlobalID(), "v", m_Fixture->userName(), "Me", 7, isNew));
        CDBFile target = moved(source, "/", "x.txt", CDBFileFlag::Trashed);
        // The same lock and the same target as in the foreign case. The difference is that the
        // user trashes the file here, and then the lock has to survive.
        QVERIFY(m_Ops->moveFileOrDir(source, target, QString(), 0, false, true));
        QVERIFY(!m_Space->getSoftLocks()->getLock(source.getGlobalID()).isDeleted());
        const CDBFile row = movesRow(source.getID());
        QVERIFY(row.isTrashed());
        // A trashed row is no longer tied to a file on disk, so both the version on disk and the
        // file system ID are cleared to 0.
        QCOMPARE(row.getCurrentVersionIDInFS(), 0u);
        QCOMPARE(row.getFSID(), qint64(0));
    }

    void untrashingPastRetentionStampsTheCurrentMonth()
    {
        CSpaceTreeBuilder::Options trashed;
        trashed.extraFlags = CDBFileFlag::Trashed;
        // The file exists as a trashed row only, with nothing on disk, as it would after an
        // earlier trashing.
        trashed.inFS = false;
        trashed.fileColumns.insert("DocumentYear", 2029);
        trashed.fileColumns.insert("DocumentMonth", 1);
        m_Tree->file("/x.txt", "x", trashed);
        CDBFile source = movesRow(m_Tree->fileID("/x.txt"));
        // Nothing but the trashed flag changes; place and name stay, so this is a pure untrashing.
        CDBFile target = moved(source, "/", "x.txt", 0, CDBFileFlag::Trashed);
        QVERIFY(m_Ops->moveFileOrDir(source, target, QString(), 0, false, true));
        const CDBFile row = movesRow(source.getID());
        QVERIFY(!row.isTrashed());
        // The old date, January 2029, would put the file past its retention again at once. The new
        // one comes from the fake clock, June 2030.
        QCOMPARE(row.getDocumentYear(), 2030u);
        QCOMPARE(row.getDocumentMonth(), 6u);
    }

    void ownReadBackEventReusesItsEntry()
    {
        m_Tree->file("/x.txt", "x");
        // Stands for the entry written when the move was first made here. Its ID travels in the
        // event header and is how the event finds its entry again.
        const quint32 logID = m_Fixture->db().addLog(m_Space->getSpaceID(), {{"Type", int(CDBLogType::LT_FileRenamed)}});
        QVERIFY(logID != 0);
        CDBFile source = movesRow(m_Tree->fileID("/x.txt"));
        CDBFile target = moved(source, "/", "y.txt");
        setProcessedEvent(source, target, CEventType::EO_Log, QByteArray(), logID);
        QVERIFY(m_Space->getSpaceID() != 0);
        // Makes sure that the event really counts as an own one read back; otherwise the counts
        // below would test a different path.
        QVERIFY(m_Ops->m_Event.m_Header.isOwnReadBackEvent(m_Space->getSpaceID()));
        QVERIFY(m_Ops->moveFileOrDir(source, target, QString(), 0, false, false));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        // Still the one entry made above and an empty queue: the row takes the new name, but
        // nothing is logged or announced a second time.
        QCOMPARE(movesCount("tbl_log"), 1);
        QCOMPARE(movesCount("tbl_eventout"), 0);
        QCOMPARE(movesRow(source.getID()).getName(), QString("y.txt"));
    }

    void guiMoveEventIsLoggedAndQueued()
    {
        m_Tree->file("/x.txt", "x");
        CDBFile source = movesRow(m_Tree->fileID("/x.txt"));
        CDBFile target = moved(source, "/", "y.txt");
        // Like the events from the log this one is set beforehand, but it originates here, so it
        // has to be both logged and sent.
        setProcessedEvent(source, target, CEventType::EO_Gui);
        QVERIFY(m_Ops->moveFileOrDir(source, target, QString(), 0, false, false));
        const CDBLog entry = movesLogOfType(CDBLogType::LT_FileRenamed);
        QVERIFY(entry.getID() != 0);
        QCOMPARE(movesCount("tbl_eventout"), 1);
        CDBQuery queued = CDBQuery::mkQuery(QStringLiteral("SELECT Event FROM tbl_eventout"));
        QVERIFY(queued.execute() && queued.next());
        // A starting value only; loadEvent replaces it with the stored event.
        CEvent stored(CEventType::ET_EndOfStream);
        QVERIFY(stored.loadEvent(queued.value(0).toByteArray()));
        // The queued event carries the ID of its log entry, so the entry has to be written before
        // the event is stored in the queue.
        QCOMPARE(stored.m_Header.getLogID(), entry.getID());
    }

    void aChangedPathStateIsLogged()
    {
        m_Tree->file("/x.txt", "x");
        CDBFile source = movesRow(m_Tree->fileID("/x.txt"));
        // The name holds a control character. The target already carries the flags for an invalid
        // path, which the source lacks, and this difference calls for a second log entry.
        CDBFile target = moved(source, "/", "bad\001name", CDBFileFlag::InvalidPathName | CDBFileFlag::Virtual);
        setProcessedEvent(source, target, CEventType::EO_Log, foreignDevice());
        QVERIFY(m_Ops->moveFileOrDir(source, target, QString(), 0, false, false));
        const CDBLog move = movesLogOfType(CDBLogType::LT_FileRenamed);
        const CDBLog state = movesLogOfType(CDBLogType::LT_FilePathInvalid);
        QVERIFY(move.getID() != 0);
        QVERIFY(state.getID() != 0);
        // The entry about the path hangs below the entry of the move that caused it, so the move
        // has to be logged first.
        QCOMPARE(state.getParentLogID(), move.getID());
    }

    void nameConflictsAtBothPlacesAreResolved()
    {
        m_Tree->folder("/a");
        m_Tree->folder("/b");
        m_Tree->file("/a/x.txt", "x");
        CSpaceTreeBuilder::Options conflicted;
        conflicted.extraFlags = CDBFileFlag::NameConflict;
        // Only X.txt gets the conflict flag here, the mark left by sharing /a with x.txt.
        m_Tree->file("/a/X.txt", "X", conflicted);
        m_Tree->file("/b/Y.txt", "Y");
        // Confirms the starting point: exactly one row has flag 16, the name conflict. Without it
        // the cleared flag checked below would prove nothing.
        QVERIFY(m_Fixture->db().count("tbl_file", "Flags & 16") == 1);
        // x.txt leaves /a (its conflict there is gone) and meets Y.txt in /b.
        CDBFile source = movesRow(m_Tree->fileID("/a/x.txt"));
        CDBFile target = moved(source, "/b/", "y.txt");
        // One move has to settle two folders. In /a the remaining X.txt loses its flag; in /b both
        // Y.txt and the arriving y.txt get one, as their names differ only in case.
        QVERIFY(m_Ops->moveFileOrDir(source, target, QString(), 0, false, true));
        QVERIFY(!movesRow(m_Tree->fileID("/a/X.txt")).testFlag(CDBFileFlag::NameConflict));
        QVERIFY(movesRow(m_Tree->fileID("/b/Y.txt")).testFlag(CDBFileFlag::NameConflict));
        QVERIFY(movesRow(source.getID()).testFlag(CDBFileFlag::NameConflict));
    }

    void aFailingOfflineRenameKeepsTheMove()
    {
        m_Tree->file("/x.txt", "x");
        COfflineArchiveManager::setMoveOfflineArchivedFailsForTesting(true);
        CDBFile source = movesRow(m_Tree->fileID("/x.txt"));
        CDBFile target = moved(source, "/", "y.txt");
        // The offline archive is renamed after the row has been changed and the event queued. A
        // false result with the status Error therefore does not mean that the move was undone, and
        // a caller must not repeat it on that ground.
        QVERIFY(!m_Ops->moveFileOrDir(source, target, QString(), 0, false, true));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Error);
        QCOMPARE(movesRow(source.getID()).getName(), QString("y.txt"));
        QCOMPARE(movesCount("tbl_eventout"), 1);
    }

    void aMovedFolderLeavesItsEmptySourceInvisible()
    {
        m_Tree->folder("/a");
        m_Tree->folder("/a/s");
        CDBFile source = movesRow(m_Tree->fileID("/a/s"));
        CDBFile target = moved(source, "/", "t");
        // The local path and the count are given for a folder move, where the file tests pass an
        // empty string and 0.
        QVERIFY(m_Ops->moveFileOrDir(source, target, QStringLiteral("/a/s"), 1, false, true));
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Success);
        // A moved folder gets a new row, and the call writes its ID back into target. The old row
        // stays in the table and only loses its visible flag.
        QVERIFY(target.getID() != source.getID());
        QVERIFY(!movesRow(source.getID()).testFlag(CDBFileFlag::Visible));
        QVERIFY(movesRow(target.getID()).testFlag(CDBFileFlag::Visible));
        QVERIFY(movesLogOfType(CDBLogType::LT_FolderMoved).getID() != 0);
    }

    // ---- moveFileInFS ----------------------------------------------------------------

    void moveFileInFS_data()
    {
        QTest::addColumn<QString>("targetState"); // missing, same, differing, folder, case
        QTest::addColumn<QString>("sourceState"); // missing, file, folder
        QTest::addColumn<bool>("sourceInFS");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("result");
        // The table shows how status and result belong together: Success and Skip return true,
        // Rescan and Delay return false. A target that is a folder or differs is decided without
        // touching the source file.
        QTest::newRow("target folder") << "folder" << "file" << true << int(CFSDBOperations::Rescan) << false;
        QTest::newRow("target differs") << "differing" << "file" << true << int(CFSDBOperations::Delay) << false;
        // The target already has the right content and the source is gone, so there is nothing
        // left to do.
        QTest::newRow("already moved") << "same" << "missing" << true << int(CFSDBOperations::Skip) << true;
        QTest::newRow("identical target, source folder") << "same" << "folder" << true
                                                         << int(CFSDBOperations::Rescan) << false;
        QTest::newRow("identical target, source file") << "same" << "file" << true
                                                       << int(CFSDBOperations::Success) << true;
        QTest::newRow("case variant") << "case" << "file" << true << int(CFSDBOperations::Success) << true;
        // This row and the next one differ only in what the database says. If the row is not on
        // disk anyway, a missing source is expected; if it should be there, the disk has to be
        // scanned again.
        QTest::newRow("nothing anywhere") << "missing" << "missing" << false << int(CFSDBOperations::Skip) << true;
        QTest::newRow("source missing, row on disk") << "missing" << "missing" << true
                                                     << int(CFSDBOperations::Rescan) << false;
        QTest::newRow("source folder") << "missing" << "folder" << true << int(CFSDBOperations::Rescan) << false;
        QTest::newRow("rename") << "missing" << "file" << true << int(CFSDBOperations::Success) << true;
    }

    void moveFileInFS()
    {
        QFETCH(QString, targetState);
        QFETCH(QString, sourceState);
        QFETCH(bool, sourceInFS);
        QFETCH(int, status);
        QFETCH(bool, result);
        m_Tree->folder("/a");
        m_Tree->folder("/b");
        m_Tree->file("/a/x.txt", "hello");
        const QString sourceLocal = movesLocal(disk("/a/x.txt"));
        const QString targetLocal = movesLocal(disk("/b/y.txt"));
        const qint64 secs = CSpaceTreeBuilder::defaultModified().toSecsSinceEpoch();
        if (!sourceInFS) {
            // Changed directly in the table, and before the source row is read below, so that the
            // row object carries the 0 as well.
            QVERIFY(CDBQuery::mkQuery(QStringLiteral("UPDATE tbl_file SET CurrentVersionIDInFS = 0 WHERE ID = %1")
                                          .arg(m_Tree->fileID("/a/x.txt")))
                        .execute());
        }
        // The target is prepared before the source is changed, because the identical copy is made
        // from the source file.
        if (targetState == "same") {
            QVERIFY(QFile::copy(sourceLocal, targetLocal));
            // Rewriting the copy gives it the modification time that the tree builder uses, so
            // that it matches the row in time as well as in content.
            QVERIFY(movesWrite(targetLocal, "hello", secs));
        } else if (targetState == "differing") {
            // Differs in both ways: 13 bytes against the 5 of "hello", and a time 60 seconds
            // later.
            QVERIFY(movesWrite(targetLocal, "other content", secs + 60));
        } else if (targetState == "folder") {
            QVERIFY(QDir().mkpath(targetLocal));
        } else if (targetState == "case") {
            QVERIFY(movesWrite(movesLocal(disk("/b/Y.TXT")), "hello", secs));
        }
        if (sourceState == "missing") {
            QVERIFY(QFile::remove(sourceLocal));
        } else if (sourceState == "folder") {
            // A folder can take the path only once the file is gone.
            QVERIFY(QFile::remove(sourceLocal));
            QVERIFY(QDir().mkpath(sourceLocal));
        }
        CDBFile source = movesRow(m_Tree->fileID("/a/x.txt"));
        CDBFile target = source;
        target.setPath("/b/");
        target.setName("y.txt");
        if (targetState == "same") {
            // The identical copy has its own inode: the row follows it.
            target.setFSID(qint64(CFileInfo(CPath(targetLocal), false).fsID()));
            source.setFSID(target.getFSID());
        }
        QCOMPARE(m_Ops->moveFileInFS(source, target), result);
        QCOMPARE(int(m_Ops->m_Status), status);
        if (sourceState == "file" && targetState == "missing") {
            QVERIFY(!QFileInfo::exists(sourceLocal));
            QVERIFY(QFileInfo(targetLocal).isFile());
            QVERIFY(m_Ops->m_FileSystemChanged);
        }
        // The file is already in place at the target, so the source is a surplus copy and has to
        // be removed.
        if (targetState == "same" && sourceState == "file")
            QVERIFY(!QFileInfo::exists(sourceLocal));
        // Neither file may be lost while the two disagree: the move is put off and both stay.
        if (targetState == "differing") {
            QVERIFY(QFileInfo::exists(sourceLocal));
            QVERIFY(QFileInfo::exists(targetLocal));
        }
        // Y.TXT already occupies the place under a name that differs only in case. The source file
        // is removed, Y.TXT stays, and the moved row is no longer tied to the disk, both in the
        // passed object and in the table.
        if (targetState == "case") {
            QCOMPARE(target.getCurrentVersionIDInFS(), 0u);
            QCOMPARE(target.getFSID(), qint64(0));
            QCOMPARE(movesRow(source.getID()).getCurrentVersionIDInFS(), 0u);
            QVERIFY(!QFileInfo::exists(sourceLocal));
            QVERIFY(QFileInfo::exists(movesLocal(disk("/b/Y.TXT"))));
        }
    }

    void aFailingRenameDelays()
    {
        m_Tree->folder("/a");
        m_Tree->folder("/b");
        m_Tree->file("/a/x.txt", "hello");
        // The folder refuses the rename, as a read-only one does.
        CFile::setChangeFaultForTesting(&movesRenameRefused);
        // The fault hook is static, so it is taken back by a guard, which also runs when a failed
        // check leaves the test early.
        const auto restore = qScopeGuard([] { CFile::setChangeFaultForTesting(nullptr); });
        CDBFile source = movesRow(m_Tree->fileID("/a/x.txt"));
        CDBFile target = source;
        target.setPath("/b/");
        target.setName("y.txt");
        CLogCapture log;
        QVERIFY(!m_Ops->moveFileInFS(source, target));
        // A refused rename may work later, so the status is Delay rather than Error, the system's
        // reason goes to the log, and the file is still at its old place.
        QCOMPARE(m_Ops->m_Status, CFSDBOperations::Delay);
        QVERIFY(log.contains(qt_error_string(EACCES)));
        QVERIFY(onDisk("/a/x.txt"));
        QVERIFY(!QFileInfo::exists(movesLocal(disk("/b/y.txt"))));
    }
};

// The include below brings in the code that moc generates for the class; it is needed because a
// class with Q_OBJECT is declared in a source file and not in a header.
KM_TEST_MAIN(TestMoves)
#include "tst_moves.moc"

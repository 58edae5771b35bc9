/*
 * Feeds single create, move and delete events for files and folders to a Synchronizer and checks
 * what each one leaves behind. A test builds a small tree through m_Tree, makes an event with one
 * of the helpers, passes it to process() and then compares m_Status with the database rows, the
 * files on disk, the newest activity entry and the events queued for other members. The event's
 * origin matters throughout: EO_Log stands for an event read from the log, from a peer or as the
 * own read-back, and EO_Gui for one made here that has to be forwarded. Helpers that read the
 * current row must run before the event is processed, because processing changes that row.
 */
#include <QtTest>

#include <memory>

#include "core/Space.h"
#include "db/DBAPI.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBLog.h"
#include "db/DBLogType.h"
#include "db/DBQuery.h"
#include "db/DBVersion.h"
#include "events/Event.h"
#include "fs/File.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/MemberEventTestUtil.h"
#include "support/RecordingTransferManager.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/SpaceTree.h"
#include "support/SynchronizerTestUtil.h"
#include "support/TaskTestUtil.h"
#include "sync/FileRecord.h"
#include "sync/Synchronizer.h"
#include "transfer/TransferManager.h"
#include "support/TestMain.h"

namespace {

// 2030-04-02 10:00 UTC.
const qint64 s_TreeEventsNow = 1901354400000;

// Returns the rows that match path, name and filter. A failed query gives an empty list, so a
// check for one row also fails when the query did, while a check for zero rows cannot tell a
// failure from no match.
QList<CDBFile> treeEventsRows(quint32 spaceID, const QString &path, const QString &name, CDBFileFlag::Filter filter)
{
    bool ok = false;
    const QList<CDBFile> rows = CDBFile::getEntries(spaceID, path, name, filter, &ok);
    return ok ? rows : QList<CDBFile>();
}

// The type of the newest activity entry.
int treeEventsLastType()
{
    // The highest ID is taken as the newest entry, so call this right after the event under test
    // and before anything else writes to the log.
    CDBQuery query = CDBQuery::mkPrepared(QStringLiteral("SELECT Type FROM tbl_log ORDER BY ID DESC LIMIT 1"));
    // The result is -1 when the query fails or the log is empty, so that the comparison with an
    // expected type fails instead of reading a missing row.
    if (!query.execute() || !query.next())
        return -1;
    return query.value(0).toInt();
}

} // namespace

// QObject has to stay the first base class, as moc requires for a class with Q_OBJECT. The private
// slots are the tests; a slot ending in _data supplies the rows for the slot of the same name
// without that ending.
class TestTreeEvents : public QObject, public CSynchronizerTestBase
{
    Q_OBJECT


    QString disk(const QString &path) const
    {
        // Builds the path from the Space's root, so the tests can name files as the database does,
        // with a leading slash such as "/a/x.txt", and still look at the real disk.
        return m_Space->getSpaceRoot().append(CPath(path)).absolutePathAndName(false, false);
    }

    // The sender is also set as the folder's creator. Trash state is left unset; a test that needs
    // it, or other permissions, changes the returned event before processing it.
    CEvent createDir(const QString &path, const QString &name, const QByteArray &sender, CEventType::EventOrigin origin)
    {
        CEvent ev = handlerEvent(CEventType::ET_CreateDirectory, sender, origin);
        // The view is a reference into ev, so its setters fill in the event that is returned.
        CCreateDirectoryEvent &view = ev.m_CreateDirectoryEvent;
        view.setPath(path);
        view.setName(name);
        view.setPermissions(QFileDevice::Permissions(0x7055));
        view.setFileCreateTime(QDateTime(QDate(2030, 4, 1), QTime(8, 0), Qt::UTC));
        view.setFileCreatorID(sender);
        return ev;
    }

    // Describes a move of an existing file as a log event. An empty newPath or newName means that
    // part stays as it is: the file "/a/report.txt" moved with newPath "/d/" and no newName ends
    // up as "/d/report.txt".
    CEvent moveFile(quint32 fileID, const QString &newPath, const QString &newName, bool sourceTrashed,
        bool targetTrashed, const QByteArray &sender)
    {
        // Global ID, old path and old name come from the row as it is now. Building two moves in
        // advance would give both the same source, so each is built only after the previous one
        // was processed.
        const CDBFile file = SynchronizerTestUtil::file(fileID);
        CEvent ev = handlerEvent(CEventType::ET_MoveFile, sender, CEventType::EO_Log);
        CMoveFileEvent &view = ev.m_MoveFileEvent;
        view.setFileGlobalID(file.getGlobalID());
        view.setPath(file.getPath());
        view.setName(file.getName());
        view.setNewPath(newPath);
        view.setNewName(newName);
        view.setSourceTrashed(sourceTrashed);
        view.setTargetTrashed(targetTrashed);
        // Trasher and trash time belong only to a move into the trash. The time lies before the
        // test clock's 10:00, so the trashing is in the past when the event is processed.
        if (targetTrashed) {
            view.setFileTrasherID(sender);
            view.setFileTrashTime(QDateTime(QDate(2030, 4, 2), QTime(9, 29), Qt::UTC));
        }
        return ev;
    }

    // The folder is named by path and name, not by an ID, so both must match the tree the test
    // built. As in moveFile, an empty newPath or newName leaves that part unchanged.
    CEvent moveDir(const QString &path, const QString &name, const QString &newPath, const QString &newName,
        bool sourceTrashed, bool targetTrashed, const QByteArray &sender)
    {
        CEvent ev = handlerEvent(CEventType::ET_MoveDirectory, sender, CEventType::EO_Log);
        CMoveDirectoryEvent &view = ev.m_MoveDirectoryEvent;
        view.setPath(path);
        view.setName(name);
        view.setNewPath(newPath);
        view.setNewName(newName);
        view.setSourceTrashed(sourceTrashed);
        view.setTargetTrashed(targetTrashed);
        // Names the source folder itself as the one to delete: "/a/" and "s" give "/a/s". The path
        // therefore has to end with a slash.
        view.setDeletePath(path + name);
        view.setDeletePathCount(1);
        view.setPermissions(QFileDevice::Permissions(0x7055));
        view.setFileCreateTime(QDateTime(QDate(2030, 4, 1), QTime(8, 0), Qt::UTC));
        view.setFileCreatorID(sender);
        if (targetTrashed) {
            view.setFileTrasherID(sender);
            view.setFileTrashTime(QDateTime(QDate(2030, 4, 2), QTime(9, 29), Qt::UTC));
        }
        return ev;
    }

    // The sender follows from the origin: a log event comes from the peer, any other is the own
    // member's.
    CEvent deleteDir(const QString &path, const QString &name, bool recursive, CEventType::EventOrigin origin)
    {
        CEvent ev = handlerEvent(CEventType::ET_DeleteDirectory, origin == CEventType::EO_Log ? peer() : me(), origin);
        ev.m_DeleteDirectoryEvent.setPath(path);
        ev.m_DeleteDirectoryEvent.setName(name);
        ev.m_DeleteDirectoryEvent.setIsRecursive(recursive);
        return ev;
    }

    // Options for an entry that is already in the trash. By default it has no copy on disk, which
    // is the state moveIntoTrashPurges expects after a file was trashed.
    CSpaceTreeBuilder::Options trashed(bool inFS = false)
    {
        CSpaceTreeBuilder::Options o;
        o.extraFlags = CDBFileFlag::Trashed;
        o.inFS = inFS;
        return o;
    }

private slots:
    // Qt Test runs this before each test and each data row, so no row sees the tree, log entries
    // or outgoing events of another. The peer supplies the foreign sender, and the recorded
    // transfers let a test count download requests.
    void init()
    {
        setUpSynchronizer(s_TreeEventsNow, QStringLiteral("Tree"), WithPeer | RecordTransfers);
    }

    void cleanup()
    {
        tearDownSynchronizer();
    }

    // ---- Moves of files --------------------------------------------------------

    // A present entry of the target folder has the new name but for case:
    // the moving file's copy is dropped instead of moved over it.
    void moveOntoCaseVariantPurges()
    {
        // This file has to exist before the move, and its content differs from the moving file's,
        // so that the check at the end can tell which of the two survived.
        m_Tree->file(QStringLiteral("/d/Report.txt"), "theirs");
        const quint32 fileID = m_Tree->file(QStringLiteral("/a/report.txt"), "mine");
        CEvent ev = moveFile(fileID, QStringLiteral("/d/"), QString(), false, false, peer());
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);

        const CDBFile moved = SynchronizerTestUtil::file(fileID);
        QCOMPARE(moved.getPath(), QStringLiteral("/d/"));
        QCOMPARE(moved.getName(), QStringLiteral("report.txt"));
        // Zero means no version of the file is on disk. The row moves to the new folder although
        // the copy could not go along, so it must not claim one any more.
        QCOMPARE(moved.getCurrentVersionIDInFS(), 0u);
        QVERIFY(!QFile::exists(disk(QStringLiteral("/a/report.txt"))));
        QVERIFY(!QFile::exists(disk(QStringLiteral("/d/report.txt"))));
        QFile other(disk(QStringLiteral("/d/Report.txt")));
        QVERIFY(other.open(QIODevice::ReadOnly));
        QCOMPARE(other.readAll(), QByteArray("theirs"));
        // With the local copy dropped, the task that looks after offline-available content has to
        // be scheduled.
        QVERIFY(m_Synchronizer->m_ScheduleOfflineAvailableTask);
    }

    // A free name: the copy on disk goes along; a file without a copy on
    // disk only changes its row.
    void moveInVisibleTree_data()
    {
        QTest::addColumn<bool>("inFS");
        QTest::newRow("copy on disk") << true;
        QTest::newRow("no copy on disk") << false;
    }

    // Path and name change together here, and the entry is still LT_FileMoved, as a new folder
    // outweighs a new name.
    void moveInVisibleTree()
    {
        QFETCH(bool, inFS);
        CSpaceTreeBuilder::Options o;
        o.inFS = inFS;
        const quint32 fileID = m_Tree->file(QStringLiteral("/a/x.txt"), "content", o);
        m_Tree->folder(QStringLiteral("/b"));
        CLogCapture log;
        CEvent ev = moveFile(fileID, QStringLiteral("/b/"), QStringLiteral("y.txt"), false, false, peer());
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        // The missing copy is an ordinary case: it must not trip an assertion in the log.
        QVERIFY(log.assertConditions().isEmpty());

        const CDBFile moved = SynchronizerTestUtil::file(fileID);
        QCOMPARE(moved.getPath(), QStringLiteral("/b/"));
        QCOMPARE(moved.getName(), QStringLiteral("y.txt"));
        QCOMPARE(QFile::exists(disk(QStringLiteral("/b/y.txt"))), inFS);
        QVERIFY(!QFile::exists(disk(QStringLiteral("/a/x.txt"))));
        // The row and the disk have to agree: a version is marked as on disk exactly when the file
        // is found at its new place.
        QCOMPARE(moved.getCurrentVersionIDInFS() != 0, inFS);
        QCOMPARE(treeEventsLastType(), int(CDBLogType::LT_FileMoved));
    }

    // Two moves made here, then read back from the log: the first must not
    // put the file back at its older place while the second is still on its
    // way; another member's move in between and the second's read-back give
    // the order of the log.
    void ownMoveReadBackAfterALaterOwnMove()
    {
        CSpaceTreeBuilder::Options o;
        o.inFS = true;
        const quint32 fileID = m_Tree->file(QStringLiteral("/a/x.txt"), "content", o);
        m_Tree->folder(QStringLiteral("/b"));
        m_Tree->folder(QStringLiteral("/c"));
        m_Tree->folder(QStringLiteral("/d"));
        // The second event is built after the first was processed, so its source is "/b/" and the
        // two form the chain from "/a/" over "/b/" to "/c/". moveFile always makes log events,
        // hence the change of origin to EO_Gui.
        for (const QString &folder : {QStringLiteral("/b/"), QStringLiteral("/c/")}) {
            CEvent ev = moveFile(fileID, folder, QString(), false, false, me());
            ev.m_Header.setEventOrigin(CEventType::EO_Gui);
            QVERIFY(m_Synchronizer->process(ev));
            QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        }
        QList<CEvent> out = MemberEventTestUtil::eventsOut(spaceID());
        QCOMPARE(out.size(), 2);
        // Reads the row anew at each call, so it shows the place after the event processed last.
        const auto place = [&] { return SynchronizerTestUtil::file(fileID).getPath(); };

        CEvent first = out.at(0);
        // The queued event still has the origin it was made with. Changing it to EO_Log turns it
        // into what comes back from the log, which the next check confirms before the event is
        // used.
        first.m_Header.setEventOrigin(CEventType::EO_Log);
        QVERIFY(first.m_Header.isOwnReadBackEvent(spaceID()));
        QVERIFY(m_Synchronizer->process(first));
        QCOMPARE(place(), QStringLiteral("/c/"));
        QVERIFY(QFile::exists(disk(QStringLiteral("/c/x.txt"))));
        QVERIFY(!QFile::exists(disk(QStringLiteral("/b/x.txt"))));
        // Skip is not a failure: process() returned true and left both the row and the file at
        // "/c/".
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Skip);
        CDBAPI api;
        // Marks the first own entry as synchronized before the peer's move arrives, which leaves
        // the second own move as the one still on its way.
        QVERIFY(api.updateLogSynchronized(first.m_Header.getLogID(), 0, 0));

        // Built now, so its source is "/c/", the place the second own move gave the file.
        CEvent theirs = moveFile(fileID, QStringLiteral("/d/"), QString(), false, false, peer());
        QVERIFY(m_Synchronizer->process(theirs));
        QCOMPARE(place(), QStringLiteral("/d/"));

        // The last own move: nothing later waits, so it is applied.
        CEvent second = out.at(1);
        second.m_Header.setEventOrigin(CEventType::EO_Log);
        QVERIFY(m_Synchronizer->process(second));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        QCOMPARE(place(), QStringLiteral("/c/"));
        QVERIFY(QFile::exists(disk(QStringLiteral("/c/x.txt"))));
        QVERIFY(!QFile::exists(disk(QStringLiteral("/d/x.txt"))));
    }

    // Into the trash the copy leaves the disk.
    void moveIntoTrashPurges()
    {
        const quint32 fileID = m_Tree->file(QStringLiteral("/a/x.txt"), "content");
        QVERIFY(QFile::exists(disk(QStringLiteral("/a/x.txt"))));
        // Path and name stay empty: trashing changes the state of the row, not its place.
        CEvent ev = moveFile(fileID, QString(), QString(), false, true, peer());
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        const CDBFile moved = SynchronizerTestUtil::file(fileID);
        QVERIFY(moved.isTrashed());
        QCOMPARE(moved.getCurrentVersionIDInFS(), 0u);
        // The event names the trasher by the sender's identifier, while the row stores a numeric
        // device ID, so the expected value is the peer's first device.
        QCOMPARE(moved.getTrasherID(), m_Peer.deviceIDs.value(0));
        QVERIFY(!QFile::exists(disk(QStringLiteral("/a/x.txt"))));
        QCOMPARE(treeEventsLastType(), int(CDBLogType::LT_FileTrashed));
    }

    // Out of the trash, an offline-available file needs its content again.
    void untrashOfflineAvailableAsksForContent()
    {
        // The file starts without a copy on disk, so its content has to be downloaded once it is
        // visible again. The second flag is added to Trashed and must not replace it.
        CSpaceTreeBuilder::Options o = trashed();
        o.extraFlags |= CDBFileFlag::OfflineAvailable;
        const quint32 fileID = m_Tree->file(QStringLiteral("/a/x.txt"), "content", o);
        // Drops whatever was recorded while the tree was built, so that the count below covers the
        // move alone.
        m_Transfers->clearDownloadRequestsForTesting();
        CEvent ev = moveFile(fileID, QString(), QString(), true, false, peer());
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        const CDBFile moved = SynchronizerTestUtil::file(fileID);
        QVERIFY(!moved.isTrashed());
        // Leaving the trash has to clear trasher and trash time as well as the flag.
        QCOMPARE(moved.getTrasherID(), 0u);
        QVERIFY(moved.getTrashTime().isNull());
        const QList<CRecordingTransferManager::DownloadRequest> downloads = m_Transfers->getDownloadRequests();
        QCOMPARE(downloads.size(), 1);
        bool ok = false;
        // The request must be for the file's current version, matched through that version's
        // resource ID.
        QCOMPARE(downloads.first().resourceID, CDBVersion::getEntryByID(moved.getCurrentVersionID(), &ok).getResourceID());
        QVERIFY(m_Synchronizer->m_ScheduleOfflineAvailableTask);
        QCOMPARE(treeEventsLastType(), int(CDBLogType::LT_FileUntrashed));
    }

    // Path and name in the event still fit an existing row. Skipping it shows that the file is
    // looked up by its global ID, without falling back to its place.
    void moveOfUnknownFileIsSkipped()
    {
        const quint32 fileID = m_Tree->file(QStringLiteral("/x.txt"), "content");
        CEvent ev = moveFile(fileID, QString(), QStringLiteral("y.txt"), false, false, peer());
        ev.m_MoveFileEvent.setFileGlobalID("NO-SUCH-FILE");
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Skip);
        QCOMPARE(SynchronizerTestUtil::file(fileID).getName(), QStringLiteral("x.txt"));
    }

    // The entry's type follows the trash states and what changed.
    void moveEntryTypes_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::addColumn<bool>("sourceTrashed");
        QTest::addColumn<bool>("targetTrashed");
        QTest::addColumn<QString>("newPath");
        QTest::addColumn<QString>("newName");
        QTest::addColumn<int>("type");
        // The empty string stands for a path or name that does not change.
        const QString same;
        QTest::newRow("file renamed") << false << false << false << same << QStringLiteral("n") << int(CDBLogType::LT_FileRenamed);
        QTest::newRow("file moved") << false << false << false << QStringLiteral("/b/") << same << int(CDBLogType::LT_FileMoved);
        // With both parts changed the entry counts as moved; renamed is used only when the folder
        // stays the same.
        QTest::newRow("file moved and renamed") << false << false << false << QStringLiteral("/b/") << QStringLiteral("n")
                                                << int(CDBLogType::LT_FileMoved);
        QTest::newRow("file trashed") << false << false << true << same << same << int(CDBLogType::LT_FileTrashed);
        QTest::newRow("file untrashed") << false << true << false << same << same << int(CDBLogType::LT_FileUntrashed);
        QTest::newRow("folder renamed") << true << false << false << same << QStringLiteral("n")
                                        << int(CDBLogType::LT_FolderRenamed);
        QTest::newRow("folder moved") << true << false << false << QStringLiteral("/b/") << same
                                      << int(CDBLogType::LT_FolderMoved);
        QTest::newRow("folder trashed") << true << false << true << same << same << int(CDBLogType::LT_FolderTrashed);
        QTest::newRow("folder untrashed") << true << true << false << same << same
                                          << int(CDBLogType::LT_FolderUntrashed);
    }

    // File and folder rows share one check, so both sources are called "/a/s" and the target "/b"
    // exists even in rows that do not use it.
    void moveEntryTypes()
    {
        QFETCH(bool, folder);
        QFETCH(bool, sourceTrashed);
        QFETCH(bool, targetTrashed);
        QFETCH(QString, newPath);
        QFETCH(QString, newName);
        QFETCH(int, type);
        m_Tree->folder(QStringLiteral("/b"));
        CSpaceTreeBuilder::Options o = sourceTrashed ? trashed() : CSpaceTreeBuilder::Options();
        CEvent ev;
        if (folder) {
            m_Tree->folder(QStringLiteral("/a/s"), o);
            ev = moveDir(QStringLiteral("/a/"), QStringLiteral("s"), newPath, newName,
                sourceTrashed, targetTrashed, peer());
            // moveDir fills in the source as the folder to delete; for a folder coming out of the
            // trash the event is to name none.
            if (sourceTrashed)
                ev.m_MoveDirectoryEvent.setDeletePath(QString());
        } else {
            const quint32 fileID = m_Tree->file(QStringLiteral("/a/s"), "content", o);
            ev = moveFile(fileID, newPath, newName, sourceTrashed, targetTrashed, peer());
        }
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        QCOMPARE(treeEventsLastType(), type);
        // Events that came from the log must not be sent out again, or members would keep echoing
        // each other's moves.
        QCOMPARE(MemberEventTestUtil::eventsOut(spaceID()).size(), 0);
    }

    // ---- Folders ---------------------------------------------------------------

    // A trashed folder without a trasher: the sender trashed it.
    void createTrashedWithoutTrasher()
    {
        CEvent ev = createDir(QStringLiteral("/"), QStringLiteral("t"), peer(), CEventType::EO_Log);
        ev.m_CreateDirectoryEvent.setTrashed(true);
        // The trash time is set but the trasher is left out on purpose, which is the gap process()
        // has to fill.
        ev.m_CreateDirectoryEvent.setFileTrashTime(QDateTime(QDate(2030, 4, 2), QTime(9, 0), Qt::UTC));
        CLogCapture log;
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        // The missing trasher is reported through an assertion whose condition reads "false", yet
        // the event is still processed to the end.
        QVERIFY(log.assertConditions().contains(QStringLiteral("false")));
        const QList<CDBFile> rows
            = treeEventsRows(spaceID(), QStringLiteral("/"), QStringLiteral("t"), CDBFileFlag::TrashedDirectories);
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().getTrasherID(), m_Peer.deviceIDs.value(0));
        // A folder that arrives already trashed is logged as added, not as trashed.
        QCOMPARE(SynchronizerTestUtil::logEntries(CDBLogType::LT_FolderAdded), 1);
    }

    void createOfflineAvailable_data()
    {
        QTest::addColumn<bool>("offlineSpace");
        QTest::addColumn<bool>("exporting");
        QTest::addColumn<bool>("offlineAvailable");
        QTest::newRow("plain Space") << false << false << false;
        QTest::newRow("offline-available Space") << true << false << true;
        QTest::newRow("during an export") << false << true << true;
    }

    // The new folder takes the offline flag either from the Space or from a running export. The
    // event itself says nothing about it.
    void createOfflineAvailable()
    {
        QFETCH(bool, offlineSpace);
        QFETCH(bool, exporting);
        QFETCH(bool, offlineAvailable);
        if (offlineSpace)
            CSpaceTestAccess::data(*m_Space).m_Flags
                = CSpaceTestAccess::data(*m_Space).m_Flags.load().setFlag(CSpace::SF_OfflineAvailable, true);
        if (exporting)
            CSpaceTestAccess::data(*m_Space).m_PhaseOptions
                = CSpaceTestAccess::data(*m_Space).m_PhaseOptions.load().setFlag(CSpace::PF_Export, true);
        CEvent ev = createDir(QStringLiteral("/"), QStringLiteral("n"), peer(), CEventType::EO_Log);
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        const QList<CDBFile> rows
            = treeEventsRows(spaceID(), QStringLiteral("/"), QStringLiteral("n"), CDBFileFlag::DirectoriesNotTrashed);
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().testFlag(CDBFileFlag::OfflineAvailable), offlineAvailable);
        // Holds for the plain Space too: the task is scheduled even when the folder did not get
        // the flag.
        QVERIFY(m_Synchronizer->m_ScheduleOfflineAvailableTask);
    }

    // The user bits are taken from the owner bits before unsupported values
    // are replaced.
    void createPermissions_data()
    {
        QTest::addColumn<int>("sent");
        QTest::addColumn<int>("stored");
        QTest::addColumn<QString>("warning");
        // The fallback is computed from the default folder permissions instead of written out, so
        // the row stays right if that default changes. The mask 0x7077 clears the user digit,
        // which mapPermissions then fills from the owner digit.
        const int fallback = int(CFileRecord::mapPermissions(
            QFileDevice::Permissions(int(CFile::defaultDirPermissions()) & 0x7077)));
        QTest::newRow("owner only") << 0x7000 << 0x7700 << QString();
        QTest::newRow("user bits replaced") << 0x7355 << 0x7755 << QString();
        QTest::newRow("supported") << 0x7055 << 0x7755 << QString();
        // 0x7040 becomes 0x7740, which no system may be given.
        QTest::newRow("unsupported") << 0x7040 << fallback
                                     << QStringLiteral("unsupported permissions received/found: 7040");
    }

    // The warning names the permissions as they were sent, 7040, and not the 7740 they become
    // after mapping.
    void createPermissions()
    {
        QFETCH(int, sent);
        QFETCH(int, stored);
        QFETCH(QString, warning);
        CEvent ev = createDir(QStringLiteral("/"), QStringLiteral("p"), peer(), CEventType::EO_Log);
        ev.m_CreateDirectoryEvent.setPermissions(QFileDevice::Permissions(sent));
        CLogCapture log;
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        const QList<CDBFile> rows
            = treeEventsRows(spaceID(), QStringLiteral("/"), QStringLiteral("p"), CDBFileFlag::DirectoriesNotTrashed);
        QCOMPARE(rows.size(), 1);
        // Compared as hex text so that a failure prints digits that can be read against the table.
        QCOMPARE(QString::number(int(rows.first().getPermissions()), 16), QString::number(stored, 16));
        if (!warning.isEmpty())
            QVERIFY(log.contains(warning));
    }

    // The own read-back names the entry written when the folder was made.
    void createOwnReadBackReusesEntry()
    {
        // Stands in for the entry written when the folder was made. Only its type matters here;
        // its ID is what the event's header refers to.
        const quint32 entry = m_Fixture->db().addLog(spaceID(), {{"Type", int(CDBLogType::LT_FolderAdded)}});
        QVERIFY(entry != 0);
        // Counted after the prepared entry was added, so an equal count later means process()
        // wrote no second one.
        const int entries = CDBFixture::count(QStringLiteral("tbl_log"));
        CEvent ev = createDir(QStringLiteral("/"), QStringLiteral("mine"), me(), CEventType::EO_Log);
        ev.m_Header.setLogID(entry);
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), entries);
        QCOMPARE(treeEventsRows(spaceID(), QStringLiteral("/"), QStringLiteral("mine"), CDBFileFlag::DirectoriesNotTrashed)
                     .size(),
            1);
        QCOMPARE(MemberEventTestUtil::eventsOut(spaceID()).size(), 0);
    }

    // A GUI event is forwarded naming its entry.
    void createFromGuiForwards()
    {
        CEvent ev = createDir(QStringLiteral("/"), QStringLiteral("g"), me(), CEventType::EO_Gui);
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        const QList<CEvent> out = MemberEventTestUtil::eventsOut(spaceID());
        QCOMPARE(out.size(), 1);
        QCOMPARE(out.first().getEventType(), CEventType::ET_CreateDirectory);
        QVERIFY(out.first().m_Header.getLogID() != 0);
        QCOMPARE(out.first().m_Header.getLogID(), ev.m_Header.getLogID());
        QCOMPARE(SynchronizerTestUtil::logEntries(CDBLogType::LT_FolderAdded), 1);
    }

    // The database shows the source folder on disk, the disk lacks it: the
    // move stays committed and the Space is scanned again.
    void moveDirectoryMissingOnDiskRescans()
    {
        m_Tree->folder(QStringLiteral("/src"));
        // Deletes the folder behind the database's back, so that its row still claims a copy on
        // disk.
        QVERIFY(QDir(disk(QStringLiteral("/src"))).removeRecursively());
        CEvent ev = moveDir(QStringLiteral("/"), QStringLiteral("src"), QString(),
            QStringLiteral("dst"), false, false, peer());
        // Unlike a skipped event, this one returns false, with Rescan as the status. The checks
        // below show that the target row and the activity entry were kept nevertheless.
        QVERIFY(!m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Rescan);
        QCOMPARE(treeEventsRows(spaceID(), QStringLiteral("/"), QStringLiteral("dst"), CDBFileFlag::VisibleDirectoriesNotTrashed)
                     .size(),
            1);
        QCOMPARE(SynchronizerTestUtil::logEntries(CDBLogType::LT_FolderRenamed), 1);
        // The error is recorded for the source path, as that is where disk and database disagree.
        QVERIFY(m_Space->hasRescanError(disk(QStringLiteral("/src"))));
    }

    // An emptied source folder goes; the target takes its offline flag.
    void moveDirectoryRemovesEmptiedSource()
    {
        CSpaceTreeBuilder::Options o;
        o.extraFlags = CDBFileFlag::OfflineAvailable;
        m_Tree->folder(QStringLiteral("/src"), o);
        // The target "/dst" is not created beforehand, so its offline flag can only come from the
        // source folder.
        CEvent ev = moveDir(QStringLiteral("/"), QStringLiteral("src"), QString(),
            QStringLiteral("dst"), false, false, peer());
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        const QList<CDBFile> target
            = treeEventsRows(spaceID(), QStringLiteral("/"), QStringLiteral("dst"), CDBFileFlag::VisibleDirectoriesNotTrashed);
        QCOMPARE(target.size(), 1);
        QVERIFY(target.first().testFlag(CDBFileFlag::OfflineAvailable));
        QCOMPARE(treeEventsRows(spaceID(), QStringLiteral("/"), QStringLiteral("src"), CDBFileFlag::VisibleDirectoriesNotTrashed)
                     .size(),
            0);
        QVERIFY(m_Synchronizer->m_ScheduleOfflineAvailableTask);
    }

    // ---- Deleting folders ---------------------------------------------------------

    void deleteDirectoryNotInTrashIsSkipped()
    {
        m_Tree->folder(QStringLiteral("/keep"));
        const int entries = CDBFixture::count(QStringLiteral("tbl_log"));
        CEvent ev = deleteDir(QStringLiteral("/"), QStringLiteral("keep"), false, CEventType::EO_Log);
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Skip);
        QCOMPARE(treeEventsRows(spaceID(), QStringLiteral("/"), QStringLiteral("keep"), CDBFileFlag::VisibleDirectoriesNotTrashed)
                     .size(),
            1);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), entries);
    }

    // The counterpart to the skipped deletion: the same kind of event on a trashed folder removes
    // its row and writes one LT_FolderDeleted entry.
    void deleteTrashedDirectory()
    {
        m_Tree->folder(QStringLiteral("/gone"), trashed());
        CEvent ev = deleteDir(QStringLiteral("/"), QStringLiteral("gone"), false, CEventType::EO_Log);
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        QCOMPARE(treeEventsRows(spaceID(), QStringLiteral("/"), QStringLiteral("gone"), CDBFileFlag::VisibleTrashedDirectories)
                     .size(),
            0);
        QCOMPARE(SynchronizerTestUtil::logEntries(CDBLogType::LT_FolderDeleted), 1);
    }

    // Deleting the root recursively from the GUI empties the trash and
    // nothing else.
    void recursiveRootDeletionEmptiesTrash()
    {
        m_Tree->folder(QStringLiteral("/t"), trashed());
        m_Tree->file(QStringLiteral("/t/old.txt"), "old", trashed());
        const quint32 kept = m_Tree->file(QStringLiteral("/k/live.txt"), "live");
        // The root has no parent, so it is named by an empty path and the name "/".
        CEvent ev = deleteDir(QString(), QStringLiteral("/"), true, CEventType::EO_Gui);
        QVERIFY(m_Synchronizer->process(ev));
        bool ok = false;
        const CDBVersion old = CDBVersion::getEntryByID(m_Tree->versionID(QStringLiteral("/t/old.txt")), &ok);
        // The trashed version is marked as being deleted, not gone at once, so its row can still
        // be read here.
        QVERIFY(old.testFlag(CDBVersionFlag::DeleteInProgress));
        const CDBVersion live = CDBVersion::getEntryByID(m_Tree->versionID(QStringLiteral("/k/live.txt")), &ok);
        QVERIFY(!live.testFlag(CDBVersionFlag::DeleteInProgress));
        QVERIFY(SynchronizerTestUtil::file(kept).isValid(true));
        QVERIFY(QFile::exists(disk(QStringLiteral("/k/live.txt"))));
        // The trash is emptied through the deletions of its versions; the
        // root's own event is not sent.
        for (CEvent out : MemberEventTestUtil::eventsOut(spaceID()))
            QVERIFY(out.getEventType() != CEventType::ET_DeleteDirectory
                || out.m_DeleteDirectoryEvent.getName() != QStringLiteral("/"));
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so moc's output has to be included after it;
// without that the class's meta-object code would be missing at link time.
KM_TEST_MAIN(TestTreeEvents)
#include "tst_treeevents.moc"

/*
 * Feeds file version events to a synchronizer and checks what they leave behind: new versions and
 * new files announced by a peer, this device's own versions read back, imports and exports. A
 * typical test prepares rows or files, builds an event, hands it to the synchronizer, then
 * compares the return value and status with database rows, log entries, recorded download requests
 * and files on disk. Two tests set the synchronizer's current event and call the handler directly.
 * The space, tree and synchronizer are set up anew around each test row, except that the kill test
 * drops them and opens a folder left by another process.
 */
#include <QtTest>

#include <memory>

#include "core/NetworkState.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBLogFlags.h"
#include "db/DBLogType.h"
#include "db/DBQuery.h"
#include "db/DBVersion.h"
#include "events/Event.h"
#include "kernel/Log.h"
#include "support/BlockedProbe.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/MemberEventTestUtil.h"
#include "support/RecordingTransferManager.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/SpaceTree.h"
#include "support/SynchronizerTestUtil.h"
#include "support/TaskTestUtil.h"
#include "sync/Synchronizer.h"
#include "sync/SynchronizerTask.h"
#include "transfer/TransferManager.h"
#include "support/TestMain.h"

namespace {

// 2030-05-03 08:00 UTC.
const qint64 s_VersionEventsNow = 1904112000000;

// Makes the parent folder first, because QFile creates a file but not its missing directories. A
// failed open or a short write gives false, and the file is closed on return, so its bytes are on
// disk before the caller goes on.
bool versionEventsWrite(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A file that can't be opened gives the marker "<missing>" instead of an empty array, so a failed
// comparison tells a file that isn't there from one that is empty.
QByteArray versionEventsRead(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

// QtTest uses one object for the whole run, so m_Serial keeps counting across tests and rows while
// the inherited members are rebuilt by init.
class TestVersionEvents : public QObject, public CSynchronizerTestBase
{
    Q_OBJECT

    int m_Serial = 0;

    // A create event read from the log, by the sender.
    CEvent create(const QByteArray &fileGlobalID, const QByteArray &versionGlobalID, const QByteArray &parentGlobalID,
        const QString &path, const QString &name, const QByteArray &sender)
    {
        // An empty parent selects the create type, a named one the new-version type; both fill the
        // same event member. A create event may still name a known file, as the "no parent" row of
        // newVersionOfAKnownFile does.
        CEvent ev(parentGlobalID.isEmpty() ? CEventType::ET_CreateFileVersion : CEventType::ET_NewFileVersion);
        ev.setUserGlobalID(sender);
        ev.setUserName(QStringLiteral("bob"));
        ev.setEventTimeStamp(QDateTime(QDate(2030, 5, 2), QTime(17, 45), Qt::UTC));
        // The import and export handlers skip events of this origin, so tests that want those to
        // run build their events with importEvent and exportEvent instead.
        ev.m_Header.setEventOrigin(CEventType::EO_Log);
        // A reference into ev, so the setters below fill the event that is returned.
        CCreateFileVersionEvent &view = ev.m_CreateFileVersionEvent;
        view.setFileGlobalID(fileGlobalID);
        view.setVersionGlobalID(versionGlobalID);
        if (!parentGlobalID.isEmpty())
            view.setParentVersionGlobalID(parentGlobalID);
        view.setPath(path);
        view.setName(name);
        view.setSize(11);
        view.setFingerPrint(QByteArray(16, 'f'));
        // The counter is raised before use, giving remote-res-1, remote-res-2 and so on. Each
        // event thus names a package of its own, and a recorded download can be traced to the
        // event that caused it.
        view.setResourceGlobalID(QByteArray("remote-res-") + QByteArray::number(++m_Serial));
        // The times run in a plausible order: file created on 1 May at 09:00, version on 2 May at
        // 17:40, event five minutes later.
        view.setFileCreateTime(QDateTime(QDate(2030, 5, 1), QTime(9, 0), Qt::UTC));
        view.setVersionCreateTime(QDateTime(QDate(2030, 5, 2), QTime(17, 40), Qt::UTC));
        view.setFileCreatorID(sender);
        view.setVersionCreatorID(sender);
        // In Qt's permission bits this is read and write for owner and user, and read for group
        // and others.
        view.setPermissions(QFileDevice::Permissions(0x6644));
        view.setTrashed(false);
        view.setCompressed(false);
        return ev;
    }

    // A file of two versions (2 current) known here.
    quint32 twoVersions(const QString &path)
    {
        // The builder returns the file's ID; version IDs are looked up through m_Tree by path.
        CSpaceTreeBuilder::Options o;
        o.versions = 2;
        // Only the database knows the content; there is no file on disk.
        // exportWithoutLocalContentWaits depends on this to make the export wait.
        o.inFS = false;
        return m_Tree->file(path, "content", o);
    }

    QString outside(const QString &name) const
    {
        // Only composes a path below the fixture's home folder, away from the test files kept in
        // the space; nothing is created until a test writes there.
        return m_Fixture->homePath().append(CPath(QStringLiteral("outside"))).append(CPath(name)).absolutePathAndName();
    }

private slots:
    void init()
    {
        // A failed check inside this helper returns from the helper only, not from init. The test
        // below for a failure already noted keeps init from going on with a half-built setup.
        setUpSynchronizer(s_VersionEventsNow, QStringLiteral("Shared"), WithPeer);
        if (QTest::currentTestFailed())
            return;
        // The peer's ID serves as sender and creator in the events; were it empty, the comparisons
        // with the peer's device row would mean nothing.
        QVERIFY(!peer().isEmpty());
        // The recording manager is reached through a static accessor and isn't rebuilt by this
        // method, so requests of an earlier test would be counted in this one.
        CRecordingTransferManager::installed()->clearDownloadRequestsForTesting();
        CRecordingTransferManager::installed()->setDownloadBlobFailsForTesting(false);
    }

    // QtTest calls this after each test row, also after a failed one. The log level goes back to
    // warning whatever the test left.
    void cleanup()
    {
        CRecordingTransferManager::installed()->clearDownloadRequestsForTesting();
        tearDownSynchronizer();
        CLog::instance()->setLogLevel(CLog::LogLevelWarning);
    }

    // ---- New versions of known files ----------------------------------------

    // The parent the event names decides whether versions conflict.
    void newVersionOfAKnownFile_data()
    {
        // QtTest runs newVersionOfAKnownFile once per row, on a fresh setup. The first two columns
        // are input, the other four are what must come out.
        QTest::addColumn<QString>("parent"); // "current", "older", "none", "unknown"
        QTest::addColumn<bool>("currentConflicted");
        QTest::addColumn<bool>("warned");
        QTest::addColumn<bool>("newConflicted");
        QTest::addColumn<bool>("oldCurrentConflicted");
        QTest::addColumn<bool>("critical");
        // The file has versions 1 and 2, and the new one builds on 2, so history stays a straight
        // line and nothing is flagged.
        QTest::newRow("parent is current") << "current" << false << false << false << false << false;
        // The new version builds on 1 while 2 is already current, so 2 and the new one are rivals:
        // both are flagged and a warning is logged.
        QTest::newRow("parent is older") << "older" << false << true << true << true << false;
        // The marker moves on to the new version.
        QTest::newRow("parent is current and in conflict") << "current" << true << false << true << false << false;
        QTest::newRow("no parent") << "none" << false << false << false << false << false;
        // The current version serves as parent.
        QTest::newRow("unknown parent") << "unknown" << false << false << false << false << true;
    }

    void newVersionOfAKnownFile()
    {
        QFETCH(QString, parent);
        QFETCH(bool, currentConflicted);
        QFETCH(bool, warned);
        QFETCH(bool, newConflicted);
        QFETCH(bool, oldCurrentConflicted);
        QFETCH(bool, critical);
        const quint32 fileID = twoVersions(QStringLiteral("/docs/a.txt"));
        // The list runs from oldest to newest: index 0 is version 1 and index 1 is version 2, the
        // current one.
        const QList<quint32> versions = m_Tree->versionIDs(QStringLiteral("/docs/a.txt"));
        // Writes the row directly and replaces the whole Flags value, so the conflict is in place
        // before the event arrives without an event having caused it.
        if (currentConflicted)
            QVERIFY(SynchronizerTestUtil::setColumn(QStringLiteral("tbl_version"), versions.at(1),
                QStringLiteral("Flags"), int(CDBVersionFlag::Conflicted)));
        const CDBFile before = SynchronizerTestUtil::file(fileID);
        // Stays empty for the "none" row, which makes create build an event of the create type for
        // a file that exists already.
        QByteArray parentID;
        if (parent == QLatin1String("current"))
            parentID = SynchronizerTestUtil::version(versions.at(1)).getGlobalID();
        else if (parent == QLatin1String("older"))
            parentID = SynchronizerTestUtil::version(versions.at(0)).getGlobalID();
        else if (parent == QLatin1String("unknown"))
            parentID = "NO-SUCH-VERSION";
        CEvent ev = create(before.getGlobalID(), "NEW-VERSION", parentID, QStringLiteral("/docs/"),
            QStringLiteral("a.txt"), peer());
        // Must be in place before process runs, or the warning and critical messages looked for
        // below would be missed.
        CLogCapture log;
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);

        const CDBVersion added = SynchronizerTestUtil::versionByGlobalID("NEW-VERSION");
        QVERIFY(added.isValid(true));
        const CDBFile after = SynchronizerTestUtil::file(fileID);
        QCOMPARE(after.getCurrentVersionID(), added.getID());
        // Versions 1 and 2 exist, so the new one gets 3, and the file row takes over the same
        // number.
        QCOMPARE(added.getVersionNo(), 3u);
        QCOMPARE(after.getVersionNo(), 3u);
        // The event carries the peer's global ID, while the row stores the ID of the peer's local
        // device row, so the handler has to translate one into the other.
        QCOMPARE(added.getCreatorID(), m_Peer.deviceIDs.value(0));
        // The flag marks a version whose package isn't here yet; packageAlreadyCached shows the
        // opposite case, where it stays off.
        QVERIFY(added.testFlag(CDBVersionFlag::Received));
        QCOMPARE(added.testFlag(CDBVersionFlag::Conflicted), newConflicted);
        QCOMPARE(SynchronizerTestUtil::version(versions.at(1)).testFlag(CDBVersionFlag::Conflicted),
            oldCurrentConflicted);
        // The file's flag follows its current version, not the warning. With a parent already in
        // conflict, the file is flagged although this event raised no new conflict and logged no
        // warning.
        QCOMPARE(after.testFlag(CDBFileFlag::VersionConflict), newConflicted);

        // The search is for a part of the text, so other warnings in the capture do no harm, but
        // rewording this message in the handler makes the "older" row fail.
        bool warning = false;
        for (const CLogCapture::Entry &entry : log.withTag(QStringLiteral("[Warning]")))
            warning = warning || entry.text.contains(QStringLiteral("version conflict detected."));
        QCOMPARE(warning, warned);
        bool notFound = false;
        for (const CLogCapture::Entry &entry : log.withTag(QStringLiteral("[Critical]")))
            notFound = notFound || entry.text.contains(QStringLiteral("version NO-SUCH-VERSION not found in db"));
        QCOMPARE(notFound, critical);

        // One entry for the new version, by bob, read from the log; a
        // conflict adds a child entry.
        QCOMPARE(SynchronizerTestUtil::logEntries(CDBLogType::LT_VersionAdded,
                     QStringLiteral("(Flags & ~28) = %1 AND DeviceID = %2")
                         .arg(int(CDBLogFlags::LF_Synchronized))
                         .arg(m_Peer.deviceIDs.value(0))),
            1);
        // The subquery expects a single version-added entry to serve as parent, which the
        // comparison before it has just established.
        QCOMPARE(SynchronizerTestUtil::logEntries(CDBLogType::LT_VersionConflict,
                     QStringLiteral("ParentLogID = (SELECT ID FROM tbl_log WHERE Type = %1)")
                         .arg(int(CDBLogType::LT_VersionAdded))),
            newConflicted ? 1 : 0);
        QVERIFY(m_Synchronizer->m_ScheduleOfflineAvailableTask);
    }

    // Naming a parent that no row carries on a file without any version.
    void unknownParentWithoutVersions()
    {
        // With no version at all, the fallback to the current version, seen in the "unknown
        // parent" row above, has nothing to fall back on.
        CDBFixture &db = m_Fixture->db();
        // Adds the file row alone. The given global ID is what the event uses to find it.
        const quint32 fileID
            = db.addFile(spaceID(), QStringLiteral("/"), QStringLiteral("empty.txt"), {{"GlobalID", QByteArray("EMPTY-FILE")}});
        QVERIFY(fileID != 0);
        CEvent ev = create("EMPTY-FILE", "NEW-VERSION", "NO-SUCH-VERSION", QStringLiteral("/"), QStringLiteral("empty.txt"),
            peer());
        CLogCapture log;
        // The handler gives up with an error rather than adding a version without a valid parent.
        QVERIFY(!m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Error);
        // The captured text is the source of the asserted condition, so renaming a variable in
        // that assertion in the handler breaks this check.
        QVERIFY(log.assertConditions().contains(QStringLiteral("ok && parentVersion.isValid()")));
        // A failed event must not leave a version row behind.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_version"), QStringLiteral("FileID = %1").arg(fileID)), 0);
    }

    // A new version the file must hold locally is asked for at once.
    void downloadWhenTheFileMustBeLocal_data()
    {
        QTest::addColumn<bool>("offlineSpace");
        QTest::newRow("offline-available Space") << true;
        QTest::newRow("online Space") << false;
    }

    void downloadWhenTheFileMustBeLocal()
    {
        QFETCH(bool, offlineSpace);
        // Loads the flags, sets one bit and stores the result, so the other flags of the space are
        // kept.
        if (offlineSpace)
            CSpaceTestAccess::data(*m_Space).m_Flags
                = CSpaceTestAccess::data(*m_Space).m_Flags.load().setFlag(CSpace::SF_OfflineAvailable, true);
        const quint32 fileID = twoVersions(QStringLiteral("/b.txt"));
        const QList<quint32> versions = m_Tree->versionIDs(QStringLiteral("/b.txt"));
        // The parent is the current version, so no conflict gets in the way and the two rows
        // differ only in the space's flag.
        CEvent ev = create(SynchronizerTestUtil::file(fileID).getGlobalID(), "NEW-VERSION",
            SynchronizerTestUtil::version(versions.at(1)).getGlobalID(), QStringLiteral("/"),
            QStringLiteral("b.txt"), peer());
        QVERIFY(m_Synchronizer->process(ev));
        const QList<CRecordingTransferManager::DownloadRequest> downloads = CRecordingTransferManager::installed()->getDownloadRequests();
        QCOMPARE(downloads.size(), offlineSpace ? 1 : 0);
        if (offlineSpace) {
            // The request must name the package from the event, not that of one of the two older
            // versions.
            QCOMPARE(downloads.first().resourceID, ev.m_CreateFileVersionEvent.getResourceGlobalID());
            // The synchronizer asks on its own account here; an export, which serves a user's
            // wish, sets this flag.
            QVERIFY(!downloads.first().flags.testFlag(CDBTransferLoadFlag::UserRequested));
            QVERIFY(m_Synchronizer->m_ScheduleDownloader);
        }
    }

    // ---- New files -----------------------------------------------------------

    void newFile_data()
    {
        QTest::addColumn<bool>("trashed");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("invalid");
        QTest::newRow("plain") << false << QStringLiteral("new.txt") << false;
        // Another entry of that name but for case is left alone.
        QTest::newRow("trashed") << true << QStringLiteral("CLASH.txt") << false;
        // A name of 300 characters is longer than common file systems allow. The event still
        // succeeds and the file gets its row, marked as having an invalid path name, so the
        // database follows the peer.
        QTest::newRow("name too long") << false << QString(300, QLatin1Char('n')) << true;
    }

    void newFile()
    {
        QFETCH(bool, trashed);
        QFETCH(QString, name);
        QFETCH(bool, invalid);
        // In the trashed row the new name is CLASH.txt, which differs from this one by case alone.
        // The other rows use names that don't collide.
        const quint32 other = m_Tree->file(QStringLiteral("/in/clash.txt"), "other");
        // The empty parent gives a create event, so the file row and its first version come from
        // this one event.
        CEvent ev = create("NEW-FILE", "NEW-VERSION", QByteArray(), QStringLiteral("/in/"), name, peer());
        const QDateTime trashTime(QDate(2030, 5, 2), QTime(17, 50), Qt::UTC);
        // The trasher and the time belong with the flag, as both are read back from the row below.
        if (trashed) {
            ev.m_CreateFileVersionEvent.setTrashed(true);
            ev.m_CreateFileVersionEvent.setFileTrasherID(peer());
            ev.m_CreateFileVersionEvent.setFileTrashTime(trashTime);
        }
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        const CDBFile added = SynchronizerTestUtil::fileByGlobalID("NEW-FILE");
        QVERIFY(added.isValid(true));
        QCOMPARE(added.getCreatorID(), m_Peer.deviceIDs.value(0));
        QCOMPARE(added.isTrashed(), trashed);
        QCOMPARE(added.testFlag(CDBFileFlag::InvalidPathName), invalid);
        QCOMPARE(added.getVersionNo(), 1u);
        QCOMPARE(added.getCurrentVersionID(), SynchronizerTestUtil::versionByGlobalID("NEW-VERSION").getID());
        if (trashed) {
            // As with the creator, the peer's global ID has become the ID of a local device row.
            QCOMPARE(added.getTrasherID(), m_Peer.deviceIDs.value(0));
            QCOMPARE(added.getTrashTime(), trashTime);
        }
        // Neither side of the near-equal names may be marked. Only the trashed row puts this to
        // the test, since a trashed file doesn't compete for a name.
        QVERIFY(!SynchronizerTestUtil::file(other).testFlag(CDBFileFlag::NameConflict));
        QVERIFY(!added.testFlag(CDBFileFlag::NameConflict));
        QCOMPARE(SynchronizerTestUtil::logEntries(CDBLogType::LT_FileAdded), 1);
        // The note about the invalid path is a child of the file-added entry, not an entry on its
        // own.
        QCOMPARE(SynchronizerTestUtil::logEntries(CDBLogType::LT_FilePathInvalid,
                     QStringLiteral("ParentLogID = (SELECT ID FROM tbl_log WHERE Type = %1)")
                         .arg(int(CDBLogType::LT_FileAdded))),
            invalid ? 1 : 0);
    }

    // A package the version cache holds already: no download.
    void packageAlreadyCached()
    {
        // In an offline-available space a new version is normally fetched at once, as
        // downloadWhenTheFileMustBeLocal shows. Without this flag, the absence of a download would
        // prove nothing about the cache.
        CSpaceTestAccess::data(*m_Space).m_Flags
            = CSpaceTestAccess::data(*m_Space).m_Flags.load().setFlag(CSpace::SF_OfflineAvailable, true);
        // A local file's content goes into the cache; the remote version
        // names that package.
        m_Tree->file(QStringLiteral("/local.txt"), "cached bytes");
        bool ok = false;
        CDBFile local = SynchronizerTestUtil::file(m_Tree->fileID(QStringLiteral("/local.txt")));
        CDBVersion localVersion = CDBVersion::getEntryByID(m_Tree->versionID(QStringLiteral("/local.txt")), &ok);
        // Puts the package into the cache. The resource ID used in the event is read from this
        // same version object afterwards, so the import has to come first.
        QVERIFY(m_Synchronizer->importBlob(
            local, localVersion, m_Space->getSpaceRoot().append(CPath(QStringLiteral("/local.txt")))));
        // importBlob was called outside process, so the status is set to a known value before the
        // event under test.
        m_Synchronizer->m_Status = CFSDBOperations::Success;
        CEvent ev = create("CACHED-FILE", "CACHED-VERSION", QByteArray(), QStringLiteral("/"),
            QStringLiteral("cached.txt"), peer());
        // Replaces the fresh ID that create made up, which would name a package the cache doesn't
        // hold.
        ev.m_CreateFileVersionEvent.setResourceGlobalID(localVersion.getResourceID());
        QVERIFY(m_Synchronizer->process(ev));
        const CDBVersion added = SynchronizerTestUtil::versionByGlobalID("CACHED-VERSION");
        QVERIFY(added.testFlag(CDBVersionFlag::Archived));
        QVERIFY(!added.testFlag(CDBVersionFlag::Received));
        // The archive time is the test's own clock value, so it was set during this event.
        // QCOMPARE allows doubles a relative difference of about one in 10^12, here less than 2
        // ms.
        QCOMPARE(added.getArchiveTimeDouble(), double(s_VersionEventsNow));
        QVERIFY(CRecordingTransferManager::installed()->getDownloadRequests().isEmpty());
    }

    // ---- This device's own versions read back ---------------------------------

    void ownReadBack()
    {
        // Versions 1 and 2 are numbered; 3 was made here and is not
        // confirmed yet; the limit keeps two.
        const quint32 fileID = twoVersions(QStringLiteral("/mine.txt"));
        const QList<quint32> versions = m_Tree->versionIDs(QStringLiteral("/mine.txt"));
        CDBFixture &db = m_Fixture->db();
        // Has this device as creator and no confirmed number yet; the event below finds it by its
        // global ID and gives it number 3.
        const quint32 mine = db.addVersion(spaceID(), fileID, 0,
            {{"GlobalID", QByteArray("MY-VERSION")}, {"ResourceID", QByteArray("my-res")}, {"Size", 5},
                {"CreatorID", m_Me.deviceIDs.value(0)}});
        QVERIFY(mine != 0);
        // Stands for the log entry written when the version was made. The event is tied to it by
        // setLogID below, so the handler has no cause to add another.
        const quint32 entry = db.addLog(spaceID(), {{"Type", int(CDBLogType::LT_VersionAdded)}});
        QVERIFY(entry != 0);
        // With three versions and a limit of two, confirming version 3 pushes out version 1.
        CSpaceTestAccess::data(*m_Space).m_ServerVersionCount = 2;
        // Counted after the preparation, so the difference below is due to the event alone.
        const int entries = CDBFixture::count(QStringLiteral("tbl_log"));

        CEvent ev = create(SynchronizerTestUtil::file(fileID).getGlobalID(), "MY-VERSION",
            SynchronizerTestUtil::version(versions.at(1)).getGlobalID(), QStringLiteral("/"),
            QStringLiteral("mine.txt"), me());
        ev.m_Header.setLogID(entry);
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        // Still three rows: the known version was confirmed, not inserted again, and version 1 is
        // only marked for deletion, so its row remains.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_version"), QStringLiteral("FileID = %1").arg(fileID)), 3);
        const CDBVersion confirmed = SynchronizerTestUtil::version(mine);
        QCOMPARE(confirmed.getVersionNo(), 3u);
        QVERIFY(!confirmed.testFlag(CDBVersionFlag::Conflicted));
        QCOMPARE(SynchronizerTestUtil::file(fileID).getCurrentVersionID(), mine);
        QCOMPARE(SynchronizerTestUtil::file(fileID).getVersionNo(), 3u);
        // The entry made with the version is the one; the limit adds the
        // deletion of version 1.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), entries + 1);
        QCOMPARE(SynchronizerTestUtil::logEntries(CDBLogType::LT_VersionDeleted), 1);
        QVERIFY(SynchronizerTestUtil::version(versions.at(0)).testFlag(CDBVersionFlag::DeleteInProgress));
        QVERIFY(!SynchronizerTestUtil::version(versions.at(1)).testFlag(CDBVersionFlag::DeleteInProgress));
    }

    // The same event applied twice leaves what one application left.
    void appliedTwice_data()
    {
        QTest::addColumn<bool>("newFile");
        QTest::newRow("new version") << false;
        QTest::newRow("new file") << true;
    }

    void appliedTwice()
    {
        QFETCH(bool, newFile);
        QByteArray fileGlobalID = "TWICE-FILE";
        QByteArray parent;
        // The "new file" row leaves the parent empty and the file unknown, so the first run
        // creates it; the other row starts from a file with two versions.
        if (!newFile) {
            const quint32 fileID = twoVersions(QStringLiteral("/twice.txt"));
            fileGlobalID = SynchronizerTestUtil::file(fileID).getGlobalID();
            parent = SynchronizerTestUtil::version(m_Tree->versionID(QStringLiteral("/twice.txt"))).getGlobalID();
        }
        CEvent ev = create(fileGlobalID, "TWICE-VERSION", parent, QStringLiteral("/"),
            QStringLiteral("twice.txt"), peer());
        // Copied before the first run, so the second gets the event as it came in, whatever
        // processing does to ev.
        CEvent again = ev;
        QVERIFY(m_Synchronizer->process(ev));
        // The state after one application is the yardstick for the second.
        const CDBFile once = SynchronizerTestUtil::fileByGlobalID(fileGlobalID);
        const CDBVersion onceVersion = SynchronizerTestUtil::versionByGlobalID("TWICE-VERSION");
        const int entries = CDBFixture::count(QStringLiteral("tbl_log"));
        const int rows = CDBFixture::count(QStringLiteral("tbl_version"));

        QVERIFY(m_Synchronizer->process(again));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        const CDBVersion twice = SynchronizerTestUtil::versionByGlobalID("TWICE-VERSION");
        // On the second run of the "new version" row, the parent is version 2 while version 3, the
        // event's own, is current. Judged by the parent alone, that would look like the "older"
        // conflict, so the handler must recognise the version as already there.
        QVERIFY(!twice.testFlag(CDBVersionFlag::Conflicted));
        QCOMPARE(twice.getVersionNo(), onceVersion.getVersionNo());
        QCOMPARE(SynchronizerTestUtil::fileByGlobalID(fileGlobalID).getVersionNo(), once.getVersionNo());
        QVERIFY(!SynchronizerTestUtil::fileByGlobalID(fileGlobalID).testFlag(CDBFileFlag::VersionConflict));
        QCOMPARE(SynchronizerTestUtil::fileByGlobalID(fileGlobalID).getCurrentVersionID(), twice.getID());
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), entries);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_version")), rows);
        QCOMPARE(SynchronizerTestUtil::logEntries(CDBLogType::LT_VersionConflict), 0);
    }

    // Killed after the handler's commit, before the row was removed: the
    // next run applies the event once more, and the end state is that of
    // one application.
    void killedBeforeTheRowWasRemoved()
    {
        // Drops what init built, with the fixture last because the others rest on it. The test
        // needs the folder that the probe process leaves behind instead.
        m_Synchronizer.reset();
        m_Task.reset();
        m_Tree.reset();
        m_Space.clear();
        m_Fixture.reset();
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        const QString folder = QDir(temp.path()).filePath(QStringLiteral("kept"));
        QMap<QByteArray, QByteArray> facts;
        QString error;
        // Runs the probe in a process of its own, kills it once it is blocked, and collects the
        // IDs it reported as text in facts.
        QVERIFY2(killProbeWhenBlocked(QStringLiteral("versioneventprobe"), {folder}, temp.path(), facts, &error),
            qPrintable(error));
        const quint32 spaceID = facts.value("SPACE").toUInt();
        const quint32 fileID = facts.value("FILE").toUInt();
        const unsigned int eventID = facts.value("EVENT").toUInt();
        // A fact that wasn't reported is an empty array, which toUInt turns into 0, so this
        // catches a probe that stopped short.
        QVERIFY(spaceID != 0 && fileID != 0 && eventID != 0);

        CScopedTaskManager tasks(true);
        // The state is remembered because the network state is a single shared object; it is put
        // back after the task has run.
        const CNetworkState::ESyncState previous = CNetworkState::instance()->getSyncState();
        CNetworkState::instance()->setSyncState(CNetworkState::SS_On);
        m_Fixture.reset(new CSpaceFixture(folder));
        QVERIFY(m_Fixture->isValid());
        // Makes sure the probe's database was picked up, since the checks below would mean nothing
        // on a new one.
        QVERIFY(m_Fixture->isReopened());
        // The trigger was left in the database by the probe. It must go before the task runs, so
        // that the event row can be removed this time.
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("DROP TRIGGER versionEventProbeBlock")).execute());
        // The handler's work was committed; the row is still there.
        QVERIFY(SynchronizerTestUtil::versionByGlobalID("BOBS-VERSION").isValid(true));
        // Confirms the starting point: the version is committed, yet its event is still queued and
        // will be applied again.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventin"), QStringLiteral("ID = %1").arg(eventID)), 1);

        m_Space = KM_GET_SPACE(m_Fixture->manager(), spaceID, CSpace::LK_None);
        QVERIFY(m_Space);
        m_Space->setEnabled(true);
        {
            // The calls have to come in this order, and the reference is held while the task
            // performs. The enclosing block ends the task before its results are checked.
            CSynchronizerTask task(spaceID);
            task.prepareTask();
            const QSharedPointer<CTaskReference> reference = task.enterPerform();
            task.performTask();
            task.exitPerform();
        }
        CNetworkState::instance()->setSyncState(previous);

        // The row is gone, so the second run carried the event through to its end.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventin"), QStringLiteral("ID = %1").arg(eventID)), 0);
        const CDBVersion version = SynchronizerTestUtil::versionByGlobalID("BOBS-VERSION");
        // The first version and bob's: no second row of his.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_version"), QStringLiteral("FileID = %1").arg(fileID)), 2);
        QCOMPARE(SynchronizerTestUtil::file(fileID).getCurrentVersionID(), version.getID());
        // The file began with version 1, so bob's is 2; a second count would have made it 3.
        QCOMPARE(version.getVersionNo(), 2u);
        QVERIFY(!version.testFlag(CDBVersionFlag::Conflicted));
        QVERIFY(!SynchronizerTestUtil::file(fileID).testFlag(CDBFileFlag::VersionConflict));
        QCOMPARE(SynchronizerTestUtil::logEntries(CDBLogType::LT_VersionAdded), 1);
        QCOMPARE(SynchronizerTestUtil::logEntries(CDBLogType::LT_VersionConflict), 0);
        // The database has to be closed before temp goes out of scope and removes the folder,
        // which happens before cleanup runs.
        m_Space.clear();
        m_Fixture.reset();
    }

    // ---- Imports -------------------------------------------------------------

    CEvent importEvent(const QString &source, CEventType::EventOrigin origin = CEventType::EO_Api)
    {
        // Although it stands among the slots, QtTest doesn't run it as a test, because it takes
        // parameters and returns a value. The caller adds the destination: a path and name, an
        // inbox or a known file.
        CEvent ev(CEventType::ET_ImportFileVersion);
        ev.m_Header.initHeader(spaceID());
        ev.m_Header.setEventOrigin(origin);
        ev.m_ImportFileVersionEvent.setImportPathAndName(source);
        return ev;
    }

    void importToAPath_data()
    {
        QTest::addColumn<bool>("deleteSource");
        QTest::newRow("source kept") << false;
        QTest::newRow("source deleted") << true;
    }

    void importToAPath()
    {
        QFETCH(bool, deleteSource);
        // The source lies outside the space, so the file found in /imports/ can only have come
        // through the import.
        const QString source = outside(QStringLiteral("report.txt"));
        QVERIFY(versionEventsWrite(source, "imported bytes"));
        CEvent ev = importEvent(source);
        ev.m_ImportFileVersionEvent.setPath(QStringLiteral("/imports/"));
        ev.m_ImportFileVersionEvent.setName(QStringLiteral("report.txt"));
        ev.m_ImportFileVersionEvent.setImportFileDeleteSource(deleteSource);
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_file"), QStringLiteral("Path = '/imports/' AND Name = 'report.txt'")),
            1);
        // "imported bytes" is 14 bytes long, so the size shows that the version describes the
        // source's content.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_version"),
                     QStringLiteral("FileID = (SELECT ID FROM tbl_file WHERE Name = 'report.txt') AND Size = 14")),
            1);
        // The source disappears only when the event asks for it.
        QCOMPARE(QFile::exists(source), !deleteSource);
        QVERIFY(m_Synchronizer->m_ScheduleOfflineAvailableTask);
    }

    void importIntoAnInbox()
    {
        m_Tree->folder(QStringLiteral("/drop"));
        // The inbox is tied to /drop/, so an import naming the inbox should end up in that folder.
        const quint32 inbox = m_Fixture->db().addInbox(spaceID(), m_Me.deviceIDs.value(0), QStringLiteral("/drop/"));
        QVERIFY(inbox != 0);
        const QString source = outside(QStringLiteral("upload.bin"));
        QVERIFY(versionEventsWrite(source, "uploaded"));
        CEvent ev = importEvent(source);
        // The event refers to the inbox by global ID, while addInbox returned the row's ID.
        CDBQuery globalID = CDBQuery::mkQuery(QStringLiteral("SELECT GlobalID FROM tbl_inbox WHERE ID = %1").arg(inbox));
        QVERIFY(globalID.execute() && globalID.next());
        ev.m_ImportFileVersionEvent.setInboxGlobalID(globalID.value(0).toByteArray());
        ev.m_ImportFileVersionEvent.setName(QStringLiteral("upload.bin"));
        // A path that contradicts the inbox on purpose: the file must land in /drop/, and nothing
        // may appear under /elsewhere/.
        ev.m_ImportFileVersionEvent.setPath(QStringLiteral("/elsewhere/"));
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_file"), QStringLiteral("Path = '/drop/' AND Name = 'upload.bin'")),
            1);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_file"), QStringLiteral("Path = '/elsewhere/'")), 0);
    }

    void importAsANewVersion()
    {
        const quint32 fileID = twoVersions(QStringLiteral("/known.txt"));
        const QString source = outside(QStringLiteral("whatever-name.txt"));
        QVERIFY(versionEventsWrite(source, "third version"));
        CEvent ev = importEvent(source);
        // Naming the file by its global ID is enough; path and name are left unset.
        ev.m_ImportFileVersionEvent.setFileGlobalID(SynchronizerTestUtil::file(fileID).getGlobalID());
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_version"), QStringLiteral("FileID = %1").arg(fileID)), 3);
        // The source's own name plays no part: the content becomes version 3 of known.txt and no
        // second file appears.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_file"), QStringLiteral("Name = 'whatever-name.txt'")), 0);
    }

    // The source went before the import ran, or the import is refused
    // before anything is read: nothing changes.
    void importSkipped_data()
    {
        QTest::addColumn<QString>("why");
        QTest::newRow("source gone") << "gone";
        QTest::newRow("from the log") << "log";
        QTest::newRow("inbox name climbing") << "name";
    }

    void importSkipped()
    {
        QFETCH(QString, why);
        const QString source = outside(QStringLiteral("private.txt"));
        // In the "gone" row the source is never written, as if it had been removed between the
        // request and the import.
        if (why != QLatin1String("gone"))
            QVERIFY(versionEventsWrite(source, "private"));
        CEvent ev = importEvent(source, why == QLatin1String("log") ? CEventType::EO_Log : CEventType::EO_Api);
        ev.m_ImportFileVersionEvent.setPath(QStringLiteral("/"));
        ev.m_ImportFileVersionEvent.setName(why == QLatin1String("name") ? QStringLiteral("../x")
                                                                          : QStringLiteral("private.txt"));
        // Set in all rows to make the check stricter: a skipped import must leave the source alone
        // even when deletion was asked for.
        ev.m_ImportFileVersionEvent.setImportFileDeleteSource(true);
        if (why == QLatin1String("name"))
            ev.m_ImportFileVersionEvent.setInboxGlobalID("inbox-1");
        const int files = CDBFixture::count(QStringLiteral("tbl_file"));
        // The handler's own test, whatever called it.
        m_Synchronizer->m_Event = ev;
        // The handler takes no argument and works on m_Event. A skipped import returns true, since
        // there is nothing left to do for it, whereas an export waiting for its content returns
        // false.
        QVERIFY(m_Synchronizer->processImportFileVersion());
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Skip);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_file")), files);
        // The "gone" row has no source to compare.
        if (why != QLatin1String("gone"))
            QCOMPARE(versionEventsRead(source), QByteArray("private"));
    }

    // ---- Exports -------------------------------------------------------------

    CEvent exportEvent(const QByteArray &versionGlobalID, const QString &target,
        CEventType::EventOrigin origin = CEventType::EO_Api)
    {
        // Mirrors importEvent: not run as a test either, and of API origin unless the caller says
        // otherwise.
        CEvent ev(CEventType::ET_ExportFileVersion);
        ev.m_Header.initHeader(spaceID());
        ev.m_Header.setEventOrigin(origin);
        ev.m_ExportFileVersionEvent.setVersionGlobalID(versionGlobalID);
        ev.m_ExportFileVersionEvent.setExportPathAndName(target);
        return ev;
    }

    void exportWithoutLocalContentWaits()
    {
        twoVersions(QStringLiteral("/remote.txt"));
        const CDBVersion version = SynchronizerTestUtil::version(m_Tree->versionID(QStringLiteral("/remote.txt")));
        const QString target = outside(QStringLiteral("remote.txt"));
        CEvent ev = exportEvent(version.getGlobalID(), target);
        // False together with this status means not done yet rather than failed: the content has
        // been asked for, and the export can only go on once it is here.
        QVERIFY(!m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::WaitForDownload);
        const QList<CRecordingTransferManager::DownloadRequest> downloads = CRecordingTransferManager::installed()->getDownloadRequests();
        QCOMPARE(downloads.size(), 1);
        QCOMPARE(downloads.first().resourceID, version.getResourceID());
        // An export is something the user asked for, so the request is marked that way and
        // scheduled at once, unlike the one made for a new version in an offline-available space.
        QVERIFY(downloads.first().flags.testFlag(CDBTransferLoadFlag::UserRequested));
        QVERIFY(downloads.first().scheduleNow);
        QVERIFY(!QFile::exists(target));
        // The export is logged only when the file has been written.
        QCOMPARE(SynchronizerTestUtil::logEntries(CDBLogType::LT_VersionExported), 0);
    }

    void exportWritesTheFile()
    {
        m_Tree->file(QStringLiteral("/here.txt"), "exported bytes");
        bool ok = false;
        CDBFile file = SynchronizerTestUtil::file(m_Tree->fileID(QStringLiteral("/here.txt")));
        CDBVersion version = CDBVersion::getEntryByID(m_Tree->versionID(QStringLiteral("/here.txt")), &ok);
        // Brings the content into the version cache, from which the export can take it once the
        // file itself is gone.
        QVERIFY(m_Synchronizer->importBlob(
            file, version, m_Space->getSpaceRoot().append(CPath(QStringLiteral("/here.txt")))));
        // The event names the version only by its global ID, so what the import changed in this
        // object must be in the database for the handler to see it.
        QVERIFY(version.commitDB(CDBVersion::CommitAuto));
        // With the file removed from the space, the exported bytes must come from the cache.
        QVERIFY(QFile::remove(m_Tree->diskPath(QStringLiteral("/here.txt")).absolutePathAndName(false, false)));
        const QString target = outside(QStringLiteral("copy.txt"));
        CEvent ev = exportEvent(version.getGlobalID(), target);
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        QCOMPARE(versionEventsRead(target), QByteArray("exported bytes"));
        // The same mask as for received versions, but now the entry must be local and belong to
        // this device.
        QCOMPARE(SynchronizerTestUtil::logEntries(CDBLogType::LT_VersionExported,
                     QStringLiteral("(Flags & ~28) = %1 AND DeviceID = %2")
                         .arg(int(CDBLogFlags::LF_Local))
                         .arg(m_Me.deviceIDs.value(0))),
            1);
    }

    // An export read from the log writes nothing, whatever calls it.
    void exportFromTheLogIsRefused()
    {
        twoVersions(QStringLiteral("/secret.txt"));
        const CDBVersion version = SynchronizerTestUtil::version(m_Tree->versionID(QStringLiteral("/secret.txt")));
        const QString target = outside(QStringLiteral("overwritten.txt"));
        // The target exists already, so an export that went ahead would show as changed content.
        QVERIFY(versionEventsWrite(target, "the user's own file"));
        // Set directly, so the handler's own check of the origin is tested and not one made
        // earlier in process.
        m_Synchronizer->m_Event = exportEvent(version.getGlobalID(), target, CEventType::EO_Log);
        QVERIFY(m_Synchronizer->processExportFileVersion());
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Skip);
        QCOMPARE(versionEventsRead(target), QByteArray("the user's own file"));
        // The content isn't here, so an accepted export would have asked for a download; the
        // refusal comes before that step.
        QVERIFY(CRecordingTransferManager::installed()->getDownloadRequests().isEmpty());
    }
};

// Supplies the program's entry point. The moc output is included after it because the Q_OBJECT
// class is defined in this source file and not in a header.
KM_TEST_MAIN(TestVersionEvents)
#include "tst_versionevents.moc"

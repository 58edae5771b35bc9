/*
 * Drives the synchronizer through events that delete a file version or make a version current,
 * then checks the result in the database, the log, the outgoing events and the recorded transfers.
 * The tests build a file tree in a test Space, form an event with a helper, pass it to process()
 * and read the rows back by ID. Whether the event comes from the GUI or from the log decides much
 * of the outcome: a GUI event is logged and sent on, while the same event read from the log
 * completes the work without being sent again. The fixture with its Space, tree, synchronizer and
 * transfer recorder is set up before a test function runs and torn down after it, so tests share
 * no rows.
 */
#include <QtTest>

#include <memory>

#include "core/Space.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBLogFlags.h"
#include "db/DBLogType.h"
#include "db/DBQuery.h"
#include "db/DBVersion.h"
#include "events/Event.h"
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
#include "transfer/TransferManager.h"
#include "support/TestMain.h"

namespace {

// 2030-04-02 10:00 UTC.
const qint64 s_VersionDeletionNow = 1901354400000;

} // namespace

// The tests check two results of process(): its return value and m_Status. True goes with Success
// or Skip, false with Error or Delay, so the return value alone does not tell an applied event
// from a skipped one. The helpers stand outside the private slots because Qt Test runs private
// slots as tests. The fixture members used here, such as m_Tree, m_Transfers and m_Peer, come from
// the base class.
class TestVersionDeletion : public QObject, public CSynchronizerTestBase
{
    Q_OBJECT

    CEvent deletion(quint32 versionID, const QByteArray &sender, CEventType::EventOrigin origin)
    {
        // The sender is also entered as the deleter, so the two cannot differ in these tests. The
        // deletion time of 09:29 lies 31 minutes before the fixed time that init() sets.
        CEvent ev = handlerEvent(CEventType::ET_DeleteFileVersion, sender, origin);
        ev.m_DeleteFileVersionEvent.setVersionGlobalID(SynchronizerTestUtil::version(versionID).getGlobalID());
        ev.m_DeleteFileVersionEvent.setVersionDeleterID(sender);
        ev.m_DeleteFileVersionEvent.setVersionDeleteTime(QDateTime(QDate(2030, 4, 2), QTime(9, 29), Qt::UTC));
        return ev;
    }

    // Builds the event as a GUI action of the local member; a caller that wants one read from the
    // log changes the origin in the header afterwards. The versions are passed as row IDs and
    // translated to global IDs, because the event names versions by global ID. An empty list
    // stands for an event that resolves no conflict.
    CEvent setCurrent(quint32 versionID, const QList<quint32> &conflicted)
    {
        CEvent ev = handlerEvent(CEventType::ET_SetCurrentFileVersion, me(), CEventType::EO_Gui);
        ev.m_SetCurrentFileVersionEvent.setVersionGlobalID(SynchronizerTestUtil::version(versionID).getGlobalID());
        QList<QByteArray> ids;
        for (quint32 id : conflicted)
            ids << SynchronizerTestUtil::version(id).getGlobalID();
        ev.m_SetCurrentFileVersionEvent.setConflictedVersionGlobalIDs(ids);
        return ev;
    }

    // Creates the file without content on disk, so deleting or switching a version does not depend
    // on the state of a local file. purgeRefusedDelays() needs the file in the folder and
    // therefore calls the tree builder itself.
    quint32 file(const QString &path, int versions)
    {
        CSpaceTreeBuilder::Options o;
        o.versions = versions;
        o.inFS = false;
        return m_Tree->file(path, "content", o);
    }

    // A member of the Space other than the local user, with one device.
    QByteArray addPeer()
    {
        // The member is kept in m_Peer so that a test can compare row IDs of user, device and
        // address later. The returned value is the global ID of the device, in the byte array form
        // that events use for their sender.
        CSpaceFixture::MemberOptions options;
        options.userName = QStringLiteral("bob");
        options.rights = 0x7FF;
        options.devices << CSpaceFixture::DeviceOptions();
        const CSpaceFixture::Member member = m_Fixture->addMember(spaceID(), options);
        m_Peer = member;
        return member.deviceGlobalIDs.value(0).toLatin1();
    }

private slots:
    // Qt Test calls this before every test function and again before each data row, so the rows of
    // a _data function do not see each other's changes. RecordTransfers makes the transfer
    // requests available through m_Transfers.
    void init()
    {
        setUpSynchronizer(s_VersionDeletionNow, QStringLiteral("Versions"), RecordTransfers);
    }

    void cleanup()
    {
        tearDownSynchronizer();
    }

    // ---- Current version ---------------------------------------------------

    // Naming the version that already is current, with nothing to
    // resolve: no row and no entry change, but the download check runs.
    void currentVersionAgain()
    {
        // load() returns a copy of the flags, so the changed value has to be stored back. This
        // must happen before process(), because the download expected below depends on the Space
        // being available offline.
        CSpaceTestAccess::data(*m_Space).m_Flags
            = CSpaceTestAccess::data(*m_Space).m_Flags.load().setFlag(CSpace::SF_OfflineAvailable, true);
        const quint32 fileID = file(QStringLiteral("/a.txt"), 2);
        const quint32 current = m_Tree->versionID(QStringLiteral("/a.txt"));
        // The count is taken after the tree is built, so entries that the setup may have written
        // do not disturb the comparison after process().
        const int entries = CDBFixture::count(QStringLiteral("tbl_log"));
        // Read back from the log: a GUI event would wait in its queue for
        // the download instead.
        CEvent ev = setCurrent(current, {});
        ev.m_Header.setEventOrigin(CEventType::EO_Log);
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), entries);
        QCOMPARE(SynchronizerTestUtil::file(fileID).getCurrentVersionID(), current);
        QCOMPARE(MemberEventTestUtil::eventsOut(spaceID()).size(), 0);
        // The offline Space needs the current content, which is not on disk.
        const QList<CRecordingTransferManager::DownloadRequest> downloads = m_Transfers->getDownloadRequests();
        QCOMPARE(downloads.size(), 1);
        QCOMPARE(downloads.first().resourceID, SynchronizerTestUtil::version(current).getResourceID());
        QVERIFY(m_Synchronizer->m_ScheduleDownloader);
        QVERIFY(m_Synchronizer->m_ScheduleOfflineAvailableTask);
    }

    // Which conflicts an event resolves and how it is logged.
    void currentVersionResolves_data()
    {
        // Version numbers start at 1 here, while the list of row IDs starts at 0; the test
        // subtracts one when it looks up a row.
        QTest::addColumn<QList<int>>("named");      // version numbers the event lists
        QTest::addColumn<QList<int>>("stillConflicted");
        QTest::addColumn<bool>("fileConflict");
        QTest::addColumn<int>("type");
        // Versions 2, 3 and 4 are in conflict; the event makes 3 current.
        QTest::newRow("part of the conflict") << (QList<int>() << 2 << 3) << (QList<int>() << 4) << true
                                              << int(CDBLogType::LT_VersionConflictResolved);
        // With 2, 3 and 4 all named no conflicted version is left, and only then does the file
        // lose its own conflict flag. In the row above version 4 stays in conflict, so the file
        // does too.
        QTest::newRow("the whole conflict") << (QList<int>() << 2 << 3 << 4) << QList<int>() << false
                                            << int(CDBLogType::LT_VersionConflictResolved);
        // Version 1 is named but is not in conflict, so nothing is resolved. The event still
        // changes the current version and is logged as a plain change, just as if the list were
        // empty.
        QTest::newRow("nothing matches") << (QList<int>() << 1) << (QList<int>() << 2 << 3 << 4) << true
                                         << int(CDBLogType::LT_FileCurrentVersionChanged);
        QTest::newRow("no list") << QList<int>() << (QList<int>() << 2 << 3 << 4) << true
                                 << int(CDBLogType::LT_FileCurrentVersionChanged);
    }

    void currentVersionResolves()
    {
        QFETCH(QList<int>, named);
        QFETCH(QList<int>, stillConflicted);
        QFETCH(bool, fileConflict);
        QFETCH(int, type);
        // With four versions the newest, at index 3, is current at the start. The event picks
        // index 2, which is version 3, so the current version really changes in every row.
        const quint32 fileID = file(QStringLiteral("/b.txt"), 4);
        const QList<quint32> versions = m_Tree->versionIDs(QStringLiteral("/b.txt"));
        for (int number : {2, 3, 4})
            QVERIFY(SynchronizerTestUtil::setColumn(QStringLiteral("tbl_version"),
                versions.at(number - 1), QStringLiteral("Flags"), int(CDBVersionFlag::Conflicted)));
        // setColumn() is given the whole value of the column, so Visible has to be set along with
        // the conflict flag or the file would lose it.
        QVERIFY(SynchronizerTestUtil::setColumn(QStringLiteral("tbl_file"), fileID, QStringLiteral("Flags"),
            int(CDBFileFlag::Visible | CDBFileFlag::VersionConflict)));
        QList<quint32> namedIDs;
        for (int number : named)
            namedIDs << versions.at(number - 1);
        CEvent ev = setCurrent(versions.at(2), namedIDs);
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);

        const CDBFile after = SynchronizerTestUtil::file(fileID);
        QCOMPARE(after.getCurrentVersionID(), versions.at(2));
        QCOMPARE(after.testFlag(CDBFileFlag::VersionConflict), fileConflict);
        // Version 1 is checked as well: it was never in conflict and must not become so. For the
        // row that names 2 and 3, the flags expected for versions 1 to 4 are false, false, false,
        // true.
        for (int number = 1; number <= 4; ++number)
            QCOMPARE(SynchronizerTestUtil::version(versions.at(number - 1)).testFlag(CDBVersionFlag::Conflicted),
                stillConflicted.contains(number));

        QCOMPARE(SynchronizerTestUtil::logEntries(CDBLogType::LogType(type)), 1);
        // process() writes the ID of the new log entry into the event it was given, which is why
        // the event is passed as a variable and read afterwards. Zero would mean that no entry was
        // assigned.
        const quint32 logID = ev.m_Header.getLogID();
        QVERIFY(logID != 0);
        // The mask ~28 leaves out the bits 4, 8 and 16, so they may be set or not. The remaining
        // flags must be zero, which also means that the entry for a GUI event is not yet marked
        // LF_Synchronized.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log"), QStringLiteral("ID = %1 AND Type = %2 AND (Flags & ~28) = 0")
                                                                  .arg(logID)
                                                                  .arg(type)),
            1);
        QCOMPARE(MemberEventTestUtil::logMeta(logID, CDBLogMetaType::LMT_VersionID), qint64(versions.at(2)));
        const int resolvedMetas = CDBFixture::count(QStringLiteral("tbl_logmeta"),
            QStringLiteral("LogID = %1 AND Type = %2").arg(logID).arg(int(CDBLogMetaType::LMT_ConflictedVersionID)));
        // A resolved conflict is logged with one metadata row for each version named, the new
        // current one included: naming 2 and 3 gives two rows, naming 2, 3 and 4 gives three. A
        // plain change has none of these rows and records the previous current version instead,
        // here version 4.
        if (type == int(CDBLogType::LT_VersionConflictResolved)) {
            QCOMPARE(resolvedMetas, named.size());
        } else {
            QCOMPARE(resolvedMetas, 0);
            QCOMPARE(MemberEventTestUtil::logMeta(logID, CDBLogMetaType::LMT_CurrentVersionID), qint64(versions.at(3)));
        }
        // The GUI event is sent on, naming its entry.
        const QList<CEvent> out = MemberEventTestUtil::eventsOut(spaceID());
        QCOMPARE(out.size(), 1);
        QCOMPARE(out.first().m_Header.getLogID(), logID);
    }

    // ---- Deletion ----------------------------------------------------------

    void unknownVersionIsSkipped_data()
    {
        QTest::addColumn<int>("type");
        QTest::newRow("deletion") << int(CEventType::ET_DeleteFileVersion);
        QTest::newRow("current version") << int(CEventType::ET_SetCurrentFileVersion);
    }

    void unknownVersionIsSkipped()
    {
        QFETCH(int, type);
        CEvent ev = handlerEvent(CEventType::EventType(type), me(), CEventType::EO_Log);
        // The global ID matches no row in the database. For both event types this has to end as
        // Skip with a true return value, so an event about a version that is not known here does
        // not count as a failure.
        ev.setValue(CEventAttributeBase::AK_VersionGlobalID, QByteArray("NO-SUCH-VERSION"));
        if (type == int(CEventType::ET_DeleteFileVersion)) {
            // The deletion is given its deleter and time as well, so that the unknown version is
            // the one thing that sets it apart from a complete event.
            ev.m_DeleteFileVersionEvent.setVersionDeleteTime(QDateTime(QDate(2030, 4, 2), QTime(9, 0), Qt::UTC));
            ev.m_DeleteFileVersionEvent.setVersionDeleterID(me());
        }
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Skip);
    }

    void dataRetentionKeepsUntrashedVersions()
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Retained");
        // The retention settings are columns of the Space, so this test adds a Space of its own
        // instead of using the one from init(). It therefore also needs its own tree builder and
        // synchronizer, both bound to that Space.
        options.columns.insert("DataRetentionType", 1u);
        options.columns.insert("DataRetentionPeriod", 12u);
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);
        space->setEnabled(true);
        CSpaceTreeBuilder tree(m_Fixture->db(), space->getSpaceID());
        CSpaceTreeBuilder::Options o;
        o.versions = 2;
        o.inFS = false;
        tree.file(QStringLiteral("/kept.txt"), "kept", o);
        const quint32 versionID = tree.versionIDs(QStringLiteral("/kept.txt")).first();
        CSynchronizer synchronizer(space.data(), m_Task.get());
        CEvent ev = deletion(versionID, space->getLocalDeviceGlobalID().toLatin1(), CEventType::EO_Gui);
        // The capture has to exist before process() runs, since the refusal is recognised by the
        // text of the failed condition. The file is not in the trash and retention is on, so both
        // halves of the condition are false.
        CLogCapture log;
        QVERIFY(!synchronizer.process(ev));
        QCOMPARE(synchronizer.m_Status, CFSDBOperations::Error);
        QVERIFY(log.assertConditions().contains(QStringLiteral("!m_Space->isDataRetentionEnabled() || targetFile.isTrashed()")));
        // The refusal must come before the version is marked; otherwise a retained version would
        // be left with a deletion in progress.
        QVERIFY(!SynchronizerTestUtil::version(versionID).testFlag(CDBVersionFlag::DeleteInProgress));
    }

    // A deletion made here, then read back from the log.
    void ownDeletionInTwoStages_data()
    {
        QTest::addColumn<bool>("blobShared");
        QTest::newRow("own blob") << false;
        QTest::newRow("blob shared with a live version") << true;
    }

    void ownDeletionInTwoStages()
    {
        QFETCH(bool, blobShared);
        const quint32 fileID = file(QStringLiteral("/c.txt"), 3);
        const QList<quint32> versions = m_Tree->versionIDs(QStringLiteral("/c.txt"));
        const CDBFile fileRow = SynchronizerTestUtil::file(fileID);
        // Gives version 1 the resource ID of version 2, so both rows refer to one blob. The ID is
        // read into resource only after this step, so it names the shared blob in that case.
        if (blobShared)
            QVERIFY(SynchronizerTestUtil::setColumn(QStringLiteral("tbl_version"), versions.at(0),
                QStringLiteral("ResourceID"),
                SynchronizerTestUtil::version(versions.at(1)).getResourceID()));
        const QByteArray resource = SynchronizerTestUtil::version(versions.at(0)).getResourceID();
        // The lock is set on the very version that is about to be deleted, so that its release can
        // be observed after the first stage.
        QVERIFY(m_Space->setFileLock(
            fileRow.getGlobalID(), SynchronizerTestUtil::version(versions.at(0)).getGlobalID()));

        // Stage 1: the user's deletion.
        CEvent ev = deletion(versions.at(0), me(), CEventType::EO_Gui);
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        // After the first stage the version is only marked as being deleted; Deleted follows when
        // the event comes back from the log. The event names the deleter by global ID, while the
        // row holds the row ID of the device.
        CDBVersion going = SynchronizerTestUtil::version(versions.at(0));
        QVERIFY(going.testFlag(CDBVersionFlag::DeleteInProgress));
        QVERIFY(!going.testFlag(CDBVersionFlag::Deleted));
        QCOMPARE(going.getDeleterID(), m_Me.deviceIDs.value(0));
        QCOMPARE(SynchronizerTestUtil::logEntries(CDBLogType::LT_VersionDeleted), 1);
        const QList<CEvent> out = MemberEventTestUtil::eventsOut(spaceID());
        QCOMPARE(out.size(), 1);
        QCOMPARE(out.first().getEventType(), CEventType::ET_DeleteFileVersion);
        QVERIFY(out.first().m_Header.getLogID() != 0);
        // The event handed in and the event sent on must carry the same log ID, because the second
        // stage has to find the existing entry instead of writing another.
        QCOMPARE(ev.m_Header.getLogID(), out.first().m_Header.getLogID());
        // With a blob of its own, the resource appears once in each of the recorder's two lists.
        // With a shared blob both lists stay empty, since version 2 still needs the content.
        QCOMPARE(m_Transfers->uploads, blobShared ? QList<QByteArray>() : QList<QByteArray>() << resource);
        QCOMPARE(m_Transfers->downloads, m_Transfers->uploads);
        // A released lock may show up in two ways, as no lock at all or as one marked deleted, and
        // both are accepted. The blob must still be there at this point: its deletion waits for
        // the second stage.
        const CSoftLock released = m_Space->getFileLock(fileRow.getGlobalID());
        QVERIFY(released.getType() == CSoftLock::Invalid || released.isDeleted());
        QCOMPARE(SynchronizerTestUtil::blobDeletes(resource), 0);


        // Stage 2: the same event read back from the log.
        CEvent back = out.first();
        back.m_Header.setEventOrigin(CEventType::EO_Log);
        QVERIFY(m_Synchronizer->process(back));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        QVERIFY(SynchronizerTestUtil::version(versions.at(0)).testFlag(CDBVersionFlag::Deleted));
        // Still one log entry and one outgoing event: the second stage completes the first and
        // adds neither, otherwise the deletion would be sent round again.
        QCOMPARE(SynchronizerTestUtil::logEntries(CDBLogType::LT_VersionDeleted), 1);
        QCOMPARE(MemberEventTestUtil::eventsOut(spaceID()).size(), 1);
        // The lock was released with the first stage, not again.
        const CSoftLock lock = m_Space->getFileLock(fileRow.getGlobalID());
        QCOMPARE(lock.getType(), released.getType());
        QCOMPARE(lock.isDeleted(), released.isDeleted());
        // The blob is deleted only when no other version refers to it, and a transfer out is
        // scheduled only in that case. With version 2 sharing it, the row is marked Deleted but
        // the blob stays.
        QCOMPARE(SynchronizerTestUtil::blobDeletes(resource), blobShared ? 0 : 1);
        QCOMPARE(m_Synchronizer->m_ScheduleTransferOut, !blobShared);
        // Two versions are left: the file stays.
        QVERIFY(SynchronizerTestUtil::file(fileID).isValid(true));
    }

    // Another member's deletion, read from the log.
    void peerDeletionFromTheLog()
    {
        // The peer is added first because the event names its device as sender and deleter, and
        // the handler has to turn that global ID into a row ID.
        const QByteArray peer = addPeer();
        const quint32 fileID = file(QStringLiteral("/d.txt"), 2);
        const QList<quint32> versions = m_Tree->versionIDs(QStringLiteral("/d.txt"));
        const QByteArray resource = SynchronizerTestUtil::version(versions.at(0)).getResourceID();
        CEvent ev = deletion(versions.at(0), peer, CEventType::EO_Log);
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        // A deletion by another member has no first stage on this device, so a single pass takes
        // the version straight to Deleted.
        const CDBVersion gone = SynchronizerTestUtil::version(versions.at(0));
        QVERIFY(gone.testFlag(CDBVersionFlag::Deleted));
        QCOMPARE(gone.getDeleterID(), m_Peer.deviceIDs.value(0));
        // The entry must be credited to the peer by user, device and address, not to the local
        // member. It is marked synchronized from the start, since the event came from the log.
        QCOMPARE(SynchronizerTestUtil::logEntries(CDBLogType::LT_VersionDeleted,
                     QStringLiteral("(Flags & ~28) = %1 AND UserID = %2 AND DeviceID = %3 AND AddressID = %4")
                         .arg(int(CDBLogFlags::LF_Synchronized))
                         .arg(m_Peer.userID)
                         .arg(m_Peer.deviceIDs.value(0))
                         .arg(m_Peer.addressID)),
            1);
        // Only the deleting device has the blob deleted; nothing is sent on.
        QCOMPARE(SynchronizerTestUtil::blobDeletes(resource), 0);
        QCOMPARE(MemberEventTestUtil::eventsOut(spaceID()).size(), 0);
        // The older of two versions was deleted, so the newer one stays current and the file
        // remains.
        QCOMPARE(SynchronizerTestUtil::file(fileID).getCurrentVersionID(), versions.at(1));
    }

    // The file's last version that is not deleted goes: so does the file
    // with its versions, comments and publications.
    void lastVersionTakesTheFile()
    {
        const quint32 fileID = file(QStringLiteral("/e.txt"), 2);
        const QList<quint32> versions = m_Tree->versionIDs(QStringLiteral("/e.txt"));
        // Marks version 1 as deleted directly in the table, without an event. Version 2 is then
        // the last one left, although two version rows still exist, so the handler has to go by
        // the flags and not by the number of rows.
        QVERIFY(SynchronizerTestUtil::setColumn(QStringLiteral("tbl_version"), versions.at(0), QStringLiteral("Flags"),
            int(CDBVersionFlag::Deleted)));
        const quint32 device = m_Me.deviceIDs.value(0);
        // The comment and the publication both refer to the version being deleted. They are
        // checked by file ID below, so rows left behind would be noticed. insertRow() returning
        // zero counts as failure here.
        QVERIFY(CDBFixture::insertRow(QStringLiteral("tbl_comment"),
                    {{"SpaceID", spaceID()}, {"FileID", fileID}, {"VersionID", versions.at(1)}, {"CreatorID", device},
                        {"CreateTime", 7000.0}, {"GlobalID", QByteArray("e-comment")},
                        {"Comment", QStringLiteral("fine")}})
            != 0);
        QVERIFY(CDBFixture::insertRow(QStringLiteral("tbl_publishedversion"),
                    {{"SpaceID", spaceID()}, {"FileID", fileID}, {"VersionID", versions.at(1)},
                        {"PublisherID", device}, {"PublishTime", 8000.0}, {"PublishName", QStringLiteral("e.txt")}})
            != 0);
        // The spies have to be connected before process(), since they record only signals sent
        // after their creation.
        QSignalSpy trash(m_Synchronizer.get(), &CFSDBOperations::trashContentChanged);
        QSignalSpy comments(m_Synchronizer.get(), &CFSDBOperations::fileCommentsDeleted);
        CEvent ev = deletion(versions.at(1), me(), CEventType::EO_Log);
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_file"), QStringLiteral("ID = %1").arg(fileID)), 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_version"), QStringLiteral("FileID = %1").arg(fileID)), 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_comment"), QStringLiteral("FileID = %1").arg(fileID)), 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_publishedversion"), QStringLiteral("FileID = %1").arg(fileID)),
            0);
        // The removal of the file is logged as one LT_FileDeleted entry, already synchronized
        // because the event came from the log.
        QCOMPARE(SynchronizerTestUtil::logEntries(CDBLogType::LT_FileDeleted,
                     QStringLiteral("(Flags & ~28) = %1").arg(int(CDBLogFlags::LF_Synchronized))),
            1);
        QCOMPARE(trash.size(), 1);
        QCOMPARE(comments.size(), 1);
    }

    // The version whose content is in the folder cannot leave it now: the
    // event waits, the row stays as it was.
    void purgeRefusedDelays()
    {
        // inFS is left at its default here, unlike in file(), since this test needs the content on
        // disk: the final check expects the file's version in the folder to be the current one.
        CSpaceTreeBuilder::Options o;
        o.versions = 2;
        const quint32 fileID = m_Tree->file(QStringLiteral("/f.txt"), "content", o);
        const quint32 current = m_Tree->versionID(QStringLiteral("/f.txt"));
        // The user changed the file; the change is not archived yet.
        QFile disk(m_Tree->diskPath(QStringLiteral("/f.txt")).absolutePathAndName(false, false));
        QVERIFY(disk.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QVERIFY(disk.write("changed meanwhile") > 0);
        // QFile can set a file time only while the file is open, so this comes before close().
        // Closing then writes out buffered data, so the new content is on disk when the
        // synchronizer looks at it.
        QVERIFY(disk.setFileTime(QDateTime(QDate(2031, 1, 1), QTime(0, 0), Qt::UTC), QFileDevice::FileModificationTime));
        disk.close();
        // The whole row is kept for comparison, not just its flags, so a deleter or deletion time
        // written before the refusal would be noticed too.
        const CDBVersion before = SynchronizerTestUtil::version(current);
        CEvent ev = deletion(current, me(), CEventType::EO_Log);
        QVERIFY(!m_Synchronizer->process(ev));
        // Delay differs from Error in that the event is to be tried again. Deleting the version
        // now would put the user's unarchived change at risk, so the file keeps its version in the
        // folder and the offline task is scheduled.
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Delay);
        QCOMPARE(SynchronizerTestUtil::version(current), before);
        QCOMPARE(SynchronizerTestUtil::file(fileID).getCurrentVersionIDInFS(), current);
        QVERIFY(m_Synchronizer->m_ScheduleOfflineAvailableTask);
    }
};

// The class uses Q_OBJECT inside a .cpp file, so the code that moc generates for it is included at
// the end, where the class is fully declared. Without that include the meta-object functions would
// be missing when linking.
KM_TEST_MAIN(TestVersionDeletion)
#include "tst_versiondeletion.moc"

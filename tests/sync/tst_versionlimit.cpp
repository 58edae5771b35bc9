/*
 * Tests how CSynchronizer cuts the stored versions of a file down to the server version count of
 * its Space, through one overload that takes a file and one that walks the whole Space. A test
 * builds version rows with the tree builder, sets the limit and, where needed, edits columns
 * directly in the database. Only then is the CDBFile loaded, so that it carries those edits into
 * the call. The outcome is read back from the version flags, the outgoing events, the log entries
 * and the recorded transfer cancellations, together with m_Status, which tells Skip, Success,
 * Delay and Error apart.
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
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/SpaceTree.h"
#include "support/SynchronizerTestUtil.h"
#include "support/TaskTestUtil.h"
#include "sync/Synchronizer.h"
#include "transfer/TransferManager.h"
#include "support/TestMain.h"

namespace {

// 2030-03-01 09:00 UTC.
const qint64 s_VersionLimitNow = 1898586000000;

// The IDs of the versions marked DeleteInProgress, ascending.
QList<quint32> versionLimitDeleting(quint32 fileID)
{
    // Reads the table directly, so the result shows what was stored and not what an entry object
    // holds in memory. A failed query gives an empty list, the same as a file without marked
    // versions. The ascending order lets callers compare the result with a slice of versionIDs().
    QList<quint32> ids;
    CDBQuery query = CDBQuery::mkQuery(
        QStringLiteral("SELECT ID FROM tbl_version WHERE FileID = %1 AND (Flags & 128) != 0 ORDER BY ID").arg(fileID));
    if (!query.execute())
        return ids;
    while (query.next())
        ids << query.value(0).toUInt();
    return ids;
}

// The user changes the file: other content, written now (not at the
// version's time).
bool versionLimitChangeOnDisk(const QString &path)
{
    // Truncate drops the archived content completely, so the file on disk no longer matches a
    // stored version.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray content("changed by the user, not archived yet");
    if (file.write(content) != content.size())
        return false;
    // setFileTime needs the file to be open still. 2031-01-01 lies ten months after the fixed test
    // clock of 2030-03-01, so the change also shows in the modification time.
    return file.setFileTime(QDateTime(QDate(2031, 1, 1), QTime(0, 0), Qt::UTC), QFileDevice::FileModificationTime);
}

} // namespace

// QObject has to stay the first base, because moc requires that under multiple inheritance. The
// second base supplies the shared members used below, such as m_Space, m_Tree, m_Synchronizer,
// m_Transfers, m_Fixture and m_Task.
class TestVersionLimit : public QObject, public CSynchronizerTestBase
{
    Q_OBJECT

    void setLimit(quint32 count) { CSpaceTestAccess::data(*m_Space).m_ServerVersionCount = count; }

    // Returns the ID of the new file row. With onDisk false the versions exist only in the
    // database, so no candidate has to leave the Space folder before it can be marked.
    quint32 sixVersions(const QString &path, bool onDisk = false)
    {
        CSpaceTreeBuilder::Options o;
        o.versions = 6;
        o.inFS = onDisk;
        return m_Tree->file(path, "content", o);
    }

private slots:
    // Qt Test runs this before every test function and again before every data row, so limits and
    // flags set by one row don't reach the next.
    void init()
    {
        setUpSynchronizer(s_VersionLimitNow, QStringLiteral("Limited"), RecordTransfers);
    }

    void cleanup()
    {
        tearDownSynchronizer();
    }

    // Rows in which no version may be marked, either because there is nothing to do (Skip) or
    // because the limit itself is refused (Error).
    void countsWithoutWork_data()
    {
        QTest::addColumn<quint32>("count");
        QTest::addColumn<bool>("wholeSpace");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("assertion");
        // The unsigned wrap of -1 gives 4294967295, the largest quint32, which stands for "no
        // limit" here.
        const quint32 none = quint32(-1);
        QTest::newRow("no limit, one file") << none << false << int(CFSDBOperations::Skip) << QString();
        QTest::newRow("no limit, whole Space") << none << true << int(CFSDBOperations::Skip) << QString();
        // A limit of 0 would leave a file without a version, so both overloads must stop at the
        // assertion. The text has to match the asserted condition character for character;
        // rewording that condition breaks these rows.
        QTest::newRow("limit 0, one file") << 0u << false << int(CFSDBOperations::Error)
                                           << QStringLiteral("(m_Space->getServerVersionCount() >= 1)");
        QTest::newRow("limit 0, whole Space") << 0u << true << int(CFSDBOperations::Error)
                                              << QStringLiteral("(m_Space->getServerVersionCount() >= 1)");
        // The boundary case: six versions under a limit of 6 leave an excess of 0. An off-by-one
        // in the comparison would mark version 1 here.
        QTest::newRow("limit at the file's number") << 6u << false << int(CFSDBOperations::Skip) << QString();
    }

    void countsWithoutWork()
    {
        QFETCH(quint32, count);
        QFETCH(bool, wholeSpace);
        QFETCH(int, status);
        QFETCH(QString, assertion);
        const quint32 fileID = sixVersions(QStringLiteral("/a.txt"));
        QVERIFY(fileID != 0);
        setLimit(count);
        bool ok = false;
        CDBFile file = CDBFile::getEntryByID(fileID, &ok);
        QVERIFY(ok);
        CLogCapture log;
        const bool result = wholeSpace ? m_Synchronizer->checkAndHandleDeleteVersionsByVersionLimit()
                                       : m_Synchronizer->checkAndHandleDeleteVersionsByVersionLimit(file);
        // Skip counts as success for the caller: the method returns true when there was nothing to
        // do and false for the refused limit.
        QCOMPARE(result, status == int(CFSDBOperations::Skip));
        QCOMPARE(int(m_Synchronizer->m_Status), status);
        QCOMPARE(log.assertConditions().contains(assertion), !assertion.isEmpty());
        QVERIFY(versionLimitDeleting(fileID).isEmpty());
        // Marking a version and sending its event belong together, so an untouched file must leave
        // the outgoing event table empty as well.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventout")), 0);
    }

    // A Space with data retention must not lose versions to the limit. The fixture's own Space has
    // no retention, so this test adds a second Space with its own tree and its own synchronizer,
    // and borrows only the fixture and m_Task.
    void dataRetentionRefuses()
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Retained");
        options.columns.insert("DataRetentionType", 1u);
        options.columns.insert("DataRetentionPeriod", 12u);
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);
        QVERIFY(space->isDataRetentionEnabled());
        // Six versions against a limit of 3 would normally mark three, so the empty result below
        // comes from the retention check and not from a lack of candidates.
        CSpaceTestAccess::data(*space).m_ServerVersionCount = 3;
        CSpaceTreeBuilder tree(m_Fixture->db(), space->getSpaceID());
        CSpaceTreeBuilder::Options o;
        o.versions = 6;
        o.inFS = false;
        const quint32 fileID = tree.file(QStringLiteral("/kept.txt"), "kept", o);
        bool ok = false;
        CDBFile file = CDBFile::getEntryByID(fileID, &ok);
        CSynchronizer synchronizer(space.data(), m_Task.get());
        CLogCapture log;
        QVERIFY(!synchronizer.checkAndHandleDeleteVersionsByVersionLimit(file));
        QVERIFY(!synchronizer.checkAndHandleDeleteVersionsByVersionLimit());
        QCOMPARE(synchronizer.m_Status, CFSDBOperations::Error);
        // One assertion for each overload: both the single-file call and the whole-Space call have
        // to check retention.
        QCOMPARE(log.assertConditions().count(QStringLiteral("!m_Space->isDataRetentionEnabled()")), 2);
        QVERIFY(versionLimitDeleting(fileID).isEmpty());
    }

    // Versions 1 to 6, 6 current, a limit of 3: the three oldest go, each
    // with its own event and entry.
    void oldestBeyondTheLimitAreMarked()
    {
        const quint32 fileID = sixVersions(QStringLiteral("/docs/a.txt"));
        QVERIFY(fileID != 0);
        // Index 0 is version 1, the oldest. The comparisons below rely on this list and the IDs in
        // the table both ascending.
        const QList<quint32> versions = m_Tree->versionIDs(QStringLiteral("/docs/a.txt"));
        setLimit(3);
        bool ok = false;
        CDBFile file = CDBFile::getEntryByID(fileID, &ok);
        // The spy has to exist before the call, since it records only signals emitted after it was
        // connected.
        QSignalSpy changedVersions(m_Synchronizer.get(), &CFSDBOperations::versionEntryChanged);
        QVERIFY(m_Synchronizer->checkAndHandleDeleteVersionsByVersionLimit(file));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        // Six versions minus a limit of 3 leaves an excess of 3, so mid(0, 3) picks versions 1, 2
        // and 3, while 4, 5 and 6 stay.
        QCOMPARE(versionLimitDeleting(fileID), versions.mid(0, 3));
        QVERIFY(m_Synchronizer->m_EventsSent);

        const CSpaceFixture::Member me = m_Fixture->localMember(m_Space->getSpaceID());
        const QDateTime now = QDateTime::fromMSecsSinceEpoch(s_VersionLimitNow, Qt::UTC);
        const QList<CEvent> out = MemberEventTestUtil::eventsOut(m_Space->getSpaceID());
        QCOMPARE(out.size(), 3);
        QByteArray group;
        for (int i = 0; i < 3; ++i) {
            // The version is read again in each round, because the deleter and the delete time are
            // written by the call. Event i is matched with version i, so the events must also go
            // out oldest first.
            CDBVersion version = SynchronizerTestUtil::version(versions.at(i));
            QCOMPARE(version.getDeleterID(), me.deviceIDs.value(0));
            // The delete time equals the fixed clock exactly. The event must carry the same moment
            // as the row, otherwise other devices would record a different time for the same
            // deletion.
            QCOMPARE(version.getDeleteTimeDouble(), double(s_VersionLimitNow));
            CEvent ev = out.at(i);
            QCOMPARE(ev.getEventType(), CEventType::ET_DeleteFileVersion);
            QCOMPARE(ev.m_DeleteFileVersionEvent.getVersionGlobalID(), version.getGlobalID());
            QCOMPARE(ev.m_DeleteFileVersionEvent.getVersionDeleterID(), me.deviceGlobalIDs.value(0).toLatin1());
            QCOMPARE(ev.m_DeleteFileVersionEvent.getVersionDeleteTime(), now);
            QCOMPARE(ev.getUserGlobalID(), me.deviceGlobalIDs.value(0).toLatin1());
            // All events of one call form one group.
            if (i == 0)
                group = ev.m_Header.getEventGroupGlobalID();
            QVERIFY(!group.isEmpty());
            QCOMPARE(ev.m_Header.getEventGroupGlobalID(), group);
            // The event names its own entry.
            const quint32 logID = ev.m_Header.getLogID();
            // The mask ~28 rejects every flag bit except 4, 8 and 16 (4 + 8 + 16 = 28), so an
            // entry with one of those bits still matches and one with another bit doesn't.
            QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log"),
                         QStringLiteral("ID = %1 AND Type = %2 AND (Flags & ~28) = 0 AND DeviceID = %3")
                             .arg(logID)
                             .arg(int(CDBLogType::LT_VersionDeleted))
                             .arg(me.deviceIDs.value(0))),
                1);
            QCOMPARE(MemberEventTestUtil::logMeta(logID, CDBLogMetaType::LMT_VersionID), qint64(versions.at(i)));
            QCOMPARE(MemberEventTestUtil::logMeta(logID, CDBLogMetaType::LMT_FileID), qint64(fileID));
        }
        // The loop proves that each event has a fitting entry; this total proves that there are no
        // further entries of that type.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log"),
                     QStringLiteral("Type = %1").arg(int(CDBLogType::LT_VersionDeleted))),
            3);
        // No other version uses their blobs: their transfers are cancelled.
        QList<QByteArray> resources;
        // Both transfer directions are cancelled for each blob, in the order in which the versions
        // were marked, since the list comparison depends on order.
        for (int i = 0; i < 3; ++i)
            resources << SynchronizerTestUtil::version(versions.at(i)).getResourceID();
        QCOMPARE(m_Transfers->uploads, resources);
        QCOMPARE(m_Transfers->downloads, resources);
        QCOMPARE(changedVersions.size(), 3);

        // A second call chooses nothing again.
        QVERIFY(m_Synchronizer->checkAndHandleDeleteVersionsByVersionLimit(file));
        // The three marked versions no longer count, so three live ones remain, which is within
        // the limit. The total stays at 3 events and no deletion is announced twice.
        QCOMPARE(MemberEventTestUtil::eventsOut(m_Space->getSpaceID()).size(), 3);
    }

    // Which versions are chosen: never one already going, never the
    // current one; a blob another live version still uses keeps its
    // transfers.
    void candidates_data()
    {
        QTest::addColumn<QList<int>>("deleted");  // version numbers (1-based)
        QTest::addColumn<QList<int>>("deleting");
        QTest::addColumn<int>("current");
        QTest::addColumn<int>("sharesBlobWith"); // 0: none; else version 1 shares with this one
        QTest::addColumn<QList<int>>("chosen");
        QTest::addColumn<int>("cancelled");
        QTest::newRow("plain") << QList<int>() << QList<int>() << 6 << 0 << (QList<int>() << 1 << 2 << 3) << 3;
        // Versions 1 and 2 drop out of the count, not just out of the choice: 3, 4, 5 and 6 are
        // live, the excess is 4 - 3 = 1, and only version 3 goes.
        QTest::newRow("deleted and deleting skipped")
            << (QList<int>() << 1) << (QList<int>() << 2) << 6 << 0 << (QList<int>() << 3) << 1;
        // The three oldest are 1, 2 and 3, but 2 is current and stays. Version 4 does not take its
        // place, so four versions remain, one more than the limit.
        QTest::newRow("a low current version stays")
            << QList<int>() << QList<int>() << 2 << 0 << (QList<int>() << 1 << 3) << 2;
        // Version 1 has the blob of version 5, which stays live. Version 1 is still marked, but
        // only the blobs of 2 and 3 have their transfers cancelled, hence 2 and not 3.
        QTest::newRow("a shared blob keeps its transfers")
            << QList<int>() << QList<int>() << 6 << 5 << (QList<int>() << 1 << 2 << 3) << 2;
    }

    void candidates()
    {
        QFETCH(QList<int>, deleted);
        QFETCH(QList<int>, deleting);
        QFETCH(int, current);
        QFETCH(int, sharesBlobWith);
        QFETCH(QList<int>, chosen);
        QFETCH(int, cancelled);
        const quint32 fileID = sixVersions(QStringLiteral("/b.txt"));
        const QList<quint32> versions = m_Tree->versionIDs(QStringLiteral("/b.txt"));
        for (int number : deleted)
            QVERIFY(SynchronizerTestUtil::setColumn(QStringLiteral("tbl_version"), versions.at(number - 1),
                QStringLiteral("Flags"), 1));
        for (int number : deleting)
            QVERIFY(SynchronizerTestUtil::setColumn(QStringLiteral("tbl_version"), versions.at(number - 1),
                QStringLiteral("Flags"), 128));
        // The current version is whatever this column names, not the highest number. It must be
        // written before the file is loaded below, or the entry would still carry the old value.
        QVERIFY(SynchronizerTestUtil::setColumn(QStringLiteral("tbl_file"), fileID, QStringLiteral("CurrentVersionID"),
            versions.at(current - 1)));
        if (sharesBlobWith)
            QVERIFY(SynchronizerTestUtil::setColumn(QStringLiteral("tbl_version"), versions.at(0),
                QStringLiteral("ResourceID"),
                SynchronizerTestUtil::version(versions.at(sharesBlobWith - 1)).getResourceID()));
        setLimit(3);
        bool ok = false;
        CDBFile file = CDBFile::getEntryByID(fileID, &ok);
        QVERIFY(m_Synchronizer->checkAndHandleDeleteVersionsByVersionLimit(file));
        QList<quint32> expected;
        for (int number : chosen)
            expected << versions.at(number - 1);
        // The helper returns every version with the bit 128, including those marked before the
        // call, so they belong in the expected list. In the second row this appends version 3 and
        // then 2, which is why the list is sorted afterwards.
        for (int number : deleting)
            expected << versions.at(number - 1);
        std::sort(expected.begin(), expected.end());
        QCOMPARE(versionLimitDeleting(fileID), expected);
        // A version that was already being deleted gets no second event, so only the newly chosen
        // ones are counted.
        QCOMPARE(MemberEventTestUtil::eventsOut(m_Space->getSpaceID()).size(), chosen.size());
        QCOMPARE(m_Transfers->uploads.size(), cancelled);
    }

    // A candidate whose content is the one in the Space folder leaves the
    // folder first; when it cannot, it stays as it was.
    void candidateInTheFolder_data()
    {
        QTest::addColumn<bool>("changedOnDisk");
        QTest::newRow("purged") << false;
        QTest::newRow("purge refused") << true;
    }

    void candidateInTheFolder()
    {
        QFETCH(bool, changedOnDisk);
        const quint32 fileID = sixVersions(QStringLiteral("/c.txt"), true);
        const QList<quint32> versions = m_Tree->versionIDs(QStringLiteral("/c.txt"));
        // The disk holds version 1 (as the database says), or a change of
        // the user's that is not archived yet.
        QVERIFY(SynchronizerTestUtil::setColumn(QStringLiteral("tbl_file"), fileID,
            QStringLiteral("CurrentVersionIDInFS"), versions.at(0)));
        const QString disk = m_Tree->diskPath(QStringLiteral("/c.txt")).absolutePathAndName(false, false);
        if (changedOnDisk)
            QVERIFY(versionLimitChangeOnDisk(disk));
        else
            QVERIFY(QFile::remove(disk));
        // With the limit at 3, versions 2 and 3 are candidates too, although only version 1 is
        // tied to the folder.
        setLimit(3);
        bool ok = false;
        CDBFile file = CDBFile::getEntryByID(fileID, &ok);
        const bool result = m_Synchronizer->checkAndHandleDeleteVersionsByVersionLimit(file);
        QCOMPARE(result, !changedOnDisk);
        if (changedOnDisk) {
            // Delay and not Error: the user's change has to be archived first. None of the
            // candidates is marked, not even 2 and 3, and the changed file stays on disk.
            QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Delay);
            QVERIFY(versionLimitDeleting(fileID).isEmpty());
            QCOMPARE(SynchronizerTestUtil::version(versions.at(0)).getDeleterID(), 0u);
            QCOMPARE(MemberEventTestUtil::eventsOut(m_Space->getSpaceID()).size(), 0);
            QVERIFY(QFile::exists(disk));
        } else {
            QCOMPARE(versionLimitDeleting(fileID), versions.mid(0, 3));
            // Once version 1 has left the folder, the row must not name it any longer; 0 means
            // that no version is in the folder.
            QCOMPARE(CDBFile::getEntryByID(fileID, &ok).getCurrentVersionIDInFS(), 0u);
        }
    }

    // The whole Space: directories and files within the limit are left
    // alone; one file that fails does not keep the others.
    void wholeSpace()
    {
        m_Tree->folder(QStringLiteral("/dir"));
        // The lambda is called on the spot to build the options inside the argument list. Three
        // versions under a limit of 3 make this the file that needs no work.
        const quint32 within = m_Tree->file(QStringLiteral("/dir/within.txt"), "w", [] {
            CSpaceTreeBuilder::Options o;
            o.versions = 3;
            o.inFS = false;
            return o;
        }());
        // This file comes before /z.txt both by creation and by name, so a walk in either order
        // meets the failure first and has to carry on after it.
        const quint32 failing = sixVersions(QStringLiteral("/failing.txt"), true);
        const quint32 trimmed = sixVersions(QStringLiteral("/z.txt"));
        // Five numbered versions, but two are already being deleted.
        const quint32 mostlyGoing = sixVersions(QStringLiteral("/going.txt"));
        const QList<quint32> goingVersions = m_Tree->versionIDs(QStringLiteral("/going.txt"));
        // Marks the three oldest of six versions. Three live ones remain, which meets the limit,
        // so the call must add nothing for this file.
        for (int i = 0; i < 3; ++i)
            QVERIFY(SynchronizerTestUtil::setColumn(
                QStringLiteral("tbl_version"), goingVersions.at(i), QStringLiteral("Flags"), 128));
        // The failing file's oldest version is on disk, changed since.
        QVERIFY(SynchronizerTestUtil::setColumn(QStringLiteral("tbl_file"), failing,
            QStringLiteral("CurrentVersionIDInFS"),
            m_Tree->versionIDs(QStringLiteral("/failing.txt")).at(0)));
        QVERIFY(versionLimitChangeOnDisk(
            m_Tree->diskPath(QStringLiteral("/failing.txt")).absolutePathAndName(false, false)));
        setLimit(3);
        QVERIFY(!m_Synchronizer->checkAndHandleDeleteVersionsByVersionLimit());
        // The whole-Space call ends with Error, whereas the same refusal gives Delay in the
        // single-file call of candidateInTheFolder().
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Error);
        QVERIFY(versionLimitDeleting(within).isEmpty());
        QVERIFY(versionLimitDeleting(failing).isEmpty());
        QCOMPARE(versionLimitDeleting(trimmed), m_Tree->versionIDs(QStringLiteral("/z.txt")).mid(0, 3));
        QCOMPARE(versionLimitDeleting(mostlyGoing), goingVersions.mid(0, 3));
        // The three events all belong to /z.txt. The file within the limit, the failing one and
        // the one already being trimmed send none.
        QCOMPARE(MemberEventTestUtil::eventsOut(m_Space->getSpaceID()).size(), 3);
    }
};

// The .moc include below is needed because a class with Q_OBJECT is defined in a .cpp file;
// without it the meta-object code is missing at link time.
KM_TEST_MAIN(TestVersionLimit)
#include "tst_versionlimit.moc"

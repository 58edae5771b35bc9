/*
 * Checks the activity records that CTransferManager builds for display, and the operations that
 * take an activity ID. The tests put transfers and file versions into a database, ask the fixture
 * for the manager once those rows exist, and compare the records it returns. An ID works on three
 * levels: a group is one direction of one space, a transfer adds a resource and a row ID, and a
 * detail adds a version. Transfers and versions are tied together by the resource ID. The fixture
 * is rebuilt for each test, while the synchronisation state is a process-wide singleton that has
 * to be set back by hand.
 */
#include <QtTest>

#include <memory>

#include "core/NetworkState.h"
#include "core/Space.h"
#include "transfer/DownloadResource.h"
#include "transfer/UploadResource.h"
#include "kernel/Kernel.h"
#include "fs/StringHelper.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TransferManagerFixture.h"
#include "support/TransferManagerTestAccess.h"
#include "support/TransferTestRows.h"
#include "transfer/ProgressReference.h"
#include "transfer/Transfer.h"
#include "transfer/TransferManager.h"
#include "support/TestMain.h"

namespace {

using ActivitiesAccess = CTransferManagerTestAccess;
using ActivitiesRows = CTransferTestRows;
using ActivityRecord = CTransferManager::ActivityRecord;

// Expected texts come from the formatting helper itself, so the tests check which number a record
// shows and not how bytes are formatted.
QString activitiesBytes(qint64 bytes)
{
    return CStringHelper::bytesToTextRepresentation(bytes, 0, 'f', 1, QLatin1Char(' '));
}

// An empty resource ID and zero for transfer and version make the ID name the whole group.
CTransferActivityID activitiesGroup(CTransferTypes::Direction type, quint32 spaceID)
{
    return CTransferActivityID(type, spaceID, QByteArray(), 0, 0);
}

} // namespace

class TestActivities : public QObject
{
    Q_OBJECT

private:
    // Built in init() and destroyed in cleanup(), so rows, flags and manager state do not carry
    // over from one test to the next.
    std::unique_ptr<CTransferManagerFixture> m_F;

    // A version of the blob in file "/<name>" of the given size.
    quint32 version(quint32 spaceID, const QByteArray &resourceID, const QString &name, qint64 size)
    {
        // The file's own ID is derived from its name, so names have to differ within a test if the
        // files are to be distinct.
        const quint32 file = m_F->db().addFile(
            spaceID, QStringLiteral("/"), name, {{QStringLiteral("GlobalID"), QByteArray("file-") + name.toLatin1()}});
        // Zero stands for failure and is passed on, so a caller can wrap the whole call in
        // QVERIFY.
        if (!file)
            return 0;
        // The resource ID is what links the version to a transfer. Several files may carry the
        // same one, and a single upload then counts as several files.
        return m_F->db().addVersion(spaceID, file, 1,
            {{QStringLiteral("ResourceID"), resourceID}, {QStringLiteral("Size"), size}});
    }

private slots:
    // QtTest calls this before each test function and each data row.
    void init()
    {
        m_F.reset(new CTransferManagerFixture);
        QVERIFY(m_F->isValid());
        // groupStatus() switches this state, and a new fixture is not relied on to restore it, so
        // each test starts by turning it on.
        CNetworkState::instance()->setSyncState(CNetworkState::SS_On);
    }

    void cleanup() { m_F.reset(); }

    // ---- group records ------------------------------------------------------------------

    void uploadGroupRecord()
    {
        const QSharedPointer<CSpace> space = m_F->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        const quint32 blob = ActivitiesRows::upload(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "BLOB", 1000);
        QVERIFY(blob);
        // A message in the same upload queue. It has no version, and the totals and the file count
        // below do not include its 10 bytes.
        QVERIFY(ActivitiesRows::upload(id, CTransferTypes::DB_TRANSFEROUT_MESSAGE, "MSG", 10));
        // Two files share the one blob, so a single transfer gives a version count of 2 and the
        // text "2 file(s) uploading."
        QVERIFY(version(id, "BLOB", QStringLiteral("a.txt"), 600));
        QVERIFY(version(id, "BLOB", QStringLiteral("b.txt"), 400));
        CTransferManager &m = m_F->manager();
        QCOMPARE(m.getNextUpload(id).getID(), blob);
        // 250 of 1000 bytes done gives the progress 0.25 and 750 bytes remaining in the record
        // below.
        m.updateProgress(CProgressReference(CTransferTypes::Upload, id, blob, "BLOB"), 250, 1000);

        const CTransferActivityID group = activitiesGroup(CTransferTypes::Upload, id);
        const ActivityRecord record = m.getActivity(group);
        // Nineteen consecutive keys, as many as the values compared below. A key added to or
        // dropped from the record fails here first.
        QCOMPARE(record.keys(), QList<int>({5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}));
        QCOMPARE(record.value(CTransferManager::TAK_ActivityID).value<CTransferActivityID>(), group);
        QCOMPARE(record.value(CTransferManager::TAK_Direction).value<CTransferTypes::Direction>(),
            CTransferTypes::Upload);
        QCOMPARE(record.value(CTransferManager::TAK_Icon).toString(), QStringLiteral("ic_kontext_aktiv"));
        QCOMPARE(record.value(CTransferManager::TAK_SpaceName).toString(), QStringLiteral("Docs"));
        QCOMPARE(record.value(CTransferManager::TAK_Text).toString(), QStringLiteral("2 file(s) uploading."));
        QCOMPARE(record.value(CTransferManager::TAK_VersionCount).toUInt(), 2u);
        QCOMPARE(record.value(CTransferManager::TAK_DetailsRequested).toBool(), false);
        QCOMPARE(record.value(CTransferManager::TAK_Reserved).toBool(), false);
        QCOMPARE(record.value(CTransferManager::TAK_IsDetail).toBool(), false);
        QCOMPARE(record.value(CTransferManager::TAK_Progress).toFloat(), 0.25f);
        QCOMPARE(record.value(CTransferManager::TAK_DoneText).toString(), activitiesBytes(250));
        QCOMPARE(record.value(CTransferManager::TAK_TotalText).toString(), activitiesBytes(1000));
        QCOMPARE(record.value(CTransferManager::TAK_RemainingText).toString(), activitiesBytes(750));
        QCOMPARE(record.value(CTransferManager::TAK_SizeText).toString(), activitiesBytes(1000));
        QCOMPARE(record.value(CTransferManager::TAK_StatusText).toString(), QString());
        QCOMPARE(record.value(CTransferManager::TAK_Offline).toBool(), false);
        QCOMPARE(record.value(CTransferManager::TAK_Warning).toBool(), false);
        QCOMPARE(record.value(CTransferManager::TAK_Paused).toBool(), false);
        QCOMPARE(record.value(CTransferManager::TAK_TransferEnabled).toBool(), true);

        // Pausing a group changes the space. The record fetched earlier is a snapshot and does not
        // follow, so a new one is requested.
        QVERIFY(m.pauseTransfer(group));
        const ActivityRecord paused = m.getActivity(group);
        QCOMPARE(paused.value(CTransferManager::TAK_Icon).toString(), QStringLiteral("pause"));
        QCOMPARE(paused.value(CTransferManager::TAK_Paused).toBool(), true);
        QVERIFY(m.resumeTransfer(group));
        // Looks at the space itself, since that is where the pause of a group is kept.
        QVERIFY(!space->getSpaceFlags().testFlag(CSpace::SF_UploadsPaused));
    }

    // Groups without versions (messages, deletes) have no record.
    void groupWithoutVersionsIsLeftOut()
    {
        const QSharedPointer<CSpace> space = m_F->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        // Both uploads lack a version, so the upload group has nothing to show although its queue
        // is not empty.
        QVERIFY(ActivitiesRows::upload(id, CTransferTypes::DB_TRANSFEROUT_MESSAGE, "MSG"));
        QVERIFY(ActivitiesRows::upload(id, CTransferTypes::DB_TRANSFERDEL_BLOB, "DEL"));
        // A download with a version serves as the counterpart: exactly this group has to appear in
        // the full list.
        QVERIFY(ActivitiesRows::download(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "DOWN", 7));
        QVERIFY(version(id, "DOWN", QStringLiteral("d.txt"), 7));
        CTransferManager &m = m_F->manager();
        QVERIFY(m.getActivity(activitiesGroup(CTransferTypes::Upload, id)).isEmpty());
        // An empty list of spaces means no filter. The space ID that does not exist, used further
        // down, gives an empty result instead.
        const QList<ActivityRecord> all = m.getActivities({});
        QCOMPARE(all.size(), 1);
        QCOMPARE(all.at(0).value(CTransferManager::TAK_ActivityID).value<CTransferActivityID>(),
            activitiesGroup(CTransferTypes::Download, id));
        QCOMPARE(all.at(0).value(CTransferManager::TAK_Icon).toString(), QStringLiteral("ic_kontext_offline"));
        QCOMPARE(all.at(0).value(CTransferManager::TAK_Text).toString(), QStringLiteral("1 file(s) downloading."));
        QVERIFY(m.getActivities({id + 1}).isEmpty());
        QCOMPARE(m.getActivities({id}).size(), 1);
    }

    // Status rules of a group: the first that matches wins.
    void groupStatus_data()
    {
        // Enum values travel as plain integers, so the types need no registration for addColumn();
        // groupStatus() casts them back. Direction 1 is upload and 2 is download. Most rows let
        // several rules apply at once, so the expected text shows which one has precedence.
        QTest::addColumn<int>("direction");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("offline");
        QTest::addColumn<bool>("transfersOn");
        QTest::addColumn<bool>("syncOn");
        QTest::addColumn<int>("connection");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("offlineColumn");
        QTest::addColumn<bool>("warning");
        const int any = int(CNetworkState::NC_Any);
        const int none = int(CNetworkState::NC_None);
        // Taken from the production function, so the row tests the choice of the status and not
        // its wording. The value includes the bit 0x80 that other rows use alone.
        const QString depotFull = ATransfer::hostServerStatusToString(ATransfer::HostServerStatus(QFlag(0x90)));
        // The space is also offline and has no download network, but the status wins, and the
        // offline column stays false with it.
        QTest::newRow("host-server status beats offline")
            << 2 << 0x90 << true << true << true << none << depotFull << false << true;
        QTest::newRow("offline beats no download network")
            << 2 << 0 << true << true << true << none << QStringLiteral("Offline") << true << false;
        // The bit 0x80 alone does not get the precedence of the first row: offline wins and no
        // warning is set.
        QTest::newRow("read-only is no host-server status when offline")
            << 1 << 0x80 << true << true << true << any << QStringLiteral("Offline") << true << false;
        // Disabled transfers are checked before read-only, which would otherwise match this
        // upload.
        QTest::newRow("transfers off") << 1 << 0x80 << false << false << true << any
                                       << QStringLiteral("Synchronization Off") << false << false;
        // The missing download network would match as well, so this row fixes the order of the two
        // rules.
        QTest::newRow("synchronisation off")
            << 2 << 0 << false << true << false << none << QStringLiteral("Synchronization Off") << false << false;
        // Uploads ignore the download network, so read-only is the rule that remains, and it
        // raises the warning.
        QTest::newRow("read-only uploads")
            << 1 << 0x80 << false << true << true << none << QStringLiteral("Space is Read Only") << false << true;
        // Same state as the row above with the direction reversed: read-only does not concern
        // downloads, so the network rule decides.
        QTest::newRow("read-only downloads follow the download rules")
            << 2 << 0x80 << false << true << true << none << QStringLiteral("Automatic File Download Off") << false
            << false;
        QTest::newRow("no download network") << 2 << 0 << false << true << true << none
                                             << QStringLiteral("Automatic File Download Off") << false << false;
        // A read-only space with a usable network leaves a download with no rule that matches,
        // hence the empty text.
        QTest::newRow("none") << 2 << 0x80 << false << true << true << any << QString() << false << false;
    }

    void groupStatus()
    {
        QFETCH(int, direction);
        QFETCH(int, status);
        QFETCH(bool, offline);
        QFETCH(bool, transfersOn);
        QFETCH(bool, syncOn);
        QFETCH(int, connection);
        QFETCH(QString, text);
        QFETCH(bool, offlineColumn);
        QFETCH(bool, warning);
        const QSharedPointer<CSpace> space = m_F->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        QVERIFY(ActivitiesRows::upload(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "BLOB", 10));
        // Upload and download use the same resource ID, so the one version below gives both groups
        // a record whichever direction the row asks for.
        QVERIFY(ActivitiesRows::download(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "BLOB", 10));
        QVERIFY(version(id, "BLOB", QStringLiteral("x"), 10));
        CTransferManager &m = m_F->manager();
        // Output arguments that setSpaceStatus() requires; the test has no use for their values.
        bool changed = false;
        bool fetch = false;
        space->setSpaceStatus(false, ATransfer::HostServerStatus(QFlag(status)), CSpace::SST_HostServer,
            CSpace::E_StatisticsOffline, changed, fetch);
        // Being offline is set as an error of the space, separately from the status above, so a
        // row can combine the two freely.
        if (offline)
            space->setSpaceError(CSpace::E_PollOffline, false);
        space->setTransferEnabled(transfersOn);
        QVERIFY(space->setDownloadNetworkConnection(CNetworkState::NetworkConnection(connection)));
        CNetworkState::instance()->setSyncState(syncOn ? CNetworkState::SS_On : CNetworkState::SS_Off);
        const ActivityRecord record
            = m.getActivity(activitiesGroup(CTransferTypes::Direction(direction), id));
        // Restored before the comparisons, because a failing QCOMPARE leaves the function at once
        // and would skip a reset placed after them.
        CNetworkState::instance()->setSyncState(CNetworkState::SS_On);
        QCOMPARE(record.value(CTransferManager::TAK_StatusText).toString(), text);
        QCOMPARE(record.value(CTransferManager::TAK_Offline).toBool(), offlineColumn);
        QCOMPARE(record.value(CTransferManager::TAK_Warning).toBool(), warning);
        QCOMPARE(record.value(CTransferManager::TAK_TransferEnabled).toBool(), transfersOn);
    }

    void detailsRequested()
    {
        const QSharedPointer<CSpace> a = m_F->addSpace(QStringLiteral("A"));
        const QSharedPointer<CSpace> b = m_F->addSpace(QStringLiteral("B"));
        QVERIFY(a && b);
        const quint32 ida = a->getSpaceID();
        const quint32 idb = b->getSpaceID();
        for (quint32 id : {ida, idb}) {
            QVERIFY(ActivitiesRows::upload(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "BLOB", 10));
            // The space ID in the name keeps the files apart, while both spaces use the same
            // resource ID.
            QVERIFY(version(id, "BLOB", QStringLiteral("x%1").arg(id), 10));
        }
        CTransferManager &m = m_F->manager();
        const CTransferActivityID groupA = activitiesGroup(CTransferTypes::Upload, ida);
        const CTransferActivityID groupB = activitiesGroup(CTransferTypes::Upload, idb);
        // No such transfer was added. The manager remembers requested IDs as given and does not
        // need a matching row.
        const CTransferActivityID other(CTransferTypes::Download, ida, "X", 3, 0);
        m.setDetailsRequested({other, groupB});
        QVERIFY(m.detailsRequested(groupB));
        QVERIFY(m.detailsRequested(other));
        QVERIFY(!m.detailsRequested(groupA));
        QCOMPARE(m.getActivity(groupB).value(CTransferManager::TAK_DetailsRequested).toBool(), true);
        QCOMPARE(m.getActivity(groupA).value(CTransferManager::TAK_DetailsRequested).toBool(), false);
        // The new list replaces the old one, so an empty list withdraws all requests.
        m.setDetailsRequested({});
        QVERIFY(!m.detailsRequested(groupB));
        for (const ActivityRecord &record : m.getActivities({}))
            QCOMPARE(record.value(CTransferManager::TAK_DetailsRequested).toBool(), false);
    }

    // ---- detail records ----------------------------------------------------------------

    void detailsOfTwoEntries()
    {
        const QSharedPointer<CSpace> space = m_F->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        const quint32 first = ActivitiesRows::upload(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "FIRST", 300);
        // Paused by its own flag, while the space as a whole is not paused.
        const quint32 second = ActivitiesRows::upload(
            id, CTransferTypes::DB_TRANSFEROUT_BLOB, "SECOND", 200, CDBTransferOutFlag::UserDelayed);
        QVERIFY(first && second);
        QList<quint32> versions;
        // The version sizes add up to 306 and 403, unlike the transfer sizes 300 and 200. That way
        // the checks below can tell whether a text was taken from the version or from the
        // transfer.
        versions << version(id, "FIRST", QStringLiteral("f1"), 101) << version(id, "FIRST", QStringLiteral("f2"), 102)
                 << version(id, "FIRST", QStringLiteral("f3"), 103) << version(id, "SECOND", QStringLiteral("s1"), 201)
                 << version(id, "SECOND", QStringLiteral("s2"), 202);
        QVERIFY(!versions.contains(0u));
        CTransferManager &m = m_F->manager();
        // Also shows that the delayed entry is passed over in favour of this one.
        QCOMPARE(m.getNextUpload(id).getID(), first);
        // A total of -1 means that none was reported. The texts then use the transfer size, 300 -
        // 30 = 270 remaining, but the progress value stays at 0.
        m.updateProgress(CProgressReference(CTransferTypes::Upload, id, first, "FIRST"), 30, -1);

        const CTransferActivityID group = activitiesGroup(CTransferTypes::Upload, id);
        const QList<ActivityRecord> details = m.getActivityDetails(group);
        // One record per version and not per transfer: three for FIRST and two for SECOND, grouped
        // by transfer.
        QCOMPARE(details.size(), 5);
        const QStringList names({"/f1", "/f2", "/f3", "/s1", "/s2"});
        const QList<qint64> sizes({101, 102, 103, 201, 202});
        for (int i = 0; i < 5; ++i) {
            const ActivityRecord &record = details.at(i);
            const bool isFirst = i < 3;
            // The ID inside these records ends in version 0 and so names the transfer. The version
            // IDs come from getDetailActivityIDs() below.
            QCOMPARE(record.value(CTransferManager::TAK_ActivityID).value<CTransferActivityID>(),
                CTransferActivityID(CTransferTypes::Upload, id, isFirst ? "FIRST" : "SECOND",
                    isFirst ? first : second, 0));
            QCOMPARE(record.value(CTransferManager::TAK_Text).toString(), names.at(i));
            // Here the version's own size is shown, while the total further down is that of the
            // transfer.
            QCOMPARE(record.value(CTransferManager::TAK_SizeText).toString(), activitiesBytes(sizes.at(i)));
            QCOMPARE(record.value(CTransferManager::TAK_IsDetail).toBool(), true);
            QCOMPARE(record.value(CTransferManager::TAK_VersionCount).toInt(), 0);
            QCOMPARE(record.value(CTransferManager::TAK_Icon).toString(), QString());
            // Follows the flag of the single transfer, so entries of one group can differ.
            QCOMPARE(record.value(CTransferManager::TAK_Paused).toBool(), !isFirst);
            // No reported total: the size stands in.
            QCOMPARE(record.value(CTransferManager::TAK_TotalText).toString(), activitiesBytes(isFirst ? 300 : 200));
            QCOMPARE(record.value(CTransferManager::TAK_DoneText).toString(), activitiesBytes(isFirst ? 30 : 0));
            QCOMPARE(record.value(CTransferManager::TAK_RemainingText).toString(),
                activitiesBytes(isFirst ? 270 : 200));
            QCOMPARE(record.value(CTransferManager::TAK_Progress).toFloat(), 0.0f);
        }
        const QList<CTransferActivityID> ids = m.getDetailActivityIDs(group);
        QCOMPARE(ids.size(), 5);
        for (int i = 0; i < 5; ++i) {
            // Same order as the records, so an index into one list also fits the other.
            QCOMPARE(ids.at(i),
                CTransferActivityID(
                    CTransferTypes::Upload, id, i < 3 ? "FIRST" : "SECOND", i < 3 ? first : second, versions.at(i)));
        }
        // One version's record by its ID.
        const ActivityRecord one = m.getActivity(ids.at(3));
        QCOMPARE(one.value(CTransferManager::TAK_Text).toString(), QStringLiteral("/s1"));
        QCOMPARE(one.value(CTransferManager::TAK_ActivityID).value<CTransferActivityID>(), ids.at(3));
    }

    void invalidIDs()
    {
        const QSharedPointer<CSpace> space = m_F->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        const quint32 row = ActivitiesRows::upload(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "BLOB", 10);
        QVERIFY(version(id, "BLOB", QStringLiteral("x"), 10));
        CTransferManager &m = m_F->manager();
        // Rejected IDs give an empty result and a logged condition instead of stopping the
        // program. The list at the end fixes which check rejected which call, so the order of the
        // calls matters.
        CLogCapture capture;
        // Accounts for the first two conditions: "ok" from reading the string, then the validity
        // check of getActivity().
        QVERIFY(m.getActivity(CTransferActivityID(QStringLiteral("0_3_ABC_12_0"))).isEmpty());
        // A well-formed ID, but of a transfer where a group is required.
        QVERIFY(m.getActivityDetails(CTransferActivityID(CTransferTypes::Upload, id, "BLOB", row, 0)).isEmpty());
        QVERIFY(m.getDetailActivityIDs(CTransferActivityID()).isEmpty());
        // The table has one upload, so the next number belongs to no transfer and the lookup
        // condition fails.
        QVERIFY(m.getActivity(CTransferActivityID(CTransferTypes::Upload, id, "BLOB", row + 1, 0)).isEmpty());
        // The transfer itself names no version.
        QVERIFY(m.getActivity(CTransferActivityID(CTransferTypes::Upload, id, "BLOB", row, 0)).isEmpty());
        // Six conditions for five calls, because the first call logs two.
        QCOMPARE(capture.assertConditions(),
            QStringList({QStringLiteral("ok"), QStringLiteral("activityID.isValid()"),
                QStringLiteral("activityID.isValid() && activityID.isGroup()"),
                QStringLiteral("activityID.isValid() && activityID.isGroup()"),
                QStringLiteral(
                    "m_UploadResourceLookup.value(activityID.getSpaceID()).contains(activityID.getTransferID())"),
                QStringLiteral("vid")}));
    }

    // ---- operations on one activity ----------------------------------------------------------

    void pauseTransferOfGroupAndOfTransfer()
    {
        const QSharedPointer<CSpace> space = m_F->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        const quint32 row = ActivitiesRows::blobDownload(m_F->db(), id, "DOWN", 5);
        QVERIFY(row);
        CTransferManager &m = m_F->manager();
        const CTransferActivityID transfer(CTransferTypes::Download, id, "DOWN", row, 0);
        // Pausing one transfer marks that entry and leaves the flag of the space alone; pausing
        // the group does the opposite. The steps below interleave the two to show that neither
        // undoes the other.
        QVERIFY(m.pauseTransfer(transfer));
        QVERIFY(!space->getSpaceFlags().testFlag(CSpace::SF_DownloadsPaused));
        QVERIFY(ActivitiesAccess::downloads(m, id).at(0).getFlags().testFlag(CDBTransferLoadFlag::UserDelayed));
        QVERIFY(m.pauseTransfer(activitiesGroup(CTransferTypes::Download, id)));
        QVERIFY(space->getSpaceFlags().testFlag(CSpace::SF_DownloadsPaused));
        QVERIFY(m.resumeTransfer(transfer));
        QVERIFY(!ActivitiesAccess::downloads(m, id).at(0).getFlags().testFlag(CDBTransferLoadFlag::UserDelayed));
        // The transfer has been resumed, but the group pause remains until the group itself is
        // resumed.
        QVERIFY(space->getSpaceFlags().testFlag(CSpace::SF_DownloadsPaused));
        QVERIFY(m.resumeTransfer(activitiesGroup(CTransferTypes::Download, id)));
        QVERIFY(!space->getSpaceFlags().testFlag(CSpace::SF_DownloadsPaused));
    }

    void cancelTransferOnlyDownloads()
    {
        const QSharedPointer<CSpace> space = m_F->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        const quint32 up = ActivitiesRows::upload(id, CTransferTypes::DB_TRANSFEROUT_BLOB, "UP", 5);
        const quint32 one = ActivitiesRows::blobDownload(m_F->db(), id, "ONE", 5);
        QVERIFY(ActivitiesRows::blobDownload(m_F->db(), id, "TWO", 6));
        CTransferManager &m = m_F->manager();
        CLogCapture capture;
        // Uploads cannot be cancelled this way. The call logs its condition and returns with the
        // queue unchanged.
        m.cancelTransfer(CTransferActivityID(CTransferTypes::Upload, id, "UP", up, 0));
        QCOMPARE(capture.assertConditions(), QStringList({QStringLiteral("id.getType() == CTransferTypes::Download")}));
        QCOMPARE(ActivitiesAccess::uploadIDs(m, id), QList<quint32>({up}));

        // Takes out one entry, so TWO has to be the one left.
        m.cancelTransfer(CTransferActivityID(CTransferTypes::Download, id, "ONE", one, 0));
        QCOMPARE(ActivitiesAccess::downloads(m, id).size(), 1);
        QCOMPARE(ActivitiesAccess::downloads(m, id).at(0).getGlobalID(), QByteArray("TWO"));
        // A group ID clears the remaining downloads of the space. The upload queue is checked
        // again, since both directions share the space.
        m.cancelTransfer(activitiesGroup(CTransferTypes::Download, id));
        QVERIFY(ActivitiesAccess::downloads(m, id).isEmpty());
        QCOMPARE(ActivitiesAccess::uploadIDs(m, id), QList<quint32>({up}));
    }
};

// The class is declared in a source file, so its generated meta-object code has to be included
// below, after the class definition.
KM_TEST_MAIN(TestActivities)
#include "tst_activities.moc"

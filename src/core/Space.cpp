/*
 * Holds the state of one Space: loads it from its database row, hands it out through getters, and
 * owns the tasks and the soft-lock list that work on it. The constructor builds the parts and
 * connects the signals, and setSpaceDetails() then fills the private data from the row, members
 * and related tables. reinitFromDB() repeats that load in place, carrying over what the row does
 * not contain and calling reset() to empty the event queues and soft locks. The state lives in the
 * private object behind d; compound values are read and written under the Space's lock. Where the
 * database is involved, its lock comes first.
 */
#include "core/Space.h"

#include <QByteArray>
#include <QFileInfo>
#include <QSet>

#include "RegServerCom/WipeOutSpaceTask.h"
#include "core/SoftLocks.h"
#include "core/SpaceManager.h"
#include "core/SpacePrivate.h"
#include "core/SwitchBoard.h"
#include "core/Task.h"
#include "core/TaskCoordinator.h"
#include "cryptography/KeyAES.h"
#include "cryptography/LocalCrypter.h"
#include "db/DBAPI.h"
#include "db/DBFile.h"
#include "db/DBHost.h"
#include "db/DBQuery.h"
#include "db/DBSnapshot.h"
#include "fs/Dir.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "sync/ArchiverTask.h"
#include "sync/DelayedSynchronizerTask.h"
#include "sync/OfflineAvailableSpaceTask.h"
#include "sync/ReadConfirmationTask.h"
#include "sync/ScannerTask.h"
#include "sync/Snapshot.h"
#include "sync/SnapshotTask.h"
#include "sync/SynchronizerTask.h"
#include "transfer/DownloaderTask.h"
#include "transfer/LogPollerTask.h"
#include "transfer/MessageBuilderTask.h"
#include "transfer/SoftLockingTask.h"
#include "transfer/TransferOutTask.h"

namespace {

// A stored REAL of milliseconds since 1970; `zero` is what a stored 0 means.
QDateTime spaceColumnTime(const CDBQuery &row, const char *column, const QDateTime &zero)
{
    // The column is a floating-point number, and the cast to qint64 drops any fraction of a
    // millisecond: 1700000000123.7 becomes 1700000000123. The result is in UTC.
    const double ms = row.valueAsDouble(QLatin1String(column), nullptr, true);
    if (ms == 0)
        return zero;
    return QDateTime::fromMSecsSinceEpoch(qint64(ms), Qt::UTC);
}

QDateTime spaceEpochTime()
{
    return QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
}

} // namespace

// The tasks get the Space's ID, while the private data gets the object itself. The soft-lock list
// is made in the body because its constructor calls getSpaceID() on this object, which needs the
// ID in place.
CSpace::CSpace(quint32 spaceID)
    : m_SpaceID(spaceID)
    , d(new CSpacePrivate(this, spaceID))
    , m_Coordinator(new CTaskCoordinator)
    , m_MessageBuilderTask(new CMessageBuilderTask(spaceID))
    , m_TransferOutTask(new CTransferOutTask(spaceID))
    , m_LogPollerTask(new CLogPollerTask(spaceID))
    , m_SynchronizerTask(new CSynchronizerTask(spaceID))
    , m_DelayedSynchronizerTask(new CDelayedSynchronizerTask(spaceID))
    , m_DownloaderTask(new CDownloaderTask(spaceID))
    , m_WipeOutSpaceTask(new CWipeOutSpaceTask(spaceID))
    , m_SnapshotTask(new CSnapshotTask(spaceID))
    , m_OfflineAvailableSpaceTask(new COfflineAvailableSpaceTask(spaceID))
    , m_SoftLockingTask(new CSoftLockingTask(spaceID))
    , m_ReadConfirmationTask(new CReadConfirmationTask(spaceID))
    , m_ArchiverTask(new CArchiverTask(spaceID))
    , m_ScannerTask(new CScannerTask(spaceID))
{
    // ---- Soft locks
    m_SoftLocks.reset(new CSoftLocks(this));
    connectToSwitchBoard();
}

CSpace::~CSpace()
{
    // Dropped first, while everything else of the Space still exists.
    m_LockHolderFile.clear();
    // A holder of the GUI event queue, the delayed events, the version cache
    // or the file cache may outlive the Space: each forgets it before
    // anything of it goes.
    d->m_GuiEventManager->detachSpace();
    d->m_DelayedEventManager->detachSpace();
    d->m_VersionCache->detachSpace();
    d->m_SpaceFileCache->detachSpace();
    // The tasks leave their queues and the coordinator before it goes, and
    // the private data outlives every task that could still name it.
    m_ScannerTask.reset();
    // The tasks go in the reverse of the order in which the constructor lists them; keep both in
    // step when adding one.
    m_ArchiverTask.reset();
    m_ReadConfirmationTask.reset();
    m_SoftLockingTask.reset();
    m_OfflineAvailableSpaceTask.reset();
    m_SnapshotTask.reset();
    m_WipeOutSpaceTask.reset();
    m_DownloaderTask.reset();
    m_DelayedSynchronizerTask.reset();
    m_SynchronizerTask.reset();
    m_LogPollerTask.reset();
    m_TransferOutTask.reset();
    m_MessageBuilderTask.reset();
    // Goes after the last task, since the tasks still have to leave it while they are destroyed.
    m_Coordinator.reset();
    // The private data goes last, with the members.
}

void CSpace::connectToSwitchBoard()
{
    CSwitchBoard *hub = CSwitchBoard::instance();
    if (!hub)
        return;
    // The &= does not short-circuit, so a failed connection does not stop the later ones from
    // being made; one check at the end covers them all. The connections are queued, so receivers
    // do not run inside the emitting call, which may hold the Space's lock.
    bool ok = true;
    ok &= bool(connect(this, &CSpace::doSpaceModified, hub, &CSwitchBoard::doSpaceModified, Qt::QueuedConnection));
    ok &= bool(connect(this, &CSpace::doNewActivities, hub, &CSwitchBoard::doNewActivities, Qt::QueuedConnection));
    ok &= bool(connect(this, &CSpace::snapshotRequested, hub, &CSwitchBoard::snapshotRequested, Qt::QueuedConnection));
    ok &= bool(connect(this, &CSpace::snapshotInProgress, hub, &CSwitchBoard::snapshotInProgress, Qt::QueuedConnection));
    ok &= bool(connect(this, &CSpace::recoverToPointInTimeSnapshotRequested, hub,
        &CSwitchBoard::recoverToPointInTimeSnapshotRequested, Qt::QueuedConnection));
    ok &= bool(connect(this, &CSpace::spaceMetaDataChanged, hub, &CSwitchBoard::spaceMetaDataChanged, Qt::QueuedConnection));
    ok &= bool(connect(this, &CSpace::doSpaceTrafficOrUsageNearMaximum, hub,
        &CSwitchBoard::doSpaceTrafficOrUsageNearMaximum, Qt::QueuedConnection));
    ok &= bool(connect(this, &CSpace::delayedVersionCountChanged, hub,
        &CSwitchBoard::delayedVersionCountChanged, Qt::QueuedConnection));
    ok &= bool(connect(this, &CSpace::pointInTimeRecoverySnapshotsChanged, hub,
        &CSwitchBoard::pointInTimeRecoverySnapshotsChanged, Qt::QueuedConnection));
    ok &= bool(connect(this, &CSpace::spaceSettingsChanged, hub, &CSwitchBoard::spaceSettingsChanged, Qt::QueuedConnection));
    ok &= bool(connect(this, &CSpace::readConfirmationsChanged, hub,
        &CSwitchBoard::readConfirmationsChanged, Qt::QueuedConnection));
    ok &= bool(connect(this, &CSpace::virtualSpaceChanged, hub, &CSwitchBoard::virtualSpaceChanged, Qt::QueuedConnection));
    KM_ASSERT(ok);
}

// Fills the private data from a row the caller has already positioned. The order matters: the
// owner is read before the creator is settled, the members before the local user's rights are
// asked for, and the view time before the new comments are counted.
void CSpace::setSpaceDetails(CDBQuery &row)
{
    // The database variant of the lock, because the load below also queries other tables and may
    // write the creator back.
    KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
    CSpacePrivate &p = *d;
    Phase phase = P_ACTIVE;
    QFlags<PhaseOption> phaseOptions;
    decodePhase(row.valueAsUInt(QStringLiteral("Phase"), nullptr, true), phase, phaseOptions);
    p.m_Phase = phase;
    p.m_PhaseOptions = phaseOptions;
    p.m_HostID = row.valueAsUInt(QStringLiteral("HostID"), nullptr, true);
    p.m_Mode = Mode(row.valueAsUInt(QStringLiteral("Mode"), nullptr, true));
    p.m_Flags = QFlags<SpaceFlag>(int(row.valueAsUInt(QStringLiteral("Flags"), nullptr, true)));
    p.m_OriginalName = row.valueAsString(QStringLiteral("OriginalName"), nullptr, true);
    p.m_GlobalID = row.valueAsByteArray(QStringLiteral("GlobalID"), nullptr, true);
    p.m_LocalUser = row.valueAsUInt(QStringLiteral("LocalUser"), nullptr, true);
    p.m_LocalDevice = row.valueAsUInt(QStringLiteral("LocalDevice"), nullptr, true);
    p.m_SpaceRoot = CPath(row.valueAsString(QStringLiteral("SpaceRoot"), nullptr, true));
    p.m_PreviousSpaceRoot = CPath(row.valueAsString(QStringLiteral("PreviousSpaceRoot"), nullptr, true));
    p.m_BackupSpaceRoot = CPath(row.valueAsString(QStringLiteral("BackupSpaceRoot"), nullptr, true));
    p.m_SpaceCreator = row.valueAsUInt(QStringLiteral("SpaceCreator"), nullptr, true);
    p.m_SpaceOwner = row.valueAsUInt(QStringLiteral("SpaceOwner"), nullptr, true);
    p.m_LogPosition = row.valueAsString(QStringLiteral("LogPosition"), nullptr, true);
    p.m_SnapshotLogPosition = row.valueAsString(QStringLiteral("SnapshotLogPosition"), nullptr, true);
    p.m_PointInTimeRecoveryLogPosition
        = row.valueAsString(QStringLiteral("PointInTimeRecoveryLogPosition"), nullptr, true);
    p.m_PointInTimeRecoverySnapshotLogPosition
        = row.valueAsString(QStringLiteral("PointInTimeRecoverySnapshotLogPosition"), nullptr, true);
    p.m_PointInTimeSnapshotID = row.valueAsULongLong(QStringLiteral("PointInTimeSnapshotID"), nullptr, true);
    p.m_PointInTimeSnapshotCreateTime = spaceColumnTime(row, "PointInTimeSnapshotCreateTime", spaceEpochTime());
    p.m_PointInTimeSnapshotModifyTime = spaceColumnTime(row, "PointInTimeSnapshotModifyTime", spaceEpochTime());
    p.m_BlobCleanupLogPosition = row.valueAsString(QStringLiteral("BlobCleanupLogPosition"), nullptr, true);
    p.m_BlobCleanupSnapshotLogPosition
        = row.valueAsString(QStringLiteral("BlobCleanupSnapshotLogPosition"), nullptr, true);
    // Only the lowest bit decides: a stored 3 enables the transfer, a stored 2 does not.
    p.m_TransferEnabled = (row.valueAsUInt(QStringLiteral("TransferEnabled"), nullptr, true) & 1) != 0;
    p.m_RestoreID = row.valueAsULongLong(QStringLiteral("RestoreID"), nullptr, true);
    p.m_DepotGlobalID = row.valueAsByteArray(QStringLiteral("DepotGlobalID"), nullptr, true);
    p.m_ServerVersionCount = row.valueAsUInt(QStringLiteral("ServerVersionCount"), nullptr, true);
    p.m_LogPageSize = row.valueAsUInt(QStringLiteral("LogPageSize"), nullptr, true);
    // A stored 0 means unknown here and gives a null time, unlike the snapshot and read
    // confirmation times, where it gives 1970.
    p.m_CreationTime = spaceColumnTime(row, "CreationTime", QDateTime());
    p.m_ReadConfirmationStartTime = spaceColumnTime(row, "ReadConfirmationStartTime", spaceEpochTime());
    p.m_ReadConfirmationMaxAge = row.valueAsLongLong(QStringLiteral("ReadConfirmationMaxAge"), nullptr, true);
    p.m_LastReadConfirmationRemoteID
        = row.valueAsULongLong(QStringLiteral("LastReadConfirmationRemoteID"), nullptr, true);
    p.m_ReadConfirmationMode = row.valueAsUInt(QStringLiteral("ReadConfirmationMode"), nullptr, true);
    p.m_DownloadNetworkConnection = CNetworkState::NetworkConnection(
        row.valueAsUInt(QStringLiteral("DownloadNetworkConnection"), nullptr, true));
    p.m_DataRetentionType = row.valueAsUInt(QStringLiteral("DataRetentionType"), nullptr, true);
    p.m_DataRetentionPeriod = row.valueAsUInt(QStringLiteral("DataRetentionPeriod"), nullptr, true);
    p.m_DefaultJoinMode = DefaultJoinMode(row.valueAsInt(QStringLiteral("DefaultJoinMode"), nullptr, true));
    const bool syncToFileSystem = sSettings() && sSettings()->isSyncToFileSystemSupported();
    // Without file-system support the scan settings in the row are ignored and the private object
    // keeps the values it has.
    if (syncToFileSystem) {
        p.m_ScanInterval = row.valueAsULongLong(QStringLiteral("ScanInterval"), nullptr, true);
        p.m_ScanMode = int(row.valueAsUInt(QStringLiteral("ScanMode"), nullptr, true));
        p.m_ScanOptions = row.valueAsInt(QStringLiteral("ScanOptions"), nullptr, true);
    }

    CDBAPI api;
    {
        CDBQuery delayed = api.getFilesWithDelayedVersion(m_SpaceID);
        // The query delivers rows rather than a number, so they are counted by walking through
        // them.
        quint32 count = 0;
        while (delayed.next())
            ++count;
        p.m_DelayedVersionsCount = count;
    }
    p.m_LastServerChangeRemoteID = row.valueAsULongLong(QStringLiteral("LastServerChangeRemoteID"), nullptr, true);

    // A row without a creator takes the owner instead, which is why the owner has to be loaded by
    // now.
    if (p.m_SpaceCreator == 0)
        setSpaceCreatorInDB(p.m_SpaceOwner);

    // No modified signal: the Space is still half loaded at this point.
    setEncryptedSpaceDetails(row, false);

    // An archived Space gets no volume information. The lookup needs the root path read above.
    if (syncToFileSystem && p.m_Mode != M_Archived)
        p.m_VolumeInfo = QSharedPointer<const CFSVolumeInfo>::create(
            CFSVolumeInfo::getVolumeInfoByPath(p.m_SpaceRoot, false));

    {
        // The entry for "/" is the Space's root folder. No row leaves the ID at 0; with several,
        // the first one counts.
        CDBQuery root = api.getFile(m_SpaceID, QString(), QStringLiteral("/"));
        quint32 rootID = 0;
        int rows = 0;
        while (root.next()) {
            if (rows++ == 0)
                rootID = root.valueAsUInt(QStringLiteral("ID"), nullptr, true);
        }
        // More than one root is reported but does not stop the load.
        if (rows > 1)
            kmPrintAssert("spaceRoot.checkRows(CDBQuery::NoneOrSingle)", __FILE__, __LINE__, nullptr);
        p.m_LocalSpaceRootFileID = rootID;
    }

    {
        CDBQuery users = api.getSpaceUsers(m_SpaceID, 0, 0);
        while (users.next()) {
            // Each load makes new member objects, so a holder of an older one keeps it unchanged.
            // The shared device map is passed along to be used with the member's details.
            const QSharedPointer<CSpaceUser> user(new CSpaceUser);
            user->setUserDetails(users, p.m_DeviceMap);
            p.m_Users.insert(user->getUserID(), user);
        }
    }

    // Two settings hang on these rights. Without bit 0x400 the Space is set read-only, and without
    // bit 0x80 the trash expiry is 0 whatever the row says. Rights of 0x80 therefore give a
    // read-only Space with the stored expiry.
    const quint32 rights = getLocalUserRights(true);
    setIsReadOnlySpace(!(rights & 0x400), false);
    p.m_TrashExpiry = (rights & 0x80) ? row.valueAsInt(QStringLiteral("TrashExpiry"), nullptr, true) : 0;

    // One reading of the clock serves as the default for both times and as the end of the comment
    // count. A Space that was never viewed, with a stored 0, thus starts with an empty interval
    // and no new comments.
    const QDateTime now = CClock::instance()->now();
    setLastViewTime(spaceColumnTime(row, "LastViewTime", now), false);
    setRecentActivityTime(spaceColumnTime(row, "RecentActivityTime", now), false);

    setNewCommentsCount(api.getNewCommentsBetweenTimestamps(m_SpaceID, p.m_LastViewTime, now), true);

    const bool statisticsOk = p.m_ServerStatistics.initFromDB();
    KM_ASSERT(statisticsOk);

    // A snapshot in a phase outside this set does not count as the most recent one.
    const QSet<CSnapshot::Phase> phases {CSnapshot::New, CSnapshot::Uploading, CSnapshot::Uploaded,
        CSnapshot::Synced, CSnapshot::Uploaded_And_Synced};
    p.m_MostRecentSnapshotLogPosition
        = CSnapshotTask::getMostRecentSnapshot(this, phases, 0).getSpaceLogPosition();
}

// Reads the URL and the key, which are stored encrypted. setSpaceDetails() calls it inside its own
// hold and without a signal; a separate update can ask for the signal.
void CSpace::setEncryptedSpaceDetails(CDBQuery &row, bool emitModified)
{
    {
        // The inner block ends this hold before the signal below is emitted.
        KM_SPACE_LOCKER(locker, this, LK_Write);
        QByteArray urlBytes;
        QByteArray keyBytes;
        // The key is tried only after the URL could be read. Each decryption sets or clears the
        // same error, so a readable key would otherwise wipe out the error the URL has just
        // raised.
        if (decryptSpaceField(row.valueAsByteArray(QStringLiteral("URL"), nullptr, true), urlBytes))
            decryptSpaceField(row.valueAsByteArray(QStringLiteral("SpaceKey"), nullptr, true), keyBytes);
        if (!urlBytes.isEmpty()) {
            CTransferUrl url;
            url.setEncodedUrl(urlBytes);
            d->m_SpaceURL = url;
        }
        // Written in either case: when the URL could not be read, keyBytes was never filled and
        // the key becomes empty. The URL differs, as it is replaced only by a non-empty one.
        d->m_SpaceKey = QString::fromLatin1(keyBytes);
    }
    if (emitModified)
        emit doSpaceModified(m_SpaceID);
}

bool CSpace::encryptDatabaseField(const QByteArray &in, QByteArray &out)
{
    // An empty field and the placeholder "-" are stored as they are, and decryptDatabaseField()
    // recognises both again. Encrypting them would hide from it that there is no value.
    if (in.isEmpty() || in == "-") {
        out = in;
        return true;
    }
    if (!CLocalCrypter().encrypt(&CTask::isApplicationRunning, in, out)) {
        KM_CRITICAL << "Unabled to encrypt space field data";
        return false;
    }
    return true;
}

bool CSpace::decryptDatabaseField(const QByteArray &in, QByteArray &out)
{
    // Cleared first, so an early return cannot leave the caller with the bytes of an earlier
    // field.
    out.clear();
    // The placeholders that encryptDatabaseField() lets through count as no value, so the result
    // is false although nothing went wrong in the crypter.
    if (in.isEmpty() || in == "-")
        return false;
    // An empty plain text counts as a failure too, so true promises at least one byte.
    return CLocalCrypter().decrypt(&CTask::isApplicationRunning, in, out) && !out.isEmpty();
}

// Ties the Space's error state to the latest field: a success clears E_KeyUnreadable and a failure
// sets it, including for an empty field. With several fields, stop at the first failure, or a
// later success hides it.
bool CSpace::decryptSpaceField(const QByteArray &in, QByteArray &out)
{
    const bool ok = decryptDatabaseField(in, out);
    if (ok)
        unsetSpaceError(E_KeyUnreadable, true);
    else
        setSpaceError(E_KeyUnreadable, true);
    return ok;
}

bool CSpace::reinitFromDB()
{
    // One write hold for the whole reload: no reader sees a half-loaded
    // Space. The private object stays; members, devices and volume
    // information are replaced, and whoever holds the old ones keeps them.
    KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
    CDBQuery row = CDBAPI().getOneSpace(m_SpaceID, 0);
    // Without a row the call ends before anything was touched, and the Space keeps its present
    // state.
    if (!row.next())
        return false;
    // What the row cannot give back is saved before resetForReload() and restored afterwards.
    const bool kmpv3 = d->m_KMPv3Compatible;
    const QMap<quint64, ATransfer::CSpacePITSnapshotData> snapshots = d->m_PointInTimeSnapshots;
    const CSpaceStatistics::CStatisticValues values = d->m_ServerStatistics.getValues();
    const bool warningSent = d->m_NearMaximumWarningSent;
    // Owed since an unclean stop until the Space has scanned: not a field of
    // the row.
    const bool uncleanStopScan = d->m_UncleanStopScan;
    d->resetForReload(m_SpaceID);
    d->m_NearMaximumWarningSent = warningSent;
    d->m_UncleanStopScan = uncleanStopScan;
    setSpaceDetails(row);
    // Restored after the load. For the statistics the order is essential: setSpaceDetails() reads
    // them from the database, and the values kept in memory have to be applied on top of that.
    d->m_KMPv3Compatible = kmpv3;
    d->m_PointInTimeSnapshots = snapshots;
    d->m_ServerStatistics.updateStats(values);
    // The values carried over are not new: a set time of 0 and the request flag ask for fresh ones
    // as soon as possible.
    d->m_ServerStatistics.setSetTime(0);
    d->m_ServerStatistics.setRequestedAsap(true);
    // Takes the lock once more on this thread, inside the hold from above, so the queues are
    // emptied before any reader sees the reloaded Space.
    reset();
    setEnabled(true);
    return true;
}

void CSpace::reset()
{
    // The delayed events go back to the incoming queue in a transaction:
    // the database lock comes before the Space's.
    KM_SPACE_LOCKER(spaceLocker, this, LK_DatabaseWrite);
    // ---- Soft locks
    m_SoftLocks->reset();
    // File notifications, archiver and rescan errors matter only where Spaces are synchronised
    // with the file system.
    if (sSettings() && sSettings()->isSyncToFileSystemSupported()) {
        d->m_FSNotifications.clear();
        m_ArchiverTask->initialize();
        d->m_RescanErrors.reset();
    }
    d->m_DelayedEventManager->initialize();
    // The GUI events have a lock of their own, taken last. The order is database, Space, GUI
    // events; code that needs several of them has to keep to it.
    QWriteLocker locker(&d->m_GuiEventLock);
    d->m_GuiEventManager->removeAll();
}

// ---- Getters ----------------------------------------------------------------

CSpace::Mode CSpace::getMode() const { return d->m_Mode; }
// These getters read a single value without the Space's lock. Two calls in a row can fall on
// either side of a reload, so a caller that needs values belonging together has to hold the lock
// itself.
QFlags<CSpace::SpaceFlag> CSpace::getSpaceFlags() const { return d->m_Flags; }
bool CSpace::isVirtualSpace() const { return d->m_Flags.testFlag(SF_Virtual); }
quint32 CSpace::getLocalUser() const { return d->m_LocalUser; }
quint32 CSpace::getLocalDeviceID() const { return d->m_LocalDevice; }
quint32 CSpace::getSpaceCreator() const { return d->m_SpaceCreator; }
quint32 CSpace::getSpaceOwner() const { return d->m_SpaceOwner; }
quint32 CSpace::getServerVersionCount() const { return d->m_ServerVersionCount; }
quint32 CSpace::getHostID() const { return d->m_HostID; }
bool CSpace::iAmOwner() const { return d->m_SpaceOwner == d->m_LocalUser; }
quint64 CSpace::getRestoreID() const { return d->m_RestoreID; }
quint32 CSpace::getLocalSpaceRootFileID() const { return d->m_LocalSpaceRootFileID; }
CSpace::DefaultJoinMode CSpace::getDefaultJoinMode() const { return d->m_DefaultJoinMode; }
bool CSpace::isEnabled() const { return d->m_Enabled; }
void CSpace::setEnabled(bool enabled) { d->m_Enabled = enabled; }
bool CSpace::settingsRetrievedFromServer() const { return d->m_SettingsRetrievedFromServer; }
void CSpace::setSettingsRetrievedFromServer(bool retrieved) { d->m_SettingsRetrievedFromServer = retrieved; }
int CSpace::getTrashExpiryValue() const { return d->m_TrashExpiry; }
QDateTime CSpace::getPointInTimeSnapshotCreateTime() const
{
    // Unlike the plain numbers above, a QDateTime must not be copied while a writer replaces it,
    // hence the read hold. The string, path and URL getters below do the same.
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_PointInTimeSnapshotCreateTime;
}

bool CSpace::setSpaceRootID(quint32 fileID)
{
    d->m_LocalSpaceRootFileID = fileID;
    return true;
}

bool CSpace::isArchived() const
{
    // Read once, so that all comparisons judge the same phase even if it changes meanwhile.
    const Phase phase = getPhase();
    return phase == P_USER_LEFT_ARCHIVE || phase == P_USER_LEFT_ARCHIVE_DELINFS || phase == P_ARCHIVED
        || phase == P_USER_LEFT_ARCHIVE_KEEPCACHE_BACKUPFS;
}

bool CSpace::isReadable() const
{
    // No phase is both readable and archived, but some may be neither, so one answer cannot be
    // derived by negating the other.
    const Phase phase = getPhase();
    return phase == P_ACTIVE || phase == P_ACTIVE_IMPORT_SPACE_FROM_FS || phase == P_UNPURGING_SPACE_IN_FS
        || phase == P_UNPURGING_SPACE_FROM_BACKUP || phase == P_SERVER_GONE;
}

QString CSpace::getOrignalName() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_OriginalName;
}

void CSpace::setOriginalNameForTesting(const QString &name)
{
    KM_SPACE_LOCKER(locker, this, LK_Write);
    d->m_OriginalName = name;
}

QString CSpace::getSpaceName() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    const CPath &root = d->m_SpaceRoot;
    if (root.isEmpty())
        return d->m_OriginalName;
    // For /home/Team this gives Team. A path that is nothing but a root has no components to take
    // a name from, so the root itself is used.
    return root.components(true).isEmpty() ? root.root() : root.name();
}

QString CSpace::getLocalName() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    const CPath &root = d->m_SpaceRoot;
    // Here lies the difference from getSpaceName(): without a root folder there is no local name,
    // and the original name is not used in its place.
    if (root.isEmpty())
        return QString();
    return root.components(true).isEmpty() ? root.root() : root.name();
}

QByteArray CSpace::getGlobalSpaceID() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_GlobalID;
}

CPath CSpace::getSpaceRoot() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_SpaceRoot;
}

CPath CSpace::getVirtualSpaceRoot() const { return getSpaceRoot(); }

CPath CSpace::getPreviousSpaceRoot() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_PreviousSpaceRoot;
}

CPath CSpace::getBackupSpaceRoot() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_BackupSpaceRoot;
}

QString CSpace::getSpaceKeyAscii() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_SpaceKey;
}

CKeyAES CSpace::getSpaceKeyBytes() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    // The key is kept as Base64 text and decoded on each call; getSpaceKeyAscii() returns the same
    // key in its text form.
    const QByteArray bytes = QByteArray::fromBase64(d->m_SpaceKey.toLatin1());
    return CKeyAES(bytes.constData(), bytes.size());
}

QByteArray CSpace::getGlobalServerID() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_DepotGlobalID;
}

QDateTime CSpace::getCreationTime() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_CreationTime;
}

CTransferUrl CSpace::getSpaceURL() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    CTransferUrl url = d->m_SpaceURL;
    // The restore ID is kept apart from the stored URL and added to the copy only, so it is always
    // the current one. The string getters below use the stored URL and do not add it.
    url.setRestoreID(qint64(d->m_RestoreID));
    return url;
}

QString CSpace::getCompleteLogicalURL() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_SpaceURL.toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF));
}

QString CSpace::getEncodedServerString() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    // This string is the key under which the space manager looks up the host, for the flags as
    // well as the version. Another component mask or encoding would make those lookups ask for a
    // different host string.
    return d->m_SpaceURL.asString(CTransferUrl::UrlComponents(0x1C), true, CTransferUrl::Unencoded);
}

QString CSpace::getURL() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    // Selects other components than getEncodedServerString(), 0x2C against 0x1C, and encodes them,
    // so the two strings are not interchangeable.
    return d->m_SpaceURL.asString(CTransferUrl::UrlComponents(0x2C), false, CTransferUrl::Encoded);
}

quint64 CSpace::getRemoteSpaceID() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    bool ok = false;
    // The user name in the URL is the remote ID in decimal: "4711" gives 4711. Text that is no
    // number, or is too large for 64 bits, gives 0.
    const quint64 id = d->m_SpaceURL.getUserName().toULongLong(&ok, 10);
    return ok ? id : 0;
}

QFlags<CDBHostFlag::Flag> CSpace::getSpaceServerFlags() const
{
    CSpaceManager *manager = sSpaceManager();
    return manager ? manager->getHostInfo(getEncodedServerString()).getFlags() : QFlags<CDBHostFlag::Flag>();
}

CVersionNumber CSpace::getServerVersion() const
{
    CSpaceManager *manager = sSpaceManager();
    // Version 0.0.0 fails all three version tests below, so an unknown server counts as an old
    // one.
    if (!manager)
        return CVersionNumber(0, 0, 0);
    // The server string is fetched first, and its read hold has ended by the time the manager is
    // asked.
    const CDBHost host = manager->getHostInfo(getEncodedServerString());
    // Negative parts are raised to 0 before the cast; a -1 would otherwise turn into 4294967295
    // and pass for a very new server.
    return CVersionNumber(uint(qMax(0, host.getServerVersionMajor())), uint(qMax(0, host.getServerVersionMinor())),
        uint(qMax(0, host.getServerVersionPatch())));
}

namespace {
// Major above 3, or 3 with minor above 7, or 3.7 with at least the patch.
bool spaceServerAtLeast37(const CVersionNumber &version, uint patch)
{
    // The patch matters only within 3.7. For a required patch of 5, versions 3.7.5, 3.8.0 and
    // 4.0.0 pass, while 3.7.4 and 3.6.9 do not.
    if (version.getMajorNo() != 3)
        return version.getMajorNo() > 3;
    if (version.getMinorNo() != 7)
        return version.getMinorNo() > 7;
    return version.getPatchNo() >= patch;
}
} // namespace

bool CSpace::isServer37orLater() const { return spaceServerAtLeast37(getServerVersion(), 0); }
bool CSpace::isServer372orLater() const { return spaceServerAtLeast37(getServerVersion(), 2); }
bool CSpace::isServer375orLater() const { return spaceServerAtLeast37(getServerVersion(), 5); }

void CSpace::initVersionCache() { d->m_VersionCache->initVersionCache(); }
void CSpace::closeVersionCache() { d->m_VersionCache->closeCache(); }


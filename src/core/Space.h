#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QBitArray>
#include <QByteArray>
#include <QDateTime>
#include <QFlags>
#include <QHash>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QtGlobal>

#include "IniFile/VersionNumber.h"
#include "core/KMPv3SpaceMeta.h"
#include "core/NetworkState.h"
#include "core/SoftLock.h"
#include "core/SpaceLock.h"
#include "core/SpaceRef.h"
#include "core/SpaceStatistics.h"
#include "core/SpaceUser.h"
#include "core/Task.h"
#include "core/UserAddress.h"
#include "db/DBFlags.h"
#include "db/DBSpaceMetaType.h"
#include "db/RightMap.h"
#include "db/TransferTypes.h"
#include "db/TransferUrl.h"
#include "kernel/Kernel.h"
#include "misc/Optional.h"
#include "misc/ReadWriteLock.h"
#include "transfer/Transfer.h"
#include "transfer/TransferProtocol.h"

class CArchiverTask;
class CDBFile;
class CDBSnapshot;
class CDBQuery;
class CDelayedEventManager;
class CDelayedSynchronizerTask;
class CDownloaderTask;
class CEvent;
class CFSFilter;
class CFSVolumeInfo;
class CGuiEventManager;
class CKeyAES;
class CKMPv3TaskSynchronization;
class CKMPv3SpaceSetting;
class CLogPollerTask;
class CMessageBuilderTask;
class COfflineAvailableSpaceTask;
class CPath;
class CMember;
class CReadConfirmationTask;
class CRescanErrorInfo;
class CScanJob;
class CScannerTask;
class CSnapshotTask;
class CSoftLockingTask;
class CSoftLocks;
class CSpaceFileCache;
class CSpacePrivate;
class CSynchronizerTask;
class CTask;
class CTaskCoordinator;
class CTransferOutTask;
class CVersionCache;
class CWipeOutSpaceTask;
class CXmlStreamWriter;
class QuaZip;

// One Space: a shared, encrypted folder kept in step with its servers. The
// space manager creates one per tbl_space row, owns it through shared
// pointers and hands it out locked (see LockType); nobody else creates one.
// Any thread. Persisted fields change only under LK_DatabaseWrite, database
// first, memory after; signals leave queued through the signal hub.
//
// The lock rule. The private data (one object for the Space's life) is
// guarded by the Space lock: an operation that reads it takes LK_Read (or
// runs under a caller's hold, which its comment names: "NoLock", "caller
// holds"), one that changes it LK_Write or LK_DatabaseWrite. Without a
// lock, and only so, an operation may read or set a single scalar field,
// which is an atomic (the task tests read them under the task lock, which
// must never wait for a Space); such reads may see a reload half done, so
// whoever needs several fields to agree holds the Space. The request flags
// of the snapshot hand-shake are atomics of their own; the managers and the
// soft-lock list are made with the Space, never replaced, and guard
// themselves. Members, devices, managers and volume information are handed
// out shared: what a getter returns stays valid as long as the caller
// keeps it.
// Shared ownership throughout (CSpacePtr); its helpers reach it through a
// CSpaceLink, which takes a strong reference from here for each use.
class CSpace : public QObject, public CKernel, public QEnableSharedFromThis<CSpace>, public CSpaceEnums
{
    Q_OBJECT
    Q_DISABLE_COPY(CSpace)

public:
    // The step reached while deleting the Space on the server and the
    // counters of failed folder removals (runtime only, zero at load).
    struct DeleteState {
        int Step = 0;
        int TransferInAttempts = 0;
        int TransferOutAttempts = 0;
        int SpaceFolderAttempts = 0;
        // Shared by the Space's folders of the version cache and the
        // offline cache.
        int CacheAttempts = 0;
    };

    // ---- Construction and loading (Space.cpp) ------------------------------

    explicit CSpace(quint32 spaceID);
    ~CSpace() override;

    // Loads every persisted field from the current row of a query over all
    // columns of tbl_space. Takes LK_DatabaseWrite.
    void setSpaceDetails(CDBQuery &row);
    // Loads URL and key from the row's encrypted columns. Takes LK_Write.
    void setEncryptedSpaceDetails(CDBQuery &row, bool emitModified);
    // Re-reads the row into the same private data (new members, same managers)
    // under LK_DatabaseWrite; false, and nothing changed, when the row is gone.
    bool reinitFromDB();
    void reset();

    // The local crypter over a database field; "-" and empty stand for a
    // missing value.
    static bool encryptDatabaseField(const QByteArray &in, QByteArray &out);
    static bool decryptDatabaseField(const QByteArray &in, QByteArray &out);
    // decryptDatabaseField, keeping E_KeyUnreadable in step with its result.
    bool decryptSpaceField(const QByteArray &in, QByteArray &out);

    // ---- Backup element (Space_Backup.cpp) ----------------------------------
    // Writes the children of the Space's backup element under LK_Read. They
    // hold the Space key and the URL with its credentials in clear: the
    // caller protects the document, and nobody logs it.
    void exportSpaceToXml(CXmlStreamWriter &writer);

    // ---- Column setters (Space_Setters.cpp) --------------------------------
    // Each compares with memory first, writes the database, then memory.

    bool setHostID(quint32 hostID);
    bool setMode(Mode mode);
    bool setSpaceFlags(QFlags<SpaceFlag> flags);
    bool setServerGlobalId(const QByteArray &id);
    // The URL in memory changes only when the encrypted column was written.
    bool setSpaceURLInDB(CTransferUrl url, bool notifyKeyRepository, bool repositoryFlag);
    bool setPreviousSpaceRootInDB(const CPath &path);
    bool setBackupSpaceRootInDB(const CPath &path);
    bool setSpaceCreatorInDB(quint32 userID);
    bool setSpaceOwnerInDB(quint32 userID, bool setRights);
    bool setSpaceCreationTimeInDB(QDateTime time);
    bool setSpaceLocalUserInDB(quint32 userID, quint32 deviceID);

    // ---- Getters (Space.cpp) -----------------------------------------------
    // Scalars without a lock (atomics), texts, paths and times under LK_Read.

    quint32 getSpaceID() const { return m_SpaceID; }
    Phase getPhase() const;
    QFlags<PhaseOption> getPhaseOptions() const;
    Mode getMode() const;
    QFlags<SpaceFlag> getSpaceFlags() const;
    bool isVirtualSpace() const;
    quint32 getLocalUser() const;
    quint32 getLocalDeviceID() const;
    quint32 getSpaceCreator() const;
    quint32 getSpaceOwner() const;
    // The stored ServerVersionCount column, as the Space row was last read.
    quint32 getServerVersionCount() const;
    quint32 getHostID() const;
    bool iAmOwner() const;
    quint64 getRestoreID() const;
    quint32 getLocalSpaceRootFileID() const;
    bool setSpaceRootID(quint32 fileID);
    DefaultJoinMode getDefaultJoinMode() const;
    bool isEnabled() const;
    void setEnabled(bool enabled);
    bool settingsRetrievedFromServer() const;
    void setSettingsRetrievedFromServer(bool retrieved);
    bool isArchived() const;
    bool isReadable() const;
    int getTrashExpiryValue() const;
    QDateTime getPointInTimeSnapshotCreateTime() const;
    QDateTime getLastViewTime() const;
    QDateTime getRecentActivityTime() const;

    QString getOrignalName() const;
    // For Spaces made without a row in tests.
    void setOriginalNameForTesting(const QString &name);
    QString getSpaceName() const;
    QString getLocalName() const;
    QByteArray getGlobalSpaceID() const;
    CPath getSpaceRoot() const;
    CPath getVirtualSpaceRoot() const;
    CPath getPreviousSpaceRoot() const;
    CPath getBackupSpaceRoot() const;
    QString getSpaceKeyAscii() const;
    CKeyAES getSpaceKeyBytes() const;
    QByteArray getGlobalServerID() const;
    QDateTime getCreationTime() const;
    CTransferUrl getSpaceURL() const;
    QString getCompleteLogicalURL() const;
    QString getEncodedServerString() const;
    QString getURL() const;
    quint64 getRemoteSpaceID() const;
    // From the host information of the Space's server (see
    // CSpaceManager::getHostInfo); empty for an unknown server.
    QFlags<CDBHostFlag::Flag> getSpaceServerFlags() const;
    CVersionNumber getServerVersion() const;
    // 3.7.0 or later, and 3.7.2 or later.
    bool isServer37orLater() const;
    bool isServer372orLater() const;
    bool isServer375orLater() const;

    void initVersionCache();
    void closeVersionCache();

    // ---- Members and devices (Space_Members.cpp) ---------------------------
    // Lookups take LK_Read for their own duration. A returned member or
    // device is shared: it stays valid for as long as the caller keeps it,
    // also across a reload of the Space, which replaces the members (a kept
    // one then no longer changes with the Space). Reading or changing one
    // still wants the Space held as for its fields. Changes take
    // LK_DatabaseWrite and write the database before the memory.

    QSharedPointer<CSpaceUser> getUser(quint32 userID) const;
    QMap<quint32, QSharedPointer<CSpaceUser>> getUsers() const;
    // The first member in user-ID order with that address-book entry.
    QSharedPointer<CSpaceUser> getUserByAddressID(quint32 addressID) const;
    // Exact (case-sensitive) registration user name.
    QSharedPointer<CSpaceUser> getUserByUserName(const QString &name) const;
    // Among members without user name only; the e-mail ignoring case.
    QSharedPointer<CSpaceUser> getEmailUser(const QString &email) const;
    QSharedPointer<CSpaceUser> getUserByUserNameOrEmail(const QString &name, const QString &email);
    QSharedPointer<CSpaceUser> getUserByDeviceID(quint32 deviceID) const;
    // By effective rights (the owner counts as administrator), user-ID order.
    QList<QSharedPointer<CSpaceUser>> getAdminUsers() const;
    bool iAmLastAdmin() const;
    // No administrator besides `userID` (which itself is not tested).
    bool isLastAdmin(quint32 userID);

    // The member from the device map (all zero when unknown); true only for
    // a member with all three IDs.
    bool getMemberByGlobalDeviceID(QString globalID, CMember &member);
    bool getMemberByDeviceID(quint32 deviceID, CMember &member);
    bool getLocalMember(CMember &member);
    bool getMemberByUserNameAndRegServerDeviceID(
        const QString &name, quint32 regServerDeviceID, CMember &member) const;
    QHash<quint32, CMember> getAllDeviceAndUserIDs() const;
    QString getDeviceGlobalIDByDeviceID(quint32 deviceID);
    QString getUserNameByDeviceID(QString globalID);
    QSharedPointer<CUserDevice> getLocalDevice() const;
    // This device's global ID in the Space; empty without a local device.
    QString getLocalDeviceGlobalID() const;
    // (user ID, device ID) to device name, over every device of every member.
    QHash<QPair<quint32, quint32>, QString> getAllUserDeviceNames() const;
    QHash<quint32, QString> getAllUserDisplayNames() const;
    // The lowest minimum client version over the entries of all members;
    // the empty version when one is unknown or there is no member.
    CVersionNumber getMinimumClientVersionNumberOfActiveDevices() const;

    // 0 without local member; Read/Write for an inbox user; with
    // `ownerIsAdmin` the effective rights, else the stored ones.
    QFlags<CRightMap::ERightFlag> getLocalUserRights(bool ownerIsAdmin) const;
    // Visible entries for the members met while active with the right to see
    // members; otherwise new entries stay invisible.
    CUserAddress::VisibilityChangePolicy getAddressFlagsPolicyForNewUser();
    QString getCreatorUserName(bool displayName) const;
    QString getCreatorRegServer() const;
    QString getOwnerUserName(bool displayName) const;
    QString getOwnerRegServer() const;
    QString getOwnerRegEmail() const;

    // An address that already has a member updates that member.
    bool addUser(quint32 addressID, QString name, CSpaceUser::UStatus status, QDateTime time,
        QFlags<CRightMap::ERightFlag> rights, quint32 &userID, bool setStatusTime);
    bool addDevice(quint32 userID, QString globalID, quint32 regServerDeviceID,
        CUserDevice::DStatus status, QDateTime time, CSettings::DevCat category, QString name,
        QString type, quint32 &deviceID);
    // The device ID of an event's author; an unknown device of a named user
    // is created (with its address and member when missing). 0 when
    // unknown without name, for a kicked user, or on failure.
    quint32 getDeviceIDByDeviceGlobalID(QString globalID, QString userName);
    bool setUserStatusByUserID(
        quint32 userID, CSpaceUser::UStatus status, QDateTime time, bool dropSoftLocks);
    bool setDeviceStatusByUserID(quint32 userID, quint32 deviceID, CUserDevice::DStatus status,
        QDateTime time, int *activeDevices);

    // ---- Status, errors and status messages (Space_Status.cpp) -------------
    // Every server result reaches the Space through setLastResult(), which
    // turns it into status words, error bits and the error message. Changes
    // take the Space lock; task toggling, refreshes and doSpaceModified
    // follow after it is released. The bits and words are read without a
    // lock (atomics); the message and the status text under LK_Read.

    // The selected host-server status word; SST_All ORs both.
    QFlags<ATransfer::HostServerStatusFlag> getSpaceStatus(SpaceStatusType type) const;
    Errors getSpaceErrors() const;
    // Every bit of `errors` set; for no bits, whether no error bit is set.
    bool hasSpaceError(Errors errors) const;
    // Whether an offline bit outside `except` is set.
    bool isOffline(Errors except) const;
    QString getSpaceErrorMessage() const;
    bool isReadOnlySpace() const;
    // The one status text of the Space with its icon and code, from its
    // phase, error bits and status words.
    QString getStatusMessage(Icon &icon, StatusCode &code) const;
    QString getStatusMessage(Icon &icon) const;
    QPair<Icon, QString> getStatusMessage() const;
    // "space", "delete", "archived" ... in value order; "space" for others.
    static QString iconToString(Icon icon);

    // Both return whether the error bits changed; the follow-ups (scan,
    // task toggling) depend on the bits asked for, not on the change.
    bool setSpaceError(Errors errors, bool emitModified);
    bool unsetSpaceError(Errors errors, bool emitModified);
    void setUpgradeRequired();
    // Stores a status word: `kmpv3` selects SST_HostServer, else `type`.
    // Only statistics results change the depot-full bit 0x10; another result
    // reporting a different one asks for statistics (`fetchStatistics`).
    void setSpaceStatus(bool kmpv3, QFlags<ATransfer::HostServerStatusFlag> flags, SpaceStatusType type,
        Error error, bool &changed, bool &fetchStatistics);
    // Sets or clears bit 0x10 in word 1 (`kmpv3Word`) or word 0.
    void setDiskLimitReachedStatus(bool kmpv3Word, bool reached);
    // The entry point for every server result. `changed` reports a stored
    // recovery (new restore ID or log position). Callers pass SST_TransferOut
    // with E_UploadOffline (upload task), SST_HostServer with
    // E_StatisticsOffline (statistics) or with E_PollOffline (log polls).
    void setLastResult(const ATransfer &result, bool &changed, SpaceStatusType type, Error error);
    // `decorate` redecorates the Space folder; a read-only Space loses the
    // local user's soft locks.
    void setIsReadOnlySpace(bool readOnly, bool decorate);
    // Logs a result when it turns into or out of an error.
    void printDebugResult(const ATransfer &result);

    // ---- Statistics and counters (Space_Counters.cpp) ---------------------

    // New server statistics (from the statistics poller). The first ones, or
    // `force`, schedule the phase task and toggle the transfer tasks.
    void setStatisticValues(const CSpaceStatistics::CStatisticValues &values, bool force);
    CSpaceStatistics getStatistics() const;
    // Asks the statistics poller to fetch this Space's statistics soon.
    void refreshSpaceStatistics();
    bool shouldFetchSpaceStatistics() const;
    // True for WebDAV Spaces and Spaces without remote ID, which get none.
    bool hasStatisticsRetrievedFromServer() const;
    // Milliseconds since 1970 of the last statistics; 0 for never.
    qint64 getStatsSetTime() const;
    bool statsOlderThan(quint32 seconds) const;
    quint64 getDepotVolumeLimit() const;
    quint64 getDepotVolumeAct() const;

    // Counts and sizes from the database; each returns the query's result.
    bool refreshTotalFileCountAndSize();
    bool refreshLocalFileCountAndSize();
    bool refreshTrashedFileCountAndSize();
    bool refreshPointInTimeSnapshotCountAndSize();
    bool hasTotalCountAndSizeInfo() const;
    bool hasLocalCountAndSizeInfo() const;
    bool hasTrashedCountAndSizeInfo() const;
    bool hasPointInTimeCountAndSizeInfo() const;
    // 0 while unknown.
    quint64 getTotalFileCount() const;
    quint64 getLocalFileCount() const;
    quint64 getTrashedFileCount() const;
    quint64 getPointInTimeSnapshotCount() const;
    quint64 getTotalSize() const;
    quint64 getLocalSize() const;
    quint64 getTrashedSize() const;
    quint64 getPointInTimeSnapshotSize() const;
    CLocalSpaceStatistics getLocalSpaceStatistics() const;

    quint32 getNewCommentsCount() const;
    quint32 getNewActivitiesCount() const;
    bool setNewCommentsCount(quint32 count, bool force);
    bool setNewActivitiesCount(quint32 count, bool force);
    // Only a later time than the stored one is taken (and written).
    bool setLastViewTime(const QDateTime &time, bool emitSignal);
    bool setRecentActivityTime(const QDateTime &time, bool emitSignal);

    // The modification number of the Space's KMPv3 meta data, sent back
    // with the next poll.
    quint64 getModNo() const;
    void setModNo(quint64 modNo);
    quint32 getLogPageSize() const;

    // ---- Point-in-time recovery (Space_PointInTime.cpp) --------------------
    // KMPv3 hosts from 3.7 on keep point-in-time snapshots of a Space. Server
    // calls run without a Space lock; list and state changes under LK_Write
    // or LK_DatabaseWrite; signals after the lock is released. Administrative
    // calls test the local user's effective rights.

    // Snapshot settings, statistics 7 to 9 (-1 when absent).
    qint64 getLastPITRecoverySnapshotID() const;
    qint64 getPITRecoverySnapshotFrequency() const;
    qint64 getPITRecoverySnapshotMaxAge() const;
    // The last snapshot ID read as a signed number is not negative.
    bool isPITRecoveryEnabled() const;
    // False without any value or when the server refuses; true without a
    // server call when every given value is the current one.
    bool setPointInTimeRecoverySnapshotSettings(
        const COptional<bool> &enabled, const COptional<qint64> &frequency, const COptional<qint64> &maxAge);
    // Rebuilds the list from the server (empty when the call fails) and
    // always signals the change; false when the server gave no list.
    bool refreshPointInTimeRecoverySnapshots();
    // Caller holds LK_Write: merges the records; a highest ID other than
    // statistic 7 corrects the statistic in memory and sets `changed`.
    void updateSnapshotListNoLock(const QList<ATransfer::CSpacePITSnapshotData> &list, bool &changed);
    QMap<quint64, ATransfer::CSpacePITSnapshotData> getPITRecoverySnapshots() const;
    bool createPointInTimeRecoverySnapshot();
    // Refreshes the list whatever the server answered.
    bool deletePointInTimeSnapshot(quint64 snapshotID);
    // The snapshot a Space restored in recovery mode returns to, with its
    // times and end marks; 0 clears them.
    bool setCurrentPointInTimeRecoverySnapshotInfoInDB(quint64 snapshotID);
    // No lock.
    quint64 getPointInTimeSnapshotID() const;
    QDateTime getPointInTimeSnapshotModifyTime() const;
    // The end mark of the log of the type (messages for type 1, snapshot
    // messages otherwise) of the snapshot named by statistic 7; the start of
    // the log when none is listed.
    ATransferProtocol::CLogPosPtr getMostRecentPointInTimeRecoveryLogPosition(CTransferTypes::Type type) const;
    // Asks the phase task to commit the current snapshot once the log
    // poller has read to the end of the log.
    bool startCurrentPointInTimeRecovery();
    // Makes the server return to the current snapshot, then moves the log
    // positions to its end marks and drops newer read confirmations in one
    // transaction, and starts a blob clean-up. Nothing local changes when
    // the server refuses; a failed local step keeps the request so that the
    // phase task repeats the commit.
    bool commitCurrentPointInTimeRecovery();
    void setRecoverPointInTimeSnapshotRequested(bool on);
    void setLogPollerReadyForRecoverPointInTimeSnapshot(bool on);
    // The events that give the local user back administrator membership in
    // the log as it stood at the snapshot, queued both ways in one
    // transaction. Called by the synchronizer.
    bool createAndInsertLocalUserEventsForPointInTimeRecovery();

    // ---- Tasks: runnability, scheduling, toggling (Space_Tasks.cpp) ---------
    // The tests read the Space's fields without locking (callers hold a
    // Space lock for a consistent view); scheduling goes through the task
    // system's own locks. Every schedule operation does nothing while its
    // task's test is false.

    // The tasks whose runnability follows transfer results: downloader, log
    // poller, message builder, upload and snapshot (32 bits, built once).
    static const QBitArray &transferRunnabilityMask();

    bool isArchiverRunnable() const;
    bool isScannerRunnable() const;
    // The Space's file-system watcher (no task).
    bool isWatcherRunnable() const;
    // The synchronizer and the delayed synchronizer.
    bool isSynchronizerRunnable() const;
    bool isMessageBuilderRunnable() const;
    bool isTransferOutRunnable() const;
    bool isLogPollerRunnable() const;
    // Whether the Space takes part in the KMPv3 poll of all Spaces of a host.
    bool isMultiGetLogPollerRunnable() const;
    bool isDownloaderRunnable() const;
    bool isSnapshotRunnable() const;
    bool isOfflineAvailableSpaceTaskRunnable() const;
    // Whether the offline-available task will fetch a pinned version of
    // this Space, now or once a passing state (a snapshot, a phase on the
    // way to active) is over. False where nothing will without someone's
    // change: on the inbox user's agent, for a disabled user or wiped-out
    // device, a disabled Space, transfers switched off, or a Space leaving
    // or gone.
    bool willFetchPinnedVersions() const;
    bool isSoftLockingRunnable() const;
    bool isReadConfirmationRunnable() const;
    bool isWipeOutSpaceRunnable() const;
    // Transfers are on, the upload may run and has no problems.
    bool shouldCreateTransferOut() const;

    // For each set bit of the 32-bit array, the test of that task type; an
    // array of another size gives an empty one (asserted).
    QBitArray getTaskRunnability(const QBitArray &toCheck) const;
    // Schedules or unschedules the tasks whose bit differs, in ascending
    // type order. The downloader going off stops the running downloads.
    // With `kmpv3LogPolling` the log poller's bit going on asks for the
    // multi-Space poll instead.
    void toggleTasksByRunnability(
        const QBitArray &oldRunnability, const QBitArray &newRunnability, bool kmpv3LogPolling);

    void scheduleArchiver(quint64 ms);
    // At the front only while the archiver has no rescan error.
    void scheduleArchiverAsap(bool atFront);
    void scheduleScannerAsap();
    void scheduleScanner(quint64 ms);
    void scheduleSynchronizerAsap();
    void scheduleSynchronizer(quint64 ms);
    void scheduleDelayedSynchronizerAsap();
    void scheduleDelayedSynchronizer(quint64 ms);
    void scheduleMessageBuilderAsap();
    void scheduleMessageBuilder(quint64 ms);
    void scheduleTransferOutAsap();
    void scheduleTransferOut(quint64 ms);
    void scheduleDownloaderAsap();
    void scheduleDownloader(quint64 ms);
    void scheduleSnapshotAsap();
    void scheduleSnapshot(quint64 ms);
    void scheduleWipeOutAsap();
    void scheduleWipeOut(quint64 ms);
    void scheduleOfflineAvailableSpaceTaskAsap();
    void scheduleOfflineAvailableSpaceTask(quint64 ms);
    void scheduleSoftLockingTaskAsap();
    void scheduleReadConfirmationTaskAsap();
    void scheduleReadConfirmationTask(quint64 ms);
    // With KMPv3 the multi-Space poller polls the Space: the next poll time
    // is set (now, or now + ms) and that task scheduled.
    void scheduleLogPollerAsap();
    void scheduleLogPoller(quint64 ms);

    // On: scheduleAsap(false); off: unschedule().
    void toggleTask(CTask *task, bool on);
    // Message builder, upload, log poller, downloader, snapshot.
    void toggleTransferTasks();
    void toggleDownloaderAndOfflineAvailableTask();
    // Downloader, snapshot, message builder, upload, log poller.
    void unscheduleTransferTasks();
    // A runnable scanner gets an ST_Internal (ST_Initial before the first
    // scan) job; an unrunnable one loses its jobs and notifications.
    void toggleScannerTask();
    // Scanner (unless kept) and archiver, then the watcher is told.
    void toggleFileSystemTasks(bool keepScanner);
    // Every task of the Space.
    void toggleTasks(bool keepScanner, bool keepSnapshot);

    CTaskCoordinator *getSyncCoordinator() const { return m_Coordinator.get(); }
    CTransferOutTask *getTransferOutTask() const { return m_TransferOutTask.get(); }
    // The Space's managers live as long as the Space and, shared, as long
    // as any holder keeps them; no lock (the pointers never change).
    QSharedPointer<CDelayedEventManager> getDelayedEventManager() const;
    QSharedPointer<CGuiEventManager> getGuiEventManager() const;
    QSharedPointer<CVersionCache> getArchiveCache() const;
    // Null where sync to the file system is not supported.
    QSharedPointer<CSpaceFileCache> getSpaceFileCache() const;
    // The volume of the Space root (empty information while unknown); a
    // refresh or reload replaces it, the caller keeps the one it got.
    QSharedPointer<const CFSVolumeInfo> getVolumeInfo() const;
    // The one process-wide ignore filter.
    CFSFilter *getFSFilter() const;

    // The statistics poller fetches the Space's statistics early while set.
    void requestStatisticsAsap();
    bool isStatisticsRequestedAsap() const;
    // The persisted transfer-enabled flag; the argument changes nothing.
    bool getTransferEnabled(bool checkServer) const;
    void setTransferEnabled(bool enabled);
    bool isTransferOutHavingProblems() const;

    // ---- Scans, scan settings and rescan errors (Space_Scan.cpp) ------------
    // Where sync to the file system is not supported the reads give their
    // empty value and the changes are ignored.

    // Merges the job into the pending one when the scanner may run and the
    // scan mode accepts it; starts it unless a scan runs.
    void triggerScan(const CScanJob &job);
    // Makes the pending job current and schedules the scanner with its delay.
    void setScanJobToProcess();
    // Called by the scanner at the start and the end of a scan.
    void enterPerformScan();
    void exitPerformScan();
    CScanJob getLastScanJob() const;
    CScanJob getCurrentScanJob() const;
    CScanJob getNextScanJob() const;
    // Whether the scan mode (and for ST_Initial the phase, the setting
    // "scan-enabled" and SO_ScanOnStartUp) accepts the job.
    bool checkScanJob(const CScanJob &job) const;

    // Buffers the watcher's folders and asks for an ST_FSChange scan.
    bool setFSNotifications(const QList<CPath> &paths);
    bool hasFSNotifications() const;
    // The buffered folders sorted; empties the buffer.
    QList<CPath> getFSNotifications();

    // A new path with an error asks for an ST_Error scan.
    void setRescanError(const CRescanErrorInfo &error);
    bool hasRescanError(const CTask *task) const;
    bool hasRescanError(const CTask *task, const QByteArray &eventMD5) const;
    bool hasRescanError(const QString &pathAndName) const;
    bool hasAnyRescanError() const;
    void unsetRescanError(const CTask *task);
    void unsetRescanError(const CTask *task, const QByteArray &eventMD5);
    void unsetRescanError(const CTask *task, const QString &pathAndName);

    ScanMode getScanMode() const;
    bool setScanMode(ScanMode mode);
    QFlags<ScanOption> getScanOptions() const;
    // Every bit of the option set; for none, whether no option is set.
    bool hasScanOption(ScanOption option) const;
    bool setScanOption(ScanOption option);
    bool unsetScanOption(ScanOption option);
    // Milliseconds between periodic scans; 0 for none.
    quint64 getScanInterval() const;
    bool setScanInterval(quint64 ms);
    // The space manager's automatic interval (ms).
    quint64 getAutomaticScanInterval() const;
    // The duration of the last full scan (ms).
    quint64 getLastFullScanTime() const;
    void setLastFullScanTime(const QDateTime &when, quint64 durationMs);
    QDateTime getLastFullScanTimeStamp() const;
    bool isInitialScanned() const;
    // Setting it also ends a pending scan after an unclean stop.
    void setInitialScanned(bool scanned);
    // After an unclean stop the Space's first full scan (ST_Initial) runs
    // whatever "scan-enabled" and SO_ScanOnStartUp say: changes made while
    // the agent was down are found only by a scan.
    bool hasUncleanStopScan() const;
    void setUncleanStopScan(bool pending);
    bool isDecorated() const;
    void setIsDecorated(bool decorated);
    // Forcing local changes schedules the archiver for delayed versions and,
    // unless withoutScan, asks for an ST_Manual scan.
    bool forceLocalChanges() const;
    void setForceLocalChanges(bool force, bool withoutScan);
    quint32 getDelayedVersionsCount() const;
    void setDelayedVersionsCount(quint32 count);
    qint64 getLastInboxCheckTime() const;
    void setLastInboxCheckTime(qint64 time);
    void signalSpaceModified();

    // Snapshot, blob clean-up and recovery requests: atomics, read and
    // written from any thread without the Space lock (defined at the end of
    // Space_Tasks.cpp, the setters in Space_LogPositions.cpp and
    // Space_PointInTime.cpp). A request is cleared after the poller's
    // readiness for it, so that none is seen ready without its request.
    bool isSnapshotRequested() const;
    bool isSnapshotInProgress() const;
    bool isLogPollerReadyForSnapshot() const;
    bool isCleanupBlobsRequested() const;
    bool isLogPollerReadyForCleanupBlobs() const;
    bool isRecoverPointInTimeSnapshotRequested() const;
    bool isLogPollerReadyForRecoverPointInTimeSnapshot() const;

    // ---- What the space manager forwards to (least forms, Space_Forwarded.cpp)

    // ---- Export archive (Space_Export.cpp) ----------------------------------
    // For a Space restored with PF_Export (asserted by all four): one zip
    // archive in the Space root with the activities as CSV; the
    // offline-available task adds the files.

    // Prefix, Space name, the point-in-time snapshot's creation and
    // modification times (local, "yyyyMMddHHmmss") when valid, suffix.
    QString getExportFileBasename(const QString &prefix, const QString &suffix) const;
    CPath getExportFile() const;
    // Opened new (`create`) or for adding; null, with E_ExportFailed set,
    // when it cannot be opened. Closed by closeAndDeleteZip().
    QSharedPointer<QuaZip> getExportArchive(bool create);
    static void closeAndDeleteZip(QuaZip *zip);
    // Creates the archive with the activities entry; the activities mutex,
    // then the Space's write lock, are held throughout.
    bool exportSpaceActivitiesToArchive();

    // ---- Initialisation and root (Space_Init.cpp) --------------------------

    // Makes the root folder (a free variant of the root's name when taken)
    // and its record, sets both log positions to the initial one and moves
    // a Space in P_INIT_JOIN or P_INIT_RECOVER on to joining or recovering,
    // all in one transaction. Called by the phase task.
    bool initializeSpace();
    // Sets or clears E_PathNotFound by whether the root exists where the
    // phase needs it; the first argument changes nothing.
    bool checkSpaceRoot(bool, bool decorate);
    // Stores a new root (with `keepPrevious` also the old one as previous
    // root); the current root writes nothing. Both then check the root.
    bool setSpaceRootInDB(const CPath &root, bool keepPrevious);
    // Switches the Space's transfers; switching them off turns a virtual
    // Space into an ordinary folder in the Spaces folder.
    bool setTransferStateInDB(bool enabled);
    // Empties the Space's rows and hands the rest to the wipe-out task.
    bool wipeOutSpace();
    // Forgets the members' data in memory: creator and local user stay,
    // inactive and without devices. Always true.
    bool spaceDataDeleted(bool clearStatistics);
    void decorateSpaceFolder();
    void refreshVolumeInfo();
    // Read on first use.
    CFSVolumeInfo getPreviousVolumeInfo() const;
    CFSVolumeInfo getBackupVolumeInfo() const;
    // The Space's incoming or outgoing transfer folder, created when
    // missing, with `name` appended (the folder itself for an empty name).
    CPath getTransferInPath(const QString &name) const;
    CPath getTransferOutPath(const QString &name) const;

    enum DeleteAttempt {
        DA_TransferIn,
        DA_TransferOut,
        DA_SpaceFolder,
        DA_Cache,
    };
    DeleteState getDeleteState() const;
    void setDeleteStep(int step);
    void incrementDeleteAttempts(DeleteAttempt which);

    // ---- KMPv3 availability and local settings (Space_LocalSettings.cpp) ----
    // The host information is the space manager's entry for the Space's
    // encoded server string.

    // The flag is set, the host's URL is a Host Server URL (km2) and the
    // host reports at least 3.5.4. No lock.
    bool isKMPv3Compatible() const;
    // Called by the KMPv3 client. Turning it off moves status word 0 into
    // word 1; the transfer tasks are toggled afterwards.
    void setKMPv3SpaceIsCompatible(bool compatible);
    // A Host Server URL, KMPv3-compatible, and the setting "enable-kmpv3" not
    // exactly "false".
    bool useKMPv3() const;
    // Milliseconds: the Space's statistic when above 0, else the host's default.
    qint64 getKMPv3ReadConfirmationMaxAge() const;
    qint64 getKMPv3SoftLockMaxAge() const;
    // The Space's statistic read as an integer is not 0.
    bool isKMPv3ReadConfirmationEnabled() const;
    // Milliseconds since the epoch; for the multi-Space log poller. No lock.
    qint64 getKMPv3NextPollTime() const;
    void setKMPv3NextPollTime(qint64 time);
    // Milliseconds: the host's poll frequency, at least 20000.
    quint64 getPollInterval() const;

    // The magnitude of the stored interval; `fromSharedSetting` (when given)
    // tells whether it came from the shared setting (stored negative).
    quint32 getTrashExpiry(bool *fromSharedSetting) const;
    // Stores a local interval (days); `local` logs the change and signals it.
    // Refused (asserted) with data retention on for anything but 0, and
    // without the right to delete finally for anything but 0.
    bool setTrashExpiry(quint32 interval, bool local);
    // Whether the file may go: every folder and every file without data
    // retention, a file under legal retention once its document date lies
    // the period before today (the local calendar date).
    bool hasExceededDataRetentionPeriod(const CDBFile &file) const;
    ReadConfirmationMode getReadConfirmationMode() const;
    bool setReadConfirmationMode(ReadConfirmationMode mode);
    bool setLastReadConfirmationRemoteID(quint64 id);
    // NC_Default resolves to the setting "download-network-connection"
    // when asked.
    CNetworkState::NetworkConnection getDownloadNetworkConnection(bool resolveDefault) const;
    // NC_None stops the Space's running downloads; any other value toggles
    // the downloader and the offline-available task.
    bool setDownloadNetworkConnection(CNetworkState::NetworkConnection connection);
    // Marks of the automatic trash task; no lock.
    bool isAutomaticFileTrashingInProgress() const;
    void setAutomaticFileTrashingInProgress(bool inProgress);
    bool isAutomaticTrashCleanupInProgress() const;
    void setAutomaticTrashCleanupInProgress(bool inProgress);

    // ---- Phases (Space_Phase.cpp) ------------------------------------------

    // Stores phase and options in the row and in memory, with the
    // consequences of leaving the old phase; `phaseChanged` is true only
    // when the phase itself changed. Takes LK_DatabaseWrite; signals and the
    // watcher call follow after its release. Does not toggle tasks.
    bool setPhaseAndOptions(Phase phase, QFlags<PhaseOption> options, bool &phaseChanged);
    // setPhaseAndOptions() with the current options.
    bool setPhase(Phase phase, bool &phaseChanged);
    // Prepares a Space that becomes active: its members' addresses visible
    // (when the local user may see them), the previous root and, when
    // asked, the backup root cleared. Called by setPhaseAndOptions() only.
    bool initActivePhase(bool resetBackupRoot);
    // On a web-portal agent, a Space whose web access is off goes out of
    // use (P_USER_LEFT_DELETE_DELINFS) unless it already is on its way out.
    bool checkAndHandlePhaseForWebAccess(WebAccess access, bool &phaseChanged);


    // ---- Log positions, snapshot flags and blob clean-up (Space_LogPositions.cpp)
    // Positions are texts parsed by the protocol of the Space's URL (null
    // objects for a server kind without log positions) and compared by page,
    // then offset. Read under LK_Read, written under LK_Write or
    // LK_DatabaseWrite.

    // The position object of a text; the caller holds the Space.
    ATransferProtocol::CLogPosPtr getLogPositionNoLock(const QString &text) const;
    // The message position for DB_TRANSFERIN_MESSAGE, the snapshot-message
    // position for any other type.
    ATransferProtocol::CLogPosPtr getLogPosition(CTransferTypes::Type type) const;
    ATransferProtocol::CLogPosPtr getLogPosition(const QString &text) const;
    ATransferProtocol::CLogPosPtr getSnapshotLogPosition() const;
    // End marks of a blob clean-up and of a point-in-time recovery.
    ATransferProtocol::CLogPosPtr getBlobCleanupLogPosition(CTransferTypes::Type type) const;
    ATransferProtocol::CLogPosPtr getPointInTimeRecoveryLogPosition(CTransferTypes::Type type) const;
    // The space log position of the most recent snapshot (memory only).
    QString getMostRecentSnapshotSpaceLogPosition() const;
    bool setMostRecentSnapshotSpaceLogPosition(const QString &text);
    // Stores the position of the message log (DB_TRANSFERIN_MESSAGE) or of
    // the snapshot-message log (DB_TRANSFERIN_SNAPSHOTMESSAGE) when its page
    // or offset differs, with `storeInDB` also in the row; `changed` (may be
    // null) tells whether it moved. Only a moved message position signals.
    bool setLogPosition(CTransferTypes::Type type, const QString &text, bool storeInDB, bool *changed);
    // Whether the log of the type has reached its end mark: of the recovery
    // (`pit`, recovery mode) or of the blob clean-up (its phase). False
    // outside both.
    bool hasReachedMaxLogPos(CTransferTypes::Type type, bool pit) const;

    void setSnapshotRequested(bool on);
    void setSnapshotInProgress(bool on, bool second);
    void setLogPollerReadyForSnapshot(bool on);
    // PF_ForceCreateSnapshot is set.
    bool hasToForceSnapshot() const;
    // Always 0: the distance between snapshots is the log position's own.
    qint64 getSnapshotThreshold() const;
    // Leaves P_JOINING_FROM_SNAPSHOT or P_RECOVERING_FROM_SNAPSHOT for
    // joining or recovering, at the loaded snapshot's log position or, after
    // clearing the fragments of a failed load, at the start of the log.
    bool endSnapshotPhase(const CDBSnapshot &snapshot, bool loaded);

    void setCleanupBlobsRequested(bool on);
    void setLogPollerReadyForCleanupBlobs(bool on);
    // Asks the server for a blob clean-up and enters P_CLEANUP_BLOBS with its
    // end marks; true at once while one is requested.
    bool initBlobCleanup();
    // Hands the server the blobs still in use (nothing but the two positions
    // when cancelling) and returns to P_ACTIVE. A list that cannot be built
    // is never sent: false, the request kept.
    bool completeBlobCleanup(bool cancel);
    // The JSON list for compClup; empty bytes when the blobs or published
    // versions in use cannot be read (never for a cancel).
    QByteArray getBlobListDataForCleanup(bool cancel) const;

    // ---- Soft locks (Space_SoftLocks.cpp) ----------------------------------
    // The face of the Space's CSoftLocks. A lock operation applies only to a
    // KMPv3-compatible Space, a deletion only in P_ACTIVE and
    // P_ACTIVE_IMPORT_SPACE_FROM_FS; one that does not apply changes nothing
    // and returns true. Setting and deleting schedule the soft-locking task
    // when the lock set changed. No Space lock: the list guards itself.

    // The Space's soft-lock list; guards itself, lives as long as the Space.
    CSoftLocks *getSoftLocks() const { return m_SoftLocks.get(); }
    // Held by the member with the registration user name (asserted "user"
    // when the registration user is no member), with its display name in
    // this Space and the registration device ID.
    bool setSoftLock(CSoftLock::Type type, const QByteArray &uniqueID, const QByteArray &secondaryID);
    bool setFileLock(const QByteArray &fileGlobalID, const QByteArray &versionGlobalID);
    bool setTaskLock(const QString &taskName);
    bool deleteSoftLock(CSoftLock::Type type, const QByteArray &uniqueID, const QByteArray &secondaryID);
    bool deleteFileLock(const QByteArray &fileGlobalID, const QByteArray &versionGlobalID);
    bool deleteTaskLock(const QString &taskName);
    bool deleteFileLocks(const QSet<QByteArray> &fileGlobalIDs);
    // Every soft lock of a registration user, or of a registration device.
    bool deleteAllSoftLocks(QString userName);
    bool deleteAllSoftLocks(quint64 regServerDeviceID);
    // The server's whole list (from the log poller); schedules nothing.
    void updateSoftLocks(const QMap<QString, CSoftLock> &serverLocks);
    // An absent lock is an Invalid one.
    CSoftLock getSoftLock(const QString &lockID) const;
    CSoftLock getFileLock(const QByteArray &fileGlobalID) const;
    CSoftLock getTaskLock(const QString &taskName) const;
    QList<QString> getFileLockList(bool onlyOwnFileLocks) const;
    QList<QByteArray> getLockedFileGlobalIDs() const;
    // `byLocalDevice` tells whether this device holds the lock.
    bool isSoftLocked(CSoftLock::Type type, const QByteArray &uniqueID, bool *byLocalDevice) const;
    bool isFileLocked(const QByteArray &fileGlobalID, bool *byLocalDevice) const;
    bool isTaskLocked(const QString &taskName, bool *byLocalDevice) const;
    void removeSoftLock(const QString &lockID);
    void setSoftLockSynced(const QString &lockID, const QDateTime &time);
    void resetAllSoftLocks();
    // For the soft-locking task (see CSoftLocks::checkLocks).
    bool checkSoftLocks(QSet<QString> &toDelete, QSet<QString> &toUpload,
        QMap<QString, QByteArray> &toFsLock, const std::function<bool()> &check);
    bool aquireFsLock(const QString &lockID, const CPath &path);
    bool aquireFsLock(const QByteArray &fileGlobalID, const CPath &path);
    void releaseFsLock(const QString &lockID);
    void releaseFsLock(const QByteArray &fileGlobalID);
    void releaseFsLocks(const QSet<QByteArray> &fileGlobalIDs);
    void releaseAllFsLocks();
    // Whether the Space holds local file-system locks for foreign soft
    // locks: never.
    bool isFsLockingEnabled() const;

    // ---- Space meta data (Space_Meta.cpp) ------------------------------------
    // Named values of the Space in tbl_spacemeta (Global ones travel as
    // ET_SetSpaceMetaData events), and its encrypted meta records on a KMPv3
    // host.

    // `sendEvent`: the local user made the change, and a Global change goes
    // out as an event; `event`: the incoming event being applied (null for
    // none). Takes LK_DatabaseWrite; the signal spaceMetaDataChanged and the
    // message builder follow after its release.
    bool setSpaceMetaData(const QString &metaName, const QString &metaValue,
        CDBSpaceMetaType::Type type, bool sendEvent, CEvent *event);
    bool deleteSpaceMetaData(const QString &metaName, bool sendEvent, CEvent *event);
    // Encrypts the record's XML with the Space key and stores it on the
    // server by `mode`; `result` receives what the server stored. No Space
    // lock: blocks the calling thread for the server call.
    bool setKMPv3MetaData(const QString &id, const QByteArray &data, CKMPv3SpaceMeta::KMPv3MetaType type,
        QList<ATransfer::CSpaceMetaData> &result, CKMPv3SpaceMeta::CreationMode mode,
        std::function<bool()> abort);
    // Settings records are never deleted.
    bool deleteKMPv3MetaData(const QString &id, CKMPv3SpaceMeta::KMPv3MetaType type);
    // A record of the automatic trash task: a local one at a new position
    // goes to the server first; the time and position are stored locally.
    bool setKMPV3TaskSynchronization(const CKMPv3TaskSynchronization &record, bool local);
    // Milliseconds since 1970; 0 for never.
    qint64 getLastTrashTaskTime() const;
    bool setLastTrashTaskTime(qint64 time);
    ATransferProtocol::CLogPosPtr getLastTrashTaskLogPos() const;
    bool setLastTrashTaskLogPos(const QString &logPos);

    // ---- Shared settings (Space_Settings.cpp) -----------------------------------
    // Web access, read confirmations, data retention, the automatic trash
    // interval and the default join mode travel as KMPv3 setting records
    // (and, changed here, as events); the server version count only as an
    // event. A change is published without a Space lock, stored under
    // LK_DatabaseWrite in one transaction; signals and scheduling follow
    // after the lock.

    // `local`: the local user made the change (published, and an event in the
    // active phases); else it came from the server or another member, and is
    // applied only when its author may change settings (see the source).
    // `remoteID`: the read-confirmation remote ID to store with a
    // read-confirmation setting.
    bool setSpaceSetting(const CKMPv3SpaceSetting &setting, bool local, const COptional<quint64> &remoteID);
    // Whether a received record may change this Space, by the rule
    // setSpaceSetting applies to foreign records. No lock held.
    bool mayApplySharedSetting(const CKMPv3SpaceMeta &record);
    // Reads the settings records from the server and applies web access, data
    // retention and default join mode. For the phase task.
    bool checkAndUpdateSettings();
    // Refuses any count but 4294967295 while data retention is on.
    bool setServerVersionCount(quint32 count, bool sendEvent, CEvent *event);
    // The records the log poller read from the server, for the
    // read-confirmation task.
    void setKMPV3SpaceSettings(const QMap<QString, CKMPv3SpaceSetting> &settings);
    void setKMPv3SpaceSetting(const CKMPv3SpaceSetting &setting, bool replace, bool schedule);
    // The stored record of a setting; `take` removes it.
    COptional<CKMPv3SpaceSetting> getKMPv3SpaceSetting(const QString &id, bool take) const;

    WebAccess getWebAccess() const;
    bool isReadConfirmationEnabled() const;
    qint64 getReadConfirmationMaxAge() const;
    // Null for none.
    QDateTime getReadConfirmationStartTime() const;
    quint64 getLastReadConfirmationRemoteID() const;
    // Months; 0 when data retention is off.
    quint32 getDataRetentionPeriod() const;
    bool isDataRetentionEnabled() const;
    DataRetentionType getDataRetentionType() const;
    bool isDataRetentionAutoTrashEnabled() const;
    bool isDataRetentionDeleteGuardEnabled() const;
    // The data retention a Host Server took with the request that created
    // this Space (not a shared setting there): written to the Space's row,
    // then to memory. Inside the creation's transaction.
    bool recordCreationDataRetention(DataRetentionType type, quint32 period, bool autoTrash, bool deleteGuard);

    // ---- Host Server change list (Space_ChangeList.cpp) ------------------------

    // Copies the server's new change records into the activity log; true when
    // the import ran and was committed. The request runs without the Space
    // lock, the import under LK_DatabaseWrite in one transaction.
    bool refreshHostServerChangeList();
    // The highest change ID of the last import; no lock.
    quint64 getLastServerChangeRemoteID() const;
    bool setLastServerChangeRemoteID(quint64 id);

    // ---- Locking (Space_Lock.cpp) ------------------------------------------

    // Locks as the type says; LK_DatabaseWrite takes the database lock
    // first. `file` and `line` name the caller (see KM_LOCK_SPACE).
    void debug_lockSpace(LockType lockType, const char *file, quint32 line) const;
    // Releases one level of one debug_lockSpace of type 1 to 3.
    void unlockSpace() const;
    int getDatabaseLockDepth() const { return m_DatabaseLockDepth; }
    // The source position of the outermost writer; kept after unlock.
    QString getLockHolderFile() const { return m_LockHolderFile; }
    quint32 getLockHolderLine() const { return m_LockHolderLine; }

signals:
    void doSpaceModified(quint32 space_id);
    void doNewActivities(quint32 space_id);
    void snapshotRequested(bool on);
    void snapshotInProgress(bool on);
    void recoverToPointInTimeSnapshotRequested(bool on);
    void spaceMetaDataChanged(quint32 space_id);
    void doSpaceTrafficOrUsageNearMaximum(quint32, quint64, quint64, quint64, quint64);
    void delayedVersionCountChanged(quint32 spaceID, quint32 count);
    void pointInTimeRecoverySnapshotsChanged(quint32 space_id);
    void spaceSettingsChanged();
    void readConfirmationsChanged(quint32 spaceID, CSpaceVersionIDList versionIDs);
    void virtualSpaceChanged(quint32 spaceID, bool isVirtual);

private:
    // Lets tests reach the private data (tests/support/SpaceTestAccess.h).
    friend class CSpaceTestAccess;

    // ---- Status helpers (Space_Status.cpp)
    // Under LK_DatabaseWrite: the one activity entry of a failed recovery.
    void insertRecoveryRequiredEntry(const QDateTime &created, const QDateTime &modified);

    void connectToSwitchBoard();
    // The Space's task of a type; null for a type that is no Space task.
    CTask *getSpaceTask(int taskType) const;

    const quint32 m_SpaceID;
    // One for the Space's life (reinitFromDB() reloads it in place).
    const std::unique_ptr<CSpacePrivate> d;
    std::unique_ptr<CTaskCoordinator> m_Coordinator;
    // Created in this order, destroyed in the reverse one, each once no task
    // thread performs it any more:
    std::unique_ptr<CMessageBuilderTask, CTaskDeleter> m_MessageBuilderTask;
    std::unique_ptr<CTransferOutTask, CTaskDeleter> m_TransferOutTask;
    std::unique_ptr<CLogPollerTask, CTaskDeleter> m_LogPollerTask;
    std::unique_ptr<CSynchronizerTask, CTaskDeleter> m_SynchronizerTask;
    std::unique_ptr<CDelayedSynchronizerTask, CTaskDeleter> m_DelayedSynchronizerTask;
    std::unique_ptr<CDownloaderTask, CTaskDeleter> m_DownloaderTask;
    std::unique_ptr<CWipeOutSpaceTask, CTaskDeleter> m_WipeOutSpaceTask;
    std::unique_ptr<CSnapshotTask, CTaskDeleter> m_SnapshotTask;
    std::unique_ptr<COfflineAvailableSpaceTask, CTaskDeleter> m_OfflineAvailableSpaceTask;
    std::unique_ptr<CSoftLockingTask, CTaskDeleter> m_SoftLockingTask;
    std::unique_ptr<CReadConfirmationTask, CTaskDeleter> m_ReadConfirmationTask;
    std::unique_ptr<CArchiverTask, CTaskDeleter> m_ArchiverTask;
    std::unique_ptr<CScannerTask, CTaskDeleter> m_ScannerTask;
    // Soft locks: made with the Space, reset with its data.
    std::unique_ptr<CSoftLocks> m_SoftLocks;

    // Changed only by the thread holding the Space lock for writing:
    mutable QString m_LockHolderFile;
    mutable quint32 m_LockHolderLine = 0;
    CReadWriteLock m_SpaceLock {"Space"};
    mutable int m_DatabaseLockDepth = 0;
};

// The synchronising phases: those in which a Space exchanges changes with
// its server (joining, recovering, active, leaving, unpurging).
bool SYNC_PHASE(CSpace::Phase phase);

// Locks a Space with the caller's source position.
#define KM_LOCK_SPACE(space, lockType) (space)->debug_lockSpace((lockType), __FILE__, __LINE__)

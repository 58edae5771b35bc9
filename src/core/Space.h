#pragma once

#include <memory>

#include <QBitArray>
#include <QByteArray>
#include <QDateTime>
#include <QFlags>
#include <QHash>
#include <QList>
#include <QMap>
#include <QPair>
#include <QMutex>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QtGlobal>

#include "IniFile/VersionNumber.h"
#include "core/ReadWriteLock.h"
#include "core/RightMap.h"
#include "core/SpaceUser.h"
#include "core/UserAddress.h"
#include "db/DBFlags.h"
#include "kernel/Kernel.h"
#include "misc/Optional.h"
#include "transfer/TransferProtocol.h"
#include "transfer/TransferTypes.h"
#include "transfer/TransferUrl.h"

class CArchiverTask;
class CDBQuery;
class CDelayedEventManager;
class CDelayedSynchronizerTask;
class CDownloaderTask;
class CFSFilter;
class CFSVolumeInfo;
class CGuiEventManager;
class CKeyAES;
class CKMPv3SpaceSetting;
class CLogPollerTask;
class CMessageBuilderTask;
class COfflineAvailableSpaceTask;
class CPath;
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

using CSpaceVersionIDList = QList<quint32>;

// One Space: a shared, encrypted folder kept in step with its servers. The
// space manager creates one per tbl_space row, owns it through shared
// pointers and hands it out locked (see LockType); nobody else creates one.
// Any thread. Persisted fields change only under LK_DatabaseWrite, database
// first, memory after; signals leave queued through the signal hub.
class CSpace : public QObject, public CKernel
{
    Q_OBJECT
    Q_DISABLE_COPY(CSpace)

public:
    // ---- Types -------------------------------------------------------------

    // How a caller wants the Space locked (Space_Lock.cpp).
    enum LockType {
        LK_None = 0,
        LK_Read = 1,
        LK_Write = 2,
        LK_DatabaseWrite = 3,
    };

    // The phases a Space moves through. Stored together with the phase
    // options in one word (see encodePhase()).
    enum Phase {
        P_INIT_JOIN = 0,
        P_INIT_RECOVER = 1,
        P_JOINING_FROM_SNAPSHOT = 28,
        P_RECOVERING_FROM_SNAPSHOT = 29,
        P_JOINING = 2,
        P_RECOVERING = 3,
        P_CANCEL_JOINING = 27,
        P_UNPURGE_SPACE_IN_FS = 4,
        P_UNPURGING_SPACE_IN_FS = 24,
        P_UNPURGING_SPACE_FROM_BACKUP = 26,
        P_ACTIVE_IMPORT_SPACE_FROM_FS = 23,
        P_ACTIVE = 5,
        P_RECOVER_DELINFS = 6,
        P_RECOVER_BACKUPFS = 7,
        P_USER_LEAVING_ARC = 8,
        P_USER_LEAVING_ARC_DELINFS = 9,
        P_USER_LEFT_ARCHIVE = 10,
        P_USER_LEFT_ARCHIVE_DELINFS = 11,
        P_USER_LEFT_ARCHIVE_KEEPCACHE_BACKUPFS = 25,
        P_USER_LEAVING_DEL = 12,
        P_USER_LEAVING_DEL_DELINFS = 13,
        P_USER_LEFT_DELETE = 14,
        P_USER_LEFT_DELETE_DELINFS = 15,
        P_ARCHIVED = 16,
        P_KICKED_DELETE_DELINFS = 17,
        P_DELETE_SERVER = 18,
        P_DELETE_SERVER_DELINFS = 19,
        P_SERVER_DELETED = 20,
        P_SERVER_DELETED_DELINFS = 21,
        P_SERVER_GONE = 22,
        // A deleted Space whose row stays as bookkeeping.
        P_DELETED = 100,
        P_WIPEING_OUT = 200,
        P_WIPED_OUT = 201,
        P_PIT_RECOVERED = 300,
        P_CLEANUP_BLOBS = 310,
    };
    Q_ENUM(Phase)

    enum PhaseOption {
        PF_None = 0,
        PF_MoveFilesFromBackupInFS = 0x1,
        PF_SkipLoadSnapshot = 0x2,
        PF_ForceCreateSnapshot = 0x4,
        PF_ForceCreatePitSnapshot = 0x8,
        PF_Export = 0x10,
    };
    Q_DECLARE_FLAGS(PhaseOptions, PhaseOption)

    // How the Space is kept; stored in tbl_space.Mode.
    enum Mode {
        M_Normal = 0,
        M_Archived = 4,
        M_PointInTimeRecovery = 5,
    };
    Q_ENUM(Mode)

    enum SpaceFlag {
        SF_OfflineAvailable = 0x1,
        // 0x2 has no name: it marks a Space imported from a backup element.
        SF_WebAccessEnabled = 0x4,
        SF_WebAccessDisabled = 0x8,
        SF_DownloadsPaused = 0x10,
        SF_UploadsPaused = 0x20,
        SF_ReadConfirmations = 0x40,
        SF_FsLocking = 0x80,
        SF_Virtual = 0x100,
        SF_Favorite = 0x200,
        SF_DataRetentionAutoTrash = 0x400,
        SF_DataRetentionDeleteGuard = 0x800,
    };
    Q_DECLARE_FLAGS(SpaceFlags, SpaceFlag)

    enum Icon {
        I_OK = 0,
        I_DELETED = 1,
        I_ARCHIVED = 2,
        I_DISABLED = 3,
        I_ERROR = 4,
        I_NO_SYNC = 5,
        I_READONLY = 6,
        I_META_ONLY = 7,
        I_OFFLINE = 8,
    };
    Q_ENUM(Icon)

    // SM_Automatic: the watcher plus scans; SM_Periodic: no watcher, scans
    // by interval. Stored in tbl_space.ScanMode.
    enum ScanMode {
        SM_Automatic = 0,
        SM_Periodic = 1,
    };
    Q_ENUM(ScanMode)

    // Stored in tbl_space.ScanOptions.
    enum ScanOption {
        SO_ScanOnStartUp = 1,
    };
    Q_DECLARE_FLAGS(ScanOptions, ScanOption)

    enum WebAccess {
        WA_Default = 0,
        WA_Disabled = 1,
        WA_Enabled = 2,
    };
    Q_ENUM(WebAccess)

    enum ReadConfirmationMode {
        RM_Automatic = 0,
        RM_Manual = 1,
    };
    Q_ENUM(ReadConfirmationMode)

    enum DataRetentionType {
        DR_None = 0,
        DR_Legal = 1,
    };
    Q_ENUM(DataRetentionType)

    enum DefaultJoinMode {
        JM_None = -1,
        JM_Default = 0,
        JM_OfflineAvailable = 1,
        JM_NonOfflineAvailable = 2,
        JM_Virtual = 3,
    };
    Q_ENUM(DefaultJoinMode)

    enum AutoAcceptInvitationMode {
        AAIM_Archived = 0,
        AAIM_OfflineAvailable = 1,
        AAIM_NonOfflineAvailable = 2,
        AAIM_Virtual = 3,
        AAIM_Default = 0,
    };

    // Error bits of the Space status. E_PollOffline, E_UploadOffline and
    // E_StatisticsOffline are the offline bits.
    // PENDING(core): the status texts of the error bits
    enum Error {
        E_PathNotFound = 0x0001,
        E_UpgradeRequired = 0x0002,
        E_LoginFailed = 0x0004,
        E_KeyUnreadable = 0x0008,
        E_ErrorMessage = 0x0010,
        E_PollOffline = 0x0020,
        E_DecryptFailed = 0x0040,
        E_DiskFull = 0x0080,
        E_DataVolumeFull = 0x0100,
        E_MonitoringFailed = 0x0200,
        E_UploadOffline = 0x0400,
        E_StatisticsOffline = 0x0800,
        E_RecoveryRequired = 0x1000,
        E_ExportFailed = 0x4000,
    };
    Q_DECLARE_FLAGS(Errors, Error)

    // Bits of the combined Space status.
    enum SpaceStatusBit {
        SpaceDeletedOnServer = 4,
    };

    // The stored form of a phase: the phase in the low 16 bits, the options
    // in the high 16 bits. P_ACTIVE with PF_SkipLoadSnapshot is 0x20005.
    static void encodePhase(Phase phase, QFlags<PhaseOption> options, unsigned int &out);
    static void decodePhase(unsigned int in, Phase &phase, QFlags<PhaseOption> &options);

    // ---- Construction and loading (Space.cpp) ------------------------------

    explicit CSpace(quint32 spaceID);
    ~CSpace() override;

    // Loads every persisted field from the current row of a query over all
    // columns of tbl_space. Takes LK_DatabaseWrite.
    void setSpaceDetails(CDBQuery &row);
    // Loads URL and key from the row's encrypted columns. Takes LK_Write.
    void setEncryptedSpaceDetails(CDBQuery &row, bool emitModified);
    // Re-reads the row and replaces the private data; false, and nothing
    // changed, when the row is gone. Takes LK_DatabaseWrite.
    bool reinitFromDB();
    void reset();

    // The local crypter over a database field; "-" and empty stand for a
    // missing value.
    static bool encryptDatabaseField(const QByteArray &in, QByteArray &out);
    static bool decryptDatabaseField(const QByteArray &in, QByteArray &out);
    // decryptDatabaseField, keeping E_KeyUnreadable in step with its result.
    bool decryptSpaceField(const QByteArray &in, QByteArray &out);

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
    QString getMostRecentSnapshotLogPosition() const;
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

    void initVersionCache();
    void closeVersionCache();

    // ---- Members and devices (Space_Members.cpp) ---------------------------
    // Lookups take LK_Read for their own duration; a returned member or
    // device belongs to the Space and stays valid only while the caller
    // holds the Space. Changes take LK_DatabaseWrite and write the database
    // before the memory.

    CSpaceUser *getUser(quint32 userID) const;
    QMap<quint32, CSpaceUser *> getUsers() const;
    // The first member in user-ID order with that address-book entry.
    CSpaceUser *getUserByAddressID(quint32 addressID) const;
    // Exact (case-sensitive) registration user name.
    CSpaceUser *getUserByUserName(const QString &name) const;
    // Among members without user name only; the e-mail ignoring case.
    CSpaceUser *getEmailUser(const QString &email) const;
    CSpaceUser *getUserByUserNameOrEmail(const QString &name, const QString &email);
    CSpaceUser *getUserByDeviceID(quint32 deviceID) const;
    // By effective rights (the owner counts as administrator), user-ID order.
    QList<CSpaceUser *> getAdminUsers() const;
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
    CUserDevice *getLocalDevice() const;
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

    // ---- Status (least forms) ----------------------------------------------

    // PENDING(core): status words, status texts and the error message; until then the bits only
    void setSpaceError(Error error, bool emitModified);
    void unsetSpaceError(Error error, bool emitModified);
    Errors getSpaceErrors() const;
    bool hasSpaceError(Error error) const;
    void setIsReadOnlySpace(bool readOnly, bool emitModified);
    bool isReadOnlySpace() const;
    void setLastViewTime(const QDateTime &time, bool emitModified);
    void setRecentActivityTime(const QDateTime &time, bool emitModified);
    void setNewCommentsCount(quint32 count, bool emitModified);
    quint32 getNewCommentsCount() const;
    // The status words: `kind` 0 the upload results' word, 1 the host
    // server's word, 2 both ORed. setSpaceStatus() sets word 0.
    int getSpaceStatus(int kind) const;
    void setSpaceStatus(int status);
    // True when an offline bit outside `except` is set; none asks for any.
    // PENDING(core): the status concern's offline test; until then the three offline bits
    bool isOffline(Errors except) const;
    // True for a WebDAV Space or one without a remote ID, else whether the
    // server's statistics were ever set.
    // PENDING(core): the statistics concern's check; until then the URL and the statistics' set time
    bool hasStatisticsRetrievedFromServer() const;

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
    CDelayedEventManager *getDelayedEventManager() const;
    // Owned by the Space's private data.
    CGuiEventManager *getGuiEventManager() const;
    CVersionCache *getArchiveCache() const;
    // Null where sync to the file system is not supported.
    CSpaceFileCache *getSpaceFileCache() const;
    // The volume of the Space root (empty information while unknown).
    const CFSVolumeInfo *getVolumeInfo() const;
    // The one process-wide ignore filter.
    CFSFilter *getFSFilter() const;

    // The statistics poller fetches the Space's statistics early while set.
    void requestStatisticsAsap();
    bool isStatisticsRequestedAsap() const;
    // The persisted transfer-enabled flag; the argument changes nothing.
    bool getTransferEnabled(bool checkServer) const;
    void setTransferEnabled(bool enabled);
    bool isTransferOutHavingProblems() const;
    // PENDING(core): the data-retention settings; until then the stored period and flag
    bool isDataRetentionEnabled() const;
    bool isDataRetentionDeleteGuardEnabled() const;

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
    void setInitialScanned(bool scanned);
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

    // ---- Read by the task tests: least forms of later concerns --------------
    // (defined at the end of Space_Tasks.cpp)

    // KMPv3 availability.

    // PENDING(core): the server URL and version checks; until then the stored flag
    bool isKMPv3Compatible() const;
    // A Host Server URL, KMPv3-compatible, and the setting "enable-kmpv3" not "false".
    bool useKMPv3() const;
    // Milliseconds since the epoch; for the multi-Space log poller.
    // PENDING(core): the KMPv3 settings of the Space; until then the value only
    qint64 getKMPv3NextPollTime() const;
    void setKMPv3NextPollTime(qint64 time);

    // Shared settings.
    // PENDING(core): the shared settings with their events; until then flag 0x40 and the stored map
    bool isReadConfirmationEnabled() const;
    // The stored record of a setting; `take` removes it.
    COptional<CKMPv3SpaceSetting> getKMPv3SpaceSetting(const QString &id, bool take) const;

    // Snapshot, blob clean-up and recovery requests.
    // PENDING(core): the snapshot, clean-up and recovery phases; until then the flags only
    bool isSnapshotRequested() const;
    bool isSnapshotInProgress() const;
    bool isLogPollerReadyForSnapshot() const;
    bool isCleanupBlobsRequested() const;
    bool isLogPollerReadyForCleanupBlobs() const;
    bool isRecoverPointInTimeSnapshotRequested() const;
    bool isLogPollerReadyForRecoverPointInTimeSnapshot() const;

    // ---- What the space manager forwards to (least forms, Space_Forwarded.cpp)

    // PENDING(core): status words, status texts and codes; until then "OK" with I_OK
    QString getStatusMessage(Icon &icon) const;
    // The magnitude of the stored interval; `fromSharedSetting` (when given)
    // tells whether it came from the shared setting (stored negative).
    // PENDING(core): the local and shared trash settings of the Space
    quint32 getTrashExpiry(bool *fromSharedSetting) const;
    // The Space's incoming or outgoing transfer folder, created when
    // missing, with `name` appended (the folder itself for an empty name).
    CPath getTransferInPath(const QString &name) const;
    CPath getTransferOutPath(const QString &name) const;
    // Stores whether the Space may talk to its server.
    // PENDING(core): the transfer manager, the statistics poller, the virtual-Space rename and the task toggle; until then the column and memory only
    bool setTransferStateInDB(bool enabled);

    // ---- Phases (least forms) ----------------------------------------------

    // PENDING(core): phase change with its database write, snapshot flags and signals; until then memory only
    void setPhase(Phase phase);

    // ---- Log positions (least forms) ---------------------------------------

    // The stored point-in-time recovery position of the log of the type;
    // null when the server kind has no log positions.
    // PENDING(core): read from the Space's row through its server protocol; until then the position last set
    ATransferProtocol::CLogPosPtr getPointInTimeRecoveryLogPosition(CTransferTypes::Type type) const;
    void setPointInTimeRecoveryLogPosition(
        CTransferTypes::Type type, const ATransferProtocol::CLogPosPtr &position);
    // The log position a text stands for; null when the server kind has no
    // log positions.
    // PENDING(core): parsed by the Space's server protocol; until then the positions set for their texts
    ATransferProtocol::CLogPosPtr getLogPosition(const QString &text) const;
    void setLogPosition(const QString &text, const ATransferProtocol::CLogPosPtr &position);

    // ---- Soft locks --------------------------------------------------------

    // The Space's soft-lock list; guards itself, lives as long as the Space.
    CSoftLocks *getSoftLocks() const { return m_SoftLocks.get(); }
    // Marks every soft lock of a registration user, or of a registration
    // device, deleted.
    // PENDING(core): the Space's soft-lock facade with its applicability test; until then forwarded to the list
    bool deleteAllSoftLocks(QString userName);
    bool deleteAllSoftLocks(quint64 regServerDeviceID);
    // Whether the Space holds local file-system locks for foreign soft locks.
    // PENDING(core): the Space's soft-lock facade; until then off for every Space
    bool isFsLockingEnabled() const;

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

    void connectToSwitchBoard();
    // The Space's task of a type; null for a type that is no Space task.
    CTask *getSpaceTask(int taskType) const;

    const quint32 m_SpaceID;
    std::unique_ptr<CSpacePrivate> d;
    std::unique_ptr<CTaskCoordinator> m_Coordinator;
    // Created in this order, destroyed in the reverse one:
    std::unique_ptr<CMessageBuilderTask> m_MessageBuilderTask;
    std::unique_ptr<CTransferOutTask> m_TransferOutTask;
    std::unique_ptr<CLogPollerTask> m_LogPollerTask;
    std::unique_ptr<CSynchronizerTask> m_SynchronizerTask;
    std::unique_ptr<CDelayedSynchronizerTask> m_DelayedSynchronizerTask;
    std::unique_ptr<CDownloaderTask> m_DownloaderTask;
    std::unique_ptr<CWipeOutSpaceTask> m_WipeOutSpaceTask;
    std::unique_ptr<CSnapshotTask> m_SnapshotTask;
    std::unique_ptr<COfflineAvailableSpaceTask> m_OfflineAvailableSpaceTask;
    std::unique_ptr<CSoftLockingTask> m_SoftLockingTask;
    std::unique_ptr<CReadConfirmationTask> m_ReadConfirmationTask;
    std::unique_ptr<CArchiverTask> m_ArchiverTask;
    std::unique_ptr<CScannerTask> m_ScannerTask;
    // Soft locks: made with the Space, reset with its data.
    std::unique_ptr<CSoftLocks> m_SoftLocks;

    // Changed only by the thread holding the Space lock for writing:
    mutable QString m_LockHolderFile;
    mutable quint32 m_LockHolderLine = 0;
    CReadWriteLock m_SpaceLock;
    mutable int m_DatabaseLockDepth = 0;

    // Guarded by m_PositionMutex:
    mutable QMutex m_PositionMutex;
    QHash<int, ATransferProtocol::CLogPosPtr> m_RecoveryPositions;
    QHash<QString, ATransferProtocol::CLogPosPtr> m_LogPositions;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(CSpace::PhaseOptions)
Q_DECLARE_OPERATORS_FOR_FLAGS(CSpace::SpaceFlags)
Q_DECLARE_OPERATORS_FOR_FLAGS(CSpace::Errors)
Q_DECLARE_OPERATORS_FOR_FLAGS(CSpace::ScanOptions)

// Locks a Space with the caller's source position.
#define KM_LOCK_SPACE(space, lockType) (space)->debug_lockSpace((lockType), __FILE__, __LINE__)

// Unlocks a Space once when it goes; may release early. Holds a shared
// pointer that keeps the Space alive (may be null).
class CSpaceUnlocker
{
    Q_DISABLE_COPY(CSpaceUnlocker)

public:
    CSpaceUnlocker(const QSharedPointer<CSpace> &keep, const CSpace *space);
    virtual ~CSpaceUnlocker();
    // Unlocks now; the destructor then unlocks nothing.
    void unlock();

protected:
    QSharedPointer<CSpace> m_Keep;
    const CSpace *m_Space;
};

// The scope guard inside CSpace operations: locks on construction (nothing
// for a null Space), unlocks on destruction.
class CSpaceLocker : public CSpaceUnlocker
{
public:
    CSpaceLocker(const CSpace *space, CSpace::LockType lockType, const char *file, quint32 line);
    ~CSpaceLocker() override = default;
};

#define KM_SPACE_LOCKER(name, space, lockType) \
    CSpaceLocker name((space), (lockType), __FILE__, __LINE__)

// What a caller keeps for a Space fetched locked: copies share one unlocker,
// and the Space is unlocked once when the last copy goes. Takes no lock.
class CSpaceUnlockingPointer
{
public:
    CSpaceUnlockingPointer() = default;
    explicit CSpaceUnlockingPointer(const QSharedPointer<CSpace> &space);

    CSpace *operator->() const { return m_Space.data(); }
    CSpace *data() const { return m_Space.data(); }
    const QSharedPointer<CSpace> &get() const { return m_Space; }
    bool isNull() const { return m_Space.isNull(); }
    explicit operator bool() const { return !m_Space.isNull(); }
    // Unlocks now for every copy.
    void unlock();

private:
    QSharedPointer<CSpace> m_Space;
    QSharedPointer<CSpaceUnlocker> m_Unlocker;
};

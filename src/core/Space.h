#pragma once

#include <memory>

#include <QByteArray>
#include <QDateTime>
#include <QFlags>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QtGlobal>

#include "IniFile/VersionNumber.h"
#include "core/ReadWriteLock.h"
#include "db/DBFlags.h"
#include "kernel/Kernel.h"
#include "transfer/TransferProtocol.h"
#include "transfer/TransferTypes.h"
#include "transfer/TransferUrl.h"

class CArchiverTask;
class CDBQuery;
class CDelayedSynchronizerTask;
class CDownloaderTask;
class CFSVolumeInfo;
class CGuiEventManager;
class CKeyAES;
class CLogPollerTask;
class CMessageBuilderTask;
class COfflineAvailableSpaceTask;
class CPath;
class CReadConfirmationTask;
class CScanJob;
class CScannerTask;
class CSnapshotTask;
class CSoftLockingTask;
class CSoftLocks;
class CSpacePrivate;
class CSpaceUser;
class CSynchronizerTask;
class CTaskCoordinator;
class CTransferOutTask;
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

    enum ScanMode {
        SM_Automatic = 0,
        SM_Periodic = 1,
    };
    Q_ENUM(ScanMode)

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

    // Error bits of the Space status.
    // PENDING(core): the other error bits with their status texts
    enum Error {
        E_KeyUnreadable = 0x0008,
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

    CTaskCoordinator *getSyncCoordinator() const { return m_Coordinator.get(); }
    CTransferOutTask *getTransferOutTask() const { return m_TransferOutTask.get(); }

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
    quint32 getDelayedVersionsCount() const;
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

    // ---- Members (least forms) ---------------------------------------------

    // PENDING(core): effective rights with the owner, inbox and master cases; until then the local member's stored rights
    quint32 getLocalUserRights(bool ownerIsAdmin) const;
    // PENDING(core): member lookups; until then the user map only
    CSpaceUser *getUser(quint32 userID) const;
    // The member of an address book entry: the first loaded one, in user-ID order.
    // PENDING(core): member lookups; until then a walk over the user map
    CSpaceUser *getUserByAddressID(quint32 addressID) const;

    // The lowest minimum client version among the Space's active devices;
    // the empty version when there is none.
    // PENDING(core): computed from the devices of the Space; until then the value last set
    CVersionNumber getMinimumClientVersionNumberOfActiveDevices() const;
    void setMinimumClientVersionNumberOfActiveDevices(const CVersionNumber &version);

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
    // The combined status; `kind` 2 includes the server's view.
    int getSpaceStatus(int kind) const;
    void setSpaceStatus(int status);
    // One of the offline errors other than those of `except` is set.
    // PENDING(core): the offline error bits by name; until then by value (0xc20)
    bool isOffline(Errors except) const;

    // ---- Tasks and transfers (least forms) ---------------------------------

    // `checkServer`: also ask whether the server allows transfers.
    bool getTransferEnabled(bool checkServer) const;
    void setTransferEnabled(bool enabled);
    // PENDING(core): the runnability tests; until then an active phase without a missing root
    bool isScannerRunnable() const;
    bool isArchiverRunnable() const;
    bool isDownloaderRunnable() const;
    // PENDING(core): the data-retention settings; until then the stored period and flag
    bool isDataRetentionEnabled() const;
    bool isDataRetentionDeleteGuardEnabled() const;
    // PENDING(core): scheduling of the offline-available task with its runnability test
    void scheduleOfflineAvailableSpaceTaskAsap();

    // ---- What the space manager forwards to (least forms, Space_Forwarded.cpp)

    // This device's global ID in the Space; empty without a local device.
    // PENDING(core): the local device of the device map; until then read from the local device's row
    QString getLocalDeviceGlobalID() const;
    // Owned by the Space's private data.
    CGuiEventManager *getGuiEventManager() const;
    // The volume of the Space root (empty information while unknown).
    const CFSVolumeInfo *getVolumeInfo() const;
    // PENDING(core): scan jobs, their merging and the scanner task; ignored until then
    void triggerScan(const CScanJob &job);
    // PENDING(core): the archiver for delayed versions and the manual scan; until then the flag only
    void setForceLocalChanges(bool force, bool withoutScan);
    bool forceLocalChanges() const;
    // PENDING(core): the runnability test of each task; until then scheduled without one
    void scheduleMessageBuilderAsap();
    void scheduleLogPollerAsap();
    void scheduleDownloaderAsap();
    void scheduleTransferOutAsap();
    void scheduleSnapshotAsap();
    void scheduleReadConfirmationTaskAsap();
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

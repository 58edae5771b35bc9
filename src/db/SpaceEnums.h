#pragma once

#include <QFlags>
#include <QObject>
#include <QtGlobal>

// The enumerations of a Space and the pure functions on its stored phase
// word. They live apart from CSpace so that storage code can name a phase or
// a flag without the Space class; CSpace inherits them, so CSpace::P_ACTIVE
// and CSpace::Phase stay the names everyone uses.
class CSpaceEnums
{
    Q_GADGET

public:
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
    Q_FLAG(PhaseOptions)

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

    // Error bits raised by the agent's own components (Space_Status.cpp).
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
    // E_PollOffline, E_UploadOffline and E_StatisticsOffline.
    static constexpr int s_OfflineErrors = 0x0c20;

    // Which of the two host-server status words: upload results of the KM2
    // and WebDAV protocols, or log polls, statistics and every KMPv3 result.
    // SST_All (read only) ORs both.
    enum SpaceStatusType {
        SST_TransferOut = 0,
        SST_HostServer = 1,
        SST_All = 2,
    };

    // What getStatusMessage() reports beside its text.
    enum StatusCode {
        SC_OK = 0,
        SC_Deleted = 1,
        SC_DeletedOnServer = 2,
        SC_Archived = 3,
        SC_Joining = 4,
        SC_Recovering = 5,
        SC_Restoring = 6,
        SC_ReadOnly = 7,
        SC_KeyUnreadable = 8,
        SC_LoginFailed = 9,
        SC_UpgradeRequired = 10,
        SC_DataVolumeFull = 11,
        SC_PathNotFound = 12,
        SC_DiskFull = 13,
        SC_Error = 14,
        SC_SyncOff = 15,
        SC_Offline = 16,
    };
    Q_ENUM(StatusCode)

    // The stored form of a phase (tbl_space.Phase, SpaceEnums.cpp): the
    // phase in the low 16 bits, the options in the high 16 bits.
    // P_JOINING with PF_SkipLoadSnapshot is 0x20002.
    static void encodePhase(Phase phase, QFlags<PhaseOption> options, unsigned int &out);
    // The phases in which the Space's deletion on its server is done: set by
    // whoever learns of it first (this device's request, or a member's
    // message); a later word of it changes nothing.
    static bool isServerDeletionDonePhase(Phase phase);
    // ... or under way by this device's own request, whose end (P_DELETED)
    // must not be taken over by the message about it.
    static bool isServerDeletionDoneOrUnderWayPhase(Phase phase);
    static void decodePhase(unsigned int in, Phase &phase, QFlags<PhaseOption> &options);
};

Q_DECLARE_OPERATORS_FOR_FLAGS(CSpaceEnums::PhaseOptions)
Q_DECLARE_OPERATORS_FOR_FLAGS(CSpaceEnums::SpaceFlags)
Q_DECLARE_OPERATORS_FOR_FLAGS(CSpaceEnums::Errors)
Q_DECLARE_OPERATORS_FOR_FLAGS(CSpaceEnums::ScanOptions)

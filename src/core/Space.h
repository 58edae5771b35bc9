#pragma once

#include <atomic>

#include <QHash>
#include <QMutex>
#include <QFlags>
#include <QString>
#include <QtGlobal>

#include "IniFile/VersionNumber.h"
#include "transfer/TransferProtocol.h"
#include "transfer/TransferTypes.h"

// One Space: a shared, encrypted folder kept in step with its servers. Owned
// by the space manager through shared pointers.
// PENDING(core): Space model; only the identity, the name, the lock kinds that tasks use, the state the idle shut-down reads and the stored phase, mode, flag and setting types exist
class CSpace
{
    Q_DISABLE_COPY(CSpace)

public:
    // How a caller wants the Space locked when it fetches it.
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

    enum SpaceFlag {
        SF_OfflineAvailable = 0x1,
        SF_WebAccessEnabled = 0x4,
        SF_WebAccessDisabled = 0x8,
        SF_DownloadsPaused = 0x10,
        SF_UploadsPaused = 0x20,
        SF_ReadConfirmations = 0x40,
        SF_FsLocking = 0x80,
        SF_Virtual = 0x100,
        SF_Favorite = 0x200,
        SF_DataRetentionAutoTrash = 0x400,
    };
    Q_DECLARE_FLAGS(SpaceFlags, SpaceFlag)

    enum DataRetentionType {
        DR_None = 0,
        DR_Legal = 1,
    };

    enum DefaultJoinMode {
        JM_None = -1,
        JM_Default = 0,
        JM_OfflineAvailable = 1,
        JM_NonOfflineAvailable = 2,
        JM_Virtual = 3,
    };

    // The stored form of a phase: the phase in the low 16 bits, the options
    // in the high 16 bits. P_ACTIVE with PF_SkipLoadSnapshot is 0x20005.
    static void encodePhase(Phase phase, QFlags<PhaseOption> options, unsigned int &out);

    // Bits of the combined Space status.
    enum SpaceStatusBit {
        SpaceDeletedOnServer = 4,
    };

    CSpace(quint32 spaceID, const QString &spaceName);
    virtual ~CSpace() = default;

    quint32 getSpaceID() const { return m_SpaceID; }
    QString getSpaceName() const { return m_SpaceName; }

    // The lowest minimum client version among the Space's active devices;
    // the empty version when there is none.
    // PENDING(core): computed from the devices of the Space; until then the value last set
    CVersionNumber getMinimumClientVersionNumberOfActiveDevices() const;
    void setMinimumClientVersionNumberOfActiveDevices(const CVersionNumber &version);

    // The Space's state as its owner last set it; read without locking.
    bool isEnabled() const { return m_Enabled.load(); }
    void setEnabled(bool enabled) { m_Enabled.store(enabled); }
    // `checkServer`: also ask whether the server allows transfers.
    bool getTransferEnabled(bool checkServer) const;
    void setTransferEnabled(bool enabled) { m_TransferEnabled.store(enabled); }
    Phase getPhase() const { return Phase(m_Phase.load()); }
    void setPhase(Phase phase) { m_Phase.store(int(phase)); }
    // The combined status; `kind` 2 includes the server's view.
    int getSpaceStatus(int kind) const;
    void setSpaceStatus(int status) { m_Status.store(status); }

    Mode getMode() const { return Mode(m_Mode.load()); }
    // PENDING(core): read from the Space's row; until then the value last set
    void setMode(Mode mode) { m_Mode.store(int(mode)); }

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

private:
    std::atomic<int> m_Mode {M_Normal};
    // Guarded by m_PositionMutex:
    mutable QMutex m_PositionMutex;
    QHash<int, ATransferProtocol::CLogPosPtr> m_RecoveryPositions;
    QHash<QString, ATransferProtocol::CLogPosPtr> m_LogPositions;

    std::atomic<bool> m_Enabled {true};
    std::atomic<bool> m_TransferEnabled {true};
    std::atomic<int> m_Phase {P_ACTIVE};
    std::atomic<int> m_Status {0};
    const quint32 m_SpaceID;
    const QString m_SpaceName;
    CVersionNumber m_MinimumClientVersion = CVersionNumber::s_Empty;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(CSpace::PhaseOptions)
Q_DECLARE_OPERATORS_FOR_FLAGS(CSpace::SpaceFlags)

#pragma once

#include <atomic>

#include <QHash>
#include <QMutex>
#include <QString>
#include <QtGlobal>

#include "IniFile/VersionNumber.h"
#include "transfer/TransferProtocol.h"
#include "transfer/TransferTypes.h"

// One Space: a shared, encrypted folder kept in step with its servers. Owned
// by the space manager through shared pointers.
// PENDING(core): Space model; only the identity, the name, the lock kinds that tasks use and the state the idle shut-down reads exist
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

    // The phases a Space moves through; only those the callers name so far.
    // PENDING(core): the full phase list and its numbers
    enum Phase {
        P_NONE = 0,
        P_ACTIVE = 1,
        P_ACTIVE_IMPORT_SPACE_FROM_FS = 2,
        P_RECOVERY = 3,
    };

    // How the Space is kept; stored in tbl_space.Mode.
    enum Mode {
        M_Normal = 0,
        M_Archived = 4,
        M_PointInTimeRecovery = 5,
    };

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

#pragma once

#include <atomic>

#include <QString>
#include <QtGlobal>

#include "IniFile/VersionNumber.h"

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

private:
    std::atomic<bool> m_Enabled {true};
    std::atomic<bool> m_TransferEnabled {true};
    std::atomic<int> m_Phase {P_ACTIVE};
    std::atomic<int> m_Status {0};
    const quint32 m_SpaceID;
    const QString m_SpaceName;
    CVersionNumber m_MinimumClientVersion = CVersionNumber::s_Empty;
};

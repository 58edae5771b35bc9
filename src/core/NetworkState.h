#pragma once

// The network and synchronisation state of the agent: whether synchronisation
// is switched on. Created at boot; read from any thread.

#include <QtGlobal>

// PENDING(core): network state; synchronisation is always on, nothing is watched
class CNetworkState
{
    Q_DISABLE_COPY(CNetworkState)

public:
    // The network connections a transfer may use; a Space keeps one for its
    // downloads.
    // PENDING(core): telling the connections apart; the state only names them
    enum NetworkConnection {
        NC_None = 0,
        NC_Wifi = 1,
        NC_Any = 2,
        // Use the global setting.
        NC_Default = 1024,
    };

    static CNetworkState *instance();
    static bool exists();
    static bool isDestroyed();

    // 1 while synchronisation is on.
    int getSyncState() const;

protected:
    CNetworkState() = default;
    virtual ~CNetworkState() = default;
};

// The type kept in the process-wide holder; adds nothing.
class CNetworkStateSingleton : public CNetworkState
{
public:
    CNetworkStateSingleton() = default;
    ~CNetworkStateSingleton() override = default;
};

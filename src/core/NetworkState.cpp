#include "core/NetworkState.h"

#include <QGlobalStatic>

Q_GLOBAL_STATIC(CNetworkStateSingleton, kmNetworkState)

CNetworkState *CNetworkState::instance()
{
    return kmNetworkState();
}

bool CNetworkState::exists()
{
    return kmNetworkState.exists() && !kmNetworkState.isDestroyed();
}

bool CNetworkState::isDestroyed()
{
    return kmNetworkState.isDestroyed();
}

int CNetworkState::getSyncState() const
{
    return 1;
}

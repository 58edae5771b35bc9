#include "transfer/NetworkSettings.h"

#include <QGlobalStatic>

Q_GLOBAL_STATIC(CNetworkSettingsSingleton, kmNetworkSettings)

CNetworkSettings *CNetworkSettings::instance()
{
    return kmNetworkSettings();
}

bool CNetworkSettings::exists()
{
    return kmNetworkSettings.exists() && !kmNetworkSettings.isDestroyed();
}

bool CNetworkSettings::isDestroyed()
{
    return kmNetworkSettings.isDestroyed();
}

void CNetworkSettings::reinit()
{
}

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

bool CNetworkSettings::isAuthRequired() const
{
    QMutexLocker locker(&m_Mutex);
    return m_WaitingProxy.type() != QNetworkProxy::NoProxy;
}

QNetworkProxy CNetworkSettings::getUnauthenticatedProxy(QString &realm) const
{
    QMutexLocker locker(&m_Mutex);
    realm = m_WaitingRealm;
    return m_WaitingProxy;
}

void CNetworkSettings::setUnauthenticatedProxyForTesting(const QNetworkProxy &proxy, const QString &realm)
{
    QMutexLocker locker(&m_Mutex);
    m_WaitingProxy = proxy;
    m_WaitingRealm = realm;
}

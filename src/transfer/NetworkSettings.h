#pragma once

// The network settings (proxies) of the HTTP engine; re-read at boot.

#include <atomic>

#include <QMutex>
#include <QNetworkProxy>
#include <QString>
#include <QtGlobal>

// PENDING(transfer): network settings; reinit re-reads nothing yet
class CNetworkSettings
{
    Q_DISABLE_COPY(CNetworkSettings)

public:
    static CNetworkSettings *instance();
    static bool exists();
    static bool isDestroyed();

    // Re-reads the proxy settings.
    void reinit();

    // Forgets proxy credentials that were missing or cancelled, so that
    // they are asked for again.
    // PENDING(transfer): the proxy credentials; until then the requests are counted
    void askAgainForMissingCredentials() { m_AskAgainCount.fetch_add(1); }
    int askAgainCountForTesting() const { return m_AskAgainCount.load(); }

    // True while a proxy waits for the user's credentials.
    // PENDING(transfer): the proxy credentials; until then only a test sets a waiting proxy
    bool isAuthRequired() const;
    // That proxy (host and port) and, in `realm`, its authentication realm.
    QNetworkProxy getUnauthenticatedProxy(QString &realm) const;
    // A null proxy clears it.
    void setUnauthenticatedProxyForTesting(const QNetworkProxy &proxy, const QString &realm);

protected:
    CNetworkSettings() = default;
    virtual ~CNetworkSettings() = default;

private:
    std::atomic<int> m_AskAgainCount {0};
    // Guarded by m_Mutex:
    mutable QMutex m_Mutex;
    QNetworkProxy m_WaitingProxy {QNetworkProxy::NoProxy};
    QString m_WaitingRealm;
};

// The type kept in the process-wide holder; adds nothing.
class CNetworkSettingsSingleton : public CNetworkSettings
{
public:
    CNetworkSettingsSingleton() = default;
    ~CNetworkSettingsSingleton() override = default;
};
